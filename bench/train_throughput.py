"""Teacher-forced training throughput of one process: TavrelNet (its fused GRU
step) beside the same network written with torch.nn.GRU, on random data.

    python bench/train_throughput.py --hidden 128 256 --batch 16 --threads 1

prints one line per hidden size and network: samples per second of whole
training steps (conditioning, embedding, recurrence, output layers,
cross-entropy, backward pass, Adam). Several worker processes multiply the
one-process figure nearly linearly while cores are free; `tavrel train`
reports what a run reached.
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import torch
import torch.nn.functional as F

from tavrel.training.data import Batch
from tavrel.training.network import NetworkConfig, TavrelNet
from tavrel.training.train import _loss


class TorchGRUNet(torch.nn.Module):
    """The same sizes with torch.nn.GRU: its per-step loop runs inside PyTorch."""

    def __init__(self, config: NetworkConfig) -> None:
        super().__init__()
        h = config.hidden_size
        self.conditioning = TavrelNet(config).conditioning
        self.embed = torch.nn.Embedding(256, 3 * h)
        self.gru = torch.nn.GRU(3 * h, h)
        self.out1 = torch.nn.Linear(h, h)
        self.out2 = torch.nn.Linear(h, 256)

    def loss(self, batch: Batch, hop: int) -> torch.Tensor:
        features = self.conditioning(torch.from_numpy(batch.frames), pad=False)
        previous = torch.from_numpy(batch.previous).t()
        x = self.embed(previous) + features.transpose(0, 1).repeat_interleave(hop, 0)
        hidden, _ = self.gru(x)
        logits = self.out2(F.relu(self.out1(hidden)))
        return F.cross_entropy(logits.reshape(-1, 256),
                               torch.from_numpy(batch.targets).t().reshape(-1))


def measure(loss_of, params, batch: Batch, hop: int, repeats: int) -> float:
    optimizer = torch.optim.Adam(params)
    samples = batch.targets.size
    best = float("inf")
    for _ in range(repeats + 1):  # the first step warms up
        start = time.perf_counter()
        loss = loss_of(batch, hop)
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        best = min(best, time.perf_counter() - start)
    return samples / best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hidden", type=int, nargs="+", default=[128, 256])
    parser.add_argument("--batch", type=int, default=16, help="segments per step")
    parser.add_argument("--frames", type=int, default=15, help="frames per segment")
    parser.add_argument("--hop", type=int, default=160, help="samples per frame")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    rng = np.random.default_rng(0)
    n_mels = 32
    for h in args.hidden:
        config = NetworkConfig(h, n_mels)
        steps = args.frames * args.hop
        batch = Batch(rng.integers(0, 256, (args.batch, steps)), rng.integers(0, 256, (args.batch, steps)),
                      rng.standard_normal((args.batch, args.frames + 2 * config.context, n_mels))
                      .astype(np.float32))
        ours = TavrelNet(config)
        theirs = TorchGRUNet(config)
        fused = measure(lambda b, r: _loss(ours, b, r), ours.parameters(), batch, args.hop, args.repeats)
        plain = measure(theirs.loss, theirs.parameters(), batch, args.hop, args.repeats)
        print(f"H={h:<4} batch {args.batch} x {steps} samples, {args.threads} thread(s): "
              f"TavrelNet {fused:,.0f} samples/s, torch.nn.GRU {plain:,.0f} samples/s")


if __name__ == "__main__":
    main()
