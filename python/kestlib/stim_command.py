"""kest stim: one stimulation of one channel, with the emulator or, on request,
a real ENS."""

import os
import pathlib
import signal
import sys
import tempfile
import time
import warnings

from . import configfile, stim
from ._session_options import session_from_options
from .emulator import EmulatorError
from .errors import KestError, KestWarning, LibraryError

WAVEFORM = "kest-stim"
# How long after its planned end a stimulation may still show busy.
END_MARGIN_MS = 3000
MAX_DURATION_MS = 60000


class StimUsage(Exception):
    """A command line that must not stimulate."""


def add_arguments(p):
    p.add_argument("--device", action="store_true", help="stimulate a real ENS (not the emulator)")
    p.add_argument("--channel", required=True, metavar="C", help="stimulation channel name")
    p.add_argument(
        "--amplitude-ua", type=int, required=True, metavar="A", help="amplitude, uA (4 to 12750)"
    )
    p.add_argument(
        "--pulse-width-us",
        type=int,
        required=True,
        metavar="W",
        help="pulse width, us (30 to 1220)",
    )
    p.add_argument(
        "--pulse-frequency-mhz",
        "--frequency-mhz",
        dest="pulse_frequency_mhz",
        type=int,
        required=True,
        metavar="F",
        help="pulse frequency in millihertz, 153 to 1000000 (20 Hz is 20000)",
    )
    p.add_argument(
        "--duration-ms", type=int, required=True, metavar="D", help="duration, 1 to 60000 ms"
    )
    p.add_argument(
        "--delay-ms",
        type=int,
        default=0,
        metavar="MS",
        help="delay before the start, 0 to 10000 ms",
    )
    p.add_argument(
        "--pulses",
        type=int,
        metavar="N",
        help="pulses per burst, 1 to 511 (default: a continuous train)",
    )
    p.add_argument(
        "--burst-frequency-mhz",
        type=int,
        metavar="B",
        help="burst frequency in millihertz, 100 to 10000000 (with --pulses)",
    )
    p.add_argument(
        "--max-amplitude-ua",
        type=int,
        metavar="M",
        help="safety limit set on the channel before the amplitude (required with --device)",
    )


def check_usage(args):
    """Refuses what must not reach a device; raises :class:`StimUsage`."""
    if args.device and args.sim:
        raise StimUsage("--device and --sim exclude each other")
    if not args.sim and not args.device:
        raise StimUsage(
            "stimulating a real ENS needs --device and --max-amplitude-ua (or use --sim)"
        )
    if args.device and args.max_amplitude_ua is None:
        raise StimUsage("--device needs --max-amplitude-ua, the safety limit set first")
    if args.device and args.config is None:
        raise StimUsage("--device needs --config, the experiment's configuration file")
    if args.max_amplitude_ua is not None and args.amplitude_ua > args.max_amplitude_ua:
        raise StimUsage(
            f"--amplitude-ua {args.amplitude_ua} is above --max-amplitude-ua "
            f"{args.max_amplitude_ua}"
        )
    if (args.pulses is None) != (args.burst_frequency_mhz is None):
        raise StimUsage("--pulses and --burst-frequency-mhz go together")
    # The library reads 0 and negative values as markers (until stopped, keep,
    # step up, one shot, ...): a command line means plain values only.
    if not 1 <= args.duration_ms <= MAX_DURATION_MS:
        raise StimUsage(f"--duration-ms is 1 to {MAX_DURATION_MS}")
    if args.delay_ms < 0:
        raise StimUsage("--delay-ms must not be negative")
    for option, value in (
        ("--amplitude-ua", args.amplitude_ua),
        ("--pulse-width-us", args.pulse_width_us),
        ("--pulse-frequency-mhz", args.pulse_frequency_mhz),
        ("--pulses", args.pulses),
        ("--burst-frequency-mhz", args.burst_frequency_mhz),
        ("--max-amplitude-ua", args.max_amplitude_ua),
    ):
        if value is not None and value <= 0:
            raise StimUsage(f"{option} must be above 0")


