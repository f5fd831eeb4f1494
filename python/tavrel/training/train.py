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

import contextlib
import dataclasses
import math
import os
import pickle
import random
import signal
import sys
import tempfile
import time
from dataclasses import dataclass, field
from datetime import timedelta
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np
import torch
import torch.nn.functional as F

from tavrel import modelfile
from tavrel.audio import NUM_CLASSES
from tavrel.frontend import FrontEnd

from tavrel.training import cache, checkpoint
from tavrel.training.config import LAUNCHERS, RESUMABLE, TrainConfig, check_voice
from tavrel.training.data import Batch, CorpusError, Recording, SegmentSampler, find_audio
from tavrel.training.data import long_enough, normalisation, split
from tavrel.training.export import export, load_network
from tavrel.training.interrupt import Interruptions
from tavrel.training.launch import Heartbeat, Launch, backend_for, choose_device
from tavrel.training.network import NetworkConfig, TavrelNet

__all__ = ["TrainConfig", "TrainResult", "TrainingError", "train", "initial_network",
           "prune_fraction", "prune_blocks", "checkpoint_path", "cache_path", "LAUNCHERS",
           "UNIFORM_LOSS", "UNGUARDED_SCRIPT"]

BLOCK = 4
# Steps timed (after the first) to fix a run's length from its wall time.
_CALIBRATION_STEPS = 5
# The loss of a network that has learnt nothing: every class equally likely.
# Held-out losses within NEAR_UNIFORM of it make a model that only makes noise.
UNIFORM_LOSS = math.log(NUM_CLASSES)
NEAR_UNIFORM = 0.25
# Set (to the rendezvous directory) in the environment of spawned workers, so
# that a script that calls train() again in each of them is recognised.
_WORKER_ENVIRONMENT = "TAVREL_TRAINING_WORKER"
_UNGUARDED_MARKER = "unguarded-script"


@dataclass
class TrainResult:
    steps: int
    train_loss: float
    held_out_loss: float
    seconds: float
    samples_per_second: float
    history: List[Tuple[int, float, float]] = field(default_factory=list)  # step, seconds, held-out
    rank: int = 0  # of the process that returns it: rank 0 reports the run


def checkpoint_path(config: TrainConfig) -> str:
    return config.checkpoint or config.output + ".ckpt"


def cache_path(config: TrainConfig) -> str:
    return config.cache or config.output + ".cache"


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
    tiles = torch.zeros(blocks, device=weight.device)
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
    """The corpus from its cache (brought up to date first): recordings whose
    arrays stay on disk, so that the corpus pickles to the workers as paths,
    split, and the front end normalised by the training recordings (or the
    voice's own normalisation, fine-tuning one). Files that cannot be read
    are left out, and said so."""
    files = find_audio(config.corpus)
    frontend = config.frontend()
    voice: Optional[FrontEnd] = None
    if config.init is not None:
        voice = check_voice(config, config.init, modelfile.read(config.init).metadata)
    directory = cache_path(config)
    index = cache.ensure(directory, config.corpus, files, frontend,
                         config.cache_workers or config.threads, config.cache_scheduler)
    skipped = [entry["unreadable"] for entry in index["recordings"] if "unreadable" in entry]
    if len(skipped) == len(files):
        raise CorpusError(f"none of the {len(files)} audio files could be read; the first: "
                          f"{skipped[0]}")
    if skipped:
        _say_skipped(config.corpus, skipped, len(files))
    recordings = cache.open_recordings(directory, index, config.corpus)
    train_set, held_out = split(recordings, config.held_out, config.hop_length)
    if voice is not None:
        frontend = voice
    else:
        statistics = cache.stored_normalisation(index, config.held_out)
        if statistics is None:
            statistics = normalisation(train_set)
            cache.store_normalisation(directory, index, config.held_out, *statistics)
        frontend = frontend.with_normalisation(*statistics)
    read = {r.name for r in recordings}
    return _Corpus(frontend, train_set, held_out,
                   [os.path.relpath(f, config.corpus) for f in files if f in read])


