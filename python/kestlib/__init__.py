"""kestlib: Python access to libKestLib, the host library of the ENS
neurostimulation and sensing device.

    import kestlib

    with kestlib.Session(simulator=True) as s:    # the device emulator, over WiFi
        print(s.firmware_version)                 # Version(major=2, minor=160, build=0)
        s.configure("my-experiment.kcfg")

Errors of the library arrive as exceptions of the result code's family, all
derived from :class:`KestError` (``.code``, ``.name``, ``.debug``); warning codes
as :class:`KestWarning` through :mod:`warnings`. The result codes and API
constants are in :mod:`kestlib.codes`.

The API-thread rule: the first thread that calls a thread-checked function of
the library becomes the API thread for the life of the process; thread-checked
functions called from any other thread fail with ``METHOD_SECOND_THREAD_ERROR``.
Importing kestlib and loading the library call no function of the library, so
they choose no API thread. Each function's docstring says "Thread-checked" or
"Any thread".

Units: amplitude uA, pulse width us, frequencies mHz, durations, delays and
time-outs ms.

The library is looked up in ``$KEST_LIB_PATH``, beside this package, in the
build tree of a source checkout, then where it is installed (see
:func:`library`).
"""

from . import codes
from .emulator import Emulator, EmulatorError
from .errors import (
    ApplicationError,
    ArgumentError,
    ConfigFileError,
    DeviceError,
    EngineeringError,
    KestError,
    KestWarning,
    LibraryError,
    MethodError,
    SecurityError,
    SenseError,
    SessionError,
    SettingsError,
    SimulatorError,
    StimError,
    WaveformError,
)
from .sense import RingReader, Samples, Sensing
from .session import (
    Session,
    Version,
    configure_diagnostic_output,
    library,
    return_code_text,
    software_version,
)
from .stim import Stimulation, Waveform

__version__ = "1.9.0"

__all__ = [
    "ApplicationError",
    "ArgumentError",
    "ConfigFileError",
    "DeviceError",
    "Emulator",
    "EmulatorError",
    "EngineeringError",
    "KestError",
    "KestWarning",
    "LibraryError",
    "MethodError",
    "RingReader",
    "Samples",
    "SecurityError",
    "SenseError",
    "Sensing",
    "Session",
    "SessionError",
    "SettingsError",
    "SimulatorError",
    "StimError",
    "Stimulation",
    "Version",
    "WaveformError",
    "Waveform",
    "codes",
    "configure_diagnostic_output",
    "library",
    "return_code_text",
    "software_version",
]
