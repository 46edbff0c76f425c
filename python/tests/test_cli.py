"""The kest command: version, session, stream, stim and doctor."""

import json
import os
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import (
    EXAMPLE_CONFIG,
    REPO,
    Terminal,
    recording_emulator,
    run_kest,
    run_python,
    seeded_block,
)
from kestlib import cli, doctor


def _free_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _lines(text, status):
    return [l for l in text.splitlines() if l.startswith(status + " ")]


def test_version_and_a_session_with_the_emulator(env):
    r = run_kest(["version"], env)
    assert r.returncode == 0, r.stderr
    assert "libKestLib 1.9.0 " in r.stdout
    r = run_kest(["sim", "--help"], env)  # the emulator's own option list
    assert r.returncode == 0 and "--usb SERIAL" in r.stdout, r.stdout + r.stderr
    r = run_kest(["session", "--sim", "--port", "0"], env)
    assert r.returncode == 0, r.stderr
    assert "firmware 2.160.0" in r.stdout and "session stopped" in r.stdout
    r = run_kest(["session", "--port", "70000"], env)
    assert r.returncode == 2 and "a port is 0 to 65535" in r.stderr


@pytest.fixture
def root(tmp_path):
    """An empty machine: a USB bus without devices, no udev rules."""
    (tmp_path / "root" / "sys" / "bus" / "usb" / "devices").mkdir(parents=True)
    return tmp_path / "root"


def _attach_bridge(root, product="FT245R USB FIFO", held_by_ftdi_sio=True, latency=16):
    dev = root / "sys" / "devices" / "usb1" / "1-1"
    (dev / "1-1:1.0").mkdir(parents=True)
    for name, value in dict(
        idVendor="0403", idProduct="6001", product=product, serial="A1B2C3", busnum="1", devnum="4"
    ).items():
        (dev / name).write_text(value + "\n")
    (root / "sys" / "bus" / "usb" / "devices" / "1-1").symlink_to(dev)
    if held_by_ftdi_sio:
        drivers = root / "sys" / "bus" / "usb" / "drivers" / "ftdi_sio"
        drivers.mkdir(parents=True)
        (dev / "1-1:1.0" / "driver").symlink_to(drivers)
        (dev / "1-1:1.0" / "ttyUSB0").mkdir()
        (dev / "1-1:1.0" / "ttyUSB0" / "latency_timer").write_text(f"{latency}\n")
    node = root / "dev" / "bus" / "usb" / "001"
    node.mkdir(parents=True)
    (node / "004").write_text("")


def test_doctor_without_a_device_says_so_and_exits_with_its_status(env, root):
    port = _free_loopback_port()
    r = run_kest(["doctor", "--root", str(root), "--port", str(port)], env)
    assert r.returncode == doctor.EXIT_NO_DEVICE == 2, r.stdout + r.stderr
    assert _lines(r.stdout, "FAIL") == []
    usb = [l for l in _lines(r.stdout, "WARN") if "USB device" in l]
    assert len(usb) == 1 and "no FT245R USB FIFO (0403:6001) on the USB bus" in usb[0]
    assert "fix: lsusb -d 0403:6001" in r.stdout
    for name in ("ftdi_sio", "device access", "latency timer"):
        assert any(
            name in l and "no ENS USB bridge attached" in l for l in _lines(r.stdout, "WARN")
        ), name
    for name in (
        "library",
        "emulator",
        "data folder",
        "settings file",
        "private keys",
        "WiFi port",
    ):
        assert any(name in l for l in _lines(r.stdout, "OK  ")), name
    assert f"127.0.0.1:{port} free" in r.stdout
    assert "exit status 2" in r.stdout


def test_doctor_with_a_bridge_that_ftdi_sio_holds(env, root):
    _attach_bridge(root)
    (root / "etc" / "udev" / "rules.d").mkdir(parents=True)
    (root / "etc" / "udev" / "rules.d" / "60-kest-ens.rules").write_text("# rule\n")
    for store in ("Root", "CA", "My"):
        (doctor.certificate_folder(env) / store).mkdir(parents=True)
    r = run_kest(["doctor", "--root", str(root), "--port", str(_free_loopback_port())], env)
    assert r.returncode == doctor.EXIT_WARNINGS, r.stdout + r.stderr
    warns = _lines(r.stdout, "WARN")
    assert len(warns) == 2, r.stdout
    assert "ftdi_sio holds 1-1:1.0" in warns[0]
    assert "fix: echo -n 1-1:1.0 | sudo tee /sys/bus/usb/drivers/ftdi_sio/unbind" in r.stdout
    assert "latency timer" in warns[1] and "16 ms" in warns[1]
    assert "/ttyUSB0/latency_timer" in r.stdout
    assert "FT245R USB FIFO 1-1, serial A1B2C3" in r.stdout
    assert "60-kest-ens.rules" in [l for l in _lines(r.stdout, "OK  ") if "udev rule" in l][0]


