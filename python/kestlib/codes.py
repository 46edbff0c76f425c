"""Result codes and API value constants of libKestLib, by name.

Every name of the C header's result-code list is an attribute holding the
signed int that the C functions return (``codes.SESSION_NOT_STARTED_ERROR ==
-16777196``); every API value constant (``KEST_KEEP_PREVIOUS_VALUE``, the
filter settings, the buffer sizes, ...) is an attribute with its C value.
The names come from ``include/kestlib_codes.h`` through ``_codes.py``; so do the
names of the error codes the ENS reports (``COM_ERR_...``, from the protocol's
list), which the library passes on unchanged.

Value space of a result code (as a signed 32-bit int):

* 0 success; 1 and 2 success with a remark (already started, more samples
  available, unconfirmed start);
* -1 to -100 warnings: the operation was carried out, with a remark;
* every other negative value (0xFF......, 0xFE......) an error; error codes
  that the ENS firmware reports are passed through unchanged.
"""

from typing import Tuple

from ._codes import API_CODES, API_VERSION, DEVICE_CODES, RESULT_CODES

WARNING_FIRST = -1
WARNING_LAST = -100


def to_signed(value: int) -> int:
    """The 32 bits of ``value`` as the signed int a C function returns."""
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value


def to_unsigned(code: int) -> int:
    """The 32-bit unsigned form of a result code (0xFF000014 for -16777196)."""
    return code & 0xFFFFFFFF


# Signed value -> every name the header gives it, in header order, then the
# device's name of it when the header has another.
_NAMES = {}
for _name, _value in RESULT_CODES:
    globals()[_name] = to_signed(_value)
    _NAMES.setdefault(to_signed(_value), []).append(_name)
for _name, _value in DEVICE_CODES:
    globals().setdefault(_name, to_signed(_value))
    if _name not in _NAMES.setdefault(to_signed(_value), []):
        _NAMES[to_signed(_value)].append(_name)
for _name, _value in API_CODES:
    globals()[_name] = _value
del _name, _value

# The range bounds share their values with real codes; they never name one.
_BOUNDS = {"KESTLIB_WARNING_START_CODE", "KESTLIB_WARNING_END_CODE"}


def names_of(code: int) -> Tuple[str, ...]:
    """Every name of ``code`` (several names share some values): the header's,
    then the device's; () for a code neither names."""
    return tuple(n for n in _NAMES.get(to_signed(code), ()) if n not in _BOUNDS)


def name_of(code: int) -> str:
    """The first name of ``code`` (the header's first, else the device's);
    "0x{hex}" for a code neither names."""
    names = names_of(code)
    return names[0] if names else f"0x{to_unsigned(code):08X}"


def is_success(code: int) -> bool:
    """True for 0 and for the positive success-with-remark codes."""
    return code >= 0


def is_warning(code: int) -> bool:
    """True for the warning range, -1 to -100."""
    return WARNING_LAST <= code <= WARNING_FIRST


def is_error(code: int) -> bool:
    """True for every code below the warning range."""
    return code < WARNING_LAST
