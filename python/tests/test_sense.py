"""Sensing through the package against kest-ens-sim, whose seeded source
predicts every value it streams; the ring read from a second process."""

import numpy as np

from conftest import EMULATOR, EXAMPLE_CONFIG, run_python, seeded_block

SEED = 4711


def test_read_returns_the_seeded_values_in_order_in_calls_of_at_most_1000(env, tmp_path):
    result = run_python(
        f"""
        from kestlib import configfile
        control, out = {str(tmp_path / "sim.sock")!r}, {str(tmp_path)!r}
        cfg = os.path.join(out, "eight.kcfg")
        open(cfg, "wb").write(configfile.for_channels(8))
        emulator, session = emulator_session({SEED}, control, cfg)
        with emulator, session as s:
            before_start = error_name(lambda: s.sense.read(10, 8))
            lib = kestlib.library()
            real, calls = lib.c.getNextSampleSet, []
            def counted(channels, count, tics, values, wait):
                calls.append(count._obj.value)
                return real(channels, count, tics, values, wait)
            lib.c.getNextSampleSet = counted
            s.sense.configure(samples_per_packet=2, rate_hz=1000)
            s.sense.start()
            channels = s.sense.channels  # read from the file Session.configure loaded
            first = s.sense.read(2500, timeout_ms=10000)
            first_calls = list(calls)
            # Preallocated arrays, filled in place from the front.
            room = kestlib.Samples(np.zeros((700, 8), np.int16), np.zeros(700, np.uint32))
            second = s.sense.read(600, 8, timeout_ms=10000, out=room)
            in_place = second.values.base is room.values or second.values is room.values
            other = []
            t = threading.Thread(target=lambda: other.append(
                error_name(lambda: s.sense.read(5, 8))))
            t.start(); t.join()
            wrong = error_name(lambda: s.sense.read(5, 4))
            counts = (s.sense.dropped, s.sense.duplicated)
            with kestlib.EmulatorControl(control) as ctl:
                ctl.call("fault skip-samples 7:5")
                third = s.sense.read(300, 8, timeout_ms=10000)
            counts_after = (s.sense.dropped, s.sense.duplicated)
            s.sense.stop()
            after_stop = error_name(lambda: s.sense.read(5, 8))
        values = np.concatenate([first.values, second.values])
        tics = np.concatenate([first.tics, second.tics])
        np.save(os.path.join(out, "values.npy"), values)
        np.save(os.path.join(out, "tics.npy"), tics)
        np.save(os.path.join(out, "third.npy"), third.tics)
        print(json.dumps(dict(channels=channels, before_start=before_start, first_calls=first_calls, sizes=[len(first.tics),
            len(second.tics)], in_place=bool(in_place), other=other, wrong=wrong, counts=counts,
            counts_after=counts_after, after_stop=after_stop)))
        """,
        env,
        EMULATOR
        + """
import numpy as np
def error_name(fn):
    try:
        fn()
    except kestlib.KestError as e:
        return e.name
    return None
""",
    )
    assert result["channels"] == 8
    assert result["before_start"] == "METHOD_ERROR_NOT_IN_STREAMING_MODE"
    assert result["first_calls"] == [1000, 1000, 500]
    assert result["sizes"] == [2500, 600] and result["in_place"]
    assert result["other"] == ["METHOD_SECOND_THREAD_ERROR"]
    assert result["wrong"] == "SENSE_CHANNEL_COUNT_ERROR"
    assert result["counts"] == [0, 0]
    assert result["counts_after"] == [7, 0]
    assert result["after_stop"] == "METHOD_ERROR_NOT_IN_STREAMING_MODE"
    values, tics = np.load(tmp_path / "values.npy"), np.load(tmp_path / "tics.npy")
    assert values.dtype == np.int16 and values.shape == (3100, 8) and tics.dtype == np.uint32
    assert np.all(np.diff(tics.astype(np.int64)) == 1)
    assert values.tolist() == seeded_block(SEED, 8, tics)
    # The seven sets the emulator skipped are missing from the tics.
    third = np.load(tmp_path / "third.npy").astype(np.int64)
    assert third[0] == tics[-1] + 1 and third[-1] - third[0] == len(third) - 1 + 7


