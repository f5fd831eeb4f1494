"""tavrel: conditioning features to audio with the block-sparse GRU of `tavrel_mod`.

- `Vocoder`: a model with its front end and recommended settings, loaded from
  a model file or by the name of an installed voice (`tavrel.voices`); audio
  to features, features to audio, audio to audio.
- `TavrelError` and its kinds (`tavrel.errors`): what the library raises for
  inputs it cannot use, each a ValueError.
- `Tavrel`: the engine's model (from the extension `tavrel_mod`), and
  `stream`, its generation in chunks of frames.
- `tavrel.audio`: mu-law classes, WAV files, reading and resampling audio.
- `tavrel.frontend`: the audio front end, audio to feature rows (NumPy only).
- `tavrel.synthesis`: chunked generation, copy synthesis, post-filters, settings.
- `tavrel.modelfile`: the ``.npz`` model file.
- `tavrel.reference`: the engine's network in NumPy, for tests and benchmarks.
- `tavrel.training`: training in PyTorch and export (the optional extra ``tavrel[train]``).
- `tavrel.cli`: the ``tavrel`` command.
- `__version__`: the installed package's version.
"""

from importlib.metadata import PackageNotFoundError, version

from tavrel_mod import Tavrel

from tavrel import audio, frontend, modelfile
from tavrel.errors import AudioError, FeatureFileError, ModelFileError, SettingError, TavrelError
from tavrel.synthesis.settings import Settings
from tavrel.synthesis.streaming import stream
from tavrel.vocoder import Vocoder

try:
    # The version is written once, in pyproject.toml.
    __version__ = version("tavrel")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "unknown"

__all__ = ["AudioError", "FeatureFileError", "ModelFileError", "SettingError", "Settings",
           "Tavrel", "TavrelError", "Vocoder", "__version__", "audio", "frontend", "modelfile",
           "stream"]
