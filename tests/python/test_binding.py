"""The tavrel_mod extension as Python sees it: conversions, failures and the
generation behaviour that the binding exposes."""

import os
import subprocess
import sys

import numpy as np
import pytest

import tavrel_mod
from tavrel_mod import Tavrel

H = 8


def layer_shapes(h):
    return [(3 * h, h), (h, h), (256, h)]


def zero_weights(h):
    arrays = []
    for rows, cols in layer_shapes(h):
        arrays += [np.zeros((rows, cols), np.float32), np.zeros((rows, cols), np.int32),
                   np.zeros(rows, np.float32)]
    return arrays


def random_weights(h, seed=0):
    """Weights with a random 4 x 4-uniform mask at about half density."""
    rng = np.random.default_rng(seed)
    arrays = []
    for rows, cols in layer_shapes(h):
        tiles = rng.integers(0, 2, size=(rows // 4, cols // 4), dtype=np.int32)
        arrays += [rng.uniform(-1, 1, (rows, cols)).astype(np.float32),
                   np.kron(tiles, np.ones((4, 4), np.int32)),
                   rng.uniform(-0.5, 0.5, rows).astype(np.float32)]
    return arrays


def features(frames, h=H, seed=1):
    return np.random.default_rng(seed).uniform(-1, 1, (frames, 3 * h)).astype(np.float32)


def misaligned(array):
    """A copy of `array` whose data starts one byte past an element boundary."""
    raw = bytearray(array.nbytes + 1)
    raw[1:] = np.ascontiguousarray(array).tobytes()
    copy = np.frombuffer(raw, dtype=array.dtype, offset=1).reshape(array.shape)
    assert not copy.flags.aligned
    return copy


def loaded(h=H, r=2, weights=None):
    model = Tavrel(h, r)
    model.load_weights(*(random_weights(h) if weights is None else weights))
    return model


@pytest.mark.parametrize(
    "call",
    [
        lambda: Tavrel(64, 2.0),
        lambda: Tavrel("64", 2),
        lambda: Tavrel(2 ** 31, 1),
        lambda: Tavrel(np.float64(64), 1),
        lambda: Tavrel(64),
        lambda: Tavrel(64, 1, 1),
        lambda: Tavrel(hidden_size=64, samples_per_frame=1),
        lambda: Tavrel(H, 1).load_embed(table=np.zeros((256, 3 * H), np.float32)),
        lambda: Tavrel(H, 1).load_embed(arg0=np.zeros((256, 3 * H), np.float32)),
        lambda: Tavrel(H, 1).load_weights(*zero_weights(H)[:8]),
        lambda: Tavrel(H, 1).inference(features(1)),
        lambda: Tavrel(H, 1).inference(features(1), "warm"),
        lambda: Tavrel(H, 1).inference(features(1), temperature=1.0),
        lambda: Tavrel.inference(object(), features(1), 1.0),
    ],
    ids=["float_size", "str_size", "int_overflow", "numpy_float_size", "too_few", "too_many",
         "keywords_init", "keyword_table", "keyword_arg0", "eight_arrays", "one_argument",
         "str_temperature", "keyword_temperature", "foreign_self"],
)
def test_arguments_that_do_not_convert_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible"):
        call()


@pytest.mark.parametrize("hidden_size", [0, -4, 6, 8196])
def test_hidden_sizes_the_layers_cannot_hold_raise_value_error(hidden_size):
    with pytest.raises(ValueError, match=f"positive multiple of 4 no larger than 8192, got {hidden_size}"):
        Tavrel(hidden_size, 1)


def test_numpy_integer_scalars_are_accepted_as_sizes():
    a, b = loaded(), Tavrel(np.int32(H), np.int64(2))
    b.load_weights(*random_weights(H))
    assert a.inference(features(3), 1.0) == b.inference(features(3), 1.0)


@pytest.mark.parametrize(
    "value, expected",
    [
        (1.0, "array has incorrect number of dimensions: 0; expected 2"),
        (np.zeros((2, 3 * H, 1), np.float32), "array has incorrect number of dimensions: 3; expected 2"),
        (np.zeros(3 * H, np.float32), "array has incorrect number of dimensions: 1; expected 2"),
    ],
    ids=["python_float", "three_dimensions", "one_dimension"],
)
def test_features_of_the_wrong_rank_raise_value_error(value, expected):
    with pytest.raises(ValueError, match=f"^{expected}$"):
        loaded().inference(value, 1.0)


def test_equivalent_feature_inputs_give_the_same_samples():
    f = features(4)
    wide = np.concatenate([f, np.full((4, 5), 9.0, np.float32)], axis=1)
    strided = np.zeros((4, 6 * H), np.float32)
    strided[:, ::2] = f
    inputs = {
        "float64": f.astype(np.float64),
        "nested_list": f.tolist(),
        "transposed": np.ascontiguousarray(f.T).T,
        "column_slice": strided[:, ::2],
        "extra_columns": wide,
        "misaligned": misaligned(f),
    }
    expected = loaded().inference(f, 1.0)
    for name, value in inputs.items():
        assert loaded().inference(value, 1.0) == expected, name
    # An int temperature is converted to the float 1.0.
    assert loaded().inference(f, 1) == expected


def test_first_draws_of_a_fresh_model_with_flat_logits():
    # All logits 0: probabilities 1 each, so the class is floor(256 u) for the
    # generator's draws 2.2477470e-5, 0.085032448, 0.60135263, 0.89161128.
    model = loaded(r=4, weights=zero_weights(H))
    assert model.inference(features(1), 1.0) == [0, 21, 153, 228]


@pytest.mark.parametrize("temperature", [0.0, -0.0, 1e-39, 1e-45], ids=["zero", "negative_zero", "inverse_overflows", "smallest"])
def test_temperatures_without_a_finite_inverse_decode_greedily(temperature):
    # Greedy decoding is the limit of ever smaller temperatures: at 1e-30 the
    # softmax already puts all its weight on the largest logit. Both take one
    # draw per sample, so the calls after them agree as well.
    f = features(3)
    model, twin = loaded(), loaded()
    assert model.inference(f, temperature) == twin.inference(f, 1e-30)
    assert model.generate(f, 1.0).tolist() == twin.generate(f, 1.0).tolist()


def test_greedy_decoding_takes_the_first_of_equal_logits():
    assert loaded(weights=zero_weights(H)).inference(features(2), 0.0) == [0] * 4


def test_infinite_temperature_samples_uniformly():
    # Every probability is 1: the classes are those of all-equal logits.
    model = loaded(r=4)
    assert model.inference(features(1), float("inf")) == [0, 21, 153, 228]


@pytest.mark.parametrize("temperature", [float("nan"), -1.0, -1e-30, float("-inf")], ids=["nan", "negative", "small_negative", "negative_infinity"])
@pytest.mark.parametrize("method", ["inference", "generate"])
def test_nan_and_negative_temperatures_raise_and_leave_the_model_unchanged(method, temperature):
    f = features(3)
    model, twin = loaded(), loaded()
    model.generate(f[:1], 1.0)
    twin.generate(f[:1], 1.0)
    with pytest.raises(ValueError, match="^temperature must be a non-negative number, got "):
        getattr(model, method)(f, temperature)
    assert model.generate(f, 1.0, reset=False).tolist() == twin.generate(f, 1.0, reset=False).tolist()


@pytest.mark.parametrize("method", ["inference", "generate"])
def test_non_finite_features_name_the_first_bad_frame_and_change_nothing(method):
    f = features(5)
    model, twin = loaded(), loaded()
    model.generate(f[:2], 1.0)
    twin.generate(f[:2], 1.0)
    bad = f.copy()
    bad[3, 7] = np.inf
    bad[4, 0] = np.nan
    with pytest.raises(ValueError, match="^features must be finite, but frame 3 holds inf in column 7$"):
        getattr(model, method)(bad, 1.0)
    assert model.generate(f, 1.0, reset=False).tolist() == twin.generate(f, 1.0, reset=False).tolist()


def test_non_finite_features_in_a_broadcast_array_are_found():
    bad = np.broadcast_to(np.where(np.arange(3 * H) == 5, np.nan, 0.0).astype(np.float32), (1000, 3 * H))
    with pytest.raises(ValueError, match="frame 0 holds nan in column 5"):
        loaded().generate(bad, 1.0)


def test_columns_past_3h_are_not_checked():
    f = np.concatenate([features(2), np.full((2, 3), np.nan, np.float32)], axis=1)
    assert len(loaded().inference(f, 1.0)) == 4


@pytest.mark.parametrize("frames, width", [(2, 3 * H + 1), (2, 3 * H - 1), (0, 3 * H + 1), (0, 0)],
                         ids=["wide", "narrow", "wide_without_frames", "empty"])
def test_generate_takes_exactly_3h_values_per_frame(frames, width):
    # Features made for another model are refused, not cut to fit.
    with pytest.raises(ValueError, match=rf"^features have {width} values per frame, the model "
                                         rf"expects {3 * H} \(3 x hidden size {H}\)$"):
        loaded().generate(np.zeros((frames, width), np.float32), 1.0)


@pytest.mark.parametrize("r, frames", [(0, 3), (2, 0), (-1, 0)], ids=["no_samples_per_frame", "no_frames", "negative_r_no_frames"])
def test_empty_requests_return_an_empty_list(r, frames):
    model = Tavrel(H, r)
    assert model.inference(np.zeros((frames, 3 * H), np.float32), 1.0) == []


def test_negative_samples_per_frame_raises_length_error_as_value_error():
    with pytest.raises(ValueError, match=r"^cannot create std::vector larger than max_size\(\)$"):
        Tavrel(H, -1).inference(features(1), 1.0)


def test_too_narrow_features_raise_value_error():
    with pytest.raises(ValueError, match="at least 24 columns"):
        loaded().inference(np.zeros((2, 3 * H - 1), np.float32), 1.0)


def test_calling_init_again_leaves_the_model_as_it_was():
    model, twin = Tavrel(4, 1), Tavrel(4, 1)
    assert model.__init__(8, 3) is None
    f = np.zeros((2, 12), np.float32)
    assert model.inference(f, 1.0) == twin.inference(f, 1.0)


def test_subclasses_must_call_init():
    class Skips(Tavrel):
        def __init__(self):
            pass

    class Calls(Tavrel):
        def __init__(self):
            super().__init__(H, 1)

    with pytest.raises(TypeError, match=r"^tavrel_mod\.Tavrel\.__init__\(\) must be called when overriding __init__$"):
        Skips()
    assert len(Calls().inference(features(2), 1.0)) == 2


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.load_embed(np.zeros((256, 3 * H), np.float32)),
        lambda m: m.load_weights(*zero_weights(H)),
        lambda m: m.inference(features(1), 1.0),
        lambda m: m.generate(features(1), 1.0),
        lambda m: m.seed(1),
        lambda m: m.hidden_size,
        lambda m: m.samples_per_frame,
    ],
    ids=["load_embed", "load_weights", "inference", "generate", "seed", "hidden_size",
         "samples_per_frame"],
)
def test_an_instance_whose_init_never_ran_raises_type_error(call):
    model = Tavrel.__new__(Tavrel)
    with pytest.raises(TypeError, match="never initialised"):
        call(model)
    model.__init__(H, 1)  # and it can still be initialised
    assert model.hidden_size == H


