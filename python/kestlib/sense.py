"""Sensing: the sense configuration, the stream of sample sets and the
shared-memory ring that other processes read.

A sample set is one value per configured channel, taken at one device tic
(milliseconds of device time, unsigned 32-bit, wrapping). A value is a signed
16-bit number in the device's digital units (:data:`VALUE_UNIT`): what the
ENS's sense front end measured, before any scaling to volts, which the device
does not report (docs/guide.md, "Sample values"). Blocks of sample sets are :class:`Samples`:
numpy arrays ``values`` of shape (sets, channels) and dtype int16 and ``tics``
of shape (sets,) and dtype uint32, with the channels' ``names``, the
``rate_hz`` and the ``unit``. Data rates are 250, 500 or 1000 Hz.

Channel names: the configuration file's names of its sense channels
(Sense1, ...), and for a channel without one (default sensing) "ch" and its
number counted from 1 (:func:`channel_names`).

Threads: every method of :class:`Sensing` but :meth:`Sensing.configure` and
the loss counts is thread-checked (API thread only, see :mod:`kestlib.session`).
:class:`RingReader` is for any process and thread; it calls nothing of the
library.

    s.configure("my-experiment.kcfg")                # 8 sense channels
    s.sense.configure(samples_per_packet=2, rate_hz=1000)
    s.sense.start()
    block = s.sense.read(5000, channels=8, timeout_ms=6000)
    block.values.shape                              # (5000, 8)
    s.sense.stop()
"""

from __future__ import annotations

import ctypes
import fcntl
import mmap
import os
import stat
import struct
import time
from collections import namedtuple
from typing import Optional, Sequence, Tuple

import numpy as np

from . import _library, codes
from .errors import error_for

RATES_HZ = (250, 500, 1000)
"""The data rates, by data-rate index 0, 1, 2."""
MAX_SETS_PER_CALL = 1000
"""The largest number of sample sets one library call delivers; :meth:`Sensing.read`
makes as many calls as a request needs."""
MAX_CHANNELS = 256
RING_VALUES = 258
"""Values per ring record: the channels, then the derived power value, the rest 0."""

VALUE_UNIT = "digital units"
"""The unit of a sample value: the device's signed 16-bit digital units."""


def channel_names(count: int, names: Optional[Sequence[str]] = None) -> Tuple[str, ...]:
    """The names of the first ``count`` channels: ``names[i]`` where given and
    not empty, else "ch" and the channel's number counted from 1."""
    names = tuple(names or ())
    return tuple(names[i] if i < len(names) and names[i] else f"ch{i + 1}" for i in range(count))


class Samples(tuple):
    """A block of sample sets: ``values`` (numpy int16, shape (sets, channels)),
    ``tics`` (numpy uint32, shape (sets,), ms of device time), and what they
    are: ``names`` (one per channel, :func:`channel_names`), ``rate_hz`` (sample
    sets per second, None when not known) and ``unit`` (:data:`VALUE_UNIT`),
    and per channel its ``scales`` (unit per step, unit) from the settings
    file's [SenseScale] (:attr:`unit_per_step`, :attr:`physical_units`,
    :meth:`physical`). A pair: ``values, tics = block`` works as before."""

    def __new__(
        cls,
        values: np.ndarray,
        tics: np.ndarray,
        names: Optional[Sequence[str]] = None,
        rate_hz: Optional[int] = None,
        unit: str = VALUE_UNIT,
        scales: Optional[Sequence[Tuple[float, str]]] = None,
    ):
        self = super().__new__(cls, (values, tics))
        width = values.shape[1] if getattr(values, "ndim", 0) == 2 else 0
        self.names = channel_names(width, names)
        self.rate_hz = rate_hz
        self.unit = unit
        scales = list(scales or ())[:width]
        scales += [(1.0, "DU")] * (width - len(scales))
        self.scales = tuple((float(step), str(u)) for step, u in scales)
        return self

    @property
    def unit_per_step(self) -> np.ndarray:
        """Per channel, the physical size of one digital step (float64,
        (channels,)): the settings file's [SenseScale] (docs/settings.md), 1.0
        for a channel without one. The same scale the EDF+ recordings use."""
        return np.array([step for step, _ in self.scales], dtype=np.float64)

    @property
    def physical_units(self) -> Tuple[str, ...]:
        """Per channel, the unit of :meth:`physical` ("uV"; "DU", digital
        units, for a channel without a scale)."""
        return tuple(u for _, u in self.scales)

    def physical(self) -> np.ndarray:
        """The values in their physical units (float64, (sets, channels)):
        ``values * unit_per_step``."""
        return self[0].astype(np.float64) * self.unit_per_step

    @property
    def values(self) -> np.ndarray:
        return self[0]

    @property
    def tics(self) -> np.ndarray:
        return self[1]

    def __getnewargs__(self):
        return (self[0], self[1], self.names, self.rate_hz, self.unit, self.scales)

    def __repr__(self):
        return (
            f"Samples(sets={len(self.tics)}, channels={len(self.names)}, names={self.names!r}, "
            f"rate_hz={self.rate_hz}, unit={self.unit!r})"
        )


