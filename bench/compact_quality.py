#!/usr/bin/env python3
"""What compact weights (bfloat16, `Tavrel.compact`) cost the bundled voice in quality.

The held-out sentence resynthesised by the voice with float weights and with
compact ones, with the settings of examples/voice/evaluate.py (temperature
1.0, 0.7 in voiced frames, pitch post-filter 0.5), once per seed 0 .. N-1
(sampling draws differ from seed to seed, so the spread over seeds is the
scale a difference must be judged against). Each output is compared with the
original: log-mel distance and f0 agreement (`tavrel.quality`) and, when the
`pesq` package is installed, PESQ wide-band (ITU-T P.862.2, 16 kHz). Needs
the installed package (`make install`).

    python bench/compact_quality.py [--seeds 8] [--input examples/voice/held_out.wav]
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import Dict, List, Sequence

import numpy as np

from tavrel import modelfile, quality, resynthesis
from tavrel.features import audio_for

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VOICE = os.path.join(ROOT, "examples", "voice")
TEMPERATURE, VOICED_TEMPERATURE, PITCH_POSTFILTER = 1.0, 0.7, 0.5


def main(argv: Sequence[str] = ()) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", default=os.path.join(VOICE, "voice.npz"))
    parser.add_argument("--input", default=os.path.join(VOICE, "held_out.wav"))
    parser.add_argument("--seeds", type=int, default=8)
    args = parser.parse_args(argv or None)
    try:
        from pesq import pesq
    except ImportError:
        pesq = None
        print("pesq is not installed (pip install pesq): no PESQ figures", file=sys.stderr)

    data = modelfile.read(args.model)
    rate = data.metadata.sample_rate
    original = audio_for(rate, args.input)
    measures: Dict[str, Dict[str, List[float]]] = {"float": {}, "compact": {}}
    for seed in range(args.seeds):
        for mode, values in measures.items():
            model = data.build()
            model.compact = mode == "compact"
            model.seed(seed)
            out = resynthesis.resynthesise(model, data.metadata, original, TEMPERATURE,
                                           VOICED_TEMPERATURE, resynthesis.DEFAULT_VOICED_THRESHOLD,
                                           PITCH_POSTFILTER)[:original.size]
            values.setdefault("log-mel distance, dB", []).append(
                quality.log_mel_distance(original, out, rate))
            values.setdefault("f0 within 5 %, %", []).append(
                100 * quality.voicing(original, out, rate).f0_agreement)
            if pesq is not None and rate == 16000:  # PESQ-WB is defined at 16 kHz
                values.setdefault("PESQ-WB", []).append(pesq(rate, original, out, "wb"))
        print(f"seed {seed}: " + "; ".join(
            f"{mode} " + ", ".join(f"{v[-1]:.2f}" for v in values.values())
            for mode, values in measures.items()), file=sys.stderr, flush=True)
    print(f"{os.path.basename(args.model)} on {os.path.basename(args.input)}, seeds 0..{args.seeds - 1}: "
          "mean (min-max)")
    print("| measure | float | compact | compact - float |")
    print("|---|---|---|---|")
    for name in measures["float"]:
        f, c = np.array(measures["float"][name]), np.array(measures["compact"][name])
        print(f"| {name} | {f.mean():.2f} ({f.min():.2f}-{f.max():.2f}) | "
              f"{c.mean():.2f} ({c.min():.2f}-{c.max():.2f}) | {c.mean() - f.mean():+.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