def test_sizes_are_read_only_properties():
    model = Tavrel(12, 5)
    assert (model.hidden_size, model.samples_per_frame) == (12, 5)
    with pytest.raises(AttributeError):
        model.hidden_size = 16


@pytest.mark.parametrize("seed", [0, 1, 2**31 - 3, np.int64(7)], ids=["zero", "one", "largest", "numpy_int"])
def test_seeding_makes_the_draws_independent_of_the_past(seed):
    f = features(3)
    model, twin = loaded(), loaded()
    model.inference(f, 1.0)  # the two models have drawn different amounts
    model.seed(seed)
    twin.seed(seed)
    assert model.inference(f, 1.0) == twin.inference(f, 1.0)


def test_seed_zero_is_a_new_models_state_and_seeds_differ():
    f = features(20)
    fresh = loaded().inference(f, 1.0)
    model = loaded()
    model.inference(f, 1.0)
    model.seed(0)
    assert model.inference(f, 1.0) == fresh
    model.seed(1)
    assert model.inference(f, 1.0) != fresh


BAD_SEEDS = [(-1, ValueError), (2**31 - 2, ValueError), (2**70, ValueError),
             (-(2**70), ValueError), (1.0, TypeError), ("3", TypeError)]
BAD_SEED_IDS = ["negative", "past_the_states", "huge", "hugely_negative", "float", "str"]


