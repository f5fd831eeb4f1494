"""Training checkpoints: a run's whole state in a file that holds only plain
values (dict, list, tuple, str, int, float, bool, None) and tensors.

Such a file is read with ``torch.load(..., weights_only=True)``, whose
unpickler builds nothing but those, so reading a checkpoint runs no code
from it. A checkpoint is a dict:

==============  ===========================================================
``format``      "tavrel-checkpoint"
``version``     2
``model``       the network's state dict (tensors)
``optimizer``   the optimizer's state dict
``scheduler``   the learning-rate scheduler's state dict
``step``        steps done; ``total_steps`` the run's length (None: not yet fixed)
``rng``         per worker: ``numpy`` (bit generator state, plain ints),
                ``torch`` (a uint8 tensor), ``python`` (`random.getstate()`)
``history``     (step, seconds, held-out loss) of every evaluation
``seconds``     training time so far
``files``       the corpus's audio files, relative to the corpus directory
``network``     the `NetworkConfig` as a dict
``config``      the `TrainConfig` as a dict
``frontend``    the normalised front end's fields, arrays as tensors and the
                pitch inputs (or None) as a dict of their own
==============  ===========================================================

Checkpoints of the earlier form (version 1) were pickles of NumPy arrays and
a tavrel class; `convert` reads one with an unpickler that knows only those
few names and writes it in this form.
"""

from __future__ import annotations

import dataclasses
from typing import Any, Callable, Dict, List, Tuple, Union

import numpy as np
import torch

from tavrel.files import open_regular, output_file
from tavrel.frontend import FrontEnd, PitchFeature, PitchPhase

from tavrel.training.network import NetworkConfig

__all__ = ["FORMAT", "VERSION", "CheckpointError", "save", "load", "convert",
           "frontend_state", "frontend_of"]

FORMAT = "tavrel-checkpoint"
VERSION = 2
_EARLIER_VERSION = 1

# The members of a checkpoint beside its format and version, and their types.
_MEMBERS: Dict[str, Union[type, Tuple[type, ...]]] = {
    "model": dict, "optimizer": dict, "scheduler": dict, "step": int,
    "total_steps": (int, type(None)), "rng": list, "history": list, "seconds": float,
    "files": list, "network": dict, "config": dict, "frontend": dict}


class CheckpointError(ValueError):
    """A file that is not a training checkpoint this version reads."""


def save(path: str, contents: Dict[str, Any]) -> None:
    """Writes a checkpoint through a temporary file that replaces `path` only
    once it is complete, so an interrupted or failed write leaves the
    previous checkpoint as it was."""
    with output_file(path) as out:
        torch.save({"format": FORMAT, "version": VERSION, **contents}, out)


def load(path: str) -> Dict[str, Any]:
    """The contents of the checkpoint at `path`, its structure checked.
    Anything else raises CheckpointError; a checkpoint of the earlier form is
    refused with the command that converts it."""
    try:
        state = _read(path, weights_only_globals=[])
    except OSError:
        raise
    except Exception:  # whatever the restricted unpickler refuses or cannot parse
        if _is_earlier(path):
            raise CheckpointError(
                f"{path}: a training checkpoint of the earlier form, which held pickled "
                f"objects and is no longer read; convert it with: tavrel convert-checkpoint "
                f"{path} NEW.ckpt") from None
        raise _not_a_checkpoint(path) from None
    _check(path, state)
    return state


def convert(old: str, new: str) -> None:
    """Writes the checkpoint of the earlier form at `old` to `new` in this form.
    Only the names that form used (NumPy arrays and dtypes, the front end's
    pitch settings) are unpickled, the last one into a plain dict; a file
    that names anything else is refused before any of it runs."""
    try:
        state = _read(old, weights_only_globals=_EARLIER_GLOBALS)
    except OSError:
        raise
    except Exception:
        raise _not_a_checkpoint(old) from None
    if isinstance(state, dict) and state.get("format") == FORMAT:
        raise CheckpointError(f"{old}: already a checkpoint of version {state.get('version')}")
    if not isinstance(state, dict) or state.get("version") != _EARLIER_VERSION:
        raise _not_a_checkpoint(old)
    contents = {key: value for key, value in state.items() if key != "version"}
    contents["frontend"] = _plain(contents.get("frontend"))
    _check(old, {"format": FORMAT, "version": VERSION, **contents})
    save(new, contents)


def frontend_state(frontend: FrontEnd) -> Dict[str, Any]:
    """A front end as a checkpoint holds it: its fields, arrays as tensors."""
    return {f.name: _plain(getattr(frontend, f.name)) for f in dataclasses.fields(frontend)}


def frontend_of(state: Dict[str, Any]) -> FrontEnd:
    """The front end a checkpoint holds, checked."""
    fields = {key: _array(value) for key, value in state["frontend"].items()}
    if fields.get("pitch") is not None:
        fields["pitch"] = PitchFeature(**{key: _array(value)
                                          for key, value in fields["pitch"].items()})
    if fields.get("phase") is not None:
        fields["phase"] = PitchPhase(**fields["phase"])
    frontend = FrontEnd(**fields)
    frontend.check()
    return frontend


