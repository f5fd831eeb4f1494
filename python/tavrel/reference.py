"""The engine's network in NumPy, one sample per loop turn: the model tests and
benchmarks hold `tavrel_mod.Tavrel` against, and random models to feed both.

`NumpyTavrel` runs the network the extension runs, step by step:

1. the recurrent layer's product with the hidden state (3H values);
2. the step's input x, the embedding row of the previous class (127 at the
   first step) plus the frame's feature row;
3. update and reset gates z, r = sigmoid(recurrent[:2H] + x[:2H]), the
   candidate c = tanh(r * recurrent[2H:] + x[2H:]), the new state
   (1 - z) * state + z * c;
4. logits = out2(relu(out1(state))) (256 values), a softmax at the
   temperature and a draw of the class by a cumulative walk.

It sums in its own order and draws from NumPy's generator, so it is the same
network but not bit-identical to the engine: use it to check that samples
follow the right distribution, or its layers (`BlockSparseLayer`) against a
dense product, and the engine itself for exact values.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

import numpy as np

import tavrel_mod
from tavrel_mod import BLOCK_SIZE as BLOCK
from tavrel_mod import FIRST_PREVIOUS_CLASS, NUM_CLASSES

__all__ = ["SPARSITY", "BlockSparseLayer", "LayerArrays", "ModelArrays", "NumpyTavrel",
           "random_features", "random_layer", "random_model"]

SPARSITY = 0.9


@dataclass
class LayerArrays:
    """One layer as the extension takes it: dense weights, 0/1 mask, bias."""

    weights: np.ndarray  # (rows, cols) float32, zero where the mask is 0
    mask: np.ndarray  # (rows, cols) int32 of 4 x 4-uniform tiles
    bias: np.ndarray  # (rows,) float32


@dataclass
class ModelArrays:
    hidden: int
    recurrent: LayerArrays  # 3H x H
    out1: LayerArrays  # H x H
    out2: LayerArrays  # 256 x H
    embed: np.ndarray  # (256, 3H) float32

    def build(self, samples_per_frame: int) -> "tavrel_mod.Tavrel":
        """A `tavrel_mod.Tavrel` of these arrays."""
        model = tavrel_mod.Tavrel(self.hidden, samples_per_frame)
        model.load_weights(*self.weight_args())
        model.load_embed(self.embed)
        return model

    def weight_args(self) -> tuple:
        """The nine arrays of load_weights, in order."""
        return tuple(
            array
            for layer in (self.recurrent, self.out1, self.out2)
            for array in (layer.weights, layer.mask, layer.bias)
        )


def random_layer(rows: int, cols: int, rng: np.random.Generator) -> LayerArrays:
    """A rows x cols layer with exactly round(0.1 x blocks) random 4 x 4 blocks.

    Weights are scaled by 1 / sqrt(stored inputs per row) so that the gate
    and logit pre-activations stay of order one: saturated gates would make
    expf and tanhf take their shortcut paths and flatter both sides.
    """
    block_rows, block_cols = rows // BLOCK, cols // BLOCK
    blocks = block_rows * block_cols
    kept = max(1, round((1.0 - SPARSITY) * blocks))
    chosen = np.zeros(blocks, dtype=np.int32)
    chosen[rng.permutation(blocks)[:kept]] = 1
    block_mask = chosen.reshape(block_rows, block_cols)
    mask = np.kron(block_mask, np.ones((BLOCK, BLOCK), dtype=np.int32))
    inputs_per_row = max(1.0, (1.0 - SPARSITY) * cols)
    weights = rng.standard_normal((rows, cols), dtype=np.float32)
    weights *= np.float32(1.0 / np.sqrt(inputs_per_row))
    weights *= mask
    bias = (0.1 * rng.standard_normal(rows)).astype(np.float32)
    return LayerArrays(np.ascontiguousarray(weights), np.ascontiguousarray(mask), bias)


def random_model(hidden: int, seed: int = 0) -> ModelArrays:
    rng = np.random.default_rng(seed)
    return ModelArrays(
        hidden=hidden,
        recurrent=random_layer(3 * hidden, hidden, rng),
        out1=random_layer(hidden, hidden, rng),
        out2=random_layer(NUM_CLASSES, hidden, rng),
        embed=(0.5 * rng.standard_normal((NUM_CLASSES, 3 * hidden))).astype(np.float32),
    )


def random_features(hidden: int, frames: int, seed: int = 1) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return (0.5 * rng.standard_normal((frames, 3 * hidden))).astype(np.float32)


class BlockSparseLayer:
    """A 4 x 4-block layer as the stack of its stored blocks.

    The product gathers the four right-hand values of every stored block,
    multiplies block by block and sums the blocks of each block row into the
    rows that have blocks. Arrays keep the block index innermost, so every
    NumPy call runs over thousands of elements instead of over four.
    """

    def __init__(self, layer: LayerArrays):
        rows, cols = layer.weights.shape
        tiles = layer.mask.reshape(rows // BLOCK, BLOCK, cols // BLOCK, BLOCK)
        block_rows, block_cols = np.nonzero(tiles[:, 0, :, 0])  # row-major order
        w = layer.weights.reshape(rows // BLOCK, BLOCK, cols // BLOCK, BLOCK)
        # blocks[i, j, k]: row i, column j of stored block k.
        self.blocks = np.ascontiguousarray(w[block_rows, :, block_cols, :].transpose(1, 2, 0))
        self.block_cols = block_cols.astype(np.intp)
        self.filled_rows, self.starts = np.unique(block_rows, return_index=True)
        self.bias = layer.bias.astype(np.float32)

    def __call__(self, x: np.ndarray) -> np.ndarray:
        # Four floats are one complex128: one take gathers a block's inputs.
        quads = np.take(np.ascontiguousarray(x, dtype=np.float32).view(np.complex128), self.block_cols)
        gathered = np.ascontiguousarray(quads.view(np.float32).reshape(-1, BLOCK).T)  # (4, K)
        products = np.einsum("ijk,jk->ik", self.blocks, gathered)  # (4, K)
        out = self.bias.copy()
        out.reshape(-1, BLOCK)[self.filled_rows] += np.add.reduceat(products, self.starts, axis=1).T
        return out


class NumpyTavrel:
    """The same network as tavrel_mod.Tavrel, one sample per loop turn."""

    def __init__(self, arrays: ModelArrays, samples_per_frame: int, seed: int = 2):
        self.hidden_size = arrays.hidden
        self.samples_per_frame = samples_per_frame
        self.recurrent = BlockSparseLayer(arrays.recurrent)
        self.out1 = BlockSparseLayer(arrays.out1)
        self.out2 = BlockSparseLayer(arrays.out2)
        self.embed = arrays.embed.astype(np.float32)
        self.rng = np.random.default_rng(seed)

    def generate(self, features: np.ndarray, temperature: float, count: Optional[int] = None) -> np.ndarray:
        """The first `count` samples (all R x frames by default) as uint8."""
        h = self.hidden_size
        r = self.samples_per_frame
        total = r * features.shape[0] if count is None else count
        out = np.empty(total, dtype=np.uint8)
        state = np.zeros(h, dtype=np.float32)
        inverse_temperature = np.float32(1.0 / np.float32(temperature))
        one = np.float32(1.0)
        draws = self.rng.random(total, dtype=np.float32)
        previous = FIRST_PREVIOUS_CLASS
        for i in range(total):
            recurrent = self.recurrent(state)
            x = self.embed[previous] + features[i // r]
            # Update and reset gates together: the logistic of 2H values.
            gates = one / (np.exp(-(recurrent[: 2 * h] + x[: 2 * h])) + one)
            z, reset = gates[:h], gates[h:]
            candidate = np.tanh(recurrent[2 * h :] * reset + x[2 * h :])
            state = (one - z) * state + z * candidate
            act = np.maximum(self.out1(state), 0)
            logits = self.out2(act)
            probabilities = np.exp((logits - logits.max()) * inverse_temperature)
            cumulative = np.cumsum(probabilities)
            chosen = np.searchsorted(cumulative, cumulative[-1] * draws[i])
            previous = min(int(chosen), NUM_CLASSES - 1)
            out[i] = previous
        return out
