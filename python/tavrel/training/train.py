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
import numbers
import os
import pickle
import random
import signal
import sys
import tempfile
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np
import torch
import torch.nn.functional as F

from tavrel import modelfile
from tavrel.audio import NUM_CLASSES
from tavrel.frontend import FrontEnd

from tavrel.training import checkpoint
from tavrel.training.data import Recording, SegmentSampler, find_audio, load_recordings
from tavrel.training.data import long_enough, normalisation, split
from tavrel.training.export import export
from tavrel.training.interrupt import Interruptions
from tavrel.training.network import LAYERS, NetworkConfig, TavrelNet

__all__ = ["TrainConfig", "TrainResult", "TrainingError", "train", "prune_fraction", "prune_blocks",
           "checkpoint_path"]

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
    checkpoint_minutes: float = 5.0  # wall time between checkpoints (0: after every step)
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

    def frontend(self) -> FrontEnd:
        """The front end of these settings, before normalisation."""
        return FrontEnd.create(self.sample_rate, self.hop_length, n_fft=self.n_fft,
                               win_length=self.win_length, n_mels=self.n_mels, f_min=self.f_min,
                               f_max=self.f_max, pre_emphasis=self.pre_emphasis, pitch=self.pitch,
                               phase_bins=self.phase_bins)

    def check(self) -> None:
        """Raises ValueError naming the first setting that is out of its range
        or does not fit the others, before a run reads or writes anything."""
        for name in ("corpus", "output"):
            if not isinstance(getattr(self, name), str) or not getattr(self, name):
                raise ValueError(f"{name} must be a path, got {getattr(self, name)!r}")
        for name, (low, high) in _INTEGER_RANGES.items():
            value = getattr(self, name)
            if value is None and name in _OPTIONAL:
                continue
            if not isinstance(value, numbers.Integral) or isinstance(value, bool):
                raise ValueError(f"{name} must be an integer, got {value!r}")
            if value < low or (high is not None and value > high):
                raise ValueError(f"{name} must be at least {low}, got {value}" if high is None
                                 else f"{name} must lie in {low}..{high}, got {value}")
        for name, (low, high, closed) in _REAL_RANGES.items():
            value = getattr(self, name)
            if not isinstance(value, numbers.Real) or isinstance(value, bool):
                raise ValueError(f"{name} must be a number, got {value!r}")
            if not (low < value or (closed[0] and low == value)) or \
                    not (value < high or (closed[1] and value == high)):
                interval = (f"{'[' if closed[0] else '('}{low:g}, "
                            f"{high:g}{']' if closed[1] else ')'}")
                what, unit = _REAL_NAMES.get(name, (name, ""))
                raise ValueError(f"{what} must lie in {interval}{unit}, got {value}")
        if self.prune_start > self.prune_end:
            raise ValueError(f"prune_start ({self.prune_start}) must not come after prune_end "
                             f"({self.prune_end})")
        unknown = [layer for layer in self.pruned_layers if layer not in LAYERS]
        if unknown or len(set(self.pruned_layers)) != len(self.pruned_layers):
            raise ValueError(f"pruned_layers must be distinct layers of {', '.join(LAYERS)}, "
                             f"got {tuple(self.pruned_layers)}")
        for name, (low, high) in (("conditioning_channels", (1, modelfile.MAX_CONDITIONING_WIDTH)),
                                  ("conditioning_kernels", (1, modelfile.MAX_KERNEL))):
            values = tuple(getattr(self, name))
            if len(values) >= modelfile.MAX_CONDITIONING_LAYERS or not all(
                    isinstance(v, numbers.Integral) and low <= v <= high for v in values):
                raise ValueError(f"{name} must be fewer than {modelfile.MAX_CONDITIONING_LAYERS} "
                                 f"values in {low}..{high}, got {values}")
        self.network(self.frontend().inputs)


