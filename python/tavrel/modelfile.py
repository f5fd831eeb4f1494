"""The model file: one NumPy ``.npz`` archive holding everything a `Tavrel` needs.

Keys (H is the hidden size; every entry is a plain array, so the file is read
without unpickling anything):

==================================  ========  =========================
key                                 dtype     shape
==================================  ========  =========================
``recurrent_weights``, ``_mask``    f32, i32  3H x H
``recurrent_bias``                  f32       3H
``out1_weights``, ``out1_mask``     f32, i32  H x H
``out1_bias``                       f32       H
``out2_weights``, ``out2_mask``     f32, i32  256 x H
``out2_bias``                       f32       256
``embed``                           f32       256 x 3H
``format_version``                  int64     scalar, `FORMAT_VERSION`
``hidden_size``                     int64     scalar, H
``samples_per_frame``               int64     scalar, R
``sample_rate``                     int64     scalar, in Hz
==================================  ========  =========================

H is a multiple of 4 from 4 to `MAX_HIDDEN_SIZE`; R lies in 1..2**31 - 1 and
the sample rate in `tavrel.audio.MIN_SAMPLE_RATE`..`MAX_SAMPLE_RATE`. Masks
hold only 0 and 1; weights, biases and the embedding hold only values that are
finite as float32. Other keys are ignored. `save` checks the arrays exactly as
`read` does, so it never writes a file that `load` refuses.
`read` takes each member's shape and dtype from its ``.npy`` header and checks
them before it decompresses the member's data, so a damaged or hostile file
costs no more memory than the sizes its metadata declares. Those are bounded
before anything is decompressed: each member's uncompressed size in the
archive's directory must be what its ``.npy`` header declares, and all of
them together at most `MAX_EXPANSION` times the file's size (or
`MIN_DECLARED_LIMIT` bytes, for a small file of compressible arrays).

Format version 2 adds how feature rows are made from audio (see
`tavrel.frontend`), so that inference needs nothing but NumPy: the front end
(its sample rate is ``sample_rate`` and its hop ``samples_per_frame``) and the
conditioning network of L layers:

====================================  ========  ==========================
key                                   dtype     shape
====================================  ========  ==========================
``frontend_hop_length``               int64     scalar, R
``frontend_n_fft``                    int64     scalar
``frontend_window``                   f32       win_length
``frontend_f_min``, ``_f_max``        f64       scalars, in Hz
``frontend_mel_filters``              f32       n_mels x (n_fft / 2 + 1)
``frontend_log_floor``                f64       scalar
``frontend_mel_mean``, ``_mel_std``   f32       n_mels
``frontend_pre_emphasis``             f64       scalar (0: none)
``conditioning_layers``               int64     scalar, L
``conditioning_<i>_weights``          f32       out x in x kernel (odd)
``conditioning_<i>_bias``             f32       out
====================================  ========  ==========================

for i = 0..L-1. ``frontend_hop_length`` repeats R, so that a file whose R
differs from the hop its front end was made with is refused; files written
before it was added lack it and load with R as the hop. A front end with pitch
inputs (`tavrel.frontend.PitchFeature`) adds all of these, and a version 2
file without them has none:

====================================  ========  ==========================
``frontend_pitch_win_length``         int64     scalar
``frontend_pitch_f_min``, ``_f_max``  f64       scalars, in Hz
``frontend_pitch_octave_tolerance``   f64       scalar
``frontend_pitch_mean``, ``_std``     f32       2 (ln f0, periodicity)
====================================  ========  ==========================

A front end with a pitch-phase input (`tavrel.frontend.pitch_phase.PitchPhase`: the
phase class of every sample, added to the step's input through a table of
its own) adds all of these, the table among them:

=======================================  ========  ==========================
``frontend_phase_bins``                  int64     scalar, B (2..255)
``frontend_phase_voiced_threshold``      f64       scalar
``frontend_phase_win_length``            int64     scalar
``frontend_phase_f_min``, ``_f_max``     f64       scalars, in Hz
``frontend_phase_octave_tolerance``      f64       scalar
``phase_embed``                          f32       (B + 1) x 3H
=======================================  ========  ==========================

The first conditioning layer takes the front end's inputs (n_mels, plus 2
with pitch), the last gives 3H. Version 1 files (without any of these) keep
loading; they take feature rows only.

A file of either version may recommend the synthesis settings it is best run
with (`tavrel.synthesis.settings.Settings`), all four keys or none:

=======================================  ========  ==========================
``synthesis_temperature``                f64       scalar, 0 or more
``synthesis_voiced_temperature``         f64       scalar, 0 or more; NaN: none
``synthesis_voiced_threshold``           f64       scalar, in [0, 1)
``synthesis_pitch_postfilter``           f64       scalar, in [0, 1]
=======================================  ========  ==========================

and with them, optionally (a file without it guards at the temperature):

=======================================  ========  ==========================
``synthesis_guard_temperature``          f64       scalar, 0 or more
=======================================  ========  =========================="""

