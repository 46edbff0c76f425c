"""Stimulation: named waveforms, their assignment to stimulation channels,
stimulation for a duration or a number of bursts, stop, emergency stop and the
valid-value lists.

Units everywhere: amplitude in microamps (``_ua``), pulse width in
microseconds (``_us``), pulse and burst frequencies in millihertz (``_mhz``;
20 Hz is 20000), durations, delays and time-outs in milliseconds (``_ms``).

In/out values: the library snaps each requested waveform parameter onto the
device's grid and reports the value in force; the methods return those values
(a :class:`Waveform`). Instead of a value a parameter may be :data:`KEEP`,
:data:`INCREMENT`, :data:`DECREMENT` or :data:`DEFAULT`.

Threads: the stimulation commands and :meth:`Stimulation.emergency_stop` may be
called from any thread; :meth:`Stimulation.set_pulse_width`,
:meth:`Stimulation.free_slots`, :meth:`Stimulation.is_busy` and the
valid-value lists are thread-checked (API thread only, see :mod:`kestlib.session`).

This release defines the interface; the calls raise NotImplementedError until
the library's stimulation functions are driven from Python.
"""

from collections import namedtuple

from . import codes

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

Waveform = namedtuple(
    "Waveform", "name amplitude_ua pulse_width_us pulse_frequency_mhz pulses burst_frequency_mhz"
)
Waveform.__doc__ = (
    "A waveform's parameters in force: amplitude (uA), pulse width (us), pulse frequency "
    "(mHz), pulses per burst, burst frequency (mHz); or a marker (codes.VALUE_ERROR_NEGATIVE, "
    "codes.VALUE_ERROR_OUT_OF_RANGE) where a request was refused."
)


def _pending(what):
    raise NotImplementedError(
        f"{what} is not available yet: this kestlib release does not drive the library's "
        "stimulation functions"
    )


class Stimulation:
    """The stimulation functions of a :class:`~kestlib.Session` (``session.stim``)."""

    def __init__(self, session):
        self._session = session

    def set_waveform(
        self,
        name,
        amplitude_ua,
        pulse_width_us,
        pulse_frequency_mhz,
        pulses=SIMPLE,
        burst_frequency_mhz=SIMPLE,
    ):
        """Creates or updates the waveform ``name`` and returns the
        :class:`Waveform` in force. Raises :class:`~kestlib.WaveformError` when a
        parameter is refused; a warning code (an amplitude clipped to the
        charge-density or safety limit) becomes a :class:`~kestlib.KestWarning`.
        Any thread."""
        _pending("Stimulation.set_waveform")

    def change_waveform(
        self,
        name,
        amplitude_ua=KEEP,
        pulse_width_us=KEEP,
        pulse_frequency_mhz=KEEP,
        pulses=KEEP,
        burst_frequency_mhz=KEEP,
    ):
        """Changes a waveform, also while it runs (only what changed goes to the
        device); returns the :class:`Waveform` in force. Any thread."""
        _pending("Stimulation.change_waveform")

    def assign(self, waveform, channel):
        """Assigns the waveform named ``waveform`` to the stimulation channel
        ``channel`` of the loaded configuration. Any thread."""
        _pending("Stimulation.assign")

    def reassign(self, waveform, channel):
        """Moves an assigned waveform to another stimulation channel. Any thread."""
        _pending("Stimulation.reassign")

    def set_safety_limit(self, channel, max_amplitude_ua):
        """Sets the safety ceiling (uA) of the waveform on ``channel``; returns
        the ceiling in force. Any thread."""
        _pending("Stimulation.set_safety_limit")

    def set_pulse_width(self, pulse_width_us):
        """Sets the pulse width (us) of every waveform; returns the value in
        force. Thread-checked."""
        _pending("Stimulation.set_pulse_width")

    def stimulate(self, channel, duration_ms=None, bursts=None, delay_ms=0):
        """Starts the waveform assigned to ``channel`` after ``delay_ms``: for
        ``duration_ms`` (at most 60000; :data:`UNTIL_STOPPED`), or for ``bursts``
        bursts (at most 10000; :data:`UNTIL_STOPPED`); give one of the two.
        Returns without waiting for the device. Any thread."""
        _pending("Stimulation.stimulate")

    def stop(self, channel, timeout_ms=1000):
        """Stops stimulation on ``channel``, waiting up to ``timeout_ms``. Any thread."""
        _pending("Stimulation.stop")

    def stop_all(self, timeout_ms=1000):
        """Stops stimulation on every channel, waiting up to ``timeout_ms``. Any thread."""
        _pending("Stimulation.stop_all")

    def emergency_stop(self, timeout_ms=1000):
        """Sends the ENS's emergency stop and waits up to ``timeout_ms`` for its
        answer. Any thread, also while the API thread is inside the library."""
        _pending("Stimulation.emergency_stop")

    def free_slots(self):
        """The number of free waveform slots (of 4). Thread-checked."""
        _pending("Stimulation.free_slots")

    def is_busy(self, channel):
        """True while a waveform slot driving ``channel`` is busy. Thread-checked."""
        _pending("Stimulation.is_busy")

    def valid_amplitudes(self):
        """The valid amplitudes (uA), increasing, as a numpy int32 array. Thread-checked."""
        _pending("Stimulation.valid_amplitudes")

    def valid_pulse_widths(self):
        """The valid pulse widths (us), increasing, as a numpy int32 array. Thread-checked."""
        _pending("Stimulation.valid_pulse_widths")

    def valid_pulse_frequencies(self):
        """The valid pulse frequencies (mHz), increasing, as a numpy int32 array. Thread-checked."""
        _pending("Stimulation.valid_pulse_frequencies")

    def valid_pulse_counts(self):
        """The valid pulses per burst, increasing, as a numpy int32 array. Thread-checked."""
        _pending("Stimulation.valid_pulse_counts")
