"""The audio front end: audio to log-mel frames to the model's feature rows.

Everything here is NumPy. A version 2 model file stores every parameter of
its front end (`FrontEnd`) and its conditioning network (`Conditioning`), so
features are made exactly as they were in training:

1. Frames. Frame f conditions samples f*hop ... (f+1)*hop - 1, so a signal of N
   samples has ceil(N / hop) frames. Its window of `n_fft` samples is centred
   on the middle of those samples (sample f*hop + hop // 2); the signal is
   zero outside 0..N-1. The `win_length` window sits in the middle of the
   `n_fft` samples.
2. Log-mel: power spectrum |rfft(window * frame)|^2, times the stored
   n_mels x (n_fft/2 + 1) filter bank, natural log of it floored at
   `log_floor`.
3. Pitch (when the front end has a `PitchFeature`): two more values per
   frame, appended to the log-mel bands: the natural log of the f0 in Hz and
   the periodicity, by normalised autocorrelation (`tavrel.frontend.pitch`) of a
   window centred on the frame's samples, as for the log-mel.
4. Normalisation per input: (value - mean) / std.
5. Conditioning: a stack of one-dimensional convolutions over frames (odd
   kernels, zero padding keeping the frame count), tanh between them, the last
   one giving the 3H values of each feature row.

`FrontEnd.frames` does steps 1-3, `from_frames` steps 4-5 (the network is
`tavrel.frontend.conditioning`), and `from_audio(model, samples, sample_rate)`
all of it, resampling first when the rate differs from the model's
(`tavrel.audio.resample`). `model` is anything with a `frontend` and a
`conditioning`: a model file's metadata, or a `tavrel.Vocoder`.

Every frame is made from its own windows alone and every feature row from the
frames its kernels reach, so `FrontEnd.frame_blocks` and `feature_blocks` make
them a block of frames at a time from audio that arrives in blocks
(`tavrel.frontend.framing`, `tavrel.audio.AudioStream`), bit for bit as over the whole signal.
"""

from __future__ import annotations

from dataclasses import dataclass, fields, replace
from typing import Iterable, Iterator, List, Optional, Protocol, Tuple

import numpy as np
import numpy.typing as npt

from tavrel.audio.reading import check_samples, resample, to_mono
from tavrel.audio.wav import check_sample_rate
from tavrel.errors import AudioError
from tavrel.frontend import pitch as _pitch
from tavrel.frontend.conditioning import Conditioning, rows_times_transpose
from tavrel.frontend.framing import DEFAULT_FRAMES_PER_BLOCK, Window, window_blocks
from tavrel.frontend.pitch_phase import PitchPhase

__all__ = [
    "FrontEnd", "PitchFeature", "PITCH_VALUES", "HasFrontEnd", "mel_filter_bank",
    "mel_frequencies", "hann_window", "from_audio", "from_frames", "from_log_mel",
    "feature_blocks", "frames_description",
]


# --------------------------------------------------------------------------
# Mel scale (HTK: mel = 2595 log10(1 + f / 700))


def hz_to_mel(hz: npt.ArrayLike) -> np.ndarray:
    return 2595.0 * np.log10(1.0 + np.asarray(hz, dtype=np.float64) / 700.0)


def mel_to_hz(mel: npt.ArrayLike) -> np.ndarray:
    return 700.0 * (10.0 ** (np.asarray(mel, dtype=np.float64) / 2595.0) - 1.0)


def mel_frequencies(n_mels: int, f_min: float, f_max: float) -> np.ndarray:
    """The n_mels + 2 band edges in Hz, evenly spaced in mel; band i peaks at edge i + 1."""
    return mel_to_hz(np.linspace(hz_to_mel(f_min), hz_to_mel(f_max), n_mels + 2))


def mel_filter_bank(sample_rate: int, n_fft: int, n_mels: int, f_min: float,
                    f_max: float) -> np.ndarray:
    """n_mels x (n_fft // 2 + 1) triangular filters, each of unit area in Hz
    (so a band's response does not grow with its width), float32."""
    if not 0 <= f_min < f_max <= sample_rate / 2:
        raise ValueError(f"need 0 <= f_min < f_max <= sample_rate / 2, got f_min {f_min}, "
                         f"f_max {f_max} at {sample_rate} Hz")
    edges = mel_frequencies(n_mels, f_min, f_max)
    bins = np.fft.rfftfreq(n_fft, 1.0 / sample_rate)
    lower, centre, upper = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    rising = (bins - lower) / (centre - lower)
    falling = (upper - bins) / (upper - centre)
    triangles = np.maximum(0.0, np.minimum(rising, falling))
    return (triangles * (2.0 / (upper - lower))).astype(np.float32)