def _describe(w):
    train = (
        "a continuous train"
        if w.pulses == stim.SIMPLE
        else f"bursts of {w.pulses} pulses at {w.burst_frequency_mhz} mHz"
    )
    return f"{w.amplitude_ua} uA, {w.pulse_width_us} us, {w.pulse_frequency_mhz} mHz, {train}"


def _interrupt_on_sigterm():
    """Makes SIGTERM end the command as Ctrl-C does, through the emergency stop
    and the session's stop, instead of leaving the device stimulating. Returns
    the handler to put back (None where signals cannot be caught here)."""

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    try:
        return signal.signal(signal.SIGTERM, interrupt)
    except ValueError:  # not the main thread
        return None


def run(args, fail):
    try:
        check_usage(args)
    except StimUsage as e:
        print(f"kest stim: {e}", file=sys.stderr)
        return 2
    previous = _interrupt_on_sigterm()
    try:
        return _run(args, fail)
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)


def _run(args, fail):
    with tempfile.TemporaryDirectory(prefix="kest-stim-") as work:
        config = args.config
        if config is None:  # the emulator, with a channel of that name
            config = os.path.join(work, "stim.kcfg")
            channel = configfile.StimChannel(args.channel)
            pathlib.Path(config).write_bytes(configfile.for_channels(8, [channel]))
        session = session_from_options(args, config)
        try:
            with session:
                return _stimulate(args, session.stim, fail)
        except (KestError, LibraryError, EmulatorError, RuntimeError) as e:
            return fail(e)


def _stimulate(args, s, fail):
    pulses = stim.SIMPLE if args.pulses is None else args.pulses
    burst = stim.SIMPLE if args.burst_frequency_mhz is None else args.burst_frequency_mhz
    # The waveform starts at the smallest amplitude; the requested one is asked
    # for only once the safety limit is in force, so it can never bypass it.
    lowest = int(s.valid_amplitudes()[0])
    w = s.set_waveform(
        WAVEFORM, lowest, args.pulse_width_us, args.pulse_frequency_mhz, pulses, burst
    )
    s.assign(WAVEFORM, args.channel)
    if args.max_amplitude_ua is not None:
        limit = s.set_safety_limit(args.channel, args.max_amplitude_ua)
        print(f"safety limit on {args.channel}: {limit} uA", flush=True)
    with warnings.catch_warnings(record=True) as refused:
        warnings.simplefilter("always", KestWarning)
        w = s.change_waveform(WAVEFORM, amplitude_ua=args.amplitude_ua)
    if not w.accepted:
        detail = f": {refused[0].message}" if refused else ""
        return fail(f"the amplitude {args.amplitude_ua} uA was refused{detail}")
    print(f"waveform on {args.channel}: {_describe(w)}", flush=True)
    started = time.monotonic()
    try:
        s.stimulate(args.channel, duration_ms=args.duration_ms, delay_ms=args.delay_ms)
        # Flushed: a program watching the output acts on this line while it runs.
        print(f"stimulating {args.channel} for {args.duration_ms} ms", flush=True)
        ran = _wait_for_end(args, s)
    except BaseException:
        # Whatever ends this early (Ctrl-C, SIGTERM, a lost link) stops the stimulation first.
        try:
            s.emergency_stop(1000)
            print("kest stim: stopped with the emergency stop", file=sys.stderr)
        except KestError as e:
            print(f"kest stim: the emergency stop failed: {e}", file=sys.stderr)
        raise
    elapsed_ms = (time.monotonic() - started) * 1000
    if not ran:
        s.stop(args.channel, 1000)
        return fail(f"{args.channel} was still busy {END_MARGIN_MS} ms after its end; stopped it")
    print(f"done after {elapsed_ms:.0f} ms", flush=True)
    return 0


def _wait_for_end(args, s):
    """Waits until the device reports the channel's slot free again after its
    planned end; False when it is still busy well after it."""
    end = time.monotonic() + (args.delay_ms + args.duration_ms + END_MARGIN_MS) / 1000.0
    planned = time.monotonic() + (args.delay_ms + args.duration_ms) / 1000.0
    while time.monotonic() < end:
        if time.monotonic() >= planned and not s.is_busy(args.channel):
            return True
        time.sleep(0.02)
    return not s.is_busy(args.channel)
