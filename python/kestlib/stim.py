"""Stimulation: named waveforms, their assignment to stimulation channels,
stimulation for a duration or a number of bursts, stop, emergency stop and the
valid-value lists.

Units everywhere: amplitude in microamps (``_ua``), pulse width in
microseconds (``_us``), pulse and burst frequencies in millihertz (``_mhz``;
20 Hz is 20000), durations, delays and time-outs in milliseconds (``_ms``).

In/out values: the library snaps each requested waveform parameter onto the
device's grid and hands back the value the device will use, or a marker
(``codes.VALUE_ERROR_NEGATIVE`` -10, ``codes.VALUE_ERROR_OUT_OF_RANGE`` -11)
for a refused one. The methods return those values: a :class:`Waveform`, or
the int in force. Instead of a value a parameter may be :data:`KEEP`,
:data:`INCREMENT`, :data:`DECREMENT` or :data:`DEFAULT`. An error raises the
exception of its family (:class:`~kestlib.WaveformError`, ...); for the
waveform calls it carries the values handed back as ``.waveform``.

Threads: the stimulation commands (:meth:`Stimulation.set_waveform`,
:meth:`~Stimulation.change_waveform`, :meth:`~Stimulation.assign`,
:meth:`~Stimulation.reassign`, :meth:`~Stimulation.set_safety_limit`,
:meth:`~Stimulation.stimulate`, :meth:`~Stimulation.stop`,
:meth:`~Stimulation.stop_all`) and :meth:`Stimulation.emergency_stop` may be
called from any thread, also while the API thread is inside the library (the
library serialises them; the emergency stop waits for nothing of them).
:meth:`Stimulation.set_pulse_width`, :meth:`~Stimulation.free_slots`,
:meth:`~Stimulation.is_busy` and the valid-value lists are thread-checked (API
thread only, see :mod:`kestlib.session`).

A typical run, after :meth:`kestlib.Session.configure` named the stimulation
channels::

    w = s.stim.set_waveform("w", 1000, 100, 130000, pulses=4, burst_frequency_mhz=6301)
    w.pulse_frequency_mhz                 # 129870: the frequency of the device's period
    s.stim.assign("w", "StimB")
    s.stim.stimulate("StimB", duration_ms=500, delay_ms=100)
"""

from __future__ import annotations

import ctypes
import threading
import warnings
from collections import namedtuple
from typing import Optional

import numpy as np

from . import _library, codes
from .errors import _WAVEFORM_CODES, KestWarning, check, error_for, hint_of, waveform_hint

KEEP = codes.KEST_KEEP_PREVIOUS_VALUE
"""As a parameter value: keep the value in force."""
INCREMENT = codes.KEST_INCREMENT_PREVIOUS_VALUE
"""As a parameter value: the next valid value above the one in force."""
DECREMENT = codes.KEST_DECREMENT_PREVIOUS_VALUE
"""As a parameter value: the next valid value below the one in force."""
DEFAULT = codes.KEST_USE_DEFAULT_VALUE
"""As a parameter value: the parameter's default."""
SIMPLE = codes.SIMPLE_STIM_NUM_PULSES_VALUE
"""As pulses and burst frequency: simple stimulation, a continuous pulse train without bursts."""
ONE_SHOT = codes.ONE_SHOT_NUM_PULSES_VALUE
"""As pulse frequency, pulses or burst frequency: one-shot stimulation."""
UNTIL_STOPPED = 0
"""As duration or burst count: stimulate until stopped."""
_MODE_MARKERS = (SIMPLE, ONE_SHOT)

# Markers a parameter of a Waveform may hold instead of a value, by field.
_MARKER_NAMES = {
    codes.VALUE_ERROR_NEGATIVE: "VALUE_ERROR_NEGATIVE",
    codes.VALUE_ERROR_OUT_OF_RANGE: "VALUE_ERROR_OUT_OF_RANGE",
    KEEP: "KEEP",
    INCREMENT: "INCREMENT",
    DECREMENT: "DECREMENT",
}
_FIELD_MARKERS = {
    "pulse_frequency_mhz": {ONE_SHOT: "ONE_SHOT"},
    "pulses": {SIMPLE: "SIMPLE", ONE_SHOT: "ONE_SHOT"},
    "burst_frequency_mhz": {SIMPLE: "SIMPLE", ONE_SHOT: "ONE_SHOT"},
}


