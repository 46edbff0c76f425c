"""Writing experiment configuration files (docs/config-file.md).

The file mixes text and binary fields: names and descriptions are 7-bit ASCII,
contact numbers and indexes 16-bit unsigned integers, surface areas 32-bit
floats, all low byte first. :func:`build` refuses what the library's reader
would misread.

    data = configfile.for_channels(8, stim_channels=[configfile.StimChannel("Stim1")])
    pathlib.Path("eight.kcfg").write_bytes(data)
"""

from __future__ import annotations

import struct
from collections import namedtuple
from typing import Iterable, List, Optional, Sequence, Tuple

Contact = namedtuple("Contact", "name number jack_box area_mm2 description")
Contact.__doc__ = "An electrode contact: number from 1, jack-box number, surface area in mm²."
SenseChannel = namedtuple(
    "SenseChannel", "primary_contact name contact reference subclass description"
)
SenseChannel.__doc__ = (
    "A sense channel: contact number n selects multiplexer input n - 1, reference 0 none."
)
StimChannel = namedtuple("StimChannel", "name anodes cathodes subclass description")
StimChannel.__new__.__defaults__ = ((1,), (2,), "Bipolar", "")
StimChannel.__doc__ = (
    "A stimulation channel: the i-th anode contact number pairs with the i-th cathode."
)

_TILDE, _HASH, _BAR = b"~", b"#", b"|"


def _text(value, forbidden=b""):
    data = str(value).encode("ascii")
    for byte in forbidden:
        if byte in data:
            raise ValueError(f"{value!r} must not contain {chr(byte)!r}")
    return data


def _u16(value):
    if not 0 <= value <= 0xFFFF:
        raise ValueError(f"{value} is not a 16-bit unsigned value")
    return struct.pack("<H", value)


def _integer_list(values, where):
    if not values:
        raise ValueError(f"{where}: a list needs at least one value")
    for value in values[1:]:
        # A later value whose low byte is '#' would end the list early.
        if value & 0xFF == _HASH[0]:
            raise ValueError(f"{where}: {value} can only be the first value of a list")
    return _TILDE + b"".join(_u16(v) + _TILDE for v in values) + _HASH


def build(
    configuration_name: str,
    subject_id: str,
    contacts: Iterable[Sequence],
    sense_channels: Iterable[Sequence],
    stim_channels: Iterable[Sequence] = (),
    reference: Tuple[int, str] = (32, "CommonReference"),
) -> bytes:
    """The bytes of a configuration file. ``contacts``: :class:`Contact` (or
    tuples in its order); ``sense_channels``: :class:`SenseChannel`;
    ``stim_channels``: :class:`StimChannel`; ``reference``: (common reference
    index, name)."""
    contacts = [Contact(*c) for c in contacts]
    sense_channels = [SenseChannel(*c) for c in sense_channels]
    stim_channels = [StimChannel(*c) for c in stim_channels]
    if not contacts or not sense_channels:
        raise ValueError("a file needs at least one contact and one sense channel")
    numbers = [c.number for c in contacts]
    if len(set(numbers)) != len(numbers):
        raise ValueError("contact numbers must be unique")
    out = [b"KESTConfigurationVersion:", _TILDE, _HASH, b"1.0", _HASH, _BAR]
    out += [b"ConfigurationName:", _TILDE, _text(configuration_name, _BAR), _BAR]
    out += [b"SubjectID:", _TILDE, _text(subject_id, _BAR), _BAR]
    out += [b"Contacts:"]
    for c in contacts:
        out += [_BAR, _text(c.name, _TILDE), _TILDE, _u16(c.number), _TILDE, _u16(c.jack_box)]
        out += [_TILDE, struct.pack("<f", c.area_mm2), _TILDE, _HASH]
        out += [_text(c.description, _HASH), _HASH]
    out += [_BAR, b"SenseChannelSubclasses:", _BAR, b"SenseChannels:"]
    for c in sense_channels:
        out += [_BAR, _text(c.primary_contact, _TILDE), _TILDE, _text(c.name, _TILDE), _TILDE]
        out += [_u16(c.contact), _TILDE, _u16(c.reference), _TILDE, _text(c.subclass, _TILDE)]
        out += [_TILDE, _HASH, _text(c.description, _HASH), _HASH]
    out += [_BAR, b"StimulationChannelSubclasses:", _BAR, b"StimulationChannels:"]
    for c in stim_channels:
        anodes, cathodes = list(c.anodes), list(c.cathodes)
        if len(anodes) != len(cathodes):
            raise ValueError(f"{c.name}: as many anodes as cathodes are needed")
        missing = set(anodes + cathodes) - set(numbers)
        if missing:
            raise ValueError(f"{c.name}: contacts {sorted(missing)} are not in the contacts")
        out += [_BAR, b"StimChannel:", _BAR, _text(c.name, _TILDE), _TILDE]
        out += [_text(c.subclass, _TILDE), _TILDE, _HASH, _text(c.description, _HASH), _HASH]
        out += [_BAR, b"Anodes:", _integer_list(anodes, c.name)]
        out += [_BAR, b"Cathodes:", _integer_list(cathodes, c.name)]
    index, name = reference
    out += [_BAR, b"REF:", _TILDE, _u16(index), _TILDE, _text(name, _BAR), b"|EOF|"]
    return b"".join(out)


