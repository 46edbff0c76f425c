#!/usr/bin/python3
"""How fast kestlib's Sensing.read takes a 256-channel stream, beside the C
library's own getNextSampleSet loop, in the same run (figures, not a test).

    python3 python/bench/read_rate.py [--blocks 10] [--block-sets 8000]

1. Records stream bytes: kest-ens-sim (seed 1) streams 256 channels at 1000 Hz,
   two sets per stream message, to a library session in this process through
   a recording relay; the relay keeps the emulator's stream transactions.
2. Replays them faster than real time: this program plays the device for a
   reader process (it answers every command, the versions request with firmware
   2.160) and sends blocks of the recorded transactions, their tics renumbered
   so that the stream runs on without gaps, as fast as the socket takes them.
3. Two readers, one after the other, each a library process of its own: the
   Python one (kestlib's Sensing.read(n, 256), which the library fills in calls
   of 1000 sets) and the C one (read_loop.c, the library's getNextSampleSet
   loop). Each reads the same blocks
     drain:  after the block has arrived in the library's queue: the cost of
             reading alone;
     stream: from the block's first byte on the socket until its last set was
             read;
   into new memory for each block, kept until the next one is read (read(n)
   returns new arrays; the C loop mallocs), or into the same memory each time
   (read(n, out=...); the C loop's one buffer of 1000 sets).
   Figures: sets per second and multiples of real time (1000 sets/s), the
   Python rate as a share of the C rate (target: at least 0.5), lost sets (0).

Needs a release build (build/release/bin) or KEST_LIB_PATH / KEST_SIM_PATH, and
a C compiler for read_loop.c.
"""

import argparse
import os
import pathlib
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "python"))

import numpy as np  # noqa: E402

import kestlib  # noqa: E402

CHANNELS = 256
RATE_HZ = 1000
STREAM_SEQ = 0xFFFA
STREAM_MESSAGE = 0x2AFF
MODES = ("drain", "stream")
MEMORY = ("new", "reuse")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(port, seconds=20):
    end = time.monotonic() + seconds
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port))
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return s
        except OSError:
            if time.monotonic() > end:
                raise
            time.sleep(0.01)


def split_transactions(data):
    """(start, end) of each complete transaction in data, and where the rest begins."""
    out, i = [], 0
    while i + 8 <= len(data):
        first, _, _, length = struct.unpack_from("<HHHH", data, i)
        if first & 0x3FFF != 0x3AFF:
            i += 1
            continue
        if i + 8 + length > len(data):
            break
        out.append((i, i + 8 + length))
        i += 8 + length
    return out, i


# -- 1. recording -----------------------------------------------------------


def record(seconds):
    """The emulator's stream transactions of `seconds` of 256 channels at 1 kHz."""
    lib_port, relay = free_port(), socket.socket()
    relay.bind(("127.0.0.1", 0))
    relay.listen(1)
    recorded = bytearray()

    def pump(src, dst, keep):
        while True:
            try:
                chunk = src.recv(1 << 16)
            except OSError:
                chunk = b""
            if not chunk:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            if keep:
                recorded.extend(chunk)
            dst.sendall(chunk)

    def relay_main():
        device, _ = relay.accept()
        host = connect(lib_port)
        t = threading.Thread(target=pump, args=(host, device, False), daemon=True)
        t.start()
        pump(device, host, True)

    threading.Thread(target=relay_main, daemon=True).start()
    emulator = kestlib.Emulator(
        ["--quiet", "--seed", "1", "false", "50", "true", "4", str(relay.getsockname()[1])]
    )
    with emulator, kestlib.Session(port=lib_port) as s:
        s.configure(None)  # default sensing: 256 channels
        s.sense.configure(2, RATE_HZ)
        s.sense.start()
        s.sense.read(int(seconds * RATE_HZ), CHANNELS, timeout_ms=int(seconds * 1000) + 5000)
        s.sense.stop()
    relay.close()
    spans, _ = split_transactions(bytes(recorded))
    stream = [
        bytes(recorded[a:b])
        for a, b in spans
        if struct.unpack_from("<H", recorded, a + 4)[0] == STREAM_SEQ
    ]
    if not stream:
        raise SystemExit("read_rate: the emulator streamed nothing")
    return stream


