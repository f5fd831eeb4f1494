"""Pitch values estimated from log-mel bands alone (Griffin-Lim)."""

import numpy as np
import pytest

from tavrel.frontend import FrontEnd
from tavrel.frontend.band_pitch import with_pitch

RATE, HOP = 16000, 160


@pytest.fixture(scope="module")
def front():
    return FrontEnd.create(RATE, HOP, n_mels=80, n_fft=1024, win_length=640, pitch=True)


def voiced_glide(seconds, seed=0):
    """Ten harmonics gliding 110 -> 190 Hz and back, a little noise."""
    t = np.arange(int(seconds * RATE)) / RATE
    f0 = 150 + 40 * np.sin(2 * np.pi * t / seconds)
    phase = 2 * np.pi * np.cumsum(f0) / RATE
    x = sum(np.sin(k * phase) / k for k in range(1, 11)) * 0.2
    return (x + 0.002 * np.random.default_rng(seed).standard_normal(t.size)).astype(np.float32)


def test_the_bands_pitch_is_the_audios_on_voiced_frames(front):
    x = voiced_glide(1.5)
    frames = front.frames(x)
    estimated = with_pitch(front, frames[:, :front.n_mels])
    np.testing.assert_array_equal(estimated[:, :front.n_mels], frames[:, :front.n_mels])
    voiced = frames[:, -1] > 0.8
    assert voiced.mean() > 0.8
    ratio = np.exp(estimated[voiced, -2] - frames[voiced, -2])
    assert np.mean(np.abs(ratio - 1) <= 0.05) >= 0.95
    assert np.mean(estimated[voiced, -1] > 0.6) >= 0.9


def test_each_frames_values_depend_only_on_the_frames_around_it(front):
    bands = front.log_mel(voiced_glide(9.0))
    assert bands.shape[0] == 900
    whole = with_pitch(front, bands)
    prefix = with_pitch(front, bands[:420])  # the first block and its margin
    np.testing.assert_array_equal(whole[:400], prefix[:400])


@pytest.mark.parametrize("shape", [(5, 79), (5,)])
def test_other_widths_are_refused(front, shape):
    with pytest.raises(ValueError, match="need frames x 80 log-mel bands"):
        with_pitch(front, np.zeros(shape, np.float32))
