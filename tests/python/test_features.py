"""The audio front end: frames, mel bands of sines and chirps, reading, mixing
down and resampling audio files, the conditioning network and de-emphasis."""

import numpy as np
import pytest

from tavrel import audio, frontend
from tavrel.errors import AudioError
from tavrel.frontend import Conditioning, FrontEnd

RATE, HOP = 16000, 160


@pytest.fixture(scope="module")
def front():
    return FrontEnd.create(RATE, HOP, n_mels=24)


def sine(freq, seconds=0.5, rate=RATE, amplitude=0.5):
    return (amplitude * np.sin(2 * np.pi * freq * np.arange(int(seconds * rate)) / rate)).astype(np.float32)


def band_peaks(front):
    """The frequency at which each band's triangle peaks."""
    return frontend.mel_frequencies(front.n_mels, front.f_min, front.f_max)[1:-1]


@pytest.mark.parametrize("band", [3, 8, 15, 22], ids=lambda b: f"band_{b}")
def test_a_sine_at_a_band_peak_is_loudest_in_that_band(front, band):
    log_mel = front.log_mel(sine(band_peaks(front)[band]))
    inner = log_mel[3:-3]  # frames away from the zero padding at the ends
    assert np.all(inner.argmax(axis=1) == band)


def test_a_chirp_climbs_through_the_bands_as_its_frequency_does(front):
    t = np.arange(RATE) / RATE
    f0, f1 = 200.0, 6000.0
    chirp = 0.5 * np.sin(2 * np.pi * (f0 * t + (f1 - f0) / 2 * t * t))  # f(t) = f0 + (f1 - f0) t
    loudest = front.log_mel(chirp)[2:-2].argmax(axis=1)
    centres = (np.arange(2, front.frame_count(RATE) - 2) * HOP + HOP // 2) / RATE
    expected = np.abs(band_peaks(front)[None, :] - (f0 + (f1 - f0) * centres)[:, None]).argmin(axis=1)
    assert np.all(np.diff(loudest) >= 0)
    assert np.all(np.abs(loudest - expected) <= 1)


@pytest.mark.parametrize("samples, frames", [(0, 0), (1, 1), (HOP, 1), (HOP + 1, 2), (10 * HOP, 10)],
                         ids=["empty", "one_sample", "one_hop", "one_more", "ten_hops"])
def test_every_started_hop_is_one_frame(front, samples, frames):
    assert front.log_mel(np.zeros(samples, np.float32)).shape == (frames, front.n_mels)
    with_pitch = FrontEnd.create(RATE, HOP, n_mels=24, pitch=True)
    assert with_pitch.frames(np.zeros(samples, np.float32)).shape == (frames, front.n_mels + 2)


@pytest.mark.parametrize("hz", [70.0, 120.0, 233.0, 390.0], ids=lambda hz: f"{hz:g}Hz")
def test_the_pitch_inputs_of_a_sine_are_its_f0_and_full_periodicity(hz):
    front = FrontEnd.create(RATE, HOP, n_mels=24, pitch=True)
    x = sine(hz) + 0.3 * sine(3 * hz)  # a harmonic, so that the bands alone do not say f0
    frames = front.frames(x)
    np.testing.assert_array_equal(frames[:, :24], front.log_mel(x))
    inner = frames[3:-3]  # whole windows of the sine
    # f0 = rate / whole lag: within half a lag of the true period.
    np.testing.assert_allclose(np.exp(inner[:, 24]), hz, rtol=0.5 * hz / RATE + 1e-6)
    assert np.all(inner[:, 25] > 0.99)
    # Normalisation takes the bands and the pitch values alike.
    mean, std = np.arange(26, dtype=np.float32), np.full(26, 2.0, np.float32)
    normalised = front.with_normalisation(mean, std).normalise(frames)
    np.testing.assert_allclose(normalised, (frames - mean) / std, rtol=1e-6)


def test_long_audio_is_analysed_in_blocks_that_meet_exactly():
    from tavrel.frontend import pitch

    # With hop 40 and window 360 the centred frame f is the plain window f - 4,
    # so the two analyses cut the same windows into blocks at different places.
    rng = np.random.default_rng(3)
    t = np.arange(40 * 2600) / RATE
    x = np.sin(2 * np.pi * (80 * t + 30 * t * t)) + 0.1 * rng.standard_normal(t.size)
    settings = dict(win_length=360, hop=40, f_min=60.0, f_max=400.0, octave_tolerance=0.03)
    plain = pitch.autocorrelation_pitch(x, RATE, centred=False, **settings)
    centred = pitch.autocorrelation_pitch(x, RATE, centred=True, **settings)
    assert plain[0].size == 2600 - 8 and centred[0].size == 2600
    for a, b in zip(plain, centred):
        np.testing.assert_array_equal(a, b[4:4 + a.size])
    for frame in (0, 1023, 1024, 2047, 2048, plain[0].size - 1):  # each window alone
        alone = pitch.autocorrelation_pitch(x[frame * 40:frame * 40 + 360], RATE, centred=False,
                                            **settings)
        assert [part[0] for part in alone] == [part[frame] for part in plain], frame
    assert np.all(plain[0] > 0.5), "the chirp should be periodic in every window"


def test_a_front_end_without_pitch_has_only_its_bands(front):
    x = sine(150)
    assert front.pitch is None and front.inputs == front.n_mels
    np.testing.assert_array_equal(front.frames(x), front.log_mel(x))
    with pytest.raises(AudioError, match="the front end takes frames x 24 values, got shape"):
        front.normalise(np.zeros((3, 26), np.float32))


@pytest.mark.parametrize("change, message", [
    (dict(f_min=0.0), "pitch needs 0 < f_min < f_max <= sample_rate / 2"),
    (dict(f_max=9000.0), "pitch needs 0 < f_min < f_max <= sample_rate / 2"),
    (dict(win_length=200), r"the pitch window \(200 samples\) must be longer than the longest lag \(267"),
    (dict(octave_tolerance=1.0), r"pitch octave_tolerance must lie in \[0, 1\)"),
    (dict(std=np.array([1.0, 0.0], np.float32)), "pitch std must be positive"),
    (dict(mean=np.zeros(3, np.float32)), r"pitch mean must have shape \(2,\)"),
], ids=["f_min_zero", "f_max_past_nyquist", "window_too_short", "tolerance_one", "zero_std", "mean_shape"])
def test_pitch_parameters_that_cannot_work_are_refused(change, message):
    from dataclasses import replace

    front = FrontEnd.create(RATE, HOP, n_mels=4, pitch=True)
    with pytest.raises(ValueError, match=f"^front end: {message}"):
        replace(front, pitch=replace(front.pitch, **change)).check()


def test_frame_f_is_centred_on_its_own_samples(front):
    x = np.zeros(20 * HOP, np.float32)
    x[7 * HOP + HOP // 2] = 1.0  # a click in the middle of frame 7's samples
    energy = front.log_mel(x).sum(axis=1)
    assert energy.argmax() == 7
    assert energy[6] == pytest.approx(energy[8], rel=1e-3)


def test_filter_bank_has_unit_area_triangles():
    bank = frontend.mel_filter_bank(RATE, 4096, 10, 100.0, 7000.0)
    bin_hz = RATE / 4096
    np.testing.assert_allclose(bank.sum(axis=1) * bin_hz, 1.0, rtol=0.02)


def write_file(path, data, rate, **kwargs):
    soundfile = pytest.importorskip("soundfile")
    soundfile.write(str(path), data, rate, **kwargs)
    return path


def test_a_44_1_khz_file_is_resampled_to_the_model_rate(tmp_path, front):
    pytest.importorskip("soxr")
    path = write_file(tmp_path / "in.wav", sine(1000, 1.0, 44100), 44100, subtype="FLOAT")
    x = audio.audio_for(RATE, path)
    assert x.shape == (RATE,)
    np.testing.assert_allclose(x[1000:-1000], sine(1000, 1.0)[1000:-1000], atol=2e-3)


@pytest.mark.parametrize("suffix, subtype", [(".flac", "PCM_16"), (".ogg", "VORBIS")], ids=["flac", "ogg"])
def test_flac_and_ogg_files_are_read(tmp_path, suffix, subtype):
    path = write_file(tmp_path / f"in{suffix}", sine(440), RATE, subtype=subtype)
    data, rate = audio.read_audio(path)
    assert rate == RATE and data.shape[1] == 1
    assert np.corrcoef(data[:, 0], sine(440))[0, 1] > 0.99


def test_a_stereo_file_is_mixed_down_or_refused_with_a_clear_message(tmp_path):
    left, right = sine(440), sine(880)
    path = write_file(tmp_path / "stereo.wav", np.stack([left, right], axis=1), RATE, subtype="FLOAT")
    np.testing.assert_allclose(audio.audio_for(RATE, path), (left + right) / 2, atol=1e-6)
    with pytest.raises(AudioError, match="stereo.wav: has 2 channels; the model takes mono audio"):
        audio.audio_for(RATE, path, mix=False)


@pytest.mark.parametrize("content", [b"", b"RIFF\x00\x00\x00\x00WAVEjunk", b"\x00" * 100],
                         ids=["empty", "bad_header", "zeros"])
def test_an_unreadable_file_is_one_clear_error(tmp_path, content):
    pytest.importorskip("soundfile")
    path = tmp_path / "bad.wav"
    path.write_bytes(content)
    with pytest.raises(AudioError, match="bad.wav: not a readable audio file"):
        audio.read_audio(path)


def test_a_missing_file_is_file_not_found(tmp_path):
    pytest.importorskip("soundfile")
    with pytest.raises(FileNotFoundError):
        audio.read_audio(tmp_path / "missing.wav")


def test_conditioning_convolves_over_neighbouring_frames_with_zero_padding():
    # One input, kernel 3 weights (1, 2, 3) summing previous, own and next frame.
    layer = (np.array([[[1.0, 2.0, 3.0]]], np.float32), np.array([0.5], np.float32))
    frames = np.array([[1.0], [10.0], [100.0]], np.float32)
    np.testing.assert_array_equal(Conditioning((layer,))(frames)[:, 0],
                                  [0.5 + 2 + 30, 0.5 + 1 + 20 + 300, 0.5 + 10 + 200])
    two = Conditioning((layer, (np.array([[[2.0]]], np.float32), np.zeros(1, np.float32))))
    np.testing.assert_allclose(two(frames)[:, 0], 2 * np.tanh([32.5, 321.5, 210.5]))


def test_a_frames_values_do_not_depend_on_the_length_of_the_file_around_it():
    # Sizes of a real voice: 80 bands of 1024-point frames, then 80 -> 128 -> 128 -> 768.
    rng = np.random.default_rng(5)
    front = FrontEnd.create(RATE, 160, n_fft=1024, win_length=640, n_mels=80)
    x = rng.uniform(-0.5, 0.5, 160 * 300).astype(np.float32)
    whole, part = front.log_mel(x), front.log_mel(x[:160 * 137])
    np.testing.assert_array_equal(part[:130], whole[:130])
    widths = (80, 128, 128, 768)
    layers = tuple((rng.uniform(-0.1, 0.1, (out, width, kernel)).astype(np.float32),
                    rng.uniform(-0.1, 0.1, out).astype(np.float32))
                   for width, out, kernel in zip(widths, widths[1:], (3, 3, 1)))
    conditioning = Conditioning(layers)
    frames = rng.standard_normal((300, 80)).astype(np.float32)
    np.testing.assert_array_equal(conditioning(frames[:137])[:130], conditioning(frames)[:130])


def test_deemphasis_undoes_preemphasis_in_any_chunking():
    x = np.random.default_rng(0).uniform(-0.5, 0.5, 1000).astype(np.float32)
    emphasised = audio.preemphasis(x, 0.85)
    whole = audio.Deemphasis(0.85)(emphasised)
    np.testing.assert_allclose(whole, x, atol=1e-5)
    post = audio.Deemphasis(0.85)
    chunks = np.concatenate([post(emphasised[a:b]) for a, b in [(0, 1), (1, 300), (300, 1000)]])
    np.testing.assert_allclose(chunks, whole, atol=1e-6)
