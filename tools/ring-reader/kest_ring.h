/*
 * kest_ring.h - reading KestLib's shared-memory sample ring from another
 * process, in C (docs/sense-ring.md describes the layout and the rules).
 *
 * The library publishes every sense sample set as a 520-byte record in the
 * POSIX shared-memory object "/!aaaSenseDataCircBuffer" (followed by
 * $KEST_SHM_NAME_SUFFIX when the library process has it set). A reader maps
 * the object, takes a free entry of the reader table (optional), and copies
 * records in the order written. It never blocks the producer: a reader that
 * falls more than the ring's size behind loses the oldest records and counts
 * them as overrun.
 *
 * Usage:
 *     kest_ring r;
 *     if (kest_ring_open(&r, NULL) != 0) ...;      (NULL: the default name;
 *                                                   kest_ring_open_owned for a
 *                                                   ring of another account)
 *     kest_record rec;
 *     while (running) {
 *         int got = kest_ring_read(&r, &rec);       (1 record, 0 none, never waits)
 *         if (!got) kest_ring_wait(&r, 100000);     (sleep until records come, 100 ms at most)
 *     }
 *     kest_ring_close(&r);
 *
 * kest_ring_read returns -1 (errno EBADMSG) when the ring's header holds
 * what no producer writes (another process wrote it): the reader reads
 * nothing then, and goes on where it was once the header is plausible again.
 * kest_ring_set_low_latency trades CPU for a shorter wait.
 *
 * kest_ring_channels tells how many of a record's values are configured
 * channels, their names and the data rate; kest_ring_clock_fit gives the
 * library's mapping of tics to this host's clock (kest_host_ns_for_tic).
 *
 * Header-only; Linux (futex); C11 or C++.
 */
#ifndef KEST_RING_H
#define KEST_RING_H

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The layout (all little-endian; offsets in bytes). */
#define KEST_RING_MAGIC "KESTRING"
#define KEST_RING_VERSION 2u
#define KEST_RING_HEADER_BYTES 4096u
#define KEST_RING_RECORD_BYTES 520u
#define KEST_RING_NODE_BYTES 528u /* u64 sequence number, then the record */
#define KEST_RING_READER_SLOTS 16u
#define KEST_RING_NUM_VALUES 258

/* The ring object: written by the library's producer only. */
#define KEST_RING_OFF_MAGIC 0         /* 8 bytes "KESTRING" */
#define KEST_RING_OFF_VERSION 8       /* u32 */
#define KEST_RING_OFF_HEADER_BYTES 12 /* u32: where node 0 begins */
#define KEST_RING_OFF_NODE_COUNT 16   /* u32 */
#define KEST_RING_OFF_RECORD_BYTES 20 /* u32 */
#define KEST_RING_OFF_NODE_BYTES 24   /* u32 */
#define KEST_RING_OFF_READER_SLOTS 28 /* u32: entries of the readers' table */
#define KEST_RING_OFF_WRITE_INDEX 32  /* u64: records published; record i is in node i % count */
#define KEST_RING_OFF_START_INDEX 40  /* u64: write index when the current producer attached */
#define KEST_RING_OFF_PUBLISH_WORD 48 /* u32 futex word: changes with every publish */
#define KEST_RING_OFF_WAKE_MODE 52    /* u32: 0 wakes when sleepers, 1 at every publish */
#define KEST_RING_OFF_PRODUCER_PID 56 /* u32: 0 while no producer is attached */
#define KEST_RING_OFF_GENERATION 60   /* u32: changes at every producer attachment */
#define KEST_RING_OFF_READY 72        /* u32: 1 once the header is complete */
/* What the records hold (kest_ring_channels reads it): */
#define KEST_RING_OFF_CHANNEL_SEQUENCE 76 /* u32: odd while the producer writes these */
#define KEST_RING_OFF_CHANNEL_COUNT 80    /* u32: configured channels, 0 not known */
#define KEST_RING_OFF_NAMES_BYTES 84      /* u32: bytes of the name block */
#define KEST_RING_OFF_DATA_RATE 88        /* u32: sample sets per second, 0 not known */
/* The tic-to-host clock mapping (kest_ring_clock_fit reads it): */
#define KEST_RING_OFF_CLOCK_SEQUENCE 96    /* u32: odd while the producer writes these */
#define KEST_RING_OFF_CLOCK_POINTS 100     /* u32: points of the fit, 0 no fit yet */
#define KEST_RING_OFF_CLOCK_TIC 104        /* u64: reference tic (widened past 32 bits) */
#define KEST_RING_OFF_CLOCK_HOST_NS 112    /* i64: CLOCK_MONOTONIC ns at the reference tic */
#define KEST_RING_OFF_CLOCK_NS_PER_TIC 120 /* f64: host ns per device ms */
#define KEST_RING_OFF_CLOCK_SKEW_PPM 128   /* f64 */
#define KEST_RING_OFF_CLOCK_JITTER_NS 136  /* f64: arrival spread above the lower edge */
#define KEST_RING_OFF_CLOCK_WALL_NS 144    /* i64: CLOCK_REALTIME - CLOCK_MONOTONIC, ns */
#define KEST_RING_OFF_NAMES 1280           /* name block: each channel's name, NUL-ended */
#define KEST_RING_NAMES_CAPACITY (KEST_RING_HEADER_BYTES - KEST_RING_OFF_NAMES)

