"""The pitch-phase input: classes per sample that follow the fundamental of
the audio, the unvoiced class elsewhere, and the same classes whichever way
the front end is asked."""

import numpy as np
import pytest

from tavrel.frontend import FrontEnd
from tavrel.frontend.pitch_phase import PitchPhase

RATE, HOP = 16000, 160


def glottal_pulses(f0_of_time, seconds, rate=RATE):
    """A pulse train whose instantaneous f0 is f0_of_time(t), and the sample
    index of each pulse: a crude voice with a sharp excitation per period."""
    t = np.arange(int(seconds * rate)) / rate
    periods = np.cumsum(f0_of_time(t)) / rate
    pulses = np.flatnonzero(np.diff(np.floor(periods)) > 0) + 1
    x = np.zeros(t.size)
    x[pulses] = 1.0
    # A short decaying resonance after each pulse, as a formant gives.
    ring = np.exp(-np.arange(64) / 12.0) * np.cos(2 * np.pi * 700 * np.arange(64) / rate)
    return (0.5 * np.convolve(x, ring)[:t.size]).astype(np.float32), pulses


def resultant(classes, bins):
    """How closely classes cluster on the circle: 1 when all are equal."""
    angles = 2 * np.pi * (classes + 0.5) / bins
    return float(np.abs(np.mean(np.exp(1j * angles))))


@pytest.mark.parametrize("f0", [lambda t: 110 + 0 * t, lambda t: 100 + 60 * t,
                                lambda t: 180 + 25 * np.sin(2 * np.pi * 3 * t)],
                         ids=["steady", "rising", "vibrato"])
def test_every_pulse_falls_in_the_same_phase_class(f0):
    phase = PitchPhase.create(RATE, bins=32)
    x, pulses = glottal_pulses(f0, 1.5)
    classes = phase.of_audio(x, RATE, HOP)
    inner = pulses[(pulses > 0.2 * RATE) & (pulses < 1.3 * RATE)]
    assert np.all(classes[inner] < phase.bins)  # voiced
    assert resultant(classes[inner], phase.bins) > 0.95
    # The running phase alone drifts against the pulses when f0 moves; its
    # classes still count the periods at the tracked rate.
    f, voiced = phase.track(x, RATE, HOP)
    free = phase.classes_of(phase.free_phase(f, voiced, HOP, RATE))
    assert np.all(free[inner] < phase.bins)


def test_silence_and_noise_are_unvoiced_and_classes_cover_every_frame():
    phase = PitchPhase.create(RATE, bins=16)
    rng = np.random.default_rng(0)
    x = np.concatenate([np.zeros(RATE // 2), 0.1 * rng.standard_normal(RATE // 2)]).astype(np.float32)
    classes = phase.of_audio(x[:-7], RATE, HOP)
    assert classes.dtype == np.uint8 and classes.size == -(-(x.size - 7) // HOP) * HOP
    assert np.mean(classes == phase.bins) > 0.95


def test_classes_of_maps_nan_to_the_unvoiced_class_and_wraps_whole_periods():
    phase = PitchPhase.create(RATE, bins=4)
    psi = np.array([np.nan, 0.0, 0.24, 0.26, 0.999, 1.0, 2.5, -0.25])
    np.testing.assert_array_equal(phase.classes_of(psi), [4, 0, 0, 1, 3, 0, 2, 3])


@pytest.mark.parametrize("bins, threshold, message", [
    (1, 0.5, "bins must lie in 2..255"), (256, 0.5, "bins must lie in 2..255"),
    (64, 1.0, "voiced_threshold"), (64, -0.1, "voiced_threshold")])
def test_bad_settings_are_refused(bins, threshold, message):
    with pytest.raises(ValueError, match=message):
        PitchPhase.create(RATE, bins=bins, voiced_threshold=threshold)


def test_the_front_end_gives_one_class_per_conditioned_sample():
    front = FrontEnd.create(RATE, HOP, n_mels=24, phase_bins=32)
    x, _ = glottal_pulses(lambda t: 120 + 0 * t, 0.73)
    classes = front.phases(x)
    assert classes.size == front.frame_count(x.size) * HOP
    np.testing.assert_array_equal(classes, front.phase.of_audio(x, RATE, HOP))
    assert FrontEnd.create(RATE, HOP, n_mels=24).phases(x) is None
    assert front != FrontEnd.create(RATE, HOP, n_mels=24, phase_bins=16)


@pytest.mark.parametrize("frames_per_block", [1, 3, 17, 512])
@pytest.mark.parametrize("pieces", [1, 160, 997], ids=lambda n: f"pieces_{n}")
def test_blocks_of_frames_give_the_classes_of_the_whole_audio(frames_per_block, pieces):
    from tavrel.frontend.framing import window_blocks
    from tavrel.frontend.pitch_phase import PhaseStream

    phase = PitchPhase.create(RATE, bins=32)
    voiced, _ = glottal_pulses(lambda t: 100 + 80 * t, 0.61)
    rng = np.random.default_rng(1)
    # Voiced, silent, voiced again, noise, and a stretch cut off by the end.
    x = np.concatenate([voiced, np.zeros(1234), voiced[:3001], 0.05 * rng.standard_normal(2000),
                        voiced[:1777]]).astype(np.float32)
    whole = phase.of_audio(x, RATE, HOP)
    stream = PhaseStream(phase, RATE, HOP)
    blocks = (x[i:i + pieces] for i in range(0, x.size, pieces))
    made = [stream.push(block.segments, block.count)
            for block in window_blocks(blocks, x.size, HOP, phase.windows(HOP), frames_per_block)]
    np.testing.assert_array_equal(np.concatenate(made + [stream.finish()]), whole)
    assert np.any(whole < phase.bins) and np.any(whole == phase.bins)