from __future__ import annotations

import dataclasses
import math
import os
import zipfile
from dataclasses import dataclass
from typing import (IO, Any, Callable, Dict, Mapping, NamedTuple, Optional, Sequence, Tuple,
                    TypeVar, Union, cast)

import numpy as np
import numpy.typing as npt

from tavrel_mod import MAX_HIDDEN_SIZE, NUM_CLASSES, Tavrel

from tavrel.audio.wav import check_sample_rate
from tavrel.errors import ModelFileError
from tavrel.files import open_regular, output_file
from tavrel.frontend import PITCH_VALUES, Conditioning, FrontEnd, PitchFeature, PitchPhase
from tavrel.synthesis.settings import Settings

__all__ = [
    "FORMAT_VERSION", "LAYERS", "WEIGHT_KEYS", "ModelFileError", "Metadata", "ModelData",
    "LoadedModel", "SETTINGS_KEYS", "layer_shapes", "save", "write", "with_settings", "read",
    "load", "block_shape", "sparsity",
]

PathLike = Union[str, "os.PathLike[str]"]

# The newest format, written whenever a front end is saved; version 1 has none.
FORMAT_VERSION = 2
SUPPORTED_VERSIONS = (1, 2)
# The largest of the extension's C int arguments: a file past it (or past
# the largest hidden size) could not be loaded.
INT_MAX = 2**31 - 1
LAYERS = ("recurrent", "out1", "out2")
# The nine arrays in the order `Tavrel.load_weights` takes them.
WEIGHT_KEYS = tuple(f"{layer}_{part}" for layer in LAYERS for part in ("weights", "mask", "bias"))
EMBED_KEY = "embed"
METADATA_KEYS = ("format_version", "hidden_size", "samples_per_frame", "sample_rate")
# What the members of a file may declare in all, in bytes: the larger of these.
# Model arrays deflate by a few times at most (masks, being 0 and 1, by more);
# a file declaring far more is a decompression bomb.
MIN_DECLARED_LIMIT = 64 << 20
MAX_EXPANSION = 256


@dataclass(frozen=True)
class Metadata:
    hidden_size: int
    samples_per_frame: int
    sample_rate: int
    format_version: int = 1
    # Version 2: how feature rows are made from audio.
    frontend: Optional[FrontEnd] = None
    conditioning: Optional[Conditioning] = None
    # The synthesis settings the model is best run with, when the file
    # recommends any.
    settings: Optional[Settings] = None

    @property
    def feature_width(self) -> int:
        """Values per feature row: 3H."""
        return 3 * self.hidden_size

    @property
    def pre_emphasis(self) -> float:
        """The pre-emphasis of the training targets, which generated audio is
        de-emphasised with (0: none)."""
        return self.frontend.pre_emphasis if self.frontend is not None else 0.0

    def __repr__(self) -> str:
        front = ""
        if self.frontend is not None:
            pitch = " + pitch" if self.frontend.pitch is not None else ""
            phase = " + pitch phase" if self.frontend.phase is not None else ""
            front = f", front end {self.frontend.n_mels} log-mel{pitch}{phase}"
        return (f"Metadata(H={self.hidden_size}, R={self.samples_per_frame}, "
                f"{self.sample_rate} Hz, version {self.format_version}{front}; "
                f"{'recommends ' + self.settings.describe() if self.settings else 'no settings'})")


@dataclass(frozen=True)
class ModelData:
    """The checked contents of a model file: float32 weights and biases, int32 masks."""

    metadata: Metadata
    weights: Tuple[np.ndarray, ...]  # the nine arrays, in `WEIGHT_KEYS` order
    embed: np.ndarray
    # (B + 1) x 3H, for a front end with a pitch-phase input.
    phase_embed: Optional[np.ndarray] = None

    def layer(self, name: str) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """The weights, mask and bias of layer `name` (one of `LAYERS`)."""
        i = 3 * LAYERS.index(name)
        return self.weights[i], self.weights[i + 1], self.weights[i + 2]

    def build(self) -> Tavrel:
        """A new `Tavrel` with these weights and this embedding table."""
        model = Tavrel(self.metadata.hidden_size, self.metadata.samples_per_frame)
        model.load_weights(*self.weights)
        model.load_embed(self.embed)
        if self.phase_embed is not None:
            model.load_phase_embed(self.phase_embed)
        return model


class LoadedModel(NamedTuple):
    model: Tavrel
    metadata: Metadata


def layer_shapes(hidden_size: int) -> Dict[str, Tuple[int, int]]:
    """Rows x columns of each layer for hidden size H."""
    h = hidden_size
    return {"recurrent": (3 * h, h), "out1": (h, h), "out2": (NUM_CLASSES, h)}


