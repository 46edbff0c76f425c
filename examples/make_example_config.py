#!/usr/bin/env python3
"""Writes an experiment configuration file for KestLib (docs/config-file.md).

Run without arguments, it writes examples/example_config.kcfg next to this script,
byte for byte the same on every run. To describe your own set-up, copy this file,
edit EXAMPLE below and run it with the output file name:

    python3 make_my_config.py my_experiment.kcfg

The file mixes text and binary fields: names and descriptions are 7-bit ASCII
text, contact numbers and indexes 16-bit unsigned integers (low byte first),
surface areas 32-bit floats (low byte first). Python 3 standard library only.
"""

import os
import struct
import sys

# The experiment set-up. Contact numbers count from 1; the surface area is in mm².
EXAMPLE = {
    "configuration_name": "ExampleExperiment",
    "subject_id": "SUBJ-0001",
    # (name, contact number, jack-box number, surface area, description)
    "contacts": [
        ("Contact1", 1, 1, 1.5, "Cortical contact 1"),
        ("Contact2", 2, 1, 2.25, "Cortical contact 2"),
        ("Contact3", 3, 2, 4.0, "Cortical contact 3"),
    ],
    # (primary contact name, channel name, contact number, reference number,
    #  subclass name, description)
    "sense_channels": [
        (f"Contact{i}", f"Sense{i}", i, 0, "LFP", f"Sense channel {i}")
        for i in range(1, 9)
    ],
    # (name, subclass name, description, anodes, cathodes): the i-th cathode
    # pairs with the i-th anode.
    "stim_channels": [
        ("StimA", "Bipolar", "Three pairs around contacts 1 to 3", [1, 2, 3], [2, 3, 1]),
        ("StimB", "Bipolar", "Contact 1 against contact 3", [1], [3]),
    ],
    # (common reference index, common reference name)
    "reference": (32, "CommonReference"),
}

TILDE = b"~"  # ends a name, separates the fields of a record
HASH = b"#"  # opens and closes a description and the version; ends a list
BAR = b"|"  # ends a line


def text(value, forbidden=b""):
    data = value.encode("ascii")
    for byte in forbidden:
        if byte in data:
            raise ValueError(f"{value!r} must not contain {chr(byte)!r}")
    return data


def u16(value):
    if not 0 <= value <= 0xFFFF:
        raise ValueError(f"{value} is not a 16-bit unsigned value")
    return struct.pack("<H", value)


def integer_list(values, where):
    if not values:
        raise ValueError(f"{where}: a list needs at least one value")
    for value in values[1:]:
        # A later value whose low byte is '#' would end the list early.
        if value & 0xFF == HASH[0]:
            raise ValueError(f"{where}: {value} can only be the first value of a list")
    return TILDE + b"".join(u16(v) + TILDE for v in values) + HASH


def build(config):
    """The file's bytes for a set-up described like EXAMPLE."""
    if not config["contacts"] or not config["sense_channels"]:
        raise ValueError("a file needs at least one contact and one sense channel")
    numbers = [c[1] for c in config["contacts"]]
    if len(set(numbers)) != len(numbers):
        raise ValueError("contact numbers must be unique")

    out = [b"KESTConfigurationVersion:", TILDE, HASH, b"1.0", HASH, BAR]
    out += [b"ConfigurationName:", TILDE, text(config["configuration_name"], BAR), BAR]
    out += [b"SubjectID:", TILDE, text(config["subject_id"], BAR), BAR]
    out += [b"Contacts:"]
    for name, number, jack_box, area, description in config["contacts"]:
        out += [BAR, text(name, TILDE), TILDE, u16(number), TILDE, u16(jack_box), TILDE,
                struct.pack("<f", area), TILDE, HASH, text(description, HASH), HASH]
    out += [BAR, b"SenseChannelSubclasses:", BAR, b"SenseChannels:"]
    for primary, name, number, reference, subclass, description in config["sense_channels"]:
        out += [BAR, text(primary, TILDE), TILDE, text(name, TILDE), TILDE, u16(number), TILDE,
                u16(reference), TILDE, text(subclass, TILDE), TILDE, HASH,
                text(description, HASH), HASH]
    out += [BAR, b"StimulationChannelSubclasses:", BAR, b"StimulationChannels:"]
    for name, subclass, description, anodes, cathodes in config["stim_channels"]:
        if len(anodes) != len(cathodes):
            raise ValueError(f"{name}: as many anodes as cathodes are needed")
        out += [BAR, b"StimChannel:", BAR, text(name, TILDE), TILDE, text(subclass, TILDE),
                TILDE, HASH, text(description, HASH), HASH,
                BAR, b"Anodes:", integer_list(anodes, name),
                BAR, b"Cathodes:", integer_list(cathodes, name)]
    index, ref_name = config["reference"]
    out += [BAR, b"REF:", TILDE, u16(index), TILDE, text(ref_name, BAR), b"|EOF|"]
    return b"".join(out)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    path = argv[1] if len(argv) > 1 else os.path.join(here, "example_config.kcfg")
    with open(path, "wb") as f:
        f.write(build(EXAMPLE))
    print(f"wrote {path}")


if __name__ == "__main__":
    main(sys.argv)
