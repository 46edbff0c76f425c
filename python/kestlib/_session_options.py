"""The command-line options of a session, shared by the kest commands that start one."""

import argparse
import os

from .session import Session


def port_number(text):
    value = int(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("a port is 0 to 65535")
    return value


def add_session_options(s):
    s.add_argument(
        "--sim",
        "--simulator",
        dest="sim",
        action="store_true",
        help="with the emulator kest-ens-sim instead of a device (Session(simulator=True))",
    )
    s.add_argument("--usb", action="store_true", help="over USB (with --sim: a virtual USB bridge)")
    s.add_argument("--config", metavar="FILE", help="experiment configuration file to load")
    s.add_argument(
        "--port",
        type=port_number,
        help="WiFi server port (default: the library's, 49998; 0: any free port)",
    )
    s.add_argument(
        "--timeout-ms",
        type=int,
        default=10000,
        help="how long the start may take, ms (default 10000)",
    )
    s.add_argument(
        "--log-level",
        type=int,
        choices=range(4),
        help="write the library's log file: 0 error .. 3 debug",
    )


def session_from_options(args, config):
    """The (not yet started) session the options ask for, loading ``config``."""
    return Session(
        simulator=args.sim,
        usb=args.usb,
        timeout_ms=args.timeout_ms,
        port=args.port,
        config=config,
        log_level=args.log_level,
    )