def _say_skipped(corpus: str, skipped: List[str], files: int, shown: int = 5) -> None:
    """Names the files left out (the first few of them) and counts them."""
    lines = [f"{corpus}: skipped {len(skipped)} of {files} audio files, which cannot be read:"]
    lines += [f"  {reason}" for reason in skipped[:shown]]
    if len(skipped) > shown:
        lines.append(f"  and {len(skipped) - shown} more")
    print("\n".join(lines), file=sys.stderr)


def _learning_rate(config: TrainConfig, total: Optional[int]) -> Callable[[int], float]:
    """Cosine decay from the learning rate to the final one over `total` steps
    (constant while the run's length is not yet known)."""
    ratio = min(1.0, config.final_learning_rate / config.learning_rate)

    def factor(step: int) -> float:
        if total is None:
            return 1.0
        progress = min(1.0, step / max(1, total))
        return ratio + (1.0 - ratio) * 0.5 * (1.0 + math.cos(math.pi * progress))
    return factor


def _loss(net: TavrelNet, batch: Batch, hop: int, device: Optional[torch.device] = None) -> torch.Tensor:
    def tensor(array: np.ndarray) -> torch.Tensor:
        return torch.from_numpy(array).to(device, non_blocking=True) if device is not None \
            else torch.from_numpy(array)

    features = net.conditioning(tensor(batch.frames), pad=False)
    phases = None if batch.phases is None else tensor(batch.phases)
    logits = net(tensor(batch.previous), features, hop, phases)
    targets = tensor(batch.targets).t().reshape(-1)
    return F.cross_entropy(logits.reshape(-1, NUM_CLASSES), targets)


@torch.no_grad()
def _held_out_loss(net: TavrelNet, batches: Sequence[Batch], hop: int,
                   device: Optional[torch.device] = None) -> float:
    return float(np.mean([float(_loss(net, b, hop, device)) for b in batches]))


class TrainingError(RuntimeError):
    """A worker process of a run failed, or a checkpoint could not be written."""


def train(config: TrainConfig) -> TrainResult:
    """Runs (or resumes) training and writes the model file; returns what it reached.

    SIGINT, SIGTERM or SIGHUP (in the main thread) stop the run after the step
    it is in: it writes its checkpoint and model file, then the signal takes
    its usual effect (KeyboardInterrupt for SIGINT). A checkpoint that cannot
    be written stops the run too: the model file is written all the same and
    TrainingError says what failed."""
    _refuse_in_a_starting_worker()
    config.check()
    # What would fail only at the end, or in a worker, fails before anything starts.
    for path in (config.output, checkpoint_path(config)):
        directory = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(directory):
            raise FileNotFoundError(2, "No such directory", directory)
    if config.launcher == "torchrun":
        return _train_under_torchrun(config)
    device = choose_device(config.device)
    if device.type != "cpu" and config.worker_count > 1:
        raise ValueError(f"--workers {config.worker_count} on {device.type}: start one process per "
                         f"device with torchrun (--launcher torchrun), or train on the CPU")
    state = None
    if config.resume:
        if not os.path.exists(checkpoint_path(config)):
            raise FileNotFoundError(2, "No such file or directory (no checkpoint to resume)",
                                    checkpoint_path(config))
        state = checkpoint.load(checkpoint_path(config))
        _check_settings(config, state)
        if config.steps is not None and config.steps <= state["step"]:
            raise ValueError(f"{checkpoint_path(config)}: the run is at step {state['step']} "
                             f"already: to go on, steps must be more than that, got "
                             f"{config.steps}")
    corpus = _prepare(config)
    long_enough(corpus.train, config.segment_frames, config.hop_length, "training")
    long_enough(corpus.held_out, config.segment_frames, config.hop_length, "held-out")
    if state is not None:
        _check_corpus(checkpoint_path(config), state, corpus)
    interruptions = Interruptions()
    if config.worker_count == 1:
        with interruptions:
            result: Optional[TrainResult] = _worker(0, 1, config, corpus, None, state,
                                                    lambda: interruptions.received, device)
        signum = interruptions.received
    else:
        result, signum = _train_in_workers(config, corpus, interruptions)
    if signum:
        if result is not None:
            print(f"stopped at step {result.steps}: wrote the checkpoint "
                  f"{checkpoint_path(config)} (--resume goes on from it) and the model "
                  f"{config.output}", file=sys.stderr)
        interruptions.deliver(signum)
    if result is None:  # only a signal stops the workers early, and it did not stop this process
        raise TrainingError(f"the run was stopped by {signal.Signals(signum).name}")
    return result


