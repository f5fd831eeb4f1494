"""Many streams at once: each stream exactly as a new model generates it.
(Releasing the interpreter lock and interrupts: test_stream.py.)"""


import numpy as np
import pytest

from tavrel_mod import Tavrel

H, R, T = 12, 3, 0.9
LENGTHS = [4, 0, 7, 1, 5, 2, 9, 3, 6]  # frames: mixed, one stream empty


def fresh(weights, embed, h=H):
    model = Tavrel(h, R)
    model.load_weights(*weights)
    model.load_embed(embed)
    return model


def element_masks(weights):
    """The arrays with element-wise random masks (1 x 1 blocks)."""
    rng = np.random.default_rng(3)
    result = list(weights)
    for i in (1, 4, 7):
        result[i] = rng.integers(0, 2, weights[i].shape, dtype=np.int32)
    return result


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("seeded", [False, True], ids=["new_models", "seeded"])
@pytest.mark.parametrize("blocks", [True, False], ids=["blocks", "elements"])
@pytest.mark.parametrize("streams", [1, 2, 5, 9])
def test_each_stream_is_what_a_new_model_generates(make_arrays, make_features, streams, blocks, seeded,
                                                   threads):
    weights, embed = make_arrays(H)
    if not blocks:
        weights = element_masks(weights)
    features = [make_features(LENGTHS[b], H, seed=b) for b in range(streams)]
    seeds = [1000 * b + 17 for b in range(streams)] if seeded else None

    model = fresh(weights, embed)
    model.num_threads = threads
    got = model.generate_batch(features, T, seeds)

    assert [len(g) for g in got] == [R * len(f) for f in features]
    for b, f in enumerate(features):
        alone = fresh(weights, embed)
        if seeded:
            alone.seed(seeds[b])
        assert got[b].dtype == np.uint8
        assert got[b].tolist() == alone.generate(f, T).tolist(), f"stream {b}"


def test_a_batch_leaves_the_models_own_stream_alone(make_model, make_features):
    f = make_features(6, H)
    model, twin = make_model(H, R), make_model(H, R)
    first = model.generate(f[:3], T)
    assert twin.generate(f[:3], T).tolist() == first.tolist()
    model.generate_batch([f, f[:2]], T, [4, 5])
    assert model.generate(f[3:], T, reset=False).tolist() == twin.generate(f[3:], T, reset=False).tolist()


def test_an_empty_batch_is_an_empty_list(make_model):
    assert make_model().generate_batch([], T) == []
    assert make_model().generate_batch([], T, []) == []


@pytest.mark.parametrize(
    "features, seeds, message",
    [
        ([np.zeros((2, 3 * H)), np.zeros((2, 3 * H)), np.zeros((2, 3 * H - 1))], None,
         r"features_list\[2\]: features have 35 values per frame, the model expects 36 "
         r"\(3 x hidden size 12\)$"),
        ([np.zeros((2, 3 * H)), np.zeros((0, 3 * H + 1))], None,
         r"features_list\[1\]: features have 37 values per frame, the model expects 36"),
        ([np.zeros((2, 3 * H)), np.full((2, 3 * H), np.nan)], None,
         r"features_list\[1\]: features must be finite, but frame 0 holds nan"),
        ([np.zeros((2, 3 * H)), np.zeros(3 * H)], None,
         r"features_list\[1\]: array has incorrect number of dimensions: 1; expected 2"),
        ([np.zeros((2, 3 * H))] * 2, [1], "seeds must hold one seed per stream: got 1 seeds for 2 streams"),
        ([np.zeros((2, 3 * H))] * 2, [1, 2147483646],
         r"seeds\[1\]: seed must be an integer in 0\.\.2147483645, got 2147483646"),
        ([np.zeros((2, 3 * H))] * 2, [-1, 0], r"seeds\[0\]: seed must be an integer"),
        ([np.zeros((2, 3 * H))] * 2, [0, 2 ** 70], r"seeds\[1\]: seed must be an integer"),
    ],
    ids=["narrow", "wide", "nan", "one_dimension", "seed_count", "seed_too_large", "seed_negative",
         "seed_huge"],
)
def test_bad_batches_raise_value_error_naming_the_entry(make_model, make_features, features, seeds,
                                                         message):
    model, twin = make_model(H, R), make_model(H, R)
    with pytest.raises(ValueError, match=message):
        model.generate_batch(features, T, seeds)
    f = make_features(2, H)
    assert model.generate(f, T).tolist() == twin.generate(f, T).tolist()
