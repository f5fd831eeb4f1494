"""Training tavrel models in PyTorch (the optional extra ``pip install "tavrel[train]"``).

- `TavrelNet` (`tavrel.training.network`): the engine's network and its conditioning network.
- `train`, `TrainConfig` (`tavrel.training.train`): teacher-forced training with gradual
  4 x 4 block pruning, checkpoints and several CPU workers.
- `export`, `export_checkpoint`, `load_network` (`tavrel.training.export`): model files of
  format version 2.
- `from_torch_gru` (`tavrel.training.convert`): a network built on `torch.nn.GRU`
  brought into the engine's form.
"""

try:
    import torch  # noqa: F401
except ImportError as exc:  # pragma: no cover - depends on the installation
    raise ImportError('tavrel.training needs PyTorch: pip install "tavrel[train]" '
                      '(or pip install torch==2.13.0 for the CPU build)') from exc

from tavrel.training.convert import from_torch_gru
from tavrel.training.export import export, export_checkpoint, load_network
from tavrel.training.network import NetworkConfig, TavrelNet
from tavrel.training.train import TrainConfig, TrainResult, train

__all__ = ["NetworkConfig", "TavrelNet", "TrainConfig", "TrainResult", "train", "export",
           "export_checkpoint", "load_network", "from_torch_gru"]
