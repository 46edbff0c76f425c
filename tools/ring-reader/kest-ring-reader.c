/*
 * kest-ring-reader: prints the sense sample records KestLib publishes in its
 * shared-memory ring, live, one line per record: the tic, then the values of
 * the channels, separated by blanks. A first line "# tic NAME..." names the
 * columns (again whenever the library configures other channels).
 *
 *   kest-ring-reader [--name /OBJECT] [--owner UID] [--channels N] [--count N]
 *                    [--idle-ms MS] [--from-now] [--no-header] [--help]
 *
 * (--help describes each option.)
 *
 * Exit status: 0 done; 1 the ring cannot be opened; 2 bad arguments; 3 ended
 * by --idle-ms before --count records; 4 the ring's header was corrupt (another
 * process wrote it) for --idle-ms, or 1 s without it. The records this reader lost because
 * the ring overwrote them are reported on standard error at the end.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kest_ring.h"

/* Written by the signal handler and read by the main loop; volatile sig_atomic_t is the type the C
   standard lets a handler store to. */
static volatile sig_atomic_t stop_requested = 0;
/* Only sets the flag, so the loop ends by itself and main still flushes the output, reports the
   totals and releases the reader entry. */
static void on_signal(int sig) {
    (void)sig;
    stop_requested = 1;
}

/* Returns 1 only if the whole text is a decimal number that fits a long. errno is cleared first
   because strtol sets it on overflow but never resets it. "12x" fails on the leftover character,
   and text without digits on end == text. Signs are accepted, so callers check the range
   themselves. */
static int parse_long(const char* text, long* out) {
    char* end = NULL;
    errno = 0;
    *out = strtol(text, &end, 10);
    return errno == 0 && end && *end == 0 && end != text;
}

static void usage(FILE* out) {
    fprintf(out,
            "usage: kest-ring-reader [options]\n"
            "Prints the sense sample records a KestLib program publishes in its shared-memory\n"
            "ring, one line per record: the tic (ms of device time), then one value per channel\n"
            "(signed 16-bit, the device's digital units). A first line \"# tic NAME...\" names\n"
            "the columns. The layout is described in docs/sense-ring.md.\n"
            "\n"
            "options:\n"
            "  --name /OBJECT  the ring's shared-memory object (default /!aaaSenseDataCircBuffer\n"
            "                  followed by $KEST_SHM_NAME_SUFFIX)\n"
            "  --owner UID     the user id that must own the ring (default: this user)\n"
            "  --channels N    values printed per record, 1 to %d (default: the channels the\n"
            "                  library configured, else 8)\n"
            "  --count N       stop after N records (default 0: no limit)\n"
            "  --idle-ms MS    stop when no record came for MS ms (default 0: never)\n"
            "  --from-now      skip the records already in the ring\n"
            "  --no-header     leave out the \"# tic NAME...\" lines\n"
            "  --help          show this text and exit\n"
            "\n"
            "exit status: 0 done; 1 the ring cannot be opened; 2 bad arguments; 3 ended by\n"
            "--idle-ms before --count records; 4 the ring's header stayed corrupt (written by\n"
            "another process) for --idle-ms, or 1 s without it\n",
            KEST_RING_NUM_VALUES);
}

/* "# tic NAME..." for the first `shown` channels. */
static void print_header(const kest_channels* c, long shown) {
    char name[256];
    long i;
    printf("# tic");
    for (i = 0; i < shown; ++i) {
        /* Indexes past the names the library gave come out as "ch" and a number, so `shown` may
           exceed the configured channels. Names longer than 255 characters are cut to fit the
           buffer. */
        kest_channel_name(c, (uint32_t)i, name, sizeof name);
        printf(" %s", name);
    }
    putchar('\n');
}

/* Takes errno as the open call left it. EPERM is set by kest_ring_open_owned when the owner
   differs, while EACCES comes from the system refusing access, hence the separate advice. EPROTO
   also covers a header not yet marked ready. */
