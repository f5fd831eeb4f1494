"""Pitch by normalised autocorrelation, NumPy only: the one estimator that both
the quality measure (`tavrel.quality.voicing`) and the front end's pitch
inputs (`tavrel.frontend.PitchFeature`) use.

Per window of `win_length` samples: the normalised autocorrelation at lag L is
sum x[n] x[n+L] / sqrt(sum x[n]^2 sum x[n+L]^2) over the n where both lie in
the window; the periodicity is its largest value over the lags of pitches from
`f_min` to `f_max` (0 for a silent window), and the f0 is the sample rate over
the lag of the shortest autocorrelation peak within `octave_tolerance` of that
value (a periodic signal peaks at every multiple of its period, and at a
multiple that falls nearer a whole lag even higher, so the largest peak alone
jumps between octaves).
"""

from __future__ import annotations

from typing import Tuple

import numpy as np
import numpy.typing as npt

__all__ = ["F_MIN", "F_MAX", "OCTAVE_TOLERANCE", "WINDOW_SECONDS", "lag_range",
           "autocorrelation_pitch"]

# The settings of the quality measure, and the defaults of the pitch inputs.
F_MIN = 60.0
F_MAX = 400.0
OCTAVE_TOLERANCE = 0.03
WINDOW_SECONDS = 0.04


def lag_range(sample_rate: int, f_min: float, f_max: float) -> Tuple[int, int]:
    """The shortest and longest lag searched: floor(rate / f_max), ceil(rate / f_min)."""
    if not 0 < f_min < f_max:
        raise ValueError(f"need 0 < f_min < f_max, got f_min {f_min}, f_max {f_max}")
    shortest = max(1, int(np.floor(sample_rate / f_max)))
    return shortest, max(shortest, int(np.ceil(sample_rate / f_min)))


def autocorrelation_pitch(samples: npt.ArrayLike, sample_rate: int, *, win_length: int, hop: int,
                          f_min: float, f_max: float, octave_tolerance: float,
                          centred: bool) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Per window: periodicity, f0 in Hz and energy in dB (float64 arrays).

    Windows start every `hop` samples at sample 0 (centred=False:
    floor((N - win_length) / hop) + 1 of them), or are centred on the frames of
    that hop, frame f being samples f*hop ... f*hop + hop - 1 (centred=True:
    ceil(N / hop) of them, zeros beyond the signal)."""
    x = np.asarray(samples)
    if x.ndim != 1:
        raise ValueError(f"audio must be one-dimensional, got shape {x.shape}")
    if not np.all(np.isfinite(x)):
        raise ValueError("audio samples must be finite")
    if hop <= 0 or win_length <= 0:
        raise ValueError(f"hop and window must be positive, got {hop} and {win_length}")
    shortest, longest = lag_range(sample_rate, f_min, f_max)
    if longest >= win_length:
        raise ValueError(f"a window of {win_length} samples is too short for lags up to {longest}")
    if centred:
        frames = -(-x.size // hop)
        first = hop // 2 - win_length // 2  # where window 0 starts
    else:
        frames = max(0, (x.size - win_length) // hop + 1)
        first = 0
    value, lag, energy_db = np.zeros(frames), np.ones(frames), np.zeros(frames)
    lags = np.arange(shortest, longest + 1)
    n_fft = 1 << int(np.ceil(np.log2(win_length + longest)))
    for block in range(0, frames, _BLOCK_FRAMES):
        count = min(_BLOCK_FRAMES, frames - block)
        start = first + block * hop
        stop = start + (count - 1) * hop + win_length
        segment = np.zeros(stop - start)  # zeros beyond the signal
        inside = x[max(start, 0):min(stop, x.size)]
        segment[max(0, -start):max(0, -start) + inside.size] = inside
        views = np.lib.stride_tricks.sliding_window_view(segment, win_length)[::hop]
        got = _windows(views, lags, n_fft, octave_tolerance)
        for out, part in zip((value, lag, energy_db), got):
            out[block:block + count] = part
    return value, sample_rate / lag, energy_db


# Windows analysed at a time: their spectra stay a few megabytes, whatever the
# length of the audio.
_BLOCK_FRAMES = 1024


def _windows(views: np.ndarray, lags: np.ndarray, n_fft: int,
             octave_tolerance: float) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Periodicity, pitch lag and energy in dB of each row of `views`."""
    win_length = views.shape[1]
    spectrum = np.fft.rfft(views, n_fft, axis=1)
    correlation = np.fft.irfft(spectrum.real ** 2 + spectrum.imag ** 2, n_fft, axis=1)
    squares = np.cumsum(np.pad(views * views, ((0, 0), (1, 0))), axis=1)
    head = squares[:, win_length - lags]  # sum of x[n]^2 over n < window - L
    tail = squares[:, -1:] - squares[:, lags]  # sum of x[n]^2 over n >= L
    denominator = np.sqrt(head * tail)
    energy = squares[:, -1]
    with np.errstate(divide="ignore", invalid="ignore"):
        normalised = np.where(denominator > 1e-12 * np.maximum(energy[:, None], 1e-300),
                              correlation[:, lags] / denominator, 0.0)
    value = normalised.max(axis=1)
    padded = np.pad(normalised, ((0, 0), (1, 1)), constant_values=-np.inf)
    peaks = (normalised >= padded[:, :-2]) & (normalised >= padded[:, 2:])
    near = normalised >= value[:, None] - octave_tolerance * np.abs(value[:, None])
    best = np.argmax(peaks & near, axis=1)
    with np.errstate(divide="ignore"):
        energy_db = 10.0 * np.log10(energy)
    return value, lags[best].astype(np.float64), energy_db
