"""RingReader against rings written here in the layout of docs/sense-ring.md:
records the producer overwrote are never returned, overtaken ones are
counted, the counts reach the readers' table, and a header no producer
writes is an error, never a crash."""

import os
import struct

import numpy as np
import pytest

from kestlib import CorruptRing, RingReader, Samples

NODES = 8
HEADER, NODE = 4096, 528


class FakeRing:
    """A producer of a small ring; record i holds tic 1000 + i and values i, i + 1, ..."""

    def __init__(self, name, nodes=NODES):
        self.name, self.nodes = name, nodes
        self.path = "/dev/shm/" + name.lstrip("/")
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        os.ftruncate(self.fd, HEADER + nodes * NODE)
        head = struct.pack("<8sIIIIII", b"KESTRING", 2, HEADER, nodes, 520, NODE, 16)
        os.pwrite(self.fd, head, 0)
        os.pwrite(self.fd, struct.pack("<I", 1), 72)  # ready
        # The readers' table beside it.
        self.readers_path = self.path + ".readers"
        self.readers = os.open(self.readers_path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        os.ftruncate(self.readers, 4096)
        os.pwrite(self.readers, struct.pack("<8sIIII", b"KESTRDRS", 2, 4096, 16, 64), 0)
        self.written = 0

    def record(self, i, seq=None):
        values = [(i + c) % 30000 for c in range(258)]
        body = struct.pack("<Q258hI", 2 * i + 2 if seq is None else seq, *values, 1000 + i)
        os.pwrite(self.fd, body, HEADER + (i % self.nodes) * NODE)

    def publish(self, upto, start=None):
        for i in range(self.written, upto):
            self.record(i)
        self.written = upto
        os.pwrite(self.fd, struct.pack("<Q", upto), 32)
        if start is not None:
            os.pwrite(self.fd, struct.pack("<Q", start), 40)

    def u64(self, offset):
        """A u64 of the readers' table."""
        return struct.unpack("<Q", os.pread(self.readers, 8, offset))[0]

    def close(self):
        os.close(self.fd)
        os.close(self.readers)
        os.unlink(self.path)
        os.unlink(self.readers_path)


@pytest.fixture
def ring(tmp_path):
    r = FakeRing(f"/kest-pytest-ring-{os.getpid()}-{tmp_path.name}")
    yield r
    r.close()


def expect_records(block, indexes, channels):
    assert block.tics.tolist() == [1000 + i for i in indexes]
    assert block.values.tolist() == [[(i + c) % 30000 for c in range(channels)] for i in indexes]


def test_records_come_in_order_across_the_wrap(ring):
    ring.publish(5)
    with RingReader(channels=3, name=ring.name) as r:
        assert r.slot == 0 and r.pending == 5
        expect_records(r.read(), range(5), 3)
        ring.publish(12)  # nodes 5, 6, 7, then 0 to 3 again
        first = r.read(4)
        expect_records(first, range(5, 9), 3)
        expect_records(r.read(100), range(9, 12), 3)
        assert r.read().tics.size == 0 and r.lost == 0
        # The reader table shows where it is.
        assert ring.u64(256 + 8) == 12


def test_overwritten_and_unfinished_records_are_left_out_and_counted(ring):
    ring.publish(6)
    with RingReader(channels=258, name=ring.name) as r:
        ring.record(2, seq=2 * (2 + NODES) + 2)  # node 2 already holds record 10
        ring.record(4, seq=2 * 4 + 1)  # record 4 still being written
        block = r.read()
        expect_records(block, [0, 1, 3, 5], 258)
        assert r.lost == 2
        assert ring.u64(32) == 2  # the readers' overrun total
        assert ring.u64(256 + 16) == 2  # this reader's entry


def test_a_reader_the_producer_overtook_skips_to_the_oldest_record_left(ring):
    ring.publish(3)
    values = np.zeros((50, 2), np.int16)
    tics = np.zeros(50, np.uint32)
    with RingReader(channels=2, name=ring.name) as r:
        ring.publish(3 + 20)
        n = r.read_into(values, tics)
        # 23 published, 8 still in the ring: records 15 to 22.
        assert n == NODES and r.lost == 15
        expect_records(Samples(values[:n], tics[:n]), range(15, 23), 2)
        assert ring.u64(32) == 15


def test_a_new_reader_starts_at_the_producers_first_record_still_in_the_ring(ring):
    ring.publish(6, start=4)
    with RingReader(channels=1, name=ring.name) as r:
        expect_records(r.read(), [4, 5], 1)
    with RingReader(channels=1, name=ring.name, from_now=True) as r:
        assert r.read().tics.size == 0
        ring.publish(7)
        expect_records(r.read(), [6], 1)


def test_a_waiting_read_returns_when_records_come_or_its_time_is_up(ring):
    with RingReader(channels=1, name=ring.name, poll_ms=1) as r:
        assert r.read(timeout_ms=30).tics.size == 0
        ring.publish(2)
        expect_records(r.read(timeout_ms=1000), [0, 1], 1)


def test_rings_of_another_user_or_layout_are_refused(ring):
    with pytest.raises(PermissionError):
        RingReader(name=ring.name, owner=os.geteuid() + 1)
    os.pwrite(ring.fd, struct.pack("<I", 1), 8)  # layout version 1
    with pytest.raises(ValueError):
        RingReader(name=ring.name)
    with pytest.raises(FileNotFoundError):
        RingReader(name=ring.name + "-missing")
    with pytest.raises(ValueError):
        RingReader(channels=259, name=ring.name)


def test_a_reader_takes_the_channels_their_names_and_the_rate_from_the_header(ring):
    # What the library publishes beside the records (docs/sense-ring.md).
    os.pwrite(ring.fd, struct.pack("<IIII", 2, 3, 4, 500), 76)
    os.pwrite(ring.fd, b"A\0B\0", 1280)
    ring.publish(4)
    with RingReader(name=ring.name) as r:
        assert (r.channels, r.channel_names) == (3, ("A", "B", "ch3"))
        block = r.read(10)
        assert block.values.shape == (4, 3)
        assert (block.names, block.rate_hz, block.unit) == (("A", "B", "ch3"), 500, "digital units")
        expect_records(block, range(4), 3)
    # A count the library never wrote (an older library): all 256 channels, numbered.
    os.pwrite(ring.fd, struct.pack("<IIII", 4, 0, 0, 0), 76)
    with RingReader(name=ring.name) as r:
        assert r.channels == 256 and r.channel_names[:2] == ("ch1", "ch2")
        assert r.read(1).values.shape == (1, 256)


@pytest.mark.parametrize(
    "what, offset, fmt, value",
    [
        ("node count 0", 16, "<I", 0),
        ("node count beyond the object", 16, "<I", 0x7FFFFFFF),
        ("another node size", 24, "<I", 4096),
        ("start beyond the write index", 40, "<Q", 1 << 30),
        ("a write index beyond the records", 32, "<Q", 1 << 40),
    ],
)
def test_a_header_whose_sizes_do_not_fit_the_object_is_refused(ring, what, offset, fmt, value):
    ring.publish(3)
    os.pwrite(ring.fd, struct.pack(fmt, value), offset)
    with pytest.raises(ValueError, match="layout"):
        RingReader(name=ring.name)


def test_a_write_index_no_producer_writes_is_an_error_until_it_is_sound_again(ring):
    ring.publish(4)
    with RingReader(channels=2, name=ring.name) as r:
        expect_records(r.read(2), range(2), 2)
        for bogus in (1 << 40, 1):  # far ahead, then back
            os.pwrite(ring.fd, struct.pack("<Q", bogus), 32)
            with pytest.raises(CorruptRing):
                r.read()
        ring.publish(6)
        expect_records(r.read(), range(2, 6), 2)  # nothing lost, nothing made up
        assert r.lost == 0
