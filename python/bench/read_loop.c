/* The C side of python/bench/read_rate.py: a library process that reads its
 * sense stream with the library's own getNextSampleSet loop, 1000 sets per
 * call. It speaks the line protocol of read_rate.py's Python reader:
 *
 *   read_loop PORT CHANNELS MODE MEMORY   MODE: drain or stream
 *                                         MEMORY: reuse (one buffer of 1000 sets) or
 *                                         new (each block into memory of its own, kept
 *                                         until the next block is read, as a program
 *                                         that keeps its samples does)
 *   -> "ready"                            the session and the stream are up
 *   <- "go N"                             a block of N sets is on its way
 *   -> "elapsed SECONDS"                  drain: the N sets had all arrived, then were read
 *                                         in SECONDS; stream: SECONDS from "go" until the
 *                                         last of them was read
 *   <- "end"
 *   -> "lost DROPPED DUPLICATED"
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kestlib.h"

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Reads `want` sets, 1000 per call, into tics/values (advancing through them
 * when `advance`, else into their first 1000 sets each time). */
static unsigned take(int channels, unsigned want, unsigned* tics, short* values, int advance,
                     unsigned wait_ms) {
    unsigned got = 0;
    while (got < want) {
        unsigned n = want - got > 1000 ? 1000 : want - got;
        const size_t at = advance ? got : 0;
        const int rc = getNextSampleSet(channels, &n, tics + at, values + at * (size_t)channels,
                                        wait_ms);
        if (rc != 0 && rc != 1) break;
        got += n;
        if (n == 0 && wait_ms == 0) break;
    }
    return got;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: read_loop PORT CHANNELS drain|stream reuse|new\n");
        return 2;
    }
    const int port = atoi(argv[1]), channels = atoi(argv[2]);
    const int drain = strcmp(argv[3], "drain") == 0, fresh = strcmp(argv[4], "new") == 0;
    unsigned* tics = malloc(1000 * sizeof *tics);
    short* values = malloc((size_t)1000 * (size_t)channels * sizeof *values);
    unsigned* keptTics = NULL;
    short* keptValues = NULL;
    char line[64];
    if (!tics || !values || configureEnsPortNumber(port) != 0) return 1;
    const int rc = startEnsCommunicationSession(0, 0, 0, 10000);
    if (rc != 0 && rc != UNCONFIRMED_SESSION_STARTED_SUCCESS) {
        fprintf(stderr, "read_loop: no session: %s\n", getLastDebugString());
        return 1;
    }
    if (configureExperiment(NULL) != 0 || configureSense(2, 2) != 0 || startSensing(5000) != 0)
        return 1;
    unsigned avail = 0;
    getNumSamplesAvail(&avail);
    take(channels, avail, tics, values, 0, 0); /* the first sets, which the start waited for */
    printf("ready\n");
    fflush(stdout);
    while (fgets(line, sizeof line, stdin) && strncmp(line, "go ", 3) == 0) {
        const unsigned block = (unsigned)strtoul(line + 3, NULL, 10);
        double t0 = now();
        if (drain) {
            const struct timespec pause = {0, 200000};
            const double deadline = t0 + 30;
            for (getNumSamplesAvail(&avail); avail < block && now() < deadline;
                 getNumSamplesAvail(&avail))
                nanosleep(&pause, NULL);
            t0 = now();
        }
        unsigned got;
        if (fresh) {
            unsigned* t = malloc(block * sizeof *t);
            short* v = malloc((size_t)block * (size_t)channels * sizeof *v);
            if (!t || !v) return 1;
            got = take(channels, block, t, v, 1, drain ? 0 : 20000);
            free(keptTics);
            free(keptValues);
            keptTics = t;
            keptValues = v;
        } else {
            got = take(channels, block, tics, values, 0, drain ? 0 : 20000);
        }
        const double elapsed = now() - t0;
        if (got != block) {
            fprintf(stderr, "read_loop: read %u of %u sets\n", got, block);
            return 1;
        }
        printf("elapsed %.9f\n", elapsed);
        fflush(stdout);
    }
    printf("lost %d %d\n", t_getDroppedSampleCount(), t_getDuplicatedSampleCount());
    fflush(stdout);
    stopSensing(1000);
    stopEnsCommunicationSession(0);
    free(keptTics);
    free(keptValues);
    free(tics);
    free(values);
    return 0;
}