/* The readers' table: the object named like the ring followed by ".readers",
 * which readers write (the library never trusts what it holds). */
#define KEST_RING_READERS_SUFFIX ".readers"
#define KEST_RING_READERS_MAGIC "KESTRDRS"
#define KEST_RING_READERS_BYTES 4096u
#define KEST_RING_RO_SLEEPERS 24      /* u32: readers waiting on the publish word */
#define KEST_RING_RO_OVERRUN_TOTAL 32 /* u64: records lost by all readers */
#define KEST_RING_OFF_READERS 256     /* reader table, 16 entries of 64 bytes */
#define KEST_RING_READER_ENTRY_BYTES 64
#define KEST_RING_RD_PID 0        /* u32: 0 when free */
#define KEST_RING_RD_READ_INDEX 8 /* u64: next record the reader takes */
#define KEST_RING_RD_OVERRUNS 16  /* u64: records the reader lost */

/* A write index that runs further ahead of the last one a reader accepted
 * than twice the ring plus this many records a second since then, or that
 * goes back without a new producer attachment, is corruption. */
#define KEST_RING_PLAUSIBLE_RECORDS_PER_SECOND 1000000.0

/* One sample record: the configured channels in channel order, then the
 * derived power value when it is computed, the rest 0; then the tic (ms of
 * device time). */
typedef struct kest_record {
    int16_t data[KEST_RING_NUM_VALUES];
    uint32_t sampleCount;
} kest_record;

typedef struct kest_ring {
    int fd;
    const unsigned char* base; /* the ring, mapped read-only */
    size_t bytes;
    uint32_t node_count; /* read once at open and checked against the size */
    uint64_t next;       /* index of the next record this reader takes */
    uint64_t overruns;   /* records this reader lost */
    int slot;            /* reader table entry, -1 when none */
    int readers_fd;      /* the readers' table, -1 when it cannot be opened */
    unsigned char* readers;
    uint64_t seen_index; /* the last write index accepted, and when */
    int64_t seen_ns;
    uint32_t generation;
    long spin_us; /* kest_ring_set_low_latency */
    int64_t period_ns;
    int64_t last_arrival_ns;
    int64_t wake_late_ns; /* how late timed sleeps end */
} kest_ring;

#define KEST_RING_LOAD64(p) __atomic_load_n((const uint64_t*)(p), __ATOMIC_ACQUIRE)
#define KEST_RING_LOAD32(p) __atomic_load_n((const uint32_t*)(p), __ATOMIC_ACQUIRE)