static void explain_open_failure(int error, long owner) {
    if (error == ENOENT) {
        fprintf(stderr,
                "kest-ring-reader: cannot open the ring: no ring of that name yet. A KestLib "
                "program creates it at its first session start: start one first (for example "
                "\"kest session --sim --hold 60\" or \"kest stream --sim --seconds 60\"), as the "
                "same user and with the same KEST_SHM_NAME_SUFFIX\n");
    } else if (error == EPERM) {
        fprintf(stderr,
                "kest-ring-reader: cannot open the ring: it belongs to another user than %ld; "
                "give that user's id with --owner UID if you trust it\n",
                owner);
    } else if (error == EACCES) {
        fprintf(stderr,
                "kest-ring-reader: cannot open the ring: %s (the ring is owner-only unless the "
                "setting SharedMemoryGroup opens it to a group; docs/settings.md)\n",
                strerror(error));
    } else if (error == EPROTO) {
        fprintf(stderr,
                "kest-ring-reader: cannot open the ring: the object does not hold a ring of "
                "this layout\n");
    } else {
        fprintf(stderr, "kest-ring-reader: cannot open the ring: %s\n", strerror(error));
    }
}

int main(int argc, char** argv) {
    const char* name = NULL;
    long owner = (long)geteuid(), channels = 0, count = 0, idle_ms = 0, shown = 0;
    int from_now = 0, header = 1, i;
    kest_ring ring;
    kest_record rec;
    kest_channels info, seen;
    long printed = 0;
    struct timespec last, now, corrupt_at;
    const struct timespec pause_ts = {0, 1000000};
    int corrupt_since = 0, corrupt_exit = 0;

    for (i = 1; i < argc; ++i) {
        const char* a = argv[i];
        /* NULL for the last argument; the options without a value are handled before this matters. */
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            usage(stdout);
            return 0;
        }
        if (strcmp(a, "--from-now") == 0) {
            from_now = 1;
            continue;
        }
        if (strcmp(a, "--no-header") == 0) {
            header = 0;
            continue;
        }
        /* Unknown names are refused before the value check, so a mistyped last argument is
           reported as unknown and not as lacking a value. */
        if (strcmp(a, "--name") != 0 && strcmp(a, "--owner") != 0 && strcmp(a, "--channels") != 0 &&
            strcmp(a, "--count") != 0 && strcmp(a, "--idle-ms") != 0) {
            fprintf(stderr, "kest-ring-reader: unknown argument %s (see kest-ring-reader --help)\n",
                    a);
            return 2;
        }
        if (!v) {
            fprintf(stderr, "kest-ring-reader: %s needs a value (see kest-ring-reader --help)\n",
                    a);
            return 2;
        }
        if (strcmp(a, "--name") == 0) {
            name = v;
        } else if (strcmp(a, "--owner") == 0) {
            if (!parse_long(v, &owner) || owner < 0) {
                fprintf(stderr, "kest-ring-reader: --owner takes a user id\n");
                return 2;
            }
        } else if (strcmp(a, "--channels") == 0) {
            if (!parse_long(v, &channels) || channels < 1 || channels > KEST_RING_NUM_VALUES) {
                fprintf(stderr, "kest-ring-reader: --channels takes 1 to %d\n",
                        KEST_RING_NUM_VALUES);
                return 2;
            }
        } else if (strcmp(a, "--count") == 0) {
            if (!parse_long(v, &count) || count < 0) {
                fprintf(stderr, "kest-ring-reader: --count takes 0 or more\n");
                return 2;
            }
        } else if (!parse_long(v, &idle_ms) || idle_ms < 0) {
            fprintf(stderr, "kest-ring-reader: --idle-ms takes 0 or more\n");
            return 2;
        }
        /* Skips the value just used; the options without one bypass this by continue. */
        ++i;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    if (kest_ring_open_owned(&ring, name, (uid_t)owner) != 0) {
        explain_open_failure(errno, owner);
        return 1;
    }
    /* Opening left `next` at the oldest record still held; moving it to the write index skips the
       backlog without counting it as lost. If the index is not accepted, reading starts from the
       backlog. */
    if (from_now) {
        uint64_t w;
        if (kest_ring_write_index(&ring, &w) == 0) ring.next = w;
    }

    memset(&seen, 0, sizeof seen);
    /* Makes the first record differ from `seen` even when the library has told no channels (count
       0, no names), so `shown` is set before any value is printed. */
    seen.count = UINT32_MAX; /* no header printed yet */
    /* Idle time runs from here until the first record arrives, so --idle-ms also ends a run that
       never sees one. */
    clock_gettime(CLOCK_MONOTONIC, &last);
    while (!stop_requested && (count == 0 || printed < count)) {
        const int got = kest_ring_read(&ring, &rec);
        if (got < 0) {
            long waited;
            clock_gettime(CLOCK_MONOTONIC, &now);
            /* Once per corrupt spell: prints the message and notes when it began. Any later read
               that does not fail clears the mark, and a new spell starts its own clock. */
            if (!corrupt_since) {
                fprintf(stderr,
                        "kest-ring-reader: the ring's header holds what no producer writes "
                        "(another process wrote it); waiting for it to be sound again\n");
                corrupt_since = 1;
                corrupt_at = now;
            }
            /* The nanosecond part may be negative and still adds up: from 5.9 s to 6.2 s gives
               1000 - 700 = 300 ms. */
            waited = (now.tv_sec - corrupt_at.tv_sec) * 1000 +
                     (now.tv_nsec - corrupt_at.tv_nsec) / 1000000;
            if (waited >= (idle_ms > 0 ? idle_ms : 1000)) {
                corrupt_exit = 1;
                break;
            }
            /* A plain 1 ms sleep, because kest_ring_wait could return at once here:
               kest_ring_pending falls back to the last accepted index, which may still lie ahead
               of this reader, and the loop would spin. */
            nanosleep(&pause_ts, NULL);
            continue;
        }
        corrupt_since = 0;
        if (got) {
            long c;
            kest_ring_channels(&ring, &info);
            /* The size comparison comes before memcmp, so both blocks hold the same number of
               valid bytes when they are compared. */
            if (info.count != seen.count || info.names_bytes != seen.names_bytes ||
                memcmp(info.names_block, seen.names_block, info.names_bytes) != 0) {
                seen = info;
                /* --channels wins, then the library's count, then 8. A ring that tells 12 channels
                   prints 12 values; a count of 0 or above 258 gives 8. The upper limit keeps the
                   index into rec.data within the record. */
                shown = channels > 0                                           ? channels
                        : info.count > 0 && info.count <= KEST_RING_NUM_VALUES ? (long)info.count
                                                                               : 8;
                if (header) print_header(&info, shown);
            }
            printf("%u", rec.sampleCount);
            for (c = 0; c < shown; ++c) printf(" %d", rec.data[c]);
            putchar('\n');
            ++printed;
            clock_gettime(CLOCK_MONOTONIC, &last);
            /* Goes straight to the next record, so a backlog is printed without a flush or a wait
               per line; the flush below comes once the ring has no more to give. */
            continue;
        }
        fflush(stdout);
        if (idle_ms > 0) {
            long waited;
            clock_gettime(CLOCK_MONOTONIC, &now);
            waited = (now.tv_sec - last.tv_sec) * 1000 + (now.tv_nsec - last.tv_nsec) / 1000000;
            if (waited >= idle_ms) break;
        }
        /* Waits 50 ms at most, so a stop request and the idle limit are looked at even when
           nothing is published. An --idle-ms of 10 can therefore take about 50 ms to act. The
           result is not needed, since the next read finds out for itself. */
        kest_ring_wait(&ring, 50000);
    }
    /* Leaving through --count or a signal skips the flush in the loop, so the last lines are
       pushed out before the totals go to standard error. */
    fflush(stdout);
    fprintf(stderr, "kest-ring-reader: %ld records, %llu lost to overwriting\n", printed,
            (unsigned long long)ring.overruns);
    kest_ring_close(&ring);
    if (corrupt_exit) return 4;
    /* Status 3 needs a --count that was not reached and no signal, which leaves the idle limit as
       the cause. A run stopped by a signal returns 0 even if records were still wanted. */
    return count > 0 && printed < count && !stop_requested ? 3 : 0;
}
