"""The path audio -> train -> model file -> features -> audio on the command line."""

import subprocess
import sys
import wave

import numpy as np
import pytest

from tavrel import audio, modelfile
from tavrel.synthesis import resynthesis
from tavrel.audio import audio_for

RATE, HOP = 8000, 40


def tavrel(*args, env=None):
    return subprocess.run([sys.executable, "-m", "tavrel", *map(str, args)],
                          capture_output=True, text=True, timeout=240, env=env)


def chirp(seconds=0.5, rate=RATE):
    t = np.arange(int(seconds * rate)) / rate
    return 0.5 * np.sin(2 * np.pi * (200 * t + 2000 * t * t))


def train_voice(tmp_path_factory, *options):
    """A model trained for a few steps by `tavrel train` on a tiny corpus."""
    pytest.importorskip("torch")
    tmp = tmp_path_factory.mktemp("voice")
    corpus = tmp / "corpus"
    corpus.mkdir()
    for i in range(3):
        audio.write_wav(corpus / f"{i}.wav", chirp(0.4 + 0.1 * i) * (0.5 + 0.2 * i), RATE)
    model = tmp / "voice.npz"
    done = tavrel("train", corpus, "-o", model, "--hidden", 16, "--sparsity", 0.5, "--steps", 3,
                  "--batch", 2, "--sample-rate", RATE, "--hop", HOP, "--n-mels", 8,
                  "--n-fft", "auto", "--win-length", "auto", "--pre-emphasis", 0.5,
                  "--input-noise", 2, *options)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"{model}: 3 steps in ")
    import torch

    checkpoint = torch.load(tmp / "voice.npz.ckpt", weights_only=True)
    assert checkpoint["config"]["input_noise"] == 2.0
    return model


@pytest.fixture(scope="module")
def voice(tmp_path_factory):
    return train_voice(tmp_path_factory)


@pytest.fixture(scope="module")
def pitch_voice(tmp_path_factory):
    """The same with pitch inputs beside the log-mel bands."""
    return train_voice(tmp_path_factory, "--pitch")


both_voices = pytest.mark.parametrize("which", ["voice", "pitch_voice"], ids=["log_mel", "pitch"])


def read_wav(path):
    with wave.open(str(path)) as w:
        return w.getframerate(), w.getnframes()


