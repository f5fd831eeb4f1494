"""The voices installed with tavrel, each a model file that recommends its own
synthesis settings; `tavrel.Vocoder.load(name)` opens one by name, and
`Vocoder.load()` the default.

- ``espeak6``: H = 256, trained on espeak-ng speech of six voices
  (`examples/voice`).
"""

from __future__ import annotations

import os
from importlib import resources
from typing import Dict, List, Optional, Union

__all__ = ["DEFAULT_VOICE", "VOICES", "names", "path_of"]

PathLike = Union[str, "os.PathLike[str]"]

# Each installed voice's name and its file in this package.
VOICES: Dict[str, str] = {"espeak6": "espeak6.npz"}
DEFAULT_VOICE = "espeak6"


def names() -> List[str]:
    return sorted(VOICES)


def path_of(model: Optional[PathLike] = None) -> str:
    """The file of a model: the installed voice of that name, the default
    voice for None, else the path as given (a name that is also a file's in
    the working directory names the voice: write ./NAME for the file)."""
    if model is None:
        model = DEFAULT_VOICE
    if isinstance(model, str) and model in VOICES:
        return str(resources.files(__name__).joinpath(VOICES[model]))
    return os.fspath(model)
