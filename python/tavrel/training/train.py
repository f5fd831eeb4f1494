"""Teacher-forced training on a folder of audio files, with gradual pruning of
4 x 4 blocks, checkpoints that resume exactly, and several CPU workers.

`train(TrainConfig(...))` is what ``tavrel train`` runs. Each step every worker
draws its own batch of random segments, computes the mean cross-entropy of
the 8-bit mu-law targets, and the workers average their gradients
(torch.distributed on the gloo backend), so every worker applies the same
update and all hold the same weights. Worker 0 measures the held-out loss,
writes checkpoints and exports the model file.

Pruning: from `prune_start` to `prune_end` (fractions of all steps) the
sparsity of every pruned layer follows the cubic schedule
s(t) = S (1 - (1 - p)^3), p the progress through that interval; every
`prune_every` steps each pruned layer keeps its 4 x 4 blocks of largest
energy (sum of squared masked weights). A pruned block never comes back,
and the masks are applied in the forward pass, so the exported masks are
4 x 4-uniform and the engine runs its block-sparse kernel on every layer.
"""

from __future__ import annotations

import dataclasses
import math
import os
import pickle
import random
import sys
import tempfile
import time
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import torch
import torch.nn.functional as F

from tavrel.audio import NUM_CLASSES
from tavrel.features import FrontEnd

from tavrel.training.data import Recording, SegmentSampler, find_audio, load_recordings
from tavrel.training.data import long_enough, normalisation, split
from tavrel.training.export import export
from tavrel.training.network import NetworkConfig, TavrelNet

__all__ = ["TrainConfig", "TrainResult", "TrainingError", "train", "prune_fraction", "prune_blocks",
           "checkpoint_path"]

CHECKPOINT_VERSION = 1
BLOCK = 4
# Steps timed (after the first) to fix a run's length from its wall time.
_CALIBRATION_STEPS = 5


@dataclass
class TrainConfig:
    """Everything a run depends on. `steps` fixes the length of the run; when it
    is None, the run measures its first steps and fixes `steps` so that it ends
    after about `minutes` (stored in the checkpoint, so a resumed run keeps the
    same schedules). A run also stops when `minutes` of wall time have passed."""

    corpus: str
    output: str
    hidden_size: int = 128
    sparsity: float = 0.8
    pruned_layers: Tuple[str, ...] = ("recurrent", "out1")
    minutes: float = 10.0
    steps: Optional[int] = None
    stop_after: Optional[int] = None  # stop (checkpoint, export) at this step, to resume later
    threads: int = 1
    workers: int = 1
    batch_size: int = 16  # segments per worker and step
    segment_frames: int = 15
    learning_rate: float = 2e-3
    final_learning_rate: float = 1e-4
    gradient_clip: float = 1.0
    prune_start: float = 0.1
    prune_end: float = 0.6
    prune_every: int = 20
    input_noise: float = 0.0  # std (mu-law classes) of noise on the previous-sample input
    held_out: float = 0.1
    held_out_segments: int = 32
    eval_every: int = 200
    checkpoint: Optional[str] = None  # default: the output path + ".ckpt"
    checkpoint_minutes: float = 5.0
    resume: bool = False
    seed: int = 0
    # Front end
    sample_rate: int = 16000
    hop_length: int = 160
    n_mels: int = 32
    n_fft: Optional[int] = None
    win_length: Optional[int] = None
    f_min: float = 0.0
    f_max: Optional[float] = None
    pre_emphasis: float = 0.0
    pitch: bool = False  # ln f0 and periodicity of every frame beside its log-mel bands
    phase_bins: int = 0  # classes per period of the pitch-phase input of each sample (0: none)
    # Conditioning network: hidden convolutions (outputs, kernel)
    conditioning_channels: Tuple[int, ...] = (128, 128)
    conditioning_kernels: Tuple[int, ...] = (3, 3)
    progress: bool = True

    def network(self, inputs: int) -> NetworkConfig:
        return NetworkConfig(self.hidden_size, inputs, tuple(self.conditioning_channels),
                             tuple(self.conditioning_kernels),
                             self.phase_bins + 1 if self.phase_bins else 0)


@dataclass
class TrainResult:
    steps: int
    train_loss: float
    held_out_loss: float
    seconds: float
    samples_per_second: float
    history: List[Tuple[int, float, float]] = field(default_factory=list)  # step, seconds, held-out


def checkpoint_path(config: TrainConfig) -> str:
    return config.checkpoint or config.output + ".ckpt"


# --------------------------------------------------------------------------
# Pruning


def prune_fraction(step: int, total: int, sparsity: float, start: float, end: float) -> float:
    """The cubic schedule: 0 before start x total, `sparsity` from end x total on."""
    first, last = start * total, end * total
    if step < first:
        return 0.0
    if step >= last or last <= first:
        return sparsity
    progress = (step - first) / (last - first)
    return sparsity * (1.0 - (1.0 - progress) ** 3)


