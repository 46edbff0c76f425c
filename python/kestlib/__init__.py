"""kestlib: Python access to libKestLib, the host library of the ENS
neurostimulation and sensing device.

    import kestlib

    with kestlib.Session(simulator=True) as s:    # the device emulator, over WiFi
        print(s.firmware_version)                 # Version(major=2, minor=160, build=0)
        s.configure("my-experiment.kcfg")         # 8 sense channels, stimulation channel StimB
        s.sense.configure(samples_per_packet=2, rate_hz=1000)
        s.sense.start()
        block = s.sense.read(3000, channels=8, timeout_ms=5000)   # numpy int16 (3000, 8)
        s.sense.stop()
        s.stim.set_waveform("w", 1000, 100, 130000)               # uA, us, mHz
        s.stim.assign("w", "StimB")
        s.stim.stimulate("StimB", duration_ms=500)

Another process reads the same sample sets from the library's shared-memory
ring with :class:`RingReader`.

Errors of the library arrive as exceptions of the result code's family, all
derived from :class:`KestError` (``.code``, ``.name``, ``.hint``: what the code
means, ``.debug``: the library's own text when the call gave one); warning
codes as :class:`KestWarning` through :mod:`warnings`. The result codes and API
constants are in :mod:`kestlib.codes`.

Sample values are signed 16-bit numbers in the device's digital units
(:data:`VALUE_UNIT`); blocks of them (:class:`Samples`) carry the channels'
names (the configuration file's, else ch1, ch2, ...) and the data rate.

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

from . import codes, configfile, record
from .emulator import Emulator, EmulatorControl, EmulatorError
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
from .sense import (
    VALUE_UNIT,
    CorruptRing,
    Filters,
    RingReader,
    Samples,
    Sensing,
    channel_names,
    ring_name,
)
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
    "VALUE_UNIT",
    "ApplicationError",
    "ArgumentError",
    "ConfigFileError",
    "DeviceError",
    "Emulator",
    "EmulatorControl",
    "EmulatorError",
    "EngineeringError",
    "Filters",
    "KestError",
    "KestWarning",
    "LibraryError",
    "MethodError",
    "RingReader",
    "CorruptRing",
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
    "channel_names",
    "codes",
    "configfile",
    "configure_diagnostic_output",
    "library",
    "record",
    "return_code_text",
    "ring_name",
    "software_version",
]
