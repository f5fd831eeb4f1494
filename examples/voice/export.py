#!/usr/bin/env python3
"""Checks the trained voice's export and writes the bundled model file.

    python examples/voice/export.py [build/voice/voice.npz] [-o DESTINATION]

The model file that training wrote is read back into PyTorch (`load_network`)
and into the engine; for 0.5 s of the held-out sentence (with its pitch-phase
classes, for a voice that takes them) their greedy samples must be
identical; then the file is copied to DESTINATION (default
examples/voice/voice.npz; through a temporary) and described.
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TRAINED = os.path.join(ROOT, "build", "voice", "voice.npz")
BUNDLED = os.path.join(HERE, "voice.npz")
HELD_OUT = os.path.join(HERE, "held_out.wav")


def main(argv=None) -> int:
    import torch

    from tavrel import Vocoder, audio, files
    from tavrel.training import load_network

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("source", nargs="?", default=TRAINED)
    parser.add_argument("-o", "--output", default=BUNDLED)
    args = parser.parse_args(argv)
    net, _ = load_network(args.source)
    vocoder = Vocoder.load(args.source, threads=1)
    rate = vocoder.sample_rate
    samples = audio.audio_for(rate, HELD_OUT)
    start = rate // 2  # 0.5 s into the sentence, in speech
    excerpt = samples[start:start + rate // 2]
    rows = vocoder.features(excerpt, rate)
    front = vocoder.frontend
    classes = front.phases(excerpt) if front is not None and front.phase is not None else None
    engine = np.asarray(vocoder.model.generate(rows, 0.0, phases=classes))
    phases = None if classes is None else torch.from_numpy(classes.astype(np.int64))
    torch_greedy = np.asarray(net.greedy(torch.from_numpy(rows), vocoder.samples_per_frame, phases),
                              np.uint8)
    same = int(np.sum(engine == torch_greedy))
    print(f"greedy samples: engine and PyTorch agree on {same} of {engine.size}")
    if same != engine.size:
        return 1
    with files.output_file(args.output) as out, open(args.source, "rb") as trained:
        shutil.copyfileobj(trained, out)
    print(f"{args.output}: {os.path.getsize(args.output):,} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
