"""Finding and loading libKestLib.so.

Loading calls no function of the library: dlopen runs no export, and the
version is read from the file (its SONAME and its versioned file name), so
loading never makes the loading thread the API thread (see :mod:`kestlib`).
"""

from __future__ import annotations

import ctypes
import os
import pathlib
import re
import struct
import threading
import warnings
from typing import Callable, Optional, Tuple

from . import codes
from .errors import LibraryError, check

LIBRARY_NAME = "libKestLib.so"
LIBRARY_PATH_VARIABLE = "KEST_LIB_PATH"
SONAME = f"{LIBRARY_NAME}.{codes.API_VERSION[0]}"

_PACKAGE_DIR = pathlib.Path(__file__).resolve().parent


def _candidates():
    """(description, path or loader name) in the order they are tried."""
    explicit = os.environ.get(LIBRARY_PATH_VARIABLE)
    if explicit:
        p = pathlib.Path(explicit)
        if p.is_dir():
            found = [p / SONAME, p / LIBRARY_NAME]
            p = next((f for f in found if f.exists()), found[0])
        return [(f"${LIBRARY_PATH_VARIABLE}", p)]
    out = []
    # Beside the package (a bundled copy).
    for name in (SONAME, LIBRARY_NAME):
        if (_PACKAGE_DIR / name).exists():
            out.append(("beside the package", _PACKAGE_DIR / name))
            break
    # The build tree, when the package runs from a source checkout.
    root = _PACKAGE_DIR.parent.parent
    if (root / "include" / "kestlib.h").exists():
        for build in ("release", "debug"):
            lib = root / "build" / build / "bin" / LIBRARY_NAME
            if lib.exists():
                out.append((f"the build tree build/{build}", lib))
    # The prefix this package is installed in: <prefix>/lib/python3/dist-packages/kestlib.
    parents = tuple(_PACKAGE_DIR.parents)
    if len(parents) > 2 and (parents[2] / SONAME).exists():
        out.append(("the prefix of the package", parents[2] / SONAME))
    # Installed: the dynamic loader's search (ld.so.cache, LD_LIBRARY_PATH).
    out.append(("installed", SONAME))
    return out


