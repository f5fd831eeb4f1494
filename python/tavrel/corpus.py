"""Vocoding a whole corpus of feature files on Dask's distributed scheduler.

Every feature file under an input directory (recursively, matching a glob
pattern) becomes a WAV file at the same relative path under the output
directory, with its suffix replaced by ``.wav``. One machine or many: with
no client a local cluster of worker processes is started on the loopback
interface; given a `distributed.Client`, the work goes to its cluster.

How the work is shared out:

- The client reads and checks the model file once and scatters its arrays to
  every worker (``broadcast=True``); each worker thread builds one `Tavrel`
  from them and keeps it for every file it vocodes in the run. Should every
  worker holding them die, they are scattered again and the lost files sent
  again.
- The client reads each feature file and sends its frames with the task, so
  workers need no shared file system at all. A bounded number of files is in
  flight at once (twice the cluster's threads), so memory stays small
  however large the corpus; a task holds its own data, so the scheduler can
  run it again elsewhere if its worker dies.
- Each task returns the WAV file's bytes; the client writes them through a
  temporary renamed into place (`tavrel.fileio.output_file`). An output at
  its final name is therefore complete, which is what makes a run resumable:
  a re-run skips every output whose WAV header says it holds the format and
  the number of samples its features make (a cheap check that also catches a
  file replaced by something else), and redoes the rest.

Reproducibility: each file's sampling generator is seeded (`Tavrel.seed`)
with `file_seed` of the run's seed and the file's relative path, and
`Tavrel.generate` starts from a zero hidden state and previous class 127, so
a file's samples depend only on the model, its features, the temperature and
the seed, never on the worker or the order. ``tavrel vocode --seed
file_seed(S, path)`` writes the same file.

Each run appends one JSON line per file to `MANIFEST_NAME` in the output
directory: ``run``, ``time``, ``input``, ``output``, ``status`` (``done``,
``skipped`` or ``failed``), ``samples``, ``seconds`` (of audio),
``wall_time`` (the worker's generation time), ``worker``, ``seed`` and
``error``.

`distributed` is an optional dependency (``pip install "tavrel[cluster]"``):
`file_seed` works without it, `vocode_corpus` raises `DistributedMissing`.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import dataclasses
import errno
import hashlib
import io
import json
import logging
import math
import os
import pathlib
import signal
import threading
import time
import uuid
import wave
from dataclasses import dataclass
from datetime import datetime, timezone
from multiprocessing import resource_tracker
from typing import IO, Any, Dict, Iterator, List, Optional, Union

import numpy as np
from tqdm import tqdm

from tavrel import audio, modelfile
from tavrel.fileio import UsageError, error_message, output_file, read_features
from tavrel.postfilter import check_strength

__all__ = ["MANIFEST_NAME", "MAX_FILE_SEED", "MAX_CORPUS_SEED", "DistributedMissing",
           "FileRecord", "file_seed", "find_inputs", "local_cluster", "summary", "vocode_corpus"]

PathLike = Union[str, "os.PathLike[str]"]

MANIFEST_NAME = "vocode-corpus-manifest.jsonl"
# `Tavrel.seed` takes 0..MAX_FILE_SEED (the generator's states are 1..2**31 - 2).
MAX_FILE_SEED = 2**31 - 3
MAX_CORPUS_SEED = 2**64 - 1
_SEED_PERSON = b"tavrel.file_seed"  # blake2b's personalisation: at most 16 bytes
INSTALL_HINT = 'vocode-corpus needs Dask\'s distributed scheduler: pip install "tavrel[cluster]"'
# Run in each local worker process as it starts (a preload may be the text of
# a module): Ctrl-C reaches the terminal's whole process group, and it is the
# client that stops the cluster, never a worker on its own.
_IGNORE_INTERRUPTS = "import signal\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\n"
_INTERRUPTS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Times a file is sent again after the cluster lost its task's inputs.
_ATTEMPTS = 3
# Files in flight per worker thread: one running, one waiting, so no thread
# idles while the client writes a result and sends the next file.
_FILES_PER_THREAD = 2
# How often the threads of the cluster are counted again.
_RECOUNT_SECONDS = 5.0


class DistributedMissing(ImportError):
    """`distributed` is not installed; the message says how to install it."""


def file_seed(seed: int, relative_path: PathLike) -> int:
    """The generator seed of one corpus file, in 0..`MAX_FILE_SEED`.

    The digest of BLAKE2b (8 bytes, personalisation ``tavrel.file_seed``)
    over `seed` as 8 little-endian bytes followed by the bytes of the path's
    POSIX form (``a/b.npy``, as the file system encodes names), read as a
    little-endian integer modulo ``MAX_FILE_SEED + 1``. The path is relative
    to the corpus's input directory; `seed` is an int in 0..2**64 - 1.
    """
    _check_seed(seed)
    path = pathlib.PurePath(relative_path)
    if path.is_absolute() or ".." in path.parts or not path.parts:
        raise ValueError(f"relative_path must be a path below the input directory, "
                         f"got {os.fspath(relative_path)!r}")
    digest = hashlib.blake2b(seed.to_bytes(8, "little") + os.fsencode(path.as_posix()),
                             digest_size=8, person=_SEED_PERSON).digest()
    return int.from_bytes(digest, "little") % (MAX_FILE_SEED + 1)


def _check_seed(seed: int) -> None:
    if isinstance(seed, bool) or not isinstance(seed, int):
        raise TypeError(f"seed must be an int, got {type(seed).__name__}")
    if not 0 <= seed <= MAX_CORPUS_SEED:
        raise ValueError(f"seed must lie in 0..{MAX_CORPUS_SEED}, got {seed}")


@dataclass(frozen=True)
class FileRecord:
    """What happened to one input file in a run."""

    input: str
    output: str
    status: str  # "done", "skipped" or "failed"
    samples: int = 0  # written (done) or found (skipped)
    seconds: float = 0.0  # of audio
    wall_time: Optional[float] = None  # the worker's generation time
    worker: Optional[str] = None
    seed: Optional[int] = None  # the file's generator seed
    error: Optional[str] = None


@dataclass(frozen=True)
class _Job:
    relative: str  # POSIX form, below the input directory
    input: pathlib.Path
    output: pathlib.Path
    seed: int
    frames: Optional[int]  # from the .npy header; None when it cannot be read

    def record(self, status: str, **fields: Any) -> FileRecord:
        return FileRecord(str(self.input), str(self.output), status, seed=self.seed, **fields)


@dataclass(frozen=True)
class _Task:
    """A file sent to the cluster: its frames stay here until its result
    arrives, so it can be sent again."""

    job: _Job
    features: np.ndarray
    attempt: int


@dataclass(frozen=True)
class _Result:
    """What a worker sends back for one file."""

    wav: bytes
    samples: int
    wall_time: float
    worker: Optional[str]


def find_inputs(input_dir: PathLike, pattern: str = "*.npy") -> List[pathlib.Path]:
    """The regular files under `input_dir` (at any depth) whose names match
    `pattern` (a `pathlib` glob pattern), sorted."""
    root = pathlib.Path(input_dir)
    if not root.is_dir():
        os.stat(root)  # a missing directory raises FileNotFoundError
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), os.fspath(root))
    return sorted(path for path in root.rglob(pattern) if path.is_file())


def vocode_corpus(model_path: PathLike, inputs: PathLike, output_dir: PathLike,
                  client: Any = None, *, pattern: str = "*.npy", temperature: float = 1.0,
                  pitch_postfilter: float = 0.0, seed: int = 0, overwrite: bool = False,
                  workers: Optional[int] = None, threads_per_worker: Optional[int] = None,
                  dashboard_address: Optional[str] = None,
                  progress: bool = False) -> List[FileRecord]:
    """Vocodes every file under the directory `inputs` that matches `pattern`
    into `output_dir`, and returns one record per file, in path order.

    With `client` (a `distributed.Client`, or the address of a scheduler to
    connect to for the run) the files go to its cluster; without, a local
    cluster (`local_cluster`) of `workers` processes (default: the cores this
    process may use) with `threads_per_worker` threads each (default 1) is
    started and shut down at the end, with a dashboard only at
    `dashboard_address` if given. Outputs that are already complete are
    skipped unless `overwrite`. Each file's audio goes through the pitch
    post-filter of strength `pitch_postfilter` (`tavrel.postfilter`; off at 0).
    A file that cannot be vocoded is recorded as
    failed and the others go on. `progress` draws bars over files and
    samples on standard error when it is a terminal.

    Problems with the model file, the directories or the arguments raise
    before anything is written (OSError, ValueError, `UsageError`).
    """
    temperature = _check_temperature(temperature)
    pitch_postfilter = check_strength(pitch_postfilter)
    _check_seed(seed)
    if client is not None and (workers is not None or threads_per_worker is not None
                               or dashboard_address is not None):
        raise ValueError("workers, threads_per_worker and dashboard_address describe a local "
                         "cluster; they cannot be given with a client")
    workers = _count("workers", workers, _available_cores())
    threads_per_worker = _count("threads_per_worker", threads_per_worker, 1)
    distributed = _import_distributed()

    data = modelfile.read(model_path)
    jobs = _plan(inputs, output_dir, pattern, seed)
    output_root = pathlib.Path(output_dir)
    output_root.mkdir(parents=True, exist_ok=True)
    records: Dict[str, FileRecord] = {}
    with contextlib.ExitStack() as stack:
        manifest = _Manifest(stack.enter_context(open(output_root / MANIFEST_NAME, "a")))
        bars = _Bars(stack, len(jobs), enabled=progress)

        def finish(job: _Job, record: FileRecord) -> None:
            records[job.relative] = record
            manifest.write(record)
            bars.file_done(record.samples if record.status == "done" else 0)

        pending: List[_Job] = []
        for job in jobs:
            samples = _complete_samples(job, data.metadata) if not overwrite else None
            if samples is None:
                pending.append(job)
            else:
                finish(job, job.record("skipped", samples=samples,
                                       seconds=samples / data.metadata.sample_rate))
        bars.expect_samples(data.metadata.samples_per_frame
                            * sum(job.frames or 0 for job in pending))
        if pending:
            if client is None:
                with _interrupts_deferred():
                    cluster = stack.enter_context(
                        local_cluster(workers, threads_per_worker, dashboard_address))
                    client = stack.enter_context(distributed.Client(cluster))
            elif isinstance(client, str):
                client = stack.enter_context(distributed.Client(client))
            _Run(distributed, client, data, temperature, pitch_postfilter, finish).run(pending)
    return [records[job.relative] for job in jobs]


def local_cluster(workers: int, threads_per_worker: int = 1,
                  dashboard_address: Optional[str] = None) -> Any:
    """A `distributed.LocalCluster` of `workers` processes with
    `threads_per_worker` threads each, listening on 127.0.0.1 only, with a
    dashboard only at `dashboard_address` if given. Its workers ignore Ctrl-C,
    which is the client's to handle."""
    distributed = _import_distributed()
    # Without a dashboard the scheduler still serves its health routes over
    # HTTP: on a free port, so two clusters at once never compete for one.
    http = {} if dashboard_address else {"dashboard_address": "127.0.0.1:0"}
    return distributed.LocalCluster(
        n_workers=workers, threads_per_worker=threads_per_worker, processes=True,
        host="127.0.0.1", dashboard_address=dashboard_address, scheduler_kwargs=http,
        silence_logs=logging.ERROR, preload=[_IGNORE_INTERRUPTS])


