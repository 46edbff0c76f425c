"""The package's result codes are the header's, and each error code has its family."""

import importlib.util
import re
import warnings

import pytest

import kestlib
from kestlib import codes, errors

from conftest import REPO

HEADER = REPO / "include" / "kestlib.h"
MESSAGE_IDS = REPO / "src" / "protocol" / "wire" / "MessageIds.h"


def _generator():
    spec = importlib.util.spec_from_file_location(
        "gen_codes", REPO / "python" / "tools" / "gen_codes.py"
    )
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_committed_codes_are_what_the_header_and_the_protocol_give():
    gen = _generator()
    text, ids = gen.read_header(HEADER), MESSAGE_IDS.read_text()
    generated = gen.generate(text, ids)
    committed = (REPO / "python" / "kestlib" / "_codes.py").read_text()
    assert generated == committed, (
        "run: python3 python/tools/gen_codes.py include/kestlib.h src/protocol/wire/MessageIds.h"
        " > python/kestlib/_codes.py"
    )
    # The generator missed no entry of any list.
    for source, macro, table in (
        (text, "KEST_RESULT_CODES", codes.RESULT_CODES),
        (text, "KEST_API_CODES", codes.API_CODES),
        (ids, "KEST_DEVICE_ERROR_CODES", codes.DEVICE_CODES),
    ):
        body = re.search(r"#define " + macro + r"\(X\)(.*?)(?<!\\)\n", source, re.S).group(1)
        assert body.count("X(") == len(table) > 0
    # Every device code the protocol names has its name here.
    for name, value in re.findall(r"X\((COM_ERR_\w+), (0x[0-9A-F]+)u\)", ids):
        assert name in codes.names_of(int(value, 16)), name
        assert getattr(codes, name) == codes.to_signed(int(value, 16))


def test_versions_agree_with_the_build():
    project = re.search(
        r"project\(KestLib VERSION (\d+)\.(\d+)\.(\d+)", (REPO / "CMakeLists.txt").read_text()
    )
    version = tuple(int(x) for x in project.groups())
    assert codes.API_VERSION == version
    assert kestlib.__version__ == ".".join(map(str, version))


@pytest.mark.parametrize(
    "code, name, cls",
    [
        (0, "SUCCESS_VALUE", None),
        (2, "UNCONFIRMED_SESSION_STARTED_SUCCESS", None),
        (-2, "AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING", kestlib.KestWarning),
        (-1, "AMPLITUDE_CHARGE_DENSITY_LIMIT_EXCEEDED_WARNING", kestlib.KestWarning),
        (-16777196, "SESSION_NOT_STARTED_ERROR", kestlib.SessionError),
        (0xFF000016, "METHOD_SECOND_THREAD_ERROR", kestlib.MethodError),
        (0xFF200101, "RAW_CMD_PROCESSING_UNEXPECTED_CMD_ID", kestlib.EngineeringError),
        (0xFEEEEE1C, "COM_ERR_NOT_AVAIL_DUE_TO_LOCKOUT", kestlib.DeviceError),
        (0xFEEEEE05, "COM_ERR_UNKNOWN_FLASH_SUBCOMMAND", kestlib.DeviceError),  # the protocol's
        (0xFEEEEE86, "COM_ERR_NO_STREAM_ZERO_CH_CONFIG", kestlib.DeviceError),
        (0xFEEEEE99, "0xFEEEEE99", kestlib.DeviceError),  # a code nothing names
        (-50, "0xFFFFFFCE", kestlib.KestWarning),
    ],
)
def test_check_turns_codes_into_values_warnings_and_exceptions(code, name, cls):
    signed = codes.to_signed(code)
    assert codes.name_of(code) == name
    if cls is None:
        assert errors.check(signed, "f", "text") == signed
    elif cls is kestlib.KestWarning:
        with pytest.warns(kestlib.KestWarning) as caught:
            assert errors.check(signed, "setWaveformName", "clipped") == signed
        w = caught[0].message
        assert (w.code, w.name, w.function, w.debug) == (signed, name, "setWaveformName", "clipped")
    else:
        with pytest.raises(cls) as e, warnings.catch_warnings():
            warnings.simplefilter("error")
            errors.check(signed, "startEnsCommunicationSession", lambda: "why")
        assert (e.value.code, e.value.name, e.value.debug) == (signed, name, "why")
        # A refused call leaves a stale debug string; the text explains the refusal instead.
        detail = (
            "a thread other than the API thread" if name == "METHOD_SECOND_THREAD_ERROR" else "why"
        )
        assert f"{name} (0x{code & 0xFFFFFFFF:08X}): " in str(e.value)
        assert detail in str(e.value)


# Family of each header name, by its prefix: an independent reading of the code list.
_PREFIXES = [
    ("SESSION_SECURITY_", errors.SecurityError),
    ("SESSION_ENS_SIM_", errors.SimulatorError),
    ("SESSION_", errors.SessionError),
    ("METHOD_", errors.MethodError),
    ("UNIMPLEMENTED_METHOD_", errors.MethodError),
    ("SENSE_", errors.SenseError),
    ("WAVEFORM_", errors.WaveformError),
    ("CFILE_", errors.ConfigFileError),
    ("INI_FILE_", errors.SettingsError),
    ("STIM_CONFIG_FILE_", errors.EngineeringError),
    ("STIM_", errors.StimError),
    ("COMMAND_ID_", errors.ArgumentError),
    ("SUBCOMMAND_ID_", errors.ArgumentError),
    ("LOGGING_LEVEL_", errors.ArgumentError),
    ("RETRY_TIMEOUT_", errors.ArgumentError),
    ("CONFIG_FILE_MUTUAL_", errors.ArgumentError),
    ("COM_ERR_", errors.DeviceError),
    ("SERVER_APP_", errors.ApplicationError),
    ("TRIM_", errors.EngineeringError),
    ("SERIAL_PORT_", errors.EngineeringError),
    ("RAW_CMD_", errors.EngineeringError),
]


def test_every_error_code_of_the_header_has_its_family():
    seen = 0
    for name, value in codes.RESULT_CODES:
        if not codes.is_error(codes.to_signed(value)):
            continue
        expected = next(cls for prefix, cls in _PREFIXES if name.startswith(prefix))
        assert errors.error_class(value) is expected, name
        assert getattr(codes, name) == codes.to_signed(value)
        seen += 1
    assert seen > 100
