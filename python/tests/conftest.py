"""Shared helpers. Every test that uses the library runs it in a fresh
interpreter: the library's state (the API thread, the simulator count) lasts
as long as its process. Each gets its own data, virtual USB and certificate
folders, and the library listens on the loopback address only.

The library is $KEST_LIB_PATH (CTest sets it) or the build tree's."""

import json
import os
import subprocess
import sys
import textwrap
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
