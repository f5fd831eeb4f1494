"""The C++ chain against the Python package's on the bundled voice and its
held-out sentence: the same feature rows to float32 rounding, the same
samples from the same rows, the same command behaviour."""

import pathlib

import numpy as np
import pytest

from tavrel import frontend as features, modelfile
from tavrel.audio import audio_for
from tavrel.synthesis.postfilter import post_filter
from tavrel.synthesis.streaming import stream_blocks

ROOT = pathlib.Path(__file__).parents[2]
VOICE = ROOT / "examples" / "voice" / "voice.npz"
SENTENCE = ROOT / "examples" / "voice" / "held_out.wav"
EXAMPLE = ROOT / "examples" / "example_model.npz"


@pytest.fixture(scope="module")
def python_frames():
    meta = modelfile.read(VOICE).metadata
    frames = meta.frontend.frames(audio_for(meta.sample_rate, SENTENCE))
    return frames, features.from_frames(meta, frames)


def run_ok(tavrel_cpp, *args):
    result = tavrel_cpp(*args)
    assert result.returncode == 0, result.stderr
    return result


def test_feature_rows_agree_to_float32_rounding(tmp_path, tavrel_cpp, python_frames):
    frames, rows = python_frames
    run_ok(tavrel_cpp, "features", "--mel", VOICE, SENTENCE, "-o", tmp_path / "frames.npy")
    run_ok(tavrel_cpp, "features", VOICE, SENTENCE, "-o", tmp_path / "rows.npy")
    cpp_frames, cpp_rows = np.load(tmp_path / "frames.npy"), np.load(tmp_path / "rows.npy")
    assert cpp_frames.dtype == cpp_rows.dtype == np.float32
    assert cpp_frames.shape == frames.shape and cpp_rows.shape == rows.shape
    # Log-mel of the FFT's rounding: FFTW's and pocketfft's sums differ in
    # the last bits, most (relatively) in the quietest bins.
    np.testing.assert_allclose(cpp_frames, frames, rtol=0, atol=1e-3)
    np.testing.assert_allclose(cpp_rows, rows, rtol=0, atol=1e-4)


# The voice recommends a pitch post-filter of 0.5, which the defaults apply
# and flags override.
@pytest.mark.parametrize("options", [[], ["--seed", "5", "--threads", "2", "--temperature", "0.8"],
                                     ["--fast"], ["--pitch-postfilter", "0", "--temperature", "0"]],
                         ids=["defaults", "seed_threads", "fast", "overrides"])
def test_the_same_rows_give_the_same_samples(tmp_path, tavrel_cpp, python_frames, options):
    from tavrel import cli

    _, rows = python_frames
    np.save(tmp_path / "rows.npy", rows)
    run_ok(tavrel_cpp, "vocode", VOICE, tmp_path / "rows.npy", "-o", tmp_path / "cpp.wav", *options)
    assert cli.main(["vocode", str(VOICE), str(tmp_path / "rows.npy"), "-o",
                     str(tmp_path / "py.wav"), *options]) == 0
    assert (tmp_path / "cpp.wav").read_bytes() == (tmp_path / "py.wav").read_bytes()


def test_resynthesis_is_vocoding_its_own_rows(tmp_path, tavrel_cpp):
    run_ok(tavrel_cpp, "features", VOICE, SENTENCE, "-o", tmp_path / "rows.npy")
    # Vocoding has no voiced temperature: the one the voice recommends is turned off.
    run_ok(tavrel_cpp, "resynth", VOICE, SENTENCE, "-o", tmp_path / "resynth.wav", "--seed", "3",
           "--voiced-temperature", "none")
    run_ok(tavrel_cpp, "vocode", VOICE, tmp_path / "rows.npy", "-o", tmp_path / "vocode.wav",
           "--seed", "3")
    assert (tmp_path / "resynth.wav").read_bytes() == (tmp_path / "vocode.wav").read_bytes()


def test_the_summary_line_is_the_python_commands(tmp_path, tavrel_cpp):
    out = tmp_path / "out.wav"
    line = run_ok(tavrel_cpp, "vocode", EXAMPLE, ROOT / "examples" / "example_features.npy",
                  "-o", out).stdout
    assert line.startswith(f"{out}: 24000 samples, 1.50 s of audio at 16000 Hz, ")
    assert " samples/s, real-time factor " in line and line.endswith("x real time)\n")


