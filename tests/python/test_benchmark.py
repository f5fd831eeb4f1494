"""The throughput benchmark: its NumPy baseline is the model's network, and its
report line says what it measured."""

import re

import numpy as np
import pytest

import tavrel_mod
from tavrel import benchmark, reference


@pytest.mark.parametrize("hidden", [4, 16, 64], ids=lambda h: f"H={h}")
def test_block_sparse_layer_matches_dense_product(hidden):
    # Small H leaves many block rows without blocks; they must give the bias.
    arrays = reference.random_model(hidden)
    rng = np.random.default_rng(7)
    for name in ("recurrent", "out1", "out2"):
        layer = getattr(arrays, name)
        x = rng.standard_normal(layer.weights.shape[1]).astype(np.float32)
        expected = layer.weights.astype(np.float64) @ x + layer.bias
        got = reference.BlockSparseLayer(layer)(x)
        assert got.dtype == np.float32, name
        np.testing.assert_allclose(got, expected, rtol=0, atol=1e-5, err_msg=name)


@pytest.mark.parametrize("hidden, seed", [(16, 0), (32, 3)], ids=["H=16", "H=32"])
def test_baseline_follows_the_model_at_low_temperature(hidden, seed):
    # Near zero temperature both pick the largest logit, so the draws (from
    # different generators) no longer matter and the two networks must
    # produce the same classes step after step.
    arrays = reference.random_model(hidden, seed)
    features = reference.random_features(hidden, frames=8, seed=seed + 100)
    model = tavrel_mod.Tavrel(hidden, 8)
    model.load_weights(*arrays.weight_args())
    model.load_embed(arrays.embed)
    expected = np.asarray(model.inference(features, 1e-5))
    got = reference.NumpyTavrel(arrays, 8).generate(features, 1e-5)
    mismatches = np.flatnonzero(got != expected)
    assert mismatches.size == 0, f"first different sample: {mismatches[:1]}"
    assert len(set(expected.tolist())) > 1  # the walk went somewhere


LINE = re.compile(
    r"H=16  tavrel_mod (?P<rate>[\d,]+) samples/s  RTF@16kHz (?P<rtf16>[\d.]+)  "
    r"RTF@24kHz (?P<rtf24>[\d.]+)  numpy (?P<numpy>[\d,]+) samples/s  "
    r"speed-up (?P<speedup>[\d.]+)x"
)


def test_main_reports_rates_real_time_factors_and_speed_up(capsys):
    assert benchmark.main(["--hidden", "16", "--seconds", "0.05"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 1, lines
    match = LINE.fullmatch(lines[0])
    assert match, lines[0]
    rate = int(match["rate"].replace(",", ""))
    numpy_rate = int(match["numpy"].replace(",", ""))
    # Real-time factor: generation time over audio time, the sample rate over
    # samples per second.
    assert float(match["rtf16"]) == pytest.approx(16000 / rate, rel=0.01, abs=0.006)
    assert float(match["rtf24"]) == pytest.approx(24000 / rate, rel=0.01, abs=0.006)
    assert float(match["speedup"]) == pytest.approx(rate / numpy_rate, rel=0.01, abs=0.051)


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--hidden", "10"], "positive multiple of 4"),
        (["--hidden", "0"], "positive multiple of 4"),
        (["--hidden", "x"], "must be an integer"),
        (["--seconds", "0"], "time budget must be a positive number"),
        (["--seconds", "inf"], "time budget must be a positive number"),
    ],
    ids=["hidden-not-multiple-of-4", "hidden-zero", "hidden-not-a-number", "seconds-zero",
         "seconds-infinite"],
)
def test_bad_options_are_refused(argv, message, capsys):
    with pytest.raises(SystemExit) as exit_info:
        benchmark.main(argv)
    assert exit_info.value.code == 2
    assert message in capsys.readouterr().err


def test_a_model_file_is_measured_with_its_hidden_size_float_and_compact(tmp_path, capsys,
                                                                        make_arrays):
    from tavrel import modelfile

    weights, embed = make_arrays(16)
    path = tmp_path / "model.npz"
    modelfile.save(path, weights, embed, samples_per_frame=5, sample_rate=8000)
    assert benchmark.main(["--model", str(path), "--seconds", "0.05", "--no-baseline",
                           "--compact"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert [line.split("  ")[:2] for line in lines] == [
        ["H=16", "threads=1 exact batch=1"], ["H=16", "threads=1 exact compact batch=1"]], lines
