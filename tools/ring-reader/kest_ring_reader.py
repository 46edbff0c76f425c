#!/usr/bin/env python3
"""Print the sense sample records KestLib publishes in its shared-memory ring.

Standard library only. One line per record: the tic, then the values of the
channels, separated by blanks, after a line "# tic NAME..." that names the
columns (the same output as kest-ring-reader).

    kest_ring_reader.py [--name /OBJECT] [--owner UID] [--channels N]
                        [--count N] [--idle-ms MS] [--from-now] [--no-header]

The ring is the POSIX shared-memory object "/!aaaSenseDataCircBuffer"
(followed by $KEST_SHM_NAME_SUFFIX when the library process has it set); on
Linux it is the file /dev/shm/!aaaSenseDataCircBuffer. docs/sense-ring.md
describes the layout. This reader polls every 0.5 ms; a record overwritten
before or while it was copied is detected by its sequence number and counted
as lost (reported on standard error at the end).

As a module:

    ring = KestRing()                  # or KestRing("/name")
    count, names, rate_hz = ring.channels()   # what the records hold
    for tic, values in ring.records(idle_s=2.0):
        ...
"""

import argparse
import fcntl
import mmap
import os
import struct
import sys
import time

MAGIC = b"KESTRING"
VERSION = 2
HEADER_BYTES = 4096
RECORD_BYTES = 520
NODE_BYTES = 528
READER_SLOTS = 16
NUM_VALUES = 258
OFF_VERSION, OFF_HEADER_BYTES, OFF_NODE_COUNT, OFF_RECORD_BYTES, OFF_NODE_BYTES = 8, 12, 16, 20, 24
OFF_WRITE_INDEX, OFF_START_INDEX, OFF_GENERATION, OFF_READY = 32, 40, 60, 72
OFF_CHANNEL_SEQUENCE, OFF_CHANNEL_COUNT, OFF_NAMES_BYTES, OFF_DATA_RATE = 76, 80, 84, 88
OFF_NAMES = 1280
NAMES_CAPACITY = HEADER_BYTES - OFF_NAMES
# The readers' table: the ring's name + ".readers", written by readers.
READERS_SUFFIX, READERS_MAGIC, READERS_BYTES = ".readers", b"KESTRDRS", 4096
RO_OVERRUN_TOTAL, OFF_READERS, READER_ENTRY_BYTES = 32, 256, 64
RD_PID, RD_READ_INDEX, RD_OVERRUNS = 0, 8, 16
# A write index further ahead of the last one accepted than twice the ring
# plus this many records a second since then, or one that goes back without
# a new producer attachment, is corruption.
PLAUSIBLE_RECORDS_PER_SECOND = 1_000_000


class CorruptRing(ValueError):
    """The ring's header holds what no producer writes (another process wrote it)."""


def default_name():
    suffix = os.environ.get("KEST_SHM_NAME_SUFFIX", "").replace("/", "")
    return "/!aaaSenseDataCircBuffer" + suffix