class _Run:
    """Sends the pending files to the cluster and writes what comes back."""

    def __init__(self, distributed: Any, client: Any, data: modelfile.ModelData,
                 temperature: float, pitch_postfilter: float, finish: Any) -> None:
        self.client = client
        self.data = data
        self.temperature = temperature
        self.pitch_postfilter = pitch_postfilter
        self.finish = finish
        # Names this run's copy of the model, for the workers' model cache.
        self.token = uuid.uuid4().hex
        self.model = self._scatter_model()
        self.results = distributed.as_completed()
        self.in_flight: Dict[Any, _Task] = {}
        self.threads = 1
        self.threads_counted = -math.inf

    def run(self, jobs: List[_Job]) -> None:
        waiting: Iterator[_Job] = iter(jobs)
        try:
            self._send_more(waiting)
            for future in self.results:
                self._receive(self.in_flight.pop(future), future)
                self._send_more(waiting)
        finally:
            self.client.cancel(list(self.in_flight))

    def _scatter_model(self) -> Any:
        return self.client.scatter(self.data, broadcast=True, hash=False)

    def _send_more(self, waiting: Iterator[_Job]) -> None:
        now = time.monotonic()
        if now - self.threads_counted > _RECOUNT_SECONDS:  # workers come and go
            self.threads = max(1, sum(self.client.nthreads().values()))
            self.threads_counted = now
        while len(self.in_flight) < _FILES_PER_THREAD * self.threads:
            job = next(waiting, None)
            if job is None:
                return
            try:
                features = read_features(str(job.input), self.data.metadata)
            except (OSError, ValueError, UsageError) as exc:
                self.finish(job, job.record("failed", error=error_message(exc)))
                continue
            self._submit(_Task(job, features, attempt=1))

    def _submit(self, task: _Task) -> None:
        import dask  # installed with distributed

        # A task carries its file's frames on purpose, so the scheduler can
        # run it again elsewhere: Dask need not warn that its graph is large.
        with dask.config.set({"distributed.admin.large-graph-warning-threshold": "1 PiB"}):
            future = self.client.submit(
                _vocode_file, self.model, self.token, task.features, self.temperature,
                self.pitch_postfilter, task.job.seed,
                key=f"vocode-{self.token[:8]}-{task.attempt}-{task.job.relative}",
                pure=False)
        self.in_flight[future] = task
        self.results.add(future)

    def _receive(self, task: _Task, future: Any) -> None:
        job = task.job
        try:
            result: _Result = future.result()
        except concurrent.futures.CancelledError as exc:
            # The cluster lost every copy of the model (the workers holding
            # it died): send it again, and the file with it.
            if task.attempt < _ATTEMPTS:
                if self.model.status != "finished":
                    self.model = self._scatter_model()
                self._submit(dataclasses.replace(task, attempt=task.attempt + 1))
                return
            self.finish(job, job.record("failed", error=f"{job.input}: lost by the cluster "
                                                        f"{_ATTEMPTS} times: {exc}"))
            return
        except Exception as exc:  # whatever the task raised, or the cluster's own failure
            self.finish(job, job.record("failed", error=f"{job.input}: {type(exc).__name__}: "
                                                        f"{exc}"))
            return
        try:
            job.output.parent.mkdir(parents=True, exist_ok=True)
            with output_file(str(job.output)) as out:
                out.write(result.wav)
        except OSError as exc:
            self.finish(job, job.record("failed", error=error_message(exc)))
            return
        self.finish(job, job.record("done", samples=result.samples,
                                    seconds=result.samples / self.data.metadata.sample_rate,
                                    wall_time=result.wall_time, worker=result.worker))


