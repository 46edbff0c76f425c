"""Sessions with the ENS, versions and the library-wide settings.

The API-thread rule: the first thread that calls a thread-checked function of
the library becomes its API thread for the life of the process, and every
thread-checked function called from another thread fails with
:class:`~kestlib.MethodError` ``METHOD_SECOND_THREAD_ERROR``. Here the
thread-checked calls are: :meth:`Session.start` and :meth:`Session.stop` (and
so ``with Session(...)``), :meth:`Session.configure`,
:attr:`Session.software_version`, :attr:`Session.firmware_version`,
:func:`software_version`, :func:`configure_diagnostic_output`. Loading the
library and importing kestlib call none of them. The configuration texts,
:meth:`Session.constant`, :func:`return_code_text` and the emergency stop may
be called from any thread.
"""

from __future__ import annotations

import ctypes
import os
import warnings
from collections import namedtuple
from typing import Optional, Union

from . import _library, codes
from .emulator import Emulator
from .configfile import sense_channel_names
from .errors import KestError, check, error_for
from .record import Recording, marker as _marker
from .sense import MAX_CHANNELS, Sensing
from .stim import Stimulation, forget_waveforms

Version = namedtuple("Version", "major minor build")
Version.__doc__ = (
    "A version: major, minor and build numbers (-1 where the ENS has not reported one)."
)

USB_BACKEND_VARIABLE = "KEST_USB_BACKEND"


def library(path: Optional[str] = None) -> _library.Library:
    """The loaded libKestLib (:class:`kestlib._library.Library`): its ``path``,
    ``soname``, ``version`` (from the file), ``found_by``. Loads it on the first
    call (see :func:`kestlib._library.load` for where it is looked for); calls
    no function of the library."""
    return _library.load(path)


def _versions(lib, function):
    v = [ctypes.c_int(0) for _ in range(3)]
    rc, debug = lib.call_watched(function, *(ctypes.byref(x) for x in v))
    check(rc, function, debug, stacklevel=4)
    return Version(*(x.value for x in v))


def software_version() -> Version:
    """The library's own version (major, minor, build), as it reports it.
    Thread-checked: the calling thread becomes the API thread when there is none."""
    return _versions(library(), "getSoftwareVersion")


def configure_diagnostic_output(level: int) -> None:
    """Starts the library's log file KestLibDiagnositicOutput.txt in the data
    folder, emptied first, at ``level``: 0 error, 1 warn, 2 info, 3 debug.
    Thread-checked."""
    library().checked("configureDiagnosticOutput", int(level))


def return_code_text(code: int) -> str:
    """The library's text for a result code: "Return Code: 0xFF000014". Any thread."""
    lib = library()
    out = ctypes.c_char_p()
    lib.checked("getReturnValueString", int(code), ctypes.byref(out))
    return _library.text_out(out)


