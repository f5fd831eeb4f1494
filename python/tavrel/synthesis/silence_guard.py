"""A lowered temperature that cannot silence speech.

A temperature below 1 sharpens each draw towards the likeliest class, and
near silence that is the middle class: once a voiced stretch drifts quiet, a
lowered temperature can keep it there for the rest of the stretch, output 40
to 60 dB below the input. The guard watches each generated frame against the
input's frame (the level of the pre-emphasised samples, the domain the model
draws in): once a frame comes out more than `SILENCE_GUARD_DB` quieter, the
lowered frames after it are generated at the full temperature until a frame
comes back within half that. Where nothing drifts, the samples are those of
the lowered temperature alone.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from tavrel.audio import mulaw_decode

__all__ = ["SILENCE_GUARD_DB", "SilenceGuard", "frame_levels"]

# How much quieter than the input a frame may come out before the guard acts;
# it lets go once a frame is back within half of it.
SILENCE_GUARD_DB = 15.0

# The level of a silent frame, so that silence compares as very quiet, not as -inf.
_FLOOR_DB = -100.0


def frame_levels(samples: npt.ArrayLike, hop: int) -> np.ndarray:
    """The level in dB of each whole `hop` samples of `samples` (float64)."""
    x = np.asarray(samples, np.float64)
    frames = x[:x.size // hop * hop].reshape(-1, hop)
    power = np.mean(frames * frames, axis=1)
    return np.maximum(10.0 * np.log10(np.maximum(power, 1e-30)), _FLOOR_DB)


class SilenceGuard:
    """The temperature of each frame in turn, given the level of the input's
    frames; `temperature` is what the guard raises lowered frames to."""

    def __init__(self, temperature: float) -> None:
        self.temperature = float(temperature)
        self.guarding = False

    def temperature_of(self, requested: float) -> float:
        """What a frame asked to be generated at `requested` is generated at."""
        if self.guarding and requested < self.temperature:
            return self.temperature
        return float(requested)

    def made(self, classes: np.ndarray, input_levels: np.ndarray) -> None:
        """Sees the classes of whole frames just generated, and the levels of the
        same frames of the input."""
        hop = classes.size // max(1, input_levels.size)
        for made, wanted in zip(frame_levels(mulaw_decode(classes), hop), input_levels):
            if made < wanted - SILENCE_GUARD_DB:
                self.guarding = True
            elif made >= wanted - SILENCE_GUARD_DB / 2:
                self.guarding = False
