"""The bundled voice (examples/voice): its model file, and that it speaks."""

import importlib.util
import json
import os
import re
import subprocess
import sys
from typing import NamedTuple, Tuple

import numpy as np
import pytest

from tavrel import modelfile, quality, voices
from tavrel.audio import audio_for
from tavrel.synthesis.settings import Settings

VOICE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "voice")
MODEL = os.path.join(VOICE, "voice.npz")
HELD_OUT = os.path.join(VOICE, "held_out.wav")
# The least lead over the untrained network that README.md states.
MARGIN_DB = 20.0


class Bundled(NamedTuple):
    """An installed voice: its file, the recipe of examples/voice/train.py it
    came from, a sentence it never heard and the excerpt of it the tests
    resynthesise, the range of log-mel distance the docs state for its copies
    of such sentences and the least f0 agreement, and the settings it
    recommends."""
    name: str
    recipe: str
    sentence: str
    excerpt: slice
    distance_range: Tuple[float, float]
    f0_agreement: float
    settings: Settings


BUNDLED = [
    Bundled("espeak6", "h256", HELD_OUT, slice(16000, 24000), (3.0, 9.0), 0.2,
            Settings(voiced_temperature=0.7, pitch_postfilter=0.5)),
    Bundled("diverse44", "h384-diverse", os.path.join(VOICE, "held_out_flite.wav"), slice(8000, 24000),
            (3.0, 8.0), 0.4,
            Settings(voiced_temperature=0.7, pitch_postfilter=0.5, guard_temperature=1.3)),
]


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


@pytest.fixture(scope="module", params=BUNDLED, ids=[b.name for b in BUNDLED])
def bundled(request):
    return request.param


@pytest.fixture(scope="module")
def voice(bundled):
    return modelfile.read(voices.path_of(bundled.name))


@pytest.fixture(scope="module")
def excerpt(voice, bundled):
    return audio_for(voice.metadata.sample_rate, bundled.sentence)[bundled.excerpt]


def test_the_voice_loads_with_a_front_end_of_its_rate_and_hop(voice, bundled):
    meta = voice.metadata
    path = voices.path_of(bundled.name)
    model, loaded = modelfile.load(path)
    assert (model.hidden_size, model.samples_per_frame) == (meta.hidden_size, meta.samples_per_frame)
    assert loaded.format_version == 2
    front = meta.frontend
    assert (front.sample_rate, front.hop_length) == (meta.sample_rate, meta.samples_per_frame) == (16000, 160)
    assert front.win_length <= front.n_fft and front.f_max == meta.sample_rate / 2
    assert 0 < front.pre_emphasis < 1
    assert meta.conditioning.input_width == front.inputs
    assert meta.conditioning.output_width == meta.feature_width
    assert os.path.getsize(path) < 4_000_000 and os.path.getsize(bundled.sentence) < 400_000
    assert meta.settings == bundled.settings


@pytest.fixture(scope="module")
def trained_copy(voice, excerpt):
    return evaluation().resynthesise(voice, excerpt)[0]


