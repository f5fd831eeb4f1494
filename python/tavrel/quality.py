"""How close generated audio is to an original: two measures, NumPy only.

`log_mel_distance(original, output, sample_rate)`: the mean absolute
difference in dB between the log-mel spectrograms of the two signals, over
every frame and band. 80 mel bands from 40 Hz to the Nyquist frequency, Hann
frames of 1024 samples every 160 samples at 16 kHz (64 ms every 10 ms at
other rates), made with the toolkit's front end so that both signals are
framed alike (frame f centred on the middle of samples f*hop ... f*hop + hop - 1);
the power in dB is floored 80 dB below the loudest bin of the original,
in both signals.

`voicing(original, output, sample_rate)`: on the frames where the original is
clearly voiced (periodicity above 0.7 and energy within 30 dB of its loudest
frame), the output's mean periodicity and the fraction of those frames whose
f0 lies within 5 % of the original's. The periodicity of a frame is the
largest normalised autocorrelation of its 640-sample window (40 ms at other
rates) over the lags of pitches from 60 to 400 Hz, and its f0 the sample rate
over the lag of that largest value, or of the shortest peak of the
autocorrelation within 3 % of it (a periodic signal peaks at every multiple of
its period, so the largest peak alone jumps between octaves); windows start
every 160 samples, 10 ms (`periodicity`).

`silenced_share(original, output, sample_rate)`: of the original's loud
frames (energy, the mean mel power, within 30 dB of its loudest frame), the
fraction where the output's energy lies more than 20 dB below the original's:
speech that a vocoder dropped.

All three compare the first min(len(original), len(output)) samples: a
resynthesis is whole frames long, so it may run past the original's end.
"""

from __future__ import annotations

from dataclasses import dataclass
from functools import lru_cache
from typing import Optional, Tuple

import numpy as np
import numpy.typing as npt

from tavrel.frontend import pitch
from tavrel.frontend.features import FrontEnd

__all__ = ["MEL_BANDS", "MEL_F_MIN", "FLOOR_DB", "VOICED_PERIODICITY", "VOICED_RANGE_DB",
           "F0_TOLERANCE", "PITCH_RANGE", "OCTAVE_TOLERANCE", "Voicing", "log_mel_db", "log_mel_distance",
           "periodicity", "silenced_share", "voicing", "SILENCED_DB"]

MEL_BANDS = 80
MEL_F_MIN = 40.0
FLOOR_DB = 80.0
VOICED_PERIODICITY = 0.7
VOICED_RANGE_DB = 30.0
F0_TOLERANCE = 0.05
SILENCED_DB = 20.0
PITCH_RANGE = (pitch.F_MIN, pitch.F_MAX)
OCTAVE_TOLERANCE = pitch.OCTAVE_TOLERANCE
_DB_PER_NEPER = 10.0 / np.log(10.0)


def _hop(sample_rate: int) -> int:
    return int(round(sample_rate / 100))


@lru_cache(maxsize=8)
def _frontend(sample_rate: int) -> FrontEnd:
    n_fft = 1 << int(np.ceil(np.log2(0.064 * sample_rate)))  # 1024 at 16 kHz
    # The front end floors the power at log_floor; the measure floors it itself
    # (relative to the original), so this floor only keeps silence finite.
    return FrontEnd.create(sample_rate, _hop(sample_rate), n_fft=n_fft, win_length=n_fft,
                           n_mels=MEL_BANDS, f_min=MEL_F_MIN, log_floor=1e-30)


def _pair(original: npt.ArrayLike, output: npt.ArrayLike) -> Tuple[np.ndarray, np.ndarray]:
    a = np.asarray(original, np.float32)
    b = np.asarray(output, np.float32)
    if a.ndim != 1 or b.ndim != 1:
        raise ValueError(f"signals must be one-dimensional, got shapes {a.shape} and {b.shape}")
    n = min(a.size, b.size)
    if n == 0:
        raise ValueError("signals must hold samples")
    if not (np.all(np.isfinite(a[:n])) and np.all(np.isfinite(b[:n]))):
        raise ValueError("signals must be finite")
    return a[:n], b[:n]


