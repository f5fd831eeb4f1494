"""Teacher-forced training throughput of one process: TavrelNet (its fused GRU
step) beside the same network written with torch.nn.GRU, on random data.

    python bench/train_throughput.py --hidden 128 256 --batch 16 --threads 1
    python bench/train_throughput.py --hidden 384 --batch 6 --sparsity 0.9 --rounds 3
    python bench/train_throughput.py --hidden 128 --processes 1 4 15 --rounds 3
    python bench/train_throughput.py --hidden 128 --profile

prints one line per hidden size and network: samples per second of whole
training steps (conditioning, embedding, recurrence, output layers,
cross-entropy, backward pass, Adam), and TavrelNet again with its recurrent
products dense (torch's addmm a step) instead of block-sparse; --sparsity
prunes its recurrent and first output layer in 4 x 4 blocks first, as a
trained voice is. With --processes, that many processes
(one thread each) train at once and the line gives their sum; the rounds
alternate between the two networks and each figure is the best round, since
on a shared machine other work takes cores at random times. --profile
prints where one process's step spends its time (torch.profiler).
"""

from __future__ import annotations

import argparse
import multiprocessing
import time

import numpy as np
import torch
import torch.nn.functional as F

from tavrel.training import network
from tavrel.training.data import Batch
from tavrel.training.network import NetworkConfig, TavrelNet
from tavrel.training.train import _loss, prune_blocks

NETWORKS = ("TavrelNet", "dense products", "torch.nn.GRU")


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


def _dense_products(loss_of):
    """loss_of with the recurrent products of its forward pass (and so of its
    backward pass) dense."""
    def loss(batch: Batch, hop: int) -> torch.Tensor:
        bounds = network.BLOCK_SPARSE_BATCH, network.BLOCK_SPARSE_DENSITY
        network.BLOCK_SPARSE_BATCH, network.BLOCK_SPARSE_DENSITY = -1, -1.0
        try:
            return loss_of(batch, hop)
        finally:
            network.BLOCK_SPARSE_BATCH, network.BLOCK_SPARSE_DENSITY = bounds
    return loss


def _networks(h: int, n_mels: int, sparsity: float = 0.0):
    config = NetworkConfig(h, n_mels)
    ours = TavrelNet(config)
    for layer in ("recurrent", "out1"):
        prune_blocks(ours, layer, sparsity)
    theirs = TorchGRUNet(config)
    ours_loss = lambda b, r: _loss(ours, b, r)  # noqa: E731
    return config, {"TavrelNet": (ours_loss, ours.parameters),
                    "dense products": (_dense_products(ours_loss), ours.parameters),
                    "torch.nn.GRU": (theirs.loss, theirs.parameters)}


def _batch(config: NetworkConfig, size: int, frames: int, hop: int, n_mels: int) -> Batch:
    rng = np.random.default_rng(0)
    steps = frames * hop
    return Batch(rng.integers(0, 256, (size, steps)), rng.integers(0, 256, (size, steps)),
                 rng.standard_normal((size, frames + 2 * config.context, n_mels)).astype(np.float32))


def _one_process(job) -> float:
    h, name, size, frames, hop, repeats, n_mels, sparsity, start = job
    torch.set_num_threads(1)
    config, networks = _networks(h, n_mels, sparsity)
    loss_of, params = networks[name]
    batch = _batch(config, size, frames, hop, n_mels)
    start.wait()  # every process measures at the same time
    return measure(loss_of, params(), batch, hop, repeats)


def in_processes(h: int, name: str, processes: int, args, n_mels: int) -> float:
    """Samples per second of `processes` processes training at once."""
    context = multiprocessing.get_context("spawn")
    with context.Manager() as manager:
        start = manager.Barrier(processes)
        with context.Pool(processes) as pool:
            jobs = [(h, name, args.batch, args.frames, args.hop, args.repeats, n_mels,
                     args.sparsity, start)] * processes
            return sum(pool.map(_one_process, jobs))


def profile(h: int, args, n_mels: int) -> None:
    from torch.profiler import ProfilerActivity, profile as torch_profile

    config, networks = _networks(h, n_mels, args.sparsity)
    loss_of, params = networks["TavrelNet"]
    batch = _batch(config, args.batch, args.frames, args.hop, n_mels)
    optimizer = torch.optim.Adam(params())
    for record in (False, True):
        with torch_profile(activities=[ProfilerActivity.CPU]) if record else _nothing() as prof:
            loss = loss_of(batch, args.hop)
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
    print(prof.key_averages().table(sort_by="self_cpu_time_total", row_limit=15))


class _nothing:
    def __enter__(self):
        return None

    def __exit__(self, *exc):
        return False


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hidden", type=int, nargs="+", default=[128, 256])
    parser.add_argument("--batch", type=int, default=16, help="segments per step")
    parser.add_argument("--frames", type=int, default=15, help="frames per segment")
    parser.add_argument("--hop", type=int, default=160, help="samples per frame")
    parser.add_argument("--sparsity", type=float, default=0.0,
                        help="fraction of 4 x 4 blocks pruned from TavrelNet's recurrent and out1")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--processes", type=int, nargs="+",
                        help="processes training at once (one thread each)")
    parser.add_argument("--rounds", type=int, default=3,
                        help="alternating rounds per figure (the best counts)")
    parser.add_argument("--profile", action="store_true")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    n_mels = 32
    for h in args.hidden:
        steps = args.frames * args.hop
        if args.profile:
            profile(h, args, n_mels)
            continue
        config, networks = _networks(h, n_mels, args.sparsity)
        batch = _batch(config, args.batch, args.frames, args.hop, n_mels)
        for count in args.processes or [0]:
            best = dict.fromkeys(NETWORKS, 0.0)
            for _ in range(args.rounds):
                for name in best:
                    if count:
                        speed = in_processes(h, name, count, args, n_mels)
                    else:
                        loss_of, params = networks[name]
                        speed = measure(loss_of, params(), batch, args.hop, args.repeats)
                    best[name] = max(best[name], speed)
            where = f"{count} process(es)" if count else f"{args.threads} thread(s)"
            figures = ", ".join(f"{name} {speed:,.0f}" for name, speed in best.items())
            print(f"H={h:<4} sparsity {args.sparsity:g}, batch {args.batch} x {steps} samples, "
                  f"{where}: {figures} samples/s (best of {args.rounds} alternating rounds)",
                  flush=True)


if __name__ == "__main__":
    main()