@torch.no_grad()
def prune_blocks(net: TavrelNet, layer: str, sparsity: float) -> None:
    """Keeps the 4 x 4 blocks of largest energy so that at least a fraction
    `sparsity` of the layer's blocks is pruned (masked blocks count as energy 0;
    ties go to the earlier block)."""
    weight = net.masked_weight(layer)
    rows, cols = weight.shape
    energy = (weight * weight).view(rows // BLOCK, BLOCK, cols // BLOCK, BLOCK).sum((1, 3))
    blocks = energy.numel()
    keep = blocks - int(math.ceil(sparsity * blocks - 1e-9))
    order = torch.sort(energy.flatten(), descending=True, stable=True).indices
    tiles = torch.zeros(blocks)
    tiles[order[:keep]] = 1.0
    tiles = tiles.view(rows // BLOCK, cols // BLOCK) * (energy > 0)
    net.mask(layer).copy_(tiles.repeat_interleave(BLOCK, 0).repeat_interleave(BLOCK, 1))


# --------------------------------------------------------------------------
# Checkpoints


def _rng_state(rng: np.random.Generator) -> Dict[str, Any]:
    return {"numpy": rng.bit_generator.state, "torch": torch.get_rng_state(),
            "python": random.getstate()}


def _set_rng_state(rng: np.random.Generator, state: Dict[str, Any]) -> None:
    rng.bit_generator.state = state["numpy"]
    torch.set_rng_state(state["torch"])
    random.setstate(state["python"])


def _save_checkpoint(path: str, contents: Dict[str, Any]) -> None:
    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", suffix=".tmp",
                                     dir=directory)
    try:
        with open(fd, "wb") as file:
            torch.save(contents, file)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)  # mkstemp made it private to the owner
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def _frontend_dict(frontend: FrontEnd) -> Dict[str, Any]:
    return {f.name: getattr(frontend, f.name) for f in dataclasses.fields(frontend)}


# --------------------------------------------------------------------------
# The run


@dataclass
class _Corpus:
    frontend: FrontEnd
    train: List[Recording]
    held_out: List[Recording]
    files: List[str]


def _prepare(config: TrainConfig) -> _Corpus:
    files = find_audio(config.corpus)
    frontend = FrontEnd.create(config.sample_rate, config.hop_length, n_fft=config.n_fft,
                               win_length=config.win_length, n_mels=config.n_mels,
                               f_min=config.f_min, f_max=config.f_max,
                               pre_emphasis=config.pre_emphasis, pitch=config.pitch,
                               phase_bins=config.phase_bins)
    recordings = load_recordings(files, frontend)
    train_set, held_out = split(recordings, config.held_out, config.hop_length)
    mean, std = normalisation(train_set)
    return _Corpus(frontend.with_normalisation(mean, std), train_set, held_out,
                   [os.path.relpath(f, config.corpus) for f in files])


def _learning_rate(config: TrainConfig, total: Optional[int]):
    """Cosine decay from the learning rate to the final one over `total` steps
    (constant while the run's length is not yet known)."""
    ratio = min(1.0, config.final_learning_rate / config.learning_rate)

    def factor(step: int) -> float:
        if total is None:
            return 1.0
        progress = min(1.0, step / max(1, total))
        return ratio + (1.0 - ratio) * 0.5 * (1.0 + math.cos(math.pi * progress))
    return factor


def _loss(net: TavrelNet, batch, hop: int) -> torch.Tensor:
    features = net.conditioning(torch.from_numpy(batch.frames), pad=False)
    phases = None if batch.phases is None else torch.from_numpy(batch.phases)
    logits = net(torch.from_numpy(batch.previous), features, hop, phases)
    targets = torch.from_numpy(batch.targets).t().reshape(-1)
    return F.cross_entropy(logits.reshape(-1, NUM_CLASSES), targets)


@torch.no_grad()
def _held_out_loss(net: TavrelNet, batches, hop: int) -> float:
    return float(np.mean([float(_loss(net, b, hop)) for b in batches]))