@pytest.mark.parametrize("args, exact", [
    (["resynth", EXAMPLE, SENTENCE], True),
    (["vocode", VOICE, EXAMPLE], True),
    (["vocode", VOICE, ROOT / "examples" / "example_features.npy"], True),
    (["vocode", VOICE, ROOT / "absent.npy"], True),
    (["resynth", VOICE, ROOT / "absent.wav"], True),
    (["vocode", VOICE, "/dev/null"], True),
    (["resynth", VOICE, ROOT / "examples"], True),
    (["resynth", ROOT / "examples", SENTENCE], True),
    # libsndfile's reason after the file's name, not soundfile's.
    (["resynth", VOICE, ROOT / "README.md"], False),
], ids=["no_front_end", "archive_as_features", "features_width", "missing_features",
        "missing_audio", "device_as_features", "directory_as_audio", "directory_as_model",
        "not_audio"])
def test_bad_input_is_refused_as_the_python_command_refuses_it(tmp_path, capsys, tavrel_cpp,
                                                               args, exact):
    from tavrel import cli

    out = tmp_path / "out.wav"
    result = tavrel_cpp(*args, "-o", out)
    assert cli.main([*map(str, args), "-o", str(out)]) == 1
    python = capsys.readouterr().err
    assert result.returncode == 1 and python.startswith("tavrel: error: ")
    cpp = result.stderr.replace("tavrel-cpp: error: ", "tavrel: error: ", 1)
    if exact:
        assert cpp == python
    else:
        assert cpp.startswith(python.split("file: ")[0] + "file: "), (cpp, python)
    assert not out.exists()


# Left out, a setting is the voice's recommendation (voiced temperature 0.7
# above periodicity 0.6, pitch post-filter 0.5).
@pytest.mark.parametrize("options", [[],
                                     ["--voiced-temperature", "0.4", "--voiced-threshold", "0.3"],
                                     ["--voiced-temperature", "None", "--temperature", "0.9"],
                                     ["--pitch-postfilter", "0.2", "--seed", "4"],
                                     ["--guard-temperature", "1.3"],
                                     ["--voiced-temperature", "None", "--guard-temperature", "1.5"]],
                         ids=["recommended", "voiced", "no_voiced", "pitch_postfilter", "guard",
                              "guard_at_full_temperature"])
def test_resynthesis_options_act_as_pythons_on_the_same_rows(tmp_path, tavrel_cpp, options):
    from tavrel import audio
    from tavrel.synthesis import resynthesis

    run_ok(tavrel_cpp, "features", VOICE, SENTENCE, "-o", tmp_path / "rows.npy")
    run_ok(tavrel_cpp, "resynth", VOICE, SENTENCE, "-o", tmp_path / "cpp.wav", *options)
    args = dict(zip(options[::2], options[1::2]))
    model, meta = modelfile.load(VOICE)
    model.seed(int(args.get("--seed", 0)))
    voiced = args.get("--voiced-temperature")
    settings = meta.settings.replace(
        temperature=float(args.get("--temperature", meta.settings.temperature)),
        voiced_temperature=float("nan") if voiced == "None" else voiced and float(voiced),
        voiced_threshold=float(args.get("--voiced-threshold", meta.settings.voiced_threshold)),
        pitch_postfilter=float(args.get("--pitch-postfilter", meta.settings.pitch_postfilter)),
        guard_temperature=args.get("--guard-temperature") and float(args["--guard-temperature"]))
    samples = audio_for(meta.sample_rate, SENTENCE)
    guard = resynthesis.silence_guard(settings)
    made = resynthesis.inputs(meta, samples, settings.temperature, settings.voiced_temperature,
                              settings.voiced_threshold, levels=guard is not None)
    rows = np.load(tmp_path / "rows.npy")
    block = (rows, made.temperatures, None) + (() if made.levels is None else (made.levels,))
    classes = np.concatenate(list(stream_blocks(model, [block], guard=guard)))
    filters = post_filter(meta.sample_rate, meta.pre_emphasis, settings.pitch_postfilter)
    audio.write_wav(tmp_path / "py.wav", filters.whole(audio.mulaw_decode(classes)),
                    meta.sample_rate)
    assert (tmp_path / "cpp.wav").read_bytes() == (tmp_path / "py.wav").read_bytes()