class Waveform(
    namedtuple(
        "Waveform",
        "name amplitude_ua pulse_width_us pulse_frequency_mhz pulses burst_frequency_mhz accepted",
    )
):
    """A waveform's parameters as the library handed them back: amplitude (uA),
    pulse width (us), pulse frequency (mHz), pulses per burst, burst frequency
    (mHz), each the value in force or a marker (:data:`SIMPLE`,
    :data:`ONE_SHOT`; ``codes.VALUE_ERROR_NEGATIVE``,
    ``codes.VALUE_ERROR_OUT_OF_RANGE`` where a request was refused); its repr
    names the markers. accepted: False when the library changed nothing (an
    amplitude above a ceiling comes back clipped to it, with a KestWarning)."""

    __slots__ = ()

    def __repr__(self):
        parts = [f"name={self.name!r}"]
        for field in self._fields[1:6]:
            value = getattr(self, field)
            marker = _FIELD_MARKERS.get(field, {}).get(value) or _MARKER_NAMES.get(value)
            parts.append(f"{field}={marker}" if marker else f"{field}={value}")
        parts.append(f"accepted={self.accepted}")
        return f"Waveform({', '.join(parts)})"


_VALID_LISTS = {
    "getValidAmplitudeValues": codes.VALID_VALUE_AMPLITUDE_ARRAY_SIZE,
    "getValidPulseWidthValues": codes.VALID_VALUE_PULSE_WIDTH_ARRAY_SIZE,
    "getValidPulseFrequencyValues": codes.VALID_VALUE_PULSE_FREQUENCY_ARRAY_SIZE,
    "getValidNumPulseValues": codes.VALID_VALUE_NUM_PULSES_ARRAY_SIZE,
}


# What the library handed back for each waveform name (waveforms live as long
# as the library), for the values a change keeps: the library does not report them.
_waveforms = {}
_assigned = {}  # channel name -> waveform name
_lock = threading.Lock()

# The parameter of each in/out cell of setWaveformName and changeWaveform.
_PARAMETERS = ("amplitude", "pulse_width", "pulse_frequency", "pulses", "burst_frequency")


def forget_waveforms() -> None:
    """Forgets what the library handed back for every waveform (after the
    library emptied its waveforms: Session.configure(..., replace=True))."""
    with _lock:
        _waveforms.clear()
        _assigned.clear()


def _lib():
    return _library.load()


