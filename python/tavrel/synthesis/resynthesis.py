"""Copy synthesis (audio to features to audio) with a lower sampling temperature
in the voiced frames of the input.

At temperature 1 every sample is drawn from the model's full distribution, and
the draws' spread fills the gaps between the harmonics of voiced speech with
noise; a lower temperature there (and 1 elsewhere, where speech is noise
itself) keeps the harmonics. A frame counts as voiced when the periodicity of
the input around it (`tavrel.quality.periodicity`, a 40 ms window centred on
the frame) exceeds `voiced_threshold`. Generation runs each stretch of frames
of one temperature as one `generate` call continuing the state of the one
before (`tavrel.synthesis.streaming.stream`), so the samples are exactly those of a model
that changed its temperature at the frame boundaries; the engine stays exact
and seeded. Voiced frames below the full temperature are generated under a
`tavrel.synthesis.silence_guard.SilenceGuard`, so that they cannot fall silent.

`input_blocks` makes what generation needs block by block from audio that
arrives block by block (`tavrel.audio.stream.AudioStream` reads a file so), so
copying an hour of audio needs no more memory than copying a minute.
"""

from __future__ import annotations

from typing import Any, Iterable, Iterator, NamedTuple, Optional, Tuple

import numpy as np
import numpy.typing as npt

from tavrel_mod import Tavrel

from tavrel.audio import preemphasis
from tavrel.errors import AudioError
from tavrel.frontend import Conditioning, FrontEnd, HasFrontEnd, pitch
from tavrel.frontend.framing import DEFAULT_FRAMES_PER_BLOCK, Window, window_blocks
from tavrel.frontend.pitch_phase import PhaseStream
from tavrel.quality import periodicity
from tavrel.synthesis.postfilter import post_filter
from tavrel.synthesis.settings import DEFAULT_VOICED_THRESHOLD, Settings
from tavrel.synthesis.silence_guard import SilenceGuard, frame_levels
from tavrel.synthesis.streaming import stream, stream_blocks

__all__ = ["DEFAULT_VOICED_THRESHOLD", "Inputs", "frame_temperatures", "generate",
           "generation_blocks", "inputs", "input_blocks", "resynthesise", "silence_guard"]


def frame_temperatures(samples: npt.ArrayLike, sample_rate: int, hop: int, temperature: float,
                       voiced_temperature: float,
                       voiced_threshold: float = DEFAULT_VOICED_THRESHOLD) -> np.ndarray:
    """The temperature of each of the ceil(N / hop) frames of `samples`:
    `voiced_temperature` where the input is voiced, `temperature` elsewhere."""
    value, _, _ = periodicity(samples, sample_rate, hop=hop, centred=True)
    return np.where(value > voiced_threshold, voiced_temperature, temperature).astype(np.float64)


