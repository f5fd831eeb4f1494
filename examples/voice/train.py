#!/usr/bin/env python3
"""Trains the bundled voice: the exact configuration, seeds included.

    python examples/voice/make_corpus.py build/voice/corpus
    python examples/voice/train.py                      # as many sittings as it takes
    python examples/voice/export.py                     # checks it, writes examples/voice/voice.npz

The run is fixed by its step counts, not by wall time, so every machine
trains the same model: 8 worker processes (on fewer cores they share them;
the result is the same), each drawing `BATCH` segments a step. The bundled
voice was trained in two stages (`STAGES`): a run of 2,700 steps with its
cosine learning-rate decay, then resumed as a run of 3,600 steps, whose
schedule takes the learning rate from that of step 2,700 of 3,600 down to
the final one. A sitting also stops after `--minutes` of wall time (default:
no limit), writing the checkpoint build/voice/voice.npz.ckpt and the model
file; the next run of this script resumes from the checkpoint where it
stopped (delete the checkpoint to start over).
"""

from __future__ import annotations

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

STAGES = (2700, 3600)
WORKERS = 8
BATCH = 8  # segments per worker and step: 64 segments of 2400 samples a step


def config(corpus: str, output: str, steps: int, minutes: float, resume: bool,
           pitch: bool = False):
    from tavrel.training import TrainConfig

    return TrainConfig(
        corpus=corpus, output=output, hidden_size=128, sparsity=0.0, steps=steps,
        minutes=minutes, workers=WORKERS, threads=WORKERS, batch_size=BATCH, segment_frames=15,
        learning_rate=2e-3, final_learning_rate=1e-4, gradient_clip=1.0, held_out=0.1,
        held_out_segments=32, eval_every=200, checkpoint_minutes=5.0, resume=resume, seed=0,
        sample_rate=16000, hop_length=160, n_mels=80, n_fft=1024, win_length=640, f_min=0.0,
        pre_emphasis=0.85, pitch=pitch, conditioning_channels=(128, 128),
        conditioning_kernels=(3, 3))


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpus", default=os.path.join(ROOT, "build", "voice", "corpus"))
    parser.add_argument("--output", default=os.path.join(ROOT, "build", "voice", "voice.npz"))
    parser.add_argument("--minutes", type=float, default=1e9,
                        help="wall time of each stage in this sitting (default: no limit)")
    parser.add_argument("--pitch", action="store_true",
                        help="the variant with pitch inputs beside the log-mel bands "
                             "(measured in README.md; not the bundled voice)")
    args = parser.parse_args(argv)
    import torch

    from tavrel.training import train
    from tavrel.training.train import checkpoint_path

    ckpt = checkpoint_path(config(args.corpus, args.output, STAGES[0], args.minutes, False,
                                  args.pitch))
    for stage in STAGES:
        resume = os.path.exists(ckpt)
        if resume and torch.load(ckpt, map_location="cpu", weights_only=False)["step"] >= stage:
            continue
        result = train(config(args.corpus, args.output, stage, args.minutes, resume, args.pitch))
        print(f"{args.output}: step {result.steps} of {stage}, {result.seconds / 60:.1f} min in all, "
              f"held-out loss {result.held_out_loss:.3f} nats (train {result.train_loss:.3f}), "
              f"{result.samples_per_second:,.0f} samples/s this sitting", flush=True)
        for step, seconds, loss in result.history:
            print(f"  step {step:6d}  {seconds / 60:7.1f} min  held-out {loss:.3f}")
        if result.steps < stage:  # the sitting ran out of time
            return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
