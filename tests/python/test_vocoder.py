"""tavrel.Vocoder: the command line's samples from Python, the settings a model
file recommends, and models with a pitch-phase input."""

import math
import subprocess
import sys
import wave
import zipfile

import numpy as np
import pytest

from tavrel import Settings, Vocoder, audio, cli, modelfile, voices
from tavrel.errors import FeatureFileError, ModelFileError, SettingError
from tavrel.frontend import Conditioning, FrontEnd
from tavrel.vocoder import FeatureRows

RATE, HOP, H = 8000, 40, 8
VOICE_EXCERPT = slice(16000, 22400)  # 0.4 s of the held-out sentence, in speech


def conditioning_for(inputs, seed=3):
    rng = np.random.default_rng(seed)
    sizes = (inputs, 12, 3 * H)
    return Conditioning(tuple(
        (rng.uniform(-0.5, 0.5, (out, width, kernel)).astype(np.float32),
         rng.uniform(-0.5, 0.5, out).astype(np.float32))
        for width, out, kernel in zip(sizes, sizes[1:], (3, 1))))


def save_model(path, make_arrays, *, phase_bins=0, settings=None):
    """A small model with a front end with pitch inputs (and a phase input of
    `phase_bins` classes per period)."""
    front = FrontEnd.create(RATE, HOP, n_mels=10, pitch=True, pre_emphasis=0.5,
                            phase_bins=phase_bins)
    phase_embed = None
    if phase_bins:
        rng = np.random.default_rng(7)
        phase_embed = rng.uniform(-1, 1, (phase_bins + 1, 3 * H)).astype(np.float32)
    modelfile.save(path, *make_arrays(H), samples_per_frame=HOP, sample_rate=RATE, frontend=front,
                   conditioning=conditioning_for(front.inputs), phase_embed=phase_embed,
                   settings=settings)
    return path