static inline int64_t kest_ring_now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* The default object name, with $KEST_SHM_NAME_SUFFIX when set. */
static inline void kest_ring_default_name(char* out, size_t size) {
    const char* suffix = getenv("KEST_SHM_NAME_SUFFIX");
    size_t n = (size_t)snprintf(out, size, "/!aaaSenseDataCircBuffer");
    for (; suffix && *suffix && n + 1 < size; ++suffix)
        if (*suffix != '/') out[n++] = *suffix;
    if (n < size) out[n] = 0;
}

static inline int kest_ring_lock_byte(int fd, off_t byte) {
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &fl);
}

static inline unsigned char* kest_ring_entry(const kest_ring* r) {
    return r->readers + KEST_RING_OFF_READERS + (size_t)r->slot * KEST_RING_READER_ENTRY_BYTES;
}

/* Opens the readers' table and takes a free entry, when it can: a reader
 * works without (it then has no entry and does not announce its waits). */
static inline void kest_ring_join_readers(kest_ring* r, const char* name, uid_t owner) {
    char rname[300];
    struct stat st;
    void* map;
    uint32_t s;
    snprintf(rname, sizeof rname, "%s%s", name, KEST_RING_READERS_SUFFIX);
    r->readers_fd = shm_open(rname, O_RDWR | O_CLOEXEC, 0);
    if (r->readers_fd < 0) return;
    if (fstat(r->readers_fd, &st) != 0 || st.st_uid != owner || !S_ISREG(st.st_mode) ||
        (size_t)st.st_size != KEST_RING_READERS_BYTES)
        goto none;
    map = mmap(NULL, KEST_RING_READERS_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, r->readers_fd, 0);
    if (map == MAP_FAILED) goto none;
    if (memcmp(map, KEST_RING_READERS_MAGIC, 8) != 0) {
        munmap(map, KEST_RING_READERS_BYTES);
        goto none;
    }
    r->readers = (unsigned char*)map;
    /* The lock on byte 1 + entry is dropped by the kernel when this process ends. */
    for (s = 0; s < KEST_RING_READER_SLOTS; ++s) {
        if (kest_ring_lock_byte(r->readers_fd, 1 + (off_t)s) == 0) {
            unsigned char* e;
            r->slot = (int)s;
            e = kest_ring_entry(r);
            __atomic_store_n((uint64_t*)(e + KEST_RING_RD_READ_INDEX), r->next, __ATOMIC_RELAXED);
            __atomic_store_n((uint64_t*)(e + KEST_RING_RD_OVERRUNS), 0, __ATOMIC_RELAXED);
            __atomic_store_n((uint32_t*)(e + KEST_RING_RD_PID), (uint32_t)getpid(),
                             __ATOMIC_RELEASE);
            break;
        }
    }
    return;
none:
    close(r->readers_fd);
    r->readers_fd = -1;
}

/* Opens the ring (name NULL: the default) when the user `owner` owns it.
 * Returns 0, or -1 with errno set (ENOENT: no ring; EPERM: another user owns
 * it; EPROTO: another layout, or a header whose sizes do not fit the
 * object). The reader starts at the oldest record of the current producer
 * still in the ring. The ring is mapped read-only: nothing this reader does
 * can change it. */
