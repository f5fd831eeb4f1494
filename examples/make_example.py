"""Makes the bundled example: a small model file and a feature file.

    python examples/make_example.py           writes both files beside this script
    python examples/make_example.py --check   checks that the files are what it writes

The model is untrained: random block-sparse layers (4 x 4 tiles, a tenth of
them present) and a random embedding, H = 64, R = 160 samples per frame at
16 kHz. The features are 150 frames (1.5 s) of slow sinusoids. What it
vocodes is noise; the example shows the tools, not a voice.

Every value comes from the raw 64-bit words of PCG64, which NumPy keeps
stable across versions, and is rounded to a multiple of 1/64 so that the
files stay small under compression.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Dict

import numpy as np

from tavrel import modelfile

HERE = Path(__file__).resolve().parent
MODEL = HERE / "example_model.npz"
FEATURES = HERE / "example_features.npy"

HIDDEN_SIZE = 64
SAMPLES_PER_FRAME = 160
SAMPLE_RATE = 16000
FRAMES = 150
DENSITY = 0.1
SEED = 20240611


class Draws:
    """Uniform doubles in [0, 1) from the top 53 bits of PCG64's raw words."""

    def __init__(self, seed: int):
        self._bits = np.random.PCG64(seed)

    def uniform(self, low: float, high: float, shape) -> np.ndarray:
        count = int(np.prod(shape))
        u = (self._bits.random_raw(count) >> np.uint64(11)) * 2.0 ** -53
        return (low + (high - low) * u).reshape(shape)


def quantized(values: np.ndarray) -> np.ndarray:
    return (np.round(values * 64.0) / 64.0).astype(np.float32)


def layer(draws: Draws, rows: int, cols: int):
    tiles = (draws.uniform(0, 1, (rows // 4, cols // 4)) < DENSITY).astype(np.int32)
    mask = np.kron(tiles, np.ones((4, 4), np.int32))
    # Scaled so that pre-activations stay of order one.
    scale = 1.0 / np.sqrt(max(1.0, DENSITY * cols))
    weights = quantized(draws.uniform(-2 * scale, 2 * scale, (rows, cols))) * mask
    bias = quantized(draws.uniform(-0.25, 0.25, (rows,)))
    return weights, mask, bias


def example() -> Dict[str, np.ndarray]:
    draws = Draws(SEED)
    h = HIDDEN_SIZE
    weights = []
    for rows, cols in modelfile.layer_shapes(h).values():
        weights += layer(draws, rows, cols)
    embed = quantized(draws.uniform(-0.5, 0.5, (256, 3 * h)))
    cycles = draws.uniform(0.5, 4.0, (1, 3 * h))  # per feature, over the whole clip
    phase = draws.uniform(0, 2 * np.pi, (1, 3 * h))
    t = np.arange(FRAMES)[:, None] / FRAMES
    features = quantized(np.sin(2 * np.pi * cycles * t + phase))
    arrays = dict(zip(modelfile.WEIGHT_KEYS, weights))
    arrays.update(embed=embed, features=features)
    return arrays


def write(arrays: Dict[str, np.ndarray]) -> None:
    weights = [arrays[key] for key in modelfile.WEIGHT_KEYS]
    modelfile.save(MODEL, weights, arrays["embed"], samples_per_frame=SAMPLES_PER_FRAME,
                   sample_rate=SAMPLE_RATE)
    np.save(FEATURES, arrays["features"], allow_pickle=False)


def differences(arrays: Dict[str, np.ndarray]) -> list:
    """What differs between the files and `arrays`, as readable lines."""
    try:
        data = modelfile.read(MODEL)
        features = np.load(FEATURES, allow_pickle=False)
    except (OSError, ValueError) as exc:
        return [str(exc)]
    found = dict(zip(modelfile.WEIGHT_KEYS, data.weights))
    found.update(embed=data.embed, features=features)
    wrong = [key for key, value in arrays.items() if not np.array_equal(found[key], value)]
    expected = modelfile.Metadata(HIDDEN_SIZE, SAMPLES_PER_FRAME, SAMPLE_RATE)
    if data.metadata != expected:
        wrong.append(f"metadata {data.metadata} (expected {expected})")
    return wrong


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="check the files instead of writing them")
    args = parser.parse_args()
    arrays = example()
    if not args.check:
        write(arrays)
        print(f"wrote {MODEL.name} and {FEATURES.name}")
        return 0
    wrong = differences(arrays)
    if wrong:
        print(f"make_example: the example files are out of date ({'; '.join(wrong)}); "
              "run python examples/make_example.py to rewrite them", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
