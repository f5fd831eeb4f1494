"""Sample classes to audio: mu-law companding and 16-bit PCM WAV files.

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

import os
import wave
from types import TracebackType
from typing import BinaryIO, Optional, Type, Union

import numpy as np
import numpy.typing as npt

__all__ = ["MU", "NUM_CLASSES", "MIN_SAMPLE_RATE", "MAX_SAMPLE_RATE", "MAX_WAV_SAMPLES", "Deemphasis",
           "WavWriter", "check_sample_rate", "mulaw_decode", "mulaw_encode", "to_pcm16", "write_wav"]

MU = 255
NUM_CLASSES = 256
_HALF_RANGE = (NUM_CLASSES - 1) / 2

# The sample rates of every model, audio file and resampling: telephone
# speech to the highest studio rate. Anything else is a damaged header or a
# slip of the keyboard, and resampling to or from it would take memory out of
# all proportion to the input.
MIN_SAMPLE_RATE = 4000
MAX_SAMPLE_RATE = 192000
# The most samples of one mono 16-bit WAV file: the RIFF header counts its
# size less 8 bytes in 32 bits, and 36 of those bytes come before the samples.
# Longer audio is refused before it is read or generated.
MAX_WAV_SAMPLES = (2**32 - 1 - 36) // 2


def check_sample_rate(rate: int, what: str = "sample rate") -> None:
    """Raises ValueError naming `what` unless `rate` lies in
    MIN_SAMPLE_RATE..MAX_SAMPLE_RATE."""
    if not MIN_SAMPLE_RATE <= rate <= MAX_SAMPLE_RATE:
        raise ValueError(f"{what} must lie in {MIN_SAMPLE_RATE}..{MAX_SAMPLE_RATE} Hz, got {rate}")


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


def to_pcm16(samples: npt.ArrayLike) -> npt.NDArray[np.int16]:
    """16-bit PCM values: samples in [-1, 1] scaled by 32767 and rounded; clipped outside."""
    x = np.asarray(samples, dtype=np.float64)
    if not np.all(np.isfinite(x)):
        raise ValueError("audio samples must be finite")
    return np.rint(np.clip(x, -1.0, 1.0) * 32767.0).astype(np.int16)


class WavWriter:
    """Mono 16-bit PCM WAV written piece by piece: each `write` appends audio
    in [-1, 1], so a long recording never has to be held whole.

    `file` is a path or a binary file opened for writing (left open).
    `frames` is the number of samples to come: the header says so from the
    start, so a file that cannot seek (a pipe, a device) is complete once they
    are written. A seekable file gets its header corrected on `close` when
    another number was written."""

    def __init__(self, file: Union[str, os.PathLike[str], BinaryIO], sample_rate: int,
                 frames: int = 0) -> None:
        if isinstance(sample_rate, bool) or int(sample_rate) != sample_rate or sample_rate <= 0:
            raise ValueError(f"sample rate must be a positive integer, got {sample_rate!r}")
        _check_length(frames)
        target = os.fspath(file) if isinstance(file, os.PathLike) else file
        self._wav = wave.open(target, "wb")
        self._wav.setnchannels(1)
        self._wav.setsampwidth(2)
        self._wav.setframerate(int(sample_rate))
        self._wav.setnframes(frames)
        self._written = 0

    def write(self, samples: npt.ArrayLike) -> None:
        """Appends one-dimensional audio in [-1, 1]."""
        data = _pcm_bytes(samples)
        _check_length(self._written + len(data) // 2)
        self._wav.writeframesraw(data)  # the header is patched on close only
        self._written += len(data) // 2

    def close(self) -> None:
        self._wav.close()

    def __enter__(self) -> "WavWriter":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        try:
            self.close()
        except Exception:
            if kind is None:
                raise  # else the error that ended the block is the one to see


def write_wav(file: Union[str, os.PathLike[str], BinaryIO], samples: npt.ArrayLike,
              sample_rate: int) -> None:
    """Writes mono 16-bit PCM WAV: `samples` is one-dimensional audio in [-1, 1].

    `file` is a path or a binary file opened for writing (left open)."""
    data = _pcm_bytes(samples)  # checked before a file is made
    with WavWriter(file, sample_rate, len(data) // 2) as out:
        out._wav.writeframesraw(data)


def _check_length(samples: int) -> None:
    if samples > MAX_WAV_SAMPLES:
        raise ValueError(f"{samples} samples are more than a WAV file holds ({MAX_WAV_SAMPLES})")


def _pcm_bytes(samples: npt.ArrayLike) -> bytes:
    """One-dimensional audio as little-endian 16-bit PCM."""
    pcm = to_pcm16(samples)
    if pcm.ndim != 1:
        raise ValueError(f"audio samples must be one-dimensional, got shape {pcm.shape}")
    return pcm.astype("<i2").tobytes()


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
