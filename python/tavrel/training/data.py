"""The training corpus: audio files to mu-law targets and front-end frames
(log-mel, and pitch when the front end has it), and random teacher-forcing
segments of them."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Iterable, Iterator, List, Optional, Protocol, Sequence, Tuple

import numpy as np

from tavrel_mod import FIRST_PREVIOUS_CLASS

from tavrel import audio
from tavrel.audio import audio_for, preemphasis
from tavrel.errors import AudioError, CorpusError
from tavrel.files import error_message
from tavrel.frontend import FrontEnd

__all__ = ["AUDIO_SUFFIXES", "CorpusError", "Rows", "Recording", "find_audio", "load_recording",
           "load_recordings",
           "split", "normalisation", "long_enough", "Batch", "SegmentSampler"]

AUDIO_SUFFIXES = (".wav", ".flac", ".ogg")


class Rows(Protocol):
    """An array of one or two dimensions whose runs of rows read as arrays
    (`np.asarray(rows[i:j])`): a NumPy array, or one kept on disk
    (`tavrel.training.cache.DiskArray`)."""

    @property
    def shape(self) -> Tuple[int, ...]: ...

    @property
    def size(self) -> int: ...

    def __getitem__(self, index: slice) -> "Rows": ...

    def __array__(self) -> np.ndarray: ...


@dataclass
class Recording:
    """One recording: its sample classes (uint8) and its front-end frames
    (ceil(samples / hop) x inputs, float32, not normalised: `FrontEnd.frames`),
    as arrays in memory or as arrays on disk (`tavrel.training.cache.DiskArray`,
    read a run of rows at a time)."""

    name: str
    classes: Rows
    frames: Rows
    phases: Optional[Rows] = None  # uint8 pitch-phase class per sample, if the front end has them


def find_audio(corpus: str) -> List[str]:
    """The audio files (.wav, .flac, .ogg) under `corpus`, recursively, sorted."""
    if not os.path.isdir(corpus):
        raise CorpusError(f"{corpus}: not a directory")
    found = sorted(os.path.join(root, name) for root, _, names in os.walk(corpus)
                   for name in names if name.lower().endswith(AUDIO_SUFFIXES))
    if not found:
        raise CorpusError(f"{corpus}: no audio files ({', '.join(AUDIO_SUFFIXES)}) found")
    return found


def load_recording(path: str, frontend: FrontEnd) -> Recording:
    """Reads, mixes down and resamples a file; targets are the mu-law classes
    of the (pre-emphasised, when the front end says so) audio. A file that
    cannot be read or holds samples that are not finite raises CorpusError
    (or OSError) naming it."""
    try:
        samples = audio_for(frontend.sample_rate, path)  # names the file in its errors
    except AudioError as exc:
        raise CorpusError(str(exc)) from None
    try:
        frames = frontend.frames(samples)  # refuses samples that are not finite
    except AudioError as exc:
        raise CorpusError(f"{path}: {exc}") from None
    targets = preemphasis(samples, frontend.pre_emphasis)
    return Recording(path, audio.mulaw_encode(targets), frames, frontend.phases(samples))


def load_recordings(paths: Sequence[str],
                    frontend: FrontEnd) -> Tuple[List[Recording], List[str]]:
    """`load_recording` of every file, all in memory, and for each file that
    could not be read why (naming it); CorpusError when no file could."""
    recordings, skipped = [], []
    for path in paths:
        try:
            recordings.append(load_recording(path, frontend))
        except (CorpusError, OSError) as exc:
            skipped.append(error_message(exc))
    if not recordings:
        raise CorpusError(f"none of the {len(paths)} audio files could be read; the first: "
                          f"{skipped[0]}")
    return recordings, skipped


def split(recordings: List[Recording], held_out: float,
          hop: int) -> Tuple[List[Recording], List[Recording]]:
    """Training and held-out recordings: every k-th recording is held out (about
    the fraction `held_out`, at least the last one); a single recording is cut in
    time instead, at a frame boundary (`hop` samples per frame)."""
    if not 0 < held_out < 1:
        raise ValueError(f"held-out fraction must lie in (0, 1), got {held_out}")
    if len(recordings) == 1:
        only = recordings[0]
        frames = only.frames.shape[0]
        cut = frames - max(1, int(round(frames * held_out)))
        phases = only.phases
        return ([Recording(only.name, only.classes[:cut * hop], only.frames[:cut],
                           None if phases is None else phases[:cut * hop])],
                [Recording(only.name, only.classes[cut * hop:], only.frames[cut:],
                           None if phases is None else phases[cut * hop:])])
    every = max(2, int(round(1 / held_out)))
    chosen = {i for i in range(len(recordings)) if i % every == every - 1} or {len(recordings) - 1}
    return ([r for i, r in enumerate(recordings) if i not in chosen],
            [r for i, r in enumerate(recordings) if i in chosen])


# Rows of frames read at a time for the statistics.
_STATISTICS_ROWS = 1 << 16


def _frame_blocks(recordings: Sequence[Recording]) -> Iterator[np.ndarray]:
    for r in recordings:
        for start in range(0, r.frames.shape[0], _STATISTICS_ROWS):
            yield np.asarray(r.frames[start:start + _STATISTICS_ROWS]).astype(np.float64)


def normalisation(recordings: Sequence[Recording]) -> Tuple[np.ndarray, np.ndarray]:
    """Mean and standard deviation (floored) of every input over all frames,
    read a block of frames at a time. The rows are summed one after another
    into one running sum, which is the order NumPy sums the rows of one array
    in, so the result is that of the mean and deviation of all frames at once."""
    def total(blocks: Iterable[np.ndarray]) -> Tuple[np.ndarray, int]:
        running: Optional[np.ndarray] = None
        count = 0
        for block in blocks:
            count += block.shape[0]
            running = block.sum(axis=0) if running is None else \
                np.add.reduce(np.concatenate([running[None], block]), axis=0)
        if running is None:
            raise CorpusError("no frames to compute the normalisation from")
        return running, count

    frames_sum, count = total(_frame_blocks(recordings))
    mean = frames_sum / count
    squares, _ = total(np.square(block - mean) for block in _frame_blocks(recordings))
    return (mean.astype(np.float32),
            np.maximum(np.sqrt(squares / count), 1e-3).astype(np.float32))


@dataclass
class Batch:
    previous: np.ndarray  # batch x steps int64: the class before each step
    targets: np.ndarray  # batch x steps int64
    frames: np.ndarray  # batch x (segment frames + 2 context) x inputs, normalised
    phases: Optional[np.ndarray] = None  # batch x steps int64 pitch-phase classes, if any


def long_enough(recordings: Sequence[Recording], frames: int, hop: int,
                what: str) -> List[Recording]:
    """The recordings that hold at least one segment; CorpusError when none does."""
    usable = [r for r in recordings if r.classes.size >= frames * hop]
    if not usable:
        raise CorpusError(f"no {what} recording is as long as one segment "
                          f"({frames} frames, {frames * hop} samples)")
    return usable


class SegmentSampler:
    """Random segments of whole frames: `frames` frames (frames x hop samples)
    of one recording, with `context` frames of conditioning input on either side
    (zeros beyond the recording), chosen with probability proportional to length."""

    def __init__(self, recordings: Sequence[Recording], frontend: FrontEnd, frames: int,
                 context: int, what: str = "training") -> None:
        self.hop = frontend.hop_length
        self.frames = frames
        self.context = context
        usable = long_enough(recordings, frames, self.hop, what)
        self.recordings = usable
        self.frontend = frontend
        self.inputs = usable[0].frames.shape[1]
        starts = np.array([r.classes.size // self.hop - frames + 1 for r in usable], np.float64)
        self.weights = starts / starts.sum()
        self.starts = starts.astype(np.int64)

    @property
    def samples(self) -> int:
        return sum(r.classes.size for r in self.recordings)

    def batch(self, rng: np.random.Generator, size: int, input_noise: float = 0.0) -> Batch:
        """`size` random segments. With `input_noise` > 0, Gaussian noise of that
        standard deviation (in mu-law classes, rounded, clipped to the classes) is
        added to the previous-sample input, not to the targets: generation feeds
        the network its own samples, which stray from any clean signal by a few
        classes, and the noise teaches it to rely on the conditioning instead."""
        which = rng.choice(len(self.recordings), size=size, p=self.weights)
        first = rng.integers(0, self.starts[which])
        steps = self.frames * self.hop
        previous = np.empty((size, steps), np.int64)
        targets = np.empty((size, steps), np.int64)
        span = self.frames + 2 * self.context
        frames = np.zeros((size, span, self.inputs), np.float32)
        with_phases = self.recordings[0].phases is not None
        phases = np.empty((size, steps), np.int64) if with_phases else None
        for i, (w, f) in enumerate(zip(which, first)):
            recording = self.recordings[w]
            begin = int(f) * self.hop
            # The sample before the segment comes with it, in the same read.
            before = 1 if begin else 0
            classes = np.asarray(recording.classes[begin - before:begin + steps])
            targets[i] = classes[before:]
            previous[i, 1:] = targets[i, :-1]
            previous[i, 0] = classes[0] if begin else FIRST_PREVIOUS_CLASS
            # Frames f - context ... f + frames + context - 1, zeros beyond the recording.
            low, high = int(f) - self.context, int(f) + self.frames + self.context
            inside_low, inside_high = max(low, 0), min(high, recording.frames.shape[0])
            frames[i, inside_low - low:inside_high - low] = self.frontend.normalise(
                np.asarray(recording.frames[inside_low:inside_high]))
            if phases is not None:
                phases[i] = np.asarray(recording.phases[begin:begin + steps])
        if input_noise > 0:  # no draws otherwise, so noiseless runs stay as they were
            noise = np.rint(rng.normal(0.0, input_noise, previous.shape)).astype(np.int64)
            previous = np.clip(previous + noise, 0, 255)
        return Batch(previous, targets, frames, phases)

    def fixed_batches(self, seed: int, count: int, size: int) -> List[Batch]:
        """The same batches every time: for measuring the held-out loss."""
        rng = np.random.default_rng(seed)
        return [self.batch(rng, size) for _ in range(count)]
