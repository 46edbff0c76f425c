"""Sessions through Session, with the emulator as the device."""

import pytest

from conftest import CHILDREN, EMULATOR, EXAMPLE_CONFIG, run_python


def test_session_with_the_emulator_over_wifi(env):
    result = run_python(
        f"""
        with kestlib.Session(simulator=True, port=0, config={str(EXAMPLE_CONFIG)!r}) as s:
            inside = dict(firmware=s.firmware_version, library=s.software_version, started=s.started,
                          emulators=len(children()), experiment=s.experiment_id, subject=s.subject_id,
                          version=s.config_file_version, port=s.constant("IpPort"))
        try:
            s.firmware_version
            after = None
        except kestlib.SessionError as e:
            after = e.name
        print(json.dumps(dict(inside=inside, after=after, started=s.started, emulators=len(children()))))
        """,
        env,
        CHILDREN,
    )
    inside = result["inside"]
    assert inside["firmware"] == [2, 160, 0]
    assert inside["library"] == [1, 9, 0]
    assert inside["started"] and inside["emulators"] == 1
    assert (inside["experiment"], inside["subject"], inside["version"]) == (
        "ExampleExperiment",
        "SUBJ-0001",
        "1.0",
    )
    assert inside["port"] == "49998"
    assert result["after"] == "SESSION_NOT_STARTED_ERROR"
    assert not result["started"]
    assert result["emulators"] == 0


def test_session_with_the_emulator_over_virtual_usb(env):
    result = run_python(
        """
        with kestlib.Session(simulator=True, usb=True) as s:
            firmware = s.firmware_version
            sockets = os.listdir(os.environ["KEST_VIRTUAL_USB_DIR"])
            emulators = len(children())
        print(json.dumps(dict(firmware=firmware, sockets=sockets, during=emulators, after=len(children()),
                              left=os.listdir(os.environ["KEST_VIRTUAL_USB_DIR"]))))
        """,
        env,
        CHILDREN,
    )
    assert result["firmware"] == [2, 160, 0]
    assert len(result["sockets"]) == 1 and result["sockets"][0].startswith("KESTPY")
    assert result["during"] == 1
    assert result["after"] == 0 and result["left"] == []


def test_an_emulator_that_refuses_to_start_says_why(env, tmp_path):
    unsafe = tmp_path / "open-usb"
    unsafe.mkdir()
    unsafe.chmod(0o777)
    env["KEST_VIRTUAL_USB_DIR"] = str(unsafe)
    result = run_python(
        """
        try:
            kestlib.Session(simulator=True, usb=True).start()
        except kestlib.EmulatorError as e:
            print(json.dumps(str(e)))
        """,
        env,
    )
    assert "unsafe virtual USB folder" in result and "exit status 4" in result, result
    assert "emulator.md lists the exit statuses" in result


def test_an_exception_in_the_block_stops_the_session_and_the_emulator(env):
    result = run_python(
        """
        try:
            with kestlib.Session(simulator=True, port=0) as s:
                during = len(children())
                raise RuntimeError("the experiment failed")
        except RuntimeError as e:
            caught = str(e)
        after = len(children())
        # The next session launches a new emulator and works.
        with kestlib.Session(simulator=True, port=0) as s:
            again = s.firmware_version
        print(json.dumps(dict(caught=caught, during=during, after=after, again=again, last=len(children()))))
        """,
        env,
        CHILDREN,
    )
    assert result["caught"] == "the experiment failed"
    assert (result["during"], result["after"], result["last"]) == (1, 0, 0)
    assert result["again"] == [2, 160, 0]


@pytest.mark.parametrize(
    "code, function, family, name, debug",
    [
        (
            "kestlib.Session(port=65536).start()",
            "configureEnsPortNumber",
            "SimulatorError",
            "SESSION_ENS_SIM_INVALID_PORT_NUM",
            "invalid port number = 65536",
        ),
        (
            # A session's own configuration replaces one loaded before.
            "kestlib.Session(simulator=True, port=0, config='missing.kcfg').start()",
            "kest_reloadExperiment",
            "ConfigFileError",
            "CFILE_NOT_FOUND_ERROR",
            "missing.kcfg cannot be read",
        ),
        (
            "os.environ['KEST_USB_BACKEND'] = 'virtual'; kestlib.Session(usb=True, timeout_ms=500).start()",
            "startEnsCommunicationSession",
            "SessionError",
            "SESSION_NOT_STARTED_ERROR",
            "could not be opened",
        ),
        (
            "kestlib.Session().constant('NoSuchParameter')",
            "getConfigurableConstantValue",
            "SettingsError",
            "INI_FILE_PARAMETER_NOT_FOUND_ERROR",
            "",
        ),
        (
            "kestlib.software_version(); t = threading.Thread(target=lambda: kestlib.Session(simulator=True).start());"
            " t.start(); t.join()",
            "startEnsCommunicationSession",
            "MethodError",
            "METHOD_SECOND_THREAD_ERROR",
            "",
        ),
    ],
)
def test_library_errors_arrive_as_their_family_exception(env, code, function, family, name, debug):
    result = run_python(
        f"""
        caught = []
        def hook(args):
            caught.append(args.exc_value)
        threading.excepthook = hook
        try:
            {code}
        except kestlib.KestError as e:
            caught.append(e)
        e = caught[0]
        print(json.dumps(dict(family=type(e).__name__, name=e.name, code=e.code, debug=e.debug, function=e.function,
                              is_kest=isinstance(e, kestlib.KestError), emulators=len(children()))))
        """,
        env,
        CHILDREN,
    )
    assert result["family"] == family
    assert result["function"] == function
    assert result["name"] == name
    assert result["code"] == getattr(__import__("kestlib").codes, name)
    assert debug in result["debug"]
    assert result["is_kest"]
    assert result["emulators"] == 0  # a failed start leaves no emulator behind


def test_a_stop_from_another_thread_stops_nothing(env):
    result = run_python(
        """
        with kestlib.Session(simulator=True, port=0) as s:
            refused = []
            def stop():
                try:
                    s.stop()
                except kestlib.MethodError as e:
                    refused.append(e.name)
            t = threading.Thread(target=stop)
            t.start(); t.join()
            still = dict(started=s.started, firmware=s.firmware_version, emulators=len(children()))
        print(json.dumps(dict(refused=refused, still=still, after=len(children()))))
        """,
        env,
        CHILDREN,
    )
    assert result["refused"] == ["METHOD_SECOND_THREAD_ERROR"]
    assert result["still"] == dict(started=True, firmware=[2, 160, 0], emulators=1)
    assert result["after"] == 0


def test_a_configuration_is_loaded_again_with_replace_but_not_while_stimulating(env, tmp_path):
    result = run_python(
        f"""
        import time
        control = {str(tmp_path / "sim.sock")!r}
        config = {str(EXAMPLE_CONFIG)!r}
        emulator, session = emulator_session(1, control, config)
        out = {{}}
        with emulator, kestlib.EmulatorControl(control) as ctl:
            # A second session (a notebook cell run again) loads its configuration again.
            for _ in range(2):
                with session as s:
                    pass
            with session as s:
                try:
                    s.configure(config)
                except kestlib.ConfigFileError as e:
                    out["second"] = e.name
                s.configure(config, replace=True)
                s.stim.set_waveform("w", 1000, 100, 130000)
                s.stim.assign("w", "StimB")
                s.stim.stimulate("StimB", duration_ms=20000)
                while not ctl.call("state")["stim"]["busy"]:
                    time.sleep(0.01)
                try:
                    s.configure(config, replace=True)
                except kestlib.StimError as e:
                    out["busy"] = [e.name, e.debug]
                out["still"] = [s.stim.is_busy("StimB"), ctl.call("state")["stim"]["busy"]]
                s.stim.stop_all()
                s.configure(config, replace=True)
                try:
                    s.stim.assign("w", "StimB")  # the waveforms went with the reload
                except kestlib.WaveformError as e:
                    out["gone"] = e.name
        print(json.dumps(out))
        """,
        env,
        EMULATOR,
    )
    assert result["second"] == "CFILE_STIM_CHANNEL_DUPLICATED_ERROR"
    name, debug = result["busy"]
    assert name == "STIM_ACTIVE_WAVEFORMS_ABOVE_MAXIMUM_ERROR" and "slot 0" in debug
    assert result["still"][0] is True and result["still"][1] != 0
    assert result["gone"] == "WAVEFORM_NOT_FOUND_ERROR"