READER = """
import json, sys, time
import numpy as np
import kestlib
wanted, out = int(sys.argv[1]), sys.argv[2]
with kestlib.RingReader(channels=8) as ring:
    blocks, got, deadline = [], 0, time.monotonic() + 20
    while got < wanted and time.monotonic() < deadline:
        b = ring.read(wanted - got, timeout_ms=200)
        blocks.append(b)
        got += len(b.tics)
    np.save(out + "/ring-values.npy", np.concatenate([b.values for b in blocks]))
    np.save(out + "/ring-tics.npy", np.concatenate([b.tics for b in blocks]))
    print(json.dumps(dict(lost=ring.lost, slot=ring.slot, producer=ring.producer_pid,
                          overruns=ring.ring_overruns)))
"""


def test_ring_reader_in_a_second_process_sees_the_records_read_returns(env, tmp_path):
    (tmp_path / "reader.py").write_text(READER)
    result = run_python(
        f"""
        import subprocess
        control, out = {str(tmp_path / "sim.sock")!r}, {str(tmp_path)!r}
        emulator, session = emulator_session({SEED}, control)
        with emulator, session as s:
            s.configure(None)  # default sensing, 256 channels
            s.sense.start()
            block = s.sense.read(1500, 8, timeout_ms=10000)
            # The reader starts while the stream goes on, at the oldest record of this producer.
            reader = subprocess.run([sys.executable, os.path.join(out, "reader.py"), "1500", out],
                                    capture_output=True, text=True, timeout=60)
            s.sense.stop()
        np.save(os.path.join(out, "values.npy"), block.values)
        np.save(os.path.join(out, "tics.npy"), block.tics)
        print(json.dumps(dict(code=reader.returncode, err=reader.stderr, ring=reader.stdout,
                              pid=os.getpid())))
        """,
        env,
        EMULATOR + "\nimport numpy as np\n",
    )
    assert result["code"] == 0, result["err"]
    ring = __import__("json").loads(result["ring"])
    assert ring["lost"] == 0 and ring["slot"] >= 0 and ring["producer"] == result["pid"]
    values, tics = np.load(tmp_path / "values.npy"), np.load(tmp_path / "tics.npy")
    ring_values, ring_tics = np.load(tmp_path / "ring-values.npy"), np.load(
        tmp_path / "ring-tics.npy"
    )
    assert ring_values.dtype == np.int16 and ring_values.shape == (1500, 8)
    assert np.array_equal(ring_tics, tics)
    assert np.array_equal(ring_values, values)


def test_a_session_that_ends_while_streaming_leaves_the_next_one_a_stream(env):
    result = run_python(
        """
        out = []
        for _ in range(2):
            with kestlib.Session(simulator=True, port=0) as s:
                s.configure(None)
                s.sense.start()
                got = len(s.sense.read(300, 4, timeout_ms=5000).tics)
            out.append([got, s.sense.is_streaming()])
        print(json.dumps(out))
        """,
        env,
    )
    assert result == [[300, False], [300, False]]


def test_blocks_carry_the_configurations_channel_names_rate_and_unit(env, tmp_path):
    result = run_python(
        f"""
        control = {str(tmp_path / "sim.sock")!r}
        emulator, session = emulator_session({SEED}, control, {str(EXAMPLE_CONFIG)!r})
        with emulator, session as s:
            s.sense.configure(2, 500)
            s.sense.start()
            block = s.sense.read(50, timeout_ms=5000)
            # Another reader of the ring gets the configured channels, not 258 values.
            with kestlib.RingReader() as ring:
                other = ring.read(10, timeout_ms=2000)
            s.sense.stop()
            try:
                s.sense.read(5, channels=3)
            except kestlib.MethodError as e:
                stale = e.debug  # the read's entry text says nothing of the refusal
        print(json.dumps(dict(
            names=block.names, rate=block.rate_hz, unit=block.unit, shape=block.values.shape,
            ring_names=other.names, ring_shape=other.values.shape, ring_rate=other.rate_hz,
            stale=stale)))
        """,
        env,
        EMULATOR,
    )
    assert result["stale"] == ""
    default = run_python(
        f"""
        emulator, session = emulator_session({SEED}, {str(tmp_path / "sim2.sock")!r})
        with emulator, session as s:
            s.configure(None)  # default sensing: 256 channels without names
            s.sense.start()
            block = s.sense.read(5, channels=3, timeout_ms=5000)
            s.sense.stop()
        print(json.dumps(dict(names=block.names, rate=block.rate_hz)))
        """,
        env,
        EMULATOR,
    )
    assert default == dict(names=["ch1", "ch2", "ch3"], rate=1000)
    eight = [f"Sense{i}" for i in range(1, 9)]
    assert result["names"] == eight and result["shape"] == [50, 8]
    assert (result["rate"], result["unit"]) == (500, "digital units")
    assert result["ring_names"] == eight and result["ring_shape"][1] == 8
    assert result["ring_rate"] == 500
