"""The phase of the pitch period, one class per sample: an input that tells the
network where in its period each voiced sample lies.

A network that only sees frames of log-mel bands must work out from them when
the next glottal pulse is due, and for voices it has not heard it gets the
period wrong. Given the phase, it only has to place the pulse: sample n of a
voiced stretch gets the class floor(bins * frac(psi[n])), where psi counts
periods (psi grows by f0 / sample_rate per sample); every unvoiced sample gets
the class `bins`. The engine adds row `class` of a learned table to the
recurrent layer's input, as it adds the row of the previous sample's class.

Two ways to make psi from the per-frame f0 and voicing of `track`:

- `free_phase`: the running sum of the f0 (interpolated per sample between
  frame centres), from 0 at the start of each voiced stretch. This is all a
  text-to-speech pipeline, which predicts f0 and not waveforms, can give.
- `aligned_phase`: the phase of the audio's own fundamental, where there is
  audio to copy (training, resynthesis). The audio is shifted down by the
  running phase and low-passed (a Hann window of 40 ms, which passes the
  drift of an f0 a few per cent off and removes the other harmonics, at least
  60 Hz away); the angle of what remains corrects the running phase. Training
  needs this: a phase that slips against the waveform's pulses teaches the
  network to ignore it.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Tuple

import numpy as np
import numpy.typing as npt

from tavrel import pitch as _pitch

__all__ = ["PitchPhase"]

_LOWPASS_SECONDS = 0.04


@dataclass(frozen=True)
class PitchPhase:
    """Settings of the phase input: `bins` classes per period (class `bins`
    is unvoiced), frames voiced where their periodicity exceeds
    `voiced_threshold`, pitch tracked over `win_length` samples from `f_min`
    to `f_max` Hz (`tavrel.pitch.autocorrelation_pitch`)."""

    bins: int
    voiced_threshold: float
    win_length: int
    f_min: float
    f_max: float
    octave_tolerance: float

    @classmethod
    def create(cls, sample_rate: int, bins: int = 64, voiced_threshold: float = 0.5,
               f_min: float = _pitch.F_MIN, f_max: float = _pitch.F_MAX,
               octave_tolerance: float = _pitch.OCTAVE_TOLERANCE) -> "PitchPhase":
        phase = cls(int(bins), float(voiced_threshold),
                    int(round(_pitch.WINDOW_SECONDS * sample_rate)), float(f_min), float(f_max),
                    float(octave_tolerance))
        phase.check(sample_rate)
        return phase

    @property
    def classes(self) -> int:
        """Rows of the phase table: the bins and the unvoiced class."""
        return self.bins + 1

    def check(self, sample_rate: int) -> None:
        if not 2 <= self.bins <= 255:
            raise ValueError(f"pitch phase: bins must lie in 2..255, got {self.bins}")
        if not 0 <= self.voiced_threshold < 1:
            raise ValueError(f"pitch phase: voiced_threshold must lie in [0, 1), "
                             f"got {self.voiced_threshold}")
        if not 0 < self.f_min < self.f_max <= sample_rate / 2:
            raise ValueError(f"pitch phase: needs 0 < f_min < f_max <= sample_rate / 2, got "
                             f"f_min {self.f_min}, f_max {self.f_max} at {sample_rate} Hz")
        longest = _pitch.lag_range(sample_rate, self.f_min, self.f_max)[1]
        if not longest < self.win_length:
            raise ValueError(f"pitch phase: the window ({self.win_length} samples) must be "
                             f"longer than the longest lag ({longest})")
        if not 0 <= self.octave_tolerance < 1:
            raise ValueError(f"pitch phase: octave_tolerance must lie in [0, 1), "
                             f"got {self.octave_tolerance}")

    def track(self, samples: npt.ArrayLike, sample_rate: int,
              hop: int) -> Tuple[np.ndarray, np.ndarray]:
        """Per frame of `hop` samples (ceil(N / hop) of them): f0 in Hz (float64)
        and whether the frame is voiced."""
        value, f0, _ = _pitch.autocorrelation_pitch(
            samples, sample_rate, win_length=self.win_length, hop=hop, f_min=self.f_min,
            f_max=self.f_max, octave_tolerance=self.octave_tolerance, centred=True)
        return f0, value > self.voiced_threshold

    def free_phase(self, f0: npt.ArrayLike, voiced: npt.ArrayLike, hop: int,
                   sample_rate: int) -> np.ndarray:
        """psi per sample (float64, periods; NaN where unvoiced) from per-frame
        f0 and voicing alone, hop x frames samples long."""
        return _running_phase(f0, voiced, hop, sample_rate)

    def aligned_phase(self, samples: npt.ArrayLike, f0: npt.ArrayLike, voiced: npt.ArrayLike,
                      hop: int, sample_rate: int) -> np.ndarray:
        """psi per sample locked to the fundamental of `samples` (NaN where unvoiced)."""
        x = np.asarray(samples, np.float64)
        running = self.free_phase(f0, voiced, hop, sample_rate)
        count = running.size
        audio = np.zeros(count)
        audio[:min(count, x.size)] = x[:count]
        inside = ~np.isnan(running)
        shifted = np.where(inside, audio * np.exp(-2j * np.pi * np.where(inside, running, 0.0)), 0)
        length = max(3, int(round(_LOWPASS_SECONDS * sample_rate)) | 1)
        window = np.hanning(length + 2)[1:-1]
        baseband = np.convolve(shifted, window, mode="same")
        correction = np.angle(baseband) / (2 * np.pi)
        return np.where(inside, running + correction, np.nan)

    def classes_of(self, phase: npt.ArrayLike) -> np.ndarray:
        """uint8 class per sample of psi (NaN: the unvoiced class)."""
        psi = np.asarray(phase, np.float64)
        voiced = ~np.isnan(psi)
        bins = np.floor(np.mod(np.where(voiced, psi, 0.0), 1.0) * self.bins).astype(np.int64)
        return np.where(voiced, np.minimum(bins, self.bins - 1), self.bins).astype(np.uint8)

    def of_audio(self, samples: npt.ArrayLike, sample_rate: int, hop: int) -> np.ndarray:
        """The classes of audio at `sample_rate`: tracked, aligned to its
        fundamental; ceil(N / hop) x hop of them."""
        f0, voiced = self.track(samples, sample_rate, hop)
        return self.classes_of(self.aligned_phase(samples, f0, voiced, hop, sample_rate))


def _voiced_stretches(voiced: np.ndarray):
    """(first, stop) frame ranges of the voiced stretches."""
    edges = np.flatnonzero(np.diff(np.r_[0, voiced.astype(np.int8), 0]))
    return zip(edges[::2], edges[1::2])


def _running_phase(f0: npt.ArrayLike, voiced: npt.ArrayLike, hop: int,
                   sample_rate: int) -> np.ndarray:
    """psi per sample, hop x frames of them (NaN where unvoiced): within each
    voiced stretch the running sum, from 0, of the f0 over the sample rate,
    the f0 linear between frame centres and constant beyond the first and
    last centre."""
    f = np.asarray(f0, np.float64)
    v = np.asarray(voiced, bool)
    if f.ndim != 1 or v.shape != f.shape:
        raise ValueError(f"need one f0 and one voicing per frame, got shapes {f.shape} and {v.shape}")
    out = np.full(f.size * hop, np.nan)
    centres = np.arange(f.size) * hop + (hop - 1) / 2.0
    for first, stop in _voiced_stretches(v):
        samples = np.arange(first * hop, stop * hop)
        rate = np.interp(samples, centres[first:stop], f[first:stop]) / sample_rate
        out[first * hop:stop * hop] = np.cumsum(rate) - rate[0]
    return out