class Stimulation:
    """The stimulation functions of a :class:`~kestlib.Session` (``session.stim``).
    Channel and waveform names are texts (UTF-8)."""

    def __init__(self, session):
        self._session = session

    # -- waveforms ---------------------------------------------------------

    def set_waveform(
        self,
        name: str,
        amplitude_ua: int,
        pulse_width_us: int,
        pulse_frequency_mhz: int,
        pulses: int = SIMPLE,
        burst_frequency_mhz: int = SIMPLE,
    ) -> Waveform:
        """Creates the waveform ``name`` (on first use of the name) or changes it,
        and returns the :class:`Waveform` handed back. ``amplitude_ua`` 4 to 12750
        uA; ``pulse_width_us`` 30 to 1220 us; ``pulse_frequency_mhz`` 153 to
        1000000 mHz (:data:`ONE_SHOT`: one-shot stimulation); ``pulses`` per burst
        1 to 511 (:data:`SIMPLE`: continuous pulses, :data:`ONE_SHOT`);
        ``burst_frequency_mhz`` 100 to 10000000 mHz (:data:`SIMPLE`,
        :data:`ONE_SHOT`). A refused parameter raises
        :class:`~kestlib.WaveformError` (``.waveform``: the values handed back) and
        changes nothing. An amplitude above the waveform's safety or
        charge-density ceiling is refused too: it comes back clipped to the ceiling
        with ``accepted`` False and a :class:`~kestlib.KestWarning`; ask again with
        that amplitude to take it. Any thread."""
        with _lock:
            return self._waveform_call(
                "setWaveformName",
                name,
                amplitude_ua,
                pulse_width_us,
                pulse_frequency_mhz,
                pulses,
                burst_frequency_mhz,
            )

    def change_waveform(
        self,
        name: str,
        amplitude_ua: Optional[int] = None,
        pulse_width_us: Optional[int] = None,
        pulse_frequency_mhz: Optional[int] = None,
        pulses: Optional[int] = None,
        burst_frequency_mhz: Optional[int] = None,
    ) -> Waveform:
        """Changes the defined waveform ``name``, also while it runs (the device then
        gets what changed at once); parameters, result and refusals as
        :meth:`set_waveform`. None leaves a parameter as it is, and the mode with
        it: the library takes the mode from the pulses and burst frequency given
        (:data:`KEEP` in both means burst stimulation), so for a waveform this
        package set up in simple or one-shot mode None passes that mode's marker.
        The :class:`Waveform` returned fills the parameters left as they were from
        what the library handed back before. A running waveform cannot change its
        mode (``WAVEFORM_ACTIVE_TYPE_CONVERSION_ERROR``). Any thread."""
        with _lock:
            known = _waveforms.get(name)
            requested = [
                KEEP if v is None else v
                for v in (amplitude_ua, pulse_width_us, pulse_frequency_mhz)
            ]
            for v, field in ((pulses, "pulses"), (burst_frequency_mhz, "burst_frequency_mhz")):
                kept = getattr(known, field) if known is not None else KEEP
                requested.append(v if v is not None else kept if kept in _MODE_MARKERS else KEEP)
            return self._waveform_call("changeWaveform", name, *requested)

    def _waveform_call(self, function, name, *requested):
        lib = _lib()
        cells = [ctypes.c_int(int(v)) for v in requested]
        rc, debug = lib.call_watched(
            function, _library.text_in(name), *(ctypes.byref(c) for c in cells)
        )
        known = _waveforms.get(name)
        back = [
            getattr(known, field) if known is not None and int(r) == KEEP else c.value
            for r, c, field in zip(requested, cells, Waveform._fields[1:6])
        ]
        waveform = Waveform(name, *back, accepted=rc == 0)
        if rc == 0:
            _waveforms[name] = waveform
        if codes.is_error(rc):
            error = error_for(
                rc, function, debug, _parameter_hint(rc, requested, back, name, function)
            )
            error.waveform = waveform
            raise error
        if codes.is_warning(rc):
            # The library treats an amplitude warning as a refusal: nothing changed.
            warnings.warn(
                KestWarning(
                    rc,
                    function,
                    debug(),
                    f"{hint_of(rc)}: the amplitude {requested[0]} uA was refused and nothing "
                    f"changed; the amplitude allowed is {back[0]} uA",
                ),
                stacklevel=3,
            )
        return waveform

    def assign(self, waveform: str, channel: str) -> None:
        """Assigns the defined waveform named ``waveform`` to the stimulation
        channel ``channel`` of the loaded configuration, which has none yet
        (``WAVEFORM_ALREADY_ASSIGNED_ERROR`` otherwise: use :meth:`reassign`). Any
        thread."""
        rc, debug = _lib().call_watched(
            "assignWaveformToChannel", _library.text_in(waveform), _library.text_in(channel)
        )
        check(rc, "assignWaveformToChannel", debug, hint=_name_hint(rc, waveform, channel))
        with _lock:
            _assigned[channel] = waveform

    def reassign(self, waveform: str, channel: str) -> None:
        """Makes ``waveform`` the waveform of ``channel``, which has one assigned
        already (``WAVEFORM_NOT_ALREADY_ASSIGNED_ERROR`` otherwise); a running
        ``waveform`` switches its electrodes to ``channel``. Any thread."""
        rc, debug = _lib().call_watched(
            "changeWaveformAssignment", _library.text_in(waveform), _library.text_in(channel)
        )
        check(rc, "changeWaveformAssignment", debug, hint=_name_hint(rc, waveform, channel))
        with _lock:
            _assigned[channel] = waveform

    def set_safety_limit(self, channel: str, max_amplitude_ua: int) -> int:
        """Sets the safety ceiling (uA, 4 to 12750, snapped onto the amplitude grid)
        of the waveform assigned to ``channel`` and returns the ceiling in force.
        When the waveform's amplitude is above it, the amplitude is brought down
        to it (on the device too when it runs) and a
        :class:`~kestlib.KestWarning` ``AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING``
        says so. Later amplitudes above the ceiling are refused (see
        :meth:`set_waveform`). Any thread."""
        lib = _lib()
        cell = ctypes.c_int(int(max_amplitude_ua))
        with _lock:
            rc, debug = lib.call_watched(
                "setSafetyMaxAmplitudeLimit", _library.text_in(channel), ctypes.byref(cell)
            )
            known = _waveforms.get(_assigned.get(channel))
            if rc == codes.AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING and known is not None:
                # The waveform's amplitude came down to the ceiling.
                _waveforms[known.name] = known._replace(amplitude_ua=cell.value)
        hint = None
        if rc == codes.AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING:
            hint = (
                f"the waveform's amplitude was above the new ceiling and came down to it, "
                f"{cell.value} uA (on the device too when it runs)"
            )
        elif rc in _WAVEFORM_CODES:
            hint = waveform_hint(_WAVEFORM_CODES[rc][0], _WAVEFORM_CODES[rc][1], max_amplitude_ua)
        else:
            hint = _name_hint(rc, _assigned.get(channel), channel)
        check(rc, "setSafetyMaxAmplitudeLimit", debug, stacklevel=3, hint=hint)
        return cell.value

    def set_pulse_width(self, pulse_width_us: int) -> int:
        """Sets the pulse width (us, 30 to 1220) of every waveform and slot, and the
        sense blanking; returns the value in force. Refused while sensing
        (``METHOD_ERROR_NOT_IN_STREAMING_MODE``). Thread-checked."""
        lib = _lib()
        cell = ctypes.c_int(int(pulse_width_us))
        with _lock:
            rc, debug = lib.call_watched("setPulseWidth", ctypes.byref(cell))
            if rc == 0:
                for name, w in list(_waveforms.items()):
                    _waveforms[name] = w._replace(pulse_width_us=cell.value)
        hint = None
        if rc in _WAVEFORM_CODES:
            hint = waveform_hint("pulse_width", _WAVEFORM_CODES[rc][1], pulse_width_us)
        check(rc, "setPulseWidth", debug, stacklevel=3, hint=hint)
        return cell.value

    # -- stimulating -------------------------------------------------------

    def stimulate(
        self,
        channel: str,
        duration_ms: Optional[int] = None,
        bursts: Optional[int] = None,
        delay_ms: int = 0,
    ) -> None:
        """Starts the waveform assigned to ``channel`` in a free waveform slot after
        ``delay_ms`` (0 to 10000 ms): for ``duration_ms`` (1 to 60000 ms, delay
        included; :data:`UNTIL_STOPPED`), or for ``bursts`` bursts (1 to 10000;
        :data:`UNTIL_STOPPED`). Give one of the two. Returns once the commands are
        queued, without waiting for the device. Raises
        ``WAVEFORM_NOT_AVAILABLE_ERROR`` when all four slots are busy. Any thread."""
        if (duration_ms is None) == (bursts is None):
            raise ValueError("give duration_ms or bursts, not both")
        if bursts is None:
            function, amount = "stimulateForDuration", duration_ms
        else:
            function, amount = "stimulateForNumBursts", bursts
        rc, debug = _lib().call_watched(
            function, _library.text_in(channel), int(amount), int(delay_ms)
        )
        check(rc, function, debug, hint=_name_hint(rc, _assigned.get(channel), channel))

    def stop(self, channel: str, timeout_ms: int = 1000) -> None:
        """Stops the waveform slot driving ``channel``. ``timeout_ms`` 0 queues the
        stop and returns; otherwise the stop is sent at once and its answer waited
        for up to ``timeout_ms`` (``METHOD_PROCESSING_TIMEOUT_EXPIRED``). Nothing is
        sent when no busy slot drives the channel. Any thread."""
        rc, debug = _lib().call_watched("stopStim", _library.text_in(channel), int(timeout_ms))
        check(rc, "stopStim", debug, hint=_name_hint(rc, None, channel))

    def stop_all(self, timeout_ms: int = 1000) -> None:
        """Stops every busy waveform slot; ``timeout_ms`` as for :meth:`stop`. Any thread."""
        _lib().checked("stopAllStim", int(timeout_ms))

    def emergency_stop(self, timeout_ms: int = 1000) -> None:
        """Sends the ENS's emergency stop past every queued command and waits up
        to ``timeout_ms`` for its answer; raises
        :class:`~kestlib.SessionError` ``SESSION_STARTED_TIMEOUT`` when none came
        (at once without a session). Any thread, also while the API thread is
        inside the library."""
        _lib().checked("performEmergencyStop", int(timeout_ms))

    # -- state and valid values --------------------------------------------

    def free_slots(self) -> int:
        """The number of waveform slots (of 4) the device last reported free.
        Thread-checked."""
        lib = _lib()
        cell = ctypes.c_int(0)
        lib.checked("numWaveformsAvailable", ctypes.byref(cell))
        return cell.value

    def is_busy(self, channel: str) -> bool:
        """True while a waveform slot driving ``channel`` is busy (as the device
        last reported). Raises :class:`~kestlib.StimError` for an unknown channel.
        Thread-checked."""
        lib = _lib()
        cell = ctypes.c_int(0)
        rc, debug = lib.call_watched("isBusy", _library.text_in(channel), ctypes.byref(cell))
        check(rc, "isBusy", debug, hint=_name_hint(rc, None, channel))
        return cell.value != 0

    def _valid_values(self, function):
        lib = _lib()
        size = _VALID_LISTS[function]
        out = np.zeros(size, dtype=np.int32)
        lib.checked(function, size, out.ctypes.data_as(ctypes.c_void_p))
        return out

    def valid_amplitudes(self) -> np.ndarray:
        """The valid amplitudes (uA), increasing: a numpy int32 array of 314
        values. Thread-checked."""
        return self._valid_values("getValidAmplitudeValues")

    def valid_pulse_widths(self) -> np.ndarray:
        """The valid pulse widths (us), increasing: a numpy int32 array of 120
        values. Thread-checked."""
        return self._valid_values("getValidPulseWidthValues")

    def valid_pulse_frequencies(self) -> np.ndarray:
        """The valid pulse frequencies (mHz), increasing: a numpy int32 array of
        65526 values, one per period step of 100 us (long periods repeat
        frequencies). Thread-checked."""
        return self._valid_values("getValidPulseFrequencyValues")

    def valid_pulse_counts(self) -> np.ndarray:
        """The valid pulses per burst, increasing: a numpy int32 array 1 to 511.
        Thread-checked."""
        return self._valid_values("getValidNumPulseValues")


