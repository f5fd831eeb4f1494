"""The settings that reach a model's samples besides its features and seed,
checked here once for every way of generating.

A model file may carry the settings it is best run with (`tavrel.modelfile`);
`tavrel.Vocoder` and every command use those unless told otherwise.
"""

from __future__ import annotations

import dataclasses
import math
from dataclasses import dataclass
from typing import Any, Dict, Optional

from tavrel.errors import SettingError

__all__ = ["DEFAULT_VOICED_THRESHOLD", "Settings", "check_strength", "check_temperature",
           "check_voiced_threshold"]

# Periodicity above which a frame counts as voiced (`tavrel.quality.periodicity`).
DEFAULT_VOICED_THRESHOLD = 0.6


def check_temperature(value: float, what: str = "temperature") -> float:
    """A sampling temperature as `Tavrel.generate` takes it: 0 (and anything too
    small to invert in float32) decodes greedily, infinity draws uniformly;
    negative values and NaN raise SettingError."""
    try:
        temperature = float(value)
    except (TypeError, ValueError):
        raise SettingError(f"{what} must be a number, got {value!r}") from None
    if not temperature >= 0:  # NaN fails too
        raise SettingError(f"{what} must be 0 or more, got {value}")
    return temperature


def check_strength(value: float) -> float:
    """The pitch post-filter's strength as a float, or SettingError unless it lies in [0, 1]."""
    strength = float(value)
    if not 0.0 <= strength <= 1.0:  # NaN fails too
        raise SettingError(f"pitch post-filter strength must lie in [0, 1], got {value}")
    return strength


def check_voiced_threshold(value: float) -> float:
    threshold = float(value)
    if not 0.0 <= threshold < 1.0:
        raise SettingError(f"the voiced threshold must lie in [0, 1), got {value}")
    return threshold


@dataclass(frozen=True)
class Settings:
    """How samples are drawn and filtered: `temperature` everywhere, or
    `voiced_temperature` (when not None) in the frames whose input's
    periodicity exceeds `voiced_threshold` (which needs the audio, so it applies
    to resynthesis); then the pitch post-filter of strength `pitch_postfilter`
    (`tavrel.synthesis.postfilter`, off at 0). In resynthesis a frame that
    comes out far quieter than the input's is followed by frames at
    `guard_temperature` until the output is back
    (`tavrel.synthesis.silence_guard`); None: at `temperature`, so that only
    a lowered voiced temperature is guarded. Checked when made."""

    temperature: float = 1.0
    voiced_temperature: Optional[float] = None
    voiced_threshold: float = DEFAULT_VOICED_THRESHOLD
    pitch_postfilter: float = 0.0
    guard_temperature: Optional[float] = None

    def __post_init__(self) -> None:
        voiced, guard = self.voiced_temperature, self.guard_temperature
        checked = {"temperature": check_temperature(self.temperature),
                   "voiced_temperature": None if voiced is None else check_temperature(
                       voiced, "voiced temperature"),
                   "voiced_threshold": check_voiced_threshold(self.voiced_threshold),
                   "pitch_postfilter": check_strength(self.pitch_postfilter),
                   "guard_temperature": None if guard is None else check_temperature(
                       guard, "guard temperature")}
        for name, value in checked.items():  # frozen: the checked floats replace what was given
            object.__setattr__(self, name, value)

    def replace(self, **given: Any) -> "Settings":
        """These settings with those `given` that are not None; a voiced or
        guard temperature of NaN means none (as a model file writes it)."""
        unknown = set(given) - {field.name for field in dataclasses.fields(self)}
        if unknown:
            raise TypeError(f"no such setting: {', '.join(sorted(unknown))}")
        chosen = {name: value for name, value in given.items() if value is not None}
        for name in ("voiced_temperature", "guard_temperature"):
            value = chosen.get(name)
            if isinstance(value, float) and math.isnan(value):
                chosen[name] = None
        return dataclasses.replace(self, **chosen)

    @property
    def guarded_at(self) -> Optional[float]:
        """The temperature the silence guard raises frames to, or None when no
        frame is generated below it (no guard)."""
        guard = self.temperature if self.guard_temperature is None else self.guard_temperature
        lowest = self.temperature if self.voiced_temperature is None else min(
            self.temperature, self.voiced_temperature)
        return guard if lowest < guard else None

    def as_dict(self) -> Dict[str, Any]:
        return dataclasses.asdict(self)

    def describe(self) -> str:
        """One line: "temperature 1, voiced 0.7 above periodicity 0.6, pitch post-filter 0.5"."""
        voiced = ("" if self.voiced_temperature is None else
                  f", voiced {self.voiced_temperature:g} above periodicity "
                  f"{self.voiced_threshold:g}")
        post = f"pitch post-filter {self.pitch_postfilter:g}" if self.pitch_postfilter else \
            "no pitch post-filter"
        guard = ("" if self.guard_temperature is None else
                 f", silences guarded at {self.guard_temperature:g}")
        return f"temperature {self.temperature:g}{voiced}, {post}{guard}"