static inline int kest_ring_open_owned(kest_ring* r, const char* name, uid_t owner) {
    char defname[256];
    struct stat st;
    int fd;
    void* map;
    const unsigned char* b;
    memset(r, 0, sizeof *r);
    r->fd = -1;
    r->slot = -1;
    r->readers_fd = -1;
    if (!name) {
        kest_ring_default_name(defname, sizeof defname);
        name = defname;
    }
    fd = shm_open(name, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0) goto fail;
    /* Only a ring of the library's user is trusted: an object another account
     * planted under the name could feed made-up samples. */
    if (st.st_uid != owner) {
        errno = EPERM;
        goto fail;
    }
    if (!S_ISREG(st.st_mode) || (size_t)st.st_size < KEST_RING_HEADER_BYTES) {
        errno = EPROTO;
        goto fail;
    }
    map = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) goto fail;
    r->fd = fd;
    r->base = b = (const unsigned char*)map;
    r->bytes = (size_t)st.st_size;
    /* Every size the header gives is checked against the object before use;
     * the node count is read once. */
    r->node_count = KEST_RING_LOAD32(b + KEST_RING_OFF_NODE_COUNT);
    if (memcmp(b + KEST_RING_OFF_MAGIC, KEST_RING_MAGIC, 8) != 0 ||
        KEST_RING_LOAD32(b + KEST_RING_OFF_READY) != 1 ||
        KEST_RING_LOAD32(b + KEST_RING_OFF_VERSION) != KEST_RING_VERSION ||
        KEST_RING_LOAD32(b + KEST_RING_OFF_HEADER_BYTES) != KEST_RING_HEADER_BYTES ||
        KEST_RING_LOAD32(b + KEST_RING_OFF_NODE_BYTES) != KEST_RING_NODE_BYTES ||
        KEST_RING_LOAD32(b + KEST_RING_OFF_RECORD_BYTES) != KEST_RING_RECORD_BYTES ||
        r->node_count == 0 ||
        KEST_RING_HEADER_BYTES + (size_t)r->node_count * KEST_RING_NODE_BYTES > r->bytes) {
        munmap(map, r->bytes);
        close(fd);
        r->fd = -1;
        r->base = NULL;
        errno = EPROTO;
        return -1;
    }
    {
        uint64_t w = 0, start = 0, oldest;
        int attempt, sound = 0;
        /* The newest record published must be in its node (the producer
         * completes a node before it publishes it); a write index beyond the
         * records is corruption, not a place to start. Looked at again when
         * the producer may just have moved on. */
        for (attempt = 0; attempt < 8 && !sound; ++attempt) {
            w = KEST_RING_LOAD64(b + KEST_RING_OFF_WRITE_INDEX);
            start = KEST_RING_LOAD64(b + KEST_RING_OFF_START_INDEX);
            sound = start <= w &&
                    (w == start || KEST_RING_LOAD64(b + KEST_RING_HEADER_BYTES +
                                                    (size_t)((w - 1) % r->node_count) *
                                                        KEST_RING_NODE_BYTES) == 2 * (w - 1) + 2);
        }
        oldest = w > r->node_count ? w - r->node_count : 0;
        if (!sound) {
            munmap(map, r->bytes);
            close(fd);
            r->fd = -1;
            r->base = NULL;
            errno = EPROTO;
            return -1;
        }
        r->next = start > oldest ? start : oldest;
        r->seen_index = w;
        r->seen_ns = kest_ring_now_ns();
        r->generation = KEST_RING_LOAD32(b + KEST_RING_OFF_GENERATION);
    }
    kest_ring_join_readers(r, name, owner);
    return 0;
fail:
    close(fd);
    return -1;
}

/* The same for a ring of this process's own user. */
static inline int kest_ring_open(kest_ring* r, const char* name) {
    return kest_ring_open_owned(r, name, geteuid());
}

static inline void kest_ring_close(kest_ring* r) {
    if (r->readers) {
        if (r->slot >= 0)
            __atomic_store_n((uint32_t*)(kest_ring_entry(r) + KEST_RING_RD_PID), 0,
                             __ATOMIC_RELEASE);
        munmap(r->readers, KEST_RING_READERS_BYTES);
    }
    if (r->readers_fd >= 0) close(r->readers_fd);
    if (r->base) munmap((void*)r->base, r->bytes);
    if (r->fd >= 0) close(r->fd);
    r->base = NULL;
    r->readers = NULL;
    r->fd = r->readers_fd = -1;
}

