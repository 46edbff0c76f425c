"""kest-ens-sim, the ENS device emulator, as a child process of this program.

The library launches the emulator itself for WiFi sessions "with the simulator"
(``Session(simulator=True)``). :class:`Emulator` is for the other cases: an
emulator serving a virtual USB bridge (``Session(simulator=True, usb=True)``),
or one that a script starts and controls itself. docs/emulator.md describes
the program, its options and its control socket.
"""

import os
import pathlib
import select
import shutil
import signal
import subprocess
import time

from ._library import loaded as _loaded_library

PROGRAM_NAME = "kest-ens-sim"
PROGRAM_PATH_VARIABLE = "KEST_SIM_PATH"
READY_FD_VARIABLE = "KEST_SIM_READY_FD"
PARENT_PID_VARIABLE = "KEST_SIM_PARENT_PID"


class EmulatorError(RuntimeError):
    """The emulator program was not found, or did not start."""


def find_program():
    """The emulator program: ``$KEST_SIM_PATH`` when set; else kest-ens-sim beside
    the loaded libKestLib.so (where the library itself looks), in the build tree
    of a source checkout, or on ``$PATH``. None when there is none."""
    explicit = os.environ.get(PROGRAM_PATH_VARIABLE)
    if explicit:
        return explicit
    places = []
    lib = _loaded_library()
    if lib is not None:
        places.append(pathlib.Path(lib.path).parent / PROGRAM_NAME)
    root = pathlib.Path(__file__).resolve().parent.parent.parent
    if (root / "include" / "kestlib.h").exists():
        places.append(root / "build" / "release" / "bin" / PROGRAM_NAME)
    for p in places:
        if p.is_file() and os.access(p, os.X_OK):
            return os.fspath(p)
    return shutil.which(PROGRAM_NAME)


class Emulator:
    """Runs kest-ens-sim with ``args`` (its options and positional arguments)
    until :meth:`stop`; a context manager.

    ``start()`` returns once the emulator reports ready (its control socket and
    link are set up), or raises :class:`EmulatorError` within
    ``ready_timeout_s`` seconds. The emulator ends by itself when this process
    ends. Its output goes to ``output`` (a file object; default: discarded).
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
        sink = self.output if self.output is not None else subprocess.DEVNULL
        try:
            self.process = subprocess.Popen(
                [self.program, *self.args],
                env=env,
                pass_fds=(write_end,),
                stdin=subprocess.DEVNULL,
                stdout=sink,
                stderr=sink,
            )
        except OSError as e:
            os.close(read_end)
            os.close(write_end)
            raise EmulatorError(f"{self.program} could not be started: {e}") from None
        os.close(write_end)
        try:
            self._wait_ready(read_end)
        except BaseException:
            self.stop()
            raise
        finally:
            os.close(read_end)
        return self

    def _wait_ready(self, fd):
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
                raise EmulatorError(
                    f"{self.program} {' '.join(self.args)} ended with exit status {status} "
                    "before it was ready (docs/emulator.md lists the exit statuses)"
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
    def pid(self):
        return self.process.pid if self.process is not None else None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