@pytest.mark.parametrize("seed, error", BAD_SEEDS + [(None, TypeError)], ids=BAD_SEED_IDS + ["none"])
def test_seeds_without_a_generator_state_are_refused(seed, error):
    model, twin = loaded(), loaded()
    with pytest.raises(error):
        model.seed(seed)
    assert model.inference(features(2), 1.0) == twin.inference(features(2), 1.0)


@pytest.mark.parametrize("reset", [True, False])
def test_generate_with_a_seed_is_seed_then_generate(reset):
    f = features(4)
    model, twin = loaded(), loaded()
    model.generate(f[:2], 1.0)
    twin.generate(f[:2], 1.0)
    twin.seed(5)
    assert (model.generate(f, 1.0, reset=reset, seed=5).tolist()
            == twin.generate(f, 1.0, reset=reset).tolist())
    # Without one, the generator goes on from where the seeded call left it.
    assert model.generate(f, 1.0).tolist() == twin.generate(f, 1.0).tolist()


@pytest.mark.parametrize(
    "seed, error, f",
    [(seed, error, features(2)) for seed, error in BAD_SEEDS]
    + [(3, ValueError, np.zeros((2, 3 * H + 1))), (3, ValueError, np.full((2, 3 * H), np.nan)),
       (3, ValueError, np.zeros((2, 3 * H - 1)))],
    ids=BAD_SEED_IDS + ["wide_features", "nan_features", "narrow_features"],
)
def test_generate_refuses_before_it_seeds(seed, error, f):
    model, twin = loaded(), loaded()
    with pytest.raises(error):
        model.generate(f, 1.0, seed=seed)
    assert model.generate(features(2), 1.0).tolist() == twin.generate(features(2), 1.0).tolist()


