#!/usr/bin/env python3
"""The pitch-input experiment of docs/voice.md: three small voices trained alike
on the diverse corpus, and measured out of domain.

    python examples/voice/pitch_experiment.py train mel CORPUS OUT_DIR [--minutes 45]
    python examples/voice/pitch_experiment.py train phase CORPUS OUT_DIR
    python examples/voice/pitch_experiment.py train pitch-phase CORPUS OUT_DIR
    python examples/voice/pitch_experiment.py measure DIVERSE_DIR OUT_DIR/*.ckpt

`train` runs one of the inputs (log-mel bands alone; with the pitch phase;
with ln f0, periodicity and the pitch phase) at H = 128, dense, with the
bundled recipe's front end, on 3 worker processes for `--minutes`. `measure`
samples each checkpoint's network in PyTorch, at temperature 1 from seed 0,
on 3 s of four files of each held-out voice of DIVERSE_DIR and of its real
recordings, and prints the mean log-mel distance, f0 agreement, periodicity
and share of loud frames silenced (`tavrel.quality`) of each group. The
corpus of docs/voice.md's table was every second file of each voice of
DIVERSE_DIR/train.
"""

from __future__ import annotations

import argparse
import glob
import os
import sys

import numpy as np

RUNS = {"mel": {}, "phase": {"phase_bins": 64}, "pitch-phase": {"pitch": True, "phase_bins": 64}}
SECONDS = 3.0


def train(args: argparse.Namespace) -> int:
    from tavrel.training import TrainConfig, train as run

    config = TrainConfig(
        corpus=args.corpus, output=os.path.join(args.out, f"{args.input}.npz"),
        minutes=args.minutes, hidden_size=128, sparsity=0.0, workers=3, threads=3, batch_size=8,
        held_out=0.05, progress=False, **RUNS[args.input])
    result = run(config)
    print(f"{args.input}: {result.steps} steps, held-out loss {result.held_out_loss:.3f}")
    return 0


def sample(net, frontend, clips, temperature=1.0, seed=0):
    """The network's copies of `clips`, generated together one sample at a time."""
    import torch

    from tavrel import audio
    from tavrel.training.network import FIRST_PREVIOUS_CLASS, gru_step

    hop = frontend.hop_length
    with torch.no_grad():
        rows = [net.conditioning(torch.from_numpy(frontend.normalise(frontend.frames(x)))[None])[0]
                for x in clips]
        counts = [r.shape[0] * hop for r in rows]
        features = torch.zeros(len(clips), max(r.shape[0] for r in rows), rows[0].shape[1])
        phases = torch.zeros(len(clips), max(counts), dtype=torch.int64)
        for b, (r, x) in enumerate(zip(rows, clips)):
            features[b, :r.shape[0]] = r
            if frontend.phase is not None:
                phases[b, :counts[b]] = torch.from_numpy(frontend.phases(x).astype(np.int64))
        generator = torch.Generator().manual_seed(seed)
        state = torch.zeros(len(clips), net.hidden_size)
        previous = torch.full((len(clips),), FIRST_PREVIOUS_CLASS, dtype=torch.int64)
        out = torch.empty(len(clips), max(counts), dtype=torch.int64)
        w, bias = net.masked_weight("recurrent"), net.recurrent_bias
        for t in range(max(counts)):
            x = net.embed[previous] + features[:, t // hop]
            if net.phase_embed is not None:
                x = x + net.phase_embed[phases[:, t]]
            state = gru_step(state, x, w, bias)
            probabilities = torch.softmax(net.output(state) / temperature, 1)
            previous = torch.multinomial(probabilities, 1, generator=generator)[:, 0]
            out[:, t] = previous
    return [audio.Deemphasis(frontend.pre_emphasis)(
        audio.mulaw_decode(out[b, :counts[b]].numpy().astype(np.uint8))) for b in range(len(clips))]


def measure(args: argparse.Namespace) -> int:
    import torch

    from tavrel import quality
    from tavrel.audio import audio_for
    from tavrel.training import checkpoint
    from tavrel.training.network import NetworkConfig, TavrelNet

    torch.set_num_threads(1)
    groups = {name: sorted(glob.glob(os.path.join(args.diverse, "held_out", name, "*.wav")))[:4]
              for name in sorted(os.listdir(os.path.join(args.diverse, "held_out")))}
    groups["real"] = sorted(glob.glob(os.path.join(args.diverse, "real", "*.wav")))
    for path in args.checkpoints:
        state = checkpoint.load(path)
        net = TavrelNet(NetworkConfig(**state["network"]))
        net.load_state_dict(state["model"])
        frontend = checkpoint.frontend_of(state)
        rate = frontend.sample_rate
        names = [(g, f) for g, files in groups.items() for f in files]
        clips = [audio_for(rate, f)[:int(SECONDS * rate)] for _, f in names]
        made = sample(net, frontend, clips)
        line = [f"{os.path.basename(path)} (step {state['step']})"]
        for group in groups:
            scores = []
            for (g, _), x, y in zip(names, clips, made):
                if g == group:
                    voicing = quality.voicing(x, y, rate)
                    scores.append((quality.log_mel_distance(x, y, rate), voicing.f0_agreement,
                                   voicing.periodicity, quality.silenced_share(x, y, rate)))
            d, f0, p, s = np.mean(scores, axis=0)
            line.append(f"{group}: {d:.1f} dB, f0 {100 * f0:.0f} %, periodicity {p:.2f}, "
                        f"silenced {100 * s:.0f} %")
        print(" | ".join(line), flush=True)
    return 0


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    p = commands.add_parser("train")
    p.add_argument("input", choices=sorted(RUNS))
    p.add_argument("corpus")
    p.add_argument("out")
    p.add_argument("--minutes", type=float, default=45.0)
    p.set_defaults(run=train)
    p = commands.add_parser("measure")
    p.add_argument("diverse")
    p.add_argument("checkpoints", nargs="+")
    p.set_defaults(run=measure)
    args = parser.parse_args(argv)
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
