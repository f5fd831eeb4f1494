"""The settings of a training run: `TrainConfig`, the one home of their
defaults and their descriptions (the command line's options are made from
them), and recipe files, TOML files whose keys are its fields.

The defaults are the bundled voice's model and front end
(examples/voice/recipe.toml): H = 256, dense layers, 80 log-mel bands over a
1024-point FFT of 640-sample windows, pre-emphasis 0.85 and noise of 3 mu-law
classes on the previous-sample input. Nothing here needs PyTorch.
"""

from __future__ import annotations

import dataclasses
import difflib
import json
import math
import numbers
import sys
import typing
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Dict, Optional, Tuple

from tavrel import modelfile
from tavrel.frontend import Conditioning, FrontEnd

if TYPE_CHECKING:  # importing it needs PyTorch
    from tavrel.training.network import NetworkConfig

__all__ = ["TrainConfig", "RESUMABLE", "DEVICES", "LAUNCHERS", "AUTO", "field_types",
           "read_recipe", "recipe_text", "voice_settings", "check_voice"]

# The engine's three block-sparse layers, the ones pruning may thin.
LAYERS = modelfile.LAYERS
# Where a run trains, and how its processes are started.
DEVICES = ("auto", "cpu", "cuda", "mps")
LAUNCHERS = ("workers", "torchrun")


def _setting(default: Any, help: str, flag: Optional[str] = None,
             metavar: Optional[str] = None) -> Any:
    """A field with its description, and the option name and placeholder of
    its command-line form (default: --the-field-name, and no placeholder)."""
    metadata = {"help": help, "flag": flag, "metavar": metavar}
    if default is dataclasses.MISSING:
        return field(metadata=metadata)
    return field(default=default, metadata=metadata)


