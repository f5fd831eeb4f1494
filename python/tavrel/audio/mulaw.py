"""Sample classes to audio and back: mu-law companding, and the pre-emphasis of
training targets with the de-emphasis that undoes it.

The model draws one of 256 classes per sample. A class c in 0..255 stands for
the companded value y = 2c / 255 - 1, spread evenly over [-1, 1], and the
audio sample is its mu-law expansion with mu = 255:

    x = sign(y) * ((1 + mu) ** |y| - 1) / mu

so class 0 is -1.0, class 255 is +1.0 and the classes near the middle (127,
128) are the quietest, about -/+ 8.6e-5. Compression is the inverse,

    y = sign(x) * log(1 + mu |x|) / log(1 + mu),   c = floor((y + 1) * 255 / 2 + 1/2)

with x clipped to [-1, 1] first; it maps every decoded class back to itself.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from tavrel_mod import NUM_CLASSES

__all__ = ["MU", "NUM_CLASSES", "Deemphasis", "mulaw_decode", "mulaw_encode", "preemphasis"]

MU = 255
_HALF_RANGE = (NUM_CLASSES - 1) / 2


def mulaw_decode(classes: npt.ArrayLike) -> npt.NDArray[np.float32]:
    """Audio samples in [-1, 1] (float32) for sample classes in 0..255."""
    c = np.asarray(classes)
    if c.dtype.kind not in "iu":
        raise ValueError(f"sample classes must be integers, got dtype {c.dtype}")
    if c.size and (c.min() < 0 or c.max() >= NUM_CLASSES):
        raise ValueError(f"sample classes must lie in 0..{NUM_CLASSES - 1}, "
                         f"got {c.min()}..{c.max()}")
    y = c.astype(np.float64) / _HALF_RANGE - 1.0
    x = np.sign(y) * np.expm1(np.abs(y) * np.log1p(MU)) / MU
    return x.astype(np.float32)


def mulaw_encode(samples: npt.ArrayLike) -> npt.NDArray[np.uint8]:
    """Sample classes 0..255 for audio samples; values outside [-1, 1] are clipped."""
    x = np.clip(np.asarray(samples, dtype=np.float64), -1.0, 1.0)
    if not np.all(np.isfinite(x)):
        raise ValueError("audio samples must be finite")
    y = np.sign(x) * np.log1p(MU * np.abs(x)) / np.log1p(MU)
    return np.floor((y + 1.0) * _HALF_RANGE + 0.5).astype(np.uint8)


def preemphasis(samples: npt.ArrayLike, coefficient: float) -> np.ndarray:
    """x[n] - a x[n-1] (x[-1] = 0): what the targets of a model with pre-emphasis
    a were made from (unchanged for a = 0)."""
    x = np.asarray(samples, np.float32)
    if coefficient == 0:
        return x
    out = x.copy()
    out[1:] -= np.float32(coefficient) * x[:-1]
    return out


class Deemphasis:
    """The post-filter y[n] = x[n] + a y[n-1] that undoes a pre-emphasis
    x[n] - a x[n-1] of the training targets, applied chunk after chunk (the
    filter's state carries over, so chunks give what the whole signal would)."""

    _BLOCK = 256

    def __init__(self, coefficient: float) -> None:
        if not 0.0 <= coefficient < 1.0:
            raise ValueError(f"de-emphasis coefficient must lie in [0, 1), got {coefficient}")
        self.coefficient = float(coefficient)
        self._last = 0.0
        k = np.arange(self._BLOCK)
        lag = k[:, None] - k[None, :]
        # y = L x + a^(i+1) y[-1] over one block: L[i, j] = a^(i-j) for j <= i.
        self._response = np.where(lag >= 0, self.coefficient ** np.maximum(lag, 0), 0.0)
        self._carry = self.coefficient ** (k + 1)

    def __call__(self, samples: npt.ArrayLike) -> npt.NDArray[np.float32]:
        x = np.asarray(samples, dtype=np.float64)
        if x.ndim != 1:
            raise ValueError(f"audio samples must be one-dimensional, got shape {x.shape}")
        if self.coefficient == 0.0:
            return x.astype(np.float32)
        out = np.empty_like(x)
        for start in range(0, x.size, self._BLOCK):
            block = x[start:start + self._BLOCK]
            n = block.size
            y = self._response[:n, :n] @ block + self._carry[:n] * self._last
            out[start:start + n] = y
            self._last = float(y[-1])
        return out.astype(np.float32)