def elf_soname(path):
    """The DT_SONAME of an ELF shared object, or None. Reads the file only."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF":
        return None
    is64, little = data[4] == 2, data[5] == 1
    e = "<" if little else ">"
    if is64:
        (shoff,) = struct.unpack_from(e + "Q", data, 0x28)
        shentsize, shnum = struct.unpack_from(e + "HH", data, 0x3A)
        sh_fmt, dyn_fmt = e + "IIQQQQIIQQ", e + "qQ"
    else:
        (shoff,) = struct.unpack_from(e + "I", data, 0x20)
        shentsize, shnum = struct.unpack_from(e + "HH", data, 0x2E)
        sh_fmt, dyn_fmt = e + "IIIIIIIIII", e + "iI"
    sections = [struct.unpack_from(sh_fmt, data, shoff + i * shentsize) for i in range(shnum)]
    for sec in sections:
        if sec[1] != 6:  # SHT_DYNAMIC
            continue
        offset, size, link = sec[4], sec[5], sec[6]
        strtab = sections[link][4]
        step = struct.calcsize(dyn_fmt)
        for pos in range(offset, offset + size, step):
            tag, val = struct.unpack_from(dyn_fmt, data, pos)
            if tag == 0:
                break
            if tag == 14:  # DT_SONAME
                end = data.index(b"\0", strtab + val)
                return data[strtab + val : end].decode("ascii", "replace")
    return None


def file_version(path):
    """(major, minor, build) from a file name libKestLib.so.M.m.b, else None."""
    m = re.search(r"\.so\.(\d+)\.(\d+)\.(\d+)$", os.path.realpath(path))
    return tuple(int(x) for x in m.groups()) if m else None


def _loaded_path(handle_name):
    """The file the dynamic loader mapped for a library loaded by name."""
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                path = line.rstrip("\n").split(None, 5)[-1]
                if os.path.basename(path).startswith(LIBRARY_NAME):
                    return path
    except OSError:
        pass
    return handle_name


class Library:
    """The loaded libKestLib.so with the prototypes of the functions the
    package calls. ``path``: the file; ``found_by``: where it was found;
    ``soname``; ``version``: (major, minor, build) from the file name, or None
    when the name carries none; ``c``: the ctypes handle."""

    def __init__(self, c, path, found_by):
        self.c = c
        self.path = path
        self.found_by = found_by
        self.soname = elf_soname(path)
        self.version = file_version(path)
        self._declare()

    def _declare(self):
        c_int, p_int = ctypes.c_int, ctypes.POINTER(ctypes.c_int)
        c_uint, p_uint = ctypes.c_uint, ctypes.POINTER(ctypes.c_uint)
        text, buffer = ctypes.c_char_p, ctypes.c_void_p
        p_text = ctypes.POINTER(ctypes.c_char_p)
        waveform = [text, p_int, p_int, p_int, p_int, p_int]
        table = {
            "getLastDebugString": ([], ctypes.c_char_p),
            "startEnsCommunicationSession": ([c_int, c_int, c_int, c_int], c_int),
            "stopEnsCommunicationSession": ([c_int], c_int),
            "configureExperiment": ([ctypes.c_char_p], c_int),
            "getConfigFileVersion": ([p_text], c_int),
            "getExperimentId": ([p_text], c_int),
            "getSubjectId": ([p_text], c_int),
            "getSoftwareVersion": ([p_int, p_int, p_int], c_int),
            "getFirmwareVersion": ([p_int, p_int, p_int], c_int),
            "configureDiagnosticOutput": ([c_int], c_int),
            "getConfigurableConstantValue": ([ctypes.c_char_p, p_text], c_int),
            "getReturnValueString": ([c_int, p_text], c_int),
            "configureEnsPortNumber": ([c_int], c_int),
            "configureEnsSimulatorOptions": ([c_int, c_int], c_int),
            "stopEnsSimulator": ([], c_int),
            # Stimulation
            "setSafetyMaxAmplitudeLimit": ([text, p_int], c_int),
            "performEmergencyStop": ([c_int], c_int),
            "setWaveformName": (waveform, c_int),
            "changeWaveform": (waveform, c_int),
            "assignWaveformToChannel": ([text, text], c_int),
            "changeWaveformAssignment": ([text, text], c_int),
            "setPulseWidth": ([p_int], c_int),
            "stimulateForDuration": ([text, c_int, c_int], c_int),
            "stimulateForNumBursts": ([text, c_int, c_int], c_int),
            "stopStim": ([text, c_int], c_int),
            "stopAllStim": ([c_int], c_int),
            "getValidAmplitudeValues": ([c_int, buffer], c_int),
            "getValidPulseWidthValues": ([c_int, buffer], c_int),
            "getValidPulseFrequencyValues": ([c_int, buffer], c_int),
            "getValidNumPulseValues": ([c_int, buffer], c_int),
            "numWaveformsAvailable": ([p_int], c_int),
            "isBusy": ([text, p_int], c_int),
            # Sensing
            "configureSense": ([c_int, c_int], c_int),
            "startSensing": ([c_int], c_int),
            "stopSensing": ([c_int], c_int),
            "getNextSample": ([c_int, p_uint, buffer], c_int),
            "getNextSampleSet": ([c_int, p_uint, buffer, buffer, c_uint], c_int),
            "getNumSamplesAvail": ([p_uint], c_int),
            "setFilterValues": ([p_int, p_int, p_int], c_int),
            "getFilterValues": ([p_int, p_int, p_int], c_int),
            "configureSenseSimulationDataFromNs2File": ([text, c_int], c_int),
            "t_getDroppedSampleCount": ([], c_int),
            "t_getDuplicatedSampleCount": ([], c_int),
            # kestlib_ext.h
            "kest_result_name": ([c_int, p_text], c_int),
            "kest_reloadExperiment": ([ctypes.c_char_p], c_int),
            "kest_publish_start": ([ctypes.c_char_p], c_int),
            "kest_publish_stop": ([], c_int),
            "kest_publish_status": ([buffer], c_int),
            "kest_marker": ([ctypes.c_char_p, ctypes.c_longlong], c_int),
            "kest_host_time_for_tic": ([c_uint, ctypes.POINTER(ctypes.c_longlong)], c_int),
            "kest_getStreamGapCounts": ([p_uint, p_uint], c_int),
        }
        for name, (args, res) in table.items():
            try:
                fn = getattr(self.c, name)
            except AttributeError:
                raise LibraryError(
                    f"{self.path} has no function {name}: not a libKestLib"
                ) from None
            fn.argtypes, fn.restype = args, res
        self.used = False
        self.last_debug = None

    def call(self, name: str, *args) -> int:
        """Calls a C function and returns its int result code unchecked."""
        self.used = True
        return getattr(self.c, name)(*args)

    def debug_string(self) -> str:
        """The library's last debug string (any thread)."""
        raw = self.c.getLastDebugString()
        text = raw.decode("ascii", "replace") if raw else ""
        self.last_debug = text
        return text

    def call_watched(self, name: str, *args) -> Tuple[int, Callable[[], str]]:
        """Calls a C function and returns its result code with a callable that
        gives the debug string the call left when the call changed it, else ""
        (many functions leave it alone when they fail, and its text then
        belongs to an earlier call)."""
        before = self.debug_string()
        rc = self.call(name, *args)
        # A call refused by the thread rule did nothing, so wrote nothing either.
        always = name in _ALWAYS_REPORTING and rc != codes.METHOD_SECOND_THREAD_ERROR
        return rc, lambda: self.debug_changed_since(before, always=always)

    def debug_changed_since(self, before: Optional[str], always: bool = False) -> str:
        """The debug string when it is not ``before`` (the text last fetched
        when None), else "" (``always``: the text in any case)."""
        previous = self.last_debug if before is None else before
        text = self.debug_string()
        return text if always or text != previous else ""

    def checked(self, name: str, *args, stacklevel: int = 4, hint: Optional[str] = None) -> int:
        """Calls a C function; raises its family's exception for an error code,
        warns for a warning code, and returns the code otherwise. The
        exception shows the debug string only when the call changed it."""
        rc, debug = self.call_watched(name, *args)
        return check(rc, name, debug, stacklevel=stacklevel, hint=hint)


