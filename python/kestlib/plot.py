"""Plots of sample blocks with matplotlib, which is optional (Debian's
python3-matplotlib, or pip install matplotlib): :func:`require` says clearly
what to install when it is missing.
"""

import os

import numpy as np

from .sense import VALUE_UNIT

INSTALL_HINT = (
    "sudo apt install python3-matplotlib   (in a virtual environment: pip install matplotlib)"
)


class PlotError(RuntimeError):
    """Plotting is not possible here: matplotlib or a display is missing."""


def require(live=False):
    """Imports matplotlib's pyplot (with a window for ``live``, else for files
    only) and returns it; raises :class:`PlotError` with what to do."""
    if live and not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        raise PlotError("a live plot needs a display (DISPLAY or WAYLAND_DISPLAY is not set)")
    try:
        import matplotlib
    except ImportError:
        raise PlotError(
            f"plotting needs matplotlib, which is not installed: {INSTALL_HINT}"
        ) from None
    if not live:
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    if live and matplotlib.get_backend().lower() == "agg":
        raise PlotError(
            "matplotlib has no window backend here: sudo apt install python3-tk (or set MPLBACKEND)"
        )
    return plt


def seconds(tics):
    """Device time of each set in seconds from the first (the 32-bit tic wraps)."""
    if len(tics) == 0:
        return np.zeros(0)
    return (tics - tics[0]).astype(np.uint32) / 1000.0


FILE_SUFFIXES = (".png", ".svg", ".pdf")


def file_suffixes(plt):
    """The file name extensions matplotlib writes here (".png", ".svg", ...)."""
    try:
        kinds = plt.figure().canvas.get_supported_filetypes()
        plt.close("all")
        return tuple(sorted("." + k for k in kinds))
    except Exception:
        return FILE_SUFFIXES


class SamplePlot:
    """Stacked traces of the first ``shown`` channels of a block of sample sets,
    each labelled with the channel's name and the unit of its values."""

    def __init__(self, plt, names, shown=4, title="", window_s=None, unit=VALUE_UNIT):
        self.plt = plt
        self.shown = max(1, min(shown, len(names)))
        self.names = tuple(names[: self.shown])
        self.window_s = window_s
        self.figure, axes = plt.subplots(
            self.shown, 1, sharex=True, figsize=(10, 1.6 + 1.5 * self.shown), squeeze=False
        )
        self.axes = axes[:, 0]
        self.lines = []
        for name, ax in zip(self.names, self.axes):
            (line,) = ax.plot([], [], linewidth=0.8)
            ax.set_ylabel(name)
            ax.grid(True, linewidth=0.3)
            self.lines.append(line)
        self.axes[-1].set_xlabel("device time (s)")
        self.figure.supylabel(f"value ({unit} of the device)")
        self.figure.suptitle(title)

    def update(self, values, tics):
        """Shows these sets (the last ``window_s`` seconds of them when set)."""
        t = seconds(tics)
        if self.window_s is not None and len(t):
            first = np.searchsorted(t, t[-1] - self.window_s)
            t, values = t[first:], values[first:]
        for i, (ax, line) in enumerate(zip(self.axes, self.lines)):
            line.set_data(t, values[:, i])
            ax.relim()
            ax.autoscale_view()

    def show_now(self):
        self.figure.canvas.draw_idle()
        self.plt.pause(0.001)

    def save(self, path):
        self.figure.tight_layout()
        self.figure.savefig(path, dpi=100)