static inline void kest_ring_lost(kest_ring* r, uint64_t lost) {
    r->overruns += lost;
    if (!r->readers) return;
    __atomic_fetch_add((uint64_t*)(r->readers + KEST_RING_RO_OVERRUN_TOTAL), lost,
                       __ATOMIC_RELAXED);
    if (r->slot >= 0)
        __atomic_fetch_add((uint64_t*)(kest_ring_entry(r) + KEST_RING_RD_OVERRUNS), lost,
                           __ATOMIC_RELAXED);
}

/* The write index to read up to, checked against the last one accepted:
 * 0 with *w set, or -1 (errno EBADMSG) when it cannot be the producer's. A
 * new producer attachment moves the reader to its first record. */
static inline int kest_ring_write_index(kest_ring* r, uint64_t* w) {
    const uint64_t v = KEST_RING_LOAD64(r->base + KEST_RING_OFF_WRITE_INDEX);
    const uint64_t seen = r->seen_index;
    uint32_t generation;
    int64_t now;
    if (v >= seen && v - seen <= 2 * (uint64_t)r->node_count) {
        if (v != seen) {
            r->seen_index = v;
            r->seen_ns = kest_ring_now_ns();
        }
        *w = v;
        return 0;
    }
    generation = KEST_RING_LOAD32(r->base + KEST_RING_OFF_GENERATION);
    now = kest_ring_now_ns();
    if (generation != r->generation) {
        const uint64_t start = KEST_RING_LOAD64(r->base + KEST_RING_OFF_START_INDEX);
        if (start <= v) {
            const uint64_t oldest = v > r->node_count ? v - r->node_count : 0;
            r->generation = generation;
            r->seen_index = v;
            r->seen_ns = now;
            r->next = start > oldest ? start : oldest;
            *w = v;
            return 0;
        }
    }
    if (v > seen &&
        (double)(v - seen) <= 2.0 * r->node_count + (double)(now - r->seen_ns) * 1e-9 *
                                                        KEST_RING_PLAUSIBLE_RECORDS_PER_SECOND) {
        r->seen_index = v;
        r->seen_ns = now;
        *w = v;
        return 0;
    }
    errno = EBADMSG;
    return -1;
}

/* Records published and not yet read by this reader. */
static inline uint64_t kest_ring_pending(const kest_ring* r) {
    uint64_t w = KEST_RING_LOAD64(r->base + KEST_RING_OFF_WRITE_INDEX);
    if (w < r->seen_index || w - r->seen_index > 2 * (uint64_t)r->node_count) w = r->seen_index;
    if (w <= r->next) return 0;
    return w - r->next > r->node_count ? r->node_count : w - r->next;
}

/* Copies the next record. Returns 1, 0 when none is pending, or -1 (errno
 * EBADMSG) when the ring's header says something no producer writes (the
 * reader stays where it was; a later call goes on once the header is
 * plausible again). Records the producer overwrote before or while they were
 * copied are skipped and counted in r->overruns. */
static inline int kest_ring_read(kest_ring* r, kest_record* out) {
    int attempt;
    for (attempt = 0; attempt < 64; ++attempt) {
        uint64_t w;
        const unsigned char* node;
        uint64_t before, words[KEST_RING_RECORD_BYTES / 8];
        size_t i;
        if (kest_ring_write_index(r, &w) != 0) return -1;
        if (r->next >= w) return 0;
        if (w - r->next > r->node_count) {
            const uint64_t lost = w - r->next - r->node_count;
            kest_ring_lost(r, lost);
            r->next += lost;
        }
        /* next % node_count < node_count, which the size was checked to hold. */
        node = r->base + KEST_RING_HEADER_BYTES +
               (size_t)(r->next % r->node_count) * KEST_RING_NODE_BYTES;
        before = KEST_RING_LOAD64(node);
        if (before == 2 * r->next + 2) {
            /* Acquire loads keep the second look at the sequence number after the copy. */
            for (i = 0; i < KEST_RING_RECORD_BYTES / 8; ++i)
                words[i] = __atomic_load_n((const uint64_t*)(node + 8) + i, __ATOMIC_ACQUIRE);
            if (__atomic_load_n((const uint64_t*)node, __ATOMIC_RELAXED) == before) {
                memcpy(out, words, sizeof words);
                r->next++;
                if (r->readers && r->slot >= 0)
                    __atomic_store_n((uint64_t*)(kest_ring_entry(r) + KEST_RING_RD_READ_INDEX),
                                     r->next, __ATOMIC_RELAXED);
                return 1;
            }
        }
        /* Overwritten before or while it was copied. */
        kest_ring_lost(r, 1);
        r->next++;
    }
    return 0;
}

