"""A trained `TavrelNet` to a model file (format version 2) and back."""

from __future__ import annotations

from typing import Tuple

import torch

from tavrel import modelfile
from tavrel.frontend import FrontEnd

from tavrel.training.checkpoint import frontend_of, load as load_checkpoint
from tavrel.training.network import NetworkConfig, TavrelNet

__all__ = ["export", "export_checkpoint", "load_network"]


def export(net: TavrelNet, path: modelfile.PathLike, frontend: FrontEnd) -> None:
    """Writes the engine's nine arrays and embedding table (weights stored times
    their masks, so what the engine multiplies is what the network did), the
    conditioning network and the front end. Samples per frame is the front
    end's hop, the sample rate its rate."""
    weights, embed = net.engine_arrays()
    phase_embed = None if net.phase_embed is None else net.phase_embed.detach().cpu().numpy()
    modelfile.save(path, weights, embed, samples_per_frame=frontend.hop_length,
                   sample_rate=frontend.sample_rate, frontend=frontend,
                   conditioning=net.conditioning.export(), phase_embed=phase_embed)


def export_checkpoint(checkpoint: str, path: modelfile.PathLike) -> None:
    """Writes the model file of a training checkpoint (a run's state at that
    step, for listening to a run that goes on)."""
    state = load_checkpoint(checkpoint)
    net = TavrelNet(NetworkConfig(**state["network"]))
    net.load_state_dict(state["model"])
    export(net, path, frontend_of(state))


def load_network(path: modelfile.PathLike) -> Tuple[TavrelNet, FrontEnd]:
    """The network and front end of a version 2 model file."""
    data = modelfile.read(path)
    meta = data.metadata
    if meta.frontend is None or meta.conditioning is None:
        raise modelfile.ModelFileError(f"{path}: format version {meta.format_version} holds "
                                       f"no conditioning network to train on")
    hidden_layers = meta.conditioning.layers[:-1]
    last = meta.conditioning.layers[-1][0]
    if last.shape[2] != 1:
        raise modelfile.ModelFileError(f"{path}: the last conditioning layer has kernel "
                                       f"{last.shape[2]}; TavrelNet ends with kernel 1")
    config = NetworkConfig(meta.hidden_size, meta.conditioning.input_width,
                           tuple(int(w.shape[0]) for w, _ in hidden_layers),
                           tuple(int(w.shape[2]) for w, _ in hidden_layers),
                           0 if data.phase_embed is None else data.phase_embed.shape[0])
    net = TavrelNet(config)
    net.load_engine_arrays(data.weights, data.embed, meta.conditioning)
    if net.phase_embed is not None:
        with torch.no_grad():
            net.phase_embed.copy_(torch.from_numpy(data.phase_embed))
    return net, meta.frontend
