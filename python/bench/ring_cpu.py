#!/usr/bin/python3
"""The CPU share of kestlib's RingReader in another process while kest-ens-sim
streams 256 channels at 1000 Hz (figures, not a test).

    python3 python/bench/ring_cpu.py [--seconds 10]

This process runs a session with the emulator, streams 256 channels at 1000 Hz
and reads the stream as an application does (Sensing.read). Two reader
processes read the library's shared-memory ring meanwhile, each for the same
seconds, and measure the processor time of their reading loop (user and
system) against the wall-clock time:

  RingReader:                kestlib.RingReader(256).read(1000, timeout_ms=100)
                             in a loop (numpy, one copy per batch);
  standard-library reader:   tools/ring-reader/kest_ring_reader.py's records(),
                             one record at a time (the fallback it supersedes).

Figures: records read, records lost, CPU share in % of one core (target for
RingReader: under 5 %).
"""

import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "python"))

CHANNELS = 256


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def numpy_reader(seconds):
    import kestlib

    with kestlib.RingReader(CHANNELS, from_now=True) as ring:
        got, c0, t0 = 0, cpu_seconds(), time.monotonic()
        while time.monotonic() - t0 < seconds:
            got += len(ring.read(1000, timeout_ms=100).tics)
        return got, ring.lost, cpu_seconds() - c0, time.monotonic() - t0


def stdlib_reader(seconds):
    sys.path.insert(0, str(ROOT / "tools" / "ring-reader"))
    import kest_ring_reader

    ring = kest_ring_reader.KestRing()
    ring.next = ring._u64(kest_ring_reader.OFF_WRITE_INDEX)  # from now on
    got, c0, t0 = 0, cpu_seconds(), time.monotonic()
    for _ in ring.records(idle_s=1.0):
        got += 1
        if time.monotonic() - t0 >= seconds:
            break
    result = got, ring.overruns, cpu_seconds() - c0, time.monotonic() - t0
    ring.close()
    return result


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--reader", choices=("numpy", "stdlib"), help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.reader:
        got, lost, cpu, wall = (numpy_reader if a.reader == "numpy" else stdlib_reader)(a.seconds)
        print(json.dumps(dict(records=got, lost=lost, cpu=cpu, wall=wall)))
        return 0

    import kestlib

    with tempfile.TemporaryDirectory(prefix="kest-ring-cpu-") as work:
        os.environ["KEST_DATA_DIR"] = os.path.join(work, "data")
        os.environ.setdefault("KEST_WIFI_LISTEN_ADDRESS", "127.0.0.1")
        os.environ["KEST_SHM_NAME_SUFFIX"] = f".ring-cpu-{os.getpid()}"
        with kestlib.Session(simulator=True, port=0) as s:
            s.configure(None)  # default sensing: 256 channels
            s.sense.configure(2, 1000)
            s.sense.start()
            readers = {
                name: subprocess.Popen(
                    [sys.executable, __file__, "--reader", name, "--seconds", str(a.seconds)],
                    stdout=subprocess.PIPE,
                    text=True,
                )
                for name in ("numpy", "stdlib")
            }
            read, end = 0, time.monotonic() + a.seconds + 5
            while any(r.poll() is None for r in readers.values()) and time.monotonic() < end:
                read += len(s.sense.read(1000, CHANNELS, timeout_ms=100).tics)
            dropped = s.sense.dropped
            s.sense.stop()
        figures = {name: json.loads(r.communicate(timeout=30)[0]) for name, r in readers.items()}
    print(f"\nring readers while the emulator streams {CHANNELS} channels at 1000 Hz")
    print(f"(the library process read {read} sets, {dropped} lost on the way)")
    print(f"{'':26} {'records':>8} {'lost':>6} {'CPU, % of a core':>17}")
    for name, label in (("numpy", "RingReader (numpy)"), ("stdlib", "standard-library reader")):
        f = figures[name]
        print(f"{label:26} {f['records']:>8} {f['lost']:>6} {100 * f['cpu'] / f['wall']:>16.2f}%")
    print("target: RingReader under 5 % of a core")
    return 0


if __name__ == "__main__":
    sys.exit(main())
