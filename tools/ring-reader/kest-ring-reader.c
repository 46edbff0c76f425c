/*
 * kest-ring-reader: prints the sense sample records KestLib publishes in its
 * shared-memory ring, live, one line per record: the tic, then the values of
 * the first N channels, separated by blanks.
 *
 *   kest-ring-reader [--name /OBJECT] [--owner UID] [--channels N] [--count N]
 *                    [--idle-ms MS] [--from-now]
 *
 *   --name      the shared-memory object (default "/!aaaSenseDataCircBuffer"
 *               followed by $KEST_SHM_NAME_SUFFIX)
 *   --owner     the user id that must own the ring (default: this user)
 *   --channels  values printed per record (default 8, at most 258)
 *   --count     stop after this many records (default 0: no limit)
 *   --idle-ms   stop when no record came for this long (default 0: never)
 *   --from-now  skip the records already in the ring
 *
 * Exit status: 0 done; 1 the ring cannot be opened; 2 bad arguments; 3 ended
 * by --idle-ms before --count records. The records this reader lost because
 * the ring overwrote them are reported on standard error at the end.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kest_ring.h"

static volatile sig_atomic_t stop_requested = 0;
static void on_signal(int sig) {
    (void)sig;
    stop_requested = 1;
}

static int parse_long(const char* text, long* out) {
    char* end = NULL;
    errno = 0;
    *out = strtol(text, &end, 10);
    return errno == 0 && end && *end == 0 && end != text;
}

int main(int argc, char** argv) {
    const char* name = NULL;
    long owner = (long)geteuid(), channels = 8, count = 0, idle_ms = 0;
    int from_now = 0, i;
    kest_ring ring;
    kest_record rec;
    long printed = 0;
    struct timespec last, now;

    for (i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "--from-now") == 0) {
            from_now = 1;
            continue;
        }
        if (!v) {
            fprintf(stderr, "kest-ring-reader: %s needs a value\n", a);
            return 2;
        }
        if (strcmp(a, "--name") == 0) {
            name = v;
        } else if (strcmp(a, "--owner") == 0) {
            if (!parse_long(v, &owner) || owner < 0) return 2;
        } else if (strcmp(a, "--channels") == 0) {
            if (!parse_long(v, &channels) || channels < 1 || channels > KEST_RING_NUM_VALUES) {
                fprintf(stderr, "kest-ring-reader: --channels takes 1 to %d\n",
                        KEST_RING_NUM_VALUES);
                return 2;
            }
        } else if (strcmp(a, "--count") == 0) {
            if (!parse_long(v, &count) || count < 0) return 2;
        } else if (strcmp(a, "--idle-ms") == 0) {
            if (!parse_long(v, &idle_ms) || idle_ms < 0) return 2;
        } else {
            fprintf(stderr, "kest-ring-reader: unknown argument %s\n", a);
            return 2;
        }
        ++i;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    if (kest_ring_open_owned(&ring, name, (uid_t)owner) != 0) {
        fprintf(stderr, "kest-ring-reader: cannot open the ring: %s\n", strerror(errno));
        return 1;
    }
    if (from_now)
        ring.next =
            __atomic_load_n((uint64_t*)(ring.base + KEST_RING_OFF_WRITE_INDEX), __ATOMIC_ACQUIRE);

    clock_gettime(CLOCK_MONOTONIC, &last);
    while (!stop_requested && (count == 0 || printed < count)) {
        if (kest_ring_read(&ring, &rec)) {
            long c;
            printf("%u", rec.sampleCount);
            for (c = 0; c < channels; ++c) printf(" %d", rec.data[c]);
            putchar('\n');
            ++printed;
            clock_gettime(CLOCK_MONOTONIC, &last);
            continue;
        }
        fflush(stdout);
        if (idle_ms > 0) {
            long waited;
            clock_gettime(CLOCK_MONOTONIC, &now);
            waited = (now.tv_sec - last.tv_sec) * 1000 + (now.tv_nsec - last.tv_nsec) / 1000000;
            if (waited >= idle_ms) break;
        }
        kest_ring_wait(&ring, 50000);
    }
    fflush(stdout);
    fprintf(stderr, "kest-ring-reader: %ld records, %llu lost to overwriting\n", printed,
            (unsigned long long)ring.overruns);
    kest_ring_close(&ring);
    return count > 0 && printed < count && !stop_requested ? 3 : 0;
}
