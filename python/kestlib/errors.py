"""Exceptions and warnings for the result codes of libKestLib.

Every C function returns a result code. Errors become exceptions, one class per
family of codes, all derived from :class:`KestError`; warnings (-1 to -100: the
operation was carried out, with a remark) become :class:`KestWarning`
through :mod:`warnings`, so they can be shown, filtered or turned into errors
(``warnings.simplefilter("error", kestlib.KestWarning)``).

Each exception and warning carries:

* ``code``: the signed int the C function returned;
* ``name``: its name in ``kestlib.h`` ("0x{hex}" for a firmware code the header
  does not name), ``names``: every name of that value;
* ``function``: the C function that returned it;
* ``debug``: the library's last debug string right after the call.

Families (by the code's 32-bit value):

===================== ============================ ===========================================
class                 values                       codes
===================== ============================ ===========================================
SessionError          0xFF000001-03, 0xFF000014-15 session start, USB link, no session
MethodError           0xFF000004, 0xFF000010-13,   time-out, not implemented, not allowed while
                      0xFF000016                   sensing, not streaming, failure, second thread
SenseError            0xFF000017-24, 0xFF000058-59 sense configuration, filters, sample requests
WaveformError         0xFF000030-4F                waveform parameters and assignment
ConfigFileError       0xFF000060-7F                the experiment configuration file
SettingsError         0xFF000080-8F                the settings file TestKestLib.ini
StimError             0xFF000090-9F                stimulation channel, duration, delay, bursts
SimulatorError        0xFF001000-FF                simulator data file, WiFi port number
SecurityError         0xFF001100-FF                the certificate handshake
ArgumentError         0xFF002000-FF                engineering arguments, exclusive configuration
ApplicationError      0xFF100000-FFFFF             application (reserved)
EngineeringError      0xFF200000-FFFFF             trim files, serial port, channel files, raw commands
DeviceError           everything else              error codes reported by the ENS firmware
===================== ============================ ===========================================
"""

import warnings

from . import codes


class _ResultCode:
    """What an exception or a warning of a result code carries (see above)."""

    def __init__(self, code, function=None, debug=None):
        code = codes.to_signed(code)
        super().__init__(code, function, debug)
        self.code = code
        self.name = codes.name_of(code)
        self.names = codes.names_of(code)
        self.function = function
        self.debug = debug or ""


class KestError(_ResultCode, Exception):
    """An error result code of a libKestLib function."""

    def __str__(self):
        head = f"{self.function}: " if self.function else ""
        text = f"{head}{self.name} (0x{codes.to_unsigned(self.code):08X})"
        # A refused call leaves the debug string as it was: explain instead of showing it.
        detail = _EXPLAINED.get(self.code, self.debug)
        return f"{text}: {detail}" if detail else text


_EXPLAINED = {
    codes.METHOD_SECOND_THREAD_ERROR: "called from a thread other than the API thread (the first "
    "thread that called a thread-checked function); nothing was done",
}


class SessionError(KestError):
    """The session could not be started, the USB link failed, or no session runs."""


class MethodError(KestError):
    """A function could not do its work: time-out, not implemented, not allowed
    now, a failure inside the library, or a call from a second thread (see the
    API-thread rule in :mod:`kestlib`)."""


class SenseError(KestError):
    """Sense configuration, filter or sample-request error."""


class WaveformError(KestError):
    """A waveform parameter out of range, or a waveform unknown or wrongly assigned."""


class ConfigFileError(KestError):
    """The experiment configuration file was not found, not loaded or is malformed."""


class SettingsError(KestError):
    """A parameter is missing from the settings file TestKestLib.ini."""


class StimError(KestError):
    """Stimulation request error: unknown channel, duration, delay or burst count."""


class SimulatorError(KestError):
    """Simulator error: data file not found, invalid WiFi port number."""


class SecurityError(KestError):
    """The certificate handshake failed (certificates, keys, usage levels)."""


class ArgumentError(KestError):
    """Engineering-function argument error, or the two exclusive configuration routes mixed."""


class ApplicationError(KestError):
    """Application error (reserved)."""


class EngineeringError(KestError):
    """Engineering-function error: trim files, serial port, channel files, raw commands."""


class DeviceError(KestError):
    """An error code reported by the ENS firmware and passed through by the library."""


class KestWarning(_ResultCode, UserWarning):
    """A warning result code (-1 to -100): the operation was carried out, with a remark."""

    def __str__(self):
        head = f"{self.function}: " if self.function else ""
        text = f"{head}{self.name} ({self.code})"
        return f"{text}: {self.debug}" if self.debug else text


class LibraryError(OSError):
    """libKestLib.so could not be found or loaded, or is of another interface version."""


def error_class(code):
    """The exception class of an error code's family."""
    u = codes.to_unsigned(code)
    if 0xFF000000 <= u <= 0xFF000FFF:
        low = u & 0xFFF
        if low in (0x01, 0x02, 0x03, 0x14, 0x15):
            return SessionError
        if low == 0x04 or 0x10 <= low <= 0x13 or low == 0x16:
            return MethodError
        if 0x17 <= low <= 0x24 or 0x58 <= low <= 0x59:
            return SenseError
        if 0x30 <= low <= 0x4F:
            return WaveformError
        if 0x60 <= low <= 0x7F:
            return ConfigFileError
        if 0x80 <= low <= 0x8F:
            return SettingsError
        if 0x90 <= low <= 0x9F:
            return StimError
        return KestError
    for first, last, cls in _RANGES:
        if first <= u <= last:
            return cls
    return DeviceError


_RANGES = (
    (0xFF001000, 0xFF0010FF, SimulatorError),
    (0xFF001100, 0xFF0011FF, SecurityError),
    (0xFF002000, 0xFF0020FF, ArgumentError),
    (0xFF100000, 0xFF1FFFFF, ApplicationError),
    (0xFF200000, 0xFF2FFFFF, EngineeringError),
)


def error_for(code, function=None, debug=None):
    """The exception (not raised) for an error code."""
    return error_class(code)(code, function, debug)


def check(code, function, debug=None, stacklevel=3):
    """Returns ``code`` when it is a success; warns with :class:`KestWarning`
    for a warning code (and returns it); raises the family's exception for an
    error. ``debug`` is the debug string, or a callable that fetches it (called
    only when the code is not a plain success)."""
    if code == 0 or codes.is_success(code):
        return code
    text = debug() if callable(debug) else debug
    if codes.is_warning(code):
        warnings.warn(KestWarning(code, function, text), stacklevel=stacklevel)
        return code
    raise error_for(code, function, text)
