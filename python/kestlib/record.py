"""EDF+ recordings of the sense stream, written by the library as the stream
arrives (docs/recording-files.md, "EDF+ recordings"): one signal per sense
channel, a "Status" signal, annotations, and the JSON Lines sidecar
``FILE.events.jsonl`` with every event's full parameters. The files open in
MNE (``mne.io.read_raw_edf``) and EDFbrowser.

    with Session(simulator=True, config="my.kcfg") as s:
        s.sense.configure(samples_per_packet=2, rate_hz=1000)
        with s.record("run.edf") as rec:
            s.sense.start()
            ...                           # stimulate, s.marker("eyes closed")
            s.sense.stop()
        print(rec.status)                 # files, sets, filled, annotations

Threads: :meth:`Recording.start` and :meth:`Recording.stop` are thread-checked
(the API thread); :attr:`Recording.status` and :func:`marker` any thread.
"""

from __future__ import annotations

import ctypes
import os
from collections import namedtuple
from typing import Union

from . import _library, codes
from .errors import check, error_for

OVERWRITE = 1
"""kest_record_start's flag: write over an existing file and sidecar."""
STATES = ("idle", "waiting", "recording", "failed")
"""RecordingStatus.state: no recording runs; started and waiting for a stream;
a file is written; a write failed (see last_error)."""


class _Status(ctypes.Structure):
    _fields_ = [
        ("state", ctypes.c_int),
        ("files", ctypes.c_int),
        ("setsWritten", ctypes.c_longlong),
        ("setsFilled", ctypes.c_longlong),
        ("annotationsWritten", ctypes.c_longlong),
        ("annotationsDropped", ctypes.c_longlong),
    ]


RecordingStatus = namedtuple(
    "RecordingStatus",
    "state files sets_written sets_filled annotations_written annotations_dropped "
    "current_file last_error",
)
RecordingStatus.__doc__ = (
    "What a recording did: state (one of STATES), EDF+ files opened, sample sets written "
    "(filled ones included), sets filled after a loss, annotations written and dropped (those "
    "that did not fit; the sidecar has them), the file written now and why it stopped by itself."
)


def _lib():
    lib = _library.load()
    _declare(lib)
    return lib


def _declare(lib):
    if getattr(lib, "_record_declared", False):
        return
    p_text = ctypes.POINTER(ctypes.c_char_p)
    for name, args in {
        "kest_record_start": [ctypes.c_char_p, ctypes.c_int, ctypes.c_int],
        "kest_record_stop": [],
        "kest_record_status": [ctypes.POINTER(_Status), p_text, p_text],
        "kest_senseChannelScale": [ctypes.c_int, ctypes.POINTER(ctypes.c_double), p_text],
    }.items():
        fn = getattr(lib.c, name)
        fn.argtypes, fn.restype = args, ctypes.c_int
    lib._record_declared = True


def status() -> RecordingStatus:
    """The running (or last) recording's :class:`RecordingStatus`. A write
    failure not reported before raises once (the recording stopped). Any thread."""
    lib = _lib()
    s = _Status()
    current, error = ctypes.c_char_p(), ctypes.c_char_p()
    rc, debug = lib.call_watched(
        "kest_record_status", ctypes.byref(s), ctypes.byref(current), ctypes.byref(error)
    )
    check(rc, "kest_record_status", debug, stacklevel=3)
    return RecordingStatus(
        STATES[s.state] if 0 <= s.state < len(STATES) else str(s.state),
        s.files,
        s.setsWritten,
        s.setsFilled,
        s.annotationsWritten,
        s.annotationsDropped,
        _library.text_out(current),
        _library.text_out(error),
    )


def marker(text: str, code: int = 0) -> None:
    """Puts a marker into the sample stream: a recording sets status bit 7 at
    the next set and writes the annotation "marker: TEXT" (cut to 40 bytes;
    the sidecar keeps all of it and the code). Any thread."""
    _lib().checked("kest_marker", _library.text_in(text), int(code))


def channel_scale(channel: int):
    """(unit_per_step, unit, physical) of sense channel ``channel`` (from 0)
    from the settings file's [SenseScale]: (0.195, "uV", True), or (1.0, "DU",
    False) when the channel stays in digital units. Any thread."""
    lib = _lib()
    step, unit = ctypes.c_double(), ctypes.c_char_p()
    rc, debug = lib.call_watched(
        "kest_senseChannelScale", int(channel), ctypes.byref(step), ctypes.byref(unit)
    )
    if rc not in (0, codes.INI_FILE_PARAMETER_NOT_FOUND_ERROR):
        raise error_for(rc, "kest_senseChannelScale", debug)
    return step.value, _library.text_out(unit), rc == 0


class Recording:
    """An EDF+ recording into ``path`` (a .edf file; later files of the same
    recording are PATH-002.edf, ...) and its sidecar ``path + ".events.jsonl"``;
    a context manager that starts it on entry and stops it on exit.

    ``overwrite``: write over existing files (else an existing file is
    refused). ``annotations_per_second``: the rate of annotations each file must
    hold (0: 10)."""

    def __init__(
        self,
        path: Union[str, os.PathLike],
        overwrite: bool = False,
        annotations_per_second: int = 0,
    ):
        self.path = os.fspath(path)
        self.sidecar = self.path + ".events.jsonl"
        self.overwrite = bool(overwrite)
        self.annotations_per_second = int(annotations_per_second)
        self.final_status = None
        self.started = False

    def start(self) -> "Recording":
        """Starts the recording; it records from the next sample set on (the
        stream that runs now, or the next one). Raises
        :class:`~kestlib.MethodError` for a path that is refused (its folder
        missing or not writable, a file that exists, not .edf) or when a
        recording runs already. Thread-checked."""
        _lib().checked(
            "kest_record_start",
            _library.text_in(self.path),
            OVERWRITE if self.overwrite else 0,
            self.annotations_per_second,
            stacklevel=3,
        )
        self.started = True
        self.final_status = None
        return self

    def stop(self) -> RecordingStatus:
        """Ends the recording (the open file is completed) and returns its
        final :class:`RecordingStatus`; raises when a write had failed.
        Thread-checked."""
        lib = _lib()
        self.started = False
        rc, debug = lib.call_watched("kest_record_stop")
        self.final_status = status_after_stop = self._status_quietly()
        check(rc, "kest_record_stop", debug, stacklevel=3)
        return status_after_stop

    @property
    def status(self) -> RecordingStatus:
        """The recording's :class:`RecordingStatus` (after :meth:`stop`, the final one)."""
        return self.final_status if self.final_status is not None else status()

    @staticmethod
    def _status_quietly():
        try:
            return status()
        except Exception:  # the stop's own result is the one to report
            return None

    def __enter__(self) -> "Recording":
        # Session.record() hands it over started already.
        return self if self.started else self.start()

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self.stop()
        else:
            try:
                self.stop()
            except Exception:  # the block's own exception is the one to see
                pass
        return False


__all__ = [
    "OVERWRITE",
    "STATES",
    "Recording",
    "RecordingStatus",
    "channel_scale",
    "marker",
    "status",
]
