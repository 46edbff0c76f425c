"""Shared helpers. Every test that uses the library runs it in a fresh
interpreter: the library's state (the API thread, the simulator count) lasts
as long as its process. Each gets its own data, virtual USB and certificate
folders, and the library listens on the loopback address only.

The library is $KEST_LIB_PATH (CTest sets it) or the build tree's."""

import fcntl
import json
import os
import select
import subprocess
import sys
import termios
import textwrap
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
PYTHON_DIR = REPO / "python"
EXAMPLE_CONFIG = REPO / "examples" / "example_config.kcfg"
# The package of this checkout, also for the tests' own imports (which load no library).
sys.path.insert(0, str(PYTHON_DIR))

# Variables of the caller that would change what a test sees.
_DROPPED = (
    "KEST_USB_BACKEND",
    "KEST_SIM_CONTROL",
    "KEST_SHM_NAME_SUFFIX",
    "KEST_CERT_DIR",
    "KEST_WIFI_LISTEN_ADDRESS",
    "XDG_CONFIG_HOME",
)


@pytest.fixture
def env(tmp_path):
    e = {k: v for k, v in os.environ.items() if k not in _DROPPED}
    e.update(
        KEST_DATA_DIR=str(tmp_path / "data"),
        KEST_VIRTUAL_USB_DIR=str(tmp_path / "usb"),
        KEST_CERT_DIR=str(tmp_path / "certs"),
        KEST_WIFI_LISTEN_ADDRESS="127.0.0.1",
        # Each test's library process has a sample ring of its own.
        KEST_SHM_NAME_SUFFIX=f".pytest-{os.getpid()}-{tmp_path.name}",
        PYTHONPATH=os.pathsep.join([str(PYTHON_DIR), e.get("PYTHONPATH", "")]).rstrip(os.pathsep),
        PYTHONDONTWRITEBYTECODE="1",
    )
    return e


def run_python(code, env, helpers="", timeout=60):
    """Runs ``code`` (after ``helpers``) in a fresh interpreter; its last stdout
    line, read as JSON, is returned (the code prints ``json.dumps(result)`` last)."""
    prelude = "import json, os, sys, threading\nimport kestlib\n" + textwrap.dedent(helpers)
    r = subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert r.returncode == 0, f"exit {r.returncode}\nstdout:\n{r.stdout}\nstderr:\n{r.stderr}"
    lines = r.stdout.strip().splitlines()
    assert lines, r.stderr
    return json.loads(lines[-1])


def run_kest(args, env, timeout=60):
    """Runs the kest command (python -m kestlib) and returns the CompletedProcess."""
    return subprocess.run(
        [sys.executable, "-m", "kestlib", *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def _make_controlling_terminal():
    """In the child: a session of its own with the terminal on fd 0 as its
    controlling terminal, its process group the terminal's foreground group."""
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Terminal:
    """The kest command on a pseudo-terminal, as a user runs it: ``wait_for``
    reads its output until a text shows, ``ctrl_c`` types Ctrl-C (the terminal
    sends SIGINT to its foreground process group), ``finish`` waits for the
    end and returns (exit status, everything it wrote)."""

    def __init__(self, args, env):
        master, slave = os.openpty()
        self._master = master
        self.output = ""
        try:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "kestlib", *args],
                env=env,
                stdin=slave,
                stdout=slave,
                stderr=slave,
                preexec_fn=_make_controlling_terminal,
                close_fds=True,
            )
        finally:
            os.close(slave)

    def _read(self, timeout_s):
        ready, _, _ = select.select([self._master], [], [], timeout_s)
        if not ready:
            return False
        try:
            chunk = os.read(self._master, 65536)
        except OSError:  # EIO: the terminal's other side is closed
            return None
        if not chunk:
            return None
        self.output += chunk.decode("utf-8", "replace")
        return True

    def wait_for(self, text, timeout_s=60):
        deadline = time.monotonic() + timeout_s
        while text not in self.output:
            left = deadline - time.monotonic()
            if left <= 0 or self._read(min(left, 0.5)) is None:
                raise AssertionError(f"{text!r} did not show; output:\n{self.output}")

    def ctrl_c(self):
        os.write(self._master, b"\x03")

    def finish(self, timeout_s=60):
        # The end of the program, not of the terminal's output: a child it
        # started (the emulator) may still hold the terminal.
        deadline = time.monotonic() + timeout_s
        try:
            while self.process.poll() is None and time.monotonic() < deadline:
                if self._read(0.2) is None:
                    break
            status = self.process.wait(timeout=max(1.0, deadline - time.monotonic()))
            while self._read(0.1):
                pass
            return status, self.output
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
            os.close(self._master)