class KestRing:
    """A reader of the ring; records come in the order written. The ring is
    mapped read-only; every size its header gives is checked against the
    object, and every write index against the last one (CorruptRing)."""

    def __init__(self, name=None, owner=None):
        name = name or default_name()
        path = "/dev/shm/" + name.lstrip("/")
        owner = os.geteuid() if owner is None else owner
        self.fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        self.map = self.readers = None
        self.readers_fd = -1
        self.slot = -1
        try:
            st = os.fstat(self.fd)
            if st.st_uid != owner:
                raise PermissionError(f"{name} belongs to another user")
            if st.st_size < HEADER_BYTES:
                raise ValueError(f"{name} does not hold a ring of this layout")
            self.map = mmap.mmap(self.fd, st.st_size, prot=mmap.PROT_READ)
            self.node_count = self._u32(OFF_NODE_COUNT)
            if (self.map[0:8] != MAGIC or self._u32(OFF_READY) != 1
                    or self._u32(OFF_VERSION) != VERSION
                    or self._u32(OFF_HEADER_BYTES) != HEADER_BYTES
                    or self._u32(OFF_NODE_BYTES) != NODE_BYTES
                    or self._u32(OFF_RECORD_BYTES) != RECORD_BYTES
                    or self.node_count == 0
                    or HEADER_BYTES + self.node_count * NODE_BYTES > st.st_size):
                raise ValueError(f"{name} does not hold a ring of this layout")
            # The newest record published must be in its node (a write index
            # beyond the records is corruption); looked at again when the
            # producer may just have moved on.
            for _ in range(8):
                w, start = self._u64(OFF_WRITE_INDEX), self._u64(OFF_START_INDEX)
                if start <= w and (w == start or self._u64(
                        HEADER_BYTES + (w - 1) % self.node_count * NODE_BYTES) == 2 * w):
                    break
            else:
                raise ValueError(f"{name} does not hold a ring of this layout (its write index "
                                 "is not the producer's)")
        except BaseException:
            self.close()
            raise
        self.next = max(start, w - self.node_count if w > self.node_count else 0)
        self.seen, self.seen_at = w, time.monotonic()
        self.generation = self._u32(OFF_GENERATION)
        self.overruns = 0
        self._join_readers(name + READERS_SUFFIX, owner)

    def _join_readers(self, rname, owner):
        """An entry of the readers' table, when it can be had (optional)."""
        try:
            fd = os.open("/dev/shm/" + rname.lstrip("/"), os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            return
        st = os.fstat(fd)
        if st.st_uid != owner or st.st_size != READERS_BYTES:
            os.close(fd)
            return
        m = mmap.mmap(fd, READERS_BYTES)
        if m[0:8] != READERS_MAGIC:
            m.close()
            os.close(fd)
            return
        self.readers_fd, self.readers = fd, m
        for s in range(READER_SLOTS):
            try:
                # A record lock on byte 1 + entry; the kernel drops it when the
                # process ends, so a dead reader never keeps its entry.
                fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1 + s)
            except OSError:
                continue
            self.slot = s
            e = OFF_READERS + s * READER_ENTRY_BYTES
            struct.pack_into("<QQ", m, e + RD_READ_INDEX, self.next, 0)
            struct.pack_into("<I", m, e + RD_PID, os.getpid())
            break

    def _u32(self, off):
        return struct.unpack_from("<I", self.map, off)[0]

    def _u64(self, off):
        return struct.unpack_from("<Q", self.map, off)[0]

    def channels(self):
        """(channel count, names, data rate in Hz) the library published: the
        configured channels (0 when not told), their names as the experiment
        configuration gives them ("ch" and the number from 1 for the others),
        and the sample sets per second (0 when not told)."""
        for _ in range(10000):
            before = self._u32(OFF_CHANNEL_SEQUENCE)
            if before & 1:
                continue
            count, size, rate = struct.unpack_from("<III", self.map, OFF_CHANNEL_COUNT)
            block = bytes(self.map[OFF_NAMES:OFF_NAMES + min(size, NAMES_CAPACITY)])
            if self._u32(OFF_CHANNEL_SEQUENCE) == before:
                break
        else:
            return 0, [], 0
        given = [n.decode("ascii", "replace") for n in block.split(b"\0")[:-1]]
        names = [given[i] if i < len(given) and given[i] else f"ch{i + 1}"
                 for i in range(max(count, len(given)))]
        return count, names, rate

    def write_index(self):
        """The header's write index, checked against the last one accepted
        (CorruptRing when it cannot be the producer's). A new producer
        attachment moves the reader to its first record."""
        w = self._u64(OFF_WRITE_INDEX)
        if self.seen <= w <= self.seen + 2 * self.node_count:
            if w != self.seen:
                self.seen, self.seen_at = w, time.monotonic()
            return w
        now = time.monotonic()
        generation = self._u32(OFF_GENERATION)
        if generation != self.generation:
            start = self._u64(OFF_START_INDEX)
            if start <= w:
                self.generation, self.seen, self.seen_at = generation, w, now
                self.next = max(start, w - self.node_count if w > self.node_count else 0)
                return w
        if w > self.seen and w - self.seen <= (2 * self.node_count + (now - self.seen_at)
                                               * PLAUSIBLE_RECORDS_PER_SECOND):
            self.seen, self.seen_at = w, now
            return w
        raise CorruptRing(f"the ring's write index {w} cannot follow the {self.seen} read "
                          "before: another process wrote the ring's header")

    def pending(self):
        w = self._u64(OFF_WRITE_INDEX)
        if not self.seen <= w <= self.seen + 2 * self.node_count:
            w = self.seen
        return min(w - self.next, self.node_count) if w > self.next else 0

    def _lost(self, n):
        self.overruns += n
        if self.readers is not None:
            total = struct.unpack_from("<Q", self.readers, RO_OVERRUN_TOTAL)[0]
            struct.pack_into("<Q", self.readers, RO_OVERRUN_TOTAL, total + n)

    def read(self):
        """The next record as (tic, tuple of 258 values), or None. Raises
        CorruptRing (reading nothing) while the header cannot be the
        producer's."""
        for _ in range(64):
            w = self.write_index()
            if self.next >= w:
                return None
            if w - self.next > self.node_count:
                lost = w - self.next - self.node_count
                self._lost(lost)
                self.next += lost
            node = HEADER_BYTES + (self.next % self.node_count) * NODE_BYTES
            before = self._u64(node)
            if before == 2 * self.next + 2:
                record = bytes(self.map[node + 8:node + 8 + RECORD_BYTES])
                if self._u64(node) == before:
                    self.next += 1
                    if self.slot >= 0:
                        struct.pack_into("<Q", self.readers, OFF_READERS +
                                         self.slot * READER_ENTRY_BYTES + RD_READ_INDEX, self.next)
                    values = struct.unpack_from(f"<{NUM_VALUES}h", record)
                    return struct.unpack_from("<I", record, 2 * NUM_VALUES)[0], values
            self._lost(1)  # overwritten before or while it was copied
            self.next += 1
        return None

    def records(self, count=0, idle_s=0.0):
        """Yields (tic, values) until `count` came or none came for idle_s."""
        got, last = 0, time.monotonic()
        while count == 0 or got < count:
            r = self.read()
            if r is not None:
                got += 1
                last = time.monotonic()
                yield r
                continue
            if idle_s and time.monotonic() - last >= idle_s:
                return
            time.sleep(0.0005)

    def close(self):
        if self.readers is not None:
            if self.slot >= 0:
                struct.pack_into("<I", self.readers, OFF_READERS + self.slot * READER_ENTRY_BYTES, 0)
            self.readers.close()
            self.readers = None
        if self.readers_fd >= 0:
            os.close(self.readers_fd)
            self.readers_fd = -1
        if self.map is not None:
            self.map.close()
            self.map = None
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def _open_failure(e, owner):
    """What to do when the ring cannot be opened."""
    if isinstance(e, FileNotFoundError):
        return ("no ring of that name yet. A KestLib program creates it at its first session "
                "start: start one first (for example \"kest session --sim --hold 60\" or "
                "\"kest stream --sim --seconds 60\"), as the same user and with the same "
                "KEST_SHM_NAME_SUFFIX")
    if isinstance(e, PermissionError) and "belongs to" in str(e):
        return f"{e}; give that user's id with --owner UID if you trust it"
    return str(e)


