"""Training in PyTorch and exact export to the engine: the fused GRU's gradients,
greedy generation of engine and network side by side, teacher-forced logits of
the exported arrays, the nn.GRU converter, pruning, and exact resume."""

import dataclasses
import errno
import os
import pickle
import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from tavrel import audio, modelfile  # noqa: E402
from tavrel.frontend import FrontEnd, PitchFeature, from_audio  # noqa: E402
from tavrel.cli import main  # noqa: E402
from tavrel.training import NetworkConfig, TavrelNet, TrainConfig, export, from_torch_gru  # noqa: E402
from tavrel.training import checkpoint, export_checkpoint, load_network, train  # noqa: E402
from tavrel.training.data import CorpusError  # noqa: E402
from tavrel.training import network  # noqa: E402
from tavrel.training.network import FIRST_PREVIOUS_CLASS, FusedGRU, _reference_gru, gru_step  # noqa: E402
from tavrel.training.network import uses_block_sparse  # noqa: E402
from tavrel_mod import TrainingRecurrence  # noqa: E402
from tavrel.training.train import UNGUARDED_SCRIPT, UNIFORM_LOSS, TrainingError  # noqa: E402
from tavrel.training.train import initial_network, prune_blocks, prune_fraction  # noqa: E402

RATE, HOP = 8000, 40


def write_corpus(directory, seconds=(0.6, 0.5, 0.7, 0.4)):
    """Tiny recordings: a sine, a chirp, noise and a two-tone mix."""
    directory.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(0)
    for i, length in enumerate(seconds):
        t = np.arange(int(length * RATE)) / RATE
        kind = i % 4
        if kind == 0:
            x = 0.5 * np.sin(2 * np.pi * 440 * t)
        elif kind == 1:
            x = 0.4 * np.sin(2 * np.pi * (200 * t + 1500 * t * t))
        elif kind == 2:
            x = 0.2 * rng.standard_normal(t.size)
        else:
            x = 0.3 * np.sin(2 * np.pi * 300 * t) + 0.2 * np.sin(2 * np.pi * 1200 * t)
        audio.write_wav(directory / f"{i:02d}.wav", x, RATE)
    return directory


def tiny_config(tmp_path, **overrides):
    values = dict(corpus=str(write_corpus(tmp_path / "corpus")), output=str(tmp_path / "m.npz"),
                  hidden_size=16, sparsity=0.5, steps=12, batch_size=4, segment_frames=4,
                  eval_every=4, prune_every=2, prune_start=0.0, prune_end=0.5,
                  sample_rate=RATE, hop_length=HOP, n_mels=8, n_fft=None, win_length=None,
                  pre_emphasis=0.0, input_noise=0.0, conditioning_channels=(12,),
                  conditioning_kernels=(3,), held_out=0.25, held_out_segments=8,
                  learning_rate=5e-3, progress=False)
    values.update(overrides)
    return TrainConfig(**values)


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """A tiny model trained briefly with two layers pruned in 4 x 4 blocks and out2
    left dense; its model file, network and the features of a chirp."""
    tmp = tmp_path_factory.mktemp("trained")
    config = tiny_config(tmp, steps=30)
    result = train(config)
    net, frontend = load_network(config.output)
    t = np.arange(int(0.25 * RATE)) / RATE
    chirp = 0.5 * np.sin(2 * np.pi * (150 * t + 3000 * t * t))
    meta = modelfile.read(config.output).metadata
    return config, result, net, from_audio(meta, chirp, RATE)