def save(path: PathLike, weights: Sequence[npt.ArrayLike], embed: npt.ArrayLike, *,
         samples_per_frame: int, sample_rate: int, frontend: Optional[FrontEnd] = None,
         conditioning: Optional[Conditioning] = None,
         phase_embed: Optional[npt.ArrayLike] = None,
         settings: Optional[Settings] = None) -> None:
    """Writes a model file. `weights` are the nine arrays of `Tavrel.load_weights`, in
    its order; the hidden size is the column count of the recurrent weights. With a
    front end and a conditioning network (both or neither) the file is version 2;
    a front end with a pitch-phase input goes with its table, `phase_embed`.
    `settings` are the synthesis settings the model recommends (none when None).
    The file is written through a temporary beside it, replacing `path` when complete."""
    where = f"cannot save {os.fspath(path)}"
    if len(weights) != len(WEIGHT_KEYS):
        raise ModelFileError(f"{where}: expected {len(WEIGHT_KEYS)} weight arrays, got {len(weights)}")
    arrays: Dict[str, np.ndarray] = {key: np.asarray(a) for key, a in zip(WEIGHT_KEYS, weights)}
    arrays[EMBED_KEY] = np.asarray(embed)
    recurrent = arrays["recurrent_weights"]
    if recurrent.ndim != 2:
        raise ModelFileError(f"{where}: recurrent_weights must be two-dimensional, "
                             f"got shape {recurrent.shape}")
    if (frontend is None) != (conditioning is None):
        raise ModelFileError(f"{where}: a front end and a conditioning network go together")
    if frontend is not None and (frontend.sample_rate, frontend.hop_length) != (
            sample_rate, samples_per_frame):
        raise ModelFileError(f"{where}: the front end works at {frontend.sample_rate} Hz with a hop "
                             f"of {frontend.hop_length} samples, the model at {sample_rate} Hz "
                             f"with {samples_per_frame} samples per frame")
    version = 1 if frontend is None else 2
    metadata = Metadata(recurrent.shape[1], samples_per_frame, sample_rate, version)
    for key in METADATA_KEYS:
        arrays[key] = np.array(getattr(metadata, key))
    if frontend is not None and conditioning is not None:
        arrays.update(_frontend_arrays(frontend, conditioning))
    if (phase_embed is not None) != (frontend is not None and frontend.phase is not None):
        raise ModelFileError(f"{where}: a pitch-phase input and its table go together")
    if phase_embed is not None:
        arrays[PHASE_EMBED_KEY] = np.asarray(phase_embed)
    if settings is not None:
        arrays.update(_settings_arrays(settings))
    data = _check(arrays, where)
    contents: Dict[str, np.ndarray] = dict(zip(WEIGHT_KEYS, data.weights))
    contents[EMBED_KEY] = data.embed
    # Checked integer scalars, stored as the int64 the format names.
    contents.update((key, arrays[key].astype(np.int64)) for key in METADATA_KEYS)
    if data.metadata.frontend is not None and data.metadata.conditioning is not None:
        contents.update(_frontend_arrays(data.metadata.frontend, data.metadata.conditioning))
    if data.phase_embed is not None:
        contents[PHASE_EMBED_KEY] = data.phase_embed
    if data.metadata.settings is not None:
        contents.update(_settings_arrays(data.metadata.settings))
    _write_npz(path, contents)


def write(path: PathLike, data: ModelData) -> None:
    """Writes the model file of checked contents (as `read` gives them), through
    a temporary: `write(path, replace(data, ...))` rewrites a file changed."""
    meta = data.metadata
    save(path, data.weights, data.embed, samples_per_frame=meta.samples_per_frame,
         sample_rate=meta.sample_rate, frontend=meta.frontend, conditioning=meta.conditioning,
         phase_embed=data.phase_embed, settings=meta.settings)


def with_settings(data: ModelData, settings: Optional[Settings]) -> ModelData:
    """The same model recommending `settings` (none when None)."""
    return dataclasses.replace(data, metadata=dataclasses.replace(data.metadata,
                                                                  settings=settings))


def _write_npz(path: PathLike, contents: Mapping[str, np.ndarray]) -> None:
    # Written through an open file: given a path, NumPy would append ".npz".
    with output_file(os.fspath(path)) as file:
        np.savez_compressed(file, **cast(Dict[str, Any], contents))


