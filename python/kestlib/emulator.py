"""kest-ens-sim, the ENS device emulator, as a child process of this program.

The library launches the emulator itself for WiFi sessions "with the simulator"
(``Session(simulator=True)``). :class:`Emulator` is for the other cases: an
emulator serving a virtual USB bridge (``Session(simulator=True, usb=True)``),
or one that a script starts and controls itself. docs/emulator.md describes
the program, its options and its control socket.
"""

from __future__ import annotations

import json
import os
import pathlib
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from typing import Optional

from . import _docs
from ._library import loaded as _loaded_library

# Popen's process_group (Python 3.11); older ones use preexec_fn.
_HAS_PROCESS_GROUP = sys.version_info >= (3, 11)


def _last_line(file) -> str:
    """The last line that says something of what a program wrote to ``file``."""
    if file is None:
        return ""
    file.seek(0)
    lines = [l.strip() for l in file.read()[-4096:].decode("utf-8", "replace").splitlines()]
    lines = [l for l in lines if l]
    return lines[-1][:400] if lines else ""

PROGRAM_NAME = "kest-ens-sim"
PROGRAM_PATH_VARIABLE = "KEST_SIM_PATH"
READY_FD_VARIABLE = "KEST_SIM_READY_FD"
PARENT_PID_VARIABLE = "KEST_SIM_PARENT_PID"


class EmulatorError(RuntimeError):
    """The emulator program was not found, or did not start."""


INSTALLED_FOLDER = pathlib.Path("libexec", "kestlib")
"""Where an installation keeps the emulator, relative to its prefix."""


def find_program() -> Optional[str]:
    """The emulator program: ``$KEST_SIM_PATH`` when set; else kest-ens-sim beside
    the loaded libKestLib.so or in ``libexec/kestlib/`` of the prefix the library
    is installed in (where the library itself looks), in the build tree of a
    source checkout, in ``libexec/kestlib/`` of the prefix this package is
    installed in, or on ``$PATH``. None when there is none."""
    explicit = os.environ.get(PROGRAM_PATH_VARIABLE)
    if explicit:
        return explicit
    places = []
    lib = _loaded_library()
    if lib is not None:
        folder = pathlib.Path(lib.path).parent
        places.append(folder / PROGRAM_NAME)
        # <prefix>/lib or <prefix>/lib/<multiarch triplet>
        places += [p / INSTALLED_FOLDER / PROGRAM_NAME for p in tuple(folder.parents)[:2]]
    here = pathlib.Path(__file__).resolve().parent
    root = here.parent.parent
    if (root / "include" / "kestlib.h").exists():
        places.append(root / "build" / "release" / "bin" / PROGRAM_NAME)
    # <prefix>/lib/python3/dist-packages/kestlib
    places += [p / INSTALLED_FOLDER / PROGRAM_NAME for p in tuple(here.parents)[3:4]]
    for p in places:
        if p.is_file() and os.access(p, os.X_OK):
            return os.fspath(p)
    return shutil.which(PROGRAM_NAME)


def program_version(program: str) -> str:
    """What ``program --version`` prints ("kest-ens-sim 1.9.0 (reports ENS
    firmware 2.160)" without its name), or why it could not tell."""
    try:
        r = subprocess.run(
            [program, "--version"], capture_output=True, text=True, timeout=10, check=False
        )
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"unknown ({e})"
    text = r.stdout.strip()
    if r.returncode != 0 or not text:
        return f"unknown (--version gave exit status {r.returncode})"
    return text.split(" ", 1)[1] if text.startswith(PROGRAM_NAME + " ") else text


