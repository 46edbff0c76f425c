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