/* What the records hold: the configured channel count (0 when the library has
 * not told it), the data rate (sample sets per second, 0 when not told) and
 * the channels' names, as the experiment configuration names them; a channel
 * without a name there is "ch" and its number from 1. */
typedef struct kest_channels {
    uint32_t count;
    uint32_t rate_hz;
    char names_block[KEST_RING_NAMES_CAPACITY]; /* the names, NUL-ended, in channel order */
    uint32_t names_bytes;
} kest_channels;

/* A consistent copy of the ring's channel information (retried while the
 * producer writes it). Returns 0, or -1 when the producer never finished
 * writing it (then `out` tells nothing: count 0). */
static inline int kest_ring_channels(const kest_ring* r, kest_channels* out) {
    const uint32_t* sequence = (const uint32_t*)(r->base + KEST_RING_OFF_CHANNEL_SEQUENCE);
    int attempt;
    for (attempt = 0; attempt < 10000; ++attempt) {
        const uint32_t before = __atomic_load_n(sequence, __ATOMIC_ACQUIRE);
        uint32_t i;
        if (before & 1u) continue;
        /* Acquire loads keep the second look at the sequence word after the copy. */
        out->count = __atomic_load_n((const uint32_t*)(r->base + KEST_RING_OFF_CHANNEL_COUNT),
                                     __ATOMIC_ACQUIRE);
        out->rate_hz =
            __atomic_load_n((const uint32_t*)(r->base + KEST_RING_OFF_DATA_RATE), __ATOMIC_ACQUIRE);
        out->names_bytes = __atomic_load_n((const uint32_t*)(r->base + KEST_RING_OFF_NAMES_BYTES),
                                           __ATOMIC_ACQUIRE);
        if (out->names_bytes > KEST_RING_NAMES_CAPACITY) out->names_bytes = 0;
        for (i = 0; i < out->names_bytes; ++i)
            out->names_block[i] = (char)__atomic_load_n(
                (const unsigned char*)(r->base + KEST_RING_OFF_NAMES + i), __ATOMIC_ACQUIRE);
        if (__atomic_load_n(sequence, __ATOMIC_RELAXED) == before) return 0;
    }
    memset(out, 0, sizeof *out);
    return -1;
}

/* The library's mapping from device tics to this host's clock. */
typedef struct kest_clock_fit {
    uint32_t points; /* 0: no fit yet */
    uint64_t tic;
    int64_t host_ns;
    double ns_per_tic;
    double skew_ppm;
    double jitter_ns;
    int64_t realtime_minus_monotonic_ns;
} kest_clock_fit;

/* A consistent copy of the clock fit (retried while the library writes it);
 * 0, or -1 when none could be taken (out is then zeroed). */