def numpy_teacher_forced(data, feature_rows, previous):
    """Logits of every step from the model file's arrays alone, step by step in NumPy."""
    rw, rm, rb, w1, m1, b1, w2, m2, b2 = data.weights
    h = data.metadata.hidden_size
    r = data.metadata.samples_per_frame
    sigmoid = lambda v: 1 / (1 + np.exp(-v))  # noqa: E731
    state = np.zeros(h, np.float32)
    logits = []
    for t, prev in enumerate(previous):
        x = data.embed[prev] + feature_rows[t // r]
        a = (rw * rm) @ state + rb
        u = sigmoid(a[:h] + x[:h])
        g = sigmoid(a[h:2 * h] + x[h:2 * h])
        n = np.tanh(g * a[2 * h:] + x[2 * h:])
        state = (1 - u) * state + u * n
        logits.append((w2 * m2) @ np.maximum((w1 * m1) @ state + b1, 0) + b2)
    return np.array(logits, np.float32)


def engine_greedy(path, feature_rows):
    model, _ = modelfile.load(path)
    return model.inference(feature_rows, 0.0)


# --------------------------------------------------------------------------


@pytest.mark.parametrize("steps", [5, 150], ids=["one_chunk", "three_chunks"])
def test_fused_gru_matches_autograd_of_the_plain_recurrence(steps):
    gen = torch.Generator().manual_seed(steps)
    h, batch = 8, 3
    x = torch.randn(steps, batch, 3 * h, dtype=torch.float64, generator=gen, requires_grad=True)
    w = (0.5 * torch.randn(3 * h, h, dtype=torch.float64, generator=gen)).requires_grad_()
    b = torch.randn(3 * h, dtype=torch.float64, generator=gen, requires_grad=True)
    upstream = torch.randn(steps, batch, h, dtype=torch.float64, generator=gen)
    fused = FusedGRU.apply(x, w, b)
    grads = torch.autograd.grad((fused * upstream).sum(), (x, w, b))
    plain = _reference_gru(x, w, b)
    expected = torch.autograd.grad((plain * upstream).sum(), (x, w, b))
    torch.testing.assert_close(fused, plain, rtol=0, atol=1e-12)
    for name, got, want in zip("xwb", grads, expected):
        torch.testing.assert_close(got, want, rtol=1e-10, atol=1e-10, msg=f"gradient of {name}")


def block_pruned(rows, cols, sparsity, gen):
    """A 0/1 mask of 4 x 4 tiles, each kept with probability 1 - sparsity."""
    tiles = (torch.rand(rows // 4, cols // 4, generator=gen) >= sparsity).to(torch.float32)
    return tiles.repeat_interleave(4, 0).repeat_interleave(4, 1)


@pytest.mark.parametrize("h, batch, steps, sparsity", [
    (8, 3, 5, 0.0), (16, 2, 150, 0.5), (32, 1, 70, 0.9), (12, 6, 64, 0.75), (8, 2, 10, 1.0)])
def test_block_sparse_fused_gru_matches_autograd_of_the_plain_recurrence(h, batch, steps, sparsity):
    gen = torch.Generator().manual_seed(h * steps)
    x = torch.randn(steps, batch, 3 * h, generator=gen)
    w = 0.5 * torch.randn(3 * h, h, generator=gen) * block_pruned(3 * h, h, sparsity, gen)
    b = torch.randn(3 * h, generator=gen)
    upstream = torch.randn(steps, batch, h, generator=gen)
    inputs = [t.clone().requires_grad_() for t in (x, w, b)]
    fused = FusedGRU.apply(*inputs, True)
    grads = torch.autograd.grad((fused * upstream).sum(), inputs)
    # The reference in double precision from the same float32 values.
    exact = [t.double().requires_grad_() for t in (x, w, b)]
    plain = _reference_gru(*exact)
    expected = torch.autograd.grad((plain * upstream.double()).sum(), exact)
    torch.testing.assert_close(fused.double(), plain, rtol=0, atol=2e-6)
    for name, got, want in zip("xwb", grads, expected):
        scale = float(want.abs().max()) + 1
        torch.testing.assert_close(got.double(), want, rtol=0, atol=2e-6 * scale,
                                   msg=f"gradient of {name}")


def test_products_run_block_sparse_on_the_cpu_in_single_precision_where_they_pay():
    w = torch.randn(48, 16)
    assert uses_block_sparse(w, 6)
    assert not uses_block_sparse(w.double(), 6)
    assert not uses_block_sparse(torch.empty(48, 16, device="meta"), 6)
    many = network.BLOCK_SPARSE_BATCH + 1
    assert not uses_block_sparse(w, many)
    w[:, 8:] = 0  # two block columns of four hold values
    assert uses_block_sparse(w, many)
    w[0, 8] = 1
    assert not uses_block_sparse(w, many)


@pytest.mark.parametrize("call, error, message", [
    (lambda r, a: r.forward(a["x"], a["a"], a["gates"], a["cand"], np.zeros((5, 2, 4), np.float32)),
     ValueError, r"out must have shape \(5, 2, 8\), got \(5, 2, 4\)"),
    (lambda r, a: r.forward(a["x"][:, :1], a["a"], a["gates"], a["cand"], a["out"]),
     TypeError, "incompatible function arguments"),  # not contiguous
    (lambda r, a: r.forward(a["x"], a["a"].astype(np.float64), a["gates"], a["cand"], a["out"]),
     TypeError, "incompatible function arguments"),
    (lambda r, a: r.forward(a["x"], a["a"], a["gates"], a["cand"], a["read_only"]),
     ValueError, "not writeable"),
    (lambda r, a: r.backward(a["out"], a["out"], a["out"], a["out"][0], a["x"], a["out"]),
     ValueError, r"coeff must have shape \(5, 2, 3, 8\), got \(5, 2, 8\)"),
    (lambda r, a: TrainingRecurrence.__new__(TrainingRecurrence).forward(
        a["x"], a["a"], a["gates"], a["cand"], a["out"]), TypeError, "never initialised"),
    (lambda r, a: TrainingRecurrence(np.zeros((18, 6), np.float32), np.zeros(18, np.float32)),
     ValueError, "hidden size must be a positive multiple of 4, got 6"),
    (lambda r, a: TrainingRecurrence(np.zeros((24, 8), np.float32), np.zeros(8, np.float32)),
     ValueError, r"bias must have shape \(24,\), got \(8,\)"),
])
def test_the_recurrence_refuses_arrays_it_cannot_read_or_write_in_place(call, error, message):
    h, steps, batch = 8, 5, 2
    recurrence = TrainingRecurrence(np.ones((3 * h, h), np.float32), np.zeros(3 * h, np.float32))
    arrays = {name: np.zeros((steps, batch, width), np.float32) for name, width in
              [("x", 3 * h), ("a", 3 * h), ("gates", 2 * h), ("cand", h), ("out", h)]}
    arrays["read_only"] = np.zeros((steps, batch, h), np.float32)
    arrays["read_only"].flags.writeable = False
    with pytest.raises(error, match=message):
        call(recurrence, arrays)


def test_exported_file_holds_pruned_blocks_one_dense_layer_and_the_front_end(trained):
    config, result, net, _ = trained
    data = modelfile.read(config.output)
    assert data.metadata.format_version == 2
    assert data.metadata.frontend.hop_length == HOP and data.metadata.sample_rate == RATE
    for layer, expected in [("recurrent", 0.5), ("out1", 0.5), ("out2", 0.0)]:
        weights, mask, _ = data.layer(layer)
        assert modelfile.block_shape(mask) == (4, 4), layer
        assert modelfile.sparsity(mask) == pytest.approx(expected, abs=1 / 16), layer
        assert np.all(weights[mask == 0] == 0), layer
    assert np.isfinite(result.held_out_loss) and result.steps == 30


def test_teacher_forced_logits_of_the_exported_arrays_match_pytorch(trained):
    config, _, net, rows = trained
    data = modelfile.read(config.output)
    rng = np.random.default_rng(3)
    frames = 6
    previous = np.concatenate([[FIRST_PREVIOUS_CLASS], rng.integers(0, 256, frames * HOP - 1)])
    with torch.no_grad():
        expected = net(torch.from_numpy(previous)[None], torch.from_numpy(rows[None, :frames]),
                       HOP)[:, 0].numpy()
    got = numpy_teacher_forced(data, rows[:frames], previous)
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-5)


def test_conditioning_of_the_toolkit_matches_the_network(trained):
    config, _, net, _ = trained
    meta = modelfile.read(config.output).metadata
    frames = np.random.default_rng(4).standard_normal((9, meta.frontend.n_mels)).astype(np.float32)
    with torch.no_grad():
        expected = net.conditioning(torch.from_numpy(frames[None]))[0].numpy()
    np.testing.assert_allclose(meta.conditioning(frames), expected, rtol=0, atol=1e-5)


def test_engine_greedy_generation_agrees_with_the_pytorch_loop(trained):
    config, _, net, rows = trained
    expected = net.greedy(torch.from_numpy(rows), HOP)
    got = engine_greedy(config.output, rows)
    assert len(got) == len(expected) >= 300
    first_difference = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), None)
    assert first_difference is None, f"first differing sample {first_difference}"
    assert len(set(got)) > 1  # a generation that moves, not one class repeated


