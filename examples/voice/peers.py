"""The measures a vocoder is compared on beside its peers, and the peers.

`scores(original, output, rate)` gives the toolkit's measures (`tavrel.quality`:
log-mel distance, voiced periodicity, f0 agreement, the share of loud frames
silenced) and, when their packages are installed (the extra [eval]), PESQ-WB
(`pesq`, at 16 kHz; 1.0 is its floor) and STOI (`pystoi`). The peers:
`world_copy`, the WORLD vocoder's copy of the audio (`pyworld`, also in
[eval]: Harvest for f0, CheapTrick for the envelope, D4C for aperiodicity),
and `mulaw_copy`, the audio through the 8-bit mu-law targets the network is
trained on, the floor an 8-bit vocoder cannot pass.
"""

from __future__ import annotations

import importlib.metadata
import importlib.util
import sys
import types
import warnings
from typing import Dict, Optional

import numpy as np

from tavrel import audio, quality
from tavrel.audio import preemphasis, resample

PESQ_RATE = 16000


def scores(original: np.ndarray, output: np.ndarray, rate: int) -> Dict[str, Optional[float]]:
    """Every measure of `output` against `original` (mono, at `rate`); None
    for one whose package is missing or that cannot be taken (PESQ of audio
    without speech)."""
    n = min(original.size, output.size)
    a, b = np.asarray(original[:n], np.float32), np.asarray(output[:n], np.float32)
    voiced = quality.voicing(a, b, rate)
    result: Dict[str, Optional[float]] = {
        "distance_db": quality.log_mel_distance(a, b, rate),
        "periodicity": voiced.periodicity,
        "f0_within_5": voiced.f0_agreement,
        "silenced": quality.silenced_share(a, b, rate),
        "pesq_wb": None, "stoi": None}
    try:
        from pesq import pesq
    except ImportError:
        pass
    else:
        ref, deg = (x if rate == PESQ_RATE else resample(x, rate, PESQ_RATE) for x in (a, b))
        try:
            result["pesq_wb"] = float(pesq(PESQ_RATE, ref.astype(np.float64),
                                           deg.astype(np.float64), "wb"))
        except Exception:  # pesq raises its own errors for audio without an utterance
            pass
    try:
        from pystoi import stoi
    except ImportError:
        pass
    else:
        result["stoi"] = float(stoi(a.astype(np.float64), b.astype(np.float64), rate))
    return result


def _import_pyworld():
    """pyworld, whose package reads its own version through pkg_resources,
    which setuptools no longer ships: where it is missing, a stand-in that
    answers that one question is there for the import only."""
    if importlib.util.find_spec("pkg_resources") is not None:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # pkg_resources' own
            import pyworld
        return pyworld
    stand_in = types.ModuleType("pkg_resources")
    stand_in.get_distribution = lambda name: types.SimpleNamespace(  # type: ignore[attr-defined]
        version=importlib.metadata.version(name))
    sys.modules["pkg_resources"] = stand_in
    try:
        import pyworld
    finally:
        del sys.modules["pkg_resources"]
    return pyworld


def world_copy(samples: np.ndarray, rate: int) -> np.ndarray:
    """WORLD's analysis and resynthesis of `samples` (float32)."""
    pyworld = _import_pyworld()
    x = np.asarray(samples, np.float64)
    f0, times = pyworld.harvest(x, rate)
    envelope = pyworld.cheaptrick(x, f0, times, rate)
    aperiodicity = pyworld.d4c(x, f0, times, rate)
    return pyworld.synthesize(f0, envelope, aperiodicity, rate).astype(np.float32)


def mulaw_copy(samples: np.ndarray, pre_emphasis: float = 0.0) -> np.ndarray:
    """`samples` through 8-bit mu-law (of the pre-emphasised signal, and back)."""
    classes = audio.mulaw_encode(preemphasis(samples, pre_emphasis))
    return audio.Deemphasis(pre_emphasis)(audio.mulaw_decode(classes))
