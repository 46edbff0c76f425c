"""Stimulation through the package against kest-ens-sim: the values the library
hands back, what the device's slots got, refusals as exceptions and warnings.

The example configuration's StimB is one pair (cathode contact 3, anode 1). The
waveform 1000 uA, 100 us, 130000 mHz, 4 pulses, 6301 mHz is amplitude index 20,
period index 77, gap 1279 on the device."""

from conftest import EMULATOR, EXAMPLE_CONFIG, run_python

HELPERS = (
    EMULATOR
    + """
import time, warnings

def error_name(fn):
    try:
        fn()
    except kestlib.KestError as e:
        return [type(e).__name__, e.name]
    return None

def slot(ctl, index=0):
    return ctl.call("state")["stim"]["slots"][index]

def until(check, timeout_s=5):
    end = time.monotonic() + timeout_s
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.01)
    return check()
"""
)


def test_waveforms_stimulation_and_stops_reach_the_device(env, tmp_path):
    result = run_python(
        f"""
        control = {str(tmp_path / "sim.sock")!r}
        emulator, session = emulator_session(1, control, {str(EXAMPLE_CONFIG)!r})
        out = {{}}
        with emulator, session as s, kestlib.EmulatorControl(control) as ctl:
            st = s.stim
            w = st.set_waveform("w", 1000, 100, 130000, pulses=4, burst_frequency_mhz=6301)
            out["set"] = list(w)
            st.assign("w", "StimB")
            st.stimulate("StimB", duration_ms=2000)
            image = until(lambda: slot(ctl)["image"])
            out["image"] = [image[k] for k in ("amplitude_index", "period_index", "pulses", "gap")]
            out["busy"] = st.is_busy("StimB")
            # Changed while it runs: the device gets the new amplitude, the mode stays.
            w = st.change_waveform("w", amplitude_ua=2000)
            out["changed"] = list(w)
            out["device_amplitude"] = until(lambda: slot(ctl)["image"]["amplitude_index"] == 40)
            with warnings.catch_warnings(record=True) as seen:
                warnings.simplefilter("always")
                out["limit"] = st.set_safety_limit("StimB", 1500)
                w = st.change_waveform("w", amplitude_ua=1800)
            out["clipped"] = [w.amplitude_ua, w.accepted]
            out["warnings"] = [x.message.name for x in seen]
            out["kept"] = list(st.change_waveform("w"))  # the values in force: the limit's amplitude
            # The emergency stop from another thread stops every slot.
            t = threading.Thread(target=lambda: st.emergency_stop(1000))
            t.start(); t.join()
            out["stopped"] = until(lambda: not slot(ctl)["running"])
            # Refusals: the family's exception, with the values handed back.
            try:
                st.set_waveform("bad", 20000, 100, 130000)
            except kestlib.WaveformError as e:
                out["refused"] = [e.name, e.waveform.amplitude_ua, e.waveform.accepted]
            out["unknown"] = error_name(lambda: st.is_busy("Nope"))
            out["unassigned"] = error_name(lambda: st.stimulate("StimA", bursts=3))
            st.set_waveform("s", 500, 200, 20000)  # simple stimulation
            st.assign("s", "StimA")
            st.stimulate("StimA", bursts=kestlib.stim.UNTIL_STOPPED)
            out["simple_mode"] = until(lambda: slot(ctl)["mode"] == 1 and slot(ctl)["running"])
            st.stop("StimA", 1000)
            out["simple_stopped"] = until(lambda: not slot(ctl)["running"])
            out["lists"] = [len(st.valid_amplitudes()), int(st.valid_amplitudes()[0]),
                            int(st.valid_amplitudes()[-1]), st.valid_pulse_counts().tolist() == list(range(1, 512)),
                            st.valid_pulse_widths()[:3].tolist(), len(st.valid_pulse_frequencies()),
                            str(st.valid_amplitudes().dtype)]
        print(json.dumps(out))
        """,
        env,
        HELPERS,
    )
    assert result["set"] == ["w", 1000, 100, 129870, 4, 6301, True]
    assert result["image"] == [20, 77, 4, 1279]
    assert result["busy"] is True
    assert result["changed"] == ["w", 2000, 100, 129870, 4, 6301, True]
    assert result["device_amplitude"] is True
    assert result["limit"] == 1500
    assert result["clipped"] == [1500, False]
    assert result["warnings"] == [
        "AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING",
        "AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING",
    ]
    assert result["kept"] == ["w", 1500, 100, 129870, 4, 6301, True]
    assert result["stopped"] is True
    assert result["refused"] == ["WAVEFORM_AMPLITUDE_ABOVE_MAXIMUM_ERROR", -11, False]
    assert result["unknown"] == ["StimError", "STIM_CHANNEL_NOT_FOUND_ERROR"]
    assert result["unassigned"] == ["WaveformError", "WAVEFORM_NOT_ALREADY_ASSIGNED_ERROR"]
    assert result["simple_mode"] is True and result["simple_stopped"] is True
    assert result["lists"] == [314, 4, 12750, True, [30, 40, 50], 65526, "int32"]