def test_pitch_inputs_agree(tmp_path, tavrel_cpp, make_arrays):
    from tavrel import audio

    tables = _tables()
    path = tmp_path / "pitch.npz"
    front, conditioning = tables.version2_parts(pitch=True)
    tables.save(path, make_arrays, frontend=front, conditioning=conditioning)
    t = np.arange(tables.RATE) / tables.RATE
    wav = tmp_path / "tone.wav"
    audio.write_wav(wav, 0.5 * np.sin(2 * np.pi * 150 * t) * (t > 0.3), tables.RATE)
    run_ok(tavrel_cpp, "features", "--mel", path, wav, "-o", tmp_path / "frames.npy")
    meta = modelfile.read(path).metadata
    expected = meta.frontend.frames(audio_for(meta.sample_rate, wav))
    got = np.load(tmp_path / "frames.npy")
    assert got.shape == expected.shape == (tables.RATE // tables.R + 1, 8)
    np.testing.assert_allclose(got[:, 6:], expected[:, 6:], rtol=0, atol=1e-6)
    np.testing.assert_allclose(got[:, :6], expected[:, :6], rtol=0, atol=1e-3)


def _tables():
    import importlib.util

    path = pathlib.Path(__file__).with_name("test_modelfile.py")
    spec = importlib.util.spec_from_file_location("modelfile_tables", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("signum, status", [("SIGINT", 130), ("SIGTERM", 143), ("SIGHUP", 129)])
def test_a_signal_removes_what_was_begun(tmp_path, tavrel_cpp, default_signals, signum, status):
    import signal
    import subprocess
    import time

    out = tmp_path / "out.wav"
    process = subprocess.Popen([str(tavrel_cpp.path), "resynth", str(VOICE), str(SENTENCE), "-o", str(out)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=default_signals)
    deadline = time.monotonic() + 60
    while not list(tmp_path.glob(".out.wav.*")) and time.monotonic() < deadline:
        time.sleep(0.01)  # until generation has begun writing
    process.send_signal(getattr(signal, signum))
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == status, stderr
    assert list(tmp_path.iterdir()) == []


def test_a_pitch_phase_input_is_tracked_as_python_tracks_it(tmp_path, tavrel_cpp, make_arrays):
    # A random phase table makes the samples follow every phase class.
    from tavrel import audio
    from tavrel.frontend import FrontEnd

    tables = _tables()
    path = tmp_path / "phase.npz"
    _, conditioning = tables.version2_parts()
    front = FrontEnd.create(tables.RATE, tables.R, n_mels=6, phase_bins=8)
    table = np.random.default_rng(5).standard_normal((9, 3 * tables.H)).astype(np.float32)
    tables.save(path, make_arrays, frontend=front, conditioning=conditioning, phase_embed=table)
    t = np.arange(tables.RATE // 2) / tables.RATE
    wav = tmp_path / "tone.wav"
    audio.write_wav(wav, 0.5 * np.sin(2 * np.pi * (140 + 40 * t) * t) * (t > 0.1), tables.RATE)
    run_ok(tavrel_cpp, "features", path, wav, "-o", tmp_path / "rows.npy")
    run_ok(tavrel_cpp, "resynth", path, wav, "-o", tmp_path / "cpp.wav")
    model, meta = modelfile.load(path)
    phases = meta.frontend.phases(audio_for(meta.sample_rate, wav))
    assert len(set(phases.tolist())) == 9  # every bin and the unvoiced class
    classes = model.generate(np.load(tmp_path / "rows.npy"), 1.0, phases=phases)
    filters = post_filter(meta.sample_rate, meta.pre_emphasis)
    audio.write_wav(tmp_path / "py.wav", filters.whole(audio.mulaw_decode(classes)),
                    meta.sample_rate)
    assert (tmp_path / "cpp.wav").read_bytes() == (tmp_path / "py.wav").read_bytes()