def read(path: PathLike) -> ModelData:
    """The checked contents of a model file. A missing file raises the usual
    OSError; anything else wrong with it raises ModelFileError."""
    where = os.fspath(path)
    keys = [*METADATA_KEYS, *WEIGHT_KEYS, EMBED_KEY]
    arrays: Dict[str, Member] = {}
    with open_regular(path) as file:
        if file.read(len(_NPY_MAGIC)) == _NPY_MAGIC:
            raise ModelFileError(f"{where}: holds a single array, not a model archive")
        file.seek(0)
        try:
            archive = zipfile.ZipFile(file)
        except Exception as exc:  # whatever the parser meets in a damaged file
            raise ModelFileError(f"{where}: not a readable .npz archive "
                                 f"(truncated or damaged?): {exc}") from None
        with archive:
            size = os.fstat(file.fileno()).st_size
            declared = sum(info.file_size for info in archive.infolist())
            limit = max(MIN_DECLARED_LIMIT, MAX_EXPANSION * size)
            if declared > limit:
                raise ModelFileError(f"{where}: its members declare {declared} bytes in all, more "
                                     f"than the {limit} a file of {size} bytes may hold")
            # Keys as NumPy names them: member names without ".npy".
            members = {name[:-4] if name.endswith(".npy") else name: name
                       for name in archive.namelist()}
            # The version is read first: another version may hold other keys.
            for key in keys:
                if key not in members:
                    missing = [k for k in keys if k not in members]
                    raise ModelFileError(f"{where}: missing {', '.join(missing)}")
                arrays[key] = _Member(archive, members[key], where)
                if key == "format_version":
                    _check_version(arrays, where)
                    # The loop goes on over the keys the version adds, and
                    # the settings the file recommends.
                    keys += _frontend_keys(arrays, members)
                    keys += [key for key in SETTINGS_KEYS + (GUARD_KEY,) if key in members]
            return _check(arrays, where)


def load(path: PathLike) -> LoadedModel:
    """A ready `Tavrel` built from a model file, and the file's metadata."""
    data = read(path)
    try:
        model = data.build()
    except ValueError as exc:  # whatever the extension still refuses
        raise ModelFileError(f"{os.fspath(path)}: {exc}") from None
    return LoadedModel(model, data.metadata)


def block_shape(mask: npt.ArrayLike) -> Tuple[int, int]:
    """The block shape the extension stores a layer with: (4, 4) when the column
    count is a multiple of 4 and every 4 x 4 tile of the mask is uniform (a last,
    partial block row counts with the rows it has), else (1, 1)."""
    m = np.asarray(mask)
    if m.ndim != 2:
        raise ValueError(f"a mask must be two-dimensional, got shape {m.shape}")
    rows, cols = m.shape
    if cols % 4:
        return (1, 1)
    corners = m[::4, ::4]
    tiled = np.repeat(np.repeat(corners, 4, axis=0), 4, axis=1)[:rows, :cols]
    return (4, 4) if np.array_equal(m, tiled) else (1, 1)


def sparsity(mask: npt.ArrayLike) -> float:
    """The fraction of absent weights: 1 - (sum of the mask) / (its size)."""
    m = np.asarray(mask)
    return 1.0 - float(m.sum()) / m.size if m.size else 0.0


_NPY_MAGIC = b"\x93NUMPY"
_READ_CHUNK = 1 << 20
T = TypeVar("T")


class _Member:
    """One ``.npy`` member of a model archive: its shape and dtype, read from
    its header at once, and its data, decompressed only when first asked for
    (through `np.asarray`) and only as far as the header declares. Every
    failure is a ModelFileError naming the member."""

    def __init__(self, archive: zipfile.ZipFile, name: str, where: str) -> None:
        self._archive, self.name, self._where = archive, name, where
        self._data: Optional[np.ndarray] = None
        with self._open() as stream:
            self._guard(lambda: self._read_header(stream))
            self._data_offset = stream.tell()
        # The archive's directory says how far the member inflates, the header
        # how much it must hold: both agree before any data is read. (Objects
        # are pickled, of any size; their dtype is refused unread.)
        stored = archive.getinfo(name).file_size
        size = self._data_offset + math.prod(self.shape) * self.dtype.itemsize
        if stored != size and not self.dtype.hasobject:
            raise ModelFileError(f"{where}: {name} inflates to {stored} bytes, its .npy header "
                                 f"declares {size} (shape {self.shape} of {self.dtype})")

    def _guard(self, read: Callable[[], T]) -> T:
        try:
            return read()
        except ModelFileError:
            raise
        except Exception as exc:  # whatever the parsers meet in a damaged member
            raise ModelFileError(f"{self._where}: cannot read {self.name} "
                                 f"(truncated or damaged?): {exc}") from None

    def _open(self) -> IO[bytes]:
        return self._guard(lambda: self._archive.open(self.name))

    def _read_header(self, stream: IO[bytes]) -> None:
        if stream.read(len(_NPY_MAGIC)) != _NPY_MAGIC:
            raise ModelFileError(f"{self._where}: {self.name} is not a .npy array")
        version = tuple(stream.read(2))
        readers = {(1, 0): np.lib.format.read_array_header_1_0,
                   (2, 0): np.lib.format.read_array_header_2_0}
        if version not in readers:
            raise ValueError(f"unsupported .npy format version {version}")
        self.shape, self._fortran_order, self.dtype = readers[version](stream)

    def _read_data(self, stream: IO[bytes]) -> np.ndarray:
        stream.seek(self._data_offset)
        data = np.empty(int(np.prod(self.shape, dtype=np.int64)), self.dtype)
        raw = data.view(np.uint8)
        filled = 0
        while filled < raw.size:
            chunk = stream.read(min(_READ_CHUNK, raw.size - filled))
            if not chunk:
                raise ValueError(f"its data ends after {filled} of {raw.size} bytes")
            raw[filled:filled + len(chunk)] = np.frombuffer(chunk, np.uint8)
            filled += len(chunk)
        # Reading on to the end also checks the member's CRC.
        if stream.read(1):
            raise ValueError(f"it holds more data than its shape {self.shape} takes")
        if self._fortran_order:
            return data.reshape(self.shape[::-1]).transpose()
        return data.reshape(self.shape)

    def __array__(self, dtype: Optional[npt.DTypeLike] = None,
                  copy: Optional[bool] = None) -> np.ndarray:
        if self._data is None:
            with self._open() as stream:
                self._data = self._guard(lambda: self._read_data(stream))
        return self._data if dtype is None else self._data.astype(dtype)