def test_doctor_fails_on_a_taken_port_an_open_key_and_a_broken_settings_file(env, root, tmp_path):
    _attach_bridge(root, product="FT232R USB UART", held_by_ftdi_sio=False)
    my = doctor.certificate_folder(env) / "My"
    my.mkdir(parents=True)
    key = my / "api.pem"
    key.write_text("-----BEGIN PRIVATE KEY-----\n...\n")
    key.chmod(0o644)
    data = doctor.data_folder(env)
    data.mkdir(parents=True)
    (data / "TestKestLib.ini").write_bytes(b"[KestLibSettings]\nIpPort=49\x00998\n")
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        r = run_kest(["doctor", "--root", str(root), "--port", str(port)], env)
    assert r.returncode == doctor.EXIT_FAILED, r.stdout + r.stderr
    fails = _lines(r.stdout, "FAIL")
    assert [f.split()[1] for f in fails] == ["settings", "private", "WiFi"], r.stdout
    assert "ErrorBadIniFile" in fails[0]
    assert f"fix: chmod 600 {key}" in r.stdout
    assert f"127.0.0.1:{port} is in use" in fails[2]
    # The FT232R is no ENS bridge; it is named, and the device checks wait for a bridge.
    assert '"FT232R USB UART" is not an ENS bridge' in r.stdout
    assert "not checked: no ENS USB bridge attached" in r.stdout


def test_stream_with_the_emulator_writes_the_samples_and_a_plot(env, tmp_path):
    png, npy, csv = tmp_path / "s.png", tmp_path / "s.npy", tmp_path / "s.csv"
    r = run_kest(
        ["stream", "--sim", "--port", "0", "--seconds", "1", "--channels", "4"]
        + ["--plot", str(png), "--out", str(npy)],
        env,
    )
    assert r.returncode == 0, r.stdout + r.stderr
    assert "received 1000 sets of 4 channels" in r.stdout
    assert "0 lost, 0 duplicated" in r.stdout
    assert any(l.endswith("lost 0, duplicated 0") for l in r.stdout.splitlines())  # progress
    data = png.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and len(data) > 10000
    assert "wrote " + str(png) + ": channels Sense1 to Sense4 (4 of 4)" in r.stdout
    # One field per channel, named as the configuration names it, beside the tic.
    table = np.load(npy)
    assert table.dtype.names == ("tic", "Sense1", "Sense2", "Sense3", "Sense4")
    assert table.shape == (1000,)
    assert np.all(np.diff(table["tic"].astype(np.int64)) == 1)
    # The emulator the library launches streams its synthetic source with seed 1.
    values = np.column_stack([table[f"Sense{i}"] for i in range(1, 5)])
    assert values.tolist() == seeded_block(1, 4, table["tic"])
    # With a configuration file, its eight sense channels.
    r = run_kest(
        ["stream", "--sim", "--port", "0", "--config", str(EXAMPLE_CONFIG)]
        + ["--seconds", "0.2", "--out", str(csv)],
        env,
    )
    assert r.returncode == 0, r.stdout + r.stderr
    lines = csv.read_text().splitlines()
    assert lines[0] == "tic,Sense1,Sense2,Sense3,Sense4,Sense5,Sense6,Sense7,Sense8"
    assert len(lines) == 201


def test_stream_says_what_to_install_when_matplotlib_is_missing(env, tmp_path):
    shadow = tmp_path / "shadow" / "matplotlib"
    shadow.mkdir(parents=True)
    (shadow / "__init__.py").write_text("raise ImportError('no matplotlib here')\n")
    env["PYTHONPATH"] = os.pathsep.join([str(shadow.parent), env["PYTHONPATH"]])
    r = run_kest(["stream", "--sim", "--seconds", "1", "--plot", str(tmp_path / "p.png")], env)
    assert r.returncode == 1
    assert "plotting needs matplotlib" in r.stderr and "apt install python3-matplotlib" in r.stderr
    assert not (tmp_path / "p.png").exists()


