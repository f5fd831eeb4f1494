"""The engine's network in PyTorch, with its conditioning network.

Per sample t (H hidden units, rows of the recurrent layer in the order update
u, reset r, candidate n, exactly as `tavrel_mod` computes them):

    x  = embed[prev] + features[t // R]               (3H)
    a  = W_rec h + b_rec                              (3H)
    u  = sigmoid(a_u + x_u),  r = sigmoid(a_r + x_r)
    n  = tanh(r * a_n + x_n)       (the reset gate scales a_n, its bias included)
    h' = (1 - u) h + u n
    logits = W2 relu(W1 h' + b1) + b2                 (256)

and the feature rows come from frames of normalised log-mel through
`ConditioningNet`. Every layer's weights are used through its 0/1 mask, so
what is pruned is exactly zero and stays so.

Training is teacher-forced: only the recurrent product is sequential. The
input side of every step (embedding and features) and the two output layers
over all steps are large batched products outside the time loop; the loop
itself is `FusedGRU`, an autograd function whose forward and backward passes
run their steps in the extension (`tavrel_mod.TrainingRecurrence`: the
engine's block-sparse products and step phases) where that is faster, or
else as a handful of in-place torch operations per step.
"""

from __future__ import annotations

from dataclasses import asdict, dataclass
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn

from tavrel_mod import FIRST_PREVIOUS_CLASS, NUM_CLASSES, TrainingRecurrence

from tavrel.frontend import Conditioning

__all__ = ["NetworkConfig", "ConditioningNet", "TavrelNet", "FusedGRU", "gru_step",
           "FIRST_PREVIOUS_CLASS", "LAYERS"]

LAYERS = ("recurrent", "out1", "out2")
# Steps of one chunk of the backward pass.
_CHUNK_STEPS = 64