@dataclass
class TrainConfig:
    """Everything a run depends on. `steps` fixes the length of the run; when it
    is None, the run measures its first steps and fixes `steps` so that it ends
    after about `minutes` (stored in the checkpoint, so a resumed run keeps the
    same schedules). A run also stops when `minutes` of wall time have passed."""

    corpus: str = _setting(dataclasses.MISSING, "folder of audio files (.wav, .flac, .ogg, "
                                                "searched recursively)")
    output: str = _setting(dataclasses.MISSING, "model file to write")
    init: Optional[str] = _setting(
        None, "fine-tune the model file VOICE.npz: start from its weights, embedding, "
              "conditioning network and front end with its normalisation (front-end settings "
              "that disagree with it are refused)", metavar="VOICE.npz")
    # The model
    hidden_size: int = _setting(256, "hidden size H, a multiple of 4", "--hidden", "H")
    sparsity: float = _setting(0.0, "fraction of 4 x 4 blocks pruned in each of the pruned "
                                    "layers by the end of pruning", metavar="S")
    pruned_layers: Tuple[str, ...] = _setting(("recurrent", "out1"),
                                              f"the layers pruned, of {', '.join(LAYERS)}",
                                              metavar="L,L")
    # The run's length and resources
    minutes: float = _setting(10.0, "wall time to train for; fixes the run's length from the "
                                    "speed of its first steps unless --steps is given", metavar="M")
    steps: Optional[int] = _setting(
        None, "train for exactly N steps, the schedules following N (default: as many as "
              "--minutes allows)", metavar="N")
    stop_after: Optional[int] = _setting(
        None, "stop at step N (writing the checkpoint and the model), to resume later",
        metavar="N")
    threads: int = _setting(1, "CPU threads in all", metavar="N")
    workers: Optional[int] = _setting(
        None, "worker processes averaging their gradients (default: one per thread)",
        metavar="W")
    # Optimisation
    batch_size: int = _setting(16, "segments per worker and step", "--batch", "B")
    segment_frames: int = _setting(15, "frames per training segment", metavar="F")
    learning_rate: float = _setting(2e-3, "Adam's initial learning rate, decayed along a cosine "
                                          "to the final one", metavar="LR")
    final_learning_rate: float = _setting(1e-4, "the learning rate at the end of the run",
                                          metavar="LR")
    gradient_clip: float = _setting(1.0, "largest norm of the gradient", metavar="G")
    prune_start: float = _setting(0.1, "fraction of the run at which pruning begins",
                                  metavar="P")
    prune_end: float = _setting(0.6, "fraction of the run at which pruning reaches its sparsity",
                                metavar="P")
    prune_every: int = _setting(20, "steps between prunings", metavar="N")
    input_noise: float = _setting(
        3.0, "standard deviation, in mu-law classes, of the noise added to the previous-sample "
             "input (not to the targets; 0: none)", metavar="S")
    # Measuring and keeping
    held_out: float = _setting(0.1, "fraction of the recordings held out to measure the loss on",
                               metavar="F")
    held_out_segments: int = _setting(32, "segments the held-out loss is measured on",
                                      metavar="N")
    eval_every: int = _setting(200, "steps between measurements of the held-out loss (also "
                                    "measured at the start and at the end)", metavar="N")
    checkpoint: Optional[str] = _setting(None, "checkpoint file (default: OUT.npz.ckpt)",
                                         metavar="PATH")
    checkpoint_minutes: float = _setting(
        5.0, "wall time between checkpoints (0: after every step); SIGINT or SIGTERM also "
             "writes one, and the model, before the run ends", metavar="M")
    resume: bool = _setting(
        False, "continue from the checkpoint, with the settings it was made with (the run's "
               "length, resources and outputs may differ); a finished run goes on for --steps "
               "in all or for --minutes more")
    seed: int = _setting(0, "random seed", metavar="N")
    # The front end
    sample_rate: int = _setting(16000, "the model's sample rate", metavar="HZ")
    hop_length: int = _setting(160, "samples per frame", "--hop", "R")
    n_mels: int = _setting(80, "log-mel bands", metavar="N")
    n_fft: Optional[int] = _setting(1024, "FFT size (auto: the power of two at least the "
                                          "window)", metavar="N")
    win_length: Optional[int] = _setting(640, "window length in samples (auto: 2.5 hops)",
                                         metavar="N")
    f_min: float = _setting(0.0, "lowest frequency of the mel bands, Hz", metavar="HZ")
    f_max: Optional[float] = _setting(None, "highest frequency of the mel bands, Hz (default: "
                                            "half the sample rate)", metavar="HZ")
    pre_emphasis: float = _setting(0.85, "train on x[n] - A x[n-1]; generated audio is "
                                         "de-emphasised (0: none)", metavar="A")
    pitch: bool = _setting(False, "condition on each frame's ln f0 and periodicity beside its "
                                  "log-mel bands")
    phase_bins: int = _setting(0, "classes per period of the pitch-phase input of each sample "
                                  "(0: none)", metavar="N")
    # The conditioning network
    conditioning_channels: Tuple[int, ...] = _setting(
        (128, 128), "outputs of each hidden convolution of the conditioning network "
                    "(none: a linear projection)", metavar="C,C")
    conditioning_kernels: Tuple[int, ...] = _setting(
        (3, 3), "the odd kernel of each hidden convolution, one per channel count", metavar="K,K")
    progress: bool = _setting(True, "draw a progress bar on standard error")
    # Where and how the run goes
    device: str = _setting("auto", "where to train: auto takes a CUDA GPU, then Apple's MPS, "
                                   "then the CPU (auto, cpu, cuda or mps)", metavar="DEVICE")
    launcher: str = _setting("workers", "workers: --workers processes on this machine; torchrun: "
                                        "this process is one rank of a torchrun launch (chosen "
                                        "by itself when torchrun started it)", metavar="L")
    collective_timeout: float = _setting(
        300.0, "seconds the ranks wait for each other before the run ends with the name of the "
               "rank that stopped", metavar="S")
    cache: Optional[str] = _setting(None, "the corpus cache: features computed once (default: "
                                          "OUT.npz.cache)", metavar="DIR")
    cache_workers: Optional[int] = _setting(None, "processes that build the corpus cache "
                                                  "(default: --threads)", metavar="N")
    cache_scheduler: Optional[str] = _setting(
        None, "build the corpus cache on the Dask cluster at ADDRESS (local: a local cluster "
              "of --cache-workers processes)", metavar="ADDRESS")

    def network(self, inputs: int) -> NetworkConfig:
        """The `NetworkConfig` of these settings for `inputs` values per frame."""
        from tavrel.training.network import NetworkConfig  # needs PyTorch

        return NetworkConfig(self.hidden_size, inputs, tuple(self.conditioning_channels),
                             tuple(self.conditioning_kernels),
                             self.phase_bins + 1 if self.phase_bins else 0)

    def frontend(self) -> FrontEnd:
        """The front end of these settings, before normalisation."""
        return FrontEnd.create(self.sample_rate, self.hop_length, n_fft=self.n_fft,
                               win_length=self.win_length, n_mels=self.n_mels, f_min=self.f_min,
                               f_max=self.f_max, pre_emphasis=self.pre_emphasis, pitch=self.pitch,
                               phase_bins=self.phase_bins)

    @property
    def worker_count(self) -> int:
        return self.workers if self.workers is not None else self.threads

    def check(self) -> None:
        """Raises ValueError naming the first setting that is out of its range
        or does not fit the others, before a run reads or writes anything."""
        for name in ("corpus", "output"):
            if not isinstance(getattr(self, name), str) or not getattr(self, name):
                raise ValueError(f"{name} must be a path, got {getattr(self, name)!r}")
        for name, choices in (("device", DEVICES), ("launcher", LAUNCHERS)):
            if getattr(self, name) not in choices:
                raise ValueError(f"{name} must be one of {', '.join(choices)}, "
                                 f"got {getattr(self, name)!r}")
        for name in ("init", "checkpoint"):
            value = getattr(self, name)
            if value is not None and (not isinstance(value, str) or not value):
                raise ValueError(f"{name} must be a path or None, got {value!r}")
        for name, (low, high) in _INTEGER_RANGES.items():
            value = getattr(self, name)
            if value is None and name in _OPTIONAL:
                continue
            if not isinstance(value, numbers.Integral) or isinstance(value, bool):
                raise ValueError(f"{name} must be an integer, got {value!r}")
            number = int(value)  # exact, for any integral type
            if number < low or (high is not None and number > high):
                raise ValueError(f"{name} must be at least {low}, got {value}" if high is None
                                 else f"{name} must lie in {low}..{high}, got {value}")
        for name, (least, most, closed) in _REAL_RANGES.items():
            value = getattr(self, name)
            if not isinstance(value, numbers.Real) or isinstance(value, bool):
                raise ValueError(f"{name} must be a number, got {value!r}")
            real = float(value)  # as the run computes with it
            if not (least < real or (closed[0] and least == real)) or \
                    not (real < most or (closed[1] and real == most)):
                interval = (f"{'[' if closed[0] else '('}{least:g}, "
                            f"{most:g}{']' if closed[1] else ')'}")
                what, unit = _REAL_NAMES.get(name, (name, ""))
                raise ValueError(f"{what} must lie in {interval}{unit}, got {value}")
        if self.prune_start > self.prune_end:
            raise ValueError(f"prune_start ({self.prune_start}) must not come after prune_end "
                             f"({self.prune_end})")
        unknown = [layer for layer in self.pruned_layers if layer not in LAYERS]
        if unknown or len(set(self.pruned_layers)) != len(self.pruned_layers):
            raise ValueError(f"pruned_layers must be distinct layers of {', '.join(LAYERS)}, "
                             f"got {tuple(self.pruned_layers)}")
        for name, (low, high) in (("conditioning_channels", (1, modelfile.MAX_CONDITIONING_WIDTH)),
                                  ("conditioning_kernels", (1, modelfile.MAX_KERNEL))):
            values = tuple(getattr(self, name))
            if len(values) >= modelfile.MAX_CONDITIONING_LAYERS or not all(
                    isinstance(v, numbers.Integral) and low <= int(v) <= high for v in values):
                raise ValueError(f"{name} must be fewer than {modelfile.MAX_CONDITIONING_LAYERS} "
                                 f"values in {low}..{high}, got {values}")
        self.network(self.frontend().inputs)


