"""Fast mode: vector math instead of libm, deterministic for one machine and
build whatever the threads, the chunks or the batch."""

import numpy as np
import pytest

from tavrel_mod import Tavrel

R, T = 3, 0.9


def fast_model(weights, embed, h, threads=1):
    model = Tavrel(h, R)
    model.load_weights(*weights)
    model.load_embed(embed)
    model.fast_math = True
    model.num_threads = threads
    return model


def test_fast_math_is_off_by_default_and_switches(make_model, make_features):
    model, exact = make_model(), make_model()
    assert model.fast_math is False
    model.fast_math = True
    assert model.fast_math is True
    model.fast_math = False
    f = make_features(5)
    assert model.generate(f, T).tolist() == exact.generate(f, T).tolist()


@pytest.mark.parametrize("hidden_size", [12, 96])
def test_fast_mode_is_the_same_run_to_run_and_for_any_thread_count(make_arrays, make_features,
                                                                   hidden_size):
    weights, embed = make_arrays(hidden_size)
    features = make_features(100, hidden_size)
    expected = fast_model(weights, embed, hidden_size).generate(features, T).tolist()
    if hidden_size == 96:
        # Not exact mode in disguise: the two part ways after some samples.
        exact = Tavrel(hidden_size, R)
        exact.load_weights(*weights)
        exact.load_embed(embed)
        assert exact.generate(features, T).tolist() != expected
    for threads in [1, 2, 3, 4, 7]:
        got = fast_model(weights, embed, hidden_size, threads).generate(features, T).tolist()
        assert got == expected, f"{threads} threads"


def test_chunked_fast_generation_equals_one_call(make_arrays, make_features):
    weights, embed = make_arrays(12)
    features = make_features(10, 12)
    expected = fast_model(weights, embed, 12).generate(features, T).tolist()
    model = fast_model(weights, embed, 12, threads=2)
    chunks = [model.generate(features[start:start + 3], T, reset=start == 0)
              for start in range(0, 10, 3)]
    assert np.concatenate(chunks).tolist() == expected


@pytest.mark.parametrize("threads", [1, 2])
def test_a_fast_batch_gives_each_stream_as_it_runs_alone_in_fast_mode(make_arrays, make_features,
                                                                     threads):
    weights, embed = make_arrays(12)
    features = [make_features(frames, 12, seed=b) for b, frames in enumerate([5, 0, 2, 7, 3])]
    got = fast_model(weights, embed, 12, threads).generate_batch(features, T, [3, 1, 4, 1, 5])
    for b, (f, seed) in enumerate(zip(features, [3, 1, 4, 1, 5])):
        alone = fast_model(weights, embed, 12)
        alone.seed(seed)
        assert got[b].tolist() == alone.generate(f, T).tolist(), f"stream {b}"