def replayed_sampling(net, feature_rows, samples_per_frame):
    """The classes the engine draws at temperature 1 from a fresh model, with its
    generator (MINSTD from state 1, u = (state - 1) / 2^31) and its walk over the
    running sum of exp(logit - max) replayed on PyTorch's logits."""
    w = net.masked_weight("recurrent")
    rows = torch.from_numpy(feature_rows)
    state, hidden, previous, classes = 1, torch.zeros(net.hidden_size), FIRST_PREVIOUS_CLASS, []
    with torch.no_grad():
        for t in range(rows.shape[0] * samples_per_frame):
            state = 48271 * state % (2**31 - 1)
            u = np.float32(min((state - 1) / 2**31, 0.99999994))
            x = net.embed[previous] + rows[t // samples_per_frame]
            hidden = gru_step(hidden, x, w, net.recurrent_bias)
            logits = net.output(hidden).numpy()
            running = np.cumsum(np.exp(logits - logits.max()), dtype=np.float32)
            reached = np.flatnonzero(running >= running[-1] * u)
            previous = int(reached[0]) if reached.size else 255
            classes.append(previous)
    return classes


def test_engine_sampling_agrees_with_pytorch_given_the_engines_draws(trained):
    config, _, net, rows = trained
    expected = replayed_sampling(net, rows, HOP)
    model, _ = modelfile.load(config.output)
    got = model.inference(rows, 1.0)
    first_difference = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), None)
    assert first_difference is None, f"first differing sample {first_difference}"
    assert len(set(got)) > 20