def hann_window(length: int) -> np.ndarray:
    """The periodic Hann window (as used for spectral analysis), float32."""
    return (0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(length) / length)).astype(np.float32)


# --------------------------------------------------------------------------
# Front end: audio to log-mel frames (and pitch)

PITCH_VALUES = 2  # per frame: ln f0, periodicity


@dataclass(frozen=True, eq=False)
class PitchFeature:
    """The pitch inputs of a front end: per frame, ln(f0 / 1 Hz) and the
    periodicity of the `win_length` samples centred on the frame, searched over
    pitches from `f_min` to `f_max` (`tavrel.frontend.pitch.autocorrelation_pitch`), each
    normalised with its `mean` and `std` (shape (2,))."""

    win_length: int
    f_min: float
    f_max: float
    octave_tolerance: float
    mean: np.ndarray  # (2,) float32
    std: np.ndarray  # (2,) float32, positive

    @classmethod
    def create(cls, sample_rate: int, *, win_length: Optional[int] = None,
               f_min: float = _pitch.F_MIN, f_max: float = _pitch.F_MAX,
               octave_tolerance: float = _pitch.OCTAVE_TOLERANCE) -> "PitchFeature":
        """Defaults: the quality measure's settings (40 ms, 60-400 Hz, 3 %); no
        normalisation."""
        win = win_length if win_length is not None else int(round(_pitch.WINDOW_SECONDS * sample_rate))
        return cls(int(win), float(f_min), float(f_max), float(octave_tolerance),
                   np.zeros(PITCH_VALUES, np.float32), np.ones(PITCH_VALUES, np.float32))

    def check(self, sample_rate: int) -> None:
        if not 0 < self.f_min < self.f_max <= sample_rate / 2:
            raise ValueError(f"front end: pitch needs 0 < f_min < f_max <= sample_rate / 2, got "
                             f"f_min {self.f_min}, f_max {self.f_max} at {sample_rate} Hz")
        longest = _pitch.lag_range(sample_rate, self.f_min, self.f_max)[1]
        if not longest < self.win_length:
            raise ValueError(f"front end: the pitch window ({self.win_length} samples) must be "
                             f"longer than the longest lag ({longest}, for {self.f_min:g} Hz)")
        if not 0 <= self.octave_tolerance < 1:
            raise ValueError(f"front end: pitch octave_tolerance must lie in [0, 1), "
                             f"got {self.octave_tolerance}")
        for name in ("mean", "std"):
            value = getattr(self, name)
            if value.shape != (PITCH_VALUES,):
                raise ValueError(f"front end: pitch {name} must have shape ({PITCH_VALUES},), "
                                 f"got {value.shape}")
            if not np.all(np.isfinite(value)):
                raise ValueError(f"front end: pitch {name} must be finite")
        if not np.all(self.std > 0):
            raise ValueError("front end: pitch std must be positive")

    def values(self, samples: np.ndarray, sample_rate: int, hop: int,
               centred: bool = True) -> np.ndarray:
        """frames x 2 (ln f0, periodicity), float32, before normalisation, of the
        windows centred on the frames of `samples` (or, with centred=False, of
        the windows samples[f*hop : f*hop + win_length])."""
        value, f0, _ = _pitch.autocorrelation_pitch(
            samples, sample_rate, win_length=self.win_length, hop=hop, f_min=self.f_min,
            f_max=self.f_max, octave_tolerance=self.octave_tolerance, centred=centred)
        return np.stack([np.log(f0), value], axis=1).astype(np.float32)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, PitchFeature):
            return NotImplemented
        return all(np.array_equal(getattr(self, f.name), getattr(other, f.name))
                   for f in fields(self))

    __hash__ = None  # type: ignore[assignment]


