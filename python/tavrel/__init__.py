"""tavrel: conditioning features to audio with the block-sparse GRU of `tavrel_mod`.

- `Tavrel`: the model (from the extension `tavrel_mod`).
- `stream`: generation in chunks of frames.
- `tavrel.audio`: mu-law classes to audio and WAV files.
- `tavrel.modelfile`: the ``.npz`` model file (`modelfile.load` gives a ready model).
- `tavrel.features`: the audio front end, audio to feature rows (NumPy only).
- `tavrel.training`: training in PyTorch and export (the optional extra ``tavrel[train]``).
- `tavrel.cli`: the ``tavrel`` command.
- `__version__`: the installed package's version.
"""

from importlib.metadata import PackageNotFoundError, version

from tavrel_mod import Tavrel

from tavrel import audio, features, modelfile
from tavrel.streaming import stream

try:
    # The version is written once, in pyproject.toml.
    __version__ = version("tavrel")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "unknown"

__all__ = ["Tavrel", "__version__", "audio", "features", "modelfile", "stream"]
