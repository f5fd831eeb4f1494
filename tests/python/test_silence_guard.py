"""The silence guard: when it acts, which frames it watches, what it changes,
and the input levels it compares with."""

import numpy as np
import pytest

from tavrel.audio import mulaw_decode, preemphasis
from tavrel.synthesis import resynthesis
from tavrel.synthesis.settings import Settings
from tavrel.synthesis.silence_guard import SilenceGuard, frame_levels
from tavrel.synthesis.streaming import stream, stream_blocks


def test_acts_on_a_frame_too_quiet_and_lets_go_within_half_the_margin():
    hop = 4
    frame = np.full(hop, 200, np.uint8)
    made = frame_levels(mulaw_decode(frame), hop)[0]
    guard = SilenceGuard(1.0)
    # The input's level above the output's, frame after frame, and whether the guard then acts.
    for above, guarding in [(10, False), (16, True), (10, True), (7, False), (14, False),
                            (100, True)]:
        guard.made(frame, np.array([made + above]))
        assert guard.guarding == guarding, above
    assert (guard.temperature_of(0.5), guard.temperature_of(1.2)) == (1.0, 1.2)


LOWERED, FULL = 0.3, 1.0


@pytest.mark.parametrize("level, raised", [(-100.0, False), (50.0, True)],
                         ids=["nothing_too_quiet", "every_frame_too_quiet"])
def test_guarded_frames_are_those_of_a_model_raised_to_the_guards_temperature(make_model, make_features,
                                                                             level, raised):
    model = make_model(8, 3)
    features = make_features(23, 8)
    temps = np.where(np.arange(23) % 9 < 6, LOWERED, FULL)  # lowered stretches of six frames
    levels = np.full(23, level)
    model.seed(3)
    # Blocks of uneven sizes, chunks of four frames: the guard's state carries across both.
    blocks = [(features[a:b], temps[a:b], None, levels[a:b]) for a, b in [(0, 5), (5, 6), (6, 23)]]
    guarded = np.concatenate(list(stream_blocks(model, blocks, 4, SilenceGuard(FULL))))
    # Every lowered frame after the first is raised when the input is far louder
    # than anything generated (the frames at the full temperature between keep
    # the guard acting); none when it is quieter than silence.
    expected_temps = np.where(raised & (temps == LOWERED) & (np.arange(23) > 0), FULL, temps)
    model.seed(3)
    expected = np.concatenate(list(stream(model, features, expected_temps, 23)))
    np.testing.assert_array_equal(guarded, expected)


def test_a_guard_needs_the_level_of_every_frame(make_model, make_features):
    model = make_model(8, 3)
    with pytest.raises(ValueError, match="level of each of 4 frames"):
        list(stream_blocks(model, [(make_features(4, 8), 0.5, None, np.zeros(3))], 2,
                           SilenceGuard(1.0)))


@pytest.mark.parametrize("settings, at", [
    (Settings(), None),
    (Settings(voiced_temperature=0.7), 1.0),
    (Settings(guard_temperature=1.3), 1.3),
    (Settings(voiced_temperature=0.7, guard_temperature=1.3), 1.3),
    (Settings(temperature=1.5, guard_temperature=1.3), None),
    (Settings(voiced_temperature=0.7, guard_temperature=0.5), None),
], ids=["none", "lowered_voiced", "above_full", "both", "nothing_below", "below_every_frame"])
def test_a_guard_watches_only_frames_below_the_temperature_it_raises_them_to(settings, at):
    assert settings.guarded_at == at
    guard = resynthesis.silence_guard(settings)
    assert (guard is None) if at is None else (guard.temperature == at)


@pytest.mark.parametrize("voiced, levels", [(0.5, False), (None, True)],
                         ids=["for_a_voiced_temperature", "for_a_guard_alone"])
def test_resynthesis_levels_are_the_pre_emphasised_input_frames_as_it_streams(voiced, levels):
    from pathlib import Path

    from tavrel import Vocoder

    voice = Vocoder.load(Path(__file__).parents[2] / "examples" / "voice" / "voice.npz")
    hop, pre = voice.samples_per_frame, voice.frontend.pre_emphasis
    x = np.random.default_rng(0).uniform(-0.5, 0.5, 7 * hop + 13).astype(np.float32)
    pieces = [x[:hop - 1], x[hop - 1:3 * hop + 5], x[3 * hop + 5:]]
    made = resynthesis.input_blocks(voice, pieces, x.size, 1.0, voiced, frames_per_block=3,
                                    levels=levels)
    levels = np.concatenate([block.levels for block in made])
    padded = np.r_[x, np.zeros(-x.size % hop, np.float32)]
    np.testing.assert_array_equal(levels, frame_levels(preemphasis(padded, pre), hop))