def test_the_class_has_no_instance_dictionary():
    with pytest.raises(AttributeError):
        Tavrel(H, 1).anything = 1


def test_module_exports_the_class_with_generated_signatures_and_the_contract_constants():
    assert [name for name in dir(tavrel_mod) if not name.startswith("_")] == [
        "BLOCK_SIZE", "FIRST_PREVIOUS_CLASS", "MAX_HIDDEN_SIZE", "MAX_SEED", "MAX_THREADS",
        "NUM_CLASSES", "Tavrel", "TrainingRecurrence"]
    assert (tavrel_mod.NUM_CLASSES, tavrel_mod.FIRST_PREVIOUS_CLASS, tavrel_mod.MAX_SEED,
            tavrel_mod.BLOCK_SIZE) == (256, 127, 2**31 - 3, 4)
    assert Tavrel.__module__ == "tavrel_mod"
    f32 = "numpy.ndarray[numpy.float32]"
    i32 = "numpy.ndarray[numpy.int32]"
    signatures = {
        "__init__": "__init__(self: tavrel_mod.Tavrel, arg0: int, arg1: int) -> None",
        "load_embed": f"load_embed(self: tavrel_mod.Tavrel, arg0: {f32}) -> None",
        "load_weights": "load_weights(self: tavrel_mod.Tavrel, "
        + ", ".join(f"arg{i}: {t}" for i, t in enumerate([f32, i32, f32] * 3)) + ") -> None",
        "inference": f"inference(self: tavrel_mod.Tavrel, arg0: {f32}, arg1: float) -> List[int]",
    }
    for name, signature in signatures.items():
        assert getattr(Tavrel, name).__doc__.splitlines()[0] == signature


def test_loading_between_generations_keeps_the_draw_sequence():
    f = features(3)
    a, b = loaded(), loaded()
    a.inference(f, 1.0)
    b.inference(f, 1.0)
    b.load_weights(*random_weights(H))
    b.load_embed(np.zeros((256, 3 * H), np.float32))
    a.load_embed(np.zeros((256, 3 * H), np.float32))
    assert a.inference(f, 1.0) == b.inference(f, 1.0)


def test_weights_of_any_layout_and_mask_type_load_alike():
    weights = random_weights(H)
    masks_as = lambda dtype: [a.astype(dtype) if a.dtype == np.int32 else a for a in weights]
    inputs = {
        "fortran": [np.asfortranarray(a) if a.ndim == 2 else a for a in weights],
        "misaligned": [misaligned(a) for a in weights],
        "float_masks": masks_as(np.float64),
        "int64_masks": masks_as(np.int64),
        "bool_masks": masks_as(bool),
        "list_masks": [a.tolist() if a.dtype == np.int32 else a for a in weights],
    }
    expected = loaded(weights=weights).inference(features(3), 1.0)
    for name, arrays in inputs.items():
        assert loaded(weights=arrays).inference(features(3), 1.0) == expected, name


def bad_load(index, value):
    def load(model):
        arrays = random_weights(H, seed=5)
        arrays[index] = value
        model.load_weights(*arrays)
    return load


def poisoned_load(index, position, value, dtype=None):
    """Loads random weights whose array `index` holds `value` at `position`."""
    def load(model):
        arrays = random_weights(H, seed=5)
        array = arrays[index].astype(dtype or arrays[index].dtype)
        array[position] = value
        arrays[index] = array
        model.load_weights(*arrays)
    return load


def poisoned_embed(position, value):
    def load(model):
        table = np.zeros((256, 3 * H), np.float32)
        table[position] = value
        model.load_embed(table)
    return load