# What the checks read: the arrays given to `save`, or the members of a file.
Member = Union[np.ndarray, _Member]


def _scalar(arrays: Mapping[str, Member], key: str, where: str) -> int:
    value = arrays[key]
    if value.shape != () or value.dtype.kind not in "iu":
        raise ModelFileError(f"{where}: {key} must be an integer scalar, "
                             f"got {value.dtype} of shape {value.shape}")
    return int(np.asarray(value))


def _check_version(arrays: Mapping[str, Member], where: str) -> None:
    version = _scalar(arrays, "format_version", where)
    if version not in SUPPORTED_VERSIONS:
        raise ModelFileError(f"{where}: format version {version} is not supported "
                             f"(this tavrel reads versions "
                             f"{', '.join(map(str, SUPPORTED_VERSIONS))})")


def _check(arrays: Mapping[str, Member], where: str) -> ModelData:
    """Checks the sizes, then every array against them; returns float32/int32 copies.
    Each array's shape and dtype are checked before its data is first taken
    (`np.asarray`), so a file's members are decompressed only once they fit.
    The format version is the caller's to check: `read` does so before reading on."""
    h, r, rate = (_scalar(arrays, key, where) for key in METADATA_KEYS[1:])
    if h <= 0 or h % 4:
        raise ModelFileError(f"{where}: hidden_size must be a positive multiple of 4, got {h}")
    if h > MAX_HIDDEN_SIZE:
        raise ModelFileError(f"{where}: hidden_size must be at most {MAX_HIDDEN_SIZE}, got {h}")
    if r <= 0:
        raise ModelFileError(f"{where}: samples_per_frame must be positive, got {r}")
    if r > INT_MAX:
        raise ModelFileError(f"{where}: samples_per_frame must be at most {INT_MAX}, got {r}")
    try:
        check_sample_rate(rate, "sample_rate")
    except ValueError as exc:
        raise ModelFileError(f"{where}: {exc}") from None

    expected: Dict[str, Tuple[int, ...]] = {}
    for layer, (rows, cols) in layer_shapes(h).items():
        expected.update({f"{layer}_weights": (rows, cols), f"{layer}_mask": (rows, cols),
                         f"{layer}_bias": (rows,)})
    expected[EMBED_KEY] = (NUM_CLASSES, 3 * h)

    checked: Dict[str, np.ndarray] = {}
    for key, shape in expected.items():
        value = arrays[key]
        if value.shape != shape:
            raise ModelFileError(f"{where}: {key} must have shape {shape} for hidden size {h}, "
                                 f"got {value.shape}")
        if key.endswith("_mask"):
            if value.dtype.kind not in "iub":
                raise ModelFileError(f"{where}: {key} must hold integers, got {value.dtype}")
            value = np.asarray(value)  # a file's member is decompressed only now
            if not np.isin(value, (0, 1)).all():
                raise ModelFileError(f"{where}: {key} must hold only 0 and 1")
            checked[key] = np.ascontiguousarray(value, dtype=np.int32)
        else:
            if value.dtype.kind != "f":
                raise ModelFileError(f"{where}: {key} must hold floats, got {value.dtype}")
            value = np.asarray(value)
            checked[key] = _finite_float32(value, key, where)
    settings = _check_settings(arrays, where)
    metadata = Metadata(h, r, rate, settings=settings)
    phase_embed = None
    if "format_version" in arrays and _scalar(arrays, "format_version", where) == 2:
        metadata = Metadata(h, r, rate, 2, *_check_frontend(arrays, where, h, r, rate),
                            settings=settings)
        if metadata.frontend is not None and metadata.frontend.phase is not None:
            rows = metadata.frontend.phase.classes
            phase_embed = _float_array(arrays, PHASE_EMBED_KEY, where, (rows, 3 * h))
    return ModelData(metadata, tuple(checked[key] for key in WEIGHT_KEYS), checked[EMBED_KEY],
                     phase_embed)


