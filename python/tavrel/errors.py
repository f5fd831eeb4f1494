"""The errors the library raises for what a caller gives it.

Every one is a `TavrelError`, itself a ValueError, so code that catches
ValueError around a call keeps working; the command line reports each as one
line. Arguments of the wrong type raise TypeError, and a missing or unreadable
file the usual OSError.
"""

from __future__ import annotations

__all__ = ["TavrelError", "AudioError", "CorpusError", "FeatureFileError", "ModelFileError",
           "SettingError"]


class TavrelError(ValueError):
    """Something given to tavrel that it cannot use; the message says what."""


class ModelFileError(TavrelError):
    """A model file (or the arrays given to `modelfile.save`) that cannot make a model."""


class AudioError(TavrelError):
    """Audio that cannot be read or turned into features."""


class FeatureFileError(TavrelError):
    """A feature file that does not hold features this model takes."""


class SettingError(TavrelError):
    """A synthesis setting out of its range (a temperature, a strength, a seed)."""


class CorpusError(TavrelError):
    """A corpus that cannot be vocoded or trained on as asked (no inputs,
    colliding outputs, no readable audio)."""
