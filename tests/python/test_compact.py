"""Compact mode: the layers' weights in bfloat16. Its samples are exactly those
of float mode over the weights rounded to bfloat16 (a bfloat16 widens to one
float exactly), for any thread count, batch and fast mode, and reproducible
from the seed."""

import numpy as np
import pytest

from tavrel_mod import Tavrel

H, R, T = 32, 3, 1.0


def to_bf16(values: np.ndarray) -> np.ndarray:
    """float32 values rounded to the nearest bfloat16 (ties to even), as float32."""
    bits = np.asarray(values, np.float32).view(np.uint32).astype(np.uint64)
    bits = (bits + 0x7FFF + ((bits >> 16) & 1)) & 0xFFFF0000
    return bits.astype(np.uint32).view(np.float32)


def arrays(make_arrays, scalar: bool):
    """Random weights; with `scalar` a mask of single elements (1 x 1 blocks)."""
    weights, embed = make_arrays(H, seed=4)
    if scalar:
        rng = np.random.default_rng(5)
        for i in (1, 4, 7):
            weights[i] = rng.integers(0, 2, weights[i].shape, dtype=np.int32)
    return weights, embed


def rounded(weights):
    return [to_bf16(w) if i % 3 == 0 else w for i, w in enumerate(weights)]


def model(weights, embed, threads=1, fast=False, compact=False):
    m = Tavrel(H, R)
    m.load_weights(*weights)
    m.load_embed(embed)
    m.num_threads = threads
    m.fast_math = fast
    m.compact = compact
    return m


@pytest.mark.parametrize("scalar", [False, True], ids=["4x4_blocks", "1x1_blocks"])
@pytest.mark.parametrize("threads, fast", [(1, False), (3, False), (1, True), (4, True)])
def test_samples_are_those_of_the_rounded_weights_in_float(make_arrays, make_features, scalar,
                                                           threads, fast):
    weights, embed = arrays(make_arrays, scalar)
    features = [make_features(40 + 7 * b, H, seed=b) for b in range(3)]
    reference = model(rounded(weights), embed, fast=fast)
    compact = model(weights, embed, threads, fast, compact=True)
    assert compact.compact
    for b, f in enumerate(features):
        np.testing.assert_array_equal(compact.generate(f, T, seed=b), reference.generate(f, T, seed=b))
    together = compact.generate_batch(features, T, [0, 1, 2])
    for b, f in enumerate(features):
        np.testing.assert_array_equal(together[b], reference.generate(f, T, seed=b))
    # The rounding is not a no-op: the float weights sample otherwise.
    float_model = model(weights, embed, fast=fast)
    assert any(not np.array_equal(float_model.generate(f, T, seed=b), reference.generate(f, T, seed=b))
               for b, f in enumerate(features))


def test_samples_are_reproducible_from_the_seed(make_arrays, make_features):
    weights, embed = arrays(make_arrays, False)
    features = make_features(60, H)
    first = model(weights, embed, compact=True)
    again = model(weights, embed, threads=2, compact=True)
    for seed in (0, 9, 2**31 - 3):
        samples = first.generate(features, T, seed=seed)
        np.testing.assert_array_equal(again.generate(features, T, seed=seed), samples)
        np.testing.assert_array_equal(first.generate(features, T, seed=seed), samples)
    assert not np.array_equal(first.generate(features, T, seed=1), first.generate(features, T, seed=2))


def test_later_weights_are_compact_and_turning_it_off_keeps_the_rounding(make_arrays,
                                                                        make_features):
    weights, embed = arrays(make_arrays, False)
    other, _ = make_arrays(H, seed=8)
    features = make_features(50, H)
    m = model(weights, embed, compact=True)
    m.load_weights(*other)
    expected = model(rounded(other), embed).generate(features, T, seed=3)
    np.testing.assert_array_equal(m.generate(features, T, seed=3), expected)
    m.num_threads = 3  # the layer divided anew stays compact
    np.testing.assert_array_equal(m.generate(features, T, seed=3), expected)

    m.compact = False
    assert not m.compact
    np.testing.assert_array_equal(m.generate(features, T, seed=3), expected)
    m.load_weights(*other)
    np.testing.assert_array_equal(m.generate(features, T, seed=3),
                                  model(other, embed).generate(features, T, seed=3))