# The integer settings and their ranges; those in _OPTIONAL may also be None.
# A hop of at most n_fft / 4 keeps the default window (2.5 hops) and n_fft
# within what a model file holds.
_INTEGER_RANGES: Dict[str, Tuple[int, Optional[int]]] = {
    "hidden_size": (4, modelfile.MAX_HIDDEN_SIZE), "steps": (1, None),
    "stop_after": (1, None), "threads": (1, 1024), "workers": (1, 1024),
    "batch_size": (1, 1 << 20), "segment_frames": (1, 1 << 20), "prune_every": (1, None),
    "held_out_segments": (1, 1 << 20), "eval_every": (1, None), "seed": (0, 2**32 - 1),
    "sample_rate": (4000, 192000), "hop_length": (1, modelfile.MAX_N_FFT // 4),
    "n_mels": (1, modelfile.MAX_MELS),
    "n_fft": (1, modelfile.MAX_N_FFT), "win_length": (1, modelfile.MAX_N_FFT),
    "cache_workers": (1, 1024)}
_OPTIONAL = ("steps", "stop_after", "workers", "n_fft", "win_length", "cache_workers")
# The real settings: (low, high, (low included, high included)).
_REAL_RANGES: Dict[str, Tuple[float, float, Tuple[bool, bool]]] = {
    "minutes": (0.0, math.inf, (False, False)), "sparsity": (0.0, 1.0, (True, False)),
    "learning_rate": (0.0, math.inf, (False, False)),
    "final_learning_rate": (0.0, math.inf, (False, False)),
    "gradient_clip": (0.0, math.inf, (False, False)), "prune_start": (0.0, 1.0, (True, True)),
    "prune_end": (0.0, 1.0, (True, True)), "input_noise": (0.0, 64.0, (True, True)),
    "held_out": (0.0, 1.0, (False, False)), "checkpoint_minutes": (0.0, math.inf, (True, True)),
    "f_min": (0.0, math.inf, (True, False)),
    "collective_timeout": (0.0, math.inf, (False, False))}
_REAL_NAMES = {"input_noise": ("input noise", " classes")}
# Settings that only say how long a run goes on, what it runs on and where it
# writes: a resumed run may give others. Any other difference from the
# checkpoint's settings is refused.
RESUMABLE = ("corpus", "output", "minutes", "steps", "stop_after", "threads", "workers",
             "eval_every", "checkpoint", "checkpoint_minutes", "resume", "progress",
             "device", "launcher", "collective_timeout", "cache", "cache_workers",
             "cache_scheduler")

# The settings a model file fixes beside its front end: its network's shape.
NETWORK_SETTINGS = ("hidden_size", "conditioning_channels", "conditioning_kernels")


# What stands for None, where a setting may be None, in recipe files and options.
AUTO = "auto"


def field_types() -> Dict[str, Tuple[Any, bool]]:
    """Each field's type (an Optional[X] given as X) and whether it may be None."""
    types = {}
    for name, kind in typing.get_type_hints(TrainConfig).items():
        arguments = [a for a in typing.get_args(kind) if a is not type(None)]
        optional = typing.get_origin(kind) is typing.Union
        types[name] = (arguments[0] if optional else kind, optional)
    return types


# --------------------------------------------------------------------------
# Recipe files


def read_recipe(path: str) -> Dict[str, Any]:
    """The settings of a recipe file: a TOML file whose keys are `TrainConfig`
    fields (a setting left out keeps its default; "auto" is None, for those
    that may be None). Unknown keys and values of the wrong type raise
    ValueError naming them."""
    if sys.version_info >= (3, 11):
        import tomllib
    else:  # pragma: no cover - depends on the interpreter
        try:
            import tomli as tomllib
        except ImportError:
            raise ValueError(f"{path}: reading a recipe needs tomli before Python 3.11: "
                             f"pip install tomli") from None
    from tavrel.files import open_regular

    with open_regular(path) as file:
        try:
            table = tomllib.load(file)
        except tomllib.TOMLDecodeError as exc:
            raise ValueError(f"{path}: not a TOML file ({exc})") from None
    types = field_types()
    settings = {}
    for key, value in table.items():
        if key not in types:
            close = difflib.get_close_matches(key, types, n=1)
            hint = f" (did you mean {close[0]}?)" if close else ""
            raise ValueError(f"{path}: {key} is not a training setting{hint}")
        kind, optional = types[key]
        settings[key] = None if optional and value == AUTO else _typed(kind, value,
                                                                       f"{path}: {key}")
    return settings


def _typed(kind: Any, value: Any, what: str) -> Any:
    """`value` as a field of type `kind` holds it (a TOML integer as a float,
    an array as a tuple), or ValueError."""
    if typing.get_origin(kind) is tuple:
        element = typing.get_args(kind)[0]
        if not isinstance(value, list):
            raise ValueError(f"{what} must be an array, got {value!r}")
        return tuple(_typed(element, item, what) for item in value)
    if kind is float and isinstance(value, (int, float)) and not isinstance(value, bool):
        return float(value)
    if isinstance(value, kind) and (kind is bool or not isinstance(value, bool)):
        return value
    raise ValueError(f"{what} must be {_KIND_NAMES[kind]}, got {value!r}")


_KIND_NAMES = {int: "an integer", float: "a number", bool: "true or false", str: "a string"}


def recipe_text(config: TrainConfig) -> str:
    """The settings of `config` as a recipe file that `read_recipe` reads back
    into the same settings."""
    return "".join(f"{f.name} = {_toml_value(getattr(config, f.name))}\n"
                   for f in dataclasses.fields(config))


def _toml_value(value: Any) -> str:
    if value is None:
        return f'"{AUTO}"'
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (tuple, list)):
        return "[" + ", ".join(_toml_value(v) for v in value) + "]"
    if isinstance(value, float):
        return repr(value) if math.isfinite(value) else ("nan" if value != value else
                                                         "inf" if value > 0 else "-inf")
    if isinstance(value, str):
        return json.dumps(value)  # a JSON string is a TOML basic string
    return str(value)


