"""Audio to features a block at a time: bit for bit what the whole signal gives,
whatever the blocks, in memory that does not grow with the length."""

import io
import subprocess
import sys
import tracemalloc

import numpy as np
import pytest

from tavrel import audio, files, frontend, modelfile
from tavrel.audio import stream as audiostream
from tavrel.errors import AudioError
from tavrel.frontend import Conditioning, FrontEnd, framing
from tavrel.synthesis import postfilter, resynthesis
from tavrel.synthesis.streaming import stream

RATE, HOP, H = 8000, 40, 8


def conditioning_for(inputs, seed=3, widths=(12, 10), kernels=(3, 5, 1)):
    """Three layers (kernels 3, 5, 1: a reach of 3 frames each side) ending at 3H."""
    rng = np.random.default_rng(seed)
    sizes = (inputs, *widths, 3 * H)
    return Conditioning(tuple(
        (rng.uniform(-0.5, 0.5, (out, width, kernel)).astype(np.float32),
         rng.uniform(-0.5, 0.5, out).astype(np.float32))
        for width, out, kernel in zip(sizes, sizes[1:], kernels)))


def metadata_for(pitch, phase_bins=0):
    # n_fft 256 reaches well past a frame's 40 samples; the pitch window is 320.
    front = FrontEnd.create(RATE, HOP, n_mels=10, pitch=pitch, pre_emphasis=0.5,
                            phase_bins=phase_bins)
    rng = np.random.default_rng(1)
    front = front.with_normalisation(rng.standard_normal(front.inputs),
                                     rng.uniform(0.5, 2, front.inputs))
    return modelfile.Metadata(H, HOP, RATE, 2, front, conditioning_for(front.inputs))


METADATA = {pitch: metadata_for(pitch) for pitch in (False, True)}
WITH_PHASE = metadata_for(True, phase_bins=8)