def _name_hint(rc, waveform, channel):
    """The package's text for rc, naming the waveform or channel concerned."""
    if rc == codes.STIM_CHANNEL_NOT_FOUND_ERROR:
        return (
            f"no stimulation channel {channel!r} in the configuration loaded "
            "(Session.configure): its stimulation channels are the ones it names"
        )
    if rc == codes.WAVEFORM_NOT_FOUND_ERROR and waveform is not None:
        return f"no waveform {waveform!r}: define it with set_waveform first"
    if rc == codes.WAVEFORM_ALREADY_ASSIGNED_ERROR:
        return f"channel {channel!r} has a waveform assigned already: use reassign to replace it"
    if rc == codes.WAVEFORM_NOT_ALREADY_ASSIGNED_ERROR:
        return f"channel {channel!r} has no waveform assigned: assign one first"
    return None


def _parameter_hint(rc, requested, back, name, function):
    """The package's text for a refused waveform parameter: which one, the
    value asked for, the valid range with its unit."""
    if rc in _WAVEFORM_CODES:
        parameter, what = _WAVEFORM_CODES[rc]
        value = requested[_PARAMETERS.index(parameter)]
        return waveform_hint(parameter, what, value if int(value) >= 0 else None)
    if rc in (
        codes.WAVEFORM_CANNOT_INCREMENT_FROM_NEG_VALUE,
        codes.WAVEFORM_CANNOT_INCREMENT_FROM_OOR_VALUE,
        codes.WAVEFORM_CANNOT_DECREMENT_FROM_NEG_VALUE,
        codes.WAVEFORM_CANNOT_DECREMENT_FROM_OOR_VALUE,
    ):
        return "a step up or down needs a valid value in force: give a value instead"
    if rc == codes.WAVEFORM_NOT_FOUND_ERROR:
        return f"no waveform {name!r}: define it with set_waveform first"
    return None