class Replay:
    """Blocks of the recorded stream transactions with renumbered tics."""

    def __init__(self, transactions):
        self.items = []
        for t in transactions:
            first = struct.unpack_from("<H", t, 0)[0]
            at, messages = 8 + (16 if first & 0x8000 else 0), []
            while at + 8 <= len(t):
                ident, length = struct.unpack_from("<HH", t, at)
                if ident != STREAM_MESSAGE:
                    break
                messages.append((at + 4, (length - 4) // (2 * CHANNELS)))
                at += 4 + length
            if messages:
                self.items.append((t, messages))
        self.next_item = 0
        self.next_tic = 1

    def block(self, sets):
        """At least `sets` sets in whole transactions: (bytes, sets in them)."""
        out, count = bytearray(), 0
        while count < sets:
            t, messages = self.items[self.next_item]
            self.next_item = (self.next_item + 1) % len(self.items)
            t = bytearray(t)
            for offset, n in messages:
                struct.pack_into("<I", t, offset, self.next_tic)
                self.next_tic += n
                count += n
            out += t
        return bytes(out), count


# -- 2. the device ------------------------------------------------------------


class Device:
    """Plays the ENS for one library process: answers each command with its
    response (the versions block for a versions request) and primes the stream
    when it starts."""

    def __init__(self, port, replay):
        self.socket = connect(port)
        self.replay = replay
        self.lock = threading.Lock()
        self.streaming = threading.Event()
        threading.Thread(target=self._serve, daemon=True).start()

    def send(self, data):
        with self.lock:
            self.socket.sendall(data)

    def _serve(self):
        pending = b""
        while True:
            try:
                chunk = self.socket.recv(1 << 16)
            except OSError:
                return
            if not chunk:
                return
            pending += chunk
            spans, rest = split_transactions(pending)
            for a, b in spans:
                self._answer(pending[a:b])
            pending = pending[rest:]

    def _answer(self, t):
        _, count, seq, _ = struct.unpack_from("<HHHH", t, 0)
        out, at, start = [], 8, False
        for _ in range(count):
            ident, sub, mseq, length = struct.unpack_from("<HHHH", t, at)
            payload = struct.pack("<HH", 2, 160) + bytes(20) if (ident, sub) == (5, 0) else b""
            out.append(struct.pack("<HHHH", ident, sub, mseq, len(payload)) + payload)
            start |= (ident, sub) == (3, 0)
            at += 8 + length
        body = b"".join(out)
        self.send(struct.pack("<HHHH", 0x3AFF, count, seq, len(body)) + body)
        if start:  # the stream's first sets, which the start waits for
            self.send(self.replay.block(1)[0])
            self.streaming.set()


# -- 3. the readers -------------------------------------------------------------


def python_reader(port, mode, memory):
    """The Python reader process (the line protocol of read_loop.c)."""
    with kestlib.Session(port=port) as s:
        s.configure(None)
        s.sense.configure(2, RATE_HZ)
        s.sense.start()
        s.sense.read(s.sense.available(), CHANNELS)  # the first sets, which the start waited for
        room, block = None, None
        print("ready", flush=True)
        for line in sys.stdin:
            if not line.startswith("go "):
                break
            n = int(line.split()[1])
            if memory == "reuse" and (room is None or len(room.tics) < n):
                # Room for the next blocks too (their sizes differ by a few sets).
                size = n + 1000
                room = kestlib.Samples(
                    np.empty((size, CHANNELS), np.int16), np.empty(size, np.uint32)
                )
            t0 = time.perf_counter()
            if mode == "drain":
                end = t0 + 30
                while s.sense.available() < n and time.perf_counter() < end:
                    time.sleep(0.0002)
                t0 = time.perf_counter()
            # The block is kept until the next one is read, as a program keeps its samples.
            block = s.sense.read(n, CHANNELS, timeout_ms=0 if mode == "drain" else 20000, out=room)
            elapsed = time.perf_counter() - t0
            if len(block.tics) != n:
                raise SystemExit(f"read {len(block.tics)} of {n} sets")
            print(f"elapsed {elapsed:.9f}", flush=True)
        print(f"lost {s.sense.dropped} {s.sense.duplicated}", flush=True)
        s.sense.stop()


def run_reader(command, port, mode, memory, replay, blocks, block_sets, env):
    child = subprocess.Popen(
        command + [str(port), str(CHANNELS), mode, memory],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        env=env,
    )
    device = Device(port, replay)
    if child.stdout.readline().strip() != "ready":
        raise SystemExit(f"{command[0]}: the reader did not start")
    times, sets = [], []
    for _ in range(blocks):
        data, n = replay.block(block_sets)
        if mode == "drain":
            device.send(data)
            child.stdin.write(f"go {n}\n")
            child.stdin.flush()
        else:
            child.stdin.write(f"go {n}\n")
            child.stdin.flush()
            device.send(data)
        answer = child.stdout.readline().split()
        if not answer or answer[0] != "elapsed":
            raise SystemExit(f"{command[0]}: no figure ({answer})")
        times.append(float(answer[1]))
        sets.append(n)
    child.stdin.write("end\n")
    child.stdin.flush()
    lost = child.stdout.readline().split()[1:]
    child.wait(timeout=30)
    device.socket.close()
    rates = [n / t for n, t in zip(sets, times)]
    return statistics.median(rates), [int(x) for x in lost]


def build_c_reader(work):
    lib = kestlib.library()
    exe = os.path.join(work, "read_loop")
    cc = os.environ.get("CC", "cc")
    subprocess.run(
        [cc, "-O2", "-o", exe, str(HERE / "read_loop.c"), f"-I{ROOT / 'include'}", lib.path]
        + [f"-Wl,-rpath,{os.path.dirname(lib.path)}"],
        check=True,
    )
    return exe


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--blocks", type=int, default=10)
    p.add_argument(
        "--block-sets", type=int, default=8000, help="at most 9000 (the ring holds 10000)"
    )
    p.add_argument("--record-seconds", type=float, default=2.0)
    p.add_argument("--reader", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("reader_args", nargs="*", help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.reader:  # this program as the Python reader: PORT CHANNELS MODE MEMORY
        python_reader(int(a.reader_args[0]), a.reader_args[2], a.reader_args[3])
        return 0
    with tempfile.TemporaryDirectory(prefix="kest-read-rate-") as work:
        env = dict(os.environ, KEST_DATA_DIR=os.path.join(work, "data"))
        env.setdefault("KEST_WIFI_LISTEN_ADDRESS", "127.0.0.1")
        os.environ.update(
            KEST_DATA_DIR=env["KEST_DATA_DIR"],
            KEST_WIFI_LISTEN_ADDRESS=env["KEST_WIFI_LISTEN_ADDRESS"],
        )
        c_reader = build_c_reader(work)
        stream = record(a.record_seconds)
        replay = Replay(stream)
        results = {}
        readers = (
            ("Python read", [sys.executable, __file__, "--reader", "--"]),
            ("C loop", [c_reader]),
        )
        for mode in MODES:
            for memory in MEMORY:
                for name, command in readers:
                    suffix = f".read-rate-{len(results)}-{os.getpid()}"
                    results[(name, mode, memory)] = run_reader(
                        command,
                        free_port(),
                        mode,
                        memory,
                        replay,
                        a.blocks,
                        a.block_sets,
                        dict(env, KEST_SHM_NAME_SUFFIX=suffix),
                    )
    print(
        f"\nread at {CHANNELS} channels, blocks of about {a.block_sets} sets, median of {a.blocks}"
    )
    print(f"{'':16} {'Python read':>24} {'C getNextSampleSet loop':>24} {'Python / C':>11}  lost")
    for mode in MODES:
        for memory in MEMORY:
            (py, py_lost), (c, c_lost) = (results[(n, mode, memory)] for n, _ in readers)
            print(
                f"{mode + ', ' + memory:16} {py:>12,.0f} sets/s {py / RATE_HZ:>5,.0f}x"
                f" {c:>12,.0f} sets/s {c / RATE_HZ:>5,.0f}x {py / c:>10.2f}   "
                f"{sum(py_lost)}, {sum(c_lost)}"
            )
    print("x: multiples of real time (1000 sets/s); target: Python / C >= 0.5")
    print(
        "drain: the block waited in the library's queue; stream: from its first byte on the socket"
    )
    print(
        "new: each block into new memory (read(n) returns new arrays); "
        "reuse: into the same memory (read(n, out=...))"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
