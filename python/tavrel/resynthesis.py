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
"""

from __future__ import annotations

from typing import NamedTuple, Optional

import numpy as np
import numpy.typing as npt

from tavrel_mod import Tavrel

from tavrel import audio
from tavrel.features import from_frames
from tavrel.modelfile import Metadata
from tavrel.quality import periodicity
from tavrel.streaming import stream

__all__ = ["DEFAULT_VOICED_THRESHOLD", "Inputs", "frame_temperatures", "generate", "inputs",
           "resynthesise"]

DEFAULT_VOICED_THRESHOLD = 0.6


def frame_temperatures(samples: npt.ArrayLike, sample_rate: int, hop: int, temperature: float,
                       voiced_temperature: float,
                       voiced_threshold: float = DEFAULT_VOICED_THRESHOLD) -> np.ndarray:
    """The temperature of each of the ceil(N / hop) frames of `samples`:
    `voiced_temperature` where the input is voiced, `temperature` elsewhere."""
    value, _, _ = periodicity(samples, sample_rate, hop=hop, centred=True)
    return np.where(value > voiced_threshold, voiced_temperature, temperature).astype(np.float64)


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
    frontend = metadata.frontend
    if frontend is None:
        raise ValueError(f"the model (format version {metadata.format_version}) has no front "
                         f"end: it cannot make features of audio")
    x = np.asarray(samples, np.float32)
    frames = frontend.frames(x)
    temps = np.full(frames.shape[0], float(temperature))
    if voiced_temperature is not None:
        temps = frame_temperatures(x, frontend.sample_rate, frontend.hop_length, temperature,
                                   voiced_temperature, voiced_threshold)
    return Inputs(frames, from_frames(metadata, frames), temps)


def resynthesise(model: Tavrel, metadata: Metadata, samples: npt.ArrayLike,
                 temperature: float = 1.0, voiced_temperature: Optional[float] = None,
                 voiced_threshold: float = DEFAULT_VOICED_THRESHOLD,
                 pitch_postfilter: float = 0.0) -> np.ndarray:
    """The model's copy of mono `samples` at its sample rate (float32, whole frames
    long, de-emphasised when the model was trained with pre-emphasis, then
    through the pitch post-filter of strength `pitch_postfilter`, off at 0);
    voiced frames at `voiced_temperature` when it is given."""
    post_filter = metadata.post_filter(pitch_postfilter)  # checks the strength first
    made = inputs(metadata, samples, temperature, voiced_temperature, voiced_threshold)
    classes = generate(model, made.features, made.temperatures)
    return post_filter.whole(audio.mulaw_decode(classes))
