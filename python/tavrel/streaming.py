"""Generation in chunks of frames, for audio that is used while it is made."""

from __future__ import annotations

from typing import Iterator

import numpy as np
import numpy.typing as npt

from tavrel_mod import Tavrel

__all__ = ["DEFAULT_CHUNK_FRAMES", "check_finite", "stream"]

# Small enough for a lively progress bar, large enough that the calls cost
# nothing next to the samples they make.
DEFAULT_CHUNK_FRAMES = 10
# Rows checked at a time by `check_finite`, so that its memory stays small.
_CHECK_ROWS = 4096


def check_finite(features: np.ndarray) -> None:
    """Raises ValueError, in the words of `Tavrel.generate`, naming the first
    frame (row) of the two-dimensional `features` that holds a NaN or an
    infinity."""
    if features.strides[0] == 0:  # every row is the first (a broadcast array)
        features = features[:1]
    for start in range(0, features.shape[0], _CHECK_ROWS):
        finite = np.isfinite(features[start:start + _CHECK_ROWS]).all(axis=1)
        if not finite.all():
            frame = start + int(np.argmin(finite))
            column = int(np.argmin(np.isfinite(features[frame])))
            raise ValueError(f"features must be finite, but frame {frame} holds "
                             f"{features[frame, column]} in column {column}")


def stream(model: Tavrel, features: npt.ArrayLike, temperature: float,
           chunk_frames: int = DEFAULT_CHUNK_FRAMES) -> Iterator[npt.NDArray[np.uint8]]:
    """Yields the sample classes of `features` (frames x 3H) as uint8 arrays of
    R x `chunk_frames` samples each (the last one may be shorter).

    The first chunk starts afresh, as `inference` does, and every later one
    continues from the state the one before left, so the chunks joined are
    exactly the samples of one `generate` over all frames. Each chunk is made
    when it is asked for: do not use `model` for anything else until the
    iterator is exhausted. `tavrel.audio.mulaw_decode` turns chunks into audio.
    Features with a NaN or infinity are refused, naming the frame, before the
    first chunk is made.
    """
    if isinstance(chunk_frames, bool) or int(chunk_frames) != chunk_frames or chunk_frames < 1:
        raise ValueError(f"chunk_frames must be a positive integer, got {chunk_frames!r}")
    with np.errstate(over="ignore"):  # what float32 cannot hold becomes infinite
        frames = np.asarray(features, dtype=np.float32)
    if frames.ndim != 2:
        raise ValueError(f"features must be two-dimensional (frames x values), "
                         f"got shape {frames.shape}")
    # The columns generate reads; checked here as a whole, so that a bad frame
    # is named by its place in `features`, not in its chunk.
    check_finite(frames[:, :3 * model.hidden_size])
    step = int(chunk_frames)
    for start in range(0, frames.shape[0], step):
        yield model.generate(frames[start:start + step], temperature, reset=start == 0)
