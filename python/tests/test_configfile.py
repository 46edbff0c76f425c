"""Configuration files written by the package are the example generator's."""

import importlib.util

import pytest

from kestlib import configfile

from conftest import EXAMPLE_CONFIG, REPO


def _example_generator():
    spec = importlib.util.spec_from_file_location(
        "make_example_config", REPO / "examples" / "make_example_config.py"
    )
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_example_set_up_gives_the_example_file_byte_for_byte():
    e = _example_generator().EXAMPLE
    stim = [configfile.StimChannel(n, a, c, sub, d) for n, sub, d, a, c in e["stim_channels"]]
    data = configfile.build(
        e["configuration_name"],
        e["subject_id"],
        e["contacts"],
        e["sense_channels"],
        stim,
        e["reference"],
    )
    assert data == EXAMPLE_CONFIG.read_bytes()
    assert configfile.sense_channel_count(data) == 8


def test_channel_files_and_what_the_reader_would_misread():
    data = configfile.for_channels(40, [configfile.StimChannel("S", (1,), (33,))])
    assert data.count(b"~LFP~") == 40 and b"Sense40~" in data and b"Contact33~" in data
    for n in (1, 40, 256):
        assert configfile.sense_channel_count(configfile.for_channels(n)) == n
    assert configfile.sense_channel_count(data[: data.index(b"Sense40~")]) is None
    # The contacts a stimulation channel names are added; build() refuses missing ones.
    assert b"Contact50~" in configfile.for_channels(4, [configfile.StimChannel("S", (1,), (50,))])
    with pytest.raises(ValueError, match="not in the contacts"):
        configfile.build(
            "c",
            "s",
            [("A", 1, 1, 1.0, "")],
            [("A", "x", 1, 0, "LFP", "")],
            [configfile.StimChannel("S", (1,), (2,))],
        )
    with pytest.raises(ValueError, match="first value"):
        configfile.build(
            "c",
            "s",
            [("A", 1, 1, 1.0, ""), ("B", 35, 1, 1.0, "")],
            [("A", "x", 1, 0, "LFP", "")],
            [configfile.StimChannel("S", (1, 35), (35, 1))],
        )
    with pytest.raises(ValueError, match="must not contain"):
        configfile.build("c", "s", [("A~", 1, 1, 1.0, "")], [("A", "x", 1, 0, "LFP", "")])
    with pytest.raises(ValueError):
        configfile.for_channels(257)
