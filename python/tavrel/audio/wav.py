"""16-bit PCM WAV files written piece by piece, and the bounds of sample rates
and lengths that every audio path shares."""

from __future__ import annotations

import os
import wave
from types import TracebackType
from typing import BinaryIO, Optional, Type, Union

import numpy as np
import numpy.typing as npt

__all__ = ["MIN_SAMPLE_RATE", "MAX_SAMPLE_RATE", "MAX_WAV_SAMPLES", "WavWriter",
           "check_sample_rate", "to_pcm16", "write_wav"]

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
        # A path is opened here, not by `wave`: a Wave_write whose own open
        # fails is left half made, and its finaliser then complains as well.
        self._owned: Optional[BinaryIO] = None
        if isinstance(file, (str, os.PathLike)):
            self._owned = open(file, "wb")
            file = self._owned
        self._wav = wave.open(file, "wb")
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
        try:
            self._wav.close()
        finally:
            if self._owned is not None:
                self._owned.close()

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