def test_refusals_say_what_the_binding_knows_and_never_an_earlier_calls_text(env, tmp_path):
    result = run_python(
        f"""
        control = {str(tmp_path / "sim.sock")!r}
        emulator, session = emulator_session(1, control, {str(EXAMPLE_CONFIG)!r})
        out = {{}}
        def text(fn):
            try:
                fn()
            except kestlib.KestError as e:
                return [e.name, str(e), e.debug]
        with emulator, session as s:
            st = s.stim
            out["frequency"] = text(lambda: st.set_waveform("w", 1000, 100, 130))
            out["amplitude"] = text(lambda: st.set_waveform("w", 20000, 100, 130000))
            st.set_waveform("w", 1000, 100, 130000)
            out["channel"] = text(lambda: st.assign("w", "NoSuchChannel"))
            out["again"] = text(lambda: s.configure({str(EXAMPLE_CONFIG)!r}))
            lib = kestlib.library()
            out["placeholder"] = text(lambda: lib.checked("startExperiment", None))
            st.assign("w", "StimB")
            st.set_safety_limit("StimB", 500)
            with warnings.catch_warnings(record=True) as seen:
                warnings.simplefilter("always")
                w = st.change_waveform("w", amplitude_ua=1000)
            out["warning"] = [str(seen[0].message), w.accepted]
            out["repr"] = repr(w._replace(pulse_frequency_mhz=-11))
        print(json.dumps(out))
        """,
        env,
        HELPERS,
    )
    name, text, debug = result["frequency"]
    assert name == "WAVEFORM_PULSE_FREQUENCY_BELOW_MINIMUM_ERROR"
    for part in ("130 mHz", "below the minimum, 153 mHz", "153 to 1000000 mHz", "millihertz"):
        assert part in text, text
    name, text, _ = result["amplitude"]
    assert name == "WAVEFORM_AMPLITUDE_ABOVE_MAXIMUM_ERROR"
    assert "20000 uA" in text and "4 to 12750 uA (microamps)" in text, text
    name, text, _ = result["channel"]
    assert name == "STIM_CHANNEL_NOT_FOUND_ERROR" and "'NoSuchChannel'" in text, text
    name, text, _ = result["again"]
    assert name == "CFILE_STIM_CHANNEL_DUPLICATED_ERROR"
    assert "Session.configure(path, replace=True)" in text, text
    name, text, _ = result["placeholder"]
    assert name == "UNIMPLEMENTED_METHOD_ERROR" and "does not implement" in text, text
    text, accepted = result["warning"]
    assert "AMPLITUDE_SAFETY_LIMIT_EXCEEDED_WARNING" in text and "allowed is 500 uA" in text
    assert not accepted
    # No text of an earlier call (the session start's) passes for this one's.
    for key in ("frequency", "amplitude", "channel", "again", "placeholder", "warning"):
        shown = result[key][1] if key != "warning" else result[key][0]
        assert "StartEnsCommunicationSession() Success!!" not in shown, (key, shown)
    assert "pulse_frequency_mhz=VALUE_ERROR_OUT_OF_RANGE" in result["repr"]
    assert "pulses=SIMPLE" in result["repr"] and "burst_frequency_mhz=SIMPLE" in result["repr"]