@pytest.mark.parametrize(
    "load, error, message",
    [
        (bad_load(2, np.zeros((3 * H, 1), np.float32)), ValueError,
         r"^array has incorrect number of dimensions: 2; expected 1$"),
        (bad_load(6, np.zeros(256 * H, np.float32)), IndexError, r"^invalid axis: 1 \(ndim = 1\)$"),
        (bad_load(0, np.zeros((3 * H, 4), np.float32)), ValueError,
         r"^recurrent_weights must have shape \(24, 8\), got \(24, 4\)$"),
        (bad_load(3, np.zeros((H, H, 1), np.float32)), ValueError,
         r"^out1_weights must have shape \(8, 8\), got \(8, 8, 1\)$"),
        (bad_load(7, np.zeros((256, H - 4), np.int32)), ValueError,
         r"^out2_mask must have shape \(256, 8\), got \(256, 4\)$"),
        (bad_load(4, np.zeros(H * H, np.int32)), ValueError,
         r"^out1_mask must have shape \(8, 8\), got \(64,\)$"),
        (bad_load(8, np.zeros(257, np.float32)), ValueError,
         r"^out2_bias must have at most 256 entries, got 257$"),
        (lambda m: m.load_embed(np.zeros((255, 3 * H), np.float32)), ValueError,
         r"^embedding table must have at least 256 rows and 24 columns, got \(255, 24\)$"),
        (lambda m: m.load_embed(np.zeros(3 * H, np.float32)), ValueError,
         r"^array has incorrect number of dimensions: 1; expected 2$"),
        (poisoned_load(0, (1, 2), np.nan), ValueError, r"^recurrent_weights must be finite, got nan at \(1, 2\)$"),
        (poisoned_load(3, (0, 0), -np.inf), ValueError, r"^out1_weights must be finite, got -inf at \(0, 0\)$"),
        (poisoned_load(8, 255, np.inf), ValueError, r"^out2_bias must be finite, got inf at 255$"),
        (poisoned_embed((255, 3 * H - 1), np.nan), ValueError,
         r"^embedding table must be finite, got nan at \(255, 23\)$"),
        (poisoned_load(1, (0, 3), 2), ValueError, r"^recurrent_mask must hold only 0 and 1, got 2 at \(0, 3\)$"),
        (poisoned_load(4, (2, 1), -1), ValueError, r"^out1_mask must hold only 0 and 1, got -1 at \(2, 1\)$"),
        (poisoned_load(7, (5, 6), 0.9, np.float64), ValueError,
         r"^out2_mask must hold only 0 and 1, got 0.9 at \(5, 6\)$"),
        (poisoned_load(7, (0, 1), np.nan, np.float32), ValueError,
         r"^out2_mask must hold only 0 and 1, got nan at \(0, 1\)$"),
        (poisoned_load(1, (9, 2), 2**40, np.int64), ValueError,
         r"^recurrent_mask must hold only 0 and 1, got 1099511627776 at \(9, 2\)$"),
    ],
    ids=["bias_rank", "weights_rank", "weights_width", "weights_3d", "mask_width", "mask_1d",
         "bias_too_long", "embed_rows", "embed_rank", "nan_weight", "infinite_weight",
         "infinite_bias", "nan_embedding", "mask_of_two", "negative_mask", "fractional_mask",
         "nan_mask", "mask_wrapping_in_int32"],
)
def test_rejected_loads_leave_the_model_unchanged(load, error, message):
    model, twin = loaded(), loaded()
    with pytest.raises(error, match=message):
        load(model)
    f = features(4)
    assert model.inference(f, 1.0) == twin.inference(f, 1.0)


@pytest.mark.parametrize(
    "environment, present, absent",
    [
        ({}, [], ["avx2 flag=", "tid=0"]),
        ({"GLOG_v": "2"}, ["avx2 flag=1 512=", "tid=0 num rows=6 work=", "total rows=6 total work="], []),
        ({"GLOG_vmodule": "thread_bounds=2"}, ["tid=0 num rows=64 work="], ["avx2 flag="]),
        ({"GLOG_v": "2", "GLOG_minloglevel": "1"}, [], ["avx2 flag=", "tid=0"]),
    ],
    ids=["quiet", "verbose", "vmodule", "minloglevel"],
)
def test_log_lines_follow_the_glog_environment(environment, present, absent):
    env = {k: v for k, v in os.environ.items() if not k.startswith("GLOG_")}
    env.update(environment)
    result = subprocess.run([sys.executable, "-c", "import tavrel_mod; tavrel_mod.Tavrel(8, 1)"],
                            env=env, capture_output=True, text=True, check=True)
    for text in present:
        assert text in result.stderr
    for text in absent:
        assert text not in result.stderr