Filters = namedtuple("Filters", "low_pass_1 low_pass_2 high_pass")
Filters.__doc__ = (
    "The sense filter settings (codes.LPF1_..., codes.LPF2_..., codes.HPF_...), or the "
    "error code of a setting that was refused."
)

SAMPLE_DTYPE = np.int16
TIC_DTYPE = np.uint32
_NO_TIC = 0xFFFFFFFF


def _lib():
    return _library.load()


def _check_block(values, tics):
    """The channel count of a (values, tics) pair the library may fill in place."""
    if not isinstance(values, np.ndarray) or not isinstance(tics, np.ndarray):
        raise TypeError("values and tics must be numpy arrays")
    if values.dtype != SAMPLE_DTYPE or values.ndim != 2:
        raise TypeError("values must be an int16 array of shape (sets, channels)")
    if tics.dtype != TIC_DTYPE or tics.ndim != 1 or len(tics) != values.shape[0]:
        raise TypeError("tics must be a uint32 array of shape (sets,) beside values")
    for a in (values, tics):
        if not a.flags.c_contiguous or not a.flags.writeable:
            raise ValueError("values and tics must be writeable and C-contiguous")
    return values.shape[1]


class Sensing:
    """The sensing functions of a :class:`~kestlib.Session` (``session.sense``)."""

    def __init__(self, session):
        self._session = session
        self._baseline = (0, 0)
        self.channels: Optional[int] = None
        """The channel count :meth:`read` takes by default: the configuration's
        number of sense channels once :meth:`kestlib.Session.configure` loaded it
        (None when unknown; it may be set)."""
        self.channel_names: Optional[Tuple[str, ...]] = None
        """The configuration file's names of its sense channels (None for
        default sensing, or when unknown); :class:`Samples` numbers the others."""
        self.rate_hz: Optional[int] = None
        """The data rate last configured (sample sets per second), or None."""
        self._scales = None

    def configure(self, samples_per_packet: int = 2, rate_hz: int = 1000) -> None:
        """Sets the sample sets per stream packet and the data rate (250, 500 or
        1000 Hz) after :meth:`kestlib.Session.configure`; channels x 2 bytes x
        ``samples_per_packet`` must stay within 2048 bytes
        (``SENSE_CONFIG_BUFFER_TOO_LARGE_ERROR``). Any thread."""
        if rate_hz not in RATES_HZ:
            raise ValueError(f"rate_hz is one of {RATES_HZ}, not {rate_hz!r}")
        _lib().checked("configureSense", int(samples_per_packet), RATES_HZ.index(rate_hz))
        self.rate_hz = int(rate_hz)

    def start(self, timeout_ms: int = 5000) -> None:
        """Starts the stream of sample sets: waits up to ``timeout_ms`` for the
        device to answer and then for its first sample set. The library reports
        success even when the stream could not start; this method checks that it
        did and raises :class:`~kestlib.MethodError`
        ``METHOD_ERROR_NOT_IN_STREAMING_MODE`` otherwise (no configuration loaded,
        the device refused or did not answer: the library's log says which). The
        loss counts :attr:`dropped` and :attr:`duplicated` count from here.
        Thread-checked."""
        lib = _lib()
        self._baseline = (self._library_dropped(), self._library_duplicated())
        self._scales = None  # the settings file may have changed
        lib.checked("startSensing", int(timeout_ms))
        if not self.is_streaming():
            raise error_for(
                codes.METHOD_ERROR_NOT_IN_STREAMING_MODE,
                "startSensing",
                "the stream did not start: load a configuration first (Session.configure), and "
                "see the library's log for the device's answer",
            )

    def stop(self, timeout_ms: int = 5000) -> None:
        """Stops the stream, waiting up to ``timeout_ms`` for the device's answer
        (0: sent at once without waiting). Sets not read by then stay in the
        library's queue: the next stream's reads return them first.
        :meth:`kestlib.Session.stop` stops a stream still running. Thread-checked."""
        _lib().checked("stopSensing", int(timeout_ms))

    def _end_stream(self, timeout_ms=1000):
        """Stops a stream that still runs (at a session's end); quiet on other threads."""
        try:
            if self.is_streaming():
                _lib().call("stopSensing", int(timeout_ms))
        except Exception:
            pass

    def is_streaming(self) -> bool:
        """True while the library is in streaming mode (between :meth:`start` and
        :meth:`stop`). Reads no sample set. Thread-checked."""
        lib = _lib()
        tic = ctypes.c_uint(0)
        room = (ctypes.c_short * RING_VALUES)()
        # Outside streaming mode the library refuses first; inside, a channel
        # count of 0 is refused before anything is taken.
        rc = lib.call("getNextSample", 0, ctypes.byref(tic), ctypes.addressof(room))
        if rc == codes.METHOD_SECOND_THREAD_ERROR:
            raise error_for(rc, "getNextSample")
        return rc != codes.METHOD_ERROR_NOT_IN_STREAMING_MODE

    def read(
        self,
        n: int,
        channels: Optional[int] = None,
        timeout_ms: int = 0,
        out: Optional[Samples] = None,
    ) -> Samples:
        """Reads up to ``n`` sample sets of ``channels`` values (1 to 256; with a
        configuration file loaded, its number of sense channels; default
        :attr:`channels`) and returns
        :class:`Samples` holding those that came, in the order the device took
        them. Waits up to ``timeout_ms`` in all for the rest (0: only what is
        waiting). The library fills the arrays in place, in calls of at most 1000
        sets, with no per-sample Python work. ``out``: a :class:`Samples` of
        arrays (int16 (m, channels), uint32 (m,), m >= n) to fill instead of new
        ones; views of them are returned. Raises
        :class:`~kestlib.MethodError` ``METHOD_ERROR_NOT_IN_STREAMING_MODE``
        outside a stream, :class:`~kestlib.SenseError` for a channel count the
        configuration does not have. Thread-checked."""
        if channels is None:
            if self.channels is None:
                raise ValueError("give channels: the configuration's channel count is not known")
            channels = self.channels
        n, channels = int(n), int(channels)
        if n < 0:
            raise ValueError("n must not be negative")
        if not 1 <= channels <= MAX_CHANNELS:
            raise ValueError(f"channels is 1 to {MAX_CHANNELS}")
        if out is None:
            values = np.empty((n, channels), dtype=SAMPLE_DTYPE)
            tics = np.empty(n, dtype=TIC_DTYPE)
        else:
            values, tics = out
            if _check_block(values, tics) != channels or len(tics) < n:
                raise ValueError(f"out must hold at least {n} sets of {channels} channels")
            values, tics = values[:n], tics[:n]
        got = self.read_into(values, tics, timeout_ms)
        return Samples(
            values[:got], tics[:got], self.channel_names, self.rate_hz, scales=self.scales(channels)
        )

    def scales(self, channels: int) -> Tuple[Tuple[float, str], ...]:
        """(unit_per_step, unit) of the first ``channels`` channels, from the
        settings file's [SenseScale] as it was at :meth:`start` (read again
        when more channels are asked for). Any thread."""
        if self._scales is None or len(self._scales) < channels:
            from .record import channel_scale  # the recording module declares the function

            self._scales = tuple(channel_scale(i)[:2] for i in range(channels))
        return self._scales[:channels]

    def read_into(self, values: np.ndarray, tics: np.ndarray, timeout_ms: int = 0) -> int:
        """Fills ``values`` (int16, (sets, channels), C-contiguous) and ``tics``
        (uint32, (sets,)) from the front with the next sample sets, waiting up to
        ``timeout_ms`` in all for them, and returns how many came. Raises as
        :meth:`read`. Thread-checked."""
        channels = _check_block(values, tics)
        if not 1 <= channels <= MAX_CHANNELS:
            raise ValueError(f"channels is 1 to {MAX_CHANNELS}")
        total = len(tics)
        lib = _lib()
        lib.used = True
        take = lib.c.getNextSampleSet
        count = ctypes.c_uint(0)
        count_ref = ctypes.byref(count)
        value_base, tic_base = values.ctypes.data, tics.ctypes.data
        row_bytes = 2 * channels
        deadline = time.monotonic() + timeout_ms / 1000.0 if timeout_ms > 0 else None
        got = 0
        while got < total:
            want = min(MAX_SETS_PER_CALL, total - got)
            count.value = want
            wait_ms = 0
            if deadline is not None:
                wait_ms = max(0, int((deadline - time.monotonic()) * 1000))
            rc = take(
                channels,
                count_ref,
                tic_base + got * 4,
                value_base + got * row_bytes,
                wait_ms,
            )
            if rc != codes.METHOD_SUCCESS_MORE_SAMPLES_AVAIL and rc != 0:
                raise _read_error(lib, rc)
            got += count.value
            if count.value < want and wait_ms == 0:
                break
        return got

    def available(self) -> int:
        """The number of sample sets waiting to be read. Thread-checked."""
        lib = _lib()
        n = ctypes.c_uint(0)
        lib.checked("getNumSamplesAvail", ctypes.byref(n))
        return n.value

    @staticmethod
    def _library_dropped():
        return _lib().call("t_getDroppedSampleCount")

    @staticmethod
    def _library_duplicated():
        return _lib().call("t_getDuplicatedSampleCount")

    @property
    def dropped(self) -> int:
        """Sample sets the device's tics show missing since the last :meth:`start`
        (a duplicated set takes one off, as the library counts). Any thread."""
        return self._library_dropped() - self._baseline[0]

    @property
    def duplicated(self) -> int:
        """Stream messages that repeated the previous tic since the last
        :meth:`start`. Any thread."""
        return self._library_duplicated() - self._baseline[1]

    def filters(self) -> Filters:
        """The filter settings in force (:class:`Filters`). Thread-checked."""
        lib = _lib()
        cells = [ctypes.c_int(0) for _ in range(3)]
        lib.checked("getFilterValues", *(ctypes.byref(c) for c in cells))
        return Filters(*(c.value for c in cells))

    def set_filters(
        self,
        low_pass_1: Optional[int] = None,
        low_pass_2: Optional[int] = None,
        high_pass: Optional[int] = None,
    ) -> Filters:
        """Sets the filters: ``codes.LPF1_50_HZ_SETTING`` ...,
        ``codes.LPF2_...``, ``codes.HPF_0_85_HZ_SETTING``, or
        ``codes.KEST_USE_DEFAULT_VALUE``; None keeps a setting. Returns the
        :class:`Filters` in force. A refused setting raises
        :class:`~kestlib.SenseError` ``SENSE_SET_FILTER_METHOD_ERROR`` with
        ``.filters`` holding the error code in its place. Thread-checked."""
        lib = _lib()
        cells = [
            ctypes.c_int(codes.KEST_KEEP_PREVIOUS_VALUE if v is None else int(v))
            for v in (low_pass_1, low_pass_2, high_pass)
        ]
        rc, debug = lib.call_watched("setFilterValues", *(ctypes.byref(c) for c in cells))
        result = Filters(*(c.value for c in cells))
        if codes.is_error(rc):
            error = error_for(rc, "setFilterValues", debug)
            error.filters = result
            raise error
        return result

    def simulate_from_file(self, path: str) -> None:
        """Tells the emulator to stream the recorded sample file ``path`` (CSV or
        NS2, docs/emulator.md; looked up as given, then in the data folder)
        instead of its synthetic signal. Raises
        :class:`~kestlib.SimulatorError` when it is not found. Thread-checked."""
        _lib().checked("configureSenseSimulationDataFromNs2File", _library.text_in(path), 0)


