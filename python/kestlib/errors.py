"""Exceptions and warnings for the result codes of libKestLib.

Every C function returns a result code. Errors become exceptions, one class per
family of codes, all derived from :class:`KestError`; warnings (-1 to -100: the
operation was carried out, with a remark) become :class:`KestWarning`
through :mod:`warnings`, so they can be shown, filtered or turned into errors
(``warnings.simplefilter("error", kestlib.KestWarning)``).

Each exception and warning carries:

* ``code``: the signed int the C function returned;
* ``name``: its name in ``kestlib_codes.h``, else the device's name of a code the ENS
  reports ("COM_ERR_WF_BUSY"), else "0x{hex}"; ``names``: every name of that value;
* ``function``: the C function that returned it;
* ``debug``: the library's debug string when the failing call changed it, else
  "" (a call that leaves it alone would show the text of an earlier call);
* ``hint``: what this package knows about the code: what it means, and for a
  value off the grid or out of range the valid range with its unit.

``str()`` of either gives the function, the name and the hex value, then the
hint and the library's own words.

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

from __future__ import annotations

import warnings
from typing import Callable, Optional, Union

from . import _docs, codes

#: The parameters of a waveform: (what, minimum, maximum, unit, how to read the unit).
WAVEFORM_RANGES = {
    "amplitude": ("amplitude", 4, 12750, "uA", "microamps"),
    "pulse_width": ("pulse width", 30, 1220, "us", "microseconds"),
    "pulse_frequency": (
        "pulse frequency",
        153,
        1000000,
        "mHz",
        "millihertz: 20 Hz is 20000 mHz",
    ),
    "pulses": ("pulse count", 1, 511, "pulses per burst", ""),
    "burst_frequency": (
        "burst frequency",
        100,
        10000000,
        "mHz",
        "millihertz: 1 Hz is 1000 mHz",
    ),
}

# Waveform parameter codes: (parameter, what went wrong).
_WAVEFORM_CODES = {}
for _first, _parameter in (
    (0xFF000034, "amplitude"),
    (0xFF000037, "pulse_width"),
    (0xFF00003A, "pulse_frequency"),
    (0xFF00003D, "pulses"),
    (0xFF000040, "burst_frequency"),
):
    for _offset, _what in enumerate(("negative", "below", "above")):
        _WAVEFORM_CODES[codes.to_signed(_first + _offset)] = (_parameter, _what)
del _first, _parameter, _offset, _what


def range_text(parameter: str) -> str:
    """"valid: 153 to 1000000 mHz (millihertz: 20 Hz is 20000 mHz)" for a
    waveform parameter of :data:`WAVEFORM_RANGES`."""
    _, low, high, unit, spelled = WAVEFORM_RANGES[parameter]
    return f"valid: {low} to {high} {unit}" + (f" ({spelled})" if spelled else "")


def waveform_hint(parameter: str, what: str, requested: Optional[int] = None) -> str:
    """What a refused waveform parameter means, with the valid range and unit."""
    name, low, high, unit, _ = WAVEFORM_RANGES[parameter]
    value = f" {requested} {unit}" if requested is not None else ""
    if what == "negative":
        head = f"the {name}{value} is negative"
    elif what == "below":
        head = f"the {name}{value} is below the minimum, {low} {unit}"
    else:
        head = f"the {name}{value} is above the maximum, {high} {unit}"
        if parameter == "pulse_frequency":
            head += ", or its period leaves no room for the pulse width"
    return f"{head}; {range_text(parameter)}"


def _reload_hint() -> str:
    return (
        "the configuration's stimulation channels are loaded already (a configuration was "
        "loaded before in this process). To load it again, or another one, use "
        "Session.configure(path, replace=True) (kest_reloadExperiment in C), which first "
        "empties the stimulation channels, waveforms and assignments"
    )


def _static_hints() -> dict:
    c = codes
    return {
        c.METHOD_SECOND_THREAD_ERROR: "called from a thread other than the API thread (the first "
        "thread that called a thread-checked function); nothing was done",
        c.UNIMPLEMENTED_METHOD_ERROR: "the library does not implement this function (the list "
        f"of such functions: {_docs.document('guide.md')}, \"What works today\")",
        c.METHOD_EXECUTION_EXCEPTION: "a failure inside the library (a NULL pointer, a settings "
        "file that cannot be loaded, a simulator that is not running)",
        c.METHOD_PROCESSING_TIMEOUT_EXPIRED: "the device did not answer within the time-out",
        c.SESSION_STARTED_TIMEOUT: "the device did not answer in time (at once when no session "
        "runs)",
        c.SESSION_NOT_STARTED_ERROR: "no session runs, or its link could not be opened: start one "
        "first (Session.start; kest session)",
        c.METHOD_ERROR_NOT_IN_STREAMING_MODE: "the sense stream is not running: start() it "
        "(after Session.configure and sense.configure)",
        c.METHOD_NOT_ALLOWED_WHILE_SENSING_IN_PROGRESS: "not while the sense stream runs: "
        "stop() it first",
        c.SENSE_CONFIG_NOT_SET_ERROR: "sensing is not configured: Session.configure(path) with a "
        "configuration file, or Session.configure(None) for default sensing, first",
        c.SENSE_CONFIG_BUFFER_TOO_LARGE_ERROR: "channels x 2 bytes x samples per packet must stay "
        "within 2048 bytes",
        c.SENSE_CONFIG_INVALID_DATA_RATE_ERROR: "the data rate is 250, 500 or 1000 Hz",
        c.SENSE_CHANNEL_COUNT_ERROR: "channels must be the number of sense channels of the "
        "configuration file loaded",
        c.SENSE_NUM_CHANNELS_OUT_OF_ACCEPTABLE_RANGE: "channels is 1 to 256 (258 for the ring)",
        c.SENSE_NUM_SAMPLES_OUT_OF_ACCEPTABLE_RANGE: "1 to 1000 sample sets per call",
        c.WAVEFORM_NOT_FOUND_ERROR: "no waveform of that name: define it with set_waveform first",
        c.WAVEFORM_ALREADY_ASSIGNED_ERROR: "the channel has a waveform assigned already: use "
        "reassign to replace it",
        c.WAVEFORM_NOT_ALREADY_ASSIGNED_ERROR: "the channel has no waveform assigned: assign one "
        "first",
        c.WAVEFORM_NOT_AVAILABLE_ERROR: "all four waveform slots are busy: stop one first",
        c.WAVEFORM_PULSE_WIDTH_NOT_CHANGEABLE_ERROR: "the pulse width cannot change now (while "
        "sensing, or while a waveform runs)",
        c.WAVEFORM_ACTIVE_TYPE_CONVERSION_ERROR: "a running waveform cannot change its mode "
        "(simple, bursts, one shot): stop it first",
        c.STIM_CHANNEL_NOT_FOUND_ERROR: "no stimulation channel of that name in the configuration "
        "loaded (Session.configure)",
        c.STIM_DURATION_NEGATIVE_ERROR: "the duration is 0 (until stopped) to 60000 ms",
        c.STIM_DURATION_ABOVE_MAXIMUM_ERROR: "the duration is at most 60000 ms (0: until "
        "stopped)",
        c.STIM_DELAY_NEGATIVE_ERROR: "the delay is 0 to 10000 ms",
        c.STIM_DELAY_ABOVE_MAXIMUM_ERROR: "the delay is at most 10000 ms",
        c.STIM_NUM_BURSTS_NEGATIVE_ERROR: "the burst count is 0 (until stopped) to 10000",
        c.STIM_NUM_BURSTS_ABOVE_MAXIMUM_ERROR: "the burst count is at most 10000 (0: until "
        "stopped)",
        c.STIM_DELAY_DURATION_COMBINED_ABOVE_MAXIMUM_ERROR: "the delay plus the duration is at "
        "most 60000 ms",
        c.STIM_ACTIVE_WAVEFORMS_ABOVE_MAXIMUM_ERROR: "a waveform slot stimulates: stop it "
        "(stop_all, emergency_stop) first",
        c.CFILE_STIM_CHANNEL_DUPLICATED_ERROR: _reload_hint(),
        c.CFILE_NOT_FOUND_ERROR: "the configuration file cannot be opened",
        c.CFILE_FILE_NOT_YET_LOADED_ERROR: "no configuration file has been loaded",
        c.CONFIG_FILE_MUTUAL_EXCLUSION_ERROR: "a configuration file and the engineering "
        "configuration functions exclude each other for the life of the process",
        c.INI_FILE_PARAMETER_NOT_FOUND_ERROR: "the settings file has no such parameter in "
        "[KestLibSettings]",
        c.SESSION_ENS_SIM_INVALID_PORT_NUM: "a port is 0 to 65535",
        c.SESSION_ENS_SIM_DATA_FILE_NOT_FOUND: "the simulator's data file was not found",
        c.COM_ERR_NO_STREAM_ZERO_CH_CONFIG: "the device has no sense channels configured: "
        "configure sensing first, with Session.configure(path) for a configuration file that "
        "has sense channels, or Session.configure(None) for default sensing (256 channels), "
        "then sense.configure(...) and start()",
        c.COM_ERR_WF_BUSY: "the device's waveform slot is busy",
        c.COM_ERR_NOT_AVAIL_DUE_TO_LOCKOUT: "the device is locked out",
        c.AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING: "the amplitude is above the waveform's safety "
        "ceiling (set_safety_limit)",
        c.AMPLITUDE_CHARGE_DENSITY_LIMIT_EXCEEDED_WARNING: "the amplitude is above the "
        "charge-density limit of its pulse width on the channel's smallest contact",
    }


_HINTS = _static_hints()


def hint_of(code: int) -> str:
    """What this package knows about ``code`` (its meaning and, for a waveform
    parameter, the valid range and unit), or ""."""
    code = codes.to_signed(code)
    if code in _WAVEFORM_CODES:
        return waveform_hint(*_WAVEFORM_CODES[code])
    return _HINTS.get(code, "")


class _ResultCode:
    """What an exception or a warning of a result code carries (see above)."""

    def __init__(
        self,
        code: int,
        function: Optional[str] = None,
        debug: Optional[str] = None,
        hint: Optional[str] = None,
    ):
        code = codes.to_signed(code)
        super().__init__(code, function, debug)
        self.code = code
        self.name = codes.name_of(code)
        self.names = codes.names_of(code)
        self.function = function
        self.debug = debug or ""
        self.hint = hint_of(code) if hint is None else hint

    def _text(self, number: str) -> str:
        head = f"{self.function}: " if self.function else ""
        text = f"{head}{self.name} ({number})"
        detail = self.hint
        if self.debug:
            detail = f"{detail}. The library says: {self.debug}" if detail else self.debug
        return f"{text}: {detail}" if detail else text


class KestError(_ResultCode, Exception):
    """An error result code of a libKestLib function."""

    def __str__(self):
        return self._text(f"0x{codes.to_unsigned(self.code):08X}")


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
        return self._text(str(self.code))


class LibraryError(OSError):
    """libKestLib.so could not be found or loaded, or is of another interface version."""


def error_class(code: int) -> type:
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

Debug = Union[None, str, Callable[[], str]]


def error_for(
    code: int, function: Optional[str] = None, debug: Debug = None, hint: Optional[str] = None
) -> KestError:
    """The exception (not raised) for an error code. ``debug``: the debug
    string the call left (only when the call changed it), or a callable that
    fetches it."""
    text = debug() if callable(debug) else debug
    return error_class(code)(code, function, text, hint)


def check(
    code: int, function: str, debug: Debug = None, stacklevel: int = 3, hint: Optional[str] = None
) -> int:
    """Returns ``code`` when it is a success; warns with :class:`KestWarning`
    for a warning code (and returns it); raises the family's exception for an
    error. ``debug`` is the debug string the call left when it changed it, or a
    callable that fetches it (called only when the code is not a plain
    success); ``hint`` replaces the package's own text for the code."""
    if code == 0 or codes.is_success(code):
        return code
    text = debug() if callable(debug) else debug
    if codes.is_warning(code):
        warnings.warn(KestWarning(code, function, text, hint), stacklevel=stacklevel)
        return code
    raise error_for(code, function, text, hint)
