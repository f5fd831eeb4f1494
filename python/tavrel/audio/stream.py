"""Audio files read a block at a time, mixed down to mono and resampled to a
model's rate as they are read, so that an hour of audio is never held whole.

`AudioStream(path, sample_rate)` says before reading how many samples it will
give (`samples`): the file's own count at its rate, or at another rate the
count soxr's resampler makes of it, N * rate / file rate rounded to the
nearest (halves up). Iterating it reads the file and yields one-dimensional
float32 blocks, which joined are exactly `tavrel.audio.audio_for(sample_rate,
path)`: libsndfile converts each sample by itself, the mix-down averages each
sample's channels by itself, and soxr's streaming resampler gives the samples
of its one-shot call bit for bit. A sample that is not finite raises
AudioError naming the file and the sample.
"""

from __future__ import annotations

import os
from types import TracebackType
from typing import Iterator, Optional, Type

import numpy as np

from tavrel.audio.reading import AUDIO_EXTRA, PathLike, check_samples, to_mono
from tavrel.audio.wav import MAX_WAV_SAMPLES, check_sample_rate
from tavrel.errors import AudioError
from tavrel.files import open_input

__all__ = ["AudioStream"]

# Samples read (or, resampling, made) at a time: a quarter of a megabyte of
# float32; soxr gives its output out in bursts of up to about twice that.
_BLOCK = 1 << 16


class AudioStream:
    """The mono audio of a WAV, FLAC or OGG file (``-``: standard input, read
    whole first) at `sample_rate` Hz, a block at a time (see the module).
    With mix=False a file of several channels is refused instead of mixed down.
    A context manager; iterate it once."""

    def __init__(self, path: PathLike, sample_rate: int, *, mix: bool = True) -> None:
        try:
            import soundfile
        except ImportError:
            raise AudioError(f"reading audio files needs the soundfile package: "
                             f"{AUDIO_EXTRA}") from None
        self.name = os.fspath(path)
        self.sample_rate = int(sample_rate)
        self._file = open_input(path)
        try:
            try:
                self._sound = soundfile.SoundFile(self._file)
            except Exception as exc:  # soundfile's own errors, and whatever libsndfile reports
                raise AudioError(f"{self.name}: not a readable audio file: {exc}") from None
            self.file_rate = int(self._sound.samplerate)
            try:
                check_sample_rate(self.file_rate)
                check_sample_rate(self.sample_rate, "the target sample rate")
            except ValueError as exc:
                raise AudioError(f"{self.name}: {exc}") from None
            to_mono(np.zeros((0, self._sound.channels), np.float32), mix=mix, where=self.name)
            frames = int(self._sound.frames)
            self._resampler = None
            if self.file_rate == self.sample_rate:
                self.samples = frames
                self._read = _BLOCK
            else:
                try:
                    import soxr
                except ImportError:
                    raise AudioError(f"audio at {self.file_rate} Hz must be resampled to "
                                     f"{self.sample_rate} Hz, which needs the soxr package: "
                                     f"{AUDIO_EXTRA}") from None
                self._resampler = soxr.ResampleStream(self.file_rate, self.sample_rate, 1,
                                                      dtype="float32", quality="HQ")
                self.samples = (2 * frames * self.sample_rate + self.file_rate) // (2 * self.file_rate)
                # Input read at a time: about _BLOCK samples come out of it.
                self._read = max(1, min(_BLOCK, _BLOCK * self.file_rate // self.sample_rate))
            if max(frames, self.samples) > MAX_WAV_SAMPLES:
                raise AudioError(f"{self.name}: holds {max(frames, self.samples)} samples, more "
                                 f"than the {MAX_WAV_SAMPLES} of the longest WAV file")
            self._frames = frames
        except BaseException:
            self.close()
            raise

    def __iter__(self) -> Iterator[np.ndarray]:
        given = read = 0
        while True:
            data = self._sound.read(self._read, dtype="float32", always_2d=True)
            # Named here: the features it would make are only a symptom.
            check_samples(data, self.name, read)
            read += data.shape[0]
            last = data.shape[0] < self._read
            mono = to_mono(data)
            if self._resampler is not None:
                mono = self._resampler.resample_chunk(mono, last=last)
            given += mono.size
            if given > self.samples:
                break
            if mono.size:
                yield mono
            if last:
                break
        if read != self._frames or given != self.samples:
            raise AudioError(f"{self.name}: gave {given} samples at {self.sample_rate} Hz from "
                             f"{read} read, expected {self.samples} from the {self._frames} its "
                             f"header announced")

    def close(self) -> None:
        sound = getattr(self, "_sound", None)
        if sound is not None:
            sound.close()
        self._file.close()

    def __enter__(self) -> "AudioStream":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()