# What getNextSampleSet leaves in the debug string at every call, also one
# that fails: only a failure inside the library replaces it.
_READ_ENTRY_TEXT = "GetNextSampleSet Success!!"


def _read_error(lib, rc):
    # The read path makes no extra call per read: the debug string is fetched
    # only now that the read failed, and shown only when it says more.
    text = lib.debug_string()
    return error_for(rc, "getNextSampleSet", "" if text == _READ_ENTRY_TEXT else text)


# -- the shared-memory ring ------------------------------------------------

RING_NAME = "/!aaaSenseDataCircBuffer"
RING_NAME_SUFFIX_VARIABLE = "KEST_SHM_NAME_SUFFIX"
_MAGIC = b"KESTRING"
_VERSION = 2
_HEADER_BYTES = 4096
_RECORD_BYTES = 520
_NODE_BYTES = 528
# The readers' table: the ring's name + ".readers", written by readers.
_READERS_SUFFIX, _READERS_MAGIC, _READERS_TABLE_BYTES = ".readers", b"KESTRDRS", 4096
_SLEEPERS_AT, _OVERRUN_TOTAL_AT = 24, 32
_READERS_AT, _READER_SLOTS, _READER_BYTES = 256, 16, 64
# A write index further ahead of the last one accepted than twice the ring
# plus this many records a second since then, or one that goes back without a
# new producer attachment, is corruption (docs/sense-ring.md).
_PLAUSIBLE_RECORDS_PER_SECOND = 1_000_000
# What the records hold (docs/sense-ring.md): a sequence word, the channel
# count, the bytes of the name block and the data rate; the name block.
_CHANNEL_SEQUENCE_AT = 76
_CLOCK_SEQUENCE_AT = 96  # u32, then u32 points, u64 tic, i64 host ns, f64 x 3, i64
_NAMES_AT = 1280
_NAMES_CAPACITY = 4096 - _NAMES_AT

