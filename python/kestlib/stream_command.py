"""kest stream: sense samples from the ENS or the emulator, with a progress
line, a file of the samples and a plot of a few channels."""

import os
import pathlib
import sys
import tempfile
import time

import numpy as np

from . import configfile, plot
from ._session_options import session_from_options
from .emulator import EmulatorError
from .errors import KestError, LibraryError
from .sense import RATES_HZ

PROGRESS_PERIOD_S = 0.5
DEFAULT_CHANNELS = 8
LIVE_WINDOW_S = 5.0


def add_arguments(p):
    p.add_argument("--seconds", type=float, required=True, metavar="S", help="how long to stream")
    p.add_argument(
        "--channels",
        type=int,
        metavar="N",
        help="sense channels, 1 to 256 (default 8; with --config: the file's number of channels)",
    )
    p.add_argument(
        "--rate-hz", type=int, choices=RATES_HZ, default=1000, help="data rate (default 1000)"
    )
    p.add_argument(
        "--samples-per-packet",
        type=int,
        default=2,
        metavar="K",
        help="sample sets per stream message (default 2; channels x 2 x K <= 2048)",
    )
    p.add_argument("--out", metavar="FILE", help="write the samples to FILE.csv or FILE.npy")
    p.add_argument("--plot", metavar="FILE", help="plot the first channels into FILE (.png, .svg)")
    p.add_argument("--live", action="store_true", help="show the plot in a window while streaming")
    p.add_argument(
        "--plot-channels", type=int, default=4, metavar="K", help="channels to plot (default 4)"
    )


class _Progress:
    """One line, rewritten on a terminal, every PROGRESS_PERIOD_S."""

    def __init__(self, out):
        self.out = out
        self.tty = out.isatty()
        self.last = 0.0
        self.shown = None

    def show(self, text, final=False):
        now = time.monotonic()
        if not final and now - self.last < PROGRESS_PERIOD_S:
            return
        if final and not self.tty and text == self.shown:
            return
        self.last, self.shown = now, text
        if self.tty:
            self.out.write("\r" + text.ljust(72) + ("\n" if final else ""))
        else:
            self.out.write(text + "\n")
        self.out.flush()


def write_samples(path, values, tics):
    """FILE.npy: one structured array with fields tic (uint32) and values (int16,
    channels); FILE.csv: a header line "tic,ch1,ch2,...", then one line per set."""
    path = pathlib.Path(path)
    if path.suffix == ".npy":
        table = np.empty(len(tics), dtype=[("tic", "<u4"), ("values", "<i2", (values.shape[1],))])
        table["tic"], table["values"] = tics, values
        np.save(path, table)
    else:
        rows = np.column_stack([tics.astype(np.int64), values.astype(np.int64)])
        header = ",".join(["tic"] + [f"ch{i + 1}" for i in range(values.shape[1])])
        np.savetxt(path, rows, fmt="%d", delimiter=",", header=header, comments="")


def run(args, fail):
    if args.channels is None:
        args.channels = DEFAULT_CHANNELS
        if args.config is not None:
            try:
                found = configfile.sense_channel_count(pathlib.Path(args.config).read_bytes())
            except OSError as e:
                return fail(f"--config {args.config}: {e.strerror}")
            if found is None:
                return fail(
                    f"the number of sense channels of {args.config} is not known: give --channels"
                )
            args.channels = found
    if args.seconds <= 0:
        return fail("--seconds must be above 0")
    if not 1 <= args.channels <= 256:
        return fail("--channels is 1 to 256")
    if args.out and pathlib.Path(args.out).suffix not in (".csv", ".npy"):
        return fail("--out names a .csv or a .npy file")
    plt = None
    if args.plot or args.live:
        try:
            plt = plot.require(live=args.live)
        except plot.PlotError as e:
            return fail(e)
    total = int(round(args.seconds * args.rate_hz))
    values = np.zeros((total, args.channels), dtype=np.int16)
    tics = np.zeros(total, dtype=np.uint32)
    with tempfile.TemporaryDirectory(prefix="kest-stream-") as work:
        config = args.config
        if config is None:
            config = os.path.join(work, f"{args.channels}-channels.kcfg")
            pathlib.Path(config).write_bytes(configfile.for_channels(args.channels))
        session = session_from_options(args, config)
        try:
            got, elapsed, dropped, duplicated = _stream(args, session, plt, values, tics)
        except (KestError, LibraryError, EmulatorError, RuntimeError) as e:
            return fail(e)
        except KeyboardInterrupt:
            print("\ninterrupted", file=sys.stderr)
            return 130
    values, tics = values[:got], tics[:got]
    rate = got / elapsed if elapsed > 0 else 0.0
    print(
        f"received {got} sets of {args.channels} channels in {elapsed:.2f} s ({rate:.0f} sets/s): "
        f"{dropped} lost, {duplicated} duplicated"
    )
    if args.out:
        write_samples(args.out, values, tics)
        print(f"wrote {args.out}")
    if plt is not None and got:
        figure = plot.SamplePlot(plt, args.channels, args.plot_channels, _title(args, got))
        figure.update(values, tics)
        if args.plot:
            figure.save(args.plot)
            print(f"wrote {args.plot}")
        if args.live:
            plt.ioff()
            plt.show()
    if got < total:
        print(f"kest stream: {total - got} of {total} sets did not come in time", file=sys.stderr)
        return 1
    return 0


def _title(args, sets):
    source = "emulator" if args.sim else "ENS"
    return f"{source}: {sets} sets of {args.channels} channels at {args.rate_hz} Hz"


def _stream(args, session, plt, values, tics):
    total = len(tics)
    progress = _Progress(sys.stdout)
    live = None
    if args.live:
        plt.ion()
        live = plot.SamplePlot(
            plt, args.channels, args.plot_channels, _title(args, total), LIVE_WINDOW_S
        )
        live.show_now()
    with session:
        sense = session.sense
        sense.configure(args.samples_per_packet, args.rate_hz)
        started = time.monotonic()
        sense.start()
        # A stream that falls behind still ends: the device's time plus a margin.
        deadline = started + args.seconds + 10.0
        got = 0
        while got < total and time.monotonic() < deadline:
            got += sense.read_into(values[got:], tics[got:], timeout_ms=100)
            elapsed = time.monotonic() - started
            progress.show(
                f"{got} sets, {got / elapsed if elapsed > 0 else 0:.0f} sets/s, "
                f"lost {sense.dropped}, duplicated {sense.duplicated}"
            )
            if live is not None and got:
                live.update(values[:got], tics[:got])
                live.show_now()
        elapsed = time.monotonic() - started
        dropped, duplicated = sense.dropped, sense.duplicated
        progress.show(
            f"{got} sets, {got / elapsed if elapsed > 0 else 0:.0f} sets/s, "
            f"lost {dropped}, duplicated {duplicated}",
            final=True,
        )
        sense.stop()
    return got, elapsed, dropped, duplicated