def for_channels(
    channels: int,
    stim_channels: Iterable[Sequence] = (),
    configuration_name: str = "KestChannels",
    subject_id: str = "SUBJ-0001",
) -> bytes:
    """A configuration of ``channels`` sense channels (1 to 256) named Sense1,
    Sense2, ...: channel i on contact (i - 1) % 32 + 1 without reference, with
    contacts 1 to min(channels, 32) (at least those the stimulation channels
    name) of 1.5 mm² each."""
    if not 1 <= channels <= 256:
        raise ValueError("channels is 1 to 256")
    used = {n for c in stim_channels for n in (*StimChannel(*c).anodes, *StimChannel(*c).cathodes)}
    numbers = sorted(set(range(1, min(channels, 32) + 1)) | used)
    contacts = [Contact(f"Contact{n}", n, 1, 1.5, f"Contact {n}") for n in numbers]
    sense = [
        SenseChannel(f"Contact{(i - 1) % 32 + 1}", f"Sense{i}", (i - 1) % 32 + 1, 0, "LFP", "")
        for i in range(1, channels + 1)
    ]
    return build(configuration_name, subject_id, contacts, sense, stim_channels)


def sense_channel_names(data: bytes) -> Optional[List[str]]:
    """The names of the sense channels of a configuration file's bytes in the
    layout :func:`build` writes, in channel order, or None when the bytes are
    not in that layout (the library's reader is more lenient; it has the last
    word)."""
    at = data.find(b"SenseChannels:")
    if at < 0 or data.find(b"SenseChannelSubclasses:") < 0:
        return None
    at += len(b"SenseChannels:")
    end_marker = b"StimulationChannelSubclasses:"
    names = []
    try:
        while True:
            at += 1  # the separator before a record or the next section
            if data.startswith(end_marker, at):
                return names
            at = data.index(_TILDE, at) + 1  # primary contact name
            end = data.index(_TILDE, at)  # the channel name
            names.append(data[at:end].decode("ascii", "replace"))
            at = end + 1
            at += 2 + 1 + 2 + 1  # contact number ~ reference number ~
            at = data.index(_TILDE, at) + 1  # subclass name
            if data[at : at + 1] != _HASH:
                return None
            at = data.index(_HASH, at + 1) + 1  # the description
            if len(names) > 256:
                return None
    except ValueError:
        return None


def sense_channel_count(data: bytes) -> Optional[int]:
    """The number of sense channels of a configuration file's bytes in the
    layout :func:`build` writes, or None (see :func:`sense_channel_names`)."""
    names = sense_channel_names(data)
    return None if names is None else len(names)
