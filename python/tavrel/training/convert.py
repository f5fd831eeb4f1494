"""A vocoder built on `torch.nn.GRU` brought into the engine's form.

The network converted: the previous class's embedding (`nn.Embedding(256, E)`)
and the frame's conditioning vector (D values) concatenated as the GRU's input
(E + D); a one-layer, one-directional `nn.GRU` with hidden size H; then
`out1` (`nn.Linear(H, H)`, ReLU) and `out2` (`nn.Linear(H, 256)`). The frame's
vector comes from the frame's inputs through `conditioning` (`nn.Conv1d`
layers with odd kernels and zero padding that keeps the frame count, each
followed by tanh) or is the frame's inputs themselves.

`torch.nn.GRU` orders its rows reset r, update z, candidate n and updates
h' = (1 - z) n + z h; the engine orders update u, reset r, candidate n and
updates h' = (1 - u) h + u n. So u = 1 - z = sigmoid(-(pre-activation of z)):
the update rows (input and recurrent weights and both biases) are negated
and moved first. The candidate's form is the same in both: the reset gate
scales the recurrent part, its bias included. The GRU's input side becomes
the engine's embedding table (embedding times the input weights, plus the
input bias: every step adds exactly one row) and a last kernel-1 layer of
the conditioning network (the input weights of the conditioning part).
"""

from __future__ import annotations

from typing import Optional, Sequence

import torch
from torch import nn

from tavrel.training.network import NetworkConfig, TavrelNet

__all__ = ["from_torch_gru", "engine_rows"]


def engine_rows(rows: torch.Tensor, hidden: int) -> torch.Tensor:
    """Rows in torch.nn.GRU's order (r, z, n) to the engine's (u = -z, r, n)."""
    r, z, n = rows[:hidden], rows[hidden:2 * hidden], rows[2 * hidden:]
    return torch.cat([-z, r, n])


@torch.no_grad()
def from_torch_gru(gru: nn.GRU, embedding: nn.Embedding, out1: nn.Linear, out2: nn.Linear,
                   conditioning: Optional[Sequence[nn.Conv1d]] = None,
                   inputs: Optional[int] = None) -> TavrelNet:
    """The equivalent `TavrelNet` (all masks 1). `inputs` is the per-frame input
    width when there is no conditioning network (D; it must then equal the
    GRU's input size minus E)."""
    if gru.num_layers != 1 or gru.bidirectional or not gru.bias:
        raise ValueError("only a one-layer, one-directional nn.GRU with biases converts")
    if getattr(gru, "proj_size", 0):
        raise ValueError("an nn.GRU with a projection does not convert")
    h = gru.hidden_size
    e = embedding.embedding_dim
    d = gru.input_size - e
    if embedding.num_embeddings != 256 or d <= 0:
        raise ValueError("the GRU's input must be a 256-class embedding followed by "
                         "the conditioning vector")
    convs = list(conditioning or [])
    if convs and convs[-1].out_channels != d:
        raise ValueError(f"the conditioning network gives {convs[-1].out_channels} values, "
                         f"the GRU takes {d}")
    frame_inputs = convs[0].in_channels if convs else (inputs if inputs is not None else d)
    if not convs and frame_inputs != d:
        raise ValueError(f"without a conditioning network the frame inputs ({frame_inputs}) "
                         f"are the GRU's conditioning input ({d})")
    net = TavrelNet(NetworkConfig(h, frame_inputs, tuple(c.out_channels for c in convs),
                                  tuple(c.kernel_size[0] for c in convs)))
    # nn.GRU registers its weights by name, as parameters.
    w_ih = engine_rows(gru.get_parameter("weight_ih_l0"), h)
    w_hh = engine_rows(gru.get_parameter("weight_hh_l0"), h)
    b_ih = engine_rows(gru.get_parameter("bias_ih_l0"), h)
    b_hh = engine_rows(gru.get_parameter("bias_hh_l0"), h)
    net.recurrent_weight.copy_(w_hh)
    net.recurrent_bias.copy_(b_hh)
    net.embed.copy_(embedding.weight @ w_ih[:, :e].t() + b_ih)
    net.out1_weight.copy_(out1.weight)
    net.out1_bias.copy_(out1.bias)
    net.out2_weight.copy_(out2.weight)
    net.out2_bias.copy_(out2.bias)
    layers = net.conditioning.weights_and_biases()
    for (weight, bias), theirs in zip(layers, convs):
        if theirs.padding_mode != "zeros" or theirs.stride != (1,) or theirs.dilation != (1,) \
                or theirs.groups != 1 or theirs.bias is None:
            raise ValueError("conditioning convolutions must be plain (stride 1, no dilation, "
                             "zero padding, with bias)")
        weight.copy_(theirs.weight)
        bias.copy_(theirs.bias)
    last_weight, last_bias = layers[-1]
    last_weight.copy_(w_ih[:, e:].unsqueeze(-1))
    last_bias.zero_()
    return net
