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
  audio to copy (training, resynthesis). The audio of each voiced stretch is
  shifted down by the running phase and low-passed (a Hann window of 40 ms, which passes the
  drift of an f0 a few per cent off and removes the other harmonics, at least
  60 Hz away); the angle of what remains corrects the running phase. Training
  needs this: a phase that slips against the waveform's pulses teaches the
  network to ignore it.

Each voiced stretch is made from its own frames and samples alone, so
`PhaseStream` makes the same classes a block of frames at a time.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Iterator, List, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from tavrel.frontend import pitch as _pitch
from tavrel.frontend.framing import Window

__all__ = ["PhaseStream", "PitchPhase"]

_LOWPASS_SECONDS = 0.04


@dataclass(frozen=True)
class PitchPhase:
    """Settings of the phase input: `bins` classes per period (class `bins`
    is unvoiced), frames voiced where their periodicity exceeds
    `voiced_threshold`, pitch tracked over `win_length` samples from `f_min`
    to `f_max` Hz (`tavrel.frontend.pitch.autocorrelation_pitch`)."""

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

    def windows(self, hop: int) -> List[Window]:
        """The samples each frame's phase is made of (`tavrel.frontend.framing`): the
        tracker's window centred on the frame, then the frame's own samples."""
        return [Window(hop // 2 - self.win_length // 2, self.win_length), Window(0, hop)]

    def track(self, samples: npt.ArrayLike, sample_rate: int,
              hop: int) -> Tuple[np.ndarray, np.ndarray]:
        """Per frame of `hop` samples (ceil(N / hop) of them): f0 in Hz (float64)
        and whether the frame is voiced."""
        return self._tracked(samples, sample_rate, hop, centred=True)

    def _tracked(self, samples: npt.ArrayLike, sample_rate: int, hop: int,
                 centred: bool) -> Tuple[np.ndarray, np.ndarray]:
        value, f0, _ = _pitch.autocorrelation_pitch(
            samples, sample_rate, win_length=self.win_length, hop=hop, f_min=self.f_min,
            f_max=self.f_max, octave_tolerance=self.octave_tolerance, centred=centred)
        return f0, value > self.voiced_threshold

    def free_phase(self, f0: npt.ArrayLike, voiced: npt.ArrayLike, hop: int,
                   sample_rate: int) -> np.ndarray:
        """psi per sample (float64, periods; NaN where unvoiced) from per-frame
        f0 and voicing alone, hop x frames samples long."""
        return _per_stretch(f0, voiced, hop, lambda first, f: _running_phase(f, hop, sample_rate))

    def aligned_phase(self, samples: npt.ArrayLike, f0: npt.ArrayLike, voiced: npt.ArrayLike,
                      hop: int, sample_rate: int) -> np.ndarray:
        """psi per sample locked to the fundamental of `samples` (NaN where
        unvoiced), each voiced stretch from its own samples alone."""
        x = np.asarray(samples, np.float64)

        def stretch(first: int, f: np.ndarray) -> np.ndarray:
            own = np.zeros(f.size * hop)
            taken = x[first * hop:(first + f.size) * hop]
            own[:taken.size] = taken
            return self._aligned(own, f, hop, sample_rate)

        return _per_stretch(f0, voiced, hop, stretch)

    def _aligned(self, audio: np.ndarray, f0: np.ndarray, hop: int, sample_rate: int) -> np.ndarray:
        """psi of one voiced stretch: its running phase corrected by the angle of
        its audio shifted down by it and low-passed (zeros beyond the stretch)."""
        running = _running_phase(f0, hop, sample_rate)
        shifted = audio * np.exp(-2j * np.pi * running)
        window = _lowpass_window(sample_rate)
        centre = (window.size - 1) // 2
        baseband = np.convolve(shifted, window)[centre:centre + running.size]
        return running + np.angle(baseband) / (2 * np.pi)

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


class PhaseStream:
    """The classes of `PitchPhase.of_audio`, made a block of frames at a time
    from the segments of `PitchPhase.windows` (`tavrel.frontend.framing`): a voiced
    stretch is held until its end is known (the next unvoiced frame, or
    `finish`), so memory grows only with the longest stretch."""

    def __init__(self, phase: PitchPhase, sample_rate: int, hop: int) -> None:
        self.phase, self.sample_rate, self.hop = phase, int(sample_rate), int(hop)
        self._f0: List[np.ndarray] = []  # the open stretch's frames so far
        self._audio: List[np.ndarray] = []

    def push(self, segments: Sequence[np.ndarray], count: int) -> np.ndarray:
        """The classes of the frames now complete (a multiple of hop of them),
        given the segments of the next `count` frames."""
        f0, voiced = self.phase._tracked(segments[0], self.sample_rate, self.hop, centred=False)
        audio = np.asarray(segments[1], np.float64)
        out = []
        for first, stop in _stretches_and_gaps(voiced[:count]):
            if voiced[first]:
                self._f0.append(f0[first:stop])
                self._audio.append(audio[first * self.hop:stop * self.hop])
                if stop < count:  # the stretch ends inside this block
                    out.append(self._close())
            else:
                if self._f0:
                    out.append(self._close())
                out.append(np.full((stop - first) * self.hop, self.phase.bins, np.uint8))
        return np.concatenate(out) if out else np.zeros(0, np.uint8)

    def finish(self) -> np.ndarray:
        """The classes of the stretch still open, if any."""
        return self._close() if self._f0 else np.zeros(0, np.uint8)

    def _close(self) -> np.ndarray:
        f0, audio = np.concatenate(self._f0), np.concatenate(self._audio)
        self._f0, self._audio = [], []
        return self.phase.classes_of(self.phase._aligned(audio, f0, self.hop, self.sample_rate))


def _lowpass_window(sample_rate: int) -> np.ndarray:
    length = max(3, int(round(_LOWPASS_SECONDS * sample_rate)) | 1)
    return np.hanning(length + 2)[1:-1]


def _stretches_and_gaps(voiced: np.ndarray) -> Iterator[Tuple[int, int]]:
    """(first, stop) frame ranges of equal voicing, in order."""
    edges = np.flatnonzero(np.diff(voiced.astype(np.int8))) + 1
    bounds = np.r_[0, edges, voiced.size]
    return ((int(a), int(b)) for a, b in zip(bounds[:-1], bounds[1:]) if b > a)


def _per_stretch(f0: npt.ArrayLike, voiced: npt.ArrayLike, hop: int,
                 stretch: Callable[[int, np.ndarray], np.ndarray]) -> np.ndarray:
    """psi per sample, hop x frames of them: stretch(first, its f0) over each
    voiced stretch of frames, NaN elsewhere."""
    f = np.asarray(f0, np.float64)
    v = np.asarray(voiced, bool)
    if f.ndim != 1 or v.shape != f.shape:
        raise ValueError(f"need one f0 and one voicing per frame, got shapes {f.shape} and {v.shape}")
    out = np.full(f.size * hop, np.nan)
    for first, stop in _stretches_and_gaps(v):
        if v[first]:
            out[first * hop:stop * hop] = stretch(first, f[first:stop])
    return out


def _running_phase(f0: np.ndarray, hop: int, sample_rate: int) -> np.ndarray:
    """psi per sample of one voiced stretch of frames: the running sum, from
    0, of the f0 over the sample rate, the f0 linear between frame centres and
    constant beyond the first and last centre."""
    samples = np.arange(f0.size * hop)
    centres = np.arange(f0.size) * hop + (hop - 1) / 2.0
    rate = np.interp(samples, centres, f0) / sample_rate
    return np.cumsum(rate) - rate[0]