def log_mel_db(samples: npt.ArrayLike, sample_rate: int) -> np.ndarray:
    """frames x 80 mel power in dB (unfloored, float64) of mono audio."""
    return _DB_PER_NEPER * _frontend(int(sample_rate)).log_mel(samples).astype(np.float64)


def log_mel_distance(original: npt.ArrayLike, output: npt.ArrayLike, sample_rate: int) -> float:
    """Mean absolute log-mel difference in dB (0 for identical signals)."""
    a, b = _pair(original, output)
    reference = log_mel_db(a, sample_rate)
    floor = reference.max() - FLOOR_DB
    return float(np.mean(np.abs(np.maximum(reference, floor)
                                - np.maximum(log_mel_db(b, sample_rate), floor))))


def periodicity(samples: npt.ArrayLike, sample_rate: int, *, hop: Optional[int] = None,
                centred: bool = False) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Per window of 40 ms: the largest normalised autocorrelation over the lags
    of pitches from 60 to 400 Hz (0 for a silent window), its f0 in Hz (from the
    shortest peak within 3 % of that value), and the window's energy in dB
    (`tavrel.frontend.pitch.autocorrelation_pitch`).

    Windows start every `hop` samples (default 10 ms) at sample 0
    (centred=False: floor((N - window) / hop) + 1 of them), or are centred on
    the frames of that hop, frame f being samples f*hop ... f*hop + hop - 1
    (centred=True: ceil(N / hop) of them, zeros beyond the signal)."""
    hop = _hop(sample_rate) if hop is None else int(hop)
    if hop <= 0:
        raise ValueError(f"hop must be positive, got {hop}")
    return pitch.autocorrelation_pitch(samples, sample_rate,
                                       win_length=int(round(pitch.WINDOW_SECONDS * sample_rate)),
                                       hop=hop, f_min=PITCH_RANGE[0], f_max=PITCH_RANGE[1],
                                       octave_tolerance=OCTAVE_TOLERANCE, centred=centred)


@dataclass(frozen=True)
class Voicing:
    frames: int  # clearly voiced frames of the original
    original_periodicity: float  # its mean periodicity on them
    periodicity: float  # the output's mean periodicity on them
    f0_agreement: float  # fraction of them whose output f0 lies within 5 % of the original's


def voicing(original: npt.ArrayLike, output: npt.ArrayLike, sample_rate: int) -> Voicing:
    """The output's periodicity and f0 agreement on the original's clearly voiced
    frames; raises ValueError when the original has none."""
    a, b = _pair(original, output)
    reference, f0, energy = periodicity(a, sample_rate)
    value, out_f0, _ = periodicity(b, sample_rate)
    voiced = (reference > VOICED_PERIODICITY) & (energy >= energy.max() - VOICED_RANGE_DB)
    if not voiced.any():
        raise ValueError("the original has no clearly voiced frame")
    agree = np.abs(out_f0[voiced] - f0[voiced]) <= F0_TOLERANCE * f0[voiced]
    return Voicing(int(voiced.sum()), float(reference[voiced].mean()),
                   float(value[voiced].mean()), float(agree.mean()))


def silenced_share(original: npt.ArrayLike, output: npt.ArrayLike, sample_rate: int) -> float:
    """The fraction of the original's loud frames that the output leaves more
    than `SILENCED_DB` quieter."""
    a, b = _pair(original, output)
    reference = _frame_energy_db(log_mel_db(a, sample_rate))
    made = _frame_energy_db(log_mel_db(b, sample_rate))
    loud = reference >= reference.max() - VOICED_RANGE_DB
    return float(np.mean(reference[loud] - made[loud] > SILENCED_DB))


def _frame_energy_db(bands_db: np.ndarray) -> np.ndarray:
    """Per frame, the mean mel power in dB."""
    with np.errstate(divide="ignore"):
        return 10.0 * np.log10(np.mean(10.0 ** (bands_db / 10.0), axis=1))