static inline int kest_ring_clock_fit(const kest_ring* r, kest_clock_fit* out) {
    const uint32_t* sequence = (const uint32_t*)(r->base + KEST_RING_OFF_CLOCK_SEQUENCE);
    int attempt;
    for (attempt = 0; attempt < 10000; ++attempt) {
        const uint32_t before = __atomic_load_n(sequence, __ATOMIC_ACQUIRE);
        if (before & 1u) continue;
        out->points = KEST_RING_LOAD32(r->base + KEST_RING_OFF_CLOCK_POINTS);
        out->tic = KEST_RING_LOAD64(r->base + KEST_RING_OFF_CLOCK_TIC);
        out->host_ns = (int64_t)KEST_RING_LOAD64(r->base + KEST_RING_OFF_CLOCK_HOST_NS);
        {
            uint64_t bits[3];
            bits[0] = KEST_RING_LOAD64(r->base + KEST_RING_OFF_CLOCK_NS_PER_TIC);
            bits[1] = KEST_RING_LOAD64(r->base + KEST_RING_OFF_CLOCK_SKEW_PPM);
            bits[2] = KEST_RING_LOAD64(r->base + KEST_RING_OFF_CLOCK_JITTER_NS);
            memcpy(&out->ns_per_tic, &bits[0], 8);
            memcpy(&out->skew_ppm, &bits[1], 8);
            memcpy(&out->jitter_ns, &bits[2], 8);
        }
        out->realtime_minus_monotonic_ns =
            (int64_t)KEST_RING_LOAD64(r->base + KEST_RING_OFF_CLOCK_WALL_NS);
        if (__atomic_load_n(sequence, __ATOMIC_RELAXED) == before) return 0;
    }
    memset(out, 0, sizeof *out);
    return -1;
}

/* CLOCK_MONOTONIC ns at a record's tic (32 bits, taken as the one nearest the
 * fit's reference); 0 without a fit. */
static inline int64_t kest_host_ns_for_tic(const kest_clock_fit* f, uint32_t tic) {
    const int32_t delta = (int32_t)(tic - (uint32_t)f->tic);
    if (f->points == 0) return 0;
    return f->host_ns + (int64_t)((double)delta * f->ns_per_tic);
}

/* The name of channel `index` (from 0) into out: its name in the name block,
 * else "ch<index + 1>". */
static inline void kest_channel_name(const kest_channels* c, uint32_t index, char* out,
                                     size_t size) {
    uint32_t at = 0, n = 0;
    while (at < c->names_bytes) {
        const char* name = c->names_block + at;
        const size_t len = strnlen(name, c->names_bytes - at);
        if (at + len >= c->names_bytes) break; /* no NUL: not a whole name */
        if (n == index && len > 0) {
            snprintf(out, size, "%s", name);
            return;
        }
        at += (uint32_t)len + 1;
        ++n;
    }
    snprintf(out, size, "ch%u", (unsigned)index + 1);
}

/* Sleeps on the publish word until it changes from `seen` or until
 * `deadline_ns`; announces the wait in the readers' table when there is one
 * (the producer may wake only announced sleepers). */
static inline void kest_ring_sleep(kest_ring* r, uint32_t seen, int64_t deadline_ns) {
    const uint32_t* word = (const uint32_t*)(r->base + KEST_RING_OFF_PUBLISH_WORD);
    uint32_t* sleepers = r->readers ? (uint32_t*)(r->readers + KEST_RING_RO_SLEEPERS) : NULL;
    const int64_t left = deadline_ns - kest_ring_now_ns();
    struct timespec ts;
    if (left <= 0) return;
    ts.tv_sec = (time_t)(left / 1000000000);
    ts.tv_nsec = (long)(left % 1000000000);
    if (sleepers) __atomic_fetch_add(sleepers, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(word, __ATOMIC_SEQ_CST) == seen && !kest_ring_pending(r))
        syscall(SYS_futex, word, FUTEX_WAIT, seen, &ts, NULL, 0);
    if (sleepers) __atomic_fetch_sub(sleepers, 1, __ATOMIC_SEQ_CST);
}