def train(config: TrainConfig) -> TrainResult:
    """Runs (or resumes) training and writes the model file; returns what it reached."""
    if config.workers < 1 or config.threads < 1:
        raise ValueError("workers and threads must be at least 1")
    if config.steps is not None and config.steps < 1:
        raise ValueError(f"steps must be at least 1, got {config.steps}")
    if not 0 <= config.sparsity < 1:
        raise ValueError(f"sparsity must lie in [0, 1), got {config.sparsity}")
    if not 0 <= config.input_noise <= 64:
        raise ValueError(f"input noise must lie in [0, 64] classes, got {config.input_noise}")
    config.network(config.n_mels)  # refuses sizes the network cannot take
    # What would fail only at the end, or in a worker, fails before anything starts.
    for path in (config.output, checkpoint_path(config)):
        directory = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(directory):
            raise FileNotFoundError(2, "No such directory", directory)
    if config.resume and not os.path.exists(checkpoint_path(config)):
        raise FileNotFoundError(2, "No such file or directory (no checkpoint to resume)",
                                checkpoint_path(config))
    corpus = _prepare(config)
    long_enough(corpus.train, config.segment_frames, config.hop_length, "training")
    long_enough(corpus.held_out, config.segment_frames, config.hop_length, "held-out")
    if config.resume:
        _check_checkpoint(config, corpus)
    if config.workers == 1:
        return _worker(0, 1, config, corpus, None)
    import torch.multiprocessing as mp
    from torch.multiprocessing.spawn import ProcessException

    with tempfile.TemporaryDirectory(prefix="tavrel-train-") as rendezvous:
        # The workers read the corpus from a file, not from their arguments: a
        # spawned process's arguments go through a pipe whose reading end the
        # parent keeps open until it has written them all, so a worker that dies
        # before reading them (a script without the __main__ guard, say) would
        # block the parent forever on a corpus larger than the pipe's buffer.
        corpus_file = os.path.join(rendezvous, "corpus.pickle")
        with open(corpus_file, "wb") as file:
            pickle.dump(corpus, file, protocol=pickle.HIGHEST_PROTOCOL)
        queue = mp.get_context("spawn").SimpleQueue()
        try:
            mp.start_processes(_spawned, args=(config, corpus_file, rendezvous, queue),
                               nprocs=config.workers, start_method="spawn", join=True)
        except ProcessException as exc:
            lines = str(exc).strip().splitlines()
            raise TrainingError(f"a training worker failed: {lines[-1] if lines else exc}") from None
        return queue.get()


class TrainingError(RuntimeError):
    """A worker process of a run failed."""


def _check_checkpoint(config: TrainConfig, corpus: _Corpus) -> None:
    """Refuses a checkpoint that another corpus or another network made."""
    path = checkpoint_path(config)
    try:
        state = torch.load(path, map_location="cpu", weights_only=False)
    except Exception as exc:  # whatever unpickling meets in a file that is no checkpoint
        raise ValueError(f"{path}: not a readable training checkpoint: {exc}") from None
    if not isinstance(state, dict) or state.get("version") != CHECKPOINT_VERSION:
        raise ValueError(f"{path}: not a tavrel training checkpoint")
    if state["files"] != corpus.files:
        raise ValueError(f"{path}: was made on another corpus ({len(state['files'])} files, "
                         f"this one has {len(corpus.files)})")
    network = config.network(corpus.frontend.inputs).to_dict()
    if state["network"] != network:
        raise ValueError(f"{path}: was made for another network: {state['network']}, "
                         f"not {network}")


def _spawned(rank: int, config: TrainConfig, corpus_file: str, rendezvous: str, queue) -> None:
    import torch.distributed as dist

    with open(corpus_file, "rb") as file:
        corpus = pickle.load(file)

    dist.init_process_group("gloo", init_method=f"file://{rendezvous}/init", rank=rank,
                            world_size=config.workers)
    try:
        result = _worker(rank, config.workers, config, corpus, dist)
        if rank == 0:
            queue.put(result)
    finally:
        dist.destroy_process_group()


