#!/usr/bin/env python3
"""Trains the bundled voice: the exact configuration, seeds included.

    python examples/voice/make_corpus.py build/voice/corpus
    python examples/voice/train.py                      # as many sittings as it takes
    python examples/voice/export.py                     # checks it, writes examples/voice/voice.npz

The run is fixed by its step count (`STEPS`), not by wall time, so every
machine trains the same model: 8 worker processes (on fewer cores they share
them; the result is the same), each drawing `BATCH` segments a step. A sitting
stops after `--minutes` of wall time (default: no limit), writing the
checkpoint build/voice/voice.npz.ckpt and the model file; the next run of this
script resumes from the checkpoint (delete it to start over). The bundled
voice was trained in the sittings listed in README.md's "Retraining the
voice" section; running this script until it reports the last step
reproduces it.
"""

from __future__ import annotations

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

STEPS = 2700
WORKERS = 8
BATCH = 8  # segments per worker and step: 64 segments of 2400 samples a step


def config(corpus: str, output: str, minutes: float, resume: bool):
    from tavrel.training import TrainConfig

    return TrainConfig(
        corpus=corpus, output=output, hidden_size=128, sparsity=0.0, steps=STEPS,
        minutes=minutes, workers=WORKERS, threads=WORKERS, batch_size=BATCH, segment_frames=15,
        learning_rate=2e-3, final_learning_rate=1e-4, gradient_clip=1.0, held_out=0.1,
        held_out_segments=32, eval_every=200, checkpoint_minutes=5.0, resume=resume, seed=0,
        sample_rate=16000, hop_length=160, n_mels=80, n_fft=1024, win_length=640, f_min=0.0,
        pre_emphasis=0.85, conditioning_channels=(128, 128), conditioning_kernels=(3, 3))


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpus", default=os.path.join(ROOT, "build", "voice", "corpus"))
    parser.add_argument("--output", default=os.path.join(ROOT, "build", "voice", "voice.npz"))
    parser.add_argument("--minutes", type=float, default=1e9,
                        help="wall time of this sitting (default: until the last step)")
    args = parser.parse_args(argv)
    from tavrel.training import train
    from tavrel.training.train import checkpoint_path

    run = config(args.corpus, args.output, args.minutes, False)
    resume = os.path.exists(checkpoint_path(run))
    result = train(config(args.corpus, args.output, args.minutes, resume))
    print(f"{args.output}: step {result.steps} of {STEPS}, {result.seconds / 60:.1f} min in all, "
          f"held-out loss {result.held_out_loss:.3f} nats (train {result.train_loss:.3f}), "
          f"{result.samples_per_second:,.0f} samples/s this sitting", flush=True)
    for step, seconds, loss in result.history:
        print(f"  step {step:6d}  {seconds / 60:7.1f} min  held-out {loss:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