# --------------------------------------------------------------------------


def _not_a_checkpoint(path: str) -> CheckpointError:
    return CheckpointError(f"{path}: not a tavrel training checkpoint")


# What the restricted unpickler may build beside tensors: a function or class
# and the name a pickle gives it.
_SafeGlobals = List[Union[Callable[..., Any], Tuple[Callable[..., Any], str]]]


def _read(path: str, weights_only_globals: _SafeGlobals) -> Any:
    with open_regular(path) as file, torch.serialization.safe_globals(weights_only_globals):
        return torch.load(file, map_location="cpu", weights_only=True)


def _is_earlier(path: str) -> bool:
    try:
        state = _read(path, weights_only_globals=_EARLIER_GLOBALS)
    except Exception:
        return False
    return isinstance(state, dict) and state.get("version") == _EARLIER_VERSION


def _check(path: str, state: Any) -> None:
    """Refuses contents without this version's members of their types, or
    whose network or front end cannot be built."""
    if not isinstance(state, dict) or state.get("format") != FORMAT:
        raise _not_a_checkpoint(path)
    if state.get("version") != VERSION:
        raise CheckpointError(f"{path}: a tavrel training checkpoint of version "
                              f"{state.get('version')!r}; this version reads version {VERSION}")
    for key, kind in _MEMBERS.items():
        if not isinstance(state.get(key), kind) or isinstance(state.get(key), bool):
            raise _not_a_checkpoint(path)
    if not all(isinstance(value, torch.Tensor) for value in state["model"].values()):
        raise _not_a_checkpoint(path)
    if not all(isinstance(entry, dict) and isinstance(entry.get("numpy"), dict)
               and isinstance(entry.get("torch"), torch.Tensor)
               and isinstance(entry.get("python"), tuple) for entry in state["rng"]):
        raise _not_a_checkpoint(path)
    if not all(isinstance(entry, (tuple, list)) and len(entry) == 3 for entry in state["history"]):
        raise _not_a_checkpoint(path)
    try:
        NetworkConfig(**state["network"])
        frontend_of(state)
    except (TypeError, ValueError, AttributeError):
        raise _not_a_checkpoint(path) from None


def _plain(value: Any) -> Any:
    """Arrays as tensors, dataclasses (and the stand-in of an earlier
    checkpoint's pitch settings) as dicts of plain values."""
    if isinstance(value, np.ndarray):
        return torch.from_numpy(np.array(value))
    if dataclasses.is_dataclass(value):
        value = {f.name: getattr(value, f.name) for f in dataclasses.fields(value)}
    elif isinstance(value, _EarlierPitchFeature):
        value = getattr(value, "state", None)
    if isinstance(value, dict):
        return {key: _plain(item) for key, item in value.items()}
    return value


def _array(value: Any) -> Any:
    return value.numpy() if isinstance(value, torch.Tensor) else value


class _EarlierPitchFeature:
    """What a `PitchFeature` pickled in an earlier checkpoint unpickles to: its
    fields as a plain dict, no tavrel code run."""

    def __setstate__(self, state: Any) -> None:
        if not isinstance(state, dict):
            raise TypeError("pitch settings must be a dict of fields")
        self.state = state


def _rebuilder(value: object) -> Callable[..., Any]:
    """The function that a pickle of `value` calls to rebuild it."""
    reduced = value.__reduce__()
    if isinstance(reduced, str) or not callable(reduced[0]):
        raise TypeError(f"{type(value).__name__} does not pickle as a call")
    return reduced[0]


def _earlier_globals() -> _SafeGlobals:
    """The names a checkpoint of the earlier form holds besides tensors:
    NumPy's array, dtype and scalar reconstruction (under NumPy 1's module
    names and NumPy 2's) and the front end's pitch settings."""
    reconstruct = _rebuilder(np.zeros(1))
    scalar = _rebuilder(np.float32(0))
    names: _SafeGlobals = [(np.ndarray, "numpy.ndarray"), (np.dtype, "numpy.dtype"),
                           (_EarlierPitchFeature, "tavrel.features.PitchFeature")]
    for module in ("numpy.core.multiarray", "numpy._core.multiarray"):
        names += [(reconstruct, f"{module}._reconstruct"), (scalar, f"{module}.scalar")]
    # The dtypes of its arrays: a dtype unpickles as numpy.dtype(...) and is
    # then given its state, which the unpickler allows for these types only.
    for kind in (np.float32, np.float64, np.int64, np.int32, np.uint8, np.bool_):
        dtype_class = type(np.dtype(kind))
        names.append((dtype_class, f"numpy.dtypes.{dtype_class.__name__}"))
    return names


_EARLIER_GLOBALS = _earlier_globals()