/* Opt-in low-latency waiting for readers that trade some CPU for latency:
 * kest_ring_wait then sleeps until spin_us before the next publish it
 * expects (from the gaps between the last ones) and looks at the write index
 * without sleeping from then until spin_us after it; a publish outside that
 * window wakes it as usual. At a steady rate this costs about 2 x spin_us of
 * CPU per publish (spin_us 20 at 1000 publishes a second: about 4 % of a
 * core). Sets the calling thread's timer slack to 1 us, so that its timed
 * sleeps end when asked. spin_us 0 turns it off. */
static inline void kest_ring_set_low_latency(kest_ring* r, long spin_us) {
    r->spin_us = spin_us > 0 ? spin_us : 0;
    r->period_ns = 0;
    r->last_arrival_ns = 0;
    r->wake_late_ns = 0;
#ifdef PR_SET_TIMERSLACK
    if (r->spin_us > 0) prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
#endif
}

static inline void kest_ring_note_arrival(kest_ring* r, int64_t now) {
    if (r->last_arrival_ns > 0) {
        const int64_t gap = now - r->last_arrival_ns;
        if (gap > 0 && gap < 1000000000) /* a running mean over about 8 gaps */
            r->period_ns = r->period_ns ? r->period_ns + (gap - r->period_ns) / 8 : gap;
    }
    r->last_arrival_ns = now;
}

/* Sleeps until a record is pending or timeout_us passes. Returns 1 when one is. */
static inline int kest_ring_wait(kest_ring* r, long timeout_us) {
    const uint32_t* word = (const uint32_t*)(r->base + KEST_RING_OFF_PUBLISH_WORD);
    const int64_t start = kest_ring_now_ns();
    const int64_t deadline = start + (int64_t)timeout_us * 1000;
    uint32_t seen;
    if (kest_ring_pending(r)) return 1;
    if (r->spin_us > 0) {
        const int64_t spin = (int64_t)r->spin_us * 1000;
        int64_t from = start, until = start + spin;
        if (r->period_ns > 0 && r->last_arrival_ns > 0) {
            int64_t expected = r->last_arrival_ns + r->period_ns;
            while (expected + spin < start) expected += r->period_ns;
            from = expected - spin;
            until = expected + spin;
        }
        if (from > deadline) from = deadline;
        if (until > deadline) until = deadline;
        if (from - r->wake_late_ns > start) {
            /* A timed sleep ends late by about what the last ones did: it is
             * asked to end that much earlier. */
            seen = __atomic_load_n(word, __ATOMIC_SEQ_CST);
            if (!kest_ring_pending(r)) kest_ring_sleep(r, seen, from - r->wake_late_ns);
            if (!kest_ring_pending(r)) {
                const int64_t late = kest_ring_now_ns() - (from - r->wake_late_ns);
                /* Up at once, down slowly: near the slowest recent wake-ups. */
                if (late > r->wake_late_ns && late < 1000000)
                    r->wake_late_ns += (late - r->wake_late_ns) / 2;
                else if (late >= 0)
                    r->wake_late_ns -= (r->wake_late_ns - late) / 32;
            }
            if (kest_ring_pending(r) && kest_ring_now_ns() < from) {
                /* Woken before the window: the publish came earlier than expected. */
                kest_ring_note_arrival(r, kest_ring_now_ns() - spin);
                return 1;
            }
        }
        for (;;) {
            int64_t now;
            if (kest_ring_pending(r)) {
                kest_ring_note_arrival(r, kest_ring_now_ns());
                return 1;
            }
            now = kest_ring_now_ns();
            if (now >= until) break;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
    seen = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    if (!kest_ring_pending(r)) kest_ring_sleep(r, seen, deadline);
    if (!kest_ring_pending(r)) return 0;
    /* Found after a sleep: the publish came some time before; taking it as
     * spin_us earlier moves the next window towards it until one catches it. */
    if (r->spin_us > 0) kest_ring_note_arrival(r, kest_ring_now_ns() - (int64_t)r->spin_us * 1000);
    return 1;
}

#ifdef __cplusplus
}
#endif

#endif /* KEST_RING_H */