def test_resynth_writes_the_audio_of_every_frame_and_plots_both_spectrograms(tmp_path, voice):
    pytest.importorskip("matplotlib")
    source = tmp_path / "in.wav"
    audio.write_wav(source, chirp(0.3), RATE)
    out, picture = tmp_path / "out.wav", tmp_path / "out.png"
    done = tavrel("resynth", voice, source, "-o", out, "--temperature", 0.7, "--plot", picture)
    assert done.returncode == 0, done.stderr
    frames = -(-int(0.3 * RATE) // HOP)
    assert read_wav(out) == (RATE, frames * HOP)
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@both_voices
def test_features_of_audio_vocode_like_resynth_and_front_end_frames_are_projected(tmp_path, request,
                                                                                   which):
    voice = request.getfixturevalue(which)
    source = tmp_path / "in.wav"
    audio.write_wav(source, chirp(0.2), RATE)
    rows, mel = tmp_path / "rows.npy", tmp_path / "mel.npy"
    assert tavrel("features", voice, source, "-o", rows).returncode == 0
    assert tavrel("features", voice, source, "-o", mel, "--mel").returncode == 0
    meta = modelfile.read(voice).metadata
    assert np.load(rows).shape == (40, meta.feature_width)
    assert np.load(mel).shape == (40, meta.frontend.n_mels + (2 if which == "pitch_voice" else 0))
    outputs = []
    runs = [("resynth", source), ("vocode", rows), ("vocode", mel), ("resynth", source, "--threads", 3)]
    for i, (name, given, *options) in enumerate(runs):
        out = tmp_path / f"{i}.wav"
        done = tavrel(name, voice, given, "-o", out, *options)
        assert done.returncode == 0, done.stderr
        outputs.append(out.read_bytes())
    # Fresh models draw the same numbers: the same features give the same audio,
    # on any number of threads.
    assert outputs[0] == outputs[1] == outputs[2] == outputs[3]


def test_resynth_with_a_voiced_temperature_and_post_filter_copies_as_the_api_does(tmp_path, voice):
    rate = RATE
    speech = np.concatenate([chirp(0.2), 0.3 * np.sin(2 * np.pi * 150 * np.arange(1600) / rate)])
    source, out = tmp_path / "in.wav", tmp_path / "out.wav"
    audio.write_wav(source, speech, rate)
    done = tavrel("resynth", voice, source, "-o", out, "--temperature", 0.9,
                  "--voiced-temperature", 0.2, "--seed", 7, "--pitch-postfilter", 0.5)
    assert done.returncode == 0, done.stderr
    model, meta = modelfile.load(voice)
    model.seed(7)
    samples = audio_for(rate, source)  # what resynth reads
    temps = resynthesis.frame_temperatures(samples, rate, HOP, 0.9, 0.2)
    assert 0 < np.count_nonzero(temps == 0.2) < temps.size, "the input should be partly voiced"
    expected = resynthesis.resynthesise(model, meta, samples, 0.9, voiced_temperature=0.2,
                                        pitch_postfilter=0.5)
    with wave.open(str(out)) as w:
        written = np.frombuffer(w.readframes(w.getnframes()), np.int16)
    np.testing.assert_array_equal(written, audio.to_pcm16(expected))


@pytest.mark.parametrize("make, message", [
    (lambda p: p.write_bytes(b"RIFF....WAVEjunk"), "bad.wav: not a readable audio file"),
    (lambda p: None, "bad.wav: No such file or directory"),
], ids=["unreadable", "missing"])
def test_a_bad_audio_file_is_one_error_line(tmp_path, voice, make, message):
    make(tmp_path / "bad.wav")
    done = tavrel("resynth", voice, tmp_path / "bad.wav", "-o", tmp_path / "out.wav")
    assert done.returncode == 1
    assert done.stderr.startswith("tavrel: error: ") and message in done.stderr
    assert len(done.stderr.strip().splitlines()) == 1
    assert not (tmp_path / "out.wav").exists()


def test_a_stereo_44_1_khz_file_is_mixed_down_and_resampled(tmp_path, voice):
    soundfile = pytest.importorskip("soundfile")
    pytest.importorskip("soxr")
    stereo = np.stack([chirp(0.25, 44100), 0.5 * chirp(0.25, 44100)], axis=1)
    source = tmp_path / "stereo.flac"
    soundfile.write(str(source), stereo, 44100)
    done = tavrel("features", voice, source, "-o", tmp_path / "f.npy", "--mel")
    assert done.returncode == 0, done.stderr
    assert np.load(tmp_path / "f.npy").shape[0] == -(-int(0.25 * RATE) // HOP)


def test_resynth_needs_a_model_with_a_front_end(tmp_path, make_arrays):
    weights, embed = make_arrays(8)
    old = tmp_path / "v1.npz"
    modelfile.save(old, weights, embed, samples_per_frame=HOP, sample_rate=RATE)
    audio.write_wav(tmp_path / "in.wav", chirp(0.1), RATE)
    done = tavrel("resynth", old, tmp_path / "in.wav", "-o", tmp_path / "out.wav")
    assert done.returncode == 1
    assert "resynth needs a model with a front end (format version 2)" in done.stderr


def test_train_without_torch_says_how_to_install_it(tmp_path):
    code = ("import sys; sys.modules['torch'] = None\n"
            "from tavrel import cli\n"
            f"sys.exit(cli.main(['train', {str(tmp_path)!r}, '-o', {str(tmp_path / 'm.npz')!r}]))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert "tavrel train needs PyTorch: pip install 'tavrel[train]'" in done.stderr


def test_train_on_a_folder_without_audio_is_one_error_line(tmp_path):
    pytest.importorskip("torch")
    (tmp_path / "readme.txt").write_text("no audio here")
    done = tavrel("train", tmp_path, "-o", tmp_path / "m.npz", "--steps", 1)
    assert done.returncode == 1
    assert done.stderr.strip() == f"tavrel: error: {tmp_path}: no audio files (.wav, .flac, .ogg) found"


def test_plot_without_matplotlib_is_refused_before_generating(tmp_path, voice):
    audio.write_wav(tmp_path / "in.wav", chirp(0.1), RATE)
    code = ("import sys; sys.modules['matplotlib'] = None\n"
            "import importlib.util; importlib.util.find_spec = lambda name, *a: None\n"
            "from tavrel import cli\n"
            f"sys.exit(cli.main(['resynth', {str(voice)!r}, {str(tmp_path / 'in.wav')!r}, "
            f"'-o', {str(tmp_path / 'out.wav')!r}, '--plot', {str(tmp_path / 'p.png')!r}]))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert "--plot needs matplotlib: pip install 'tavrel[plot]'" in done.stderr
    assert not (tmp_path / "out.wav").exists()


def test_vocode_plots_feature_rows_above_the_output(tmp_path, voice):
    pytest.importorskip("matplotlib")
    audio.write_wav(tmp_path / "in.wav", chirp(0.1), RATE)
    assert tavrel("features", voice, tmp_path / "in.wav", "-o", tmp_path / "rows.npy").returncode == 0
    done = tavrel("vocode", voice, tmp_path / "rows.npy", "-o", tmp_path / "out.wav",
                  "--plot", tmp_path / "p.png")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "p.png").read_bytes()[:4] == b"\x89PNG"


@both_voices
def test_info_describes_the_front_end_of_a_version_2_model(request, which):
    voice = request.getfixturevalue(which)
    done = tavrel("info", voice)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith(f"{voice}: format version 2, hidden size 16, {HOP} samples per frame")
    assert lines[1] == (f"front end: 8 log-mel bands 0-4000 Hz, n_fft 128, window 100, hop {HOP}, "
                        f"pre-emphasis 0.5; conditioning: 3 layers (kernels 3, 3, 1)")
    pitch = "pitch inputs: ln f0 and periodicity, 60-400 Hz, window 320"
    assert (lines[2] == pitch) == (which == "pitch_voice"), lines


def test_vocode_corpus_de_emphasises_and_projects_as_vocode_does(tmp_path, voice):
    pytest.importorskip("distributed")
    from tavrel import corpus

    audio.write_wav(tmp_path / "in.wav", chirp(0.1), RATE)
    inputs = tmp_path / "inputs"
    inputs.mkdir()
    assert tavrel("features", voice, tmp_path / "in.wav", "-o", inputs / "rows.npy").returncode == 0
    assert tavrel("features", voice, tmp_path / "in.wav", "-o", inputs / "mel.npy",
                  "--mel").returncode == 0
    done = tavrel("vocode-corpus", voice, inputs, "-o", tmp_path / "out", "--workers", 1)
    assert done.returncode == 0, done.stderr
    for name in ("rows", "mel"):
        single = tmp_path / f"{name}.wav"
        seed = corpus.file_seed(0, f"{name}.npy")
        assert tavrel("vocode", voice, inputs / f"{name}.npy", "-o", single,
                      "--seed", seed).returncode == 0
        assert (tmp_path / "out" / f"{name}.wav").read_bytes() == single.read_bytes(), name
