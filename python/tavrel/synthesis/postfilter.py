"""What happens to generated audio after mu-law decoding, chunk after chunk as
it is made: the de-emphasis of the model's pre-emphasis, then, when asked for,
a pitch post-filter.

A sampled vocoder fills the gaps between the harmonics of voiced speech with
the spread of its draws. The pitch post-filter (the long-term post-filter of
speech codecs) finds the pitch of the generated audio itself, block by block of
10 ms, from the 40 ms window centred on the block (`tavrel.frontend.pitch`, the
estimator of the voicing measure), and where that window is periodic enough
adds the samples one period T before and after:

    y[n] = (x[n] + b/2 (x[n-T] + x[n+T])) / (1 + b),   b = strength * periodicity

(b = 0 where the periodicity is at most `threshold`). The harmonics of
rate / T pass unchanged and what lies halfway between them is lowered by
(1 - b) / (1 + b); unvoiced sounds and silence pass as they are. It works on
the audio alone, so it serves every way of generating (resynthesis, vocoding
feature files, corpus jobs) and leaves the engine's samples exact.
"""

from __future__ import annotations

from typing import Iterable, Iterator, Optional

import numpy as np
import numpy.typing as npt

from tavrel.audio.mulaw import Deemphasis, mulaw_decode
from tavrel.errors import SettingError
from tavrel.frontend import pitch
from tavrel.synthesis.settings import check_strength

__all__ = ["DEFAULT_THRESHOLD", "PitchPostfilter", "PostFilter", "check_strength", "post_filter"]

DEFAULT_THRESHOLD = 0.5
_BLOCKS_AT_A_TIME = 1000


