"""The kest command: versions, the emulator, a session, streaming, a
stimulation, and the set-up doctor.

    kest version
    kest sim [kest-ens-sim arguments]          the emulator in the foreground
    kest session [--sim] [--usb] [--config FILE] [--port N] [--hold S]
    kest stream [--sim] --seconds S [--channels N] [--out FILE.csv|.npy] [--plot FILE.png] [--live]
    kest stim [--sim | --device --max-amplitude-ua M] [--config FILE] --channel C
              --amplitude-ua A --pulse-width-us W --frequency-mhz F --duration-ms D
    kest doctor [--port N] [--listen-address A]
"""

import argparse
import os
import sys
import time

from . import __version__, _library, codes, doctor, stim_command, stream_command
from ._session_options import add_session_options, port_number, session_from_options
from .emulator import EmulatorError, find_program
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
    print(f"kest-ens-sim {find_program() or 'not found'}")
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


def cmd_session(args):
    session = session_from_options(args, args.config)
    link = ("USB" if args.usb else "WiFi") + (" with the emulator" if args.sim else "")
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
    return 0


def cmd_stream(args):
    return stream_command.run(args, lambda e: _fail("stream", e))


def cmd_stim(args):
    try:
        return stim_command.run(args, lambda e: _fail("stim", e))
    except KeyboardInterrupt:
        print("kest stim: interrupted", file=sys.stderr)
        return 130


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

    sub.add_parser("version", help="versions of this package, the library and the emulator")
    sub.add_parser(
        "sim",
        help="run the emulator kest-ens-sim in the foreground (arguments go to it; kest sim --help lists them)",
        add_help=False,
    )

    s = sub.add_parser("session", help="start a session, report versions, stop it")
    add_session_options(s)
    s.add_argument(
        "--hold", type=float, default=0, metavar="S", help="keep the session for S seconds"
    )

    s = sub.add_parser(
        "stream",
        help="stream sense samples with a progress line; write them to a file and plot them",
    )
    add_session_options(s)
    stream_command.add_arguments(s)

    s = sub.add_parser(
        "stim",
        help="stimulate one channel once (the emulator with --sim; a real ENS only with --device)",
    )
    add_session_options(s)
    stim_command.add_arguments(s)

    epilog = "exit status:\n" + "\n".join(f"  {k}  {v}" for k, v in doctor.EXIT_STATUS.items())
    d = sub.add_parser(
        "doctor",
        help="check the library, files, certificates, the USB bridge and the WiFi port",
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
        "stim": cmd_stim,
        "doctor": cmd_doctor,
    }
    return commands[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