# --------------------------------------------------------------------------
# Fine-tuning from a voice


def voice_settings(path: str) -> Dict[str, Any]:
    """The settings a model file fixes (its network's shape and its front
    end), as the `TrainConfig` fields that make them."""
    return _settings_of(path, modelfile.read(path).metadata)


def _voice_parts(path: str, meta: modelfile.Metadata) -> Tuple[FrontEnd, Conditioning]:
    """The front end and conditioning network of a voice, which a model file
    of an earlier format does not hold."""
    if meta.frontend is None or meta.conditioning is None:
        raise modelfile.ModelFileError(f"{path}: format version {meta.format_version} holds "
                                       f"no front end and conditioning network to train on")
    return meta.frontend, meta.conditioning


def _settings_of(path: str, meta: modelfile.Metadata) -> Dict[str, Any]:
    frontend, conditioning = _voice_parts(path, meta)
    hidden_layers = conditioning.layers[:-1]
    return {"hidden_size": meta.hidden_size,
            "conditioning_channels": tuple(int(w.shape[0]) for w, _ in hidden_layers),
            "conditioning_kernels": tuple(int(w.shape[2]) for w, _ in hidden_layers),
            **_frontend_settings(frontend)}


def _frontend_settings(front: FrontEnd) -> Dict[str, Any]:
    return {"sample_rate": front.sample_rate, "hop_length": front.hop_length,
            "n_mels": front.n_mels, "n_fft": front.n_fft, "win_length": front.win_length,
            "f_min": front.f_min, "f_max": front.f_max, "pre_emphasis": front.pre_emphasis,
            "pitch": front.pitch is not None,
            "phase_bins": 0 if front.phase is None else front.phase.bins}


def check_voice(config: TrainConfig, path: str, meta: modelfile.Metadata) -> FrontEnd:
    """Refuses settings whose network or front end is not that of the voice
    (`meta`, read from `path`), naming each that differs; returns the voice's
    front end, whose normalisation is its own."""
    own = config.frontend()
    theirs = _settings_of(path, meta)
    voice, _ = _voice_parts(path, meta)
    mine = {**{name: tuple(getattr(config, name)) if name.startswith("conditioning")
               else getattr(config, name) for name in NETWORK_SETTINGS},
            **_frontend_settings(own)}
    differences = [f"{name} {theirs[name]} (these settings: {mine[name]})"
                   for name in theirs if mine[name] != theirs[name]]
    if not differences and voice.with_normalisation([0.0] * voice.inputs,
                                                    [1.0] * voice.inputs) != own:
        differences.append("its window, mel filters or pitch inputs")
    if differences:
        raise ValueError(f"{path}: the voice was made with other settings: "
                         f"{', '.join(differences)}")
    return voice