@dataclass(frozen=True)
class NetworkConfig:
    """Sizes of a `TavrelNet`: hidden size H, per-frame inputs (the log-mel bands,
    plus any extra per-frame values appended to them), and the conditioning
    network's hidden convolutions (`channels[i]` outputs with kernel `kernels[i]`;
    a last kernel-1 layer maps to 3H). No hidden convolutions is a linear projection."""

    hidden_size: int
    inputs: int
    channels: Tuple[int, ...] = (128, 128)
    kernels: Tuple[int, ...] = (3, 3)
    # Rows of the pitch-phase table (bins + 1 unvoiced class); 0: no phase input.
    phase_classes: int = 0

    def __post_init__(self) -> None:
        if self.hidden_size <= 0 or self.hidden_size % 4:
            raise ValueError(f"hidden size must be a positive multiple of 4, got {self.hidden_size}")
        if len(self.channels) != len(self.kernels):
            raise ValueError("conditioning: one kernel per hidden convolution")
        if any(k <= 0 or k % 2 == 0 for k in self.kernels):
            raise ValueError(f"conditioning kernels must be odd, got {self.kernels}")
        if self.phase_classes < 0 or self.phase_classes == 1 or self.phase_classes > 256:
            raise ValueError(f"phase classes must be 0 (none) or 2..256, got {self.phase_classes}")

    @property
    def context(self) -> int:
        """Frames the conditioning network looks at on each side of a frame."""
        return sum(k // 2 for k in self.kernels)

    def to_dict(self) -> Dict[str, object]:
        return asdict(self)


class ConditioningNet(nn.Module):
    """Frames (batch x frames x inputs) to feature rows (batch x frames x 3H)."""

    def __init__(self, config: NetworkConfig) -> None:
        super().__init__()
        widths = (config.inputs, *config.channels)
        layers = [nn.Conv1d(a, b, k) for a, b, k in zip(widths, widths[1:], config.kernels)]
        layers.append(nn.Conv1d(widths[-1], 3 * config.hidden_size, 1))
        self.layers = nn.ModuleList(layers)

    @property
    def convolutions(self) -> List[nn.Conv1d]:
        """The layers in order, as the convolutions they are (`layers` holds
        only those made here; a ModuleList gives them as plain modules)."""
        return [layer for layer in self.layers if isinstance(layer, nn.Conv1d)]

    def weights_and_biases(self) -> List[Tuple[torch.Tensor, torch.Tensor]]:
        """Each layer's weight (outputs x inputs x kernel) and bias (outputs)."""
        pairs = []
        for layer in self.convolutions:
            if layer.bias is None:  # every layer is made with one
                raise ValueError("conditioning: a convolution without a bias")
            pairs.append((layer.weight, layer.bias))
        return pairs

    def forward(self, frames: torch.Tensor, pad: bool = True) -> torch.Tensor:
        """With pad=True every layer keeps the frame count (zero padding, as the
        toolkit's `Conditioning` does); with pad=False the input carries the
        context frames itself and each side loses `context` frames."""
        x = frames.transpose(1, 2)
        layers = self.convolutions
        for i, layer in enumerate(layers):
            if pad:
                half = layer.kernel_size[0] // 2
                x = F.pad(x, (half, half))
            x = layer(x)
            if i + 1 < len(layers):
                x = torch.tanh(x)
        return x.transpose(1, 2)

    def export(self) -> Conditioning:
        return Conditioning(tuple(
            (weight.detach().cpu().numpy().astype(np.float32).copy(),
             bias.detach().cpu().numpy().astype(np.float32).copy())
            for weight, bias in self.weights_and_biases()))

    def load(self, conditioning: Conditioning) -> None:
        if len(conditioning.layers) != len(self.layers):
            raise ValueError("conditioning: layer count differs from the network's")
        with torch.no_grad():
            for (weight, bias), (new_weight, new_bias) in zip(self.weights_and_biases(),
                                                              conditioning.layers):
                weight.copy_(torch.from_numpy(new_weight))
                bias.copy_(torch.from_numpy(new_bias))


# The block-sparse recurrence runs where it measured faster than the dense
# products (one thread, H 128 to 384): on the CPU, in float32, for batches of
# up to this many sequences at any density (1.2 to 4.9 times as fast), and
# for larger ones when at most this fraction of the layer's 4 x 4 blocks hold
# a nonzero value (at 64 sequences a dense layer ran as fast either way, one
# with a tenth of its blocks 1.8 times as fast block-sparse).
BLOCK_SPARSE_BATCH = 32
BLOCK_SPARSE_DENSITY = 0.5


def uses_block_sparse(weight: torch.Tensor, batch: int) -> bool:
    """Whether `FusedGRU` runs its products block-sparse for this masked
    recurrent weight (3H x H) and batch of sequences."""
    if weight.device.type != "cpu" or weight.dtype != torch.float32:
        return False
    if batch <= BLOCK_SPARSE_BATCH:
        return True
    rows, cols = weight.shape
    held = (weight.detach() != 0).view(rows // 4, 4, cols // 4, 4).any(3).any(1)
    return float(held.float().mean()) <= BLOCK_SPARSE_DENSITY


def _array(tensor: torch.Tensor) -> np.ndarray:
    """A NumPy view of a CPU tensor (its memory, not a copy)."""
    return tensor.detach().numpy()


class FusedGRU(torch.autograd.Function):
    """The recurrence h' = (1 - u) h + u n over T steps from h = 0, given the input
    side x (T x B x 3H) and the recurrent weights (3H x H) and bias (3H);
    returns every h' (T x B x H).

    The backward pass needs per step only dh = incoming + carried and
    da = dh * C, with coefficients C computed for all steps at once; the weight
    gradient is one product over all steps. `block_sparse` chooses the per-step
    products (None: `uses_block_sparse`); both give the same values up to
    float rounding."""

    @staticmethod
    def forward(ctx, x: torch.Tensor, weight: torch.Tensor,
                bias: torch.Tensor, block_sparse: Optional[bool] = None) -> torch.Tensor:
        steps, batch, width = x.shape
        h = width // 3
        a = x.new_empty(steps, batch, width)  # W h + b
        gates = x.new_empty(steps, batch, 2 * h)  # u, r
        cand = x.new_empty(steps, batch, h)
        out = x.new_empty(steps, batch, h)
        if block_sparse is None:
            block_sparse = uses_block_sparse(weight, batch)
        recurrence = None
        if block_sparse:
            recurrence = TrainingRecurrence(_array(weight.contiguous()), _array(bias.contiguous()))
            recurrence.forward(_array(x.contiguous()), _array(a), _array(gates), _array(cand),
                               _array(out))
        else:
            wt = weight.t()
            state = x.new_zeros(batch, h)
            for t in range(steps):
                at, gt, nt = a[t], gates[t], cand[t]
                torch.addmm(bias, state, wt, out=at)
                torch.add(at[:, :2 * h], x[t, :, :2 * h], out=gt)
                gt.sigmoid_()
                torch.addcmul(x[t, :, 2 * h:], gt[:, h:], at[:, 2 * h:], out=nt)
                nt.tanh_()
                torch.lerp(state, nt, gt[:, :h], out=out[t])
                state = out[t]
        ctx.recurrence = recurrence
        ctx.save_for_backward(weight, a, gates, cand, out)
        return out

    @staticmethod
    def backward(ctx, grad_out: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor, torch.Tensor, None]:
        weight, a, gates, cand, out = ctx.saved_tensors
        recurrence = ctx.recurrence
        steps, batch, h = out.shape
        grad_out = grad_out.contiguous()
        dx = out.new_empty(steps, batch, 3 * h)
        dweight = weight.new_zeros(weight.shape)
        dbias = weight.new_zeros(3 * h)
        carry = out.new_zeros(batch, h)
        kept = out.new_empty(batch, h)
        # Backwards in chunks of steps small enough for the coefficients to stay in cache.
        for stop in range(steps, 0, -_CHUNK_STEPS):
            start = max(0, stop - _CHUNK_STEPS)
            span = stop - start
            u, r = gates[start:stop, :, :h], gates[start:stop, :, h:]
            n = cand[start:stop]
            previous = out[start - 1:stop - 1] if start else torch.cat(
                [out.new_zeros(1, batch, h), out[:stop - 1]])
            # da_t = dh_t * [c_u, c_r, c_an] and dx_n = dh_t * c_n: the chain rule of the step.
            c_n = u * (1 - n * n)
            coeff = torch.cat([(n - previous) * u * (1 - u),
                               c_n * a[start:stop, :, 2 * h:] * r * (1 - r),
                               c_n * r], dim=-1).view(span, batch, 3, h)
            keep = 1 - u
            da = dx[start:stop]
            dh_all = out.new_empty(span, batch, h)
            if recurrence is not None:
                recurrence.backward(_array(grad_out[start:stop]), _array(coeff), _array(keep),
                                    _array(carry), _array(da), _array(dh_all))
            else:
                for t in range(span - 1, -1, -1):
                    dh = dh_all[t]
                    torch.add(grad_out[start + t], carry, out=dh)
                    torch.mul(coeff[t], dh.unsqueeze(1), out=da[t].view(batch, 3, h))
                    torch.mul(dh, keep[t], out=kept)
                    torch.addmm(kept, da[t], weight, out=carry)
            flat = da.view(-1, 3 * h)
            dweight.addmm_(flat.t(), previous.reshape(-1, h))
            dbias += flat.sum(0)
            da[..., 2 * h:] = dh_all * c_n  # dx differs from da in the candidate part
        return dx, dweight, dbias, None


def gru_step(state: torch.Tensor, x: torch.Tensor, weight: torch.Tensor,
             bias: torch.Tensor) -> torch.Tensor:
    """One step of the recurrence, written plainly: h' from h (... x H) and the
    input side x (... x 3H)."""
    h = weight.shape[1]
    a = state @ weight.t() + bias
    u = torch.sigmoid(a[..., :h] + x[..., :h])
    r = torch.sigmoid(a[..., h:2 * h] + x[..., h:2 * h])
    n = torch.tanh(r * a[..., 2 * h:] + x[..., 2 * h:])
    return (1 - u) * state + u * n


def _reference_gru(x: torch.Tensor, weight: torch.Tensor, bias: torch.Tensor) -> torch.Tensor:
    """`FusedGRU` as plain steps with autograd (to test it against)."""
    state = x.new_zeros(x.shape[1], weight.shape[1])
    outs = []
    for t in range(x.shape[0]):
        state = gru_step(state, x[t], weight, bias)
        outs.append(state)
    return torch.stack(outs)


class TavrelNet(nn.Module):
    """The engine's network (`recurrent`, `out1`, `out2`, `embed`) and its
    conditioning network (`conditioning`). Masks are buffers `<layer>_mask` (0/1
    floats); `masked_weight(layer)` is what the engine multiplies with."""

    # Registered by name in __init__ (`weight`, `bias` and `mask` look them up).
    recurrent_weight: nn.Parameter
    recurrent_bias: nn.Parameter
    recurrent_mask: torch.Tensor
    out1_weight: nn.Parameter
    out1_bias: nn.Parameter
    out1_mask: torch.Tensor
    out2_weight: nn.Parameter
    out2_bias: nn.Parameter
    out2_mask: torch.Tensor

    def __init__(self, config: NetworkConfig) -> None:
        super().__init__()
        self.config = config
        h = config.hidden_size
        shapes = {"recurrent": (3 * h, h), "out1": (h, h), "out2": (NUM_CLASSES, h)}
        for name, (rows, cols) in shapes.items():
            bound = 1.0 / np.sqrt(cols)
            self.register_parameter(f"{name}_weight",
                                    nn.Parameter(torch.empty(rows, cols).uniform_(-bound, bound)))
            self.register_parameter(f"{name}_bias",
                                    nn.Parameter(torch.empty(rows).uniform_(-bound, bound)))
            self.register_buffer(f"{name}_mask", torch.ones(rows, cols))
        self.embed = nn.Parameter(0.1 * torch.randn(NUM_CLASSES, 3 * h))
        self.conditioning = ConditioningNet(config)
        # Added to the input of each step as `embed` is, by the step's pitch-phase class.
        self.phase_embed = (nn.Parameter(torch.zeros(config.phase_classes, 3 * h))
                            if config.phase_classes else None)

    @property
    def hidden_size(self) -> int:
        return self.config.hidden_size

    def weight(self, layer: str) -> torch.Tensor:
        return getattr(self, f"{layer}_weight")

    def bias(self, layer: str) -> torch.Tensor:
        return getattr(self, f"{layer}_bias")

    def mask(self, layer: str) -> torch.Tensor:
        return getattr(self, f"{layer}_mask")

    def masked_weight(self, layer: str) -> torch.Tensor:
        return self.weight(layer) * self.mask(layer)

    def output(self, hidden: torch.Tensor) -> torch.Tensor:
        """Logits (... x 256) of hidden states (... x H)."""
        o1 = F.relu(F.linear(hidden, self.masked_weight("out1"), self.out1_bias))
        return F.linear(o1, self.masked_weight("out2"), self.out2_bias)

    def forward(self, previous: torch.Tensor, features: torch.Tensor,
                samples_per_frame: int, phases: Optional[torch.Tensor] = None) -> torch.Tensor:
        """Teacher-forced logits (steps x batch x 256) from h = 0.

        `previous` (batch x steps) holds the class before each step (127 before the
        first sample of a recording); `features` (batch x frames x 3H) the feature
        rows, frame f conditioning steps f*R ... (f+1)*R - 1; `phases` (batch x
        steps) the pitch-phase class of each step, for a network that has them."""
        batch, steps = previous.shape
        frames = steps // samples_per_frame
        if frames * samples_per_frame != steps or features.shape[1] != frames:
            raise ValueError(f"{steps} steps need {steps / samples_per_frame:g} frames of "
                             f"{samples_per_frame} samples, got {features.shape[1]} frames")
        x = F.embedding(previous.t(), self.embed).view(frames, samples_per_frame, batch, -1)
        x = (x + features.transpose(0, 1).unsqueeze(1)).view(steps, batch, -1)
        x = self._with_phases(x, phases)
        hidden = FusedGRU.apply(x, self.masked_weight("recurrent"), self.recurrent_bias)
        return self.output(hidden)

    def _with_phases(self, x: torch.Tensor, phases: Optional[torch.Tensor]) -> torch.Tensor:
        """The step inputs x (steps x batch x 3H) plus each step's phase row
        (added last, as the engine adds it)."""
        table = self.phase_embed
        if (phases is None) != (table is None):
            raise ValueError("pitch-phase classes go with a network that has a phase table, "
                             "and only with one")
        if phases is None or table is None:
            return x
        return x + F.embedding(phases.t(), table)

    @torch.no_grad()
    def greedy(self, features: torch.Tensor, samples_per_frame: int,
               phases: Optional[torch.Tensor] = None) -> List[int]:
        """The classes of a greedy (maximal-logit) generation, one sample at a
        time, for feature rows (frames x 3H) and, for a network with a phase
        table, each sample's phase class: the engine's loop at temperature 0."""
        table = self.phase_embed
        if phases is not None and table is None:
            raise ValueError("pitch-phase classes go with a network that has a phase table, "
                             "and only with one")
        w = self.masked_weight("recurrent")
        state = features.new_zeros(self.hidden_size)
        previous = FIRST_PREVIOUS_CLASS
        classes: List[int] = []
        for t in range(features.shape[0] * samples_per_frame):
            x = self.embed[previous] + features[t // samples_per_frame]
            if phases is not None and table is not None:
                x = x + table[int(phases[t])]
            state = gru_step(state, x, w, self.recurrent_bias)
            previous = int(torch.argmax(self.output(state)))
            classes.append(previous)
        return classes

    def engine_arrays(self) -> Tuple[List[np.ndarray], np.ndarray]:
        """The nine arrays of `Tavrel.load_weights` (masked float32 weights, int32
        masks, float32 biases) and the embedding table."""
        arrays: List[np.ndarray] = []
        for layer in LAYERS:
            mask = self.mask(layer).detach().cpu().numpy()
            arrays += [self.masked_weight(layer).detach().cpu().numpy().astype(np.float32),
                       (mask != 0).astype(np.int32),
                       self.bias(layer).detach().cpu().numpy().astype(np.float32)]
        return arrays, self.embed.detach().cpu().numpy().astype(np.float32)

    def load_engine_arrays(self, weights: Sequence[np.ndarray], embed: np.ndarray,
                           conditioning: Optional[Conditioning] = None) -> None:
        """Sets the network from the arrays of a model file (the inverse of
        `engine_arrays`), and the conditioning network when given."""
        with torch.no_grad():
            for i, layer in enumerate(LAYERS):
                w, m, b = (torch.from_numpy(np.asarray(a, np.float32)) for a in weights[3 * i:3 * i + 3])
                self.weight(layer).copy_(w)
                self.mask(layer).copy_(m)
                self.bias(layer).copy_(b)
            self.embed.copy_(torch.from_numpy(np.asarray(embed, np.float32)))
        if conditioning is not None:
            self.conditioning.load(conditioning)
