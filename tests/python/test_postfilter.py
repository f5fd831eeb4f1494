"""The pitch post-filter: chunk-invariant, harmonics kept, gaps deepened, noise untouched."""

import numpy as np
import pytest

from tavrel import quality
from tavrel.synthesis import postfilter
from tavrel.audio import Deemphasis
from tavrel.synthesis.postfilter import PitchPostfilter, PostFilter

RATE = 16000


def voiced(seconds=0.6, f0=150.0, rate=RATE, noise=0.1, seed=0):
    """Harmonics of f0 up to 4 kHz with white noise between them, then as much
    noise alone and a little silence."""
    t = np.arange(int(seconds * rate)) / rate
    harmonics = sum(np.cos(2 * np.pi * k * f0 * t) / k for k in range(1, int(4000 // f0) + 1))
    rng = np.random.default_rng(seed)
    speech = 0.1 * harmonics + noise * rng.standard_normal(t.size)
    return np.concatenate([speech, noise * rng.standard_normal(t.size), np.zeros(rate // 50)]
                          ).astype(np.float32)


def whole(pf, x):
    return np.concatenate([pf(x), pf.flush()])


@pytest.mark.parametrize("rate", [8000, 16000, 22050])
def test_chunks_give_what_the_whole_signal_gives(rate, monkeypatch):
    x = voiced(rate=rate)
    pf = PitchPostfilter(rate, 0.5)
    expected = whole(pf, x)
    assert expected.shape == x.shape and expected.dtype == np.float32
    assert not np.array_equal(expected, x), "the filter should act on the voiced part"
    rng = np.random.default_rng(1)
    cuts = np.sort(np.concatenate([rng.integers(0, x.size, 20), [0, 0, 1, x.size]]))
    parts, received = [], 0
    for chunk in np.split(x, cuts):
        parts.append(pf(chunk))
        received += chunk.size
        held = received - sum(p.size for p in parts)
        assert 0 <= held < pf.latency + rate // 100
    parts.append(pf.flush())
    np.testing.assert_array_equal(np.concatenate(parts), expected)
    # After flush it starts afresh.
    np.testing.assert_array_equal(whole(pf, x), expected)
    # Long audio is filtered a bounded number of blocks at a time: the same samples.
    monkeypatch.setattr(postfilter, "_BLOCKS_AT_A_TIME", 7)
    np.testing.assert_array_equal(whole(pf, x), expected)


def spectrum_db(x, rate=RATE):
    return 10 * np.log10(np.abs(np.fft.rfft(x * np.hanning(x.size))) ** 2 + 1e-20), rate / x.size


def test_it_keeps_the_harmonics_deepens_the_gaps_and_leaves_noise_alone():
    f0, n = 150.0, int(0.6 * RATE)
    x = voiced(f0=f0, noise=0.03)
    y = whole(PitchPostfilter(RATE, 0.5), x)
    # The voiced part: harmonics as loud, the bands halfway between them lower.
    before, step = spectrum_db(x[RATE // 10:n - RATE // 10])
    after, _ = spectrum_db(y[RATE // 10:n - RATE // 10])
    k = np.arange(2, 20)
    peaks, gaps = np.rint(k * f0 / step).astype(int), np.rint((k + 0.5) * f0 / step).astype(int)
    assert np.abs(after[peaks] - before[peaks]).max() < 0.5
    assert np.median(before[gaps] - after[gaps]) > 4.0
    periodicity = [quality.periodicity(z[:n], RATE)[0].mean() for z in (x, y)]
    assert periodicity[1] > periodicity[0] + 0.05
    # Noise alone is not periodic enough: it passes exactly.
    np.testing.assert_array_equal(y[n + RATE // 20:], x[n + RATE // 20:])


def test_strength_zero_passes_audio_through_at_once():
    x = voiced()
    pf = PitchPostfilter(RATE, 0.0)
    assert pf.latency == 0
    np.testing.assert_array_equal(pf(x), x)
    assert pf.flush().size == 0


def test_the_chain_de_emphasises_first_and_starts_afresh_after_flush():
    x = voiced()
    chain = PostFilter(Deemphasis(0.85), PitchPostfilter(RATE, 0.5))
    expected = whole(PitchPostfilter(RATE, 0.5), Deemphasis(0.85)(x))
    np.testing.assert_array_equal(chain.whole(x), expected)
    np.testing.assert_array_equal(np.concatenate([chain(x[:1000]), chain(x[1000:]), chain.flush()]),
                                  expected)
    assert PostFilter(Deemphasis(0.0)).latency == 0 and chain.latency > 0


@pytest.mark.parametrize("make, message", [
    (lambda: PitchPostfilter(RATE, -0.1), r"strength must lie in \[0, 1\], got -0.1"),
    (lambda: PitchPostfilter(RATE, 1.5), r"strength must lie in \[0, 1\], got 1.5"),
    (lambda: PitchPostfilter(RATE, float("nan")), r"strength must lie in \[0, 1\], got nan"),
    (lambda: PitchPostfilter(RATE, 0.5, threshold=1.0), r"threshold must lie in \[0, 1\)"),
    (lambda: PitchPostfilter(500, 0.5), "sample rate must be an integer of at least 1000 Hz"),
    (lambda: PitchPostfilter(16000.5, 0.5), "sample rate must be an integer"),
], ids=["negative", "above_1", "nan", "threshold_1", "rate_too_low", "rate_not_integer"])
def test_settings_it_cannot_use_are_refused(make, message):
    with pytest.raises(ValueError, match=message):
        make()


@pytest.mark.parametrize("bad, message", [
    (np.zeros((2, 100)), "one-dimensional"),
    (np.array([0.0, np.nan]), "finite"),
    (np.array([np.inf]), "finite"),
], ids=["two_dimensional", "nan", "infinity"])
def test_audio_it_cannot_filter_is_refused_and_changes_nothing(bad, message):
    x = voiced()
    pf = PitchPostfilter(RATE, 0.5)
    expected = whole(PitchPostfilter(RATE, 0.5), x)
    first = pf(x[:5000])
    with pytest.raises(ValueError, match=message):
        pf(bad)
    np.testing.assert_array_equal(np.concatenate([first, pf(x[5000:]), pf.flush()]), expected)
