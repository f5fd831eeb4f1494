"""The voices installed with tavrel, each a model file that recommends its own
synthesis settings; `tavrel.Vocoder.load(name)` opens one by name, and
`Vocoder.load()` the default.

- ``diverse44`` (the default): H = 384 with 90 % of the recurrent and first
  output layers' 4 x 4 blocks pruned, pitch inputs; trained on 44 voices of
  espeak-ng, flite and festival in 13 languages, for speech of voices it
  never heard (`examples/voice`).
- ``espeak6``: H = 256, dense, trained on espeak-ng speech of six English
  voices; the better of the two on espeak-ng's own speech.
"""

from __future__ import annotations

import os
from importlib import resources
from typing import Dict, List, Optional, Union

__all__ = ["DEFAULT_VOICE", "VOICES", "names", "path_of"]

PathLike = Union[str, "os.PathLike[str]"]

# Each installed voice's name and its file in this package.
VOICES: Dict[str, str] = {"diverse44": "diverse44.npz", "espeak6": "espeak6.npz"}
DEFAULT_VOICE = "diverse44"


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