def _finite_float32(value: np.ndarray, key: str, where: str) -> np.ndarray:
    """`value` as contiguous float32; refused when some element is NaN or
    infinite, or too large for float32 (it would become infinite)."""
    with np.errstate(over="ignore"):
        converted = np.ascontiguousarray(value, dtype=np.float32)
    bad = ~np.isfinite(converted)
    if bad.any():
        index = tuple(int(i) for i in np.unravel_index(np.argmax(bad), bad.shape))
        position = index[0] if len(index) == 1 else index
        why = " (too large for float32)" if np.isfinite(value[index]) else ""
        raise ModelFileError(f"{where}: {key} must be finite, got {value[index]} at "
                             f"{position}{why}")
    return converted


# --------------------------------------------------------------------------
# Format version 2: the front end and the conditioning network

FRONTEND_INT_KEYS = ("frontend_n_fft",)
# Written by every save, read when present: older files lack it.
HOP_KEY = "frontend_hop_length"
FRONTEND_FLOAT_KEYS = ("frontend_f_min", "frontend_f_max", "frontend_log_floor",
                       "frontend_pre_emphasis")
FRONTEND_ARRAY_KEYS = ("frontend_window", "frontend_mel_filters", "frontend_mel_mean",
                       "frontend_mel_std")
PITCH_INT_KEYS = ("frontend_pitch_win_length",)
PITCH_FLOAT_KEYS = ("frontend_pitch_f_min", "frontend_pitch_f_max",
                    "frontend_pitch_octave_tolerance")
PITCH_ARRAY_KEYS = ("frontend_pitch_mean", "frontend_pitch_std")
PITCH_KEYS = (*PITCH_INT_KEYS, *PITCH_FLOAT_KEYS, *PITCH_ARRAY_KEYS)
PHASE_INT_KEYS = ("frontend_phase_bins", "frontend_phase_win_length")
PHASE_FLOAT_KEYS = ("frontend_phase_voiced_threshold", "frontend_phase_f_min",
                    "frontend_phase_f_max", "frontend_phase_octave_tolerance")
PHASE_EMBED_KEY = "phase_embed"
PHASE_KEYS = (*PHASE_INT_KEYS, *PHASE_FLOAT_KEYS, PHASE_EMBED_KEY)
CONDITIONING_KEY = "conditioning_layers"
# Far more than any front end or conditioning network has: they bound what a
# file can ask to be read.
MAX_N_FFT = 1 << 16
MAX_MELS = 1024
MAX_CONDITIONING_LAYERS = 64
MAX_CONDITIONING_WIDTH = 3 * MAX_HIDDEN_SIZE
MAX_KERNEL = 63
MAX_PITCH_WINDOW = 1 << 20


def _frontend_keys(arrays: Mapping[str, Member], files: Mapping[str, str]) -> list:
    """The keys that the file's version adds to version 1's, in reading order."""
    if _scalar(arrays, "format_version", "") != 2:
        return []
    layers = [f"conditioning_{i}_{part}" for i in range(MAX_CONDITIONING_LAYERS)
              for part in ("weights", "bias") if f"conditioning_{i}_{part}" in files]
    # One pitch key present asks for all of them.
    pitch = list(PITCH_KEYS) if any(key in files for key in PITCH_KEYS) else []
    hop = [HOP_KEY] if HOP_KEY in files else []
    phase = list(PHASE_KEYS) if any(key in files for key in PHASE_KEYS) else []
    return [*hop, *FRONTEND_INT_KEYS, *FRONTEND_FLOAT_KEYS, *FRONTEND_ARRAY_KEYS, *pitch, *phase,
            CONDITIONING_KEY, *layers]


def _frontend_arrays(frontend: FrontEnd, conditioning: Conditioning) -> Dict[str, np.ndarray]:
    arrays = {HOP_KEY: np.array(frontend.hop_length, np.int64),
              "frontend_n_fft": np.array(frontend.n_fft, np.int64),
              CONDITIONING_KEY: np.array(len(conditioning.layers), np.int64)}
    for key in FRONTEND_FLOAT_KEYS:
        arrays[key] = np.array(getattr(frontend, key[len("frontend_"):]), np.float64)
    for key in FRONTEND_ARRAY_KEYS:
        arrays[key] = np.asarray(getattr(frontend, key[len("frontend_"):]))
    if frontend.pitch is not None:
        pitch = frontend.pitch
        arrays["frontend_pitch_win_length"] = np.array(pitch.win_length, np.int64)
        for key in PITCH_FLOAT_KEYS:
            arrays[key] = np.array(getattr(pitch, key[len("frontend_pitch_"):]), np.float64)
        for key in PITCH_ARRAY_KEYS:
            arrays[key] = np.asarray(getattr(pitch, key[len("frontend_pitch_"):]))
    if frontend.phase is not None:
        for key in PHASE_INT_KEYS:
            arrays[key] = np.array(getattr(frontend.phase, key[len("frontend_phase_"):]), np.int64)
        for key in PHASE_FLOAT_KEYS:
            arrays[key] = np.array(getattr(frontend.phase, key[len("frontend_phase_"):]),
                                   np.float64)
    for i, (weights, bias) in enumerate(conditioning.layers):
        arrays[f"conditioning_{i}_weights"] = np.asarray(weights)
        arrays[f"conditioning_{i}_bias"] = np.asarray(bias)
    return arrays


