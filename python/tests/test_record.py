"""EDF+ recordings read back with a tool no one here wrote: MNE (Debian's
python3-mne, which belongs to /usr/bin/python3). The library records what
kest-ens-sim streams from its seeded source, so every value is known; the
emulator's control socket says what it executed and sent."""

import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import EMULATOR, run_kest, run_python, seeded_block, seeded_value

DEBIAN_PYTHON = "/usr/bin/python3"
SEED = 4711
SCALE_UV = 0.195
FILLED, MARKER, ESTOP = 1 << 5, 1 << 7, 1 << 4

# Reads an EDF file with MNE in Debian's interpreter and saves what it found.
_MNE_READER = """
import json, sys, warnings
import numpy as np
import mne
warnings.simplefilter("ignore")
raw = mne.io.read_raw_edf(sys.argv[1], preload=True, verbose="error")
units = [ch["unit_mul"] for ch in raw.info["chs"]]
np.savez(sys.argv[2], data=raw.get_data(), onsets=np.array(raw.annotations.onset))
print(json.dumps({"names": raw.ch_names, "sfreq": raw.info["sfreq"],
                  "annotations": list(raw.annotations.description)}))
"""


def mne_read(path, tmp_path):
    """(channel names, rate, data [channels x samples] in MNE's units (V for
    uV), annotations as (onset s, text)) of an EDF file as MNE reads it."""
    out = tmp_path / (os.path.basename(path) + ".npz")
    r = subprocess.run(
        [DEBIAN_PYTHON, "-c", _MNE_READER, str(path), str(out)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert r.returncode == 0, r.stderr
    meta = json.loads(r.stdout.strip().splitlines()[-1])
    arrays = np.load(out)
    return (
        meta["names"],
        meta["sfreq"],
        arrays["data"],
        list(zip(arrays["onsets"].tolist(), meta["annotations"])),
    )


def sidecar(path):
    with open(str(path) + ".events.jsonl") as f:
        return [json.loads(line) for line in f]


def needs_mne():
    r = subprocess.run([DEBIAN_PYTHON, "-c", "import mne"], capture_output=True)
    if r.returncode != 0:
        pytest.fail("python3-mne is missing: run scripts/install-deps.sh")


HELPERS = (
    EMULATOR
    + """
import time
from kestlib import configfile

def until(t0, seconds):
    time.sleep(max(0.0, t0 + seconds - time.monotonic()))

def config_file(path, channels, stim=()):
    with open(path, "wb") as f:
        f.write(configfile.for_channels(channels, stim_channels=stim))
    return path

def scale_settings(data_dir, text):
    os.makedirs(data_dir, exist_ok=True)
    with open(os.path.join(data_dir, "TestKestLib.ini"), "w") as f:
        f.write(text)
"""
)


def test_sixty_seconds_at_64_channels_open_in_mne_with_stimulation_loss_and_markers(
    env, tmp_path
):
    needs_mne()
    edf = tmp_path / "run.edf"
    result = run_python(
        f"""
        control = {str(tmp_path / "sim.sock")!r}
        scale_settings(os.environ["KEST_DATA_DIR"], "[SenseScale]\\nDefault={SCALE_UV} uV\\n")
        cfg = config_file({str(tmp_path / "64.kcfg")!r}, 64, [("StimA", (1,), (2,))])
        emulator, session = emulator_session({SEED}, control, cfg)
        out = {{}}
        with emulator, session as s, kestlib.EmulatorControl(control) as ctl:
            st = s.stim
            st.set_waveform("w", 1000, 100, 130000, pulses=4, burst_frequency_mhz=6301)
            st.assign("w", "StimA")
            s.sense.configure(8, 1000)
            with s.record({str(edf)!r}) as rec:
                s.sense.start()
                t0 = time.monotonic()
                for begin, end in ((5, 10), (20, 25)):
                    until(t0, begin); st.stimulate("StimA", bursts=kestlib.stim.UNTIL_STOPPED)
                    until(t0, end); st.stop("StimA", 1000)
                until(t0, 30); ctl.call("fault skip-samples 500:5")
                until(t0, 40); s.marker("eyes closed", 3)
                until(t0, 45); st.stimulate("StimA", bursts=kestlib.stim.UNTIL_STOPPED)
                until(t0, 46); st.emergency_stop(1000)
                until(t0, 60)
                s.sense.stop()
            out["status"] = list(rec.status)
            state = ctl.call("state")
            out["slot"] = {{k: state["stim"]["slots"][0][k] for k in ("starts", "stops")}}
            out["skipped"] = state["sense"]["skipped_sets"]
            out["stim_seqs"] = sorted({{c["tx_seq"] for c in ctl.call("commands")["commands"]
                                       if c["main"] in (1, 6)}})
        print(json.dumps(out))
        """,
        env,
        HELPERS,
        timeout=240,
    )
    state, files, written, filled, annotations, dropped, current, error = result["status"]
    assert (state, files, dropped, error) == ("idle", 1, 0, "")
    assert filled == result["skipped"] == 500
    # What the emulator ran: three starts of slot 0 (the third ended by the emergency stop).
    assert result["slot"]["starts"] == 3

    names, sfreq, data, notes = mne_read(edf, tmp_path)
    assert names == [f"Sense{i}" for i in range(1, 65)] + ["Status"]
    assert sfreq == 1000.0
    status = data[64].astype(np.int64)
    assert 59000 <= len(status) <= 62000
    assert written <= len(status) < written + 100  # the last record is completed
    assert int(np.count_nonzero(status & FILLED)) >= 500  # the loss and the last record's padding

    # Values: the seeded source at each set's tic, in uV (MNE reads volts), to
    # well within half a digital step; a filled set repeats the set before it.
    lines = sidecar(edf)
    first_tic = next(l for l in lines if l["type"] == "file")["first_tic"]
    loss_at = int(np.flatnonzero(status & FILLED)[0])
    assert np.all(status[loss_at : loss_at + 500] & FILLED)
    # The filled sets hold the places of the skipped ones: set k is tic first + k.
    tics = np.arange(len(status), dtype=np.int64) + first_tic
    for k in list(range(0, len(status), 997)) + [loss_at - 1, loss_at + 500]:
        if status[k] & FILLED:
            continue
        want = np.array(seeded_block(SEED, 64, [tics[k]])[0]) * SCALE_UV * 1e-6
        assert np.allclose(data[:64, k], want, rtol=0, atol=0.05e-6), k
    assert np.array_equal(data[:64, loss_at + 10], data[:64, loss_at - 1])

    # Annotations at the sets they belong to, with the transaction numbers the device got.
    texts = [t for _, t in notes]
    onset = dict((t, o) for o, t in notes)
    starts = [t for t in texts if t.startswith("stim start slot 0 #")]
    stops = [t for t in texts if t.startswith("stim stop slot 0 #")]
    assert len(starts) == 3 and len(stops) == 2, texts
    for text, seconds in zip(starts + stops, (5, 20, 45, 10, 25)):
        assert abs(onset[text] - seconds) < 0.5, (text, onset[text])
        assert int(text.split("#")[1]) in result["stim_seqs"], text
    estop = [t for t in texts if t.startswith("emergency stop #")]
    assert len(estop) == 1 and abs(onset[estop[0]] - 46) < 0.5
    assert int(estop[0].split("#")[1]) in result["stim_seqs"]
    assert abs(onset["loss 500 sets"] - loss_at / 1000) < 1e-6
    assert abs(onset["marker: eyes closed"] - 40) < 0.5
    assert len(notes) == annotations == 8

    # Status bits: slot 0 between each start and its stop, the emergency stop,
    # the marker, each at the set of its annotation.
    def set_of(text):
        return int(round(onset[text] * 1000))

    for begin, end in zip(starts[:2], stops):
        assert np.all(status[set_of(begin) : set_of(end)] & 1)
        assert not status[set_of(begin) - 1] & 1 and not status[set_of(end)] & 1
    assert status[set_of(estop[0])] & ESTOP and not status[set_of(estop[0]) + 1] & 1
    assert status[set_of("marker: eyes closed")] & MARKER
    assert int(np.count_nonzero(status & MARKER)) == 1
    # Header: no subject unless the settings ask; the experiment, library and firmware.
    header = edf.read_bytes()[:256].decode("ascii")
    assert header[8:88].split()[0] == "X", header[8:88]
    recording_field = header[88:168].split()
    assert recording_field[2:6] == ["KestChannels", "X", "KestLib_1.9.0_fw_2.160.0", "ENS"], header
    assert "subject" not in lines[0] and lines[0]["firmware"] == "2.160.0"
    # The sidecar has the full parameters of each start, keyed by its number.
    stim = {l["seq"]: l for l in lines if l["type"] == "stim"}
    first = stim[int(starts[0].split("#")[1])]
    assert first["channel"] == "StimA" and first["amplitude_uA"] == 1000
    assert first["anodes"] and len(first["anodes"]) == len(first["cathodes"])
    assert lines[-1]["type"] == "summary" and lines[-1]["sets_filled"] == 500


def test_a_killed_recording_opens_up_to_its_last_second(env, tmp_path):
    # One channel at 250 Hz: the fewest bytes a second, where buffered data
    # would cover the longest time.
    needs_mne()
    edf = tmp_path / "killed.edf"
    control = tmp_path / "sim.sock"
    code = (
        "import json, os, sys, threading\nimport kestlib\n"
        + HELPERS
        + f"""
cfg = config_file({str(tmp_path / "1.kcfg")!r}, 1)
emulator, session = emulator_session({SEED}, {str(control)!r}, cfg)
emulator.__enter__(); session.__enter__()
session.sense.configure(2, 250)
session.record({str(edf)!r})
session.sense.start()
print("recording", flush=True)
time.sleep(120)
"""
    )
    child = subprocess.Popen(
        [sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, text=True,
        start_new_session=True,
    )
    try:
        assert child.stdout.readline().strip() == "recording"
        time.sleep(3.3)
        from kestlib import EmulatorControl

        with EmulatorControl(str(control)) as ctl:
            sent = ctl.call("state")["sense"]["sample_sets"]
        os.killpg(child.pid, signal.SIGKILL)
        child.wait(timeout=30)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
    names, sfreq, data, notes = mne_read(edf, tmp_path)
    assert names == ["Sense1", "Status"] and sfreq == 250.0
    held = data.shape[1]
    assert sent - 250 <= held <= sent, (held, sent)
    first_tic = next(l for l in sidecar(edf) if l["type"] == "file")["first_tic"]
    tics = first_tic + 4 * np.arange(held)
    assert data[0].astype(np.int64).tolist() == [seeded_value(SEED, 0, int(t)) for t in tics]
    assert not np.any(data[1])


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a small tmpfs needs root")
def test_a_full_disk_stops_the_recording_never_the_stream(env, tmp_path):
    full = tmp_path / "full"
    full.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", str(full)])
    if r.returncode != 0:
        pytest.skip("this machine does not let a test mount a tmpfs")
    try:
        result = run_python(
            f"""
            control = {str(tmp_path / "sim.sock")!r}
            cfg = config_file({str(tmp_path / "8.kcfg")!r}, 8)
            emulator, session = emulator_session({SEED}, control, cfg)
            out = {{}}
            with emulator, session as s:
                s.sense.configure(2, 1000)
                rec = s.record({str(full / "run.edf")!r})
                s.sense.start()
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    try:
                        st = kestlib.record.status()
                    except kestlib.KestError as e:  # reported once, by the next call
                        out["reported"] = [e.name, str(e)]
                        break
                    time.sleep(0.05)
                st = kestlib.record.status()  # reported already: no second raise
                out["state"], out["error"] = st.state, st.last_error
                out["after"] = len(s.sense.read(500, timeout_ms=3000).tics)
                rec.stop()
                s.sense.stop()
            print(json.dumps(out))
            """,
            env,
            HELPERS,
            timeout=120,
        )
    finally:
        subprocess.run(["umount", "-l", str(full)])
    assert result["reported"][0] == "METHOD_EXECUTION_EXCEPTION"
    assert "The recording stopped" in result["reported"][1]
    assert result["state"] == "failed"
    assert "No space left on device" in result["error"] or "file stops at" in result["error"]
    assert result["after"] == 500  # the stream goes on


def test_refusals_of_a_path_name_the_problem(env, tmp_path):
    (tmp_path / "exists.edf").write_bytes(b"")
    os.makedirs(tmp_path / "ro")
    os.chmod(tmp_path / "ro", 0o500)
    cases = {
        "missing": (str(tmp_path / "nope" / "r.edf"), "does not exist"),
        "suffix": (str(tmp_path / "r.txt"), "name a .edf file"),
        "exists": (str(tmp_path / "exists.edf"), "exists"),
        "folder": (str(tmp_path), "name a .edf file"),
    }
    if os.geteuid() != 0:  # root writes into any folder
        cases["read-only"] = (str(tmp_path / "ro" / "r.edf"), "is not writable")
    result = run_python(
        f"""
        out = {{}}
        for key, (path, _) in {cases!r}.items():
            try:
                kestlib.record.Recording(path).start()
                out[key] = None
            except kestlib.KestError as e:
                out[key] = [e.name, str(e)]
        r = kestlib.record.Recording({str(tmp_path / "exists.edf")!r}, overwrite=True).start()
        try:
            kestlib.record.Recording({str(tmp_path / "second.edf")!r}).start()
        except kestlib.KestError as e:
            out["second"] = str(e)
        out["stopped"] = list(r.stop())
        out["mode"] = oct(os.stat({str(tmp_path / "exists.edf")!r}).st_mode & 0o777)
        print(json.dumps(out))
        """,
        env,
    )
    for key, (_, text) in cases.items():
        assert result[key] is not None and result[key][0] == "METHOD_EXECUTION_EXCEPTION", key
        assert text in result[key][1], (key, result[key])
    assert "a recording runs already" in result["second"]
    assert result["stopped"][0] == "idle" and result["stopped"][1] == 0  # no stream came
    assert result["mode"] == "0o600"


def test_kest_record_writes_edf_and_samples_carry_the_channel_scale(env, tmp_path):
    needs_mne()
    data_dir = tmp_path / "data"
    data_dir.mkdir()
    (data_dir / "TestKestLib.ini").write_text(
        "[KestLibSettings]\nRecordSubjectId=On\n[SenseScale]\nDefault=0.5 uV\nSense2=2 mV\n"
    )
    edf = tmp_path / "k.edf"
    r = run_kest(
        ["record", "--sim", "--port", "0", "--seconds", "1", "--channels", "2", "--out", str(edf)],
        env,
    )
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"wrote {edf} (" in r.stdout and "events in" in r.stdout
    names, sfreq, data, _ = mne_read(edf, tmp_path)
    assert names == ["Sense1", "Sense2", "Status"] and sfreq == 1000.0
    # RecordSubjectId=On: the configuration's subject in the header and the sidecar.
    assert edf.read_bytes()[8:88].decode("ascii").split()[0] == "SUBJ-0001"
    assert sidecar(edf)[0]["subject"] == "SUBJ-0001"
    first_tic = next(l for l in sidecar(edf) if l["type"] == "file")["first_tic"]
    want = np.array(seeded_block(1, 2, [first_tic]))[0]  # kest --sim streams seed 1
    assert np.allclose(data[:2, 0], want * [0.5e-6, 2e-3], rtol=1e-4, atol=0)
    r = run_kest(["record", "--sim", "--port", "0", "--seconds", "1", "--out", str(edf)], env)
    assert r.returncode == 1 and "exists" in r.stderr
    # The Python samples carry the same scale.
    result = run_python(
        f"""
        with kestlib.Session(simulator=True, port=0,
                             config={str(tmp_path / "c.kcfg")!r}) as s:
            s.sense.configure(2, 1000)
            s.sense.start()
            block = s.sense.read(10, timeout_ms=2000)
            s.sense.stop()
        print(json.dumps([list(block.scales), block.physical_units,
                          (block.physical() / block.values).tolist()[0]]))
        """,
        env,
        "\nfrom kestlib import configfile\nopen(" + repr(str(tmp_path / "c.kcfg"))
        + ", 'wb').write(configfile.for_channels(3))\n",
    )
    assert result[0] == [[0.5, "uV"], [2.0, "mV"], [0.5, "uV"]]
    assert result[1] == ["uV", "mV", "uV"]
    assert np.allclose(result[2], [0.5, 2.0, 0.5])


@pytest.mark.parametrize("suffix", [".npy", ".edf"])
def test_ctrl_c_during_kest_stream_leaves_a_complete_file(env, tmp_path, suffix):
    from conftest import Terminal

    out = tmp_path / ("part" + suffix)
    args = ["stream", "--sim", "--port", "0", "--seconds", "60", "--channels", "4"]
    term = Terminal(args + ["--out", str(out)], env)
    term.wait_for("sets/s")
    time.sleep(1.0)
    term.ctrl_c()
    status, text = term.finish()
    assert status == 130, text
    assert f"wrote {out}" in text, text
    if suffix == ".npy":
        table = np.load(out)
        assert table.dtype.names == ("tic", "Sense1", "Sense2", "Sense3", "Sense4")
        assert 100 < len(table) < 60000
        assert np.all(np.diff(table["tic"].astype(np.int64)) == 1)
        assert table["Sense1"].tolist() == [seeded_value(1, 0, int(t)) for t in table["tic"]]
    else:
        needs_mne()
        names, _, data, _ = mne_read(out, tmp_path)
        assert names == ["Sense1", "Sense2", "Sense3", "Sense4", "Status"]
        assert 100 < data.shape[1] < 60000
