"""Audio files read whole: WAV, FLAC or OGG (with `soundfile`), mixed down to
mono and resampled (with `soxr`), both the optional extra ``tavrel[audio]``;
`tavrel.audio.stream.AudioStream` reads them a block at a time."""

from __future__ import annotations

import os
from typing import Tuple, Union

import numpy as np

from tavrel.audio.wav import MAX_WAV_SAMPLES, check_sample_rate
from tavrel.errors import AudioError
from tavrel.files import open_regular

__all__ = ["AUDIO_EXTRA", "MAX_AMPLITUDE", "audio_for", "check_samples", "read_audio", "resample",
           "to_mono"]

PathLike = Union[str, "os.PathLike[str]"]

AUDIO_EXTRA = "pip install 'tavrel[audio]'"
# The largest magnitude of a sample the front end takes. Audio lies in [-1, 1]
# (a float file may overshoot it); far beyond that the power spectrum would
# overflow float32 and the frames would be infinite.
MAX_AMPLITUDE = 1e6


def check_samples(samples: np.ndarray, where: str = "audio", first: int = 0) -> None:
    """Raises AudioError unless every sample (of samples, or samples x
    channels) is finite and at most MAX_AMPLITUDE in magnitude; the message
    counts samples from `first`."""
    x = np.asarray(samples)
    if x.size == 0 or (-MAX_AMPLITUDE <= x.min() and x.max() <= MAX_AMPLITUDE):  # NaN fails too
        return
    sample = np.unravel_index(np.argmax(~(np.abs(x) <= MAX_AMPLITUDE)), x.shape)
    raise AudioError(f"{where}: sample {first + sample[0]} is {x[sample]:g}; audio samples must "
                     f"be finite and at most {MAX_AMPLITUDE:g} in magnitude")


def read_audio(path: PathLike) -> Tuple[np.ndarray, int]:
    """The samples (float32, frames x channels) and sample rate of a WAV, FLAC or
    OGG file. Anything unreadable, at a rate outside MIN_SAMPLE_RATE..MAX_SAMPLE_RATE,
    longer than a WAV file can be or with samples the front end cannot take
    (`check_samples`) raises AudioError naming the file."""
    try:
        import soundfile
    except ImportError:
        raise AudioError(f"reading audio files needs the soundfile package: {AUDIO_EXTRA}") from None
    where = os.fspath(path)
    with open_regular(path) as file:
        try:
            sound = soundfile.SoundFile(file)
        except Exception as exc:  # soundfile's own errors, and whatever libsndfile reports
            raise AudioError(f"{where}: not a readable audio file: {exc}") from None
        with sound:
            try:
                check_sample_rate(sound.samplerate)
            except ValueError as exc:
                raise AudioError(f"{where}: {exc}") from None
            if sound.frames > MAX_WAV_SAMPLES:
                raise AudioError(f"{where}: holds {sound.frames} samples, more than the "
                                 f"{MAX_WAV_SAMPLES} of the longest WAV file")
            try:
                data = sound.read(dtype="float32", always_2d=True)
            except Exception as exc:
                raise AudioError(f"{where}: not a readable audio file: {exc}") from None
            rate = int(sound.samplerate)
    check_samples(data, where)
    return data, rate


def to_mono(samples: np.ndarray, *, mix: bool = True, where: str = "audio") -> np.ndarray:
    """One channel: a frames x channels array is averaged over its channels (or,
    with mix=False, refused when it has more than one)."""
    x = np.asarray(samples, dtype=np.float32)
    if x.ndim == 1:
        return x
    if x.ndim != 2:
        raise AudioError(f"{where}: audio must be samples or samples x channels, got shape {x.shape}")
    if x.shape[1] == 1:
        return x[:, 0]
    if not mix:
        raise AudioError(f"{where}: has {x.shape[1]} channels; the model takes mono audio "
                         f"(mix the channels down first)")
    return x.mean(axis=1, dtype=np.float32)


def resample(samples: np.ndarray, rate: int, target: int) -> np.ndarray:
    """Mono audio resampled from `rate` to `target` Hz with soxr (unchanged if
    equal). Both rates lie in MIN_SAMPLE_RATE..MAX_SAMPLE_RATE, and the result
    holds at most as many samples as a WAV file can."""
    try:
        check_sample_rate(rate, "the audio sample rate")
        check_sample_rate(target, "the target sample rate")
    except ValueError as exc:
        raise AudioError(str(exc)) from None
    if rate == target:
        return np.asarray(samples, np.float32)
    length = -(-len(samples) * target // rate)
    if length > MAX_WAV_SAMPLES:
        raise AudioError(f"audio of {len(samples)} samples at {rate} Hz is {length} at {target} Hz, "
                         f"more than the {MAX_WAV_SAMPLES} of the longest WAV file")
    try:
        import soxr
    except ImportError:
        raise AudioError(f"audio at {rate} Hz must be resampled to {target} Hz, which needs "
                         f"the soxr package: {AUDIO_EXTRA}") from None
    return soxr.resample(np.asarray(samples, np.float32), rate, target, quality="HQ").astype(np.float32)


def audio_for(sample_rate: int, path: PathLike, *, mix: bool = True) -> np.ndarray:
    """Mono float32 audio of a file at `sample_rate` Hz (read, mixed down, resampled)."""
    data, rate = read_audio(path)
    return resample(to_mono(data, mix=mix, where=os.fspath(path)), rate, sample_rate)