def speech_like(samples, seed=0):
    """A gliding harmonic with noise, then silence: voiced and unvoiced frames."""
    rng = np.random.default_rng(seed)
    t = np.arange(samples) / RATE
    x = 0.4 * np.sin(2 * np.pi * (110 * t + 40 * t * t)) + 0.05 * rng.standard_normal(samples)
    x[samples * 2 // 3:] *= 0.001
    return x.astype(np.float32)


def pieces(x, size):
    return [x[i:i + size] for i in range(0, x.size, size)]


def joined(blocks, width):
    blocks = list(blocks)
    return np.concatenate(blocks) if blocks else np.zeros((0, width), np.float32)


FRAMES_PER_BLOCK = 8
# Lengths in samples against blocks of 8 frames (320 samples).
LENGTHS = {
    "empty": 0, "one_sample": 1, "one_frame_less_a_sample": HOP - 1, "one_frame": HOP,
    "shorter_than_a_block": 5 * HOP + 3, "one_block": 8 * HOP, "one_block_and_a_sample": 8 * HOP + 1,
    "exact_blocks": 5 * 8 * HOP, "one_frame_over_the_blocks": 5 * 8 * HOP + HOP,
    "many_blocks_uneven": 23 * 8 * HOP + 7,
}
AUDIO_BLOCKS = {"samples_one_by_one": 1, "blocks_of_7": 7, "a_frame_each": HOP,
                "whole": 10 ** 9}


@pytest.mark.parametrize("pitch", [False, True], ids=["log_mel", "pitch"])
@pytest.mark.parametrize("samples", LENGTHS.values(), ids=LENGTHS.keys())
@pytest.mark.parametrize("audio_block", AUDIO_BLOCKS.values(), ids=AUDIO_BLOCKS.keys())
def test_frames_and_feature_rows_made_in_blocks_are_those_of_the_whole_signal(pitch, samples,
                                                                             audio_block):
    meta = METADATA[pitch]
    front = meta.frontend
    x = speech_like(samples)
    whole = front.frames(x)
    rows = frontend.from_frames(meta, whole)
    assert whole.shape == (front.frame_count(samples), front.inputs)
    for frames_per_block in (1, 3, FRAMES_PER_BLOCK, framing.DEFAULT_FRAMES_PER_BLOCK):
        made = list(front.frame_blocks(pieces(x, audio_block), samples, frames_per_block))
        assert all(0 < block.shape[0] <= frames_per_block for block in made)
        np.testing.assert_array_equal(joined(made, front.inputs), whole,
                                      err_msg=f"frames, {frames_per_block} per block")
        got = joined(frontend.feature_blocks(meta, pieces(x, audio_block), samples,
                                             frames_per_block), 3 * H)
        assert got.shape == rows.shape and got.dtype == np.float32
        np.testing.assert_array_equal(got, rows, err_msg=f"rows, {frames_per_block} per block")


@pytest.mark.parametrize("sizes", [[1] * 9, [4, 0, 1, 2, 2], [9], [2, 7]],
                         ids=["row_by_row", "with_an_empty_block", "whole", "uneven"])
def test_the_conditioning_network_streams_exactly_and_keeps_its_edges_at_zero(sizes):
    network = conditioning_for(4, kernels=(5, 3, 3))  # it reaches 4 frames either side
    frames = np.random.default_rng(2).standard_normal((9, 4)).astype(np.float32)
    starts = np.cumsum([0] + sizes)
    blocks = [frames[a:b] for a, b in zip(starts, starts[1:])]
    np.testing.assert_array_equal(joined(network.stream(blocks), 3 * H), network(frames))
    assert list(network.stream([])) == []


@pytest.mark.parametrize("meta", [METADATA[True], WITH_PHASE], ids=["pitch", "pitch_phase"])
@pytest.mark.parametrize("voiced_temperature", [None, 0.3], ids=["one_temperature", "voiced"])
@pytest.mark.parametrize("frames_per_block", [1, 5, 64], ids=lambda n: f"{n}_per_block")
def test_input_blocks_are_the_inputs_of_the_whole_audio(meta, voiced_temperature, frames_per_block):
    x = speech_like(70 * HOP + 11)
    made = list(resynthesis.input_blocks(meta, pieces(x, 333), x.size, 0.9, voiced_temperature,
                                         frames_per_block=frames_per_block))
    frames = meta.frontend.frames(x)
    temps = (np.full(frames.shape[0], 0.9) if voiced_temperature is None else
             resynthesis.frame_temperatures(x, RATE, HOP, 0.9, voiced_temperature))
    if voiced_temperature is not None:
        assert 0 < np.count_nonzero(temps == 0.3) < temps.size, "the input should be partly voiced"
    expected = (frames, frontend.from_frames(meta, frames), temps, meta.frontend.phases(x))
    for got, whole in zip(zip(*made), expected):
        if whole is None:
            assert set(got) == {None}
        else:
            np.testing.assert_array_equal(np.concatenate(got), whole)
    assert all(len(block.frames) == len(block.features) == len(block.temperatures)
               for block in made)
    if meta.frontend.phase is not None:
        assert all(block.phases.size == HOP * len(block.frames) for block in made)
        assert np.any(expected[3] < 8), "the input should be partly voiced"


def test_resynthesise_generates_the_inputs_chunk_by_chunk_across_blocks(make_arrays):
    meta = METADATA[False]
    x = speech_like(int(2.2 * framing.DEFAULT_FRAMES_PER_BLOCK) * HOP)
    made = resynthesis.inputs(meta, x, 0.8, voiced_temperature=0.2)
    post_filter = postfilter.post_filter(meta.sample_rate, meta.pre_emphasis, 0.5)
    expected = [post_filter(audio.mulaw_decode(chunk))
                for chunk in stream(model_of(make_arrays), made.features, made.temperatures)]
    got = resynthesis.resynthesise(model_of(make_arrays), meta, x, 0.8, voiced_temperature=0.2,
                                   pitch_postfilter=0.5)
    np.testing.assert_array_equal(got, np.concatenate(expected + [post_filter.flush()]))


def test_a_model_with_a_pitch_phase_input_resynthesises_with_the_audios_phases(make_arrays):
    x = speech_like(int(1.3 * framing.DEFAULT_FRAMES_PER_BLOCK) * HOP)
    model = model_of(make_arrays, phase_classes=9)
    made = resynthesis.inputs(WITH_PHASE, x, 0.8)
    np.testing.assert_array_equal(made.phases, WITH_PHASE.frontend.phases(x))
    expected = model_of(make_arrays, phase_classes=9).generate(made.features, 0.8,
                                                               phases=made.phases)
    post_filter = postfilter.post_filter(WITH_PHASE.sample_rate, WITH_PHASE.pre_emphasis)
    np.testing.assert_array_equal(resynthesis.resynthesise(model, WITH_PHASE, x, 0.8),
                                  np.concatenate([post_filter(audio.mulaw_decode(expected)),
                                                  post_filter.flush()]))
    with pytest.raises(ValueError, match="needs the pitch-phase class of every sample"):
        next(stream(model, made.features, 0.8))


def model_of(make_arrays, phase_classes=0):
    from tavrel_mod import Tavrel

    weights, embed = make_arrays(H)
    model = Tavrel(H, HOP)
    model.load_weights(*weights)
    model.load_embed(embed)
    if phase_classes:
        table = np.random.default_rng(7).uniform(-1, 1, (phase_classes, 3 * H))
        model.load_phase_embed(table.astype(np.float32))
    return model


@pytest.mark.parametrize("announced, blocks, message", [
    (10, [np.zeros(4)], "the audio ended after 4 of the 10 samples it announced"),
    (3, [np.zeros(2), np.zeros(2)], "the audio holds more than the 3 samples it announced"),
    (0, [np.zeros(1)], "the audio holds more than the 0 samples it announced"),
    (4, [np.zeros((2, 2))], r"audio blocks must be one-dimensional, got shape \(2, 2\)"),
], ids=["too_short", "too_long", "too_long_when_empty", "two_dimensional"])
def test_audio_that_is_not_as_long_as_announced_is_refused(announced, blocks, message):
    front = METADATA[False].frontend
    with pytest.raises(ValueError, match=message):
        list(front.frame_blocks(blocks, announced))


def test_a_sample_that_is_not_finite_is_refused_in_any_block():
    x = speech_like(40 * HOP)
    x[-3] = np.nan
    with pytest.raises(AudioError, match="audio samples must be finite"):
        list(METADATA[True].frontend.frame_blocks(pieces(x, 100), x.size, 4))


# --------------------------------------------------------------------------
# Audio files read a block at a time


def write_audio(path, data, rate, subtype):
    soundfile = pytest.importorskip("soundfile")
    soundfile.write(str(path), data, rate, subtype=subtype)
    return path


@pytest.mark.parametrize("rate, channels, suffix, subtype", [
    (RATE, 1, ".wav", "PCM_16"), (RATE, 2, ".wav", "FLOAT"), (RATE, 1, ".flac", "PCM_24"),
    (RATE, 1, ".ogg", "VORBIS"), (44100, 1, ".wav", "FLOAT"), (22050, 2, ".flac", "PCM_16"),
    (16000, 1, ".wav", "PCM_16"), (4000, 1, ".wav", "FLOAT"), (11025, 1, ".ogg", "VORBIS"),
], ids=["wav", "stereo_float", "flac", "ogg", "44_1_khz", "stereo_22_05_khz_flac",
        "downsampled_2_to_1", "upsampled_1_to_2", "ogg_11_025_khz"])
@pytest.mark.parametrize("samples", [0, 1, 999, 1000, 1001, 5000, 12345],
                         ids=["empty", "one", "block_less_one", "one_block", "block_and_one",
                              "exact_blocks", "uneven"])
def test_an_audio_file_read_in_blocks_is_the_file_read_whole(tmp_path, monkeypatch, rate, channels,
                                                            suffix, subtype, samples):
    if rate != RATE:
        pytest.importorskip("soxr")
    if samples == 0 and suffix != ".wav":
        pytest.skip("libsndfile cannot read the FLAC or OGG file of no samples it writes")
    monkeypatch.setattr(audiostream, "_BLOCK", 1000)
    rng = np.random.default_rng(samples)
    data = rng.uniform(-0.5, 0.5, (samples, channels))
    path = write_audio(tmp_path / f"in{suffix}", data, rate, subtype)
    whole = audio.audio_for(RATE, path)
    with audiostream.AudioStream(path, RATE) as source:
        assert source.samples == whole.size
        blocks = list(source)
    # soxr gives its output out in bursts of up to about two blocks.
    assert all(0 < block.size <= 2000 and block.dtype == np.float32 for block in blocks)
    np.testing.assert_array_equal(np.concatenate(blocks) if blocks else np.zeros(0), whole)


def test_an_audio_stream_refuses_what_read_audio_refuses(tmp_path):
    pytest.importorskip("soundfile")
    stereo = write_audio(tmp_path / "stereo.wav", np.zeros((10, 2)), RATE, "PCM_16")
    with pytest.raises(AudioError, match="stereo.wav: has 2 channels; the model takes mono audio"):
        audiostream.AudioStream(stereo, RATE, mix=False)
    bad = tmp_path / "bad.wav"
    bad.write_bytes(b"RIFF\x00\x00\x00\x00WAVEjunk")
    with pytest.raises(AudioError, match="bad.wav: not a readable audio file"):
        audiostream.AudioStream(bad, RATE)
    with pytest.raises(FileNotFoundError):
        audiostream.AudioStream(tmp_path / "missing.wav", RATE)
    with pytest.raises(OSError, match="is a directory, not a regular file"):
        audiostream.AudioStream(tmp_path, RATE)


# --------------------------------------------------------------------------
# .npy files written a block of rows at a time, and the features command


@pytest.mark.parametrize("rows, sizes", [(0, []), (1, [1]), (7, [3, 0, 4]), (300, [100] * 3)],
                         ids=["empty", "one_row", "uneven", "even"])
def test_rows_written_in_blocks_make_the_file_np_save_makes(rows, sizes):
    array = np.arange(rows * 5, dtype=np.float32).reshape(rows, 5) / 7
    expected, got = io.BytesIO(), io.BytesIO()
    np.save(expected, array)
    starts = np.cumsum([0] + sizes)
    files.write_rows(got, array.shape, (array[a:b] for a, b in zip(starts, starts[1:])))
    assert got.getvalue() == expected.getvalue()


@pytest.mark.parametrize("blocks, message", [
    ([np.zeros((2, 5))], "2 rows were made of the 3 announced"),
    ([np.zeros((2, 5)), np.zeros((2, 5))], r"rows of shape \(2, 5\) do not fit the 3 x 5 announced"),
    ([np.zeros((3, 4))], r"rows of shape \(3, 4\) do not fit"),
], ids=["too_few", "too_many", "too_narrow"])
def test_rows_that_do_not_fit_the_header_are_refused(blocks, message):
    with pytest.raises(ValueError, match=message):
        files.write_rows(io.BytesIO(), (3, 5), blocks)


def tavrel(*args):
    return subprocess.run([sys.executable, "-m", "tavrel", *map(str, args)],
                          capture_output=True, text=True, timeout=240)


@pytest.fixture(scope="module")
def pitch_model(tmp_path_factory, make_arrays):
    meta = METADATA[True]
    path = tmp_path_factory.mktemp("model") / "pitch.npz"
    modelfile.save(path, *make_arrays(H), samples_per_frame=HOP, sample_rate=RATE,
                   frontend=meta.frontend, conditioning=meta.conditioning)
    return path


@pytest.mark.parametrize("rate", [RATE, 22050], ids=["model_rate", "resampled"])
@pytest.mark.parametrize("mel", [False, True], ids=["feature_rows", "frames"])
def test_the_features_command_writes_what_np_save_writes_of_the_whole_file(tmp_path, pitch_model,
                                                                          rate, mel):
    if rate != RATE:
        pytest.importorskip("soxr")
    seconds = 2.2 * framing.DEFAULT_FRAMES_PER_BLOCK * HOP / RATE  # into a third block
    source = write_audio(tmp_path / "in.wav", speech_like(int(seconds * rate)), rate, "FLOAT")
    out = tmp_path / "out.npy"
    done = tavrel("features", pitch_model, source, "-o", out, *(["--mel"] if mel else []))
    assert done.returncode == 0, done.stderr
    meta = modelfile.read(pitch_model).metadata
    frames = meta.frontend.frames(audio.audio_for(RATE, source))
    expected = io.BytesIO()
    np.save(expected, frames if mel else frontend.from_frames(meta, frames))
    assert out.read_bytes() == expected.getvalue()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.wav", "out.npy"]


@pytest.mark.parametrize("command", ["features", "resynth"])
def test_audio_that_fails_late_leaves_no_output(tmp_path, pitch_model, command):
    x = speech_like(3 * framing.DEFAULT_FRAMES_PER_BLOCK * HOP)
    x[-5] = np.inf  # in the last block of frames
    source = write_audio(tmp_path / "in.wav", x, RATE, "FLOAT")
    out = tmp_path / ("out.npy" if command == "features" else "out.wav")
    done = tavrel(command, pitch_model, source, "-o", out)
    assert done.returncode == 1
    assert done.stderr == (f"tavrel: error: {source}: sample {x.size - 5} is inf; "
                           f"audio samples must be finite and at most 1e+06 in magnitude\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.wav"]


def test_the_features_of_an_empty_file_are_refused(tmp_path, pitch_model):
    source = write_audio(tmp_path / "empty.wav", np.zeros(0), RATE, "PCM_16")
    done = tavrel("features", pitch_model, source, "-o", tmp_path / "out.npy")
    assert done.returncode == 1 and done.stderr.endswith("empty.wav: holds no audio\n")
    assert not (tmp_path / "out.npy").exists()


# --------------------------------------------------------------------------
# Memory


def test_the_memory_of_streamed_features_does_not_grow_with_the_length():
    meta = METADATA[True]
    rng = np.random.default_rng(0)

    def generated(samples):  # audio made as it is read, never held whole
        for start in range(0, samples, 1 << 14):
            yield rng.uniform(-0.5, 0.5, min(1 << 14, samples - start)).astype(np.float32)

    def peak(minutes):
        samples = minutes * 60 * RATE
        tracemalloc.start()
        try:
            for _ in frontend.feature_blocks(meta, generated(samples), samples, 256):
                pass
            return tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()

    one, five = peak(1), peak(5)
    # What holding five minutes whole would take: the audio and the feature rows.
    whole = 5 * 60 * RATE * 4 + 5 * 60 * RATE // HOP * 3 * H * 4
    assert five < 1.25 * one + (1 << 20), f"peak {five} B for 5 min, {one} B for 1 min"
    assert five < whole / 2, f"peak {five} B, holding it whole takes {whole} B"
