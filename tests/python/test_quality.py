"""The quality measures on signals whose answers are known, and generation with
one temperature per frame."""

import numpy as np
import pytest

from tavrel import quality
from tavrel.synthesis import resynthesis

RATE = 16000


def sine(hz, seconds=1.0, amplitude=0.5, rate=RATE):
    return (amplitude * np.sin(2 * np.pi * hz * np.arange(int(seconds * rate)) / rate)).astype(np.float32)


def noise(seconds=1.0, scale=0.3, seed=0):
    return (scale * np.random.default_rng(seed).standard_normal(int(seconds * RATE))).astype(np.float32)


@pytest.mark.parametrize("hz", [65.0, 100.0, 150.0, 233.0, 390.0], ids=lambda hz: f"{hz:g}Hz")
def test_a_sine_is_periodic_at_its_pitch(hz):
    value, f0, _ = quality.periodicity(sine(hz), RATE)
    assert value.size == (RATE - 640) // 160 + 1
    assert value.min() > 0.99
    # Integer lags: the pitch to within one lag's step.
    assert np.all(np.abs(f0 - hz) <= hz * hz / RATE + 1e-9), (f0.min(), f0.max())


def test_noise_and_silence_are_not_periodic():
    value, _, _ = quality.periodicity(noise(), RATE)
    assert value.mean() < 0.2
    silent, _, energy = quality.periodicity(np.zeros(RATE, np.float32), RATE)
    assert np.all(silent == 0) and np.all(energy == -np.inf)


def test_centred_windows_follow_the_frames():
    x = np.concatenate([np.zeros(800, np.float32), sine(150, 0.2)])  # 5 silent frames of 160
    value, _, _ = quality.periodicity(x, RATE, hop=160, centred=True)
    assert value.size == -(-x.size // 160)
    assert np.all(value[:2] == 0) and value[8:-3].min() > 0.99


@pytest.mark.parametrize("signal", [noise(), sine(150) + noise(scale=0.01)], ids=["noise", "sine"])
def test_identical_signals_are_at_distance_zero(signal):
    assert quality.log_mel_distance(signal, signal, RATE) == 0.0
    assert quality.log_mel_distance(signal, signal[:RATE // 2], RATE) == 0.0  # the shorter length


def test_a_gain_is_its_distance_in_db():
    """White noise lies well above the floor in every band: 20 dB of gain is 20 dB."""
    x = noise()
    assert quality.log_mel_distance(x, 10 * x, RATE) == pytest.approx(20.0, abs=1e-3)
    assert quality.log_mel_distance(x, 0.1 * x, RATE) == pytest.approx(20.0, abs=1e-3)


def test_the_floor_lies_80_db_below_the_originals_loudest_bin():
    x = noise()
    # Silence against noise: every bin differs by the noise's level above the floor.
    reference = quality.log_mel_db(x, RATE)
    floor = reference.max() - quality.FLOOR_DB
    expected = np.mean(np.maximum(reference, floor) - floor)
    assert quality.log_mel_distance(x, np.zeros_like(x), RATE) == pytest.approx(expected, rel=1e-9)


@pytest.mark.parametrize("output, periodicity, agreement", [
    (sine(150), 1.0, 1.0),
    (sine(180), 1.0, 0.0),  # periodic, at another pitch
    (np.zeros(RATE, np.float32), 0.0, 0.0),
], ids=["same", "other-pitch", "silence"])
def test_voicing_of_outputs_against_a_voiced_original(output, periodicity, agreement):
    result = quality.voicing(sine(150), output, RATE)
    assert result.frames == (RATE - 640) // 160 + 1
    assert result.original_periodicity > 0.99
    assert result.periodicity == pytest.approx(periodicity, abs=0.01)
    assert result.f0_agreement == agreement


def test_voicing_needs_voiced_frames_and_measures_refuse_bad_signals():
    with pytest.raises(ValueError, match="no clearly voiced frame"):
        quality.voicing(noise(), noise(seed=1), RATE)
    with pytest.raises(ValueError, match="one-dimensional"):
        quality.log_mel_distance(np.zeros((2, 100)), np.zeros(100), RATE)
    with pytest.raises(ValueError, match="finite"):
        quality.log_mel_distance(np.full(1000, np.nan), np.zeros(1000), RATE)
    with pytest.raises(ValueError, match="finite"):
        quality.periodicity(np.r_[np.zeros(999), np.inf], RATE)


def test_frame_temperatures_lower_the_temperature_where_the_input_is_voiced():
    x = np.concatenate([noise(0.3), sine(150, 0.3)])
    temps = resynthesis.frame_temperatures(x, RATE, 160, 1.0, 0.5)
    assert temps.shape == (x.size // 160,)
    assert np.all(temps[:25] == 1.0) and np.all(temps[35:-3] == 0.5)


def test_generation_at_one_temperature_per_frame(make_model, make_features):
    features = make_features(7)
    whole = make_model()
    whole.seed(5)
    expected = np.concatenate([whole.generate(features[:3], 0.8),
                               whole.generate(features[3:5], 0.0, reset=False),
                               whole.generate(features[5:], 0.8, reset=False)])
    model = make_model()
    model.seed(5)
    got = resynthesis.generate(model, features, [0.8, 0.8, 0.8, 0.0, 0.0, 0.8, 0.8])
    np.testing.assert_array_equal(got, expected)
    same = make_model()
    same.seed(5)
    again = make_model()
    again.seed(5)
    np.testing.assert_array_equal(resynthesis.generate(same, features, np.full(7, 0.8)),
                                  again.generate(features, 0.8))
    with pytest.raises(ValueError, match="one temperature per frame"):
        resynthesis.generate(model, features, [1.0] * 6)


@pytest.mark.parametrize("gain_db, muted, share", [
    (0.0, 0.0, 0.0), (-19.0, 0.0, 0.0), (-21.0, 0.0, 1.0), (0.0, 0.5, 0.5)],
    ids=["same", "19_dB_quieter", "21_dB_quieter", "second_half_dropped"])
def test_silenced_share_counts_loud_frames_left_more_than_20_db_quieter(gain_db, muted, share):
    rng = np.random.default_rng(0)
    x = (0.3 * rng.standard_normal(RATE)).astype(np.float32)
    y = x * np.float32(10 ** (gain_db / 20))
    y[int((1 - muted) * x.size):] = 0
    assert quality.silenced_share(x, y, RATE) == pytest.approx(share, abs=0.04)
