"""Sensing: the sense configuration, the stream of sample sets and the
shared-memory ring that other processes read.

A sample set is one value (signed 16-bit, device units) per configured
channel, taken at one device tic (milliseconds of device time, unsigned
32-bit, wrapping). Blocks of sample sets are numpy arrays: ``values`` of shape
(sets, channels) and dtype int16, ``tics`` of shape (sets,) and dtype uint32.
Data rates are 250, 500 or 1000 Hz.

Threads: every method of :class:`Sensing` except :meth:`Sensing.configure` is
thread-checked (API thread only, see :mod:`kestlib.session`).
:class:`RingReader` is for another process and calls nothing of the library.

This release defines the interface; the calls raise NotImplementedError until
the library's sensing functions are driven from Python.
"""

from collections import namedtuple

import numpy as np

RATES_HZ = (250, 500, 1000)
"""The data rates, by data-rate index 0, 1, 2."""
MAX_SETS_PER_CALL = 1000
"""The largest number of sample sets one library call delivers; :meth:`Sensing.read`
makes as many calls as a request needs."""
MAX_CHANNELS = 256

Samples = namedtuple("Samples", "values tics")
Samples.__doc__ = (
    "A block of sample sets: values (numpy int16, shape (sets, channels)) and tics "
    "(numpy uint32, shape (sets,), ms of device time)."
)

Filters = namedtuple("Filters", "low_pass_1 low_pass_2 high_pass")
Filters.__doc__ = "The sense filter settings (codes.LPF1_..., codes.LPF2_..., codes.HPF_...)."

SAMPLE_DTYPE = np.int16
TIC_DTYPE = np.uint32


def _pending(what):
    raise NotImplementedError(
        f"{what} is not available yet: this kestlib release does not drive the library's "
        "sensing functions"
    )


class Sensing:
    """The sensing functions of a :class:`~kestlib.Session` (``session.sense``)."""

    def __init__(self, session):
        self._session = session

    def configure(self, samples_per_packet, rate_hz=1000):
        """Sets the samples per stream packet and the data rate (250, 500 or
        1000 Hz) after a configuration was loaded; channels x 2 bytes x
        samples per packet must stay within 2048 bytes. Any thread."""
        _pending("Sensing.configure")

    def start(self, timeout_ms=5000):
        """Starts the stream of sample sets, waiting up to ``timeout_ms``. Thread-checked."""
        _pending("Sensing.start")

    def stop(self, timeout_ms=5000):
        """Stops the stream, waiting up to ``timeout_ms``. Thread-checked."""
        _pending("Sensing.stop")

    def read(self, n, channels, timeout_ms=0, out=None):
        """Reads up to ``n`` sample sets of ``channels`` channels (1 to 256) and
        returns :class:`Samples` holding as many as came, waiting up to
        ``timeout_ms`` in all for the rest. The arrays are filled in place by
        the library (in calls of at most 1000 sets, no per-sample Python work);
        ``out`` may be a :class:`Samples` of arrays to fill (shapes (n,
        channels) and (n,)), of which views are returned. Thread-checked."""
        _pending("Sensing.read")

    def read_into(self, values, tics, timeout_ms=0):
        """Fills ``values`` (int16, (sets, channels), C-contiguous) and ``tics``
        (uint32, (sets,)) and returns the number of sets delivered. Thread-checked."""
        _pending("Sensing.read_into")

    def available(self):
        """The number of sample sets waiting to be read. Thread-checked."""
        _pending("Sensing.available")

    @property
    def dropped(self):
        """Sample sets the stream lost since the session started (count)."""
        _pending("Sensing.dropped")

    @property
    def duplicated(self):
        """Sample sets the stream delivered twice since the session started (count)."""
        _pending("Sensing.duplicated")

    def filters(self):
        """The filter settings in force (:class:`Filters`). Thread-checked."""
        _pending("Sensing.filters")

    def set_filters(self, low_pass_1=None, low_pass_2=None, high_pass=None):
        """Sets the filters (None keeps a setting); returns the :class:`Filters`
        in force. Thread-checked."""
        _pending("Sensing.set_filters")

    def simulate_from_file(self, path):
        """Tells the emulator to stream the recorded sample file ``path`` (CSV or
        NS2, docs/emulator.md) instead of its synthetic signal. Thread-checked."""
        _pending("Sensing.simulate_from_file")


class RingReader:
    """Reads the library's shared-memory ring of sample records from another
    process into numpy arrays: one copy per batch straight from the mapping,
    records overwritten meanwhile never returned as data, the ring's overrun
    counter followed. A context manager.

    ``channels``: how many values of each record to return (1 to 256)."""

    def __init__(self, channels, name=None):
        self.channels = channels
        self.name = name
        _pending("RingReader")

    def read(self, max_sets=MAX_SETS_PER_CALL):
        """The records written since the last read, at most ``max_sets``, as
        :class:`Samples`."""
        _pending("RingReader.read")

    @property
    def overruns(self):
        """Records the reader lost because the writer overtook it (count)."""
        _pending("RingReader.overruns")

    def close(self):
        """Unmaps the ring."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