def summary(records: List[FileRecord], wall_time: float) -> str:
    """One line: files done, skipped and failed, the audio made, the wall
    time, and the aggregate samples per second and real-time factor (wall
    time over audio time) when any audio was made."""
    counts = {status: sum(r.status == status for r in records)
              for status in ("done", "skipped", "failed")}
    done = [r for r in records if r.status == "done"]
    samples = sum(r.samples for r in done)
    seconds = sum(r.seconds for r in done)
    wall = max(wall_time, 1e-9)
    line = (f"{len(records)} files: {counts['done']} done, {counts['skipped']} skipped, "
            f"{counts['failed']} failed; {seconds:.2f} s of audio in {wall:.3f} s wall time")
    if samples:
        line += (f", {samples / wall:,.0f} samples/s, real-time factor {wall / seconds:.3f} "
                 f"({seconds / wall:.1f}x real time)")
    return line


# --------------------------------------------------------------------------
# On the workers

_thread_models = threading.local()


def _vocode_file(data: modelfile.ModelData, token: str, features: np.ndarray,
                 temperature: float, pitch_postfilter: float, seed: int) -> _Result:
    """Runs on a worker: one file's samples, as the bytes of its WAV file."""
    if getattr(_thread_models, "token", None) != token:
        _thread_models.model = data.build()
        _thread_models.token = token
    model = _thread_models.model
    model.seed(seed)
    start = time.perf_counter()
    classes = model.generate(features, temperature)
    wall_time = time.perf_counter() - start
    wav = io.BytesIO()
    samples = data.metadata.post_filter(pitch_postfilter).whole(audio.mulaw_decode(classes))
    audio.write_wav(wav, samples, data.metadata.sample_rate)
    return _Result(wav.getvalue(), len(classes), wall_time, _worker_address())