class Session:
    """A communication session with the ENS; a context manager.

    ``with Session(simulator=True) as s:`` starts a session with the device
    emulator and ends it, and the emulator, when the block is left, also by an
    exception.

    Parameters:

    * ``simulator``: work without a device. Over WiFi (``usb=False``) the library
      launches kest-ens-sim itself, which connects to its server socket; with
      ``usb=True`` this object starts kest-ens-sim on a virtual USB bridge and
      the library's USB backend is switched to the virtual one
      (``KEST_USB_BACKEND=virtual``; that choice is made at the library's first
      call, so such a session must come before any other use of the library in
      the process, or the variable must be set before it).
    * ``usb``: the ENS's USB bridge (FT245R) instead of the WiFi server socket.
    * ``timeout_ms``: how long :meth:`start` waits for the session to come up, ms.
    * ``port``: TCP port of the WiFi server socket (0 to 65535; 0 lets the system
      choose, and the launched simulator is told the port); None keeps the
      library's setting (49998 unless changed). Also passed to a launched simulator.
    * ``config``: an experiment configuration file to load once the session runs
      (:meth:`configure` with ``replace=True``: it replaces a configuration loaded
      before in this process).
    * ``log_level``: when not None, :func:`configure_diagnostic_output` first.
    * ``simulator_auto_connect``, ``simulator_writing_interval_ms``: options of a
      launched simulator (auto connect, stream writing interval in ms).
    * ``stop_timeout_ms``: passed to the library's session stop (which waits up
      to 5000 ms for the device's answer to its power-on reset).

    :meth:`start`, :meth:`stop` and :meth:`configure` are thread-checked: call
    them from the API thread (module docstring of :mod:`kestlib.session`).
    Failures raise the exception of the result code's family
    (:class:`~kestlib.SessionError` when no device answers, ...).
    """

    def __init__(
        self,
        simulator: bool = False,
        usb: bool = False,
        *,
        timeout_ms: int = 10000,
        port: Optional[int] = None,
        config: Union[str, os.PathLike, None] = None,
        log_level: Optional[int] = None,
        simulator_auto_connect: Optional[bool] = None,
        simulator_writing_interval_ms: Optional[int] = None,
        stop_timeout_ms: int = 5000,
    ):
        self.simulator = bool(simulator)
        self.usb = bool(usb)
        self.timeout_ms = int(timeout_ms)
        self.port = port
        self.config = config
        self.log_level = log_level
        self.simulator_auto_connect = simulator_auto_connect
        self.simulator_writing_interval_ms = simulator_writing_interval_ms
        self.stop_timeout_ms = int(stop_timeout_ms)
        self.emulator = None
        self.start_result = None
        self._started = False
        self._launched_simulator = False
        self.stim = Stimulation(self)
        self.sense = Sensing(self)

    # -- lifecycle ---------------------------------------------------------

    @property
    def started(self) -> bool:
        """True between a successful :meth:`start` and :meth:`stop`."""
        return self._started

    def start(self) -> int:
        """Starts the session and waits up to ``timeout_ms`` for it to come up.
        Returns the library's success code: 2 (``UNCONFIRMED_SESSION_STARTED_SUCCESS``,
        the normal outcome), 1 when a session already ran, 0. On failure
        everything this call started is stopped again and the error is raised.
        Thread-checked."""
        if self._started:
            return self.start_result
        if self.simulator and self.usb:
            self._prepare_virtual_usb()
        lib = library()
        try:
            if self.simulator and self.usb:
                self.emulator = Emulator.usb(f"KESTPY{os.getpid()}").start()
            if self.log_level is not None:
                lib.checked("configureDiagnosticOutput", int(self.log_level))
            if self.port is not None:
                lib.checked("configureEnsPortNumber", int(self.port))
            if (
                self.simulator_auto_connect is not None
                or self.simulator_writing_interval_ms is not None
            ):
                lib.checked(
                    "configureEnsSimulatorOptions",
                    int(bool(self.simulator_auto_connect)),
                    int(
                        50
                        if self.simulator_writing_interval_ms is None
                        else self.simulator_writing_interval_ms
                    ),
                )
            launch = self.simulator and not self.usb
            rc, debug = lib.call_watched(
                "startEnsCommunicationSession", int(launch), 0, int(self.usb), self.timeout_ms
            )
            refused = rc == codes.METHOD_SECOND_THREAD_ERROR  # then nothing was started
            self._launched_simulator = launch and not refused
            if codes.is_error(rc):
                error = error_for(rc, "startEnsCommunicationSession", debug)
                if not refused:
                    lib.call("stopEnsCommunicationSession", 0)
                raise error
            self.start_result = rc
            self._started = True
            if self.config is not None:
                # The session's own configuration replaces one loaded before in
                # this process (a second session, a notebook cell run again).
                self.configure(self.config, replace=True)
        except BaseException:
            try:
                self._release(lib)
            except Exception as e:  # the start's own failure is the one to see
                warnings.warn(f"cleaning up after a failed session start failed: {e}", stacklevel=2)
            raise
        return self.start_result

    def stop(self) -> None:
        """Stops the session: a sense stream still running is stopped, the
        library tells a simulator to disconnect, sends the device its power-on
        reset and closes the link; then a simulator or emulator this session
        started is ended. Does nothing when not started.
        Thread-checked: from another thread it raises and stops nothing."""
        if not self._started:
            return
        lib = library()
        # The library keeps its streaming mode past the session; the next
        # session's stream would then never start.
        self.sense._end_stream()
        rc, debug = lib.call_watched("stopEnsCommunicationSession", self.stop_timeout_ms)
        if rc == codes.METHOD_SECOND_THREAD_ERROR:
            raise error_for(rc, "stopEnsCommunicationSession", debug)
        self._started = False
        try:
            check(rc, "stopEnsCommunicationSession", debug, stacklevel=3)
        finally:
            self._release(lib)

    def _release(self, lib):
        self._started = False
        if self._launched_simulator:
            self._launched_simulator = False
            rc, debug = lib.call_watched("stopEnsSimulator")
            # METHOD_EXECUTION_EXCEPTION: no simulator runs any more (it ended by itself).
            if codes.is_error(rc) and rc != codes.METHOD_EXECUTION_EXCEPTION:
                raise error_for(rc, "stopEnsSimulator", debug)
        if self.emulator is not None:
            emulator, self.emulator = self.emulator, None
            emulator.stop()

    def _prepare_virtual_usb(self):
        lib = _library.loaded()
        if os.environ.get(USB_BACKEND_VARIABLE) == "virtual":
            return
        if lib is not None and lib.used:
            raise RuntimeError(
                f"a USB session with the emulator needs {USB_BACKEND_VARIABLE}=virtual before the "
                "library's first call in this process; set it in the environment"
            )
        os.environ[USB_BACKEND_VARIABLE] = "virtual"

    def __enter__(self) -> "Session":
        self.start()
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self.stop()
            return False
        try:
            self.stop()
        except Exception as e:  # the block's own exception is the one to see
            warnings.warn(f"stopping the session after an exception failed: {e}", stacklevel=2)
        return False

    # -- configuration and versions --------------------------------------------

    def configure(self, path: Union[str, os.PathLike, None] = None, replace: bool = False) -> None:
        """Loads the experiment configuration file ``path`` (format:
        docs/config-file.md) and applies its stimulation and sense channels;
        ``None`` configures the default sensing instead (256 channels). Sets
        ``sense.channels`` and ``sense.channel_names`` to the configuration's
        sense channels (None when the file is in a layout this package does not
        read). Raises :class:`~kestlib.ConfigFileError` for a file that is
        missing or malformed.

        The stimulation channels of a configuration stay loaded for the life of
        the process, so loading one again (a notebook cell run twice, the next
        session of a script) fails with ``CFILE_STIM_CHANNEL_DUPLICATED_ERROR``.
        ``replace=True`` loads it again (kest_reloadExperiment): it first empties
        the stimulation channels, waveforms (with their safety ceilings) and
        assignments, so waveforms are defined and assigned again afterwards; it
        is refused (:class:`~kestlib.StimError`
        ``STIM_ACTIVE_WAVEFORMS_ABOVE_MAXIMUM_ERROR``) while a waveform slot
        stimulates. Thread-checked."""
        lib = library()
        if replace:
            lib.checked("kest_reloadExperiment", _library.text_in(path))
            forget_waveforms()
        else:
            lib.checked("configureExperiment", _library.text_in(path))
        if path is not None:
            self.config = path
        else:
            self.sense.rate_hz = 1000  # what default sensing tells the device
        self.sense.channels, self.sense.channel_names = _sense_channels(path)

    def _text(self, function):
        lib = library()
        out = ctypes.c_char_p()
        rc, debug = lib.call_watched(function, ctypes.byref(out))
        if rc == codes.CFILE_FILE_NOT_YET_LOADED_ERROR:
            return None
        check(rc, function, debug, stacklevel=4)
        return _library.text_out(out)

    @property
    def config_file_version(self) -> Optional[str]:
        """The version text of the configuration file last loaded, or None. Any thread."""
        return self._text("getConfigFileVersion")

    @property
    def experiment_id(self) -> Optional[str]:
        """The configuration name of the file last loaded, or None. Any thread."""
        return self._text("getExperimentId")

    @property
    def subject_id(self) -> Optional[str]:
        """The subject ID of the configuration file last loaded, or None. Any thread."""
        return self._text("getSubjectId")

    @property
    def software_version(self) -> Version:
        """The library's version (:func:`software_version`). Thread-checked."""
        return software_version()

    @property
    def firmware_version(self) -> Version:
        """The ENS firmware version of the running session; -1 for the parts the
        ENS has not reported yet (the build part is always 0). Raises
        :class:`~kestlib.SessionError` without a session. Thread-checked."""
        return _versions(library(), "getFirmwareVersion")

    # -- recordings -------------------------------------------------------------

    def record(
        self,
        path: Union[str, os.PathLike],
        overwrite: bool = False,
        annotations_per_second: int = 0,
    ) -> Recording:
        """Starts an EDF+ recording of the sense stream into ``path`` and
        returns its :class:`~kestlib.record.Recording`, a context manager that
        stops it on exit: ``with s.record("run.edf") as rec: ...``. See
        :mod:`kestlib.record`. Thread-checked."""
        return Recording(path, overwrite, annotations_per_second).start()

    def marker(self, text: str, code: int = 0) -> None:
        """A marker in the sample stream (status bit 7 and an annotation in a
        recording; :func:`kestlib.record.marker`). Any thread."""
        _marker(text, code)

    def constant(self, name: str) -> str:
        """A parameter of section [KestLibSettings] of the settings file
        TestKestLib.ini (exact name), as text. Raises
        :class:`~kestlib.SettingsError` when the file has none. Any thread."""
        lib = library()
        out = ctypes.c_char_p()
        lib.checked("getConfigurableConstantValue", _library.text_in(name), ctypes.byref(out))
        return _library.text_out(out)


def _sense_channels(path):
    """(channel count, names) a configuration gives: 256 unnamed channels for
    default sensing, the file's own when it can be read here, else (None, None)."""
    if path is None:
        return MAX_CHANNELS, None
    try:
        with open(path, "rb") as f:
            names = sense_channel_names(f.read(1 << 24))
    except OSError:
        return None, None
    return (None, None) if names is None else (len(names), tuple(names))


__all__ = [
    "KestError",
    "Session",
    "Version",
    "configure_diagnostic_output",
    "library",
    "return_code_text",
    "software_version",
]