def _train_under_torchrun(config: TrainConfig) -> TrainResult:
    """This process's part of a run that torchrun started: every rank brings
    its node's corpus cache up to date (one at a time), meets the others
    through the env:// rendezvous and trains its share of every step; rank 0
    reads the checkpoint to resume from and writes checkpoints and the model.
    A rank that stops ends the others within `collective_timeout` seconds,
    with TrainingError naming it."""
    import torch.distributed as dist

    launch = Launch.from_environment()
    device = choose_device(config.device, launch.local_rank)
    corpus = _prepare(config)
    long_enough(corpus.train, config.segment_frames, config.hop_length, "training")
    long_enough(corpus.held_out, config.segment_frames, config.hop_length, "held-out")
    timeout = timedelta(seconds=config.collective_timeout)
    try:
        dist.init_process_group(backend_for(device), init_method="env://", rank=launch.rank,
                                world_size=launch.world, timeout=timeout)
    except RuntimeError as exc:
        raise TrainingError(f"rank {launch.rank}: the {launch.world} ranks did not meet at "
                            f"{launch.address}:{launch.port} within {config.collective_timeout:g} "
                            f"s ({_first_line(exc)})") from None
    heartbeat = Heartbeat(launch, config.collective_timeout)
    # torchrun sends its signals on to every rank, the terminal may too: noted once.
    interruptions = Interruptions(repeat_stops=False)
    try:
        state = _shared_resume_state(config, corpus, launch.rank, dist)
        with interruptions:
            result = _worker(launch.rank, launch.world, config, corpus, dist, state,
                             lambda: interruptions.received, device,
                             max(1, config.threads // launch.local_world))
    except RuntimeError as exc:  # a collective that failed or timed out
        raise TrainingError(f"{heartbeat.failed()} ({_first_line(exc)})") from None
    finally:
        dist.destroy_process_group()
    if interruptions.received:
        if launch.rank == 0:
            print(f"stopped at step {result.steps}: wrote the checkpoint "
                  f"{checkpoint_path(config)} (--resume goes on from it) and the model "
                  f"{config.output}", file=sys.stderr)
        interruptions.deliver()
    return result


def _first_line(exc: BaseException) -> str:
    lines = str(exc).strip().splitlines()
    return lines[0] if lines else type(exc).__name__


def _shared_resume_state(config: TrainConfig, corpus: _Corpus, rank: int,
                         dist) -> Optional[Dict[str, Any]]:
    """The checkpoint to resume from as rank 0 reads it (the other nodes need
    no copy of it), and the check that every rank has rank 0's corpus."""
    payload: List[Any] = [None]
    if rank == 0:
        try:
            state = None
            if config.resume:
                path = checkpoint_path(config)
                if not os.path.exists(path):
                    raise FileNotFoundError(2, "No such file or directory (no checkpoint to "
                                               "resume)", path)
                state = checkpoint.load(path)
                _check_settings(config, state)
                _check_corpus(path, state, corpus)
            payload = [(None, state, corpus.files, checkpoint.frontend_state(corpus.frontend))]
        except (OSError, ValueError) as exc:
            payload = [(f"rank 0: {exc}", None, None, None)]
    dist.broadcast_object_list(payload, src=0)
    failure, state, files, frontend = payload[0]
    if failure is not None:
        raise TrainingError(failure)
    if rank != 0 and (files != corpus.files or
                      checkpoint.frontend_of({"frontend": frontend}) != corpus.frontend):
        raise TrainingError(f"rank {rank}: its corpus {config.corpus} differs from rank 0's")
    return state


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
        with interruptions, _worker_environment(rendezvous):
            try:
                context = mp.start_processes(
                    _spawned, args=(config, corpus_file, rendezvous, queue),
                    nprocs=config.worker_count, start_method="spawn", join=False)
                interruptions.forward_to(context.pids())
                while not context.join(grace_period=5):
                    pass
            except ProcessException as exc:
                lines = str(exc).strip().splitlines()
                failure = f"a training worker failed: {lines[-1] if lines else exc}"
                if os.path.exists(os.path.join(rendezvous, _UNGUARDED_MARKER)):
                    failure = UNGUARDED_SCRIPT
            finally:
                interruptions.forward_to([])
        outcome, signum = queue.get() if not queue.empty() else (None, 0)
        if outcome is None and failure is None:
            failure = "the training workers ended without a result"
        return outcome, signum, failure


UNGUARDED_SCRIPT = (
    "the training workers could not start: each worker process imports the script that "
    "calls train() again, and this script calls it again there; put the code that starts "
    "training under  if __name__ == \"__main__\":  (or train with workers=1)")


@contextlib.contextmanager
def _worker_environment(rendezvous: str) -> Iterator[None]:
    """Marks the environment the workers are spawned with (they inherit it)."""
    before = os.environ.get(_WORKER_ENVIRONMENT)
    os.environ[_WORKER_ENVIRONMENT] = rendezvous
    try:
        yield
    finally:
        if before is None:
            del os.environ[_WORKER_ENVIRONMENT]
        else:
            os.environ[_WORKER_ENVIRONMENT] = before


def _refuse_in_a_starting_worker() -> None:
    """In a worker that is still starting (importing the main script of the
    process that spawned it), train() is being called by a script without the
    main guard: the worker leaves a mark for the parent, which says so, and ends."""
    import multiprocessing

    rendezvous = os.environ.get(_WORKER_ENVIRONMENT)
    if rendezvous and getattr(multiprocessing.current_process(), "_inheriting", False):
        with contextlib.suppress(OSError):
            open(os.path.join(rendezvous, _UNGUARDED_MARKER), "w").close()
        raise SystemExit(1)


def _spawned(rank: int, config: TrainConfig, corpus_file: str, rendezvous: str, queue) -> None:
    import torch.distributed as dist

    with Interruptions(repeat_stops=False) as interruptions:
        with open(corpus_file, "rb") as file:
            corpus = pickle.load(file)
        state = checkpoint.load(checkpoint_path(config)) if config.resume else None
        dist.init_process_group("gloo", init_method=f"file://{rendezvous}/init", rank=rank,
                                world_size=config.worker_count)
        try:
            outcome: Any = _worker(rank, config.worker_count, config, corpus, dist, state,
                                   lambda: interruptions.received)
        except TrainingError as exc:  # a checkpoint that could not be written
            outcome = exc
        finally:
            dist.destroy_process_group()
        if rank == 0:
            queue.put((outcome, interruptions.received))


def _worker(rank: int, world: int, config: TrainConfig, corpus: _Corpus, dist,
            state: Optional[Dict[str, Any]], signalled: Callable[[], int],
            device: Optional[torch.device] = None, threads: Optional[int] = None) -> TrainResult:
    """Trains to the end of the run, to a stop (`stop_after`, the deadline, a
    signal any worker noted: `signalled`) or to a checkpoint that cannot be
    written; then writes the checkpoint and, in worker 0, the model file."""
    torch.set_num_threads(threads or max(1, config.threads // world))
    device = device or torch.device("cpu")
    # Where collectives reduce: the device itself under NCCL, host memory under gloo.
    reduced_on = device if dist is not None and dist.get_backend() == "nccl" else torch.device("cpu")
    frontend = corpus.frontend
    hop = frontend.hop_length
    net_config = config.network(frontend.inputs)
    torch.manual_seed(config.seed)  # the same initial weights in every worker
    random.seed(config.seed + rank)
    net = initial_network(config, net_config).to(device)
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
    schedule_total = total
    if state is not None:
        net.load_state_dict(state["model"])  # copied onto the network's device
        step, history, elapsed_before = state["step"], state["history"], state["seconds"]
        total = schedule_total = config.steps or state["total_steps"]
        if config.steps is None and total is not None and step >= total:
            # A finished run goes on for `minutes` more: its new length is
            # measured as a new run's is, on the old schedule until then.
            total = None
        if len(state["rng"]) > rank:
            _set_rng_state(rng, state["rng"][rank])
    scheduler = torch.optim.lr_scheduler.LambdaLR(
        optimizer, _learning_rate(config, schedule_total))
    if state is not None:  # after making the scheduler, which sets the learning rate
        optimizer.load_state_dict(state["optimizer"])
        scheduler.load_state_dict(state["scheduler"])
        # A longer (or shorter) run: the schedule follows.
        scheduler.lr_lambdas[0] = _learning_rate(config, schedule_total)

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

    def evaluate() -> float:
        """Measures the held-out loss (worker 0) and says when it is near the uniform one."""
        loss = _held_out_loss(net, held_batches, hop, device)
        history.append((step, elapsed_before + time.perf_counter() - start_time, loss))
        if step > first_step and loss > UNIFORM_LOSS - NEAR_UNIFORM:
            _say(bar, f"held-out loss {loss:.2f} nats at step {step}, near the uniform "
                      f"{UNIFORM_LOSS:.2f}: this model will only make noise; it needs more "
                      f"training")
        return loss

    if rank == 0 and not history:
        evaluate()  # where the run starts from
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
        written = torch.ones(1, dtype=torch.int64, device=reduced_on)
        if rank == 0:
            try:
                checkpoint.save(ckpt, {
                    "model": {k: v.cpu() for k, v in net.state_dict().items()},
                    "optimizer": optimizer.state_dict(),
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
        loss = _loss(net, batch, hop, device)
        optimizer.zero_grad(set_to_none=False)
        loss.backward()
        if dist is not None:
            grads = _gradients(params)
            flat = torch.cat([g.view(-1) for g in grads]).to(reduced_on)
            dist.all_reduce(flat)
            flat = (flat / world).to(device)
            offset = 0
            for p, g in zip(params, grads):
                g.copy_(flat[offset:offset + p.numel()].view_as(p))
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
                    bar.refresh()
        if total is not None and config.sparsity > 0 and (step % config.prune_every == 0
                                                          or step == total):
            fraction = prune_fraction(step, total, config.sparsity, config.prune_start,
                                      config.prune_end)
            for layer in config.pruned_layers:
                prune_blocks(net, layer, fraction)
        if rank == 0 and (step % config.eval_every == 0 or step == total):
            held = evaluate()
        if bar is not None:
            bar.update(1)
            speed = samples_per_step * (step - first_step) / max(1e-9, now - start_time)
            bar.set_postfix(loss=f"{train_loss:.3f}", held_out=f"{held:.3f}",
                            samples_s=f"{speed:,.0f}", refresh=False)
        # Every worker decides alike: worker 0's clock rules, and a signal
        # any worker noted stops them all.
        flags = torch.tensor([rank == 0 and now >= deadline,
                              rank == 0 and now - last_checkpoint >= config.checkpoint_minutes * 60,
                              signalled()], dtype=torch.int64, device=reduced_on)
        if dist is not None:
            dist.all_reduce(flags, op=dist.ReduceOp.MAX)
        out_of_time, checkpoint_due, signal_noted = (int(f) for f in flags.cpu())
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
        evaluate()
    if not write_failed:
        save(step)
    if rank == 0:
        _export_after(config, net, frontend, step, write_error)
    done_steps = step - first_step
    return TrainResult(step, train_loss, history[-1][2] if history else float("nan"),
                       elapsed_before + seconds, samples_per_step * done_steps / max(seconds, 1e-9),
                       history, rank)


def _gradients(params: List[torch.nn.Parameter]) -> List[torch.Tensor]:
    """The gradient of each parameter after a backward pass (every parameter
    takes part in the loss, so each has one)."""
    grads = []
    for p in params:
        if p.grad is None:
            raise RuntimeError(f"a parameter of shape {tuple(p.shape)} has no gradient")
        grads.append(p.grad)
    return grads


def _say(bar, message: str) -> None:
    """A line on standard error, above the progress bar when there is one."""
    if bar is not None:
        bar.write(message, file=sys.stderr)
    else:
        print(message, file=sys.stderr)


def initial_network(config: TrainConfig, net_config: NetworkConfig) -> TavrelNet:
    """The network a run starts from: the voice's (`init`) exactly, or new
    weights drawn from torch's generator."""
    if config.init is None:
        return TavrelNet(net_config)
    net, _ = load_network(config.init)  # its shape is that of the settings: `check_voice`
    return net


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
