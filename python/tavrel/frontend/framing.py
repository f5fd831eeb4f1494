"""Audio cut into the analysis windows of its frames, a block of frames at a
time, so that a long signal never has to be held whole.

Frame f of a signal with hop `hop` conditions samples f*hop ... f*hop + hop - 1;
an analysis of the frames reads, for frame f, the `length` samples starting at
f*hop + `offset` (an offset below 0 reaches before the signal), zero outside
the signal's samples 0..N-1. A block of frames first ... first + count - 1 thus
needs samples first*hop + offset ... (first + count - 1)*hop + offset + length - 1
of each analysis, and `window_blocks` hands exactly those out, whatever the
pieces the audio arrives in: an analysis that treats each window on its own
gives the same values block by block as over the whole signal.
"""

from __future__ import annotations

from typing import Iterable, Iterator, List, NamedTuple, Sequence

import numpy as np

__all__ = ["DEFAULT_FRAMES_PER_BLOCK", "Window", "WindowBlock", "window_blocks"]

# Frames analysed at a time: a few megabytes of features and spectra, whatever
# the length of the audio.
DEFAULT_FRAMES_PER_BLOCK = 512


class Window(NamedTuple):
    """The samples one analysis reads for frame f: `length` from f*hop + `offset` on."""

    offset: int
    length: int


class WindowBlock(NamedTuple):
    # The block's frames (at least 1); the name hides tuple.count, which no
    # caller wants.
    count: int  # type: ignore[assignment]
    segments: List[np.ndarray]  # per window: the float32 samples its `count` windows cover


def window_blocks(blocks: Iterable[np.ndarray], samples: int, hop: int, windows: Sequence[Window],
                  frames_per_block: int = DEFAULT_FRAMES_PER_BLOCK) -> Iterator[WindowBlock]:
    """The ceil(samples / hop) frames of mono audio that arrives as consecutive
    `blocks` (one-dimensional, `samples` in all), `frames_per_block` at a time:
    per block of frames, one segment per analysis window, segment k holding the
    samples of frames first ... first + count - 1 (`Window`), zeros outside the
    signal. Audio that ends before `samples`, or runs past it, raises ValueError."""
    if hop <= 0 or frames_per_block <= 0 or samples < 0:
        raise ValueError(f"need a positive hop and block and a length of at least 0, got hop "
                         f"{hop}, {frames_per_block} frames per block, {samples} samples")
    if not windows or any(w.length <= 0 for w in windows):
        raise ValueError(f"need analysis windows of positive length, got {list(windows)}")
    lowest = min(w.offset for w in windows)
    reach = max(w.offset + w.length for w in windows)
    source = iter(blocks)
    kept = np.zeros(0, np.float32)  # the audio from sample `origin` on
    origin = received = 0
    frames = -(-samples // hop)
    for first in range(0, frames, frames_per_block):
        count = min(frames_per_block, frames - first)
        lo, hi = first * hop + lowest, (first + count - 1) * hop + reach
        pieces = [kept[max(0, lo - origin):]]
        start = max(origin, lo)
        while received < min(hi, samples):
            piece = _next_block(source, received, samples)
            pieces.append(piece)
            received += piece.size
            if received > samples:
                raise ValueError(f"the audio holds more than the {samples} samples it announced")
        kept = np.concatenate(pieces) if len(pieces) > 1 else pieces[0]
        origin = start
        # The union of the windows, zeros outside 0..samples-1.
        span = np.zeros(hi - lo, np.float32)
        a, b = max(lo, 0), min(hi, received)
        if a < b:
            span[a - lo:b - lo] = kept[a - origin:b - origin]
        yield WindowBlock(count, [
            span[w.offset - lowest:w.offset - lowest + (count - 1) * hop + w.length]
            for w in windows])
    if any(np.size(piece) for piece in source):
        raise ValueError(f"the audio holds more than the {samples} samples it announced")


def _next_block(source: Iterator[np.ndarray], received: int, samples: int) -> np.ndarray:
    piece = next(source, None)
    if piece is None:
        raise ValueError(f"the audio ended after {received} of the {samples} samples it announced")
    x = np.asarray(piece, np.float32)
    if x.ndim != 1:
        raise ValueError(f"audio blocks must be one-dimensional, got shape {x.shape}")
    return x