def _records_through_corruption(ring, count, idle_s):
    """ring.records(), waiting out a corrupt header for idle_s (1 s when 0)."""
    got, since = 0, None
    while True:
        try:
            for r in ring.records(count - got if count else 0, idle_s):
                since = None
                got += 1
                yield r
            return
        except CorruptRing:
            now = time.monotonic()
            if since is None:
                since = now
                print("kest_ring_reader: the ring's header holds what no producer writes "
                      "(another process wrote it); waiting for it to be sound again",
                      file=sys.stderr)
            if now - since >= (idle_s or 1.0):
                raise
            time.sleep(0.001)


def main():
    p = argparse.ArgumentParser(
        description="Prints the sense sample records a KestLib program publishes in its "
        "shared-memory ring, one line per record: the tic (ms of device time), then one value "
        "per channel (signed 16-bit, the device's digital units). A first line "
        "\"# tic NAME...\" names the columns. The layout is described in docs/sense-ring.md.",
        epilog="exit status: 0 done; 1 the ring cannot be opened; 2 bad arguments; 3 ended by "
        "--idle-ms before --count records; 4 the ring's header stayed corrupt (written by "
        "another process) for --idle-ms, or 1 s without it")
    p.add_argument("--name", default=None, metavar="/OBJECT",
                   help="the ring's shared-memory object (default /!aaaSenseDataCircBuffer "
                   "followed by $KEST_SHM_NAME_SUFFIX)")
    p.add_argument("--owner", type=int, default=None, metavar="UID",
                   help="the user id that must own the ring (default: this user)")
    p.add_argument("--channels", type=int, default=None, choices=range(1, NUM_VALUES + 1),
                   metavar="N", help=f"values printed per record, 1 to {NUM_VALUES} (default: "
                   "the channels the library configured, else 8)")
    p.add_argument("--count", type=int, default=0, metavar="N",
                   help="stop after N records (default 0: no limit)")
    p.add_argument("--idle-ms", type=int, default=0, metavar="MS",
                   help="stop when no record came for MS ms (default 0: never)")
    p.add_argument("--from-now", action="store_true",
                   help="skip the records already in the ring")
    p.add_argument("--no-header", action="store_true",
                   help="leave out the \"# tic NAME...\" lines")
    a = p.parse_args()
    try:
        ring = KestRing(a.name, a.owner)
    except (OSError, ValueError) as e:
        print(f"kest_ring_reader: cannot open the ring: {_open_failure(e, a.owner)}",
              file=sys.stderr)
        return 1
    if a.from_now:
        ring.next = ring.write_index()
    printed = 0
    out = sys.stdout
    seen, shown = None, 0
    corrupt = False
    try:
        for tic, values in _records_through_corruption(ring, a.count, a.idle_ms / 1000.0):
            info = ring.channels()
            if info != seen:
                seen = info
                count, names, _ = info
                shown = a.channels or (count if 0 < count <= NUM_VALUES else 8)
                if not a.no_header:
                    labels = [names[i] if i < len(names) else f"ch{i + 1}" for i in range(shown)]
                    out.write(" ".join(["# tic"] + labels) + "\n")
            out.write(" ".join([str(tic)] + [str(v) for v in values[:shown]]) + "\n")
            printed += 1
    except KeyboardInterrupt:
        pass
    except CorruptRing as e:
        print(f"kest_ring_reader: {e}", file=sys.stderr)
        corrupt = True
    out.flush()
    print(f"kest_ring_reader: {printed} records, {ring.overruns} lost to overwriting",
          file=sys.stderr)
    ring.close()
    if corrupt:
        return 4
    return 3 if a.count and printed < a.count else 0


if __name__ == "__main__":
    sys.exit(main())
