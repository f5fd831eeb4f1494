"""The conditioning network: normalised front-end frames to the model's feature rows."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Iterable, Iterator, Tuple

import numpy as np

from tavrel.errors import AudioError

__all__ = ["Conditioning", "rows_times_transpose"]


def rows_times_transpose(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """a @ b.T by NumPy's own loops, not BLAS. A BLAS splits a product among
    its threads, and tiles it by the number of rows, in ways that move the last
    bits; the sampled audio follows every bit of its features, so a copy would
    change with the machine's thread count and the length of the file. These
    loops give each element the same sum whatever the rows and threads are."""
    return np.einsum("ij,kj->ik", a, b)


@dataclass(frozen=True, eq=False)
class Conditioning:
    """Convolutions over frames: layer i has weights (out, in, kernel) with an odd
    kernel and a bias (out,); tanh follows every layer but the last, whose
    `out` is the feature width 3H. Its first layer's `in` is the number of
    per-frame inputs: the front end's `inputs`."""

    layers: Tuple[Tuple[np.ndarray, np.ndarray], ...]

    @property
    def input_width(self) -> int:
        return int(self.layers[0][0].shape[1])

    @property
    def output_width(self) -> int:
        return int(self.layers[-1][0].shape[0])

    def check(self) -> None:
        if not self.layers:
            raise ValueError("conditioning: needs at least one layer")
        width = self.input_width
        for i, (weight, bias) in enumerate(self.layers):
            if weight.ndim != 3 or weight.shape[1] != width or weight.shape[2] % 2 == 0:
                raise ValueError(f"conditioning: layer {i} weights must have shape (out, {width}, "
                                 f"odd kernel), got {weight.shape}")
            if bias.shape != weight.shape[:1]:
                raise ValueError(f"conditioning: layer {i} bias must have shape "
                                 f"{weight.shape[:1]}, got {bias.shape}")
            if not (np.all(np.isfinite(weight)) and np.all(np.isfinite(bias))):
                raise ValueError(f"conditioning: layer {i} must be finite")
            width = weight.shape[0]

    def __call__(self, frames: np.ndarray) -> np.ndarray:
        """Feature rows (frames x 3H, float32) of normalised frames (frames x inputs)."""
        x = self._checked(frames)
        for i in range(len(self.layers)):
            half = self.layers[i][0].shape[2] // 2
            padded = np.zeros((x.shape[0] + 2 * half, x.shape[1]), np.float32)
            padded[half:half + x.shape[0]] = x
            x = self._layer(i, padded)
        return np.ascontiguousarray(x, dtype=np.float32)

    def stream(self, blocks: Iterable[np.ndarray]) -> Iterator[np.ndarray]:
        """The feature rows of normalised frames that arrive in consecutive
        blocks: each block of rows as soon as the frames after it that the
        kernels reach have arrived, the rest at the end. Joined, exactly what
        the network gives the whole sequence; it keeps only the frames the
        kernels still need."""
        # Per layer, its input from the first row it still needs: the zero
        # padding before frame 0 to begin with.
        kept = [np.zeros((weight.shape[2] // 2, weight.shape[1]), np.float32)
                for weight, _ in self.layers]

        def push(rows: np.ndarray, end: bool) -> np.ndarray:
            for i, (weight, _) in enumerate(self.layers):
                half = weight.shape[2] // 2
                parts = [kept[i], rows] + ([np.zeros((half, rows.shape[1]), np.float32)]
                                           if end else [])
                x = np.concatenate(parts)
                ready = max(0, x.shape[0] - 2 * half)  # rows whose kernel has all it reaches
                kept[i] = x[ready:]
                rows = self._layer(i, x) if ready else np.zeros((0, weight.shape[0]), np.float32)
            return rows

        for block in blocks:
            rows = push(self._checked(block), end=False)
            if rows.shape[0]:
                yield np.ascontiguousarray(rows, dtype=np.float32)
        rows = push(np.zeros((0, self.input_width), np.float32), end=True)
        if rows.shape[0]:
            yield np.ascontiguousarray(rows, dtype=np.float32)

    def _checked(self, frames: np.ndarray) -> np.ndarray:
        x = np.asarray(frames, dtype=np.float32)
        if x.ndim != 2 or x.shape[1] != self.input_width:
            raise AudioError(f"conditioning needs frames x {self.input_width} values, "
                             f"got shape {x.shape}")
        return x

    def _layer(self, i: int, padded: np.ndarray) -> np.ndarray:
        """Layer i's output rows for its input rows with the kernel's reach on
        either side (zeros beyond the sequence): each row's sums run in one
        order whatever the number of rows, so blocks meet exactly."""
        weight, bias = self.layers[i]
        kernel = weight.shape[2]
        rows = padded.shape[0] - (kernel - 1)
        y = np.broadcast_to(bias, (rows, bias.size)).astype(np.float32)
        for j in range(kernel):
            y = y + rows_times_transpose(padded[j:j + rows], weight[:, :, j])
        return np.tanh(y) if i + 1 < len(self.layers) else y

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Conditioning):
            return NotImplemented
        return len(self.layers) == len(other.layers) and all(
            np.array_equal(a, b) for mine, theirs in zip(self.layers, other.layers)
            for a, b in zip(mine, theirs))

    __hash__ = None  # type: ignore[assignment]