_HEADER = np.dtype(
    {
        "names": [
            "magic",
            "version",
            "header_bytes",
            "node_count",
            "record_bytes",
            "node_bytes",
            "reader_slots",
            "write_index",
            "start_index",
            "producer_pid",
            "generation",
            "ready",
        ],
        "formats": [
            "S8",
            "<u4",
            "<u4",
            "<u4",
            "<u4",
            "<u4",
            "<u4",
            "<u8",
            "<u8",
            "<u4",
            "<u4",
            "<u4",
        ],
        "offsets": [0, 8, 12, 16, 20, 24, 28, 32, 40, 56, 60, 72],
        "itemsize": _READERS_AT,
    }
)
_READER = np.dtype(
    {
        "names": ["pid", "read_index", "lost"],
        "formats": ["<u4", "<u8", "<u8"],
        "offsets": [0, 8, 16],
        "itemsize": _READER_BYTES,
    }
)
# A node: the sequence number, then the record (258 values, the tic).
_NODE = np.dtype([("seq", "<u8"), ("values", "<i2", (RING_VALUES,)), ("tic", "<u4")])
assert _NODE.itemsize == _NODE_BYTES


class CorruptRing(ValueError):
    """The ring's header holds what no producer writes: another process wrote
    it. The reader read nothing; it goes on where it was once the header is
    sound again."""