# The integer settings and their ranges; those in _OPTIONAL may also be None.
# A hop of at most n_fft / 4 keeps the default window (2.5 hops) and n_fft
# within what a model file holds.
_INTEGER_RANGES: Dict[str, Tuple[int, Optional[int]]] = {
    "hidden_size": (4, modelfile.MAX_HIDDEN_SIZE), "steps": (1, None),
    "stop_after": (1, None), "threads": (1, 1024), "workers": (1, 1024),
    "batch_size": (1, 1 << 20), "segment_frames": (1, 1 << 20), "prune_every": (1, None),
    "held_out_segments": (1, 1 << 20), "eval_every": (1, None), "seed": (0, 2**32 - 1),
    "sample_rate": (4000, 192000), "hop_length": (1, modelfile.MAX_N_FFT // 4),
    "n_mels": (1, modelfile.MAX_MELS),
    "n_fft": (1, modelfile.MAX_N_FFT), "win_length": (1, modelfile.MAX_N_FFT)}
_OPTIONAL = ("steps", "stop_after", "n_fft", "win_length")
# The real settings: (low, high, (low included, high included)).
_REAL_RANGES = {
    "minutes": (0.0, math.inf, (False, False)), "sparsity": (0.0, 1.0, (True, False)),
    "learning_rate": (0.0, math.inf, (False, False)),
    "final_learning_rate": (0.0, math.inf, (False, False)),
    "gradient_clip": (0.0, math.inf, (False, False)), "prune_start": (0.0, 1.0, (True, True)),
    "prune_end": (0.0, 1.0, (True, True)), "input_noise": (0.0, 64.0, (True, True)),
    "held_out": (0.0, 1.0, (False, False)), "checkpoint_minutes": (0.0, math.inf, (True, True)),
    "f_min": (0.0, math.inf, (True, False))}
_REAL_NAMES = {"input_noise": ("input noise", " classes")}
# Settings that only say how long a run goes on, what it runs on and where it
# writes: a resumed run may give others. Any other difference from the
# checkpoint's settings is refused.
RESUMABLE = ("corpus", "output", "minutes", "steps", "stop_after", "threads", "workers",
             "eval_every", "checkpoint", "checkpoint_minutes", "resume", "progress")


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


def _check_settings(config: TrainConfig, state: Dict[str, Any]) -> None:
    """Refuses to resume with settings other than the checkpoint's, except
    those that only say how long, on what and where a run goes (`RESUMABLE`),
    naming each difference. A setting the checkpoint does not hold (one added
    since) counts as its default."""
    stored = state["config"]
    differences = []
    for f in dataclasses.fields(TrainConfig):
        if f.name in RESUMABLE:
            continue
        now = getattr(config, f.name)
        was = stored.get(f.name, f.default)
        if _comparable(was) != _comparable(now):
            differences.append(f"{f.name} {_shown(was)} (now {_shown(now)})")
    if differences:
        raise checkpoint.CheckpointError(f"{checkpoint_path(config)}: was made with other "
                                         f"settings: {', '.join(differences)}")


def _comparable(value: Any) -> Any:
    return list(value) if isinstance(value, (tuple, list)) else value


def _shown(value: Any) -> str:
    return str(tuple(value)) if isinstance(value, (tuple, list)) else str(value)


def _check_corpus(path: str, state: Dict[str, Any], corpus: "_Corpus") -> None:
    """Refuses a checkpoint made on other files, or on audio that changed since."""
    if state["files"] != corpus.files:
        raise checkpoint.CheckpointError(
            f"{path}: was made on another corpus ({len(state['files'])} files, "
            f"this one has {len(corpus.files)})")
    if checkpoint.frontend_of(state) != corpus.frontend:
        raise checkpoint.CheckpointError(
            f"{path}: was made on other audio: the corpus's files have changed since "
            f"(their normalisation differs)")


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
    frontend = config.frontend()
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


class TrainingError(RuntimeError):
    """A worker process of a run failed, or a checkpoint could not be written."""


def train(config: TrainConfig) -> TrainResult:
    """Runs (or resumes) training and writes the model file; returns what it reached.

    SIGINT, SIGTERM or SIGHUP (in the main thread) stop the run after the step
    it is in: it writes its checkpoint and model file, then the signal takes
    its usual effect (KeyboardInterrupt for SIGINT). A checkpoint that cannot
    be written stops the run too: the model file is written all the same and
    TrainingError says what failed."""
    config.check()
    # What would fail only at the end, or in a worker, fails before anything starts.
    for path in (config.output, checkpoint_path(config)):
        directory = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(directory):
            raise FileNotFoundError(2, "No such directory", directory)
    state = None
    if config.resume:
        if not os.path.exists(checkpoint_path(config)):
            raise FileNotFoundError(2, "No such file or directory (no checkpoint to resume)",
                                    checkpoint_path(config))
        state = checkpoint.load(checkpoint_path(config))
        _check_settings(config, state)
    corpus = _prepare(config)
    long_enough(corpus.train, config.segment_frames, config.hop_length, "training")
    long_enough(corpus.held_out, config.segment_frames, config.hop_length, "held-out")
    if state is not None:
        _check_corpus(checkpoint_path(config), state, corpus)
    interruptions = Interruptions()
    if config.workers == 1:
        with interruptions:
            result: Optional[TrainResult] = _worker(0, 1, config, corpus, None, state,
                                                    lambda: interruptions.received)
        signum = interruptions.received
    else:
        result, signum = _train_in_workers(config, corpus, interruptions)
    if signum:
        if result is not None:
            print(f"stopped at step {result.steps}: wrote the checkpoint "
                  f"{checkpoint_path(config)} (--resume goes on from it) and the model "
                  f"{config.output}", file=sys.stderr)
        interruptions.deliver(signum)
        if result is None:  # the workers stopped early, and the signal did not stop this process
            raise TrainingError(f"the run was stopped by {signal.Signals(signum).name}")
    return result


def _train_in_workers(config: TrainConfig, corpus: _Corpus,
                      interruptions: Interruptions) -> Tuple[Optional[TrainResult], int]:
    """The result of the run in worker processes (None when a signal stopped
    them before there was one) and the signal that stopped it (0: none). A
    signal to this process is sent on to the workers, which stop together
    after their step; worker 0 writes the checkpoint and the model."""
    outcome, signum, failure = _run_workers(config, corpus, interruptions)
    if isinstance(outcome, TrainingError):
        raise outcome
    signum = interruptions.received or signum
    if failure is not None and not signum:
        raise TrainingError(failure)
    return outcome, signum


def _run_workers(config: TrainConfig, corpus: _Corpus,
                 interruptions: Interruptions) -> Tuple[Any, int, Optional[str]]:
    """What worker 0 sent (a TrainResult, a TrainingError or None), the signal
    a worker noted and the failure of a worker, if any."""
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
        failure = None
        with interruptions:
            try:
                context = mp.start_processes(
                    _spawned, args=(config, corpus_file, rendezvous, queue),
                    nprocs=config.workers, start_method="spawn", join=False)
                interruptions.forward_to(context.pids())
                while not context.join(grace_period=5):
                    pass
            except ProcessException as exc:
                lines = str(exc).strip().splitlines()
                failure = f"a training worker failed: {lines[-1] if lines else exc}"
            finally:
                interruptions.forward_to([])
        outcome, signum = queue.get() if not queue.empty() else (None, 0)
        if outcome is None and failure is None:
            failure = "the training workers ended without a result"
        return outcome, signum, failure


def _spawned(rank: int, config: TrainConfig, corpus_file: str, rendezvous: str, queue) -> None:
    import torch.distributed as dist

    with Interruptions(repeat_stops=False) as interruptions:
        with open(corpus_file, "rb") as file:
            corpus = pickle.load(file)
        state = checkpoint.load(checkpoint_path(config)) if config.resume else None
        dist.init_process_group("gloo", init_method=f"file://{rendezvous}/init", rank=rank,
                                world_size=config.workers)
        try:
            outcome: Any = _worker(rank, config.workers, config, corpus, dist, state,
                                   lambda: interruptions.received)
        except TrainingError as exc:  # a checkpoint that could not be written
            outcome = exc
        finally:
            dist.destroy_process_group()
        if rank == 0:
            queue.put((outcome, interruptions.received))


def _worker(rank: int, world: int, config: TrainConfig, corpus: _Corpus, dist,
            state: Optional[Dict[str, Any]], signalled: Callable[[], int]) -> TrainResult:
    """Trains to the end of the run, to a stop (`stop_after`, the deadline, a
    signal any worker noted: `signalled`) or to a checkpoint that cannot be
    written; then writes the checkpoint and, in worker 0, the model file."""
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
    if state is not None:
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
    write_error: Optional[OSError] = None  # worker 0's, of a checkpoint it could not write

    def save(at_step: int) -> bool:
        """Writes the checkpoint (collectively: every worker's generator
        states, written by worker 0); whether it was written, in every worker."""
        nonlocal write_error
        rng_states = [_rng_state(rng)]
        if dist is not None:
            gathered: List[Any] = [None] * world
            dist.all_gather_object(gathered, rng_states[0])
            rng_states = gathered
        written = torch.ones(1, dtype=torch.int64)
        if rank == 0:
            try:
                checkpoint.save(ckpt, {
                    "model": net.state_dict(), "optimizer": optimizer.state_dict(),
                    "scheduler": scheduler.state_dict(), "step": at_step, "total_steps": total,
                    "rng": rng_states, "history": history,
                    "seconds": elapsed_before + time.perf_counter() - start_time,
                    "files": corpus.files, "network": net_config.to_dict(),
                    "config": dataclasses.asdict(config),
                    "frontend": checkpoint.frontend_state(frontend)})
            except OSError as exc:
                write_error = exc
                written.zero_()
        if dist is not None:
            dist.broadcast(written, src=0)
        return bool(written.item())

    write_failed = False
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
        # Every worker decides alike: worker 0's clock rules, and a signal
        # any worker noted stops them all.
        flags = torch.tensor([rank == 0 and now >= deadline,
                              rank == 0 and now - last_checkpoint >= config.checkpoint_minutes * 60,
                              signalled()], dtype=torch.int64)
        if dist is not None:
            dist.all_reduce(flags, op=dist.ReduceOp.MAX)
        out_of_time, checkpoint_due, signal_noted = (int(f) for f in flags)
        stop = out_of_time or signal_noted or (config.stop_after is not None
                                               and step >= config.stop_after)
        if checkpoint_due and not stop:
            if not save(step):
                write_failed = True  # not tried again: the model is written instead
                break
            last_checkpoint = time.perf_counter()
        if stop:
            break
    if bar is not None:
        bar.close()
    if total is None:
        total = step
    seconds = time.perf_counter() - start_time
    if rank == 0 and (not history or history[-1][0] != step):
        held = _held_out_loss(net, held_batches, hop)
        history.append((step, elapsed_before + seconds, held))
    if not write_failed:
        save(step)
    if rank == 0:
        _export_after(config, net, frontend, step, write_error)
    done_steps = step - first_step
    return TrainResult(step, train_loss, history[-1][2] if history else float("nan"),
                       elapsed_before + seconds, samples_per_step * done_steps / max(seconds, 1e-9),
                       history)


def _export_after(config: TrainConfig, net: TavrelNet, frontend: FrontEnd, step: int,
                  write_error: Optional[OSError]) -> None:
    """Writes the model file, also when the checkpoint could not be written
    (`write_error`), which then raises TrainingError saying so."""
    if write_error is None:
        export(net, config.output, frontend)
        return
    failed = (f"{checkpoint_path(config)}: could not write the checkpoint of step {step} "
              f"({write_error.strerror or write_error})")
    try:
        export(net, config.output, frontend)
    except OSError as exc:
        raise TrainingError(f"{failed}, nor the model file {config.output} "
                            f"({exc.strerror or exc})") from None
    raise TrainingError(f"{failed}; the model of that step was written to {config.output}")