def _float_array(arrays: Mapping[str, Member], key: str, where: str,
                 shape: Tuple[int, ...]) -> np.ndarray:
    """A float member of the given shape as finite float32, checked before its data is read."""
    value = arrays[key]
    if tuple(value.shape) != shape:
        raise ModelFileError(f"{where}: {key} must have shape {shape}, got {tuple(value.shape)}")
    if value.dtype.kind != "f":
        raise ModelFileError(f"{where}: {key} must hold floats, got {value.dtype}")
    return _finite_float32(np.asarray(value), key, where)


def _float_scalar(arrays: Mapping[str, Member], key: str, where: str) -> float:
    value = arrays[key]
    if value.shape != () or value.dtype.kind not in "fiu":
        raise ModelFileError(f"{where}: {key} must be a number, "
                             f"got {value.dtype} of shape {value.shape}")
    number = float(np.asarray(value))
    if not np.isfinite(number):
        raise ModelFileError(f"{where}: {key} must be finite, got {number}")
    return number


def _key_group(arrays: Mapping[str, Member], keys: Sequence[str], where: str) -> bool:
    """Whether the file holds the group of `keys`: all of them (True) or none
    (False); a file holding only some is refused, naming those missing."""
    if not any(key in arrays for key in keys):
        return False
    missing = [key for key in keys if key not in arrays]
    if missing:
        raise ModelFileError(f"{where}: missing {', '.join(missing)}")
    return True


def _check_pitch(arrays: Mapping[str, Member], where: str) -> Optional[PitchFeature]:
    """The pitch inputs of a front end, or None when the file has none (all
    their keys or none; a file missing some is refused)."""
    if not _key_group(arrays, PITCH_KEYS, where):
        return None
    win_length = _scalar(arrays, "frontend_pitch_win_length", where)
    if not 0 < win_length <= MAX_PITCH_WINDOW:
        raise ModelFileError(f"{where}: frontend_pitch_win_length must lie in "
                             f"1..{MAX_PITCH_WINDOW}, got {win_length}")
    f_min, f_max, tolerance = (_float_scalar(arrays, key, where) for key in PITCH_FLOAT_KEYS)
    mean, std = (_float_array(arrays, key, where, (PITCH_VALUES,)) for key in PITCH_ARRAY_KEYS)
    return PitchFeature(win_length, f_min, f_max, tolerance, mean, std)


def _check_phase(arrays: Mapping[str, Member], where: str) -> Optional[PitchPhase]:
    """The settings of a pitch-phase input, or None when the file has none (all
    its keys, the table among them, or none)."""
    if not _key_group(arrays, PHASE_KEYS, where):
        return None
    bins, win_length = (_scalar(arrays, key, where) for key in PHASE_INT_KEYS)
    if not 0 < win_length <= MAX_PITCH_WINDOW:
        raise ModelFileError(f"{where}: frontend_phase_win_length must lie in "
                             f"1..{MAX_PITCH_WINDOW}, got {win_length}")
    threshold, f_min, f_max, tolerance = (_float_scalar(arrays, key, where)
                                          for key in PHASE_FLOAT_KEYS)
    return PitchPhase(bins, threshold, win_length, f_min, f_max, tolerance)


