"""Trains the bundled voice: the exact configuration, seeds included.

    python examples/voice/make_corpus.py --preset espeak6 build/voice/corpus
    python examples/voice/train.py                      # as many sittings as it takes
    python examples/voice/export.py                     # checks it, writes examples/voice/voice.npz

Every setting of the run is in recipe.toml beside this script (the same file
`tavrel train --config` reads); this script adds where it reads and writes,
and the stages. The run is fixed by its step counts, not by wall time, so
every machine trains the same model: a fixed number of worker processes (on
fewer cores they share them; the result is the same), each drawing a fixed
number of segments a step. `VOICES` holds the recipes: the bundled voice
(recipe.toml: H = 256, 12 workers of 6 segments, noise of 3 mu-law classes
on the previous-sample input), the same without that noise (`--voice
h256-clean`, the voice it replaced) and the smaller one before (`--voice
h128`: H = 128, 8 workers of 8 segments, no noise), and the voice of many
speakers in training (`--voice h384-diverse --corpus build/voice/diverse/train`:
H = 384, 90 % pruned, pitch values and the pitch phase; 4,000, 8,000 and
12,000 steps). Each trains in stages
with a cosine learning-rate decay: a run of the first stage's steps, then
resumed as a longer run, whose schedule takes the learning rate from that
of the step reached (of the longer run) down to the final one: the bundled
voice runs 3,200 steps, then 6,400, 9,600, 12,800 and 16,000; the clean one
stops at 9,600; H = 128 runs 2,700, then 3,600. A sitting also stops after
`--minutes` of wall time (default: no limit), writing the checkpoint (the
output path + ".ckpt") and the model file; the next run of this script
resumes from the checkpoint where it stopped (delete the checkpoint to start
over).
"""

from __future__ import annotations

import argparse
import os
import sys
from dataclasses import dataclass, field, replace
from typing import Any, Dict, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RECIPE = os.path.join(HERE, "recipe.toml")


@dataclass(frozen=True)
class Voice:
    stages: Tuple[int, ...]  # the step count of each run; each later one resumes the one before
    changes: Dict[str, Any] = field(default_factory=dict)  # the settings that differ from RECIPE


VOICES = {
    "h256": Voice(stages=(3200, 6400, 9600, 12800, 16000)),
    "h256-clean": Voice(stages=(3200, 6400, 9600), changes={"input_noise": 0.0}),
    "h128": Voice(stages=(2700, 3600), changes={"hidden_size": 128, "workers": 8, "threads": 8,
                                               "batch_size": 8, "input_noise": 0.0}),
    # The voice of many speakers (make_corpus.py's diverse corpus, its train/
    # folder): H = 384 with 90 % of the recurrent and first output layers'
    # blocks pruned, the pitch values and the pitch phase beside the bands.
    "h384-diverse": Voice(stages=(4000, 8000, 12000), changes={
        "hidden_size": 384, "sparsity": 0.9, "pitch": True, "phase_bins": 64,
        "held_out": 0.05, "checkpoint_minutes": 10.0}),
}
BUNDLED = "h256"


def config(voice: Voice, corpus: str, output: str, steps: int, minutes: float, resume: bool,
           pitch: bool = False):
    from tavrel.training import TrainConfig
    from tavrel.training.config import read_recipe

    settings = {**read_recipe(RECIPE), **voice.changes}
    if pitch:
        settings["pitch"] = True
    return TrainConfig(**settings, corpus=corpus, output=output, steps=steps, minutes=minutes,
                       resume=resume)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpus", default=os.path.join(ROOT, "build", "voice", "corpus"))
    parser.add_argument("--output", default=os.path.join(ROOT, "build", "voice", "voice.npz"))
    parser.add_argument("--minutes", type=float, default=1e9,
                        help="wall time of each stage in this sitting (default: no limit)")
    parser.add_argument("--voice", choices=sorted(VOICES), default=BUNDLED,
                        help=f"the recipe (default: {BUNDLED}, the bundled voice)")
    parser.add_argument("--pitch", action="store_true",
                        help="the variant with pitch inputs beside the log-mel bands "
                             "(measured in README.md; not the bundled voice)")
    parser.add_argument("--input-noise", type=float, metavar="S",
                        help="noise of S mu-law classes on the previous-sample input instead "
                             "of the recipe's (the bundled voice: 3)")
    args = parser.parse_args(argv)
    from tavrel.training import checkpoint, train
    from tavrel.training.train import checkpoint_path

    voice = VOICES[args.voice]
    if args.input_noise is not None:
        voice = replace(voice, changes={**voice.changes, "input_noise": args.input_noise})
    ckpt = checkpoint_path(config(voice, args.corpus, args.output, voice.stages[0], args.minutes,
                                  False, args.pitch))
    for stage in voice.stages:
        resume = os.path.exists(ckpt)
        if resume and checkpoint.load(ckpt)["step"] >= stage:
            continue
        result = train(config(voice, args.corpus, args.output, stage, args.minutes, resume,
                              args.pitch))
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
