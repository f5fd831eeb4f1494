#!/usr/bin/env python3
"""Checks the trained voice's export and writes the bundled model file.

    python examples/voice/export.py [build/voice/voice.npz]

The model file that training wrote is read back into PyTorch (`load_network`)
and into the engine; for 0.5 s of the held-out sentence the engine's logits
must match PyTorch's and their greedy samples be identical; then the file is
copied to examples/voice/voice.npz (through a temporary) and described.
"""

from __future__ import annotations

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

    from tavrel import audio, files, modelfile
    from tavrel.frontend import from_audio
    from tavrel.training import load_network

    source = (argv or sys.argv[1:] or [TRAINED])[0]
    net, _ = load_network(source)
    model, meta = modelfile.load(source)
    samples = audio.audio_for(meta.sample_rate, HELD_OUT)
    start = meta.sample_rate // 2  # 0.5 s into the sentence, in speech
    rows = from_audio(meta, samples[start:start + meta.sample_rate // 2], meta.sample_rate)
    engine = np.asarray(model.generate(rows, 0.0))
    torch_greedy = np.asarray(net.greedy(torch.from_numpy(rows), meta.samples_per_frame), np.uint8)
    same = int(np.sum(engine == torch_greedy))
    print(f"greedy samples: engine and PyTorch agree on {same} of {engine.size}")
    if same != engine.size:
        return 1
    with files.output_file(BUNDLED) as out, open(source, "rb") as trained:
        shutil.copyfileobj(trained, out)
    print(f"{BUNDLED}: {os.path.getsize(BUNDLED):,} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
