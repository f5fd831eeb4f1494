"""Generation in chunks of frames, for audio that is used while it is made."""

from __future__ import annotations

from typing import Iterator

import numpy as np
import numpy.typing as npt

from tavrel_mod import Tavrel

__all__ = ["DEFAULT_CHUNK_FRAMES", "stream"]

# Small enough for a lively progress bar, large enough that the calls cost
# nothing next to the samples they make.
DEFAULT_CHUNK_FRAMES = 10


def stream(model: Tavrel, features: npt.ArrayLike, temperature: float,
           chunk_frames: int = DEFAULT_CHUNK_FRAMES) -> Iterator[npt.NDArray[np.uint8]]:
    """Yields the sample classes of `features` (frames x 3H) as uint8 arrays of
    R x `chunk_frames` samples each (the last one may be shorter).

    The first chunk starts afresh, as `inference` does, and every later one
    continues from the state the one before left, so the chunks joined are
    exactly the samples of one `generate` over all frames. Each chunk is made
    when it is asked for: do not use `model` for anything else until the
    iterator is exhausted. `tavrel.audio.mulaw_decode` turns chunks into audio.
    """
    if isinstance(chunk_frames, bool) or int(chunk_frames) != chunk_frames or chunk_frames < 1:
        raise ValueError(f"chunk_frames must be a positive integer, got {chunk_frames!r}")
    frames = np.asarray(features, dtype=np.float32)
    if frames.ndim != 2:
        raise ValueError(f"features must be two-dimensional (frames x values), "
                         f"got shape {frames.shape}")
    step = int(chunk_frames)
    for start in range(0, frames.shape[0], step):
        yield model.generate(frames[start:start + step], temperature, reset=start == 0)