class EmulatorControl:
    """A client of the emulator's control socket (``--control PATH``,
    docs/emulator.md): one request per line, one JSON object back.

        with EmulatorControl(path) as ctl:
            ctl.call("fault skip-samples 7:20")
            ctl.call("state")["sense"]["streaming"]

    ``call`` returns the answer as a dict and raises :class:`EmulatorError`
    for an answer ``{"ok": false, ...}`` or when the socket closes. Waits up to
    ``timeout_s`` for each answer."""

    def __init__(self, path, timeout_s=10.0):
        self.path = os.fspath(path)
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._socket.settimeout(timeout_s)
        try:
            self._socket.connect(self.path)
        except OSError as e:
            self._socket.close()
            raise EmulatorError(f"no emulator control socket at {self.path}: {e}") from None
        self._pending = b""

    def call(self, request):
        self._socket.sendall(request.encode("utf-8") + b"\n")
        while b"\n" not in self._pending:
            chunk = self._socket.recv(65536)
            if not chunk:
                raise EmulatorError(f"the emulator closed its control socket after {request!r}")
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        answer = json.loads(line)
        if not answer.get("ok"):
            raise EmulatorError(f"{request!r}: {answer.get('error', answer)}")
        return answer

    def close(self):
        self._socket.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class Emulator:
    """Runs kest-ens-sim with ``args`` (its options and positional arguments)
    until :meth:`stop`; a context manager.

    ``start()`` returns once the emulator reports ready (its control socket and
    link are set up), or raises :class:`EmulatorError` within
    ``ready_timeout_s`` seconds, with what the emulator said when it ended
    before it was ready. The emulator ends by itself when this process ends.
    Its output goes to ``output`` (a file object; default: discarded, but its
    last words before a failed start are kept for the error).
    """

    def __init__(self, args=(), program=None, ready_timeout_s=10.0, output=None, env=None):
        self.args = list(args)
        self.program = program or find_program()
        self.ready_timeout_s = ready_timeout_s
        self.output = output
        self.env = env
        self.process = None

    @classmethod
    def usb(cls, serial, *options, **kwargs):
        """An emulator serving the virtual USB bridge ``serial`` (at most 15
        characters); the library finds it with ``KEST_USB_BACKEND=virtual``."""
        return cls(["--usb", serial, "--quiet", *options], **kwargs)

    def start(self):
        if self.process is not None:
            return self
        if not self.program:
            raise EmulatorError(
                f"{PROGRAM_NAME} not found: install libkestlib1, or set {PROGRAM_PATH_VARIABLE}"
            )
        read_end, write_end = os.pipe()
        env = dict(os.environ if self.env is None else self.env)
        env[READY_FD_VARIABLE] = str(write_end)
        env[PARENT_PID_VARIABLE] = str(os.getpid())
        # Without an output of the caller's, the emulator's error output is kept
        # in a file of its own until it is ready: a failed start shows it.
        errors = tempfile.TemporaryFile() if self.output is None else None
        sink = self.output if self.output is not None else subprocess.DEVNULL
        # A process group of its own: a terminal's Ctrl-C reaches this program,
        # which may still need the emulator, and not the emulator.
        group = {"process_group": 0} if _HAS_PROCESS_GROUP else {"preexec_fn": os.setpgrp}
        try:
            self.process = subprocess.Popen(
                [self.program, *self.args],
                env=env,
                pass_fds=(write_end,),
                stdin=subprocess.DEVNULL,
                stdout=sink,
                stderr=errors if errors is not None else sink,
                **group,
            )
        except OSError as e:
            os.close(read_end)
            os.close(write_end)
            if errors is not None:
                errors.close()
            raise EmulatorError(f"{self.program} could not be started: {e}") from None
        os.close(write_end)
        try:
            self._wait_ready(read_end, errors)
        except BaseException:
            self.stop()
            raise
        finally:
            os.close(read_end)
            if errors is not None:
                errors.close()
        return self

    def _wait_ready(self, fd, errors=None):
        deadline = time.monotonic() + self.ready_timeout_s
        got = b""
        while b"ready\n" not in got:
            left = deadline - time.monotonic()
            if left <= 0:
                raise EmulatorError(
                    f"{self.program} did not report ready in {self.ready_timeout_s} s"
                )
            readable, _, _ = select.select([fd], [], [], left)
            if not readable:
                continue
            chunk = os.read(fd, 64)
            if not chunk:
                status = self.process.wait(timeout=5)
                said = _last_line(errors)
                raise EmulatorError(
                    f"{self.program} {' '.join(self.args)} ended with exit status {status} "
                    "before it was ready"
                    + (f", saying: {said}" if said else "")
                    + f" ({_docs.document('emulator.md')} lists the exit statuses)"
                )
            got += chunk

    def stop(self, grace_s=5.0):
        """Ends the emulator (SIGTERM, then SIGKILL after ``grace_s``) and waits
        for it. Returns its exit status, or None when it was not running."""
        p, self.process = self.process, None
        if p is None:
            return None
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                return p.wait(timeout=grace_s)
            except subprocess.TimeoutExpired:
                p.kill()
        return p.wait()

    @property
    def pid(self) -> Optional[int]:
        return self.process.pid if self.process is not None else None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
