"""The bundled voice (examples/voice): its model file, and that it speaks."""

import importlib.util
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from tavrel import modelfile, quality
from tavrel.audio import audio_for

VOICE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "voice")
MODEL = os.path.join(VOICE, "voice.npz")
HELD_OUT = os.path.join(VOICE, "held_out.wav")
# The range README.md states for the voice's log-mel distance (its held-out
# sentences lie within it, and so does the excerpt below), and the least lead
# over the untrained network that it states.
DISTANCE_RANGE = (3.0, 9.0)
MARGIN_DB = 20.0
# The excerpt the tests resynthesise: 0.5 s from 1.0 s into the held-out sentence.
EXCERPT = slice(16000, 24000)


def script(name):
    """One of examples/voice's scripts, imported as a module."""
    spec = importlib.util.spec_from_file_location(f"voice_{name}", os.path.join(VOICE, f"{name}.py"))
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # a dataclass looks its module up there
    try:
        spec.loader.exec_module(module)
    finally:
        del sys.modules[spec.name]
    return module


def evaluation():
    return script("evaluate")


@pytest.fixture(scope="module")
def voice():
    return modelfile.read(MODEL)


@pytest.fixture(scope="module")
def excerpt(voice):
    return audio_for(voice.metadata.sample_rate, HELD_OUT)[EXCERPT]


def test_the_voice_loads_with_a_front_end_of_its_rate_and_hop(voice):
    meta = voice.metadata
    model, loaded = modelfile.load(MODEL)
    assert (model.hidden_size, model.samples_per_frame) == (meta.hidden_size, meta.samples_per_frame)
    assert loaded.format_version == 2
    front = meta.frontend
    assert (front.sample_rate, front.hop_length) == (meta.sample_rate, meta.samples_per_frame) == (16000, 160)
    assert front.win_length <= front.n_fft and front.f_max == meta.sample_rate / 2
    assert 0 < front.pre_emphasis < 1
    assert meta.conditioning.input_width == front.inputs
    assert meta.conditioning.output_width == meta.feature_width
    assert os.path.getsize(MODEL) < 4_000_000 and os.path.getsize(HELD_OUT) < 400_000


@pytest.fixture(scope="module")
def trained_copy(voice, excerpt):
    return evaluation().resynthesise(voice, excerpt)[0]


def test_the_voice_resynthesises_the_held_out_excerpt_within_the_readmes_range(voice, excerpt,
                                                                                trained_copy):
    out = trained_copy
    assert out.size == -(-excerpt.size // 160) * 160
    distance = quality.log_mel_distance(excerpt, out, voice.metadata.sample_rate)
    assert DISTANCE_RANGE[0] <= distance <= DISTANCE_RANGE[1], distance
    voiced = quality.voicing(excerpt, out, voice.metadata.sample_rate)
    assert voiced.periodicity > 0.3 and voiced.f0_agreement > 0.2, voiced


def test_the_untrained_network_is_far_from_the_excerpt(voice, excerpt, trained_copy):
    tools = evaluation()
    trained = trained_copy
    untrained, _ = tools.resynthesise(tools.untrained_like(voice), excerpt)
    rate = voice.metadata.sample_rate
    gap = (quality.log_mel_distance(excerpt, untrained, rate)
           - quality.log_mel_distance(excerpt, trained, rate))
    assert gap >= MARGIN_DB, gap


def test_the_demo_speaks(tmp_path):
    """`make demo`'s last command: the bundled voice beats the untrained network
    on the whole held-out sentence by the README's margin."""
    out = tmp_path / "voice.wav"
    done = subprocess.run([sys.executable, os.path.join(VOICE, "evaluate.py"), "demo",
                           "-o", str(out)], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert re.match(rf"{re.escape(str(out))}: \d+ samples, [\d.]+ s of audio at 16000 Hz, ", lines[0])
    found = re.search(r"log-mel distance to .*: ([\d.]+) dB \(without the pitch post-filter "
                      r"([\d.]+) dB; the untrained network: ([\d.]+) dB", lines[1])
    assert found, lines
    trained, bare, untrained = map(float, found.groups())
    assert DISTANCE_RANGE[0] <= min(trained, bare) <= max(trained, bare) <= DISTANCE_RANGE[1]
    assert untrained - trained >= MARGIN_DB
    assert re.match(r"voiced frames \(\d+\): periodicity [\d.]+ ", lines[2])
    assert out.stat().st_size > 44


def test_the_training_recipe_makes_a_voice_of_the_bundled_shape(voice):
    """examples/voice/train.py's default recipe is the one the bundled model came from."""
    recipe = script("train")
    bundled = recipe.VOICES[recipe.BUNDLED]
    config = recipe.config(bundled, "corpus", "out.npz", bundled.stages[-1], 1.0, False)
    meta, front = voice.metadata, voice.metadata.frontend
    assert config.hidden_size == meta.hidden_size
    assert (config.sample_rate, config.hop_length) == (meta.sample_rate, meta.samples_per_frame)
    assert (config.n_mels, config.n_fft, config.win_length, config.pre_emphasis) == (
        front.n_mels, front.n_fft, front.win_length, pytest.approx(front.pre_emphasis))
    assert len(config.conditioning_channels) + 1 == len(meta.conditioning.layers)