def _voicing_window(sample_rate: int, hop: int) -> Window:
    """The samples `frame_temperatures` reads for a frame (`tavrel.frontend.framing`)."""
    length = int(round(pitch.WINDOW_SECONDS * sample_rate))
    return Window(hop // 2 - length // 2, length)


def generate(model: Tavrel, features: npt.ArrayLike, temperatures: npt.ArrayLike,
             phases: Optional[npt.ArrayLike] = None) -> np.ndarray:
    """The sample classes (uint8) of `features` (frames x 3H), frame f generated at
    `temperatures[f]`, from a fresh start (with the phase class of every sample,
    for a model with a pitch-phase input)."""
    rows = np.asarray(features, np.float32)
    temps = np.asarray(temperatures, np.float64)
    if rows.ndim != 2 or temps.shape != (rows.shape[0],):
        raise ValueError(f"need one temperature per frame: {rows.shape[0] if rows.ndim == 2 else '?'}"
                         f" frames, got temperatures of shape {temps.shape}")
    if rows.shape[0] == 0:
        return np.zeros(0, np.uint8)
    return np.concatenate(list(stream(model, rows, temps, chunk_frames=rows.shape[0],
                                      phases=phases)))


class Inputs(NamedTuple):
    frames: np.ndarray  # the front end's frames of the audio, before normalisation
    features: np.ndarray  # the model's feature rows of them (frames x 3H)
    temperatures: np.ndarray  # each frame's temperature
    # The pitch-phase class of each of their R x frames samples, for a model
    # with a pitch-phase input.
    phases: Optional[np.ndarray] = None
    # The level of each frame of the pre-emphasised input, for the silence
    # guard of a lowered voiced temperature.
    levels: Optional[np.ndarray] = None


def inputs(metadata: HasFrontEnd, samples: npt.ArrayLike, temperature: float = 1.0,
           voiced_temperature: Optional[float] = None,
           voiced_threshold: float = DEFAULT_VOICED_THRESHOLD, levels: bool = False) -> Inputs:
    """What generation needs to copy mono `samples` at the model's sample rate:
    the features and each frame's temperature (`voiced_temperature` in voiced
    frames when it is given), and the frames they were made of (and their
    levels, as `input_blocks` gives them)."""
    x = np.asarray(samples, np.float32)
    made = list(input_blocks(metadata, [x], x.size, temperature, voiced_temperature,
                             voiced_threshold, levels=levels))
    if not made:
        frontend, _ = _parts(metadata)
        return Inputs(np.zeros((0, frontend.inputs), np.float32),
                      np.zeros((0, metadata.feature_width), np.float32), np.zeros(0),
                      None if frontend.phase is None else np.zeros(0, np.uint8))
    def joined(part: str) -> Optional[np.ndarray]:
        pieces = [getattr(block, part) for block in made]
        return None if pieces[0] is None else np.concatenate(pieces)

    return Inputs(*(joined(part) for part in Inputs._fields))  # type: ignore[arg-type]


def input_blocks(metadata: HasFrontEnd, blocks: Iterable[np.ndarray], samples: int,
                 temperature: float = 1.0, voiced_temperature: Optional[float] = None,
                 voiced_threshold: float = DEFAULT_VOICED_THRESHOLD,
                 frames_per_block: int = DEFAULT_FRAMES_PER_BLOCK,
                 levels: bool = False) -> Iterator[Inputs]:
    """`inputs` of mono audio at the model's rate that arrives in consecutive
    `blocks` (`samples` in all), a block of frames at a time: joined, exactly
    `inputs` of the whole audio. A block leaves once the frames after it that
    the conditioning network reaches have been made. The input's level of
    each frame comes with them with a voiced temperature, or with `levels`."""
    frontend, conditioning = _parts(metadata)
    rate, hop = frontend.sample_rate, frontend.hop_length
    windows = frontend.windows()
    front = slice(0, len(windows))
    voiced = voiced_temperature is not None
    levelled = voiced or levels
    if voiced:
        windows.append(_voicing_window(rate, hop))
    level_window = len(windows)
    if levelled:
        # Each frame's samples and the one before them, for the pre-emphasised level.
        windows.append(Window(-1, hop + 1))
    phase_stream = None
    if frontend.phase is not None:
        phase_stream = PhaseStream(frontend.phase, rate, hop)
        phase_windows = slice(len(windows), len(windows) + 2)
        windows += frontend.phase.windows(hop)
    # What is made of frames whose feature rows (or phase classes: a voiced
    # stretch's are known once it ends) are still to come.
    held = Inputs(np.zeros((0, frontend.inputs), np.float32),
                  np.zeros((0, metadata.feature_width), np.float32), np.zeros(0),
                  None if phase_stream is None else np.zeros(0, np.uint8),
                  np.zeros(0) if levelled else None)

    def more(**parts: np.ndarray) -> None:
        nonlocal held
        held = held._replace(**{key: np.concatenate([getattr(held, key), value])
                                for key, value in parts.items()})

    def normalised() -> Iterator[np.ndarray]:
        for block in window_blocks(blocks, samples, hop, windows, frames_per_block):
            frames = frontend.frames_of_windows(block.segments[front])
            temps = np.full(block.count, float(temperature))
            if voiced_temperature is not None:
                value, _, _ = periodicity(block.segments[front.stop], rate, hop=hop, centred=False)
                temps = np.where(value > voiced_threshold, voiced_temperature,
                                 temperature).astype(np.float64)
            if levelled:
                around = block.segments[level_window]
                more(levels=frame_levels(preemphasis(around, frontend.pre_emphasis)[1:], hop))
            more(frames=frames, temperatures=temps)
            if phase_stream is not None:
                more(phases=phase_stream.push(block.segments[phase_windows], block.count))
            yield frontend.normalise(frames)
        if phase_stream is not None:
            more(phases=phase_stream.finish())

    def ready() -> Iterator[Inputs]:
        nonlocal held
        count = held.features.shape[0]
        if held.phases is not None:
            count = min(count, held.phases.size // hop)
        if count:
            yield Inputs(held.frames[:count], held.features[:count], held.temperatures[:count],
                         None if held.phases is None else held.phases[:count * hop],
                         None if held.levels is None else held.levels[:count])
            held = Inputs(held.frames[count:], held.features[count:], held.temperatures[count:],
                          None if held.phases is None else held.phases[count * hop:],
                          None if held.levels is None else held.levels[count:])

    for features in conditioning.stream(normalised()):
        more(features=features)
        yield from ready()
    yield from ready()


def _parts(metadata: HasFrontEnd) -> Tuple[FrontEnd, Conditioning]:
    if metadata.frontend is None or metadata.conditioning is None:
        raise AudioError(f"the model (format version {metadata.format_version}) has no front "
                         f"end: it cannot make features of audio")
    return metadata.frontend, metadata.conditioning


def resynthesise(model: Tavrel, metadata: HasFrontEnd, samples: npt.ArrayLike,
                 temperature: float = 1.0, voiced_temperature: Optional[float] = None,
                 voiced_threshold: float = DEFAULT_VOICED_THRESHOLD,
                 pitch_postfilter: float = 0.0,
                 guard_temperature: Optional[float] = None) -> np.ndarray:
    """The model's copy of mono `samples` at its sample rate (float32, whole frames
    long, de-emphasised when the model was trained with pre-emphasis, then
    through the pitch post-filter of strength `pitch_postfilter`, off at 0);
    voiced frames at `voiced_temperature` when it is given, the frames after
    one that fell silent at `guard_temperature` (`Settings`)."""
    frontend, _ = _parts(metadata)
    settings = Settings(temperature, voiced_temperature, voiced_threshold, pitch_postfilter,
                        guard_temperature)
    # Made first, so that a bad strength is refused before anything is generated.
    filters = post_filter(frontend.sample_rate, frontend.pre_emphasis, pitch_postfilter)
    x = np.asarray(samples, np.float32)
    guard = silence_guard(settings)
    made = input_blocks(metadata, [x], x.size, temperature, voiced_temperature, voiced_threshold,
                        levels=guard is not None)
    return np.concatenate(list(filters.audio_of(stream_blocks(
        model, generation_blocks(made), guard=guard))))


def silence_guard(settings: Settings) -> Optional[SilenceGuard]:
    """The guard of the frames generated below the temperature it raises
    them to (`Settings.guarded_at`), or None when there are none."""
    at = settings.guarded_at
    return None if at is None else SilenceGuard(at)


def generation_blocks(made: Iterable[Inputs]) -> Iterator[Tuple[Any, ...]]:
    """What `tavrel.synthesis.streaming.stream_blocks` takes of each block of
    inputs (with their levels, for a silence guard, when they have them)."""
    for block in made:
        yield (block.features, block.temperatures, block.phases) + (
            () if block.levels is None else (block.levels,))
