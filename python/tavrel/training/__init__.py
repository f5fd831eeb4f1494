"""Training tavrel models in PyTorch (the optional extra ``pip install "tavrel[train]"``).

- `TrainConfig` (`tavrel.training.config`): a run's settings and their defaults, and
  recipe files (TOML); importing it needs no PyTorch.
- `TavrelNet` (`tavrel.training.network`): the engine's network and its conditioning network.
- `train` (`tavrel.training.train`): teacher-forced training with gradual 4 x 4 block
  pruning, checkpoints and several CPU workers.
- `export`, `export_checkpoint`, `load_network` (`tavrel.training.export`): model files of
  format version 2.
- `from_torch_gru` (`tavrel.training.convert`): a network built on `torch.nn.GRU`
  brought into the engine's form.
"""

import importlib
import sys
import types
from typing import Any

from tavrel.training.config import TrainConfig

__all__ = ["NetworkConfig", "TavrelNet", "TrainConfig", "TrainResult", "train", "export",
           "export_checkpoint", "load_network", "from_torch_gru"]

# The names that need PyTorch, imported when first used.
_WITH_TORCH = {"from_torch_gru": "convert", "export": "export", "export_checkpoint": "export",
               "load_network": "export", "NetworkConfig": "network", "TavrelNet": "network",
               "TrainResult": "train", "train": "train"}


def __getattr__(name: str) -> Any:
    if name not in _WITH_TORCH:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    try:
        import torch  # noqa: F401
    except ImportError as exc:  # pragma: no cover - depends on the installation
        raise ImportError('tavrel.training needs PyTorch: pip install "tavrel[train]" '
                          '(or pip install torch==2.13.0 for the CPU build)') from exc
    return getattr(importlib.import_module(f"tavrel.training.{_WITH_TORCH[name]}"), name)


class _Package(types.ModuleType):
    """This package, whose `train` and `export` stay the functions when their
    modules of the same names are imported (which sets the package's
    attribute of that name to the module)."""

    def __setattr__(self, name: str, value: Any) -> None:
        if name in _WITH_TORCH and isinstance(value, types.ModuleType):
            value = getattr(value, name)
        super().__setattr__(name, value)


sys.modules[__name__].__class__ = _Package
