"""Log-mel spectrograms of input and output, one above the other, as a PNG
(matplotlib, the optional extra ``tavrel[plot]``)."""

from __future__ import annotations

import importlib.util
import io
import os
from typing import Sequence, Tuple

import numpy as np

__all__ = ["PLOT_EXTRA", "available", "spectrograms"]

PLOT_EXTRA = "pip install 'tavrel[plot]'"


def available() -> bool:
    """Whether matplotlib can be imported."""
    return importlib.util.find_spec("matplotlib") is not None


def spectrograms(path: str, panels: Sequence[Tuple[str, np.ndarray]], frame_seconds: float,
                 top_hz: float, *, shared_scale: bool = True, unit: str = "dB",
                 dpi: int = 80) -> None:
    """Draws each (title, frames x bands log-mel in `unit`) panel, time across,
    bands up, on one colour scale labelled in `unit` (or, with
    shared_scale=False, each on its own), and writes the picture to `path`
    (through a temporary beside it)."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise ImportError(f"drawing spectrograms needs matplotlib: {PLOT_EXTRA}") from None

    def scale(*arrays: np.ndarray) -> Tuple[float, float]:
        values = np.concatenate([np.asarray(a, np.float64).ravel() for a in arrays])
        if not values.size:
            return 0.0, 1.0
        low, high = np.percentile(values, [2, 99.8])
        return float(low), float(high)

    shared = scale(*(p for _, p in panels))
    figure, axes = plt.subplots(len(panels), 1, figsize=(8, 1.9 * len(panels)), sharex=True,
                                squeeze=False)
    for axis, (title, log_mel) in zip(axes[:, 0], panels):
        frames = np.asarray(log_mel)
        low, high = shared if shared_scale else scale(frames)
        image = axis.imshow(frames.T, origin="lower", aspect="auto", cmap="magma",
                            vmin=low, vmax=high, interpolation="nearest",
                            extent=(0, frames.shape[0] * frame_seconds, 0, frames.shape[1]))
        axis.set_title(title, fontsize=9, loc="left")
        axis.set_ylabel(f"band (to {top_hz / 1000:g} kHz)", fontsize=8)
        axis.tick_params(labelsize=7)
    axes[-1, 0].set_xlabel("seconds", fontsize=8)
    if shared_scale:
        bar = figure.colorbar(image, ax=axes[:, 0].tolist(), pad=0.01, fraction=0.03)
        bar.ax.tick_params(labelsize=7)
        bar.set_label(unit, fontsize=8)
    target = os.path.realpath(path)
    temporary = os.path.join(os.path.dirname(target), f".{os.path.basename(target)}.tmp")
    try:
        rendered = io.BytesIO()
        figure.savefig(rendered, dpi=dpi, format="png")
        _small_png(rendered, temporary)
        os.replace(temporary, target)
    finally:
        plt.close(figure)
        if os.path.exists(temporary):
            os.unlink(temporary)


def _small_png(rendered: io.BytesIO, path: str) -> None:
    """The picture with a palette of 128 colours: a few times smaller than the
    full-colour rendering, and alike to the eye (Pillow comes with matplotlib)."""
    from PIL import Image

    rendered.seek(0)
    with Image.open(rendered) as image:
        image.convert("RGB").quantize(colors=128).save(path, format="PNG", optimize=True)