class PlainVocoder(torch.nn.Module):
    """A vocoder written with torch.nn.GRU, as people who have one wrote it."""

    def __init__(self, hidden=12, embedding=6, inputs=5, channels=7):
        super().__init__()
        self.embedding = torch.nn.Embedding(256, embedding)
        self.conditioning = torch.nn.ModuleList([torch.nn.Conv1d(inputs, channels, 3, padding=1)])
        self.gru = torch.nn.GRU(embedding + channels, hidden)
        self.out1 = torch.nn.Linear(hidden, hidden)
        self.out2 = torch.nn.Linear(hidden, 256)

    @torch.no_grad()
    def greedy(self, frames, samples_per_frame):
        cond = frames.t()[None]
        for conv in self.conditioning:
            cond = torch.tanh(conv(cond))
        cond = cond[0].t()
        state = torch.zeros(1, 1, self.gru.hidden_size)
        previous, out = FIRST_PREVIOUS_CLASS, []
        for t in range(frames.shape[0] * samples_per_frame):
            x = torch.cat([self.embedding.weight[previous], cond[t // samples_per_frame]])
            y, state = self.gru(x[None, None], state)
            previous = int(torch.argmax(self.out2(torch.relu(self.out1(y[0, 0])))))
            out.append(previous)
        return out


def test_converted_torch_gru_network_generates_what_it_did(tmp_path):
    torch.manual_seed(5)
    plain = PlainVocoder()
    with torch.no_grad():  # outputs spread wide enough that greedy choices move
        plain.out2.weight.mul_(8)
    frames = torch.randn(8, 5)
    expected = plain.greedy(frames, 20)
    net = from_torch_gru(plain.gru, plain.embedding, plain.out1, plain.out2, plain.conditioning)
    rows = net.conditioning(frames[None])[0].detach()
    assert net.greedy(rows, 20) == expected
    front = FrontEnd.create(RATE, 20, n_mels=5)
    export(net, tmp_path / "converted.npz", front)
    meta = modelfile.read(tmp_path / "converted.npz").metadata
    engine_rows = meta.conditioning(frames.numpy())
    assert engine_greedy(tmp_path / "converted.npz", engine_rows) == expected
    assert len(set(expected)) > 1


def test_converter_refuses_what_it_cannot_express():
    with pytest.raises(ValueError, match="one-layer"):
        from_torch_gru(torch.nn.GRU(10, 8, num_layers=2), torch.nn.Embedding(256, 4),
                       torch.nn.Linear(8, 8), torch.nn.Linear(8, 256))


@pytest.mark.parametrize("step, expected", [(0, 0.0), (9, 0.0), (10, 0.0), (20, 0.8 * (1 - 0.5 ** 3)),
                                            (30, 0.8), (99, 0.8)],
                         ids=["start", "before", "first", "half", "end", "after"])
def test_prune_schedule_is_cubic_between_its_ends(step, expected):
    assert prune_fraction(step, 100, 0.8, 0.1, 0.3) == pytest.approx(expected)


def test_block_pruning_keeps_the_strongest_blocks_and_never_revives_one():
    net = TavrelNet(NetworkConfig(8, 4, (), ()))
    with torch.no_grad():
        net.out1_weight.copy_(torch.arange(64, dtype=torch.float32).view(8, 8) - 20)
    prune_blocks(net, "out1", 0.5)
    mask = net.out1_mask.numpy()
    assert modelfile.block_shape(mask) == (4, 4)
    np.testing.assert_array_equal(mask[::4, ::4], [[0, 0], [1, 1]])
    with torch.no_grad():  # the pruned blocks grow large: they stay pruned
        net.out1_weight[:4] = 1000
    prune_blocks(net, "out1", 0.75)
    np.testing.assert_array_equal(net.out1_mask.numpy()[::4, ::4], [[0, 0], [0, 1]])


@pytest.mark.parametrize("input_noise", [0.0, 2.0], ids=["clean", "noisy_input"])
def test_resumed_training_ends_in_the_state_of_an_uninterrupted_run(tmp_path, input_noise):
    whole = tiny_config(tmp_path / "a", steps=10, input_noise=input_noise)
    train(whole)
    first = tiny_config(tmp_path / "b", steps=10, stop_after=6, input_noise=input_noise)
    assert train(first).steps == 6
    resumed = train(tiny_config(tmp_path / "b", steps=10, resume=True, input_noise=input_noise))
    assert resumed.steps == 10
    a = torch.load(whole.output + ".ckpt", weights_only=True)
    b = torch.load(first.output + ".ckpt", weights_only=True)
    for key, value in a["model"].items():
        torch.testing.assert_close(b["model"][key], value, rtol=0, atol=0, msg=key)
    held_out = {s: loss for s, _, loss in b["history"]}  # the stopped run measured step 6 too
    assert [(s, loss) for s, _, loss in a["history"]] == [(s, held_out[s]) for s, _, _ in a["history"]]
    assert a["rng"][0]["numpy"] == b["rng"][0]["numpy"]
    export_checkpoint(first.output + ".ckpt", tmp_path / "from_checkpoint.npz")
    left, right = modelfile.read(whole.output), modelfile.read(first.output)
    again = modelfile.read(tmp_path / "from_checkpoint.npz")
    assert again.metadata == right.metadata
    for x, y, z in zip(left.weights + (left.embed,), right.weights + (right.embed,),
                       again.weights + (again.embed,)):
        np.testing.assert_array_equal(x, y)
        np.testing.assert_array_equal(y, z)


@pytest.mark.parametrize("make, message", [
    (lambda d: None, "no audio files"),
    (lambda d: (d / "notes.txt").write_text("not audio"), "no audio files"),
], ids=["empty", "no_audio_suffix"])
def test_corpus_without_audio_is_one_clear_error(tmp_path, make, message):
    corpus = tmp_path / "corpus"
    corpus.mkdir()
    make(corpus)
    with pytest.raises(CorpusError, match=message):
        train(TrainConfig(corpus=str(corpus), output=str(tmp_path / "m.npz"), progress=False))
    assert not (tmp_path / "m.npz").exists()


def recordings(*frames):
    from tavrel.training.data import Recording

    return [Recording(str(i), np.full(f * HOP, i, np.uint8), np.full((f, 2), i, np.float32))
            for i, f in enumerate(frames)]


@pytest.mark.parametrize("frames, held_out, kept, held", [
    ((5, 5, 5, 5, 5), 0.5, ["0", "2", "4"], ["1", "3"]),
    ((5, 5, 5), 0.1, ["0", "1"], ["2"]),
], ids=["every_second", "fewer_than_ten_hold_out_the_last"])
def test_split_holds_out_every_kth_recording(frames, held_out, kept, held):
    from tavrel.training.data import split

    train_set, held_set = split(recordings(*frames), held_out, HOP)
    assert [r.name for r in train_set] == kept and [r.name for r in held_set] == held


def test_split_cuts_a_single_recording_at_a_frame_boundary():
    from tavrel.training.data import split

    (train_part,), (held_part,) = split(recordings(20), 0.1, HOP)
    assert train_part.frames.shape[0] == 18 and train_part.classes.size == 18 * HOP
    assert held_part.frames.shape[0] == 2 and held_part.classes.size == 2 * HOP


def test_input_noise_perturbs_only_the_previous_samples_by_rounded_clipped_noise():
    from tavrel.training.data import Recording, SegmentSampler

    class Identity:
        hop_length = HOP

        def normalise(self, frames):
            return frames

    ramp = np.arange(40 * HOP) % 256  # every class, the clipped ends included
    sampler = SegmentSampler([Recording("ramp", ramp.astype(np.uint8), np.zeros((40, 2), np.float32))],
                             Identity(), frames=4, context=1)
    clean = sampler.batch(np.random.default_rng(5), 64)
    noisy = sampler.batch(np.random.default_rng(5), 64, input_noise=3.0)
    np.testing.assert_array_equal(noisy.targets, clean.targets)
    np.testing.assert_array_equal(noisy.frames, clean.frames)
    np.testing.assert_array_equal(clean.previous[:, 1:], clean.targets[:, :-1])
    assert noisy.previous.min() == 0 and noisy.previous.max() == 255
    inside = (clean.previous >= 16) & (clean.previous < 240)
    offsets = (noisy.previous - clean.previous)[inside]
    assert abs(offsets.mean()) < 0.1 and abs(offsets.std() - 3.0) < 0.1


def test_resuming_on_another_corpus_is_refused(tmp_path):
    config = tiny_config(tmp_path, steps=2)
    train(config)
    audio.write_wav(tmp_path / "corpus" / "new.wav", np.zeros(RATE, np.float32), RATE)
    with pytest.raises(ValueError, match=r"m.npz.ckpt: was made on another corpus \(4 files, this one has 5\)"):
        train(tiny_config(tmp_path, steps=4, resume=True))


@pytest.mark.parametrize("pitch", [False, True], ids=["log_mel_only", "with_pitch"])
def test_the_training_pipeline_sees_exactly_the_features_of_from_audio(tmp_path, pitch):
    from tavrel.training.train import _prepare

    config = tiny_config(tmp_path, steps=2, pitch=pitch)
    train(config)
    meta = modelfile.read(config.output).metadata
    assert (meta.frontend.pitch is not None) == pitch
    assert meta.conditioning.input_width == meta.frontend.inputs == 8 + (2 if pitch else 0)
    corpus = _prepare(config)  # what the workers train on
    assert corpus.frontend == meta.frontend
    chirp = corpus.train[1]
    assert chirp.name.endswith("01.wav")
    trained_on = meta.conditioning(corpus.frontend.normalise(chirp.frames))
    inferred = from_audio(meta, audio.audio_for(RATE, chirp.name), RATE)
    np.testing.assert_array_equal(trained_on, inferred)


def test_training_on_block_sparse_products_ends_where_the_dense_products_do(tmp_path, monkeypatch):
    built = []
    monkeypatch.setattr(network, "TrainingRecurrence",
                        lambda *arrays: built.append(1) or TrainingRecurrence(*arrays))
    weights, recurrences = {}, {}
    for bound, path in [(1 << 20, "block-sparse"), (-1, "dense")]:
        monkeypatch.setattr(network, "BLOCK_SPARSE_BATCH", bound)
        monkeypatch.setattr(network, "BLOCK_SPARSE_DENSITY", bound)
        config = tiny_config(tmp_path / path, steps=8)
        train(config)
        weights[path] = load_network(config.output)[0].state_dict()
        recurrences[path] = len(built)
        built.clear()
    assert recurrences["block-sparse"] > 0 and recurrences["dense"] == 0
    for name, value in weights["block-sparse"].items():
        torch.testing.assert_close(value, weights["dense"][name], rtol=0, atol=1e-4, msg=name)


def test_two_workers_train_in_step_and_export(tmp_path):
    result = train(tiny_config(tmp_path, steps=4, workers=2, threads=2))
    assert result.steps == 4 and np.isfinite(result.held_out_loss)
    assert modelfile.read(tmp_path / "m.npz").metadata.format_version == 2


def test_a_script_without_the_main_guard_is_told_what_to_add_instead_of_hanging(tmp_path):
    # A script without the __main__ guard: every spawned worker runs it again and
    # dies while starting, before it has read what it was sent. A corpus larger
    # than a pipe's buffer once left the parent blocked on sending it.
    config = tiny_config(tmp_path, steps=2, workers=2, threads=2,
                         corpus=str(write_corpus(tmp_path / "long", seconds=(0.6, 0.5, 0.7, 8.0))))
    script = tmp_path / "unguarded.py"
    script.write_text("from tavrel.training import TrainConfig, train\n"
                      f"train(TrainConfig(**{dataclasses.asdict(config)!r}))\n")
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                         timeout=240, cwd=tmp_path)
    assert run.returncode != 0
    assert run.stderr.splitlines()[-1] == f"tavrel.training.train.TrainingError: {UNGUARDED_SCRIPT}"
    assert 'if __name__ == "__main__":' in UNGUARDED_SCRIPT


def test_a_corpus_shorter_than_one_segment_is_one_clear_error(tmp_path):
    with pytest.raises(CorpusError, match=r"no training recording is as long as one segment "
                                          r"\(200 frames, 8000 samples\)"):
        train(tiny_config(tmp_path, segment_frames=200))


@pytest.mark.parametrize("change, message", [
    ({"hidden_size": 10}, "hidden size must be a positive multiple of 4, got 10"),
    ({"sparsity": 1.0}, r"sparsity must lie in \[0, 1\), got 1.0"),
    ({"conditioning_kernels": (2,)}, r"conditioning kernels must be odd, got \(2,\)"),
    ({"steps": 0}, "steps must be at least 1, got 0"),
    ({"input_noise": -1.0}, r"input noise must lie in \[0, 64\] classes, got -1.0"),
    ({"batch_size": 0}, r"batch_size must lie in 1\.\.1048576, got 0"),
    ({"batch_size": 2.5}, "batch_size must be an integer, got 2.5"),
    ({"segment_frames": 0}, r"segment_frames must lie in 1\.\.1048576, got 0"),
    ({"n_mels": 0}, r"n_mels must lie in 1\.\.1024, got 0"),
    ({"minutes": -1.0}, r"minutes must lie in \(0, inf\), got -1.0"),
    ({"minutes": float("nan")}, r"minutes must lie in \(0, inf\), got nan"),
    ({"prune_every": 0}, "prune_every must be at least 1, got 0"),
    ({"eval_every": 0}, "eval_every must be at least 1, got 0"),
    ({"seed": -1}, r"seed must lie in 0\.\.4294967295, got -1"),
    ({"sample_rate": 1}, r"sample_rate must lie in 4000\.\.192000, got 1"),
    ({"hop_length": 0}, r"hop_length must lie in 1\.\.16384, got 0"),
    ({"learning_rate": 0.0}, r"learning_rate must lie in \(0, inf\), got 0.0"),
    ({"checkpoint_minutes": -1.0}, r"checkpoint_minutes must lie in \[0, inf\], got -1.0"),
    ({"held_out": 1.0}, r"held_out must lie in \(0, 1\), got 1.0"),
    ({"prune_start": 0.7, "prune_end": 0.5}, r"prune_start \(0.7\) must not come after prune_end"),
    ({"pruned_layers": ("out3",)}, r"pruned_layers must be distinct layers of recurrent, out1, "
                                   r"out2, got \('out3',\)"),
    ({"f_max": 5000.0}, r"need 0 <= f_min < f_max <= sample_rate / 2, got f_min 0.0, f_max 5000.0"),
    ({"workers": 0}, r"workers must lie in 1\.\.1024, got 0"),
], ids=["hidden_size", "sparsity", "even_kernel", "no_steps", "negative_input_noise", "no_batch",
        "fractional_batch", "no_segment_frames", "no_mel_bands", "negative_minutes", "nan_minutes",
        "never_prune", "never_evaluate", "negative_seed", "rate_of_1_hz", "no_hop",
        "no_learning_rate", "negative_checkpoint_minutes", "all_held_out", "pruning_ends_first",
        "unknown_layer", "f_max_above_nyquist", "no_workers"])
def test_settings_out_of_range_are_refused_before_reading_the_corpus(tmp_path, change, message):
    with pytest.raises(ValueError, match=message):
        train(tiny_config(tmp_path, corpus=str(tmp_path / "absent"), **change))


@pytest.mark.parametrize("option, message", [
    ("--batch=0", "batch_size must lie in 1..1048576, got 0"),
    ("--segment-frames=0", "segment_frames must lie in 1..1048576, got 0"),
    ("--n-mels=0", "n_mels must lie in 1..1024, got 0"),
    ("--minutes=-1", "minutes must lie in (0, inf), got -1.0"),
    ("--checkpoint-minutes=nan", "checkpoint_minutes must lie in [0, inf], got nan"),
], ids=["batch", "segment_frames", "n_mels", "minutes", "checkpoint_minutes"])
def test_train_command_refuses_settings_out_of_range_in_one_line(tmp_path, capsys, option, message):
    corpus = write_corpus(tmp_path / "corpus")
    assert main(["train", str(corpus), "-o", str(tmp_path / "m.npz"), option]) == 1
    assert capsys.readouterr().err == f"tavrel: error: {message}\n"
    assert sorted(os.listdir(tmp_path)) == ["corpus"]


def spoil(corpus):
    """Two files that cannot be trained on beside the good ones: one holding a
    NaN, one that is no audio. What they are said to be."""
    import soundfile

    bad = np.zeros(RATE // 2, np.float32)
    bad[100] = np.nan
    soundfile.write(corpus / "02b.wav", bad, RATE, subtype="FLOAT")
    (corpus / "03b.wav").write_bytes(b"RIFF, but nothing more")
    return [f"  {corpus}/02b.wav: sample 100 is nan; audio samples must be finite",
            f"  {corpus}/03b.wav: "]


def test_unreadable_recordings_are_skipped_counted_and_named(tmp_path, capsys):
    config = tiny_config(tmp_path, steps=2)
    reasons = spoil(tmp_path / "corpus")
    train(config)
    lines = capsys.readouterr().err.splitlines()
    start = lines.index(f"{config.corpus}: skipped 2 of 6 audio files, which cannot be read:")
    for line, reason in zip(lines[start + 1:start + 3], reasons):
        assert line.startswith(reason), line
    assert len(checkpoint.load(config.output + ".ckpt")["files"]) == 4


def test_a_corpus_of_unreadable_recordings_is_one_clear_error(tmp_path):
    corpus = tmp_path / "unreadable"
    corpus.mkdir()
    reasons = spoil(corpus)
    config = tiny_config(tmp_path, corpus=str(corpus))
    with pytest.raises(CorpusError, match=re.escape(
            f"none of the 2 audio files could be read; the first: {reasons[0].strip()}")):
        train(config)
    assert not os.path.exists(config.output)


# --------------------------------------------------------------------------
# Checkpoints: plain values and tensors only, refused unless complete, converted
# from the earlier (pickled) form, compared with the settings asked for


class MakesAMarker:
    """A pickle that creates a file when it is unpickled."""

    def __init__(self, marker):
        self.marker = str(marker)

    def __reduce__(self):
        return (open, (self.marker, "w"))


def write_payload(path, marker, form):
    if form == "torch_save":  # the earlier form of checkpoint, with one object too many
        torch.save({"version": 1, "step": 1, "model": {}, "frontend": MakesAMarker(marker)}, path)
    else:
        with open(path, "wb") as file:
            pickle.dump(MakesAMarker(marker), file)


def refused(command, config, payload):
    """Runs `command` on the checkpoint `payload`; its exit status and message."""
    if command == "train_resume":
        code = main(["train", config.corpus, "-o", config.output, "--resume", "--checkpoint",
                     str(payload), "--hidden", "16"])
    elif command == "convert_checkpoint":
        code = main(["convert-checkpoint", str(payload), str(payload) + ".new"])
    else:
        with pytest.raises(checkpoint.CheckpointError) as raised:
            export_checkpoint(str(payload), config.output)
        return 1, f"tavrel: error: {raised.value}\n"
    return code, None


@pytest.mark.parametrize("form", ["torch_save", "plain_pickle"])
@pytest.mark.parametrize("command", ["train_resume", "export_checkpoint", "convert_checkpoint"])
def test_a_checkpoint_that_would_run_code_is_refused_unrun(tmp_path, capsys, command, form):
    config = tiny_config(tmp_path)
    marker, payload = tmp_path / "marker", tmp_path / "evil.ckpt"
    write_payload(payload, marker, form)
    code, message = refused(command, config, payload)
    message = message or capsys.readouterr().err
    assert code == 1
    assert message == f"tavrel: error: {payload}: not a tavrel training checkpoint\n"
    assert not marker.exists()
    assert sorted(os.listdir(tmp_path)) == ["corpus", "evil.ckpt"]


def earlier_form(state, monkeypatch):
    """A checkpoint as the earlier version wrote it: a pickle of NumPy arrays
    and the front end's PitchFeature (of the module it was in then) beside the
    tensors, at version 1."""
    earlier = type(sys)("tavrel.features")
    earlier.PitchFeature = PitchFeature
    monkeypatch.setitem(sys.modules, "tavrel.features", earlier)
    monkeypatch.setattr(PitchFeature, "__module__", "tavrel.features")

    def arrays(fields):
        return {key: value.numpy() if isinstance(value, torch.Tensor) else value
                for key, value in fields.items()}

    front = arrays(state["frontend"])
    if front["pitch"] is not None:
        front["pitch"] = PitchFeature(**arrays(front["pitch"]))
    old = {key: value for key, value in state.items() if key not in ("format", "version")}
    return {"version": 1, **old, "frontend": front}


@pytest.mark.parametrize("pitch", [False, True], ids=["log_mel_only", "with_pitch"])
def test_a_checkpoint_of_the_earlier_form_is_refused_converted_and_resumes_exactly(tmp_path, capsys,
                                                                                    monkeypatch,
                                                                                    pitch):
    whole = tiny_config(tmp_path / "a", steps=10, pitch=pitch)
    train(whole)
    first = tiny_config(tmp_path / "b", steps=10, stop_after=6, pitch=pitch)
    train(first)
    old, new = first.output + ".old", first.output + ".ckpt"
    with monkeypatch.context() as patch:
        torch.save(earlier_form(checkpoint.load(new), patch), old)
    os.unlink(new)
    with pytest.raises(checkpoint.CheckpointError, match=re.escape(
            f"{old}: a training checkpoint of the earlier form, which held pickled objects and is "
            f"no longer read; convert it with: tavrel convert-checkpoint {old} NEW.ckpt")):
        train(dataclasses.replace(first, stop_after=None, resume=True, checkpoint=old))
    assert main(["convert-checkpoint", old, new]) == 0
    assert capsys.readouterr().out == f"{new}: the checkpoint {old} in the current form\n"
    train(dataclasses.replace(first, stop_after=None, resume=True))
    a, b = torch.load(whole.output + ".ckpt", weights_only=True), checkpoint.load(new)
    assert b["step"] == 10
    for key, value in a["model"].items():
        torch.testing.assert_close(b["model"][key], value, rtol=0, atol=0, msg=key)
    assert modelfile.read(first.output).metadata == modelfile.read(whole.output).metadata


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    """A checkpoint of a short run, as `checkpoint.load` returns it."""
    config = tiny_config(tmp_path_factory.mktemp("stored"), steps=2)
    train(config)
    return checkpoint.load(config.output + ".ckpt")


def without(mapping, key):
    return {k: v for k, v in mapping.items() if k != key}


@pytest.mark.parametrize("damage, message", [
    (lambda s: [s], "not a tavrel training checkpoint"),
    (lambda s: {**s, "format": "another-checkpoint"}, "not a tavrel training checkpoint"),
    (lambda s: without(s, "optimizer"), "not a tavrel training checkpoint"),
    (lambda s: {**s, "step": "6"}, "not a tavrel training checkpoint"),
    (lambda s: {**s, "model": {"embed": np.zeros(3)}}, "not a tavrel training checkpoint"),
    (lambda s: {**s, "network": {**s["network"], "hidden_size": 10}},
     "not a tavrel training checkpoint"),
    (lambda s: {**s, "frontend": without(s["frontend"], "window")},
     "not a tavrel training checkpoint"),
    (lambda s: {**s, "version": 3}, "a tavrel training checkpoint of version 3; this version "
                                    "reads version 2"),
], ids=["not_a_dict", "other_format", "member_missing", "member_of_another_type",
        "model_not_tensors", "network_that_cannot_be", "front_end_incomplete", "later_version"])
def test_a_checkpoint_without_its_structure_is_refused(tmp_path, stored, damage, message):
    path = tmp_path / "damaged.ckpt"
    torch.save(damage(stored), path)
    with pytest.raises(checkpoint.CheckpointError, match=re.escape(f"{path}: {message}")):
        checkpoint.load(str(path))


@pytest.mark.parametrize("contents", [b"", b"PK\x03\x04 a cut zip"], ids=["empty", "cut"])
def test_a_file_that_is_no_checkpoint_is_refused(tmp_path, contents):
    path = tmp_path / "x.ckpt"
    path.write_bytes(contents)
    with pytest.raises(checkpoint.CheckpointError, match="not a tavrel training checkpoint"):
        checkpoint.load(str(path))


def test_a_written_checkpoint_holds_only_plain_values_and_tensors(stored):
    def kinds(value):
        if isinstance(value, dict):
            return set().union(*map(kinds, value.keys()), *map(kinds, value.values()))
        if isinstance(value, (list, tuple)):
            return set().union(*map(kinds, value)) | {type(value)}
        return {type(value)}

    assert kinds(stored) <= {dict, list, tuple, str, int, float, bool, type(None), torch.Tensor}
    assert (stored["format"], stored["version"]) == ("tavrel-checkpoint", 2)


@pytest.mark.parametrize("change, corpus_change, message", [
    ({"hop_length": 80, "pre_emphasis": 0.5}, None,
     "was made with other settings: hop_length 40 (now 80), pre_emphasis 0.0 (now 0.5)"),
    ({"conditioning_channels": (8,), "seed": 3}, None,
     "was made with other settings: seed 0 (now 3), conditioning_channels (12,) (now (8,))"),
    ({}, lambda corpus: audio.write_wav(corpus / "00.wav", np.zeros(RATE // 2), RATE),
     "was made on other audio: the corpus's files have changed since (their normalisation "
     "differs)"),
], ids=["front_end", "network_and_seed", "audio_changed"])
def test_resuming_with_other_settings_is_refused_naming_each(tmp_path, change, corpus_change,
                                                              message):
    config = tiny_config(tmp_path, steps=2)
    train(config)
    if corpus_change is not None:
        corpus_change(tmp_path / "corpus")
    before = modelfile.read(config.output)
    with pytest.raises(checkpoint.CheckpointError,
                       match=re.escape(f"{config.output}.ckpt: {message}")):
        train(dataclasses.replace(config, steps=4, resume=True, **change))
    assert modelfile.read(config.output).metadata == before.metadata


def test_resuming_may_change_only_the_length_resources_and_outputs_of_a_run(tmp_path):
    config = tiny_config(tmp_path, steps=2)
    train(config)
    resumed = train(dataclasses.replace(
        config, steps=4, minutes=3.0, eval_every=1, checkpoint_minutes=0.5, threads=2,
        output=str(tmp_path / "other.npz"), checkpoint=config.output + ".ckpt", resume=True))
    assert resumed.steps == 4 and [s for s, _, _ in resumed.history][-2:] == [3, 4]


# --------------------------------------------------------------------------
# Interrupts and checkpoints that cannot be written


@pytest.mark.parametrize("checkpoint_minutes, failing_step", [(0.0, 3), (1000.0, 6)],
                         ids=["every_step", "at_the_end"])
def test_a_checkpoint_that_cannot_be_written_still_leaves_the_model(
        tmp_path, monkeypatch, checkpoint_minutes, failing_step):
    config = tiny_config(tmp_path, steps=6, stop_after=2)
    train(config)
    kept = (tmp_path / "m.npz.ckpt").read_bytes()

    def full_disk(contents, file):
        file.write(b"part of a checkpoint")
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(checkpoint.torch, "save", full_disk)
    with pytest.raises(TrainingError, match=re.escape(
            f"{config.output}.ckpt: could not write the checkpoint of step {failing_step} (No space "
            f"left on device); the model of that step was written to {config.output}")):
        train(dataclasses.replace(config, stop_after=None, resume=True,
                                  checkpoint_minutes=checkpoint_minutes))
    assert (tmp_path / "m.npz.ckpt").read_bytes() == kept
    assert sorted(os.listdir(tmp_path)) == ["corpus", "m.npz", "m.npz.cache", "m.npz.ckpt"]
    monkeypatch.undo()
    # The model written is the one of that step: the same as an uninterrupted run's.
    reference = tiny_config(tmp_path / "reference", steps=6, stop_after=failing_step)
    train(reference)
    written, expected = modelfile.read(config.output), modelfile.read(reference.output)
    for x, y in zip(written.weights, expected.weights):
        np.testing.assert_array_equal(x, y)


def tavrel_train(corpus, output, *options):
    """The `tavrel train` arguments of a tiny run."""
    return ["train", str(corpus), "-o", str(output), "--hidden", "16", "--sparsity", "0.5",
            "--batch", "4", "--segment-frames", "4", "--sample-rate", str(RATE), "--hop", str(HOP),
            "--n-mels", "8", "--checkpoint-minutes", "1000", *options]


def interrupted(arguments, signum, default_signals, after_steps=3, timeout=120):
    """Runs `tavrel ARGUMENTS` in a process of its own, sends it `signum` once its
    progress bar shows `after_steps` steps; its exit status, its standard error
    and the pids of its child processes while it trained."""
    seen = bytearray()

    def read(stream):
        for chunk in iter(stream.read1, b""):
            seen.extend(chunk)

    with subprocess.Popen([sys.executable, "-m", "tavrel", *arguments], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, preexec_fn=default_signals) as run:
        reader = threading.Thread(target=read, args=(run.stderr,), daemon=True)
        reader.start()
        deadline = time.monotonic() + timeout
        while not any(int(n) >= after_steps for n in re.findall(rb"(\d+)/\d+ \[", bytes(seen))):
            assert run.poll() is None and time.monotonic() < deadline, bytes(seen).decode()
            time.sleep(0.02)
        with open(f"/proc/{run.pid}/task/{run.pid}/children") as file:
            children = [int(pid) for pid in file.read().split()]
        run.send_signal(signum)
        code = run.wait(timeout=timeout)
        reader.join(timeout)
    return code, bytes(seen).decode(), children


def test_sigint_writes_the_checkpoint_and_model_and_resume_ends_as_an_uninterrupted_run(
        tmp_path, capsys, default_signals):
    corpus = write_corpus(tmp_path / "corpus")
    model = tmp_path / "m.npz"
    code, stderr, _ = interrupted(tavrel_train(corpus, model, "--steps", "150"), signal.SIGINT,
                                  default_signals)
    assert code == 130, stderr
    stopped = checkpoint.load(f"{model}.ckpt")
    assert 3 <= stopped["step"] < 150
    assert stderr.endswith(f"stopped at step {stopped['step']}: wrote the checkpoint {model}.ckpt "
                           f"(--resume goes on from it) and the model {model}\ntavrel: interrupted\n")
    export_checkpoint(f"{model}.ckpt", tmp_path / "from_checkpoint.npz")
    written, exported = modelfile.read(model), modelfile.read(tmp_path / "from_checkpoint.npz")
    for x, y in zip(written.weights, exported.weights):
        np.testing.assert_array_equal(x, y)
    assert main(tavrel_train(corpus, model, "--steps", "150", "--resume")) == 0
    assert main(tavrel_train(corpus, tmp_path / "whole.npz", "--steps", "150")) == 0
    capsys.readouterr()
    a, b = checkpoint.load(f"{tmp_path}/whole.npz.ckpt"), checkpoint.load(f"{model}.ckpt")
    for key, value in a["model"].items():
        torch.testing.assert_close(b["model"][key], value, rtol=0, atol=0, msg=key)
    left, right = modelfile.read(tmp_path / "whole.npz"), modelfile.read(model)
    for x, y in zip(left.weights + (left.embed,), right.weights + (right.embed,)):
        np.testing.assert_array_equal(x, y)


def test_sigterm_to_the_main_process_stops_every_worker_which_write_the_checkpoint(
        tmp_path, default_signals):
    corpus = write_corpus(tmp_path / "corpus")
    model = tmp_path / "m.npz"
    code, stderr, children = interrupted(
        tavrel_train(corpus, model, "--steps", "100000", "--workers", "2", "--threads", "2"),
        signal.SIGTERM, default_signals)
    assert code == 143, stderr
    assert len(children) >= 2  # the workers (and multiprocessing's resource tracker)
    stopped = checkpoint.load(f"{model}.ckpt")
    assert stopped["step"] >= 3 and len(stopped["rng"]) == 2
    assert f"stopped at step {stopped['step']}: wrote the checkpoint" in stderr
    assert modelfile.read(model).metadata.hidden_size == 16
    for pid in children:  # every worker has ended with it
        assert not running(pid), pid


def running(pid):
    """Whether process `pid` is there and not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as file:
            return file.read().rsplit(") ", 1)[1][0] != "Z"
    except FileNotFoundError:
        return False


def test_a_pitch_phase_input_trains_exports_and_generates_as_the_network_does(tmp_path):
    config = tiny_config(tmp_path, steps=4, sparsity=0.0, phase_bins=8)
    train(config)
    net, frontend = load_network(config.output)
    assert frontend.phase is not None and frontend.phase.bins == 8
    assert net.phase_embed.shape == (9, 3 * 16)
    with torch.no_grad():  # a table that matters, not the few steps' small one
        net.phase_embed.copy_(torch.from_numpy(
            np.random.default_rng(5).uniform(-1, 1, (9, 48)).astype(np.float32)))
    path = tmp_path / "phase.npz"
    export(net, path, frontend)
    t = np.arange(int(0.2 * RATE)) / RATE
    voice = (0.5 * np.sign(np.sin(2 * np.pi * 140 * t)) * np.exp(-3 * t)).astype(np.float32)
    meta = modelfile.read(path).metadata
    rows = from_audio(meta, voice, RATE)
    phases = frontend.phases(voice)
    model, _ = modelfile.load(path)
    got = model.generate(rows, 0.0, phases=phases)
    expected = net.greedy(torch.from_numpy(rows), HOP, torch.from_numpy(phases.astype(np.int64)))
    np.testing.assert_array_equal(got, expected)
    unvoiced = np.full_like(phases, frontend.phase.bins)
    assert not np.array_equal(model.generate(rows, 0.0, phases=unvoiced), got)
    # The voice's export script checks such a file with its phases, then copies it.
    copy = tmp_path / "copy.npz"
    done = subprocess.run([sys.executable, os.path.join(os.path.dirname(BUNDLED_VOICE), "export.py"),
                           str(path), "-o", str(copy)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "agree on 4000 of 4000" in done.stdout and copy.read_bytes() == path.read_bytes()


# --------------------------------------------------------------------------
# Fine-tuning from a voice, going on with a finished run, what a run says

BUNDLED_VOICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                             "voice", "voice.npz")


def arrays(path):
    data = modelfile.read(path)
    conditioning = [a for layer in data.metadata.conditioning.layers for a in layer]
    return list(data.weights) + [data.embed] + conditioning


def test_fine_tuning_starts_from_the_voices_exact_weights(tmp_path):
    meta = modelfile.read(BUNDLED_VOICE).metadata
    config = TrainConfig(str(tmp_path), str(tmp_path / "m.npz"), init=BUNDLED_VOICE)
    export(initial_network(config, config.network(meta.frontend.inputs)), config.output,
           meta.frontend)
    got_arrays, expected_arrays = arrays(config.output), arrays(BUNDLED_VOICE)
    assert len(got_arrays) == len(expected_arrays) == 16
    for got, expected in zip(got_arrays, expected_arrays):
        assert got.dtype == expected.dtype
        np.testing.assert_array_equal(got, expected)
    assert modelfile.read(config.output).metadata.frontend == meta.frontend


@pytest.fixture(scope="module")
def tiny_voice(tmp_path_factory):
    """A tiny voice, trained on one corpus."""
    config = tiny_config(tmp_path_factory.mktemp("voice"), steps=6)
    train(config)
    return config


def test_a_fine_tuned_run_keeps_the_voices_front_end_and_starts_from_its_loss(tmp_path, tiny_voice):
    corpus = write_corpus(tmp_path / "other", seconds=(0.5, 0.6, 0.4, 0.7))
    config = dataclasses.replace(tiny_voice, corpus=str(corpus), output=str(tmp_path / "tuned.npz"),
                                 init=tiny_voice.output, steps=3, seed=1)
    result = train(config)
    tuned, original = (modelfile.read(path).metadata for path in (config.output, tiny_voice.output))
    assert tuned.frontend == original.frontend  # its normalisation, not the new corpus's
    fresh = train(dataclasses.replace(config, init=None, output=str(tmp_path / "fresh.npz")))
    assert result.history[0][0] == 0 and result.history[0][2] != fresh.history[0][2]
    assert fresh.history[0][2] == pytest.approx(UNIFORM_LOSS, abs=0.1)


@pytest.mark.parametrize("change, message", [
    ({"n_mels": 10}, "n_mels 8 (these settings: 10)"),
    ({"hidden_size": 32, "pre_emphasis": 0.5},
     "hidden_size 16 (these settings: 32), pre_emphasis 0.0 (these settings: 0.5)"),
], ids=["front_end", "network_and_front_end"])
def test_fine_tuning_with_settings_the_voice_was_not_made_with_is_refused(tmp_path, tiny_voice,
                                                                         change, message):
    config = dataclasses.replace(tiny_voice, output=str(tmp_path / "m.npz"),
                                 init=tiny_voice.output, **change)
    with pytest.raises(ValueError, match=re.escape(
            f"{tiny_voice.output}: the voice was made with other settings: {message}")):
        train(config)
    assert os.listdir(tmp_path) == []


def test_resuming_a_finished_run_with_minutes_goes_on_and_with_steps_extends_it(tmp_path, capsys):
    config = tiny_config(tmp_path, steps=4)
    train(config)
    more = train(dataclasses.replace(config, steps=None, minutes=0.05, resume=True))
    assert more.steps > 4 and np.isfinite(more.train_loss) and more.samples_per_second > 0
    state = checkpoint.load(config.output + ".ckpt")
    assert state["step"] == more.steps <= state["total_steps"]  # its new length, measured
    longer = train(dataclasses.replace(config, steps=more.steps + 3, resume=True))
    assert longer.steps == more.steps + 3
    with pytest.raises(ValueError, match=re.escape(
            f"{config.output}.ckpt: the run is at step {longer.steps} already: to go on, steps "
            f"must be more than that, got {longer.steps}")):
        train(dataclasses.replace(config, steps=longer.steps, resume=True))


def test_a_run_reports_its_total_and_the_held_out_loss_from_the_start(tmp_path, capsys):
    config = tiny_config(tmp_path, steps=10, eval_every=3, progress=True)
    result = train(config)
    assert [step for step, _, _ in result.history] == [0, 3, 6, 9, 10]
    err = capsys.readouterr().err
    assert "10/10 [" in err
    assert (f"held-out loss {result.history[1][2]:.2f} nats at step 3, near the uniform "
            f"{UNIFORM_LOSS:.2f}: this model will only make noise") in err


def test_a_run_of_unknown_length_shows_the_total_it_estimates(tmp_path, capsys):
    config = tiny_config(tmp_path, steps=None, minutes=0.05, progress=True)
    result = train(config)
    total = checkpoint.load(config.output + ".ckpt")["total_steps"]  # it may stop short of it
    assert total >= result.steps > 5
    assert f"{result.steps}/{total} [" in capsys.readouterr().err