@dataclass(frozen=True, eq=False)
class FrontEnd:
    """How a model's log-mel frames are made from audio at `sample_rate`.

    `pre_emphasis` is the coefficient a of the filter x[n] - a x[n-1] that was
    applied to the training targets (0: none); generated audio is de-emphasised
    with it (`tavrel.audio.deemphasis`). The log-mel frames (and the pitch) are
    always made from the audio as it is. With `pitch`, every frame's inputs are
    the n_mels bands followed by the two pitch values."""

    sample_rate: int
    n_fft: int
    hop_length: int
    win_length: int
    window: np.ndarray  # (win_length,) float32
    f_min: float
    f_max: float
    mel_filters: np.ndarray  # (n_mels, n_fft // 2 + 1) float32
    log_floor: float
    mel_mean: np.ndarray  # (n_mels,) float32
    mel_std: np.ndarray  # (n_mels,) float32, positive
    pre_emphasis: float = 0.0
    pitch: Optional[PitchFeature] = None
    # The phase of the pitch period, one class per sample (`tavrel.frontend.pitch_phase`).
    phase: Optional[PitchPhase] = None

    @classmethod
    def create(cls, sample_rate: int, hop_length: int, *, n_fft: Optional[int] = None,
               win_length: Optional[int] = None, n_mels: int = 32, f_min: float = 0.0,
               f_max: Optional[float] = None, log_floor: float = 1e-6,
               pre_emphasis: float = 0.0, pitch: bool = False,
               phase_bins: int = 0) -> "FrontEnd":
        """A front end with a Hann window and no normalisation (mean 0, std 1),
        with the default pitch inputs (`PitchFeature.create`) when `pitch`, and
        the phase input of `phase_bins` classes per period when that is above 0.

        Defaults: win_length = 2.5 hops (25 ms at a 10 ms hop), n_fft the power of
        two at least win_length, f_max = sample_rate / 2."""
        win = win_length if win_length is not None else (5 * hop_length) // 2
        fft = n_fft if n_fft is not None else 1 << max(0, int(win - 1).bit_length())
        top = f_max if f_max is not None else sample_rate / 2
        front = cls(int(sample_rate), int(fft), int(hop_length), int(win), hann_window(win),
                    float(f_min), float(top), mel_filter_bank(sample_rate, fft, n_mels, f_min, top),
                    float(log_floor), np.zeros(n_mels, np.float32), np.ones(n_mels, np.float32),
                    float(pre_emphasis), PitchFeature.create(sample_rate) if pitch else None,
                    PitchPhase.create(sample_rate, phase_bins) if phase_bins else None)
        front.check()
        return front

    @property
    def n_mels(self) -> int:
        return int(self.mel_filters.shape[0])

    @property
    def inputs(self) -> int:
        """Values per frame: the n_mels bands, and the pitch values when there are any."""
        return self.n_mels + (PITCH_VALUES if self.pitch is not None else 0)

    def frame_count(self, samples: int) -> int:
        """Frames for `samples` samples: ceil(samples / hop_length)."""
        return -(-samples // self.hop_length)

    def with_normalisation(self, mean: npt.ArrayLike, std: npt.ArrayLike) -> "FrontEnd":
        """The front end normalising its inputs with these (`inputs` values each)."""
        m, s = np.asarray(mean, np.float32), np.asarray(std, np.float32)
        if m.shape != (self.inputs,) or s.shape != (self.inputs,):
            raise ValueError(f"front end: normalisation needs {self.inputs} means and deviations, "
                             f"got shapes {m.shape} and {s.shape}")
        bands = self.n_mels
        pitch = None if self.pitch is None else replace(self.pitch, mean=m[bands:], std=s[bands:])
        return replace(self, mel_mean=m[:bands], mel_std=s[:bands], pitch=pitch)

    def check(self) -> None:
        """Raises ValueError unless the parameters fit together."""
        check_sample_rate(self.sample_rate, "front end: sample_rate")
        for name in ("n_fft", "hop_length", "win_length"):
            value = getattr(self, name)
            if value <= 0:
                raise ValueError(f"front end: {name} must be positive, got {value}")
        if not 0 <= self.f_min < self.f_max <= self.sample_rate / 2:
            raise ValueError(f"front end: need 0 <= f_min < f_max <= sample_rate / 2, got f_min "
                             f"{self.f_min:g}, f_max {self.f_max:g} at {self.sample_rate} Hz")
        if self.win_length > self.n_fft or self.hop_length > self.n_fft:
            raise ValueError(f"front end: win_length ({self.win_length}) and hop_length "
                             f"({self.hop_length}) must not exceed n_fft ({self.n_fft})")
        shapes = {"window": (self.win_length,),
                  "mel_filters": (self.n_mels, self.n_fft // 2 + 1),
                  "mel_mean": (self.n_mels,), "mel_std": (self.n_mels,)}
        for name, shape in shapes.items():
            value = getattr(self, name)
            if value.shape != shape or self.n_mels == 0:
                raise ValueError(f"front end: {name} must have shape {shape}, got {value.shape}")
            if not np.all(np.isfinite(value)):
                raise ValueError(f"front end: {name} must be finite")
        if not np.all(self.mel_std > 0):
            raise ValueError("front end: mel_std must be positive")
        if not self.log_floor > 0 or not np.isfinite(self.log_floor):
            raise ValueError(f"front end: log_floor must be positive, got {self.log_floor}")
        if not 0.0 <= self.pre_emphasis < 1.0:
            raise ValueError(f"front end: pre_emphasis must lie in [0, 1), got {self.pre_emphasis}")
        if self.pitch is not None:
            self.pitch.check(self.sample_rate)
        if self.phase is not None:
            self.phase.check(self.sample_rate)

    def log_mel(self, samples: npt.ArrayLike) -> np.ndarray:
        """frames x n_mels natural-log mel energies (float32) of mono audio at
        `sample_rate`, before normalisation."""
        x = np.asarray(samples, dtype=np.float32)
        if x.ndim != 1:
            raise AudioError(f"audio must be one-dimensional (mono), got shape {x.shape}")
        check_samples(x)
        frames = self.frame_count(x.size)
        hop, n_fft = self.hop_length, self.n_fft
        left = n_fft // 2 - hop // 2  # sample f*hop + hop//2 is the centre of frame f
        padded = np.zeros(left + frames * hop + n_fft, np.float32)
        padded[left:left + x.size] = x
        out = np.empty((frames, self.n_mels), np.float32)
        for start in range(0, frames, DEFAULT_FRAMES_PER_BLOCK):  # bounds the spectra's memory
            stop = min(frames, start + DEFAULT_FRAMES_PER_BLOCK)
            out[start:stop] = self._log_mel_of_windows(padded[start * hop:(stop - 1) * hop + n_fft])
        return out

    def _log_mel_of_windows(self, segment: np.ndarray) -> np.ndarray:
        """The log-mel frames of the windows segment[k*hop : k*hop + n_fft]: each
        row is made from its own window alone, so blocks of frames meet exactly."""
        hop, n_fft = self.hop_length, self.n_fft
        offset = (n_fft - self.win_length) // 2
        window = np.zeros(n_fft, np.float32)
        window[offset:offset + self.win_length] = self.window
        view = np.lib.stride_tricks.sliding_window_view(segment, n_fft)[::hop]
        spectrum = np.fft.rfft(view * window, axis=1)
        power = (spectrum.real ** 2 + spectrum.imag ** 2).astype(np.float32)
        return np.log(np.maximum(rows_times_transpose(power, self.mel_filters), self.log_floor))

    def frames(self, samples: npt.ArrayLike) -> np.ndarray:
        """frames x inputs (float32) of mono audio at `sample_rate`, before
        normalisation: the log-mel bands, then the pitch values when there are any."""
        log_mel = self.log_mel(samples)
        if self.pitch is None:
            return log_mel
        values = self.pitch.values(np.asarray(samples, np.float32), self.sample_rate,
                                   self.hop_length)
        return np.concatenate([log_mel, values], axis=1)

    def phases(self, samples: npt.ArrayLike) -> Optional[np.ndarray]:
        """The phase class (uint8) of each of the frame_count(N) x hop samples
        that the frames of mono `samples` condition, or None without a phase input."""
        if self.phase is None:
            return None
        x = np.asarray(samples, np.float32)
        return self.phase.of_audio(x, self.sample_rate, self.hop_length)

    def windows(self) -> List[Window]:
        """The samples each frame is made of (`tavrel.frontend.framing`): the n_fft of its
        log-mel, then, with pitch inputs, the pitch window; each centred on the
        middle of the frame's own samples."""
        hop = self.hop_length
        out = [Window(hop // 2 - self.n_fft // 2, self.n_fft)]
        if self.pitch is not None:
            out.append(Window(hop // 2 - self.pitch.win_length // 2, self.pitch.win_length))
        return out

    def frames_of_windows(self, segments: List[np.ndarray]) -> np.ndarray:
        """The frames (as `frames` makes them) of a block of `tavrel.frontend.framing`
        segments of the `windows` of this front end."""
        for segment in segments:
            check_samples(segment)
        log_mel = self._log_mel_of_windows(segments[0])
        if self.pitch is None:
            return log_mel
        values = self.pitch.values(segments[1], self.sample_rate, self.hop_length, centred=False)
        return np.concatenate([log_mel, values], axis=1)

    def frame_blocks(self, blocks: Iterable[np.ndarray], samples: int,
                     frames_per_block: int = DEFAULT_FRAMES_PER_BLOCK) -> Iterator[np.ndarray]:
        """The frames of mono audio that arrives in consecutive `blocks`
        (`samples` in all), `frames_per_block` at a time: joined, exactly
        `frames` of the whole signal."""
        for block in window_blocks(blocks, samples, self.hop_length, self.windows(),
                                   frames_per_block):
            yield self.frames_of_windows(block.segments)

    def normalise(self, frames: np.ndarray) -> np.ndarray:
        """(frames - mean) / std of frames x inputs."""
        x = np.asarray(frames, np.float32)
        if x.ndim != 2 or x.shape[1] != self.inputs:
            raise AudioError(f"the front end takes frames x {self.inputs} values, got shape {x.shape}")
        mean, std = self.mel_mean, self.mel_std
        if self.pitch is not None:
            mean = np.concatenate([mean, self.pitch.mean])
            std = np.concatenate([std, self.pitch.std])
        return ((x - mean) / std).astype(np.float32)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, FrontEnd):
            return NotImplemented
        return all(getattr(self, f.name) == getattr(other, f.name) if f.name in ("pitch", "phase")
                   else np.array_equal(getattr(self, f.name), getattr(other, f.name))
                   for f in fields(self))

    __hash__ = None  # type: ignore[assignment]


class HasFrontEnd(Protocol):
    """What makes features of audio: a model file's metadata, a `tavrel.Vocoder`."""

    @property
    def frontend(self) -> Optional[FrontEnd]: ...

    @property
    def conditioning(self) -> Optional[Conditioning]: ...

    @property
    def format_version(self) -> int: ...

    @property
    def feature_width(self) -> int: ...


def _parts(metadata: HasFrontEnd) -> Tuple[FrontEnd, Conditioning]:
    if metadata.frontend is None or metadata.conditioning is None:
        raise AudioError(f"the model (format version {metadata.format_version}) has no front end: "
                         f"it takes feature rows only")
    return metadata.frontend, metadata.conditioning


def from_frames(metadata: HasFrontEnd, frames: npt.ArrayLike) -> np.ndarray:
    """Feature rows (frames x 3H) of un-normalised front-end frames (frames x
    inputs: log-mel, and pitch when the front end has it; `FrontEnd.frames`)."""
    frontend, conditioning = _parts(metadata)
    return conditioning(frontend.normalise(np.asarray(frames, np.float32)))


# The name from before front ends had pitch inputs: their frames were log-mel only.
from_log_mel = from_frames


def feature_blocks(metadata: HasFrontEnd, blocks: Iterable[np.ndarray], samples: int,
                   frames_per_block: int = DEFAULT_FRAMES_PER_BLOCK) -> Iterator[np.ndarray]:
    """The feature rows of mono audio at the model's rate that arrives in
    consecutive `blocks` (`samples` in all), a block of rows at a time: joined,
    exactly `from_frames(metadata, frontend.frames(audio))`, in memory that does
    not grow with the length of the audio."""
    frontend, conditioning = _parts(metadata)
    return conditioning.stream(frontend.normalise(frames)
                               for frames in frontend.frame_blocks(blocks, samples, frames_per_block))


def from_audio(metadata: HasFrontEnd, samples: npt.ArrayLike, sample_rate: int) -> np.ndarray:
    """Feature rows (frames x 3H, float32) of audio for the model of `metadata`:
    mono samples (or samples x channels, mixed down) at `sample_rate` Hz, resampled
    to the model's rate when it differs."""
    frontend, _ = _parts(metadata)
    mono = resample(to_mono(np.asarray(samples)), int(sample_rate), frontend.sample_rate)
    return from_frames(metadata, frontend.frames(mono))




def frames_description(frontend: FrontEnd) -> str:
    """What a front end's frames hold: "32 log-mel bands", "80 log-mel bands
    and 2 pitch values"."""
    pitch = (f" and {frontend.inputs - frontend.n_mels} pitch values"
             if frontend.pitch is not None else "")
    return f"{frontend.n_mels} log-mel bands{pitch}"