def speech_like(samples, seed=0):
    """A gliding harmonic with noise, then near silence: voiced and unvoiced frames."""
    rng = np.random.default_rng(seed)
    t = np.arange(samples) / RATE
    x = 0.4 * np.sin(2 * np.pi * (110 * t + 40 * t * t)) + 0.05 * rng.standard_normal(samples)
    x[samples * 2 // 3:] *= 0.001
    return x.astype(np.float32)


def pcm_of(path):
    with wave.open(str(path), "rb") as wav:
        return np.frombuffer(wav.readframes(wav.getnframes()), "<i2")


RECOMMENDED = Settings(temperature=0.8, voiced_temperature=0.3, voiced_threshold=0.5,
                       pitch_postfilter=0.4, guard_temperature=1.2)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("audio") / "speech.wav"
    audio.write_wav(path, speech_like(RATE // 2), RATE)
    return path


@pytest.fixture(scope="module")
def recommending(tmp_path_factory, make_arrays):
    return save_model(tmp_path_factory.mktemp("model") / "model.npz", make_arrays,
                      settings=RECOMMENDED)


def test_resynth_with_no_model_named_is_the_default_voice_through_the_vocoder(tmp_path):
    vocoder = Vocoder.load()
    assert vocoder.name == voices.DEFAULT_VOICE and vocoder.settings == vocoder.metadata.settings
    speech = audio.audio_for(vocoder.sample_rate, "examples/voice/held_out.wav")[VOICE_EXCERPT]
    wav = tmp_path / "in.wav"
    audio.write_wav(wav, speech, vocoder.sample_rate)
    out = tmp_path / "out.wav"
    assert cli.main(["resynth", str(wav), "-o", str(out), "--seed", "5", "--threads", "2"]) == 0
    copy = vocoder.resynthesise(audio.audio_for(vocoder.sample_rate, wav), vocoder.sample_rate,
                                seed=5)
    np.testing.assert_array_equal(pcm_of(out), audio.to_pcm16(copy))


def test_the_recommended_settings_round_trip_and_are_what_every_command_uses(
        tmp_path, recommending, recording, make_features):
    assert modelfile.read(recommending).metadata.settings == RECOMMENDED
    vocoder = Vocoder.load(recommending)
    assert vocoder.settings == RECOMMENDED
    flags = ["--temperature", "0.8", "--voiced-temperature", "0.3", "--voiced-threshold", "0.5",
             "--pitch-postfilter", "0.4", "--guard-temperature", "1.2"]
    outputs = {}
    for name, extra in {"plain": [], "flags": flags,
                        "override": ["--voiced-temperature", "none"]}.items():
        outputs[name] = tmp_path / f"{name}.wav"
        argv = ["resynth", str(recommending), str(recording), "-o", str(outputs[name]),
                "--seed", "3", *extra]
        assert cli.main(argv) == 0
    assert pcm_of(outputs["plain"]).tobytes() == pcm_of(outputs["flags"]).tobytes()
    copy = vocoder.resynthesise(audio.audio_for(RATE, recording), RATE, seed=3)
    np.testing.assert_array_equal(pcm_of(outputs["plain"]), audio.to_pcm16(copy))
    overridden = vocoder.resynthesise(audio.audio_for(RATE, recording), RATE, seed=3,
                                      voiced_temperature=math.nan)
    np.testing.assert_array_equal(pcm_of(outputs["override"]), audio.to_pcm16(overridden))
    assert not np.array_equal(overridden, copy)

    # vocode takes the temperature and the post-filter from the file as well.
    rows = tmp_path / "rows.npy"
    np.save(rows, make_features(30, H))
    plain, flagged = tmp_path / "v_plain.wav", tmp_path / "v_flags.wav"
    assert cli.main(["vocode", str(recommending), str(rows), "-o", str(plain)]) == 0
    assert cli.main(["vocode", str(recommending), str(rows), "-o", str(flagged),
                     "--temperature", "0.8", "--pitch-postfilter", "0.4"]) == 0
    assert plain.read_bytes() == flagged.read_bytes()
    np.testing.assert_array_equal(pcm_of(plain), audio.to_pcm16(
        Vocoder.load(recommending).generate(np.load(rows))))


def test_set_defaults_rewrites_only_the_settings(tmp_path, make_arrays, capsys):
    path = save_model(tmp_path / "model.npz", make_arrays)
    before = modelfile.read(path)
    assert before.metadata.settings is None
    assert cli.main(["set-defaults", str(path), "--voiced-temperature", "0.6",
                     "--pitch-postfilter", "0.5"]) == 0
    assert capsys.readouterr().out == (f"{path}: recommends temperature 1, voiced 0.6 above "
                                       f"periodicity 0.6, pitch post-filter 0.5\n")
    after = modelfile.read(path)
    assert after.metadata.settings == Settings(voiced_temperature=0.6, pitch_postfilter=0.5)
    assert modelfile.with_settings(after, None).metadata == before.metadata
    for old, new in zip(before.weights, after.weights):
        np.testing.assert_array_equal(old, new)
    assert cli.main(["set-defaults", str(path), "--temperature", "0.9"]) == 0  # the rest stays
    assert modelfile.read(path).metadata.settings == Settings(0.9, 0.6, 0.6, 0.5)
    # A guard temperature is stored only while it is set.
    assert cli.main(["set-defaults", str(path), "--guard-temperature", "1.3"]) == 0
    assert modelfile.read(path).metadata.settings == Settings(0.9, 0.6, 0.6, 0.5, 1.3)
    assert capsys.readouterr().out.endswith("pitch post-filter 0.5, silences guarded at 1.3\n")
    assert cli.main(["set-defaults", str(path), "--guard-temperature", "none"]) == 0
    assert modelfile.read(path).metadata.settings == Settings(0.9, 0.6, 0.6, 0.5)
    with zipfile.ZipFile(path) as archive:
        assert f"{modelfile.GUARD_KEY}.npy" not in archive.namelist()
    assert cli.main(["info", str(path)]) == 0
    assert ("recommended settings: temperature 0.9, voiced 0.6 above periodicity 0.6, "
            "pitch post-filter 0.5\n") in capsys.readouterr().out
    assert cli.main(["set-defaults", str(path), "--clear"]) == 0
    assert modelfile.read(path).metadata.settings is None
    assert sorted(p.name for p in tmp_path.iterdir()) == ["model.npz"]  # no temporary left


@pytest.mark.parametrize("change, message", [
    ({"synthesis_temperature": np.array(-1.0)}, "temperature must be 0 or more, got -1.0"),
    ({"synthesis_voiced_threshold": np.array(1.0)}, r"voiced threshold must lie in \[0, 1\)"),
    ({"synthesis_pitch_postfilter": np.array(np.nan)}, "strength must lie in"),
    ({"synthesis_temperature": np.array(1)}, "synthesis_temperature must be a float scalar"),
    ({"synthesis_voiced_temperature": np.zeros(2)}, "must be a float scalar"),
], ids=["negative_temperature", "threshold_1", "nan_strength", "integer", "array"])
def test_settings_a_model_file_cannot_hold_are_refused(tmp_path, recommending, change, message):
    arrays = dict(np.load(recommending))
    arrays.update(change)
    bad = tmp_path / "bad.npz"
    np.savez(bad, **arrays)
    with pytest.raises(ModelFileError, match=message):
        modelfile.read(bad)
    del arrays["synthesis_temperature"]
    np.savez(bad, **arrays)
    with pytest.raises(ModelFileError, match="missing synthesis_temperature"):
        modelfile.read(bad)


def test_settings_are_checked_when_made():
    assert Settings(voiced_temperature=0.5).replace(voiced_temperature=math.nan).voiced_temperature is None
    assert Settings().replace(temperature=None) == Settings()
    with pytest.raises(SettingError, match="voiced temperature must be 0 or more"):
        Settings(voiced_temperature=-0.1)
    with pytest.raises(TypeError, match="no such setting: tempo"):
        Settings().replace(tempo=1.0)


def test_metadata_says_what_it_is_in_one_short_line(recommending):
    text = repr(modelfile.read(recommending).metadata)
    assert text == ("Metadata(H=8, R=40, 8000 Hz, version 2, front end 10 log-mel + pitch; "
                    "recommends temperature 0.8, voiced 0.3 above periodicity 0.5, "
                    "pitch post-filter 0.4, silences guarded at 1.2)")


def test_a_pitch_phase_model_generates_from_frames_with_the_phases_of_their_pitch(
        tmp_path, make_arrays, recording):
    vocoder = Vocoder.load(save_model(tmp_path / "phase.npz", make_arrays, phase_bins=8))
    x = audio.audio_for(RATE, recording)
    frames = vocoder.frames(x, RATE)
    phase = vocoder.frontend.phase
    f0, periodicity = np.exp(frames[:, -2].astype(np.float64)), frames[:, -1]
    phases = phase.classes_of(phase.free_phase(f0, periodicity > phase.voiced_threshold, HOP, RATE))
    assert 0 < np.count_nonzero(phases < 8) < phases.size  # voiced and unvoiced samples
    given = vocoder.rows(frames)
    np.testing.assert_array_equal(given.phases, phases)
    np.testing.assert_array_equal(vocoder.generate(frames, seed=2),
                                  vocoder.generate(given.rows, phases=phases, seed=2))
    with pytest.raises(FeatureFileError, match="has a pitch-phase input: it generates from audio"):
        vocoder.generate(given.rows)
    # Resynthesis takes the audio's own phases, locked to its fundamental.
    rows, aligned = vocoder.features(x, RATE), vocoder.frontend.phases(x)
    np.testing.assert_array_equal(vocoder.resynthesise(x, RATE, seed=2, voiced_temperature=math.nan),
                                  vocoder.generate(rows, phases=aligned, seed=2))


def test_a_pitch_model_takes_the_log_mel_bands_alone_and_estimates_their_pitch(
        tmp_path, make_arrays, recording):
    from tavrel.frontend.band_pitch import with_pitch

    vocoder = Vocoder.load(save_model(tmp_path / "phase.npz", make_arrays, phase_bins=8))
    front = vocoder.frontend
    bands = vocoder.frames(audio.audio_for(RATE, recording), RATE)[:, :front.n_mels]
    given, expected = vocoder.rows(bands), vocoder.rows(with_pitch(front, bands))
    np.testing.assert_array_equal(given.frames, expected.frames)
    np.testing.assert_array_equal(given.rows, expected.rows)
    np.testing.assert_array_equal(given.phases, expected.phases)
    with pytest.raises(FeatureFileError, match=r"expects 24 \(3 x hidden size 8\) or 10 log-mel "
                                               r"bands and 2 pitch values or 10 log-mel bands alone"):
        vocoder.rows(bands[:, :9])


@pytest.mark.parametrize("phase_bins", [0, 8], ids=["no_phase_input", "pitch_phase_input"])
@pytest.mark.parametrize("modes", [{}, {"fast": True, "compact": True}], ids=["exact", "fast_compact"])
def test_a_batch_gives_each_stream_what_generate_gives_it_alone(tmp_path, make_arrays, phase_bins,
                                                               modes):
    """Frames of several lengths (whole and ragged chunks, one shorter than a
    chunk) through de-emphasis and the pitch post-filter, each bit for bit."""
    vocoder = Vocoder.load(save_model(tmp_path / "model.npz", make_arrays, phase_bins=phase_bins,
                                      settings=RECOMMENDED), threads=1, **modes)
    assert (vocoder.fast, vocoder.compact) == (bool(modes), bool(modes))
    frames = [vocoder.frames(speech_like(n, seed=n), RATE) for n in (4000, 1234, 200)]
    seeds = [5, 0, 9]
    made = vocoder.generate_batch(frames, seeds=seeds)
    assert [m.size for m in made] == [f.shape[0] * HOP for f in frames]
    for one, seed, samples in zip(frames, seeds, made):
        np.testing.assert_array_equal(samples, vocoder.generate(one, seed=seed))
    # Without seeds every stream starts as seed 0 does; strength 0 turns the post-filter off.
    np.testing.assert_array_equal(vocoder.generate_batch(frames[1:2], pitch_postfilter=0)[0],
                                  vocoder.generate(frames[1], seed=0, pitch_postfilter=0))
    if phase_bins:
        with pytest.raises(ValueError, match="needs the pitch-phase class of every sample"):
            vocoder.generate_batch([FeatureRows(vocoder.rows(frames[0]).rows)])
    else:
        with pytest.raises(ValueError, match="no pitch-phase input"):
            vocoder.generate_batch(frames[:1], phases_list=[np.zeros(4000, np.uint8)])


def test_standard_input_and_output_stand_in_for_files(tmp_path, recommending, recording):
    on_disk = tmp_path / "out.wav"
    assert cli.main(["resynth", str(recommending), str(recording), "-o", str(on_disk)]) == 0
    with open(recording, "rb") as stdin:
        piped = subprocess.run([sys.executable, "-m", "tavrel", "resynth", str(recommending), "-",
                                "-o", "-"], stdin=stdin, capture_output=True, timeout=120)
    assert piped.returncode == 0, piped.stderr
    assert piped.stdout == on_disk.read_bytes()
    assert piped.stderr.startswith(b"-: ")  # the summary line, kept off the audio


def test_writing_a_wav_file_into_a_missing_directory_fails_once():
    code = ("import numpy as np\nfrom tavrel import audio\n"
            "try:\n    audio.write_wav('/nonexistent/dir/out.wav', np.zeros(10), 8000)\n"
            "except FileNotFoundError as exc:\n    print(type(exc).__name__)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (done.stdout, done.stderr) == ("FileNotFoundError\n", "")