class PitchPostfilter:
    """The pitch post-filter, applied chunk after chunk: a block leaves once the
    audio its window and its forward taps reach has arrived (`latency` samples
    beyond the block's start), and `flush` gives the rest, as if zeros followed
    the audio. Chunks give exactly what the whole signal would; after `flush`
    the filter starts afresh. With strength 0 it passes audio through at once."""

    def __init__(self, sample_rate: int, strength: float,
                 threshold: float = DEFAULT_THRESHOLD) -> None:
        if not (isinstance(sample_rate, (int, np.integer)) and sample_rate >= 1000):
            raise SettingError(f"sample rate must be an integer of at least 1000 Hz, "
                             f"got {sample_rate!r}")
        strength = check_strength(strength)
        if not 0.0 <= threshold < 1.0:
            raise SettingError(f"pitch post-filter threshold must lie in [0, 1), got {threshold}")
        self.sample_rate = int(sample_rate)
        self.strength = float(strength)
        self.threshold = float(threshold)
        self._block = int(round(self.sample_rate / 100))
        self._window = int(round(pitch.WINDOW_SECONDS * self.sample_rate))
        _, self._longest = pitch.lag_range(self.sample_rate, pitch.F_MIN, pitch.F_MAX)
        # Block k's window is [k*B + reach - W, k*B + reach), centred on the block.
        self._reach = (self._block + self._window) // 2
        self.latency = 0 if self.strength == 0.0 else max(self._reach, self._block + self._longest)
        # History kept before the next block: its window's start and its backward taps.
        self._history = max(self._window - self._reach, self._longest)
        self._reset()

    def _reset(self) -> None:
        self._kept = np.zeros(0)  # the input from sample index self._origin on
        self._origin = 0
        self._done = 0  # samples given out

    def __call__(self, samples: npt.ArrayLike) -> npt.NDArray[np.float32]:
        x = _audio(samples)
        if self.strength == 0.0:
            return x.astype(np.float32)
        self._kept = np.concatenate([self._kept, x])
        received = self._origin + self._kept.size
        blocks = max(0, (received - self.latency - self._done) // self._block + 1)
        return self._emit(blocks * self._block, received)

    def flush(self) -> npt.NDArray[np.float32]:
        """The samples still held back; the filter then starts afresh."""
        received = self._origin + self._kept.size
        out = self._emit(received - self._done, received)
        self._reset()
        return out

    def _emit(self, count: int, received: int) -> np.ndarray:
        """Filters and gives out the next `count` samples (whole blocks but for
        the audio's end), with zeros beyond sample `received`, a bounded number
        of blocks at a time so that long audio needs little memory."""
        most = _BLOCKS_AT_A_TIME * self._block
        pieces = [self._emit_piece(min(most, count - done), received)
                  for done in range(0, max(count, 0), most)]
        return np.concatenate(pieces) if pieces else np.zeros(0, np.float32)

    def _emit_piece(self, count: int, received: int) -> np.ndarray:
        start, block = self._done, self._block
        blocks = -(-count // block)
        first = start + self._reach - self._window  # block 0's window start
        windows = self._take(first, first + (blocks - 1) * block + self._window, received)
        value, f0, _ = pitch.autocorrelation_pitch(
            windows, self.sample_rate, win_length=self._window, hop=block, f_min=pitch.F_MIN,
            f_max=pitch.F_MAX, octave_tolerance=pitch.OCTAVE_TOLERANCE, centred=False)
        gain = np.where(value > self.threshold, self.strength * value, 0.0)
        lag = np.rint(self.sample_rate / f0).astype(np.int64)
        which = np.arange(count) // block
        n = np.arange(count) + self._longest  # indices into the context below
        context = self._take(start - self._longest, start + count + self._longest, received)
        b, t = gain[which], lag[which]
        y = (context[n] + 0.5 * b * (context[n - t] + context[n + t])) / (1.0 + b)
        self._done += count
        drop = max(0, self._done - self._history - self._origin)
        self._kept = self._kept[drop:]
        self._origin += drop
        return y.astype(np.float32)

    def _take(self, lo: int, hi: int, received: int) -> np.ndarray:
        """The input's samples lo..hi-1, zeros outside 0..received-1."""
        out = np.zeros(hi - lo)
        a, b = max(lo, self._origin), min(hi, received)
        if a < b:
            out[a - lo:b - lo] = self._kept[a - self._origin:b - self._origin]
        return out


class PostFilter:
    """A model's de-emphasis, then the pitch post-filter when it is on; chunk
    after chunk, `flush` at the end (or `whole` for a whole signal)."""

    def __init__(self, deemphasis: Deemphasis,
                 pitch_postfilter: Optional[PitchPostfilter] = None) -> None:
        self.deemphasis = deemphasis
        self.pitch_postfilter = pitch_postfilter

    @property
    def latency(self) -> int:
        """Samples held back until more audio or `flush` comes."""
        return 0 if self.pitch_postfilter is None else self.pitch_postfilter.latency

    def __call__(self, samples: npt.ArrayLike) -> npt.NDArray[np.float32]:
        y = self.deemphasis(samples)
        return y if self.pitch_postfilter is None else self.pitch_postfilter(y)

    def flush(self) -> npt.NDArray[np.float32]:
        """The samples still held back; the filters then start afresh."""
        self.deemphasis = Deemphasis(self.deemphasis.coefficient)
        if self.pitch_postfilter is None:
            return np.zeros(0, np.float32)
        return self.pitch_postfilter.flush()

    def whole(self, samples: npt.ArrayLike) -> npt.NDArray[np.float32]:
        """The filtered audio of a whole signal, as long as it."""
        return np.concatenate([self(samples), self.flush()])

    def audio_of(self, chunks: Iterable[npt.ArrayLike]) -> Iterator[npt.NDArray[np.float32]]:
        """The audio of consecutive chunks of sample classes: mu-law decoded,
        then through the filters, piece by piece as the chunks come, ending
        with what the filters held back (`flush`)."""
        for chunk in chunks:
            yield self(mulaw_decode(chunk))
        yield self.flush()


def post_filter(sample_rate: int, pre_emphasis: float = 0.0,
                pitch_strength: float = 0.0) -> PostFilter:
    """A fresh filter for a model's generated audio: the de-emphasis of its
    front end's pre-emphasis (passing audio through when there is none), then
    the pitch post-filter of `pitch_strength` when that is above 0."""
    strength = check_strength(pitch_strength)
    deemphasis = Deemphasis(pre_emphasis)
    if strength == 0.0:
        return PostFilter(deemphasis)
    return PostFilter(deemphasis, PitchPostfilter(sample_rate, strength))


def _audio(samples: npt.ArrayLike) -> np.ndarray:
    x = np.asarray(samples, dtype=np.float64)
    if x.ndim != 1:
        raise ValueError(f"audio samples must be one-dimensional, got shape {x.shape}")
    if not np.all(np.isfinite(x)):
        raise ValueError("audio samples must be finite")
    return x
