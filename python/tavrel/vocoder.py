"""`Vocoder`: a model with everything it takes to turn features or audio into audio.

    vocoder = tavrel.Vocoder.load()              # the bundled voice
    copy = vocoder.resynthesise(samples, rate)   # audio to features to audio
    rows = vocoder.features(samples, rate)       # audio to feature rows
    out = vocoder.generate(rows, seed=1)         # feature rows to audio

A vocoder holds the engine's model (`tavrel_mod.Tavrel`), the model file's
metadata with its front end and conditioning network, and the synthesis
settings the file recommends (`tavrel.synthesis.settings.Settings`; the
defaults when it recommends none). Every method that generates takes those
settings by name to override them for the call (`temperature`,
`voiced_temperature`, where NaN means none, `voiced_threshold`,
`pitch_postfilter`, `guard_temperature`) and a `seed` (`Tavrel.seed`; without one the generator
goes on from where the last call left it, a new vocoder's being seed 0's).
What it generates goes through the one chain of every way of generating:
sample classes, mu-law decoding, the de-emphasis of the model's pre-emphasis,
then the pitch post-filter (`tavrel.synthesis.postfilter`).

`threads` (the engine's threads per step: `DEFAULT_THREADS` unless given, at
most the cores this process may use) never changes the samples; `fast`
(vector math) and `compact` (the weights rounded to bfloat16) do, slightly.
`generate_batch` generates several feature matrices together, each as
`generate` would alone. A vocoder is not for two threads at once.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Iterator, List, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt

from tavrel_mod import Tavrel

from tavrel import modelfile, voices
from tavrel.audio import AudioStream, resample, to_mono
from tavrel.errors import FeatureFileError, ModelFileError
from tavrel.files import read_matrix
from tavrel.frontend import Conditioning, FrontEnd, frames_description, from_frames
from tavrel.frontend.features import PITCH_VALUES
from tavrel.synthesis import resynthesis
from tavrel.synthesis.postfilter import PostFilter, post_filter
from tavrel.synthesis.settings import Settings
from tavrel.frontend.band_pitch import with_pitch
from tavrel.synthesis.silence_guard import SilenceGuard
from tavrel.synthesis.streaming import DEFAULT_CHUNK_FRAMES, check_finite, stream_blocks

__all__ = ["DEFAULT_THREADS", "FeatureRows", "Vocoder"]

PathLike = Union[str, "os.PathLike[str]"]

# Threads per generation step unless told otherwise: where more stopped
# paying for one stream of the bundled voice (H = 256, dense) and of an
# H = 384 at sparsity 0.9 on a busy 15-core machine (bench/threads.py: 1.5-1.9x
# one thread's rate at 3, at 4 from 0.9x to 1.8x, past 5 slower than one);
# the engine uses no more than the cores this process may.
DEFAULT_THREADS = 3


@dataclass(frozen=True)
class FeatureRows:
    """What a matrix of features gives a vocoder: its feature rows (frames x 3H),
    the front-end frames they were made of (None when it held feature rows)
    and the phase classes of a model with a pitch-phase input."""

    rows: np.ndarray
    frames: Optional[np.ndarray] = None
    phases: Optional[np.ndarray] = None


class Vocoder:
    """A model, its metadata, its front end and its recommended settings (see
    the module). `Vocoder.load` opens a model file or an installed voice."""

    def __init__(self, data: modelfile.ModelData, *, name: str = "",
                 threads: Optional[int] = None, fast: bool = False,
                 compact: bool = False) -> None:
        self.data = data
        self.name = name
        try:
            self.model: Tavrel = data.build()
        except ValueError as exc:  # whatever the extension still refuses
            raise ModelFileError(f"{name or 'model'}: {exc}") from None
        self.threads = DEFAULT_THREADS if threads is None else threads
        self.fast = fast
        self.compact = compact

    @classmethod
    def load(cls, model: Optional[PathLike] = None, *, threads: Optional[int] = None,
             fast: bool = False, compact: bool = False) -> "Vocoder":
        """The vocoder of a model file, or of the installed voice of that name
        (`tavrel.voices`; None: the default voice)."""
        path = voices.path_of(model)
        name = voices.DEFAULT_VOICE if model is None else os.fspath(model)
        return cls(modelfile.read(path), name=name, threads=threads, fast=fast,
                   compact=compact)

    # The model's description --------------------------------------------

    @property
    def metadata(self) -> modelfile.Metadata:
        return self.data.metadata

    @property
    def frontend(self) -> Optional[FrontEnd]:
        return self.metadata.frontend

    @property
    def conditioning(self) -> Optional[Conditioning]:
        return self.metadata.conditioning

    @property
    def format_version(self) -> int:
        return self.metadata.format_version

    @property
    def sample_rate(self) -> int:
        return self.metadata.sample_rate

    @property
    def samples_per_frame(self) -> int:
        return self.metadata.samples_per_frame

    @property
    def feature_width(self) -> int:
        return self.metadata.feature_width

    @property
    def settings(self) -> Settings:
        """The settings the model file recommends, or the defaults."""
        return self.metadata.settings or Settings()

    def settings_with(self, settings: Optional[Settings] = None, **given: Any) -> Settings:
        """`settings` (None: the recommended ones) with those `given` that are not None."""
        return (settings or self.settings).replace(**given)

    @property
    def threads(self) -> int:
        """Threads per generation step, as the engine runs them."""
        return self.model.num_threads

    @threads.setter
    def threads(self, value: int) -> None:
        self.model.num_threads = value

    @property
    def fast(self) -> bool:
        return self.model.fast_math

    @fast.setter
    def fast(self, value: bool) -> None:
        self.model.fast_math = value

    @property
    def compact(self) -> bool:
        """Compact weights (`Tavrel.compact`): the layers' weights rounded to bfloat16."""
        return self.model.compact

    @compact.setter
    def compact(self, value: bool) -> None:
        self.model.compact = value

    def post_filter(self, pitch_postfilter: float) -> PostFilter:
        """A fresh filter for generated audio (the chain after mu-law decoding)."""
        return post_filter(self.sample_rate, self.metadata.pre_emphasis, pitch_postfilter)

    def __repr__(self) -> str:
        return f"Vocoder({self.name!r}, {self.metadata!r})"

    # Audio to features ----------------------------------------------------

    def frames(self, samples: npt.ArrayLike, sample_rate: int) -> np.ndarray:
        """The front end's frames of audio (mono, or samples x channels mixed
        down, resampled to the model's rate): frames x (n_mels log-mel, then
        ln f0 and periodicity with pitch inputs), before normalisation."""
        return self._frontend().frames(self._audio(samples, sample_rate))

    def features(self, samples: npt.ArrayLike, sample_rate: int) -> np.ndarray:
        """The feature rows (frames x 3H) of audio, as `frames` takes it."""
        return from_frames(self, self.frames(samples, sample_rate))

    def rows(self, matrix: npt.ArrayLike, phases: Optional[npt.ArrayLike] = None) -> FeatureRows:
        """A matrix of features as this model takes them: frames x 3H feature
        rows, or front-end frames (`frames`), which are normalised and projected.
        A model with a pitch-phase input takes `phases` (a class per sample), or
        frames with pitch inputs, whose ln f0 and periodicity give each
        sample's phase. A model with pitch inputs also takes the log-mel bands
        alone, and estimates their pitch values
        (`tavrel.frontend.band_pitch.with_pitch`). Anything else raises
        FeatureFileError."""
        values = np.asarray(matrix)
        front = self.frontend
        described = f"{self.feature_width} (3 x hidden size {self.metadata.hidden_size})"
        also = f" or {frames_description(front)}" if front is not None else ""
        if values.ndim != 2 or values.dtype.kind not in "fiu":
            accepted = f"frames x {self.feature_width}" + (
                f" or frames x {frames_description(front)}" if front is not None else "")
            raise FeatureFileError(f"features must be a two-dimensional numeric array "
                                   f"({accepted}), got {values.dtype} of shape {values.shape}")
        width = values.shape[1]
        pitched = front if front is not None and front.pitch is not None else None
        if pitched is not None:
            also += f" or {pitched.n_mels} log-mel bands alone"
        bands_alone = pitched is not None and width == pitched.n_mels
        if width != self.feature_width and (front is None or width != front.inputs) \
                and not bands_alone:
            raise FeatureFileError(f"features have {width} values per frame, the model "
                                   f"expects {described}{also}")
        with np.errstate(over="ignore"):  # what float32 cannot hold becomes infinite
            values = np.ascontiguousarray(values, dtype=np.float32)
        try:
            check_finite(values)
        except ValueError as exc:
            raise FeatureFileError(str(exc)) from None
        frames = None if width == self.feature_width else values  # feature rows win at 3H
        if frames is not None and pitched is not None and bands_alone:
            frames = with_pitch(pitched, frames)
        rows = values if frames is None else from_frames(self, frames)
        if phases is not None:
            return FeatureRows(rows, frames, np.asarray(phases))
        return FeatureRows(rows, frames, self._phases_of(frames))

    def read_features(self, path: PathLike) -> FeatureRows:
        """`rows` of a .npy file of at least one frame (``-``: standard input);
        what it refuses names the file."""
        matrix = read_matrix(path)
        try:
            given = self.rows(matrix)
        except FeatureFileError as exc:
            raise FeatureFileError(f"{os.fspath(path)}: {exc}") from None
        if given.rows.shape[0] == 0:
            raise FeatureFileError(f"{os.fspath(path)}: holds no frames")
        return given

    def _phases_of(self, frames: Optional[np.ndarray]) -> Optional[np.ndarray]:
        """The phase classes of generating from frames, for a model with a
        pitch-phase input: the running phase of their f0 over their voiced frames."""
        front = self.frontend
        if front is None or front.phase is None:
            return None
        if frames is None or front.pitch is None:
            raise FeatureFileError(
                "this model has a pitch-phase input: it generates from audio, or from its "
                "front end's frames with pitch inputs (ln f0 and periodicity), not from "
                "feature rows alone")
        ln_f0, periodicity = frames[:, front.n_mels], frames[:, front.n_mels + PITCH_VALUES - 1]
        phase = front.phase
        psi = phase.free_phase(np.exp(ln_f0.astype(np.float64)), periodicity > phase.voiced_threshold,
                               self.samples_per_frame, self.sample_rate)
        return phase.classes_of(psi)

    # Generation -----------------------------------------------------------

    def stream(self, features: Union[npt.ArrayLike, FeatureRows], *, seed: Optional[int] = None,
               chunk_frames: int = DEFAULT_CHUNK_FRAMES, phases: Optional[npt.ArrayLike] = None,
               settings: Optional[Settings] = None, temperature: Optional[float] = None,
               pitch_postfilter: Optional[float] = None) -> Iterator[np.ndarray]:
        """The audio (float32) of feature rows or front-end frames (`rows`), a
        chunk of `chunk_frames` frames at a time (the post-filter holds back a
        little, given out with the last chunk); joined, exactly `generate`.
        `phases` gives a pitch-phase model's classes (one per sample) instead
        of those of the frames' pitch. `settings` replaces the recommended
        ones, and `temperature` and `pitch_postfilter` override either."""
        given = features if isinstance(features, FeatureRows) else self.rows(features, phases)
        chosen = self.settings_with(settings, temperature=temperature,
                                    pitch_postfilter=pitch_postfilter)
        classes = given.phases if phases is None else phases
        return self._audio_of([(given.rows, chosen.temperature, classes)], chosen, seed,
                              chunk_frames)

    def generate(self, features: Union[npt.ArrayLike, FeatureRows], **options: Any) -> np.ndarray:
        """The audio (float32) of feature rows (frames x 3H) or of front-end
        frames: R samples per frame; the options of `stream`."""
        return np.concatenate(list(self.stream(features, **options)))

    def generate_batch(self, features_list: Sequence[Union[npt.ArrayLike, FeatureRows]], *,
                       seeds: Optional[Sequence[int]] = None,
                       phases_list: Optional[Sequence[Optional[npt.ArrayLike]]] = None,
                       settings: Optional[Settings] = None, temperature: Optional[float] = None,
                       pitch_postfilter: Optional[float] = None) -> List[np.ndarray]:
        """The audio (float32) of several feature matrices (as `generate` takes
        them) generated together (`Tavrel.generate_batch`, each stored block of
        the weights read once per step for all of them): stream b is exactly
        `generate(features_list[b], seed=seeds[b])`, through the same chain in
        the same chunks. Without `seeds` every stream starts where seed 0 puts
        the generator; the vocoder's own stream is left alone. `phases_list`
        gives a pitch-phase model's classes per stream, as `phases` does."""
        phases_list = [None] * len(features_list) if phases_list is None else phases_list
        if len(phases_list) != len(features_list):
            raise ValueError(f"need one phase array per feature matrix: {len(features_list)} "
                             f"matrices, got {len(phases_list)}")
        given = [features if isinstance(features, FeatureRows) else self.rows(features, phases)
                 for features, phases in zip(features_list, phases_list)]
        classes = [g.phases if phases is None else np.asarray(phases)
                   for g, phases in zip(given, phases_list)]
        chosen = self.settings_with(settings, temperature=temperature,
                                    pitch_postfilter=pitch_postfilter)
        self.post_filter(chosen.pitch_postfilter)  # a bad strength is refused before generating
        phase_classes: Optional[List[np.ndarray]] = None
        if self.model.phase_classes == 0:
            if any(c is not None for c in classes):
                raise ValueError("this model has no pitch-phase input: pass no phase classes")
        elif any(c is None for c in classes):
            raise ValueError("this model needs the pitch-phase class of every sample")
        else:
            phase_classes = [c for c in classes if c is not None]
        streams = self.model.generate_batch([g.rows for g in given], chosen.temperature,
                                            None if seeds is None else list(seeds),
                                            phase_classes)
        # The chunks `stream` decodes and filters, so that the audio is its bit for bit.
        step = DEFAULT_CHUNK_FRAMES * self.samples_per_frame
        return [np.concatenate(list(self.post_filter(chosen.pitch_postfilter).audio_of(
                    made[start:start + step] for start in range(0, made.size, step))))
                for made in streams]

    def resynthesis_stream(self, blocks: Iterable[np.ndarray], samples: int, *,
                           seed: Optional[int] = None,
                           inputs: Optional[Callable[[resynthesis.Inputs], None]] = None,
                           settings: Optional[Settings] = None,
                           **given: Any) -> Iterator[np.ndarray]:
        """The copy of mono audio at the model's rate that arrives in consecutive
        `blocks` (`samples` in all), as audio chunks made as the blocks come;
        `inputs`, when given, sees each block of what generation is made of.
        The settings as in `resynthesise`."""
        chosen = self.settings_with(settings, **given)
        guard = resynthesis.silence_guard(chosen)
        made = resynthesis.input_blocks(self, blocks, samples, chosen.temperature,
                                        chosen.voiced_temperature, chosen.voiced_threshold,
                                        levels=guard is not None)

        def seen() -> Iterator[resynthesis.Inputs]:
            for block in made:
                if inputs is not None:
                    inputs(block)
                yield block

        return self._audio_of(resynthesis.generation_blocks(seen()), chosen, seed, guard=guard)

    def resynthesise(self, samples: npt.ArrayLike, sample_rate: int, *,
                     seed: Optional[int] = None, settings: Optional[Settings] = None,
                     **given: Any) -> np.ndarray:
        """The model's copy of audio (mono, or samples x channels mixed down, at
        `sample_rate`, resampled to the model's): its front end's features
        generated back into audio at the model's rate, whole frames long. The
        settings are `settings`, or the recommended ones, with any of
        `temperature`, `voiced_temperature` (NaN: none), `voiced_threshold`,
        `pitch_postfilter` and `guard_temperature` (NaN: none) given by name
        instead."""
        self._frontend()
        x = self._audio(samples, sample_rate)
        return np.concatenate(list(self.resynthesis_stream([x], x.size, seed=seed,
                                                           settings=settings, **given)))

    def resynthesise_file(self, path: PathLike, *, seed: Optional[int] = None,
                          settings: Optional[Settings] = None, **given: Any) -> np.ndarray:
        """`resynthesise` of an audio file (WAV, FLAC or OGG), read a block at a time."""
        self._frontend()
        with AudioStream(path, self.sample_rate) as source:
            return np.concatenate(list(self.resynthesis_stream(
                source, source.samples, seed=seed, settings=settings, **given)))

    def _audio_of(self, blocks: Iterable[Any], settings: Settings, seed: Optional[int],
                  chunk_frames: int = DEFAULT_CHUNK_FRAMES,
                  guard: Optional[SilenceGuard] = None) -> Iterator[np.ndarray]:
        """The chain: the filters made (and checked) first, the generator seeded,
        then each chunk of classes decoded and filtered as it is made (lowered
        frames under `guard`, for blocks that carry the input's levels)."""
        filters = self.post_filter(settings.pitch_postfilter)
        if seed is not None:
            self.model.seed(seed)
        return filters.audio_of(stream_blocks(self.model, blocks, chunk_frames, guard))

    def _frontend(self) -> FrontEnd:
        if self.frontend is None or self.conditioning is None:
            raise FeatureFileError(f"the model (format version {self.format_version}) has no "
                                   f"front end: it takes feature rows only")
        return self.frontend

    def _audio(self, samples: npt.ArrayLike, sample_rate: int) -> np.ndarray:
        return resample(to_mono(np.asarray(samples)), int(sample_rate), self._frontend().sample_rate)