def _check_frontend(arrays: Mapping[str, Member], where: str, h: int, r: int,
                    rate: int) -> Tuple[FrontEnd, Conditioning]:
    """The front end and conditioning network of a version 2 file. Every shape is
    checked against the sizes before any member's data is read."""
    if HOP_KEY in arrays and _scalar(arrays, HOP_KEY, where) != r:
        raise ModelFileError(f"{where}: samples_per_frame is {r}, but the front end was made "
                             f"with a hop of {_scalar(arrays, HOP_KEY, where)} samples")
    n_fft = _scalar(arrays, "frontend_n_fft", where)
    if not 0 < n_fft <= MAX_N_FFT:
        raise ModelFileError(f"{where}: frontend_n_fft must lie in 1..{MAX_N_FFT}, got {n_fft}")
    window, mean = arrays["frontend_window"], arrays["frontend_mel_mean"]
    if len(window.shape) != 1 or not 0 < window.shape[0] <= n_fft:
        raise ModelFileError(f"{where}: frontend_window must hold 1..n_fft ({n_fft}) values, "
                             f"got shape {tuple(window.shape)}")
    if len(mean.shape) != 1 or not 0 < mean.shape[0] <= MAX_MELS:
        raise ModelFileError(f"{where}: frontend_mel_mean must hold 1..{MAX_MELS} values, "
                             f"got shape {tuple(mean.shape)}")
    n_mels = int(mean.shape[0])
    pitch = _check_pitch(arrays, where)
    count = _scalar(arrays, CONDITIONING_KEY, where)
    if not 0 < count <= MAX_CONDITIONING_LAYERS:
        raise ModelFileError(f"{where}: {CONDITIONING_KEY} must lie in "
                             f"1..{MAX_CONDITIONING_LAYERS}, got {count}")
    missing = [f"conditioning_{i}_{part}" for i in range(count) for part in ("weights", "bias")
               if f"conditioning_{i}_{part}" not in arrays]
    if missing:
        raise ModelFileError(f"{where}: missing {', '.join(missing)}")
    shapes, width = [], n_mels + (PITCH_VALUES if pitch is not None else 0)
    for i in range(count):
        key = f"conditioning_{i}_weights"
        shape = tuple(arrays[key].shape)
        if (len(shape) != 3 or shape[1] != width or shape[2] % 2 == 0
                or not 0 < shape[0] <= MAX_CONDITIONING_WIDTH or shape[2] > MAX_KERNEL):
            raise ModelFileError(f"{where}: {key} must have shape (out, {width}, odd kernel) with "
                                 f"out at most {MAX_CONDITIONING_WIDTH} and kernel at most "
                                 f"{MAX_KERNEL}, got {shape}")
        shapes.append(shape)
        width = shape[0]
    if width != 3 * h:
        raise ModelFileError(f"{where}: the conditioning network gives {width} values per frame, "
                             f"the model takes {3 * h} (3 x hidden size {h})")

    f_min, f_max = (_float_scalar(arrays, key, where) for key in ("frontend_f_min", "frontend_f_max"))
    frontend = FrontEnd(
        rate, n_fft, r, int(window.shape[0]),
        _float_array(arrays, "frontend_window", where, tuple(window.shape)), f_min, f_max,
        _float_array(arrays, "frontend_mel_filters", where, (n_mels, n_fft // 2 + 1)),
        _float_scalar(arrays, "frontend_log_floor", where),
        _float_array(arrays, "frontend_mel_mean", where, (n_mels,)),
        _float_array(arrays, "frontend_mel_std", where, (n_mels,)),
        _float_scalar(arrays, "frontend_pre_emphasis", where), pitch,
        _check_phase(arrays, where))
    conditioning = Conditioning(tuple(
        (_float_array(arrays, f"conditioning_{i}_weights", where, shape),
         _float_array(arrays, f"conditioning_{i}_bias", where, shape[:1]))
        for i, shape in enumerate(shapes)))
    try:
        frontend.check()
        conditioning.check()
    except ValueError as exc:
        raise ModelFileError(f"{where}: {exc}") from None
    return frontend, conditioning


# --------------------------------------------------------------------------
# The recommended synthesis settings, in any version: all four keys or none

SETTINGS_KEYS = ("synthesis_temperature", "synthesis_voiced_temperature",
                 "synthesis_voiced_threshold", "synthesis_pitch_postfilter")
# Written only when set, so that files of settings without it stay as they were.
GUARD_KEY = "synthesis_guard_temperature"


def _settings_arrays(settings: Settings) -> Dict[str, np.ndarray]:
    voiced = settings.voiced_temperature
    values = (settings.temperature, math.nan if voiced is None else voiced,
              settings.voiced_threshold, settings.pitch_postfilter)
    arrays = {key: np.array(value, np.float64) for key, value in zip(SETTINGS_KEYS, values)}
    if settings.guard_temperature is not None:
        arrays[GUARD_KEY] = np.array(settings.guard_temperature, np.float64)
    return arrays


def _check_settings(arrays: Mapping[str, Member], where: str) -> Optional[Settings]:
    """The settings a file recommends, or None when it has none of their keys."""
    if not _key_group(arrays, SETTINGS_KEYS, where):
        if GUARD_KEY in arrays:
            raise ModelFileError(f"{where}: {GUARD_KEY} without the other recommended settings")
        return None
    values = []
    for key in SETTINGS_KEYS + ((GUARD_KEY,) if GUARD_KEY in arrays else ()):
        value = arrays[key]
        if value.shape != () or value.dtype.kind != "f":
            raise ModelFileError(f"{where}: {key} must be a float scalar, "
                                 f"got {value.dtype} of shape {value.shape}")
        values.append(float(np.asarray(value)))
    temperature, voiced, threshold, strength = values[:4]
    guard = values[4] if len(values) > 4 else None
    try:
        return Settings(temperature, None if math.isnan(voiced) else voiced, threshold, strength,
                        guard)
    except ValueError as exc:
        raise ModelFileError(f"{where}: recommended settings: {exc}") from None