def test_the_voice_resynthesises_the_held_out_excerpt_within_the_docs_range(voice, bundled, excerpt,
                                                                             trained_copy):
    out = trained_copy
    assert out.size == -(-excerpt.size // 160) * 160
    distance = quality.log_mel_distance(excerpt, out, voice.metadata.sample_rate)
    assert bundled.distance_range[0] <= distance <= bundled.distance_range[1], distance
    voiced = quality.voicing(excerpt, out, voice.metadata.sample_rate)
    assert voiced.periodicity > 0.3 and voiced.f0_agreement >= bundled.f0_agreement, voiced


def test_the_untrained_network_is_far_from_the_excerpt(voice, excerpt, trained_copy):
    tools = evaluation()
    trained = trained_copy
    untrained, _ = tools.resynthesise(tools.untrained_like(voice), excerpt)
    rate = voice.metadata.sample_rate
    gap = (quality.log_mel_distance(excerpt, untrained, rate)
           - quality.log_mel_distance(excerpt, trained, rate))
    assert gap >= MARGIN_DB, gap


def vocoder_tests():
    """test_vocoder, for its small models with pitch inputs."""
    sys.path.insert(0, os.path.dirname(__file__))
    try:
        import test_vocoder
    finally:
        sys.path.remove(os.path.dirname(__file__))
    return test_vocoder


def test_the_untrained_network_of_a_pitch_phase_voice_keeps_its_inputs(tmp_path, make_arrays):
    small = vocoder_tests()
    RATE, speech_like = small.RATE, small.speech_like
    voice = modelfile.read(small.save_model(tmp_path / "phase.npz", make_arrays, phase_bins=8))
    tools = evaluation()
    untrained = tools.untrained_like(voice)
    assert untrained.metadata.frontend == voice.metadata.frontend
    assert untrained.phase_embed.shape == voice.phase_embed.shape
    assert not np.array_equal(untrained.phase_embed, voice.phase_embed)
    out, _ = tools.resynthesise(untrained, speech_like(RATE // 2))
    assert out.size >= RATE // 2


def test_the_demo_speaks(tmp_path, bundled):
    """`make demo`'s commands: each voice beats the untrained network on the
    whole held-out sentence by the README's margin."""
    out = tmp_path / "voice.wav"
    done = subprocess.run([sys.executable, os.path.join(VOICE, "evaluate.py"), "--model",
                           voices.path_of(bundled.name), "demo", "--input", bundled.sentence,
                           "-o", str(out)], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert re.match(rf"{re.escape(str(out))}: \d+ samples, [\d.]+ s of audio at 16000 Hz, ", lines[0])
    found = re.search(r"log-mel distance to .*: ([\d.]+) dB \(without the pitch post-filter "
                      r"([\d.]+) dB; the untrained network: ([\d.]+) dB", lines[1])
    assert found, lines
    trained, bare, untrained = map(float, found.groups())
    low, high = bundled.distance_range
    assert low <= min(trained, bare) <= max(trained, bare) <= high
    assert untrained - trained >= MARGIN_DB
    assert re.match(r"voiced frames \(\d+\): periodicity [\d.]+ ", lines[2])
    assert out.stat().st_size > 44


def test_the_training_recipe_makes_a_voice_of_the_bundled_shape(voice, bundled):
    """Each voice's recipe in examples/voice/train.py is the one its model came from."""
    recipe = script("train")
    trained = recipe.VOICES[bundled.recipe]
    config = recipe.config(trained, "corpus", "out.npz", trained.stages[-1], 1.0, False)
    meta, front = voice.metadata, voice.metadata.frontend
    assert config.hidden_size == meta.hidden_size
    assert (front.pitch is not None, front.phase.bins if front.phase else 0) == (
        config.pitch, config.phase_bins)
    for name in modelfile.LAYERS:
        pruned = config.sparsity if name in config.pruned_layers else 0.0
        assert modelfile.sparsity(voice.layer(name)[1]) == pytest.approx(pruned, abs=0.01), name
    assert (config.sample_rate, config.hop_length) == (meta.sample_rate, meta.samples_per_frame)
    assert (config.n_mels, config.n_fft, config.win_length, config.pre_emphasis) == (
        front.n_mels, front.n_fft, front.win_length, pytest.approx(front.pre_emphasis))
    assert len(config.conditioning_channels) + 1 == len(meta.conditioning.layers)


def test_the_reports_in_domain_files_are_those_training_held_out_taken_in_turn_from_each_synthesiser(
        tmp_path):
    """100 files of four voices, every 20th held out (indices 19, 39, 59, 79,
    99): the first held-out file of each voice, one voice of each synthesiser
    in turn (espeak-ng, festival, flite, then espeak-ng's second)."""
    for voice, count in [("espeak-ng_a", 25), ("espeak-ng_b", 25), ("festival_c", 25), ("flite_d", 25)]:
        (tmp_path / "train" / voice).mkdir(parents=True)
        for i in range(count):
            (tmp_path / "train" / voice / f"{i:05d}.wav").touch()
    chosen = evaluation().in_domain_files(str(tmp_path), 5, 0.05)
    assert [os.path.relpath(p, tmp_path) for p in chosen] == [
        "train/espeak-ng_a/00019.wav", "train/festival_c/00009.wav", "train/flite_d/00004.wav",
        "train/espeak-ng_b/00014.wav"]
    assert evaluation().in_domain_files(str(tmp_path), 2, 0.05) == chosen[:2]


def tone_corpus(root, rate=16000, seconds=0.8):
    """make_corpus.py's layout, of harmonic tones gliding in pitch under a
    syllable-rate envelope: two training files (the second held out), a file
    of each of three held-out voices and one real recording."""
    from tavrel import audio

    t = np.arange(int(seconds * rate)) / rate
    paths = ["train/espeak-ng_a/00000.wav", "train/espeak-ng_a/00001.wav",
             "held_out/festival_b/00000.wav", "held_out/flite_c/00000.wav",
             "held_out/espeak-ng_d/00000.wav", "real/speaker.wav"]
    for i, name in enumerate(paths):
        f0 = (110 + 25 * i) * (1 + 0.1 * t)
        phase = 2 * np.pi * np.cumsum(f0) / rate
        tone = sum(np.sin(k * phase) / k for k in range(1, 30) if k * f0[-1] < rate / 2)
        envelope = 0.5 - 0.45 * np.cos(2 * np.pi * 4 * t)
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        audio.write_wav(os.path.join(root, name), (0.1 * envelope * tone).astype(np.float32), rate)


def test_the_report_measures_every_set_and_system_alike_from_one_or_two_workers(tmp_path):
    """The table has a row for each set and system, the mu-law floor beats the
    voice in each, a measure whose package is missing is n/a, and the figures
    of two worker processes are those of one."""
    from importlib.util import find_spec

    corpus = tmp_path / "corpus"
    tone_corpus(str(corpus))
    common = ["report", MODEL, str(corpus), "--files", "1", "--seconds", "0.5"]
    table, figures, picture = tmp_path / "report.md", tmp_path / "two.json", tmp_path / "report.png"
    drawn = find_spec("matplotlib") is not None
    done = subprocess.run([sys.executable, os.path.join(VOICE, "evaluate.py"), *common, "--jobs", "2",
                           "-o", str(table), "--json", str(figures)]
                          + (["--picture", str(picture)] if drawn else []),
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    assert table.read_text() == done.stdout
    rows = [line.split(" | ") for line in done.stdout.splitlines() if line.startswith("| ")][1:]
    sets = ["in domain (1)", "held out: espeak-ng_d (1)", "held out: festival_b (1)",
            "held out: flite_c (1)", "real recordings (1)"]
    assert [(row[0][2:], row[1].split(" ")[0]) for row in rows] == [
        (s, system) for s in sets for system in ("voice", "WORLD", "8-bit")]
    two = json.loads(figures.read_text())
    assert list(two["files"]["in domain"]) == ["train/espeak-ng_a/00001.wav"]
    for name, systems in two["means"].items():
        assert systems["8-bit mu-law"]["distance_db"] < systems["voice"]["distance_db"] - 1, name
        assert (systems["voice"]["stoi"] is None) == (find_spec("pystoi") is None)
        assert (systems["WORLD"]["distance_db"] is None) == (find_spec("pyworld") is None)
    if find_spec("pyworld") is None:
        assert all(row[2:] == ["n/a"] * 5 + ["n/a |"] for row in rows if row[1] == "WORLD (pyworld)")
    assert picture.exists() == drawn

    evaluation().main([*common, "--json", str(tmp_path / "one.json")])
    assert json.loads((tmp_path / "one.json").read_text()) == two


def test_the_report_also_drives_a_pitch_voice_from_its_bands_alone(tmp_path, make_arrays):
    """A voice with pitch inputs gets a row of its copy from the log-mel bands
    alone (as a text-to-speech pipeline drives it) in every set."""
    model = vocoder_tests().save_model(tmp_path / "phase.npz", make_arrays, phase_bins=8)
    corpus = tmp_path / "corpus"
    tone_corpus(str(corpus))
    figures = tmp_path / "report.json"
    evaluation().main(["report", str(model), str(corpus), "--files", "1", "--seconds", "0.5",
                       "--json", str(figures)])
    for name, systems in json.loads(figures.read_text())["means"].items():
        assert list(systems) == ["voice", "voice, bands alone", "WORLD", "8-bit mu-law"], name
        assert np.isfinite(systems["voice, bands alone"]["distance_db"]), name
