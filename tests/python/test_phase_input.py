"""The engine's pitch-phase input: a row of the phase table added to each
step's input, given by every stream's own classes, and refused where model and
call disagree."""

import numpy as np
import pytest
from tavrel_mod import Tavrel

H, CLASSES = 8, 5


@pytest.fixture
def model_with(make_arrays):
    def make(table, samples_per_frame=1, embed=None):
        weights, random_embed = make_arrays(H)
        model = Tavrel(H, samples_per_frame)
        model.load_weights(*weights)
        model.load_embed(random_embed if embed is None else embed)
        if table is not None:
            model.load_phase_embed(table)
        return model
    return make


def phase_table(seed=3):
    return np.random.default_rng(seed).uniform(-1, 1, (CLASSES, 3 * H)).astype(np.float32)


def phase_classes(count, seed=4):
    return np.random.default_rng(seed).integers(0, CLASSES, count).astype(np.uint8)


@pytest.mark.parametrize("temperature", [0.0, 1.0])
def test_a_phase_row_acts_as_that_much_more_of_the_steps_features(model_with, make_features, temperature):
    # With a zero embedding and one sample per row, the input of step t is
    # features[t] + table[phases[t]] either way, rounded once.
    zero = np.zeros((256, 3 * H), np.float32)
    features = make_features(200, H)
    phases = phase_classes(200)
    table = phase_table()
    with_table = model_with(table, embed=zero).generate(features, temperature, phases=phases)
    plain = model_with(None, embed=zero).generate(features + table[phases], temperature)
    np.testing.assert_array_equal(with_table, plain)
    assert len(set(with_table)) > 1


def test_phases_steer_generation_and_batches_follow_each_streams_own(model_with, make_features):
    model = model_with(phase_table(), samples_per_frame=3)
    features = [make_features(frames, H, seed=frames) for frames in (40, 25, 33)]
    phases = [phase_classes(3 * f.shape[0], seed=i) for i, f in enumerate(features)]
    alone = [model.generate(f, 0.0, phases=p) for f, p in zip(features, phases)]
    together = model.generate_batch(features, 0.0, phases_list=phases)
    for a, b in zip(alone, together):
        np.testing.assert_array_equal(a, b)
    other = model.generate(features[0], 0.0, phases=phase_classes(120, seed=9))
    assert not np.array_equal(other, alone[0])
    # Chunks continue the stream: phases go with their chunk's rows.
    chunks = [model.generate(features[0][:13], 0.0, phases=phases[0][:39]),
              model.generate(features[0][13:], 0.0, reset=False, phases=phases[0][39:])]
    np.testing.assert_array_equal(np.concatenate(chunks), alone[0])


@pytest.mark.parametrize("table, phases, message", [
    (phase_table(), None, "needs the pitch-phase class of every sample"),
    (None, phase_classes(30), "has no pitch-phase input"),
    (phase_table(), phase_classes(29), "must cover every sample: 30 samples, got 29"),
    (phase_table(), np.full(30, CLASSES, np.uint8), "must be below 5, got 5 at 0"),
], ids=["missing", "unexpected", "short", "too_large"])
def test_calls_that_disagree_with_the_model_are_refused_and_change_nothing(model_with, make_features,
                                                                         table, phases, message):
    model = model_with(table)
    features = make_features(30, H)
    with pytest.raises(ValueError, match=message):
        model.generate(features, 1.0, phases=phases)
    with pytest.raises(ValueError, match=r"phases_list\[0\]: .*" + message.split(":")[0]):
        model.generate_batch([features], 1.0, phases_list=None if phases is None else [phases])
    # The generator did not move: the next call draws as a new model's first.
    fresh = model_with(table)
    good = None if table is None else phase_classes(30)
    np.testing.assert_array_equal(model.generate(features, 1.0, phases=good),
                                  fresh.generate(features, 1.0, phases=good))


@pytest.mark.parametrize("shape, value, message", [
    ((1, 3 * H), 0.0, "must have 2 to 256 rows"), ((257, 3 * H), 0.0, "must have 2 to 256 rows"),
    ((4, 3 * H - 1), 0.0, "at least 24 columns"), ((4, 3 * H), np.nan, "must be finite"),
])
def test_bad_phase_tables_are_refused_leaving_the_model_as_it_was(model_with, make_features,
                                                                  shape, value, message):
    model = model_with(None)
    with pytest.raises(ValueError, match=message):
        model.load_phase_embed(np.full(shape, value, np.float32))
    assert model.phase_classes == 0
    model.load_phase_embed(phase_table())
    assert model.phase_classes == CLASSES
    with pytest.raises(ValueError, match="inference|pitch-phase"):
        model.inference(make_features(3, H), 1.0)
    model.load_phase_embed(np.zeros((0, 3 * H), np.float32))
    assert model.phase_classes == 0
