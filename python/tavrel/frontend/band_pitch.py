"""Pitch values for log-mel bands that come without them.

Acoustic models of text-to-speech systems often predict only mel bands, but a
model with pitch inputs also takes ln f0 and the periodicity of each frame.
Both are still in the bands: the harmonics of voiced speech show in their
lower half. `with_pitch` recovers them by Griffin-Lim: the bands' power
spread back over the spectrum through the pseudo-inverse of the front end's
filter bank, phases found by alternating projections (the front end's own
framing, so that each frame's spectrum is that frame's), and the front end's
pitch tracker run on the audio that gives. The audio is made a block of
frames at a time, each block with a margin of frames on either side that is
made and dropped, so memory stays flat in the length and every frame's values
depend only on the frames around it.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from tavrel.frontend.features import FrontEnd

__all__ = ["GRIFFIN_LIM_ITERATIONS", "griffin_lim", "with_pitch"]

GRIFFIN_LIM_ITERATIONS = 32
# Frames made per block, and made on either side of it and dropped: far more
# than the pitch window's reach (a few frames), so the margin's own errors
# do not reach the block.
_BLOCK_FRAMES = 400
_MARGIN_FRAMES = 16


def with_pitch(frontend: FrontEnd, log_mel: npt.ArrayLike) -> np.ndarray:
    """frames x inputs (float32): the log-mel bands (frames x n_mels, before
    normalisation) with the pitch values of their Griffin-Lim audio after them."""
    if frontend.pitch is None:
        raise ValueError("the front end has no pitch inputs")
    bands = np.asarray(log_mel, np.float32)
    if bands.ndim != 2 or bands.shape[1] != frontend.n_mels:
        raise ValueError(f"need frames x {frontend.n_mels} log-mel bands, got shape {bands.shape}")
    hop = frontend.hop_length
    frames = bands.shape[0]
    values = np.empty((frames, frontend.inputs - frontend.n_mels), np.float32)
    for start in range(0, frames, _BLOCK_FRAMES):
        stop = min(frames, start + _BLOCK_FRAMES)
        first, last = max(0, start - _MARGIN_FRAMES), min(frames, stop + _MARGIN_FRAMES)
        audio = griffin_lim(frontend, bands[first:last], seed=start)
        made = frontend.pitch.values(audio, frontend.sample_rate, hop)
        values[start:stop] = made[start - first:stop - first]
    return np.concatenate([bands, values], axis=1)


def griffin_lim(frontend: FrontEnd, log_mel: npt.ArrayLike,
                iterations: int = GRIFFIN_LIM_ITERATIONS, seed: int = 0) -> np.ndarray:
    """Audio (float32, frames x hop samples) whose log-mel frames approach
    `log_mel` (frames x n_mels, before normalisation), from random phases
    drawn with `seed`."""
    bands = np.asarray(log_mel, np.float64)
    frames = bands.shape[0]
    hop, n_fft = frontend.hop_length, frontend.n_fft
    if frames == 0:
        return np.zeros(0, np.float32)
    power = np.linalg.pinv(frontend.mel_filters.astype(np.float64)) @ np.exp(bands).T
    magnitude = np.sqrt(np.maximum(power, 0.0)).T
    window = np.zeros(n_fft)
    offset = (n_fft - frontend.win_length) // 2
    window[offset:offset + frontend.win_length] = frontend.window
    # Frame f's window starts `left` samples before sample f * hop (as the front end centres it).
    left = n_fft // 2 - hop // 2
    span = (frames - 1) * hop + n_fft
    overlap = np.zeros(span)
    for f in range(frames):
        overlap[f * hop:f * hop + n_fft] += window * window
    overlap = np.maximum(overlap, 1e-8)

    def audio_of(spectrum: np.ndarray) -> np.ndarray:
        pieces = np.fft.irfft(spectrum, n_fft, axis=1) * window
        out = np.zeros(span)
        for f in range(frames):
            out[f * hop:f * hop + n_fft] += pieces[f]
        out /= overlap
        # The signal is zero outside its frames x hop samples, as the front end pads it.
        out[:left] = 0.0
        out[left + frames * hop:] = 0.0
        return out

    rng = np.random.default_rng(seed)
    spectrum = magnitude * np.exp(2j * np.pi * rng.random(magnitude.shape))
    for _ in range(iterations):
        padded = audio_of(spectrum)
        view = np.lib.stride_tricks.sliding_window_view(padded, n_fft)[::hop]
        made = np.fft.rfft(view * window, axis=1)
        spectrum = magnitude * np.exp(1j * np.angle(made))
    return audio_of(spectrum)[left:left + frames * hop].astype(np.float32)