# Functions that always write the debug string when they fail (a repeat of the
# same failure leaves the same text, which is still this call's).
_ALWAYS_REPORTING = frozenset(
    {
        "startEnsCommunicationSession",
        "stopEnsCommunicationSession",
        "configureEnsPortNumber",
        "kest_publish_start",
    }
)


_lock = threading.Lock()
_library = None


def load(path=None):
    """Loads the library once per process and returns the :class:`Library`.

    Tried in order: ``path`` when given; ``$KEST_LIB_PATH`` (a file, or a folder
    holding it); a copy beside the package; the build tree of a source checkout
    (``build/release/bin``); ``libKestLib.so.1`` in the library folder of the
    prefix the package is installed in (``<prefix>/lib`` for
    ``<prefix>/lib/python3/dist-packages/kestlib``); the installed library
    (``libKestLib.so.1`` through the dynamic loader). A later call returns the
    library loaded first.
    Raises :class:`LibraryError` when it is not found, cannot be loaded or has
    another major interface version than this package."""
    global _library
    with _lock:
        if _library is not None:
            return _library
        tried = []
        candidates = [("the path given", pathlib.Path(path))] if path else _candidates()
        for found_by, where in candidates:
            try:
                c = ctypes.CDLL(os.fspath(where))
            except OSError as e:
                tried.append(f"{where} ({found_by}): {e}")
                continue
            file = os.fspath(where) if isinstance(where, pathlib.Path) else _loaded_path(where)
            lib = Library(c, os.path.realpath(file), found_by)
            _check_version(lib)
            _library = lib
            return lib
        raise LibraryError(
            "libKestLib not found or not loadable; tried: "
            + "; ".join(tried)
            + f". Install the libkestlib1 package, or set {LIBRARY_PATH_VARIABLE} to the file."
        )


def _check_version(lib):
    want = codes.API_VERSION[0]
    if lib.soname is not None and lib.soname != f"{LIBRARY_NAME}.{want}":
        raise LibraryError(
            f"{lib.path} is {lib.soname}; this kestlib package needs {LIBRARY_NAME}.{want}"
        )
    if lib.version is not None and lib.version[0] != want:
        raise LibraryError(
            f"{lib.path} has version {'.'.join(map(str, lib.version))}; this kestlib package "
            f"needs major version {want}"
        )
    if lib.version is not None and lib.version[:2] < codes.API_VERSION[:2]:
        warnings.warn(
            f"{lib.path} has version {'.'.join(map(str, lib.version))}, older than the "
            f"interface {'.'.join(map(str, codes.API_VERSION))} of this kestlib package",
            stacklevel=3,
        )


def loaded():
    """The library when it has been loaded, else None (loads nothing)."""
    return _library


def text_in(value):
    """A str or path as the bytes of a C text argument (None stays NULL)."""
    if value is None:
        return None
    if isinstance(value, bytes):
        return value
    if isinstance(value, os.PathLike):
        return os.fsencode(value)
    return str(value).encode("utf-8")


def text_out(pointer):
    """The text of a const char* the library returned."""
    return pointer.value.decode("ascii", "replace") if pointer.value is not None else ""