def _worker(rank: int, world: int, config: TrainConfig, corpus: _Corpus, dist) -> TrainResult:
    torch.set_num_threads(max(1, config.threads // world))
    frontend = corpus.frontend
    hop = frontend.hop_length
    net_config = config.network(frontend.inputs)
    torch.manual_seed(config.seed)  # the same initial weights in every worker
    random.seed(config.seed + rank)
    net = TavrelNet(net_config)
    sampler = SegmentSampler(corpus.train, frontend, config.segment_frames, net_config.context)
    held_sampler = SegmentSampler(corpus.held_out, frontend, config.segment_frames,
                                  net_config.context, "held-out")
    held_batches = held_sampler.fixed_batches(config.seed + 1, max(1, config.held_out_segments // 8), 8)
    rng = np.random.default_rng([config.seed, rank])
    optimizer = torch.optim.Adam(net.parameters(), lr=config.learning_rate)
    ckpt = checkpoint_path(config)
    step, total = 0, config.steps
    history: List[Tuple[int, float, float]] = []
    elapsed_before = 0.0
    state: Optional[Dict[str, Any]] = None
    if config.resume:
        state = torch.load(ckpt, map_location="cpu", weights_only=False)
        net.load_state_dict(state["model"])
        step, history, elapsed_before = state["step"], state["history"], state["seconds"]
        total = config.steps or state["total_steps"]
        if len(state["rng"]) > rank:
            _set_rng_state(rng, state["rng"][rank])
    scheduler = torch.optim.lr_scheduler.LambdaLR(
        optimizer, _learning_rate(config, total))
    if state is not None:  # after making the scheduler, which sets the learning rate
        optimizer.load_state_dict(state["optimizer"])
        scheduler.load_state_dict(state["scheduler"])
        if total != state["total_steps"]:  # a longer (or shorter) run: the schedule follows
            scheduler.lr_lambdas[0] = _learning_rate(config, total)

    params = list(net.parameters())
    first_step = step
    samples_per_step = world * config.batch_size * config.segment_frames * hop
    start_time = time.perf_counter()
    last_checkpoint = start_time
    deadline = start_time + config.minutes * 60.0
    bar = None
    if rank == 0 and config.progress:
        from tqdm import tqdm
        bar = tqdm(total=total, initial=step, unit="step", file=sys.stderr, dynamic_ncols=True)
    train_loss = float("nan")
    held = history[-1][2] if history else float("nan")
    calibrate_from: Optional[Tuple[int, float]] = None

    def save(at_step: int) -> None:
        rng_states = [_rng_state(rng)]
        if dist is not None:
            gathered: List[Any] = [None] * world
            dist.all_gather_object(gathered, rng_states[0])
            rng_states = gathered
        if rank == 0:
            _save_checkpoint(ckpt, {
                "version": CHECKPOINT_VERSION, "model": net.state_dict(),
                "optimizer": optimizer.state_dict(), "scheduler": scheduler.state_dict(),
                "step": at_step, "total_steps": total, "rng": rng_states, "history": history,
                "seconds": elapsed_before + time.perf_counter() - start_time,
                "files": corpus.files, "network": net_config.to_dict(),
                "config": dataclasses.asdict(config), "frontend": _frontend_dict(frontend)})

    while total is None or step < total:
        batch = sampler.batch(rng, config.batch_size, config.input_noise)
        loss = _loss(net, batch, hop)
        optimizer.zero_grad(set_to_none=False)
        loss.backward()
        if dist is not None:
            flat = torch.cat([p.grad.view(-1) for p in params])
            dist.all_reduce(flat)
            flat /= world
            offset = 0
            for p in params:
                p.grad.copy_(flat[offset:offset + p.numel()].view_as(p))
                offset += p.numel()
        torch.nn.utils.clip_grad_norm_(params, config.gradient_clip)
        optimizer.step()
        scheduler.step()
        step += 1
        train_loss = loss.item()
        now = time.perf_counter()
        if total is None:  # fix the run's length from the speed of its first steps
            if calibrate_from is None:
                calibrate_from = (step, now)
            elif step == calibrate_from[0] + _CALIBRATION_STEPS:
                per_step = (now - calibrate_from[1]) / _CALIBRATION_STEPS
                estimate = [step + max(1, int((deadline - now) / per_step))]
                if dist is not None:
                    dist.broadcast_object_list(estimate, src=0)
                total = estimate[0]
                scheduler.lr_lambdas[0] = _learning_rate(config, total)
                if bar is not None:
                    bar.total = total
        if total is not None and config.sparsity > 0 and (step % config.prune_every == 0
                                                          or step == total):
            fraction = prune_fraction(step, total, config.sparsity, config.prune_start,
                                      config.prune_end)
            for layer in config.pruned_layers:
                prune_blocks(net, layer, fraction)
        if rank == 0 and (step % config.eval_every == 0 or step == total):
            held = _held_out_loss(net, held_batches, hop)
            history.append((step, elapsed_before + now - start_time, held))
        if bar is not None:
            bar.update(1)
            speed = samples_per_step * (step - first_step) / max(1e-9, now - start_time)
            bar.set_postfix(loss=f"{train_loss:.3f}", held_out=f"{held:.3f}",
                            samples_s=f"{speed:,.0f}", refresh=False)
        # Every worker decides alike: worker 0's clock rules.
        stop_flags = [now >= deadline, now - last_checkpoint >= config.checkpoint_minutes * 60]
        if dist is not None:
            dist.broadcast_object_list(stop_flags, src=0)
        if stop_flags[1]:
            save(step)
            last_checkpoint = time.perf_counter()
        if stop_flags[0] or (config.stop_after is not None and step >= config.stop_after):
            break
    if bar is not None:
        bar.close()
    if total is None:
        total = step
    seconds = time.perf_counter() - start_time
    if rank == 0 and (not history or history[-1][0] != step):
        held = _held_out_loss(net, held_batches, hop)
        history.append((step, elapsed_before + seconds, held))
    save(step)
    if rank == 0:
        export(net, config.output, frontend)
    done_steps = step - first_step
    return TrainResult(step, train_loss, history[-1][2] if history else float("nan"),
                       elapsed_before + seconds, samples_per_step * done_steps / max(seconds, 1e-9),
                       history)
