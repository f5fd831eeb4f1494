"""Copy synthesis (audio to features to audio) with a lower sampling temperature
in the voiced frames of the input.

At temperature 1 every sample is drawn from the model's full distribution, and
the draws' spread fills the gaps between the harmonics of voiced speech with
noise; a lower temperature there (and 1 elsewhere, where speech is noise
itself) keeps the harmonics. A frame counts as voiced when the periodicity of
the input around it (`tavrel.quality.periodicity`, a 40 ms window centred on
the frame) exceeds `voiced_threshold`. Generation runs each stretch of frames
of one temperature as one `generate` call continuing the state of the one
before (`tavrel.streaming.stream`), so the samples are exactly those of a model
that changed its temperature at the frame boundaries; the engine stays exact
and seeded.

`input_blocks` makes what generation needs block by block from audio that
arrives block by block (`tavrel.audiostream.AudioStream` reads a file so), so
copying an hour of audio needs no more memory than copying a minute.
"""

from __future__ import annotations

from typing import Iterable, Iterator, NamedTuple, Optional, Tuple

import numpy as np
import numpy.typing as npt

from tavrel_mod import Tavrel

from tavrel import audio, pitch
from tavrel.features import Conditioning, FrontEnd
from tavrel.framing import DEFAULT_FRAMES_PER_BLOCK, Window, window_blocks
from tavrel.modelfile import Metadata
from tavrel.quality import periodicity
from tavrel.streaming import stream, stream_blocks

__all__ = ["DEFAULT_VOICED_THRESHOLD", "Inputs", "frame_temperatures", "generate", "inputs",
           "input_blocks", "resynthesise"]

DEFAULT_VOICED_THRESHOLD = 0.6


def frame_temperatures(samples: npt.ArrayLike, sample_rate: int, hop: int, temperature: float,
                       voiced_temperature: float,
                       voiced_threshold: float = DEFAULT_VOICED_THRESHOLD) -> np.ndarray:
    """The temperature of each of the ceil(N / hop) frames of `samples`:
    `voiced_temperature` where the input is voiced, `temperature` elsewhere."""
    value, _, _ = periodicity(samples, sample_rate, hop=hop, centred=True)
    return np.where(value > voiced_threshold, voiced_temperature, temperature).astype(np.float64)


def _voicing_window(sample_rate: int, hop: int) -> Window:
    """The samples `frame_temperatures` reads for a frame (`tavrel.framing`)."""
    length = int(round(pitch.WINDOW_SECONDS * sample_rate))
    return Window(hop // 2 - length // 2, length)


def generate(model: Tavrel, features: npt.ArrayLike, temperatures: npt.ArrayLike) -> np.ndarray:
    """The sample classes (uint8) of `features` (frames x 3H), frame f generated at
    `temperatures[f]`, from a fresh start."""
    rows = np.asarray(features, np.float32)
    temps = np.asarray(temperatures, np.float64)
    if rows.ndim != 2 or temps.shape != (rows.shape[0],):
        raise ValueError(f"need one temperature per frame: {rows.shape[0] if rows.ndim == 2 else '?'}"
                         f" frames, got temperatures of shape {temps.shape}")
    if rows.shape[0] == 0:
        return np.zeros(0, np.uint8)
    return np.concatenate(list(stream(model, rows, temps, chunk_frames=rows.shape[0])))


class Inputs(NamedTuple):
    frames: np.ndarray  # the front end's frames of the audio, before normalisation
    features: np.ndarray  # the model's feature rows of them (frames x 3H)
    temperatures: np.ndarray  # each frame's temperature


def inputs(metadata: Metadata, samples: npt.ArrayLike, temperature: float = 1.0,
           voiced_temperature: Optional[float] = None,
           voiced_threshold: float = DEFAULT_VOICED_THRESHOLD) -> Inputs:
    """What generation needs to copy mono `samples` at the model's sample rate:
    the features and each frame's temperature (`voiced_temperature` in voiced
    frames when it is given), and the frames they were made of."""
    x = np.asarray(samples, np.float32)
    made = list(input_blocks(metadata, [x], x.size, temperature, voiced_temperature,
                             voiced_threshold))
    if not made:
        frontend, _ = _parts(metadata)
        return Inputs(np.zeros((0, frontend.inputs), np.float32),
                      np.zeros((0, metadata.feature_width), np.float32), np.zeros(0))
    return Inputs(*(np.concatenate(parts) for parts in zip(*made)))


def input_blocks(metadata: Metadata, blocks: Iterable[np.ndarray], samples: int,
                 temperature: float = 1.0, voiced_temperature: Optional[float] = None,
                 voiced_threshold: float = DEFAULT_VOICED_THRESHOLD,
                 frames_per_block: int = DEFAULT_FRAMES_PER_BLOCK) -> Iterator[Inputs]:
    """`inputs` of mono audio at the model's rate that arrives in consecutive
    `blocks` (`samples` in all), a block of frames at a time: joined, exactly
    `inputs` of the whole audio. A block leaves once the frames after it that
    the conditioning network reaches have been made."""
    frontend, conditioning = _parts(metadata)
    rate, hop = frontend.sample_rate, frontend.hop_length
    front_windows = frontend.windows()
    voiced = voiced_temperature is not None
    windows = front_windows + ([_voicing_window(rate, hop)] if voiced else [])
    # Frames and temperatures made whose feature rows are still to come.
    held = [np.zeros((0, frontend.inputs), np.float32), np.zeros(0)]

    def normalised() -> Iterator[np.ndarray]:
        for block in window_blocks(blocks, samples, hop, windows, frames_per_block):
            frames = frontend.frames_of_windows(block.segments[:len(front_windows)])
            temps = np.full(block.count, float(temperature))
            if voiced:
                value, _, _ = periodicity(block.segments[-1], rate, hop=hop, centred=False)
                temps = np.where(value > voiced_threshold, voiced_temperature,
                                 temperature).astype(np.float64)
            held[0], held[1] = np.concatenate([held[0], frames]), np.concatenate([held[1], temps])
            yield frontend.normalise(frames)

    for features in conditioning.stream(normalised()):
        count = features.shape[0]
        yield Inputs(held[0][:count], features, held[1][:count])
        held[0], held[1] = held[0][count:], held[1][count:]


def _parts(metadata: Metadata) -> Tuple[FrontEnd, Conditioning]:
    if metadata.frontend is None or metadata.conditioning is None:
        raise ValueError(f"the model (format version {metadata.format_version}) has no front "
                         f"end: it cannot make features of audio")
    return metadata.frontend, metadata.conditioning


def resynthesise(model: Tavrel, metadata: Metadata, samples: npt.ArrayLike,
                 temperature: float = 1.0, voiced_temperature: Optional[float] = None,
                 voiced_threshold: float = DEFAULT_VOICED_THRESHOLD,
                 pitch_postfilter: float = 0.0) -> np.ndarray:
    """The model's copy of mono `samples` at its sample rate (float32, whole frames
    long, de-emphasised when the model was trained with pre-emphasis, then
    through the pitch post-filter of strength `pitch_postfilter`, off at 0);
    voiced frames at `voiced_temperature` when it is given."""
    post_filter = metadata.post_filter(pitch_postfilter)  # checks the strength first
    x = np.asarray(samples, np.float32)
    made = input_blocks(metadata, [x], x.size, temperature, voiced_temperature, voiced_threshold)
    chunks = stream_blocks(model, ((block.features, block.temperatures) for block in made))
    return np.concatenate([post_filter(audio.mulaw_decode(chunk)) for chunk in chunks]
                          + [post_filter.flush()])
