"""kest stream: sense samples from the ENS or the emulator, with a progress
line, a file of the samples and a plot of a few channels; kest record: the
same without plotting.

Files are written as the stream arrives: CSV and NPY by this command (a
Ctrl-C leaves a complete file of what came; NPY's header is brought up to
date every half second and at the end), EDF+ by the library's recorder
(docs/recording-files.md)."""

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
from .sense import RATES_HZ, channel_names

PROGRESS_PERIOD_S = 0.5
DEFAULT_CHANNELS = 8
LIVE_WINDOW_S = 5.0
PLOT_CHANNELS_DEFAULT = 8
OUT_SUFFIXES = (".csv", ".npy", ".edf")
CHUNK_SETS = 2000
"""Sets read per library call while nothing is plotted (the samples are not kept)."""


def add_arguments(p, recording=False):
    """The options of kest stream; with ``recording`` those of kest record
    (--out required, no plotting)."""
    p.add_argument("--seconds", type=float, required=True, metavar="S", help="how long to stream")
    p.add_argument(
        "--from",
        dest="from_endpoint",
        metavar="ENDPOINT",
        help="receive the stream another KestLib process publishes (tcp://HOST:PORT, HOST:PORT "
        "or HOST) instead of starting a session",
    )
    p.add_argument(
        "--server-key",
        metavar="KEY",
        help="with --from: the publisher's CURVE public key (its text or its server.public file)",
    )
    p.add_argument(
        "--client-key",
        metavar="FILE",
        help="with --from and --server-key: this client's secret key file (kest keygen --client "
        "NAME makes one; default: the only one in the keys folder's clients/)",
    )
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
    p.add_argument(
        "--out",
        metavar="FILE",
        required=recording,
        help="write the samples to FILE.csv, FILE.npy or FILE.edf (EDF+ with a status signal "
        "and annotations, by the library's recorder) as they come (also what came before a Ctrl-C)",
    )
    p.add_argument(
        "--overwrite",
        action="store_true",
        help="write over an existing FILE.edf and its sidecar (.csv and .npy are always replaced)",
    )
    if recording:
        p.set_defaults(plot=None, live=False, plot_channels=None)
        return
    p.add_argument(
        "--plot", metavar="FILE", help="plot channels into FILE (.png, .svg, .pdf)"
    )
    p.add_argument("--live", action="store_true", help="show the plot in a window while streaming")
    p.add_argument(
        "--plot-channels",
        type=int,
        metavar="K",
        help="how many channels to plot, from the first "
        f"(default: all, at most {PLOT_CHANNELS_DEFAULT})",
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


def _field_names(names):
    """Names usable as the fields of a structured array beside "tic": the
    channels' names, or ch1, ch2, ... when they are not all distinct."""
    fields = list(names)
    if len(set(fields)) != len(fields) or "tic" in fields or any(not f for f in fields):
        fields = [f"ch{i + 1}" for i in range(len(fields))]
    return fields


def _owner_only(path):
    """A new or emptied file, readable by its owner only (it holds a subject's samples)."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.fchmod(fd, 0o600)
    return os.fdopen(fd, "wb")


class _CsvWriter:
    """FILE.csv as the sets come: the header line, then one line per set."""

    def __init__(self, path, fields):
        self.f = _owner_only(path)
        self.f.write((",".join(["tic"] + fields) + "\n").encode())
        self.f.flush()
        self.sets = 0

    def append(self, values, tics):
        rows = np.column_stack([tics.astype(np.int64), values.astype(np.int64)])
        np.savetxt(self.f, rows, fmt="%d", delimiter=",")
        self.f.flush()
        self.sets += len(tics)

    def sync(self):
        pass

    def close(self):
        self.f.close()


class _NpyWriter:
    """FILE.npy as the sets come: a header whose shape has room for any count,
    the rows appended, the header's count brought up to date by sync()."""

    SHAPE_WIDTH = 20

    def __init__(self, path, fields):
        self.dtype = np.dtype([("tic", "<u4")] + [(f, "<i2") for f in fields])
        self.f = _owner_only(path)
        self.sets = 0
        self.f.write(self._header())
        self.f.flush()

    def _header(self):
        descr = np.lib.format.dtype_to_descr(self.dtype)
        shape = f"({str(self.sets).rjust(self.SHAPE_WIDTH)},)"
        text = f"{{'descr': {descr!r}, 'fortran_order': False, 'shape': {shape}, }}"
        magic = b"\x93NUMPY\x01\x00"
        pad = -(len(magic) + 2 + len(text) + 1) % 64
        text += " " * pad + "\n"
        if len(text) > 0xFFFF:  # version 2.0 has a 4-byte length
            magic = b"\x93NUMPY\x02\x00"
            pad = -(len(magic) + 4 + len(text.rstrip()) + 1) % 64
            text = text.rstrip() + " " * pad + "\n"
            return magic + len(text).to_bytes(4, "little") + text.encode("latin1")
        return magic + len(text).to_bytes(2, "little") + text.encode("latin1")

    def append(self, values, tics):
        table = np.empty(len(tics), dtype=self.dtype)
        table["tic"] = tics
        for i, f in enumerate(self.dtype.names[1:]):
            table[f] = values[:, i]
        self.f.write(table.tobytes())
        self.sets += len(tics)

    def sync(self):
        """Writes the count of the rows written into the header."""
        self.f.flush()
        end = self.f.tell()
        self.f.seek(0)
        self.f.write(self._header())
        self.f.seek(end)
        self.f.flush()

    def close(self):
        self.sync()
        self.f.close()


def open_writer(path, channels, names=None):
    """The writer of FILE.csv or FILE.npy, written as the sets come. FILE.npy:
    one structured array with the field tic (uint32, ms of device time) and one
    int16 field per channel, named as the channel (the digital units of the
    device); FILE.csv: a header line "tic,NAME,NAME,...", then one line per set.
    Channel names: the configuration's, else ch1, ch2, ..."""
    fields = _field_names(channel_names(channels, names))
    return (_NpyWriter if pathlib.Path(path).suffix.lower() == ".npy" else _CsvWriter)(path, fields)


def check_output_path(option, path, suffixes):
    """Why ``path`` cannot be written (its folder missing or not writable, an
    unknown extension), or None. Checked before the stream starts, so a wrong
    path never costs the stream."""
    p = pathlib.Path(path)
    if p.suffix.lower() not in suffixes:
        names = ", ".join(suffixes[:-1]) + " or " + suffixes[-1] if len(suffixes) > 1 else suffixes[0]
        return f"{option} {path}: name a {names} file"
    folder = p.parent if str(p.parent) else pathlib.Path(".")
    if not folder.is_dir():
        return f"{option} {path}: the folder {folder} does not exist"
    if not os.access(folder, os.W_OK | os.X_OK):
        return f"{option} {path}: the folder {folder} is not writable"
    if p.is_dir():
        return f"{option} {path}: is a folder"
    return None


def _check_outputs(args):
    """Before the stream: the --out and --plot paths, and the plotting library
    --plot or --live need. Returns (the plotting module or None, a problem or None)."""
    if args.out:
        problem = check_output_path("--out", args.out, OUT_SUFFIXES)
        if problem:
            return None, problem
    plt = None
    if args.plot or args.live:
        try:
            plt = plot.require(live=args.live)
        except plot.PlotError as e:
            return None, str(e)
    if args.plot:
        problem = check_output_path("--plot", args.plot, plot.file_suffixes(plt))
        if problem:
            return None, problem
    return plt, None


def run(args, fail):
    if args.from_endpoint:
        return run_remote(args, fail)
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
    if args.plot_channels is not None and args.plot_channels < 1:
        return fail("--plot-channels must be 1 or more")
    plt, problem = _check_outputs(args)
    if problem:
        return fail(problem)
    total = int(round(args.seconds * args.rate_hz))
    # The samples are kept only for a plot; files are written as they come.
    rows = total if plt is not None else min(total, CHUNK_SETS)
    values = np.zeros((rows, args.channels), dtype=np.int16)
    tics = np.zeros(rows, dtype=np.uint32)
    names = None
    with tempfile.TemporaryDirectory(prefix="kest-stream-") as work:
        config = args.config
        if config is None:
            config = os.path.join(work, f"{args.channels}-channels.kcfg")
            pathlib.Path(config).write_bytes(configfile.for_channels(args.channels))
        session = session_from_options(args, config)
        progress = _Streamed()
        try:
            _stream(args, session, plt, values, tics, progress)
        except (KestError, LibraryError, EmulatorError, RuntimeError) as e:
            return fail(e)
        except KeyboardInterrupt:
            progress.interrupted = True
        names = progress.names
    got, elapsed = progress.got, progress.elapsed
    if plt is not None:
        values, tics = values[:got], tics[:got]
    rate = got / elapsed if elapsed > 0 else 0.0
    if progress.interrupted:
        print("\ninterrupted", file=sys.stderr)
    print(
        f"received {got} sets of {args.channels} channels in {elapsed:.2f} s ({rate:.0f} sets/s): "
        f"{progress.dropped} lost, {progress.duplicated} duplicated"
    )
    if progress.written is not None:
        print(f"wrote {args.out} ({progress.written})")
    if plt is not None and got:
        shown = min(args.plot_channels or PLOT_CHANNELS_DEFAULT, args.channels)
        figure = plot.SamplePlot(
            plt, channel_names(args.channels, names), shown, _title(args, got)
        )
        figure.update(values, tics)
        if args.plot:
            figure.save(args.plot)
            print(f"wrote {args.plot}: {_plotted(figure.names, args.channels)}")
        if args.live and not progress.interrupted:
            plt.ioff()
            plt.show()
    if progress.interrupted:
        return 130
    if got < total:
        print(f"kest stream: {total - got} of {total} sets did not come in time", file=sys.stderr)
        return 1
    return 0


class _Streamed:
    """What a stream brought so far; kept when Ctrl-C ends it."""

    def __init__(self):
        self.got = 0
        self.elapsed = 0.0
        self.dropped = self.duplicated = 0
        self.names = None
        self.interrupted = False
        self.written = None  # what the output file holds, in words


def _plotted(shown, channels):
    """"channels Sense1 to Sense4 (4 of 8; --plot-channels K for more)"."""
    what = shown[0] if len(shown) == 1 else f"{shown[0]} to {shown[-1]}"
    more = "" if len(shown) == channels else "; --plot-channels K for more"
    return f"channel{'s' if len(shown) > 1 else ''} {what} ({len(shown)} of {channels}{more})"


def _title(args, sets):
    source = "emulator" if args.sim else "ENS"
    return f"{source}: {sets} sets of {args.channels} channels at {args.rate_hz} Hz"


def _stream(args, session, plt, values, tics, out):
    """Streams into values and tics (all of the stream when plotting, else
    chunk after chunk) and into the output file, keeping what came in ``out``
    (a Ctrl-C ends the reading, then the stream and the session stop as
    usual, and the file is complete up to the last set received)."""
    total = int(round(args.seconds * args.rate_hz))
    keep = plt is not None
    progress = _Progress(sys.stdout)
    live = None
    writer = recording = None
    edf = bool(args.out) and pathlib.Path(args.out).suffix.lower() == ".edf"
    with session:
        sense = session.sense
        out.names = sense.channel_names
        if args.out and not edf:
            writer = open_writer(args.out, args.channels, out.names)
        if args.live:
            plt.ion()
            shown = min(args.plot_channels or PLOT_CHANNELS_DEFAULT, args.channels)
            live = plot.SamplePlot(
                plt,
                channel_names(args.channels, out.names),
                shown,
                _title(args, total),
                LIVE_WINDOW_S,
            )
            live.show_now()
        sense.configure(args.samples_per_packet, args.rate_hz)
        if edf:
            # Before the stream starts, so the file begins with its first set.
            recording = session.record(args.out, overwrite=args.overwrite)
        started = time.monotonic()
        synced = started
        sense.start()
        # A stream that falls behind still ends: the device's time plus a margin.
        deadline = started + args.seconds + 10.0
        try:
            while out.got < total and time.monotonic() < deadline:
                if keep:
                    v, t = values[out.got :], tics[out.got :]
                else:
                    room = min(len(tics), total - out.got)
                    v, t = values[:room], tics[:room]
                n = sense.read_into(v, t, timeout_ms=100)
                if writer is not None and n:
                    writer.append(v[:n], t[:n])
                    if time.monotonic() - synced >= PROGRESS_PERIOD_S:
                        writer.sync()
                        synced = time.monotonic()
                out.got += n
                out.elapsed = time.monotonic() - started
                progress.show(
                    f"{out.got} sets, {out.got / out.elapsed if out.elapsed > 0 else 0:.0f} "
                    f"sets/s, lost {sense.dropped}, duplicated {sense.duplicated}"
                )
                if live is not None and out.got:
                    live.update(values[: out.got], tics[: out.got])
                    live.show_now()
        except KeyboardInterrupt:
            out.interrupted = True
        out.elapsed = time.monotonic() - started
        out.dropped, out.duplicated = sense.dropped, sense.duplicated
        progress.show(
            f"{out.got} sets, {out.got / out.elapsed if out.elapsed > 0 else 0:.0f} sets/s, "
            f"lost {out.dropped}, duplicated {out.duplicated}",
            final=True,
        )
        try:
            sense.stop()
        finally:
            _finish(writer, recording, out)


def _finish(writer, recording, out):
    """Completes the output file and says in ``out`` what it holds."""
    if writer is not None:
        writer.close()
        out.written = f"{writer.sets} sets"
    if recording is not None:
        st = recording.stop()
        files = "" if st.files <= 1 else f" in {st.files} files"
        out.written = (
            f"{st.sets_written} sets{files}, {st.sets_filled} filled after loss, "
            f"{st.annotations_written} annotations; events in {recording.sidecar}"
        )


def client_key_for(args):
    """--client-key, else the only client key of the keys folder, else None."""
    if args.client_key or not args.server_key:
        return args.client_key
    from . import net

    found = sorted((net.keys_folder() / "clients").glob("*.secret"))
    return str(found[0]) if len(found) == 1 else None


def run_remote(args, fail):
    """kest stream --from: the sets another process publishes, with the same
    progress line, --out and --plot as a local stream."""
    from . import net

    if args.seconds <= 0:
        return fail("--seconds must be above 0")
    if args.channels is not None and not 1 <= args.channels <= 256:
        return fail("--channels is 1 to 256")
    if args.out and pathlib.Path(args.out).suffix.lower() == ".edf":
        return fail(
            "--out FILE.edf records through the library where it runs; with --from give "
            "FILE.csv or FILE.npy"
        )
    plt, problem = _check_outputs(args)
    if problem:
        return fail(problem)
    client_key = client_key_for(args)
    if args.server_key and not client_key:
        return fail("--server-key needs --client-key FILE (kest keygen --client NAME makes one)")
    try:
        sub = net.Subscriber(args.from_endpoint, server_key=args.server_key, client_secret=client_key)
    except (net.NetError, OSError) as e:
        return fail(e)
    progress = _Progress(sys.stdout)
    chunks, tic_chunks = [], []  # kept only for the plot
    writer = None
    shape = None  # (channels, names) of the first batch
    got = 0
    total = None
    started = time.monotonic()
    interrupted = False
    try:
        # Bounded: the stream's own length plus a margin for a publisher that is late.
        deadline = started + args.seconds + 10.0
        while time.monotonic() < deadline and (total is None or got < total):
            batch = sub.receive(timeout_s=0.2)
            if batch is None:
                progress.show(f"{got} sets from {sub.endpoint}, waiting")
                continue
            if total is None:
                total = int(round(args.seconds * batch.rate_hz))
                started = time.monotonic()
                deadline = started + args.seconds + 10.0
            take = min(len(batch), total - got)
            width = batch.values.shape[1] if args.channels is None else args.channels
            values = batch.values[:take, :width]
            tics = batch.tics[:take].astype(np.uint32)
            if shape is None:
                meta = sub.meta or {}
                shape = (values.shape[1], (meta.get("names") or [])[: values.shape[1]] or None)
                if args.out:
                    writer = open_writer(args.out, shape[0], shape[1])
            if writer is not None:
                writer.append(values, tics)
            if plt is not None:
                chunks.append(values.copy())
                tic_chunks.append(tics)
            got += take
            elapsed = time.monotonic() - started
            progress.show(
                f"{got} sets, {got / elapsed if elapsed > 0.2 else 0:.0f} sets/s, "
                f"gaps {len(sub.gaps)} ({sub.missed_sets} sets lost)"
            )
    except KeyboardInterrupt:
        interrupted = True
    finally:
        sub.close()
        if writer is not None:
            writer.close()
    elapsed = time.monotonic() - started
    if shape is None:
        return fail(f"no samples came from {sub.endpoint} within {args.seconds + 10:g} s")
    channels, names = shape
    meta = sub.meta or {}
    rate = meta.get("rateHz") or 0
    print(
        f"received {got} sets of {channels} channels from {sub.endpoint} in {elapsed:.2f} s: "
        f"{len(sub.gaps)} gaps, {sub.missed_sets} sets lost, {sub.missed_batches} batches missed"
    )
    if writer is not None:
        print(f"wrote {args.out} ({writer.sets} sets)")
    if plt is not None and got:
        values = np.concatenate(chunks)
        tics = np.concatenate(tic_chunks)
        shown = min(args.plot_channels or PLOT_CHANNELS_DEFAULT, channels)
        source = meta.get("source", "stream")
        title = f"{sub.endpoint} ({source}): {got} sets of {channels} channels at {rate} Hz"
        figure = plot.SamplePlot(plt, channel_names(channels, names), shown, title)
        figure.update(values, tics)
        if args.plot:
            figure.save(args.plot)
            print(f"wrote {args.plot}: {_plotted(figure.names, channels)}")
    if interrupted:
        return 130
    if total is not None and got < total:
        print(f"kest stream: {total - got} of {total} sets did not come in time", file=sys.stderr)
        return 1
    return 0