def test_stim_with_the_emulator_and_what_a_real_device_needs(env):
    base = ["stim", "--channel", "StimX", "--amplitude-ua", "1000", "--pulse-width-us", "100"]
    base += ["--pulse-frequency-mhz", "130000", "--duration-ms", "200"]
    r = run_kest(base + ["--sim", "--port", "0", "--max-amplitude-ua", "2000"], env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "safety limit on StimX: 2000 uA" in r.stdout
    assert "1000 uA, 100 us, 129870 mHz" in r.stdout and "done after" in r.stdout
    for extra, message in (
        ([], "needs --device and --max-amplitude-ua"),
        (["--device"], "--device needs --max-amplitude-ua"),
        (["--device", "--max-amplitude-ua", "2000"], "--device needs --config"),
        (["--sim", "--max-amplitude-ua", "500"], "is above --max-amplitude-ua 500"),
        (["--sim", "--duration-ms", "0"], "--duration-ms is 1 to 60000"),  # 0: until stopped
        (["--sim", "--amplitude-ua", "-2"], "--amplitude-ua must be above 0"),  # a step up
        (["--sim", "--delay-ms", "-1"], "--delay-ms must not be negative"),
    ):
        r = run_kest(base + extra, env)
        assert r.returncode == 2 and message in r.stderr, (extra, r.stderr)


def test_stim_ended_by_sigterm_sends_the_emergency_stop(env):
    args = ["stim", "--sim", "--port", "0", "--channel", "StimX", "--amplitude-ua", "1000"]
    args += ["--pulse-width-us", "100", "--frequency-mhz", "130000", "--duration-ms", "20000"]
    p = subprocess.Popen(
        [sys.executable, "-m", "kestlib", *args],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        for line in p.stdout:  # ends with the process at the latest
            if line.startswith("stimulating StimX"):
                p.send_signal(signal.SIGTERM)
                break
        out, err = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == 130, err
    assert "stopped with the emergency stop" in err and "done after" not in out, out + err


def executed_mains(control):
    """The main ids of what the emulator behind the control socket executed."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(10)
        s.connect(str(control))
        s.sendall(b"commands\n")
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return [c["main"] for c in json.loads(data)["commands"]]


def test_ctrl_c_in_a_terminal_during_kest_stim_stops_through_the_emergency_stop(env, tmp_path):
    # The emulator the library launches keeps its own process group: the
    # terminal's SIGINT reaches kest only, which still has the emulator to stop.
    control = tmp_path / "sim.sock"
    program, record = recording_emulator(tmp_path, control)
    env.update(KEST_SIM_PATH=str(program), KEST_SIM_CONTROL=str(control))
    args = ["stim", "--sim", "--port", "0", "--channel", "StimX", "--amplitude-ua", "1000"]
    args += ["--pulse-width-us", "100", "--pulse-frequency-mhz", "130000", "--duration-ms", "20000"]
    term = Terminal(args, env)
    term.wait_for("stimulating StimX")
    # The start is queued when the line prints; the Ctrl-C comes once the
    # emulator ran it (an emergency stop before that withdraws it, unsent).
    deadline = time.monotonic() + 10
    while 1 not in executed_mains(control) and time.monotonic() < deadline:
        time.sleep(0.01)
    term.ctrl_c()
    status, out = term.finish()
    assert status == 130, out
    assert "stopped with the emergency stop" in out and "failed" not in out, out
    # What the emulator executed, saved when the session's end stopped it.
    mains = [c["main"] for c in json.loads(record.read_text())["commands"]]
    assert 6 in mains, mains  # EMERGENCY_STOP, after the start
    assert mains.index(6) > max(i for i, m in enumerate(mains) if m == 1)


def test_ctrl_c_during_kest_stream_writes_what_came(env, tmp_path):
    csv = tmp_path / "part.csv"
    args = ["stream", "--sim", "--port", "0", "--seconds", "60", "--channels", "4"]
    term = Terminal(args + ["--out", str(csv)], env)
    term.wait_for("sets/s")
    term.ctrl_c()
    status, out = term.finish()
    assert status == 130, out
    assert "interrupted" in out and f"wrote {csv}" in out, out
    lines = csv.read_text().splitlines()
    assert lines[0] == "tic,Sense1,Sense2,Sense3,Sense4"
    assert 1 < len(lines) < 60001
    tics = [int(l.split(",")[0]) for l in lines[1:]]
    assert tics == list(range(tics[0], tics[0] + len(tics)))


def test_stream_checks_its_output_paths_before_it_streams(env, tmp_path):
    missing = tmp_path / "no-such-folder"
    for extra, message in (
        (["--out", str(missing / "s.csv")], f"the folder {missing} does not exist"),
        (["--out", str(tmp_path / "s.txt")], "name a .csv, .npy or .edf file"),
        (["--plot", str(missing / "p.png")], f"the folder {missing} does not exist"),
        (["--plot", str(tmp_path / "p.nope")], "name a "),
    ):
        r = run_kest(["stream", "--sim", "--port", "0", "--seconds", "60"] + extra, env)
        assert r.returncode == 1 and message in r.stderr, (extra, r.stderr)
        assert "sets" not in r.stdout  # refused before a session started


def test_kest_names_the_valid_range_and_unit_of_a_refused_value(env):
    base = ["stim", "--sim", "--port", "0", "--channel", "StimX", "--pulse-width-us", "100"]
    base += ["--duration-ms", "200"]
    for extra, texts in (
        (
            ["--amplitude-ua", "1000", "--pulse-frequency-mhz", "130"],
            ["WAVEFORM_PULSE_FREQUENCY_BELOW_MINIMUM_ERROR", "130 mHz", "153 mHz", "millihertz"],
        ),
        (
            ["--amplitude-ua", "20000", "--frequency-mhz", "130000"],
            ["WAVEFORM_AMPLITUDE_ABOVE_MAXIMUM_ERROR", "20000 uA", "4 to 12750 uA"],
        ),
    ):
        r = run_kest(base + extra, env)
        assert r.returncode == 1, r.stdout + r.stderr
        for text in texts:
            assert text in r.stderr, (text, r.stderr)
        # The library's debug string of the session start is not this call's.
        assert "Success!!" not in r.stderr, r.stderr


def test_kest_session_says_what_it_waits_for_and_version_names_the_emulator(env):
    port = _free_loopback_port()
    r = run_kest(["session", "--port", str(port), "--timeout-ms", "300"], env)
    assert r.returncode == 1
    assert f"waiting up to 0.3 s for the ENS to connect to port {port} on 127.0.0.1" in r.stdout
    assert "no ENS connected" in r.stderr and f"127.0.0.1:{port}" in r.stderr, r.stderr
    assert f"kest sim false 50 true 4 {port}" in r.stderr
    r = run_kest(["version"], env)
    assert r.returncode == 0, r.stderr
    assert "kest-ens-sim version 1.9.0 (reports ENS firmware 2.160)" in r.stdout


def test_every_tool_describes_its_options(env):
    bin_dir = os.path.dirname(os.environ.get("KEST_SIM_PATH", "")) or str(
        REPO / "build" / "release" / "bin"
    )
    commands = [
        ([os.path.join(bin_dir, "kest-ring-reader"), "--help"], "--channels N"),
        ([os.path.join(bin_dir, "kest-sense-soak"), "--help"], "--seconds N"),
        ([os.path.join(bin_dir, "kest-ens-sim"), "--help"], "--version"),
        ([sys.executable, str(REPO / "tools" / "ring-reader" / "kest_ring_reader.py"), "--help"],
         "values printed per record"),
    ]
    for sub in ("version", "session", "stream", "stim", "doctor"):
        commands.append(([sys.executable, "-m", "kestlib", sub, "--help"], "--help"))
    for command, text in commands:
        r = subprocess.run(command, env=env, capture_output=True, text=True, timeout=30)
        assert r.returncode == 0 and text in r.stdout, (command, r.stdout + r.stderr)
        assert "needs a value" not in r.stderr
    # Each command and each of its options says what it does.
    subcommands = next(a for a in cli.parser()._actions if a.dest == "command").choices
    for name, sub in subcommands.items():
        if name == "sim":  # kest-ens-sim's own options
            continue
        assert sub.description, name
        for action in sub._actions:
            assert action.help, (name, action.option_strings)


def test_ring_readers_say_what_to_start_when_there_is_no_ring(env):
    env["KEST_SHM_NAME_SUFFIX"] = ".no-library-here"
    bin_dir = os.path.dirname(os.environ.get("KEST_SIM_PATH", "")) or str(
        REPO / "build" / "release" / "bin"
    )
    for command in (
        [os.path.join(bin_dir, "kest-ring-reader")],
        [sys.executable, str(REPO / "tools" / "ring-reader" / "kest_ring_reader.py")],
    ):
        r = subprocess.run(command, env=env, capture_output=True, text=True, timeout=30)
        assert r.returncode == 1
        assert "cannot open the ring" in r.stderr and "kest session --sim" in r.stderr, r.stderr