def _worker_address() -> Optional[str]:
    from distributed import get_worker

    try:
        return str(get_worker().address)
    except ValueError:  # not running on a worker
        return None


# --------------------------------------------------------------------------
# On the client


def _plan(inputs: PathLike, output_dir: PathLike, pattern: str, seed: int) -> List[_Job]:
    """One job per input file; refuses a corpus whose outputs would collide
    with each other or with an input."""
    root = pathlib.Path(inputs)
    output_root = pathlib.Path(output_dir)
    paths = find_inputs(root, pattern)
    if not paths:
        raise UsageError(f"{root}: no files match {pattern!r}")
    jobs: List[_Job] = []
    writers: Dict[str, str] = {}
    sources = {os.path.realpath(path) for path in paths}
    for path in paths:
        relative = path.relative_to(root)
        output = output_root / relative.with_suffix(".wav")
        target = os.path.realpath(output)
        if target in writers:
            raise UsageError(f"{writers[target]} and {path} would both be written to {output}")
        if target in sources:
            raise UsageError(f"{path}: its output {output} is an input file")
        writers[target] = str(path)
        posix = relative.as_posix()
        jobs.append(_Job(posix, path, output, file_seed(seed, posix), _frames(path)))
    return jobs


def _frames(path: pathlib.Path) -> Optional[int]:
    """The frame count in a .npy file's header, without reading its data."""
    try:
        with open(path, "rb") as file:
            version = np.lib.format.read_magic(file)
            reader = (np.lib.format.read_array_header_1_0 if version == (1, 0)
                      else np.lib.format.read_array_header_2_0)
            shape, _, _ = reader(file)
    except Exception:  # unreadable: reading the features reports why
        return None
    return int(shape[0]) if len(shape) == 2 else None