def ring_name(suffix: Optional[str] = None) -> str:
    """The ring's name for a library process with ``KEST_SHM_NAME_SUFFIX`` =
    ``suffix`` (None: this process's own value)."""
    if suffix is None:
        suffix = os.environ.get(RING_NAME_SUFFIX_VARIABLE, "")
    return RING_NAME + suffix.replace("/", "")


def _lock_byte(fd, byte):
    """A write lock on one byte that the kernel drops when the file is closed
    or the process ends (an open-file-description lock where there is one)."""
    command = getattr(fcntl, "F_OFD_SETLK", None)
    if command is None:
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, byte)
        return
    # struct flock: l_type, l_whence, l_start, l_len, l_pid (0 for OFD locks).
    fcntl.fcntl(fd, command, struct.pack("@hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, byte, 1, 0))


class RingReader:
    """Reads the sample records the library publishes in its shared-memory ring
    (docs/sense-ring.md), from this or any other process of the library's user,
    into numpy arrays. A context manager.

    Each batch is copied once, straight from the mapping into the arrays
    returned, with no per-record Python work. Every record's sequence number is
    checked before and after the copy, so a record the producer overwrote
    before or while it was copied is never returned: it is left out and counted
    in :attr:`lost`, as are records the producer overtook (the reader fell more
    than the ring's 10000 records behind). Lost records are added to the
    overrun total of the ring's readers' table and to this reader's entry
    there, which other readers see (when the table can be opened: the reader
    works without). The producer never waits for a reader.

    * ``channels``: values of each record to return (1 to 258: the configured
      channels, then the derived power value); None (the default): the channels
      the library configured, as the ring's header tells (256 before it told);
    * ``name``: the ring's name (default :func:`ring_name`, which follows
      ``KEST_SHM_NAME_SUFFIX``);
    * ``owner``: the user id the ring must belong to (default this process's);
      a ring of another user is refused (``PermissionError``), since anyone could
      plant made-up samples under the name;
    * ``from_now``: start with the next record published instead of the oldest
      one of the current producer still in the ring;
    * ``poll_ms``: how often a waiting :meth:`read` looks for new records;
    * ``spin_us``: opt-in low-latency waiting: a waiting :meth:`read` sleeps
      until ``spin_us`` before the next publish it expects (from the gaps
      between the last ones), then looks without sleeping until ``spin_us``
      after it (a bounded spin), then polls as usual. It costs about
      2 x ``spin_us`` of CPU per publish; 0 (the default) turns it off.

    The ring is mapped read-only and every size its header gives is checked
    against the object; reads raise :class:`CorruptRing` (reading nothing)
    while the header's write index cannot be the producer's (another process
    wrote it). Raises ``FileNotFoundError`` when no library process has
    created the ring yet (it does at its first session start) and
    ``ValueError`` for an object of another layout. The order of the loads that check a record relies on
    the processor keeping loads in program order (x86-64).
    """

    def __init__(
        self,
        channels: Optional[int] = None,
        name: Optional[str] = None,
        owner: Optional[int] = None,
        from_now: bool = False,
        poll_ms: float = 2.0,
        spin_us: float = 0.0,
    ):
        if channels is not None and not 1 <= int(channels) <= RING_VALUES:
            raise ValueError(f"channels is 1 to {RING_VALUES}")
        self._channels = None if channels is None else int(channels)
        self.name = name or ring_name()
        self.poll_s = max(0.0, poll_ms / 1000.0)
        self.spin_s = max(0.0, spin_us / 1e6)
        self._period = self._arrival = self._late = 0.0
        self._caught = False
        self.lost = 0
        self._fd = self._readers_fd = -1
        self._map = self._readers_map = None
        self._header = self._readers = self._nodes = None
        self.slot = -1
        path = "/dev/shm/" + self.name.lstrip("/")
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError as e:
            raise FileNotFoundError(
                e.errno,
                f"no sample ring {self.name} yet: a KestLib program creates it at its first "
                "session start, so start one first (a Session in another process, kest session "
                "--sim --hold 60, kest stream --sim ...), as this user and with the same "
                f"{RING_NAME_SUFFIX_VARIABLE}",
                path,
            ) from None
        want = os.geteuid() if owner is None else int(owner)
        try:
            st = os.fstat(fd)
            if st.st_uid != want:
                raise PermissionError(f"{self.name} belongs to user {st.st_uid}, not {want}")
            if not stat.S_ISREG(st.st_mode) or st.st_size < _HEADER_BYTES:
                raise ValueError(f"{self.name} is not a sample ring")
            # Read-only: nothing this reader does can change the ring.
            self._map = mmap.mmap(fd, st.st_size, prot=mmap.PROT_READ)
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd
        try:
            self._attach(st.st_size, from_now)
            self._join_readers(path + _READERS_SUFFIX, want)
        except BaseException:
            self.close()
            raise

    def _attach(self, size, from_now):
        h = np.ndarray((), dtype=_HEADER, buffer=self._map)
        self._header = h
        # Each size is read once and checked against the object's.
        node_count = int(h["node_count"])
        if (
            bytes(h["magic"]) != _MAGIC
            or int(h["ready"]) != 1
            or int(h["version"]) != _VERSION
            or int(h["header_bytes"]) != _HEADER_BYTES
            or int(h["record_bytes"]) != _RECORD_BYTES
            or int(h["node_bytes"]) != _NODE_BYTES
            or node_count == 0
            or _HEADER_BYTES + node_count * _NODE_BYTES > size
        ):
            raise ValueError(f"{self.name} does not hold a sample ring of layout {_VERSION}")
        self.node_count = node_count
        self._nodes = np.ndarray(
            (node_count,), dtype=_NODE, buffer=self._map, offset=_HEADER_BYTES
        )
        # The newest record published must be in its node (a write index
        # beyond the records is corruption); looked at again when the producer
        # may just have moved on.
        for _ in range(8):
            w = int(h["write_index"])
            start = int(h["start_index"])
            if start <= w and (w == start or int(self._nodes["seq"][(w - 1) % node_count]) == 2 * w):
                break
        else:
            raise ValueError(
                f"{self.name} does not hold a sample ring of layout {_VERSION} (its write index "
                "is not the producer's)"
            )
        self._seen, self._seen_at = w, time.monotonic()
        self._generation = int(h["generation"])
        self.next = w if from_now else max(start, w - node_count if w > node_count else 0)

    def _join_readers(self, path, owner):
        """An entry of the readers' table, when it can be had (optional: the
        table may be missing or not writable for this user)."""
        try:
            fd = os.open(path, os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            return
        st = os.fstat(fd)
        if st.st_uid != owner or st.st_size != _READERS_TABLE_BYTES:
            os.close(fd)
            return
        m = mmap.mmap(fd, _READERS_TABLE_BYTES)
        if m[0:8] != _READERS_MAGIC:
            m.close()
            os.close(fd)
            return
        self._readers_fd, self._readers_map = fd, m
        self._readers = np.ndarray(
            (_READER_SLOTS,), dtype=_READER, buffer=m, offset=_READERS_AT
        )
        for s in range(_READER_SLOTS):
            try:
                _lock_byte(fd, 1 + s)
            except OSError:
                continue
            table = self._readers
            table["read_index"][s] = self.next
            table["lost"][s] = 0
            table["pid"][s] = os.getpid()
            self.slot = s
            break

    def _write_index(self):
        """The header's write index, checked against the last one accepted."""
        w = int(self._header["write_index"])
        seen = self._seen
        if seen <= w <= seen + 2 * self.node_count:
            if w != seen:
                self._seen, self._seen_at = w, time.monotonic()
            return w
        now = time.monotonic()
        generation = int(self._header["generation"])
        if generation != self._generation:
            start = int(self._header["start_index"])
            if start <= w:  # another producer attached: its records, from its first
                self._generation, self._seen, self._seen_at = generation, w, now
                n = self.node_count
                self.next = max(start, w - n if w > n else 0)
                return w
        if w > seen and w - seen <= 2 * self.node_count + (now - self._seen_at) * (
            _PLAUSIBLE_RECORDS_PER_SECOND
        ):
            self._seen, self._seen_at = w, now
            return w
        raise CorruptRing(
            f"the ring's write index {w} cannot follow the {seen} read before: another "
            "process wrote the ring's header"
        )

    def channel_info(self) -> Tuple[int, Tuple[str, ...], int]:
        """(count, names, rate_hz) as the library published them in the ring's
        header: the configured channels (0 before it told), the configuration
        file's names of them (none for default sensing), and the sample sets
        per second (0 when not told). Retried while the library writes them."""
        m = self._map
        for _ in range(10000):
            (before,) = struct.unpack_from("<I", m, _CHANNEL_SEQUENCE_AT)
            if before & 1:
                continue
            count, size, rate = struct.unpack_from("<III", m, _CHANNEL_SEQUENCE_AT + 4)
            block = bytes(m[_NAMES_AT : _NAMES_AT + min(size, _NAMES_CAPACITY)])
            if struct.unpack_from("<I", m, _CHANNEL_SEQUENCE_AT)[0] == before:
                names = tuple(n.decode("ascii", "replace") for n in block.split(b"\0")[:-1])
                return count, names, rate
        return 0, (), 0

    def clock_fit(self) -> Optional[dict]:
        """The library's mapping of tics to this host's clock (CLOCK_MONOTONIC,
        as ``time.clock_gettime_ns(time.CLOCK_MONOTONIC)``), from the ring's
        header, or None before it fitted one: a dict of ``tic``, ``host_ns``,
        ``ns_per_tic``, ``skew_ppm``, ``jitter_ns``, ``points`` and
        ``realtime_minus_monotonic_ns``. :meth:`host_ns_for_tic` applies it."""
        m = self._map
        for _ in range(10000):
            (before,) = struct.unpack_from("<I", m, _CLOCK_SEQUENCE_AT)
            if before & 1:
                continue
            points, tic, host, per_tic, skew, jitter, wall = struct.unpack_from(
                "<IQqdddq", m, _CLOCK_SEQUENCE_AT + 4
            )
            if struct.unpack_from("<I", m, _CLOCK_SEQUENCE_AT)[0] == before:
                if points == 0:
                    return None
                return {"tic": tic, "host_ns": host, "ns_per_tic": per_tic, "skew_ppm": skew,
                        "jitter_ns": jitter, "points": points,
                        "realtime_minus_monotonic_ns": wall}
        return None

    def host_ns_for_tic(self, tic: int) -> Optional[int]:
        """When the set with this (32-bit) tic was taken, on this host's
        monotonic clock, by :meth:`clock_fit`; None without a fit."""
        fit = self.clock_fit()
        if fit is None:
            return None
        delta = ((int(tic) - fit["tic"]) + (1 << 31)) % (1 << 32) - (1 << 31)
        return fit["host_ns"] + round(delta * fit["ns_per_tic"])

    @property
    def channels(self) -> int:
        """The values of each record :meth:`read` returns: as given, else the
        channels the library configured (256 before it told)."""
        if self._channels is not None:
            return self._channels
        count = self.channel_info()[0]
        return count if 0 < count <= RING_VALUES else MAX_CHANNELS

    @property
    def channel_names(self) -> Tuple[str, ...]:
        """The names of the :attr:`channels` returned (:func:`channel_names`)."""
        return channel_names(self.channels, self.channel_info()[1])

    @property
    def pending(self) -> int:
        """Records published and not read yet (at most the ring's size)."""
        w = self._write_index()
        return min(w - self.next, self.node_count) if w > self.next else 0

    @property
    def ring_overruns(self) -> int:
        """The overrun total of the ring's readers' table: records lost by all
        its readers together, as they reported them (0 without the table)."""
        m = self._readers_map
        return struct.unpack_from("<Q", m, _OVERRUN_TOTAL_AT)[0] if m is not None else 0

    @property
    def producer_pid(self) -> int:
        """The process id of the library process writing the ring, 0 when none is."""
        return int(self._header["producer_pid"])

    def read(self, max_sets: int = MAX_SETS_PER_CALL, timeout_ms: int = 0) -> Samples:
        """The records published since the last read, at most ``max_sets``, as
        :class:`Samples` (values: the first :attr:`channels` values of each
        record). When none is pending, waits up to ``timeout_ms`` for some."""
        n = self._ready(int(max_sets), timeout_ms)
        count, names, rate = self.channel_info()
        width = self._channels or (count if 0 < count <= RING_VALUES else MAX_CHANNELS)
        values = np.empty((n, width), dtype=SAMPLE_DTYPE)
        tics = np.empty(n, dtype=TIC_DTYPE)
        got = self._take(values, tics)
        return Samples(values[:got], tics[:got], names, rate or None)

    def read_into(self, values: np.ndarray, tics: np.ndarray, timeout_ms: int = 0) -> int:
        """Fills ``values`` (int16, (sets, channels <= 258)) and ``tics`` (uint32,
        (sets,)) from the front with the next records, waiting up to
        ``timeout_ms`` when none is pending; returns how many it filled."""
        channels = _check_block(values, tics)
        if not 1 <= channels <= RING_VALUES:
            raise ValueError(f"channels is 1 to {RING_VALUES}")
        n = self._ready(len(tics), timeout_ms)
        return self._take(values[:n], tics[:n])

    def _ready(self, limit, timeout_ms):
        """How many records to take (at most ``limit``), after waiting for some."""
        if limit <= 0:
            return 0
        pending = self.pending
        if pending == 0 and timeout_ms > 0:
            deadline = time.monotonic() + timeout_ms / 1000.0
            spun = self.spin_s > 0
            if spun:
                pending = self._spin_for_publish(deadline)
            while pending == 0:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                time.sleep(min(self.poll_s, left))
                pending = self.pending
            if spun and pending and not self._caught:
                # Found by a poll: the publish came some time before; taking it
                # as spin_us earlier moves the next window towards it.
                self._note_arrival(time.monotonic() - self.spin_s)
        return min(pending, limit)

    def _spin_for_publish(self, deadline):
        """The low-latency wait (``spin_us``): sleeps until just before the
        publish expected next, then looks without sleeping for a bounded time."""
        now = time.monotonic()
        begin, until = now, now + self.spin_s
        if self._period > 0 and self._arrival > 0:
            expected = self._arrival + self._period
            while expected + self.spin_s < now:
                expected += self._period
            begin, until = expected - self.spin_s, expected + self.spin_s
        begin, until = min(begin, deadline), min(until, deadline)
        self._caught = False
        if begin - self._late > now:
            # A sleep ends late by about what the last ones did (timer
            # slack): it is asked to end that much earlier.
            time.sleep(begin - self._late - now)
            late = time.monotonic() - (begin - self._late)
            if 0 < late < 0.001:
                self._late += (late - self._late) / (2 if late > self._late else 32)
            if self.pending:
                self._note_arrival(time.monotonic() - self.spin_s)
                self._caught = True
                return self.pending
        pending = self.pending
        while pending == 0 and time.monotonic() < until:
            pending = self.pending
        if pending:
            self._note_arrival(time.monotonic())
            self._caught = True
        return pending

    def _note_arrival(self, now):
        if self._arrival > 0 and 0 < now - self._arrival < 1.0:
            gap = now - self._arrival
            self._period = self._period + (gap - self._period) / 8 if self._period else gap
        self._arrival = now

    def _take(self, values, tics):
        """Copies up to len(tics) records into the arrays; returns how many are data."""
        want = len(tics)
        w = self._write_index()
        if want == 0 or self.next >= w:
            return 0
        lost = 0
        if w - self.next > self.node_count:  # overtaken by the producer
            skipped = w - self.next - self.node_count
            lost += skipped
            self.next += skipped
        left = min(w - self.next, want)
        channels = values.shape[1]
        seqs, vals, ticks = self._nodes["seq"], self._nodes["values"], self._nodes["tic"]
        out, r = 0, self.next
        while left > 0:
            at = r % self.node_count
            n = min(left, self.node_count - at)
            end = at + n
            before = seqs[at:end].copy()
            values[out : out + n] = vals[at:end, :channels]
            tics[out : out + n] = ticks[at:end]
            # Complete (2r + 2) before the copy and unchanged after it.
            good = before == np.arange(2 * r + 2, 2 * (r + n) + 2, 2, dtype=np.uint64)
            good &= seqs[at:end] == before
            kept = n
            if not good.all():
                keep = np.flatnonzero(good)
                kept = len(keep)
                values[out : out + kept] = values[out : out + n][keep]
                tics[out : out + kept] = tics[out : out + n][keep]
                lost += n - kept
            out += kept
            r += n
            left -= n
        self.next = r
        if self.slot >= 0:
            self._readers["read_index"][self.slot] = r
        if lost:
            self._count_lost(lost)
        return out

    def _count_lost(self, n):
        self.lost += n
        m = self._readers_map
        if m is None:
            return
        # Readers in other processes add to the same words; without atomic
        # additions here a concurrent addition can be missed (the count is a report).
        total = struct.unpack_from("<Q", m, _OVERRUN_TOTAL_AT)[0]
        struct.pack_into("<Q", m, _OVERRUN_TOTAL_AT, total + n)
        if self.slot >= 0:
            table = self._readers
            table["lost"][self.slot] = int(table["lost"][self.slot]) + n

    def close(self) -> None:
        """Frees this reader's entry of the reader table and unmaps the ring."""
        if self.slot >= 0 and self._readers is not None:
            self._readers["pid"][self.slot] = 0
        self.slot = -1
        # The arrays hold the mappings' buffers: drop them before unmapping.
        self._header = self._readers = self._nodes = None
        if self._readers_map is not None:
            self._readers_map.close()
            self._readers_map = None
        if self._readers_fd >= 0:
            os.close(self._readers_fd)
            self._readers_fd = -1
        if self._map is not None:
            self._map.close()
            self._map = None
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass
