"""The kest command: versions, the emulator, a session, streaming and
recording, a stimulation, and the set-up doctor.

    kest version
    kest sim [kest-ens-sim arguments]          the emulator in the foreground
    kest session [--sim] [--usb] [--config FILE] [--port N] [--hold S]
    kest stream [--sim] --seconds S [--channels N] [--out FILE.csv|.npy|.edf] [--plot FILE.png] [--live]
    kest record [--sim] --seconds S [--channels N] --out FILE.edf|.csv|.npy
    kest stim [--sim | --device --max-amplitude-ua M] [--config FILE] --channel C
              --amplitude-ua A --pulse-width-us W --pulse-frequency-mhz F --duration-ms D
    kest stream --from ENDPOINT --seconds S [--out FILE] [--plot FILE.png]
    kest keygen [--server | --client NAME] [--folder F] [--force]
    kest streams HOST[:PORT] [--server-key KEY --client-key FILE]
    kest doctor [--port N] [--listen-address A]
"""

import argparse
import os
import sys
import time

from . import __version__, _library, codes, doctor, stim_command, stream_command
from ._session_options import add_session_options, port_number, session_from_options
from .emulator import EmulatorError, find_program, program_version
from .errors import KestError, LibraryError
from .session import software_version


def _fail(command, error):
    print(f"kest {command}: {error}", file=sys.stderr)
    return 1


def cmd_version(args):
    print(f"kestlib {__version__} (C interface {'.'.join(map(str, codes.API_VERSION))})")
    try:
        lib = _library.load()
        v = software_version()
    except (LibraryError, KestError) as e:
        return _fail("version", e)
    print(f"libKestLib {v.major}.{v.minor}.{v.build} {lib.path}")
    program = find_program()
    if program is None:
        print("kest-ens-sim not found (install libkestlib1, or set KEST_SIM_PATH)")
    else:
        print(f"kest-ens-sim {program}")
        print(f"kest-ens-sim version {program_version(program)}")
    return 0


def cmd_sim(argv):
    try:
        _library.load()  # the emulator beside the library is the one to run
    except LibraryError:
        pass
    program = find_program()
    if not program:
        return _fail("sim", "kest-ens-sim not found: install libkestlib1, or set KEST_SIM_PATH")
    try:
        os.execv(program, [program, *argv])
    except OSError as e:
        return _fail("sim", f"{program}: {e}")


def _waiting_text(args):
    """What the start waits for, printed before it begins (a start without a
    device waits its whole time-out)."""
    seconds = f"{args.timeout_ms / 1000:g} s"
    if args.sim:
        link = "a virtual USB bridge" if args.usb else "the library's WiFi server"
        return f"starting the emulator and waiting up to {seconds} for it on {link}"
    if args.usb:
        return f"opening the ENS USB bridge and waiting up to {seconds} for the ENS"
    port = "the library's port (49998 unless set)" if args.port is None else f"port {args.port}"
    address = os.environ.get("KEST_WIFI_LISTEN_ADDRESS") or "every address of this host"
    return (
        f"waiting up to {seconds} for the ENS to connect to {port} on {address} "
        "(Ctrl-C ends the wait; --sim works with the emulator instead)"
    )


def cmd_session(args):
    session = session_from_options(args, args.config)
    link = ("USB" if args.usb else "WiFi") + (" with the emulator" if args.sim else "")
    print(_waiting_text(args), flush=True)
    try:
        with session:
            print(f"session started over {link}: {codes.name_of(session.start_result)}")
            v = session.software_version
            print(f"library {v.major}.{v.minor}.{v.build}")
            f = session.firmware_version
            print(f"firmware {f.major}.{f.minor}.{f.build}")
            if args.config is not None:
                print(
                    f"configuration {session.experiment_id} (version {session.config_file_version}, "
                    f"subject {session.subject_id})"
                )
            if args.hold > 0:
                print(f"holding the session for {args.hold:g} s (Ctrl-C ends it)")
                try:
                    time.sleep(args.hold)
                except KeyboardInterrupt:
                    pass
        print("session stopped")
    except (KestError, LibraryError, EmulatorError, RuntimeError) as e:
        return _fail("session", e)
    except KeyboardInterrupt:
        print("kest session: interrupted", file=sys.stderr)
        return 130
    return 0


def cmd_stream(args):
    return stream_command.run(args, lambda e: _fail("stream", e))


def cmd_record(args):
    return stream_command.run(args, lambda e: _fail("record", e))


def cmd_stim(args):
    try:
        return stim_command.run(args, lambda e: _fail("stim", e))
    except KeyboardInterrupt:
        print("kest stim: interrupted", file=sys.stderr)
        return 130


def cmd_keygen(args):
    from . import net

    try:
        public, secret = net.keygen(args.folder, client=args.client, force=args.force)
    except (net.NetError, OSError) as e:
        return _fail("keygen", e)
    print(f"wrote {secret} (secret, owner only) and {public}")
    print(f"key fingerprint {net.key_fingerprint(public)}")
    if args.client is None:
        print(f"allowed clients: put their NAME.public files in {public.parent / 'allowed'}")
        print(f"subscribers need {public} (the server's public key)")
    else:
        print(f"copy {public} into the publisher's keys folder, allowed/{public.name}")
    return 0


def cmd_streams(args):
    from . import net

    try:
        info = net.stream_info(args.host, server_key=args.server_key,
                               client_secret=stream_command.client_key_for(args))
    except (net.NetError, OSError) as e:
        return _fail("streams", e)
    except Exception as e:  # zmq errors: a bad endpoint
        return _fail("streams", e)
    names = info.get("names") or []
    shown = ", ".join(names[:8]) + (f", ... ({len(names)} channels)" if len(names) > 8 else "")
    print(f"stream {info.get('endpoint')} (time service {info.get('timeEndpoint')})")
    print(f"  source {info.get('source')}, library {info.get('library')}, firmware {info.get('firmware')}")
    print(f"  {info.get('channels')} channels at {info.get('rateHz')} Hz, values in {info.get('unit')}")
    if names:
        print(f"  channels {shown}")
    key = info.get("keyFingerprint") or "none (no CURVE: loopback only)"
    print(f"  device id {info.get('deviceId')}, CURVE {'on' if info.get('curve') else 'off'}, "
          f"server key fingerprint {key}")
    return 0


def cmd_doctor(args):
    d = doctor.Doctor(root=args.root, port=args.port, listen_address=args.listen_address)
    checks = d.run()
    for line in doctor.format_checks(checks):
        print(line)
    status = d.exit_status(checks, d.bridges)
    print(f"exit status {status}: {doctor.EXIT_STATUS[status]}")
    return status


def parser():
    p = argparse.ArgumentParser(
        prog="kest",
        description="KestLib: sessions with the ENS, its emulator, streaming, stimulation, set-up checks.",
    )
    p.add_argument("--version", action="version", version=f"kestlib {__version__}")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND")

    sub.add_parser(
        "version",
        help="versions of this package, the library and the emulator",
        description="Prints the versions of this package, of the library it loads (and where it "
        "is) and of the emulator kest-ens-sim (and where it is).",
    )
    sub.add_parser(
        "sim",
        help="run the emulator kest-ens-sim in the foreground (arguments go to it; kest sim --help lists them)",
        add_help=False,
    )

    s = sub.add_parser(
        "session",
        help="start a session, report versions, stop it",
        description="Starts a session with the ENS (or the emulator with --sim), prints the "
        "library's and the firmware's versions and the configuration's names, keeps the "
        "session --hold seconds and stops it. Exit status 1 with the error on failure.",
    )
    add_session_options(s)
    s.add_argument(
        "--hold", type=float, default=0, metavar="S", help="keep the session for S seconds"
    )

    s = sub.add_parser(
        "stream",
        help="stream sense samples with a progress line; write them to a file and plot them",
        description="Streams sense samples for --seconds with a progress line, then writes them "
        "(--out: .csv or .npy, with the channels' names) and plots them (--plot). Ctrl-C ends "
        "the stream early and still writes what came (exit status 130). With --from it receives "
        "the stream another KestLib process publishes instead (docs/network-stream.md).",
    )
    add_session_options(s)
    stream_command.add_arguments(s)

    s = sub.add_parser(
        "record",
        help="record sense samples into FILE.edf (EDF+ for MNE and EDFbrowser), .csv or .npy",
        description="Streams sense samples for --seconds and writes them as they come: FILE.edf "
        "is an EDF+ file with one signal per channel, a Status signal and annotations, and the "
        "sidecar FILE.edf.events.jsonl (docs/recording-files.md). Ctrl-C ends the recording early "
        "with a complete file (exit status 130).",
    )
    add_session_options(s)
    stream_command.add_arguments(s, recording=True)

    s = sub.add_parser(
        "stim",
        help="stimulate one channel once (the emulator with --sim; a real ENS only with --device)",
        description="Stimulates one channel once and waits until the device reports it done. "
        "Ctrl-C, SIGTERM or any failure after the start sends the emergency stop. A real ENS is "
        "stimulated only with --device, --config and an explicit --max-amplitude-ua. Units: uA, "
        "us, mHz (millihertz: 20 Hz is 20000), ms.",
    )
    add_session_options(s)
    stim_command.add_arguments(s)

    k = sub.add_parser(
        "keygen",
        help="make CURVE keys for the network stream (the publisher's, or a subscriber's)",
        description="Makes a CURVE key pair for the network stream in the keys folder "
        "(${KEST_CERT_DIR:-${XDG_CONFIG_HOME:-$HOME/.config}/kest/certs}/stream): the "
        "publisher's server.secret and server.public, or with --client NAME a subscriber's "
        "clients/NAME.secret and NAME.public. Secret files are owner-only.",
    )
    who = k.add_mutually_exclusive_group()
    who.add_argument("--server", action="store_true", help="the publisher's key pair (default)")
    who.add_argument("--client", metavar="NAME", help="a subscriber's key pair")
    k.add_argument("--folder", help="the keys folder (default: as above)")
    k.add_argument("--force", action="store_true", help="replace existing keys")

    n = sub.add_parser(
        "streams",
        help="ask a publishing host what it streams (metadata, key fingerprint)",
        description="Asks the time service of a KestLib publisher (HOST[:PORT], port 5555 unless "
        "given; the time service is PORT + 1) for its stream's metadata and prints it.",
    )
    n.add_argument("host", metavar="HOST[:PORT]", help="the publishing host, or an endpoint tcp://HOST:PORT")
    n.add_argument("--server-key", metavar="KEY", help="the publisher's CURVE public key or file")
    n.add_argument("--client-key", metavar="FILE", help="this client's secret key file")

    epilog = "exit status:\n" + "\n".join(f"  {k}  {v}" for k, v in doctor.EXIT_STATUS.items())
    d = sub.add_parser(
        "doctor",
        help="check the library, files, certificates, the USB bridge and the WiFi port",
        description="Checks the set-up: prints OK, WARN or FAIL per check, with the command "
        "that mends a problem.",
        epilog=epilog,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    d.add_argument(
        "--port", type=port_number, default=doctor.DEFAULT_PORT, help="WiFi port to check (default 49998)"
    )
    d.add_argument(
        "--listen-address",
        help="IPv4 address to check the port on (default: $KEST_WIFI_LISTEN_ADDRESS, else every address)",
    )
    d.add_argument(
        "--root", default="/", help=argparse.SUPPRESS
    )  # sysfs, /dev and udev under another folder
    return p


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv and argv[0] == "sim":
        return cmd_sim(argv[1:])
    args = parser().parse_args(argv)
    commands = {
        "version": cmd_version,
        "session": cmd_session,
        "stream": cmd_stream,
        "record": cmd_record,
        "stim": cmd_stim,
        "doctor": cmd_doctor,
        "keygen": cmd_keygen,
        "streams": cmd_streams,
    }
    return commands[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