def _complete_samples(job: _Job, metadata: modelfile.Metadata) -> Optional[int]:
    """The sample count of `job`'s output if it is already complete: a mono
    16-bit WAV file at the model's rate with as many samples as the features
    make, its last sample present. None otherwise."""
    if job.frames is None:
        return None
    expected = job.frames * metadata.samples_per_frame
    try:
        with wave.open(str(job.output), "rb") as wav:
            if ((wav.getnchannels(), wav.getsampwidth(), wav.getframerate(), wav.getnframes())
                    != (1, 2, metadata.sample_rate, expected)):
                return None
            wav.setpos(expected - 1)
            if len(wav.readframes(1)) != 2:
                return None
    except (OSError, EOFError, wave.Error):
        return None
    return expected


class _Manifest:
    """Appends one JSON line per record, flushed at once, so an interrupted
    run still says what it finished."""

    def __init__(self, file: IO[str]) -> None:
        self.file = file
        self.run = uuid.uuid4().hex[:12]

    def write(self, record: FileRecord) -> None:
        line = {"run": self.run, "time": datetime.now(timezone.utc).isoformat(timespec="seconds"),
                **dataclasses.asdict(record)}
        self.file.write(json.dumps(line) + "\n")
        self.file.flush()


class _Bars:
    """Progress over files and over samples; drawn only on a terminal."""

    def __init__(self, stack: contextlib.ExitStack, files: int, enabled: bool) -> None:
        disable = None if enabled else True  # None: only when stderr is a terminal
        self.files = stack.enter_context(tqdm(total=files, unit="file", desc="files",
                                              disable=disable, leave=False))
        self.samples = stack.enter_context(tqdm(total=0, unit="sample", unit_scale=True,
                                                desc="samples", disable=disable, leave=False))

    def expect_samples(self, total: int) -> None:
        self.samples.total = total
        self.samples.refresh()

    def file_done(self, samples: int) -> None:
        self.files.update(1)
        self.samples.update(samples)


@contextlib.contextmanager
def _interrupts_deferred() -> Iterator[None]:
    """Holds back the signals of `_INTERRUPTS` that have a Python handler
    (Ctrl-C's raises KeyboardInterrupt) while the block starts a local
    cluster, and runs their handlers once it ends, when the cluster can be
    shut down cleanly: an exception in the middle of its start leaves it
    half made."""
    if threading.current_thread() is not threading.main_thread():
        yield  # only the main thread may handle signals
        return
    arrived: List[int] = []
    handlers = {signum: signal.getsignal(signum) for signum in _INTERRUPTS}
    held: Dict[int, Any] = {signum: handler for signum, handler in handlers.items()
                            if callable(handler)}
    for signum in held:
        signal.signal(signum, lambda signum, frame: arrived.append(signum))
    # Ctrl-C is also blocked: the threads that start the worker processes are
    # made in the block and inherit this thread's mask, and a process keeps
    # its mask across exec, so a worker still importing, before its preload
    # ignores Ctrl-C, cannot die of it. Here the signal waits, and unblocking
    # it runs the handler above. The resource tracker of multiprocessing starts
    # first: starting it unblocks Ctrl-C in the thread that does so.
    resource_tracker.ensure_running()
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    failure: Optional[Exception] = None
    try:
        yield
    except Exception as exc:
        if not arrived:
            raise
        failure = exc  # a signal stopped worker processes as they started
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        for signum, handler in held.items():
            signal.signal(signum, handler)
    for signum in arrived:
        held[signum](signum, None)
    if failure is not None:
        raise failure


def _import_distributed() -> Any:
    try:
        import distributed
    except ImportError as exc:
        raise DistributedMissing(INSTALL_HINT) from exc
    return distributed


def _available_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def _count(name: str, value: Optional[int], default: int) -> int:
    if value is None:
        return default
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(f"{name} must be a positive integer, got {value!r}")
    return value


def _check_temperature(value: float) -> float:
    """The temperature as `Tavrel.generate` takes it, checked once here
    rather than failing every file: 0 decodes greedily, NaN and negative
    values are refused."""
    temperature = float(value)
    if not temperature >= 0:
        raise ValueError(f"temperature must be 0 or more, got {value!r}")
    return temperature