def recording_emulator(tmp_path, control):
    """A stand-in for kest-ens-sim that runs it as its child (in its own
    process group, as the library starts it) and, when the library ends it,
    first saves what the emulator's control socket ``control`` says it
    executed ("commands") into the file it returns with the program's path."""
    program = os.environ.get("KEST_SIM_PATH") or str(
        REPO / "build" / "release" / "bin" / "kest-ens-sim"
    )
    record = tmp_path / "commands.json"
    wrapper = tmp_path / "recording-kest-ens-sim"
    wrapper.write_text(
        textwrap.dedent(
            f"""\
            #!{sys.executable}
            import os, signal, socket, subprocess, sys
            env = dict(os.environ, KEST_SIM_PARENT_PID=str(os.getpid()))
            child = subprocess.Popen([{program!r}, *sys.argv[1:]], pass_fds=(3,), env=env)
            os.close(3)
            def save(*_):
                try:
                    with socket.socket(socket.AF_UNIX) as s:
                        s.settimeout(10)
                        s.connect({str(control)!r})
                        s.sendall(b"commands\\n")
                        data = b""
                        while not data.endswith(b"\\n"):
                            chunk = s.recv(65536)
                            if not chunk:
                                break
                            data += chunk
                    with open({str(record)!r}, "wb") as f:
                        f.write(data)
                finally:
                    child.terminate()
            signal.signal(signal.SIGTERM, save)
            try:
                sys.exit(child.wait(timeout=120))
            except subprocess.TimeoutExpired:
                child.kill()
            """
        )
    )
    wrapper.chmod(0o700)
    return wrapper, record


# Code that lists the children of the running interpreter (the emulators it launched).
CHILDREN = """
def children():
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            text = open(f"/proc/{pid}/stat").read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2 :].split()
        if int(fields[1]) == os.getpid() and fields[0] != "Z":
            out.append(int(pid))
    return out
"""


# Code that starts kest-ens-sim with a control socket and a seed, and a WiFi
# session with it on a free loopback port: emulator_session(seed, control).
EMULATOR = """
import socket as _socket

def free_port():
    with _socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

def emulator_session(seed, control, config=None):
    port = free_port()
    emulator = kestlib.Emulator(["--control", control, "--quiet", "--seed", str(seed),
                                 "false", "50", "true", "4", str(port)]).start()
    return emulator, kestlib.Session(port=port, config=config)
"""


def _mix(x):  # splitmix64 finaliser
    m = (1 << 64) - 1
    x = (x + 0x9E3779B97F4A7C15) & m
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & m
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & m
    return x ^ (x >> 31)


def _scaled_sine(amplitude, phase):
    p = phase & 0x7FFF
    q = p * (32768 - p)
    # C integer division truncates towards zero; every operand here is >= 0.
    v = amplitude * 16 * q // (5 * 32768 * 32768 - 4 * q)
    return -v if phase & 0x8000 else v


def seeded_value(seed, channel, tic):
    """The emulator's synthetic sample (tools/sim/SyntheticSource.cpp) of a
    channel at a tic."""
    params = _mix(seed ^ _mix(0x5EED0000 + channel))
    offset = params % 4001 - 2000
    amplitude = 200 + (params >> 16) % 1001
    freq_mhz = 1000 + (params >> 32) % 39001
    phase0 = params >> 48
    turns_micro = (freq_mhz * tic) % 1000000
    phase = (turns_micro * 65536 // 1000000 + phase0) & 0xFFFF
    n = _mix(seed ^ _mix((channel << 32) | tic))
    noise = n % 101 - 50
    return max(-32768, min(32767, offset + _scaled_sine(amplitude, phase) + noise))


def seeded_block(seed, channels, tics):
    """The emulator's values for these tics, as a list of rows."""
    return [[seeded_value(seed, c, int(t)) for c in range(channels)] for t in tics]
