"""Vocoding a whole corpus of feature or audio files on Dask's distributed scheduler.

Every file under an input directory (recursively, matching a glob pattern)
becomes a WAV file at the same relative path under the output directory,
with its suffix replaced by ``.wav``: a feature file (.npy, feature rows or
front-end frames) vocoded as `tavrel.Vocoder.generate` does, an audio file
(WAV, FLAC or OGG) copied through the model's front end as
`tavrel.Vocoder.resynthesise` and ``tavrel resynth`` do. One machine or many: with
no client a local cluster of worker processes is started on the loopback
interface; given a `distributed.Client`, the work goes to its cluster.

How the work is shared out:

- The client reads and checks the model file once and scatters its arrays to
  every worker (``broadcast=True``); each worker thread builds one `Tavrel`
  from them and keeps it for every file it vocodes in the run. Should every
  worker holding them die, they are scattered again and the lost files sent
  again.
- Files go out in batches of up to `batch_size` (`DEFAULT_BATCH_SIZE`):
  a worker generates a batch's files together (`Vocoder.generate_batch`,
  each stored block of the weights read once per step for all of them),
  which gives more samples per second per core than one file at a time.
  An audio file joins its batch as the feature rows of its copy when no
  voiced temperature applies (none, or the temperature itself), and is
  copied alone otherwise. Files of similar length go
  together (the longest first), a batch is never so large that some thread
  of the cluster would have no batch to run, so the end of a run stays
  shared out, and files go together only while their frames stay within
  `_BATCH_FRAMES`, so long files go alone.
- The client reads each file and sends its features (or its audio, at the
  model's rate) with the batch, so workers need no shared file system at
  all. A bounded number of batches is in flight at once (twice the
  cluster's threads), so memory stays bounded however large the corpus; a
  task holds its own data, so the scheduler can run it again elsewhere if
  its worker dies.
- Each task returns the WAV files' bytes; the client writes them through a
  temporary renamed into place (`tavrel.files.output_file`), so an output at
  its final name is complete.

Reproducibility: each file's sampling generator is seeded (`Tavrel.seed`)
with `file_seed` of the run's seed and the file's relative path, and
every stream starts from a zero hidden state and previous class 127, so a
file's samples depend only on the model, its input and the settings
(temperatures, voiced threshold, pitch post-filter strength, seed), never
on the worker, the order or the batch it was generated in (a stream of
`Vocoder.generate_batch` gives exactly the samples `Vocoder.generate` gives
for it alone). ``tavrel vocode --seed file_seed(S, path)`` (or ``tavrel
resynth`` for audio, with the same settings) writes the same file.

Each run appends one JSON line per file to `MANIFEST_NAME` in the output
directory: ``run``, ``time``, ``input``, ``output``, ``status`` (``done``,
``skipped`` or ``failed``), ``samples``, ``seconds`` (of audio),
``wall_time`` (the worker's generation time of the batch the file was in),
``batch`` (the files of that batch), ``worker``, ``seed``, ``error``, and
what the output was made from:

- ``output_relative``: the output's path below the output directory (POSIX
  form), which names it across runs whatever the directory is called;
- ``model_sha256``, ``input_sha256`` and ``output_sha256``: SHA-256 (hex)
  of the bytes of the model file, of the input file and of the WAV file
  (``null`` where not known, as for a file that failed);
- ``settings``: everything else that reaches the samples, as a JSON object:
  ``synthesis`` (`SYNTHESIS_VERSION`), ``temperature``, ``pitch_postfilter``
  and ``seed`` (the file's), for audio ``voiced_temperature`` (``null``:
  none) and ``voiced_threshold`` (and ``guard_temperature`` when one is
  set), and ``fast_math`` and ``compact`` when
  those modes are on (`Tavrel.fast_math`, `Tavrel.compact`). Settings left
  out of a run are the model's recommended ones, recorded as used.

A re-run keeps an output (records it ``skipped``) only when the newest
``done`` or ``skipped`` line for it names this run's model and settings and
the input's present bytes, and the output's bytes still hash to its
``output_sha256``. Anything else is vocoded again: another seed,
temperature, strength or model, an input whose contents changed, an output
replaced or damaged, an output with no such line (made by an older
version). ``overwrite`` redoes every file. The manifest is only appended to.

A run holds an exclusive lock (`fcntl.flock`) on the manifest from before it
reads it until it ends, so a second run into the same directory at once is
refused (`DirectoryInUse`); the lock goes with the process that holds it,
so a run that was killed blocks nothing. Holding it, a run first removes
the temporaries that a run killed while writing left beside its outputs.

`distributed` is an optional dependency (``pip install "tavrel[cluster]"``):
`file_seed` works without it, `vocode_corpus` raises `DistributedMissing`.
"""

from __future__ import annotations

import collections
import concurrent.futures
import contextlib
import dataclasses
import errno
import fcntl
import hashlib
import io
import json
import logging
import math
import os
import pathlib
import re
import signal
import threading
import time
import uuid
from dataclasses import dataclass
from datetime import datetime, timezone
from multiprocessing import resource_tracker
from typing import Any, Deque, Dict, Iterator, List, NamedTuple, Optional, Set, Tuple, Union

import numpy as np
from tqdm import tqdm

from tavrel_mod import MAX_SEED

from tavrel import audio, modelfile, voices
from tavrel.errors import CorpusError
from tavrel.files import error_message, npy_shape, open_regular, output_file
from tavrel.frontend import frames_description
from tavrel.synthesis import resynthesis
from tavrel.synthesis.settings import Settings
from tavrel.vocoder import FeatureRows, Vocoder

__all__ = ["DEFAULT_BATCH_SIZE", "MANIFEST_NAME", "MAX_FILE_SEED", "MAX_CORPUS_SEED", "SYNTHESIS_VERSION",
           "DirectoryInUse", "DistributedMissing", "FileRecord", "file_seed", "find_inputs",
           "local_cluster", "summary", "vocode_corpus"]

PathLike = Union[str, "os.PathLike[str]"]

MANIFEST_NAME = "vocode-corpus-manifest.jsonl"
# `Tavrel.seed` takes 0..MAX_FILE_SEED (the generator's states are 1..2**31 - 2).
MAX_FILE_SEED = MAX_SEED
# Inputs of these suffixes are audio, copied through the model's front end;
# any other input is a .npy feature file.
AUDIO_SUFFIXES = (".wav", ".flac", ".ogg")
MAX_CORPUS_SEED = 2**64 - 1
# Names the way a file's samples are made from the model, its features and
# the settings (generation, decoding, post-filters, the WAV file): one more
# whenever the same inputs would give other bytes, so older outputs are redone.
SYNTHESIS_VERSION = 1
_SEED_PERSON = b"tavrel.file_seed"  # blake2b's personalisation: at most 16 bytes
INSTALL_HINT = 'vocode-corpus needs Dask\'s distributed scheduler: pip install "tavrel[cluster]"'
# Run in each local worker process as it starts (a preload may be the text of
# a module): Ctrl-C reaches the terminal's whole process group, and it is the
# client that stops the cluster, never a worker on its own.
_IGNORE_INTERRUPTS = "import signal\nsignal.signal(signal.SIGINT, signal.SIG_IGN)\n"
_INTERRUPTS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Files a worker generates together at most, unless told otherwise: measured
# (bench/corpus.py, docs/benchmarks.md), more streams gain little per core
# beyond it and hold more files in memory.
DEFAULT_BATCH_SIZE = 8
# A batch takes another file only while its frames stay within this many
# (2 minutes at 200 frames a second), so that batches of long files, held by
# the client and the worker, take no more memory than one such file: long
# files go alone, where a batch gains least.
_BATCH_FRAMES = 24000
# Times a batch is sent again after the cluster lost its task's inputs.
_ATTEMPTS = 3
# Batches in flight per worker thread: one running, one waiting, so no
# thread idles while the client writes a result and sends the next batch.
_TASKS_PER_THREAD = 2
# How often the threads of the cluster are counted again.
_RECOUNT_SECONDS = 5.0
# The temporaries `output_file` writes an output NAME through (tempfile.mkstemp).
_TEMPORARY = re.compile(r"\.(.+)\.[a-z0-9_]{8}\.tmp")


class DistributedMissing(ImportError):
    """`distributed` is not installed; the message says how to install it."""


class DirectoryInUse(CorpusError):
    """Another run is writing to the output directory."""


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
    wall_time: Optional[float] = None  # the worker's generation time of its batch
    batch: Optional[int] = None  # files generated together with it, itself included
    worker: Optional[str] = None
    seed: Optional[int] = None  # the file's generator seed
    error: Optional[str] = None
    # What the output is made from (see the module's description).
    output_relative: Optional[str] = None
    model_sha256: Optional[str] = None
    input_sha256: Optional[str] = None
    output_sha256: Optional[str] = None
    settings: Optional[Dict[str, Any]] = None


@dataclass(frozen=True)
class _Job:
    relative: str  # POSIX form, below the input directory
    input: pathlib.Path
    output: pathlib.Path
    output_relative: str  # POSIX form, below the output directory
    # A feature file's array shape from its .npy header (None when it cannot be
    # read); an audio file's (samples at the model's rate,), from its header.
    shape: Optional[Tuple[int, ...]]
    model_sha256: str
    # Everything else that reaches the samples; the worker takes its
    # settings from here, so what is recorded is what was used.
    settings: Dict[str, Any]

    @property
    def seed(self) -> int:
        return self.settings["seed"]

    @property
    def is_audio(self) -> bool:
        return self.input.suffix.lower() in AUDIO_SUFFIXES

    def frames(self, hop: int) -> int:
        """The frame count its header declares, 0 when it is not a matrix."""
        if self.shape is None:
            return 0
        if self.is_audio:
            return -(-self.shape[0] // hop)
        return self.shape[0] if len(self.shape) == 2 else 0

    def record(self, status: str, **fields: Any) -> FileRecord:
        return FileRecord(str(self.input), str(self.output), status, seed=self.seed,
                          output_relative=self.output_relative,
                          model_sha256=self.model_sha256, settings=self.settings, **fields)


@dataclass(frozen=True)
class _File:
    """A file read for the cluster: its features (or audio) stay here until
    its result arrives, so it can be sent again."""

    job: _Job
    features: Union[FeatureRows, np.ndarray]
    input_sha256: str


@dataclass(frozen=True)
class _Task:
    """A batch of files sent to the cluster together."""

    files: Tuple[_File, ...]
    attempt: int


@dataclass(frozen=True)
class _Result:
    """What a worker sends back for one file."""

    wav: bytes
    samples: int
    wall_time: float
    batch: int
    worker: Optional[str]


@dataclass(frozen=True)
class _Failure:
    """A file of a batch that a worker could not vocode."""

    error: str


def find_inputs(input_dir: PathLike, pattern: str = "*.npy") -> List[pathlib.Path]:
    """The regular files under `input_dir` (at any depth) whose names match
    `pattern` (a `pathlib` glob pattern), sorted."""
    root = pathlib.Path(input_dir)
    if not root.is_dir():
        os.stat(root)  # a missing directory raises FileNotFoundError
        raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), os.fspath(root))
    return sorted(path for path in root.rglob(pattern) if path.is_file())


def vocode_corpus(model_path: Optional[PathLike], inputs: PathLike, output_dir: PathLike,
                  client: Any = None, *, pattern: str = "*.npy",
                  temperature: Optional[float] = None,
                  voiced_temperature: Optional[float] = None,
                  voiced_threshold: Optional[float] = None,
                  pitch_postfilter: Optional[float] = None,
                  guard_temperature: Optional[float] = None, seed: int = 0,
                  overwrite: bool = False,
                  workers: Optional[int] = None, threads_per_worker: Optional[int] = None,
                  dashboard_address: Optional[str] = None, progress: bool = False,
                  batch_size: Optional[int] = None, fast_math: bool = False,
                  compact: bool = False) -> List[FileRecord]:
    """Vocodes every file under the directory `inputs` that matches `pattern`
    into `output_dir`, and returns one record per file, in path order. A
    feature file (.npy) is vocoded as `Vocoder.generate` does; an audio file
    (`AUDIO_SUFFIXES`) is copied as `Vocoder.resynthesise` does. `model_path`
    is a model file or the name of an installed voice (None: the default).

    With `client` (a `distributed.Client`, or the address of a scheduler to
    connect to for the run) the files go to its cluster; without, a local
    cluster (`local_cluster`) of `workers` processes (default: the cores this
    process may use) with `threads_per_worker` threads each (default 1) is
    started and shut down at the end, with a dashboard only at
    `dashboard_address` if given. The synthesis settings (`temperature`,
    `voiced_temperature` and `guard_temperature`, NaN for none, and
    `voiced_threshold`, which reach audio inputs only, and `pitch_postfilter`)
    are the model's recommended
    ones (`tavrel.synthesis.settings.Settings`) where not given.
    An output that an earlier run made from the same model, input and
    settings, and that is unchanged since, is skipped unless `overwrite`. A
    file that cannot be vocoded is recorded as failed and the others go on.
    `progress` draws bars over files and samples on standard error when it is
    a terminal. A worker generates up to `batch_size` files together
    (default `DEFAULT_BATCH_SIZE`; 1 is one at a time); the outputs are the
    same for every value. `fast_math` and `compact` generate in those modes
    of `Tavrel`, as ``tavrel vocode --fast --compact`` does.

    Problems with the model file, the directories or the arguments raise
    before anything is written (OSError, a `tavrel.errors.TavrelError`), as does
    a model that takes rows of a width no input file has; another run still
    writing to `output_dir` raises `DirectoryInUse`.
    """
    _check_seed(seed)
    if client is not None and (workers is not None or threads_per_worker is not None
                               or dashboard_address is not None):
        raise ValueError("workers, threads_per_worker and dashboard_address describe a local "
                         "cluster; they cannot be given with a client")
    workers = _count("workers", workers, _available_cores())
    threads_per_worker = _count("threads_per_worker", threads_per_worker, 1)
    batch_size = _count("batch_size", batch_size, DEFAULT_BATCH_SIZE)
    distributed = _import_distributed()

    model_file = voices.path_of(model_path)
    model_sha256 = _sha256(model_file)  # first, as the input's in `_Run._send_more`
    data = modelfile.read(model_file)
    chosen = (data.metadata.settings or Settings()).replace(
        temperature=temperature, voiced_temperature=voiced_temperature,
        voiced_threshold=voiced_threshold, pitch_postfilter=pitch_postfilter,
        guard_temperature=guard_temperature)
    # Only when on, so that what earlier runs made without them still matches.
    modes = {name: True for name, on in (("fast_math", fast_math), ("compact", compact)) if on}
    jobs = _plan(inputs, output_dir, pattern, seed, model_sha256, chosen, modes, data.metadata)
    _check_width(model_file, inputs, data.metadata, jobs)
    output_root = pathlib.Path(output_dir)
    output_root.mkdir(parents=True, exist_ok=True)
    records: Dict[str, FileRecord] = {}
    with contextlib.ExitStack() as stack:
        manifest = stack.enter_context(_Manifest(output_root / MANIFEST_NAME))
        _remove_temporaries(jobs)
        bars = _Bars(stack, len(jobs), enabled=progress)

        def finish(job: _Job, record: FileRecord) -> None:
            records[job.relative] = record
            manifest.write(record)
            bars.file_done(record.samples if record.status == "done" else 0)

        pending: List[_Job] = []
        for job in jobs:
            made = None if overwrite else manifest.unchanged_output(job)
            if made is None:
                pending.append(job)
            else:
                finish(job, job.record("skipped", samples=made.samples,
                                       seconds=made.samples / data.metadata.sample_rate,
                                       input_sha256=made.input_sha256,
                                       output_sha256=made.output_sha256))
        hop = data.metadata.samples_per_frame
        bars.expect_samples(hop * sum(job.frames(hop) for job in pending))
        if pending:
            if client is None:
                with _interrupts_deferred():
                    cluster = stack.enter_context(
                        local_cluster(workers, threads_per_worker, dashboard_address))
                    client = stack.enter_context(distributed.Client(cluster))
            elif isinstance(client, str):
                client = stack.enter_context(distributed.Client(client))
            # Longest first, so the batches hold files of similar length and
            # the last to finish are short.
            pending.sort(key=lambda job: job.frames(hop), reverse=True)
            _Run(distributed, client, data, batch_size, finish).run(pending)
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
    """Sends the pending files to the cluster in batches and writes what comes back."""

    def __init__(self, distributed: Any, client: Any, data: modelfile.ModelData,
                 batch_size: int, finish: Any) -> None:
        self.client = client
        self.data = data
        self.batch_size = batch_size
        self.finish = finish
        # Names this run's copy of the model, for the workers' model cache.
        self.token = uuid.uuid4().hex
        self.model = self._scatter_model()
        self.results = distributed.as_completed()
        self.in_flight: Dict[Any, _Task] = {}
        self.threads = 1
        self.threads_counted = -math.inf
        # Reads the feature files as the workers' vocoders take them.
        self.reader = Vocoder(data, threads=1)

    def run(self, jobs: List[_Job]) -> None:
        waiting = collections.deque(jobs)
        try:
            self._send_more(waiting)
            for future in self.results:
                self._receive(self.in_flight.pop(future), future)
                self._send_more(waiting)
        finally:
            self.client.cancel(list(self.in_flight))

    def _scatter_model(self) -> Any:
        return self.client.scatter(self.data, broadcast=True, hash=False)

    def _send_more(self, waiting: Deque[_Job]) -> None:
        now = time.monotonic()
        if now - self.threads_counted > _RECOUNT_SECONDS:  # workers come and go
            self.threads = max(1, sum(self.client.nthreads().values()))
            self.threads_counted = now
        hop = self.data.metadata.samples_per_frame
        while waiting and len(self.in_flight) < _TASKS_PER_THREAD * self.threads:
            # Small enough that every thread has batches to run, down to one
            # file each at the end.
            size = min(self.batch_size,
                       -(-len(waiting) // (_TASKS_PER_THREAD * self.threads)))
            files: List[_File] = []
            frames = 0
            while waiting and len(files) < size and (
                    not files or frames + waiting[0].frames(hop) <= _BATCH_FRAMES):
                job = waiting.popleft()
                frames += job.frames(hop)
                try:
                    # Hashed first: should the file change in between, the
                    # record names older contents, and the next run redoes it.
                    input_sha256 = _sha256(job.input)
                    features = self._read(job)
                except (OSError, ValueError) as exc:
                    self.finish(job, job.record("failed", error=error_message(exc)))
                    continue
                files.append(_File(job, features, input_sha256))
            if files:
                self._submit(_Task(tuple(files), attempt=1))

    def _read(self, job: _Job) -> Union[FeatureRows, np.ndarray]:
        """A file's feature rows, or its audio at the model's rate."""
        if job.is_audio:
            if self.data.metadata.frontend is None:
                raise CorpusError(f"{job.input}: the model has no front end: it vocodes "
                                  f"feature files only")
            samples = audio.audio_for(self.data.metadata.sample_rate, job.input)
            if samples.size == 0:
                raise CorpusError(f"{job.input}: holds no audio")
            return samples
        return self.reader.read_features(job.input)

    def _submit(self, task: _Task) -> None:
        import dask  # installed with distributed

        first = task.files[0].job.relative
        # A task carries its files' frames on purpose, so the scheduler can
        # run it again elsewhere: Dask need not warn that its graph is large.
        with dask.config.set({"distributed.admin.large-graph-warning-threshold": "1 PiB"}):
            future = self.client.submit(
                _vocode_files, self.model, self.token, [file.features for file in task.files],
                [file.job.settings for file in task.files],
                key=f"vocode-{self.token[:8]}-{task.attempt}-{first}", pure=False)
        self.in_flight[future] = task
        self.results.add(future)

    def _receive(self, task: _Task, future: Any) -> None:
        try:
            results: List[Union[_Result, _Failure]] = future.result()
        except concurrent.futures.CancelledError as exc:
            # The cluster lost every copy of the model (the workers holding
            # it died): send it again, and the files with it.
            if task.attempt < _ATTEMPTS:
                if self.model.status != "finished":
                    self.model = self._scatter_model()
                self._submit(dataclasses.replace(task, attempt=task.attempt + 1))
                return
            for file in task.files:
                self.finish(file.job, file.job.record(
                    "failed", error=f"{file.job.input}: lost by the cluster {_ATTEMPTS} times: "
                                    f"{exc}"))
            return
        except Exception as exc:  # whatever the task raised, or the cluster's own failure
            results = [_Failure(f"{type(exc).__name__}: {exc}")] * len(task.files)
        for file, result in zip(task.files, results):
            self._write(file, result)

    def _write(self, file: _File, result: Union[_Result, _Failure]) -> None:
        job = file.job
        if isinstance(result, _Failure):
            self.finish(job, job.record("failed", input_sha256=file.input_sha256,
                                        error=f"{job.input}: {result.error}"))
            return
        try:
            job.output.parent.mkdir(parents=True, exist_ok=True)
            with output_file(str(job.output)) as out:
                out.write(result.wav)
        except OSError as exc:
            self.finish(job, job.record("failed", input_sha256=file.input_sha256,
                                        error=error_message(exc)))
            return
        self.finish(job, job.record("done", samples=result.samples,
                                    seconds=result.samples / self.data.metadata.sample_rate,
                                    wall_time=result.wall_time, batch=result.batch,
                                    worker=result.worker, input_sha256=file.input_sha256,
                                    output_sha256=hashlib.sha256(result.wav).hexdigest()))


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


def _vocode_files(data: modelfile.ModelData, token: str,
                  inputs: List[Union[FeatureRows, np.ndarray]],
                  settings: List[Dict[str, Any]]) -> List[Union[_Result, _Failure]]:
    """Runs on a worker: the bytes of the WAV file of each input (feature
    rows, or audio to copy) by its settings (its seed among them), the files
    generated together where they can be."""
    for recorded in settings:
        if recorded["synthesis"] != SYNTHESIS_VERSION:  # a worker with another tavrel
            raise RuntimeError(f"this worker makes samples by synthesis version "
                               f"{SYNTHESIS_VERSION}, the run records version "
                               f"{recorded['synthesis']}")
    if getattr(_thread_models, "token", None) != token:
        # One engine thread: the cluster's threads each vocode a batch.
        _thread_models.vocoder = Vocoder(data, threads=1)
        _thread_models.token = token
    vocoder: Vocoder = _thread_models.vocoder
    vocoder.fast = settings[0].get("fast_math", False)  # a run's modes are every file's
    vocoder.compact = settings[0].get("compact", False)
    # The recorded settings, those of the voiced frames only for audio.
    chosen = [Settings(**{name: recorded[name] for name in Settings.__dataclass_fields__
                          if name in recorded}) for recorded in settings]
    seeds = [recorded["seed"] for recorded in settings]
    start = time.perf_counter()
    made: List[Union[np.ndarray, _Failure]] = [_Failure("not generated")] * len(inputs)
    # Feature rows of one temperature and post-filter go together, and audio
    # as the feature rows of its copy when all its frames take that temperature.
    together: Dict[Tuple[float, float], List[Tuple[int, FeatureRows]]] = {}
    for i, (given, one) in enumerate(zip(inputs, chosen)):
        rows = given if isinstance(given, FeatureRows) else _copy_rows(vocoder, given, one)
        if rows is None:
            made[i] = _vocode_one(vocoder, given, one, seeds[i])
        else:
            together.setdefault((one.temperature, one.pitch_postfilter), []).append((i, rows))
    for (temperature, strength), batch in together.items():
        try:
            streams: List[Union[np.ndarray, _Failure]] = list(vocoder.generate_batch(
                [rows for _, rows in batch], seeds=[seeds[i] for i, _ in batch],
                temperature=temperature, pitch_postfilter=strength))
        except ValueError:
            # One file the model refuses fails the batch: each alone, so only
            # that one fails, with its own message.
            streams = [_vocode_one(vocoder, inputs[i], chosen[i], seeds[i]) for i, _ in batch]
        for (i, _), samples in zip(batch, streams):
            made[i] = samples
    wall_time = time.perf_counter() - start
    worker = _worker_address()
    results: List[Union[_Result, _Failure]] = []
    for samples in made:
        if isinstance(samples, _Failure):
            results.append(samples)
            continue
        wav = io.BytesIO()
        audio.write_wav(wav, samples, vocoder.sample_rate)
        results.append(_Result(wav.getvalue(), len(samples), wall_time, len(inputs), worker))
    return results


def _copy_rows(vocoder: Vocoder, samples: np.ndarray,
               settings: Settings) -> Optional[FeatureRows]:
    """The feature rows of the copy of audio at the model's rate, whose
    generation at `settings.temperature` is the copy; None when its voiced
    frames take another temperature or a silence guard watches it, or the
    front end refuses the audio (the copy alone then says why)."""
    if settings.voiced_temperature not in (None, settings.temperature) or \
            settings.guarded_at is not None:
        return None
    try:
        made = resynthesis.inputs(vocoder, samples, settings.temperature)
    except ValueError:
        return None
    return FeatureRows(made.features, made.frames, made.phases)


def _vocode_one(vocoder: Vocoder, given: Union[FeatureRows, np.ndarray], settings: Settings,
                seed: int) -> Union[np.ndarray, _Failure]:
    """One file's samples (of its feature rows, or a copy of its audio)."""
    try:
        if isinstance(given, FeatureRows):
            return vocoder.generate(given, seed=seed, settings=settings)
        return vocoder.resynthesise(given, vocoder.sample_rate, seed=seed, settings=settings)
    except ValueError as exc:
        return _Failure(f"{type(exc).__name__}: {exc}")


def _worker_address() -> Optional[str]:
    from distributed import get_worker

    try:
        return str(get_worker().address)
    except ValueError:  # not running on a worker
        return None


# --------------------------------------------------------------------------
# On the client


def _plan(inputs: PathLike, output_dir: PathLike, pattern: str, seed: int, model_sha256: str,
          chosen: Settings, modes: Dict[str, Any], metadata: modelfile.Metadata) -> List[_Job]:
    """One job per input file; refuses a corpus whose outputs would collide
    with each other or with an input. A file's settings are those that reach
    its samples: the voiced temperature and threshold only reach audio."""
    root = pathlib.Path(inputs)
    output_root = pathlib.Path(output_dir)
    paths = find_inputs(root, pattern)
    if not paths:
        raise CorpusError(f"{root}: no files match {pattern!r}")
    jobs: List[_Job] = []
    writers: Dict[str, str] = {}
    sources = {os.path.realpath(path) for path in paths}
    for path in paths:
        relative = path.relative_to(root)
        output_relative = relative.with_suffix(".wav")
        output = output_root / output_relative
        target = os.path.realpath(output)
        if target in writers:
            raise CorpusError(f"{writers[target]} and {path} would both be written to {output}")
        if target in sources:
            raise CorpusError(f"{path}: its output {output} is an input file")
        writers[target] = str(path)
        posix = relative.as_posix()
        settings: Dict[str, Any] = {"synthesis": SYNTHESIS_VERSION,
                                    "temperature": chosen.temperature,
                                    "pitch_postfilter": chosen.pitch_postfilter, **modes}
        is_audio = path.suffix.lower() in AUDIO_SUFFIXES
        if is_audio:
            settings.update(voiced_temperature=chosen.voiced_temperature,
                            voiced_threshold=chosen.voiced_threshold)
            if chosen.guard_temperature is not None:  # so that earlier runs' records still match
                settings.update(guard_temperature=chosen.guard_temperature)
        shape = _audio_shape(path, metadata.sample_rate) if is_audio else npy_shape(path)
        jobs.append(_Job(posix, path, output, output_relative.as_posix(), shape,
                         model_sha256, {**settings, "seed": file_seed(seed, posix)}))
    return jobs


def _audio_shape(path: pathlib.Path, sample_rate: int) -> Optional[Tuple[int, ...]]:
    """(samples at `sample_rate`,) of an audio file, from its header."""
    try:
        with audio.AudioStream(path, sample_rate) as source:
            return (source.samples,)
    except Exception:  # unreadable: reading the audio reports why
        return None


def _check_width(model_path: PathLike, inputs: PathLike, metadata: modelfile.Metadata,
                 jobs: List[_Job]) -> None:
    """Refuses a model that takes rows of a width that no input file has
    (another model's features, most likely), rather than failing every file.
    Files whose header cannot be read, or of other widths among files that
    fit, fail one by one."""
    front = metadata.frontend
    fits = {metadata.feature_width} | ({front.inputs} if front is not None else set())
    widths = {job.shape[1] for job in jobs
              if not job.is_audio and job.shape is not None and len(job.shape) == 2}
    if widths and not widths & fits:
        also = f" or {frames_description(front)}" if front is not None else ""
        have = " or ".join(map(str, sorted(widths)))
        raise CorpusError(f"{model_path}: takes {metadata.feature_width} values per frame "
                         f"(3 x hidden size {metadata.hidden_size}){also}, the features under "
                         f"{inputs} have {have}")


def _sha256(path: PathLike) -> str:
    with open_regular(path) as file:
        digest = hashlib.sha256()
        for chunk in iter(lambda: file.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def _remove_temporaries(jobs: List[_Job]) -> None:
    """Removes what `output_file` leaves beside an output when its run is
    killed while writing it; only a run holding the manifest's lock may, as
    another run's temporaries are in use."""
    outputs: Dict[str, Set[str]] = {}
    for job in jobs:
        target = os.path.realpath(job.output)  # output_file writes beside it
        outputs.setdefault(os.path.dirname(target), set()).add(os.path.basename(target))
    for directory, names in outputs.items():
        try:
            entries = list(os.scandir(directory))
        except OSError:  # not made yet
            continue
        for entry in entries:
            match = _TEMPORARY.fullmatch(entry.name)
            if match and match.group(1) in names and entry.is_file(follow_symlinks=False):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(entry.path)


class _Made(NamedTuple):
    """What a manifest line says an output was made from."""

    model_sha256: str
    settings: Dict[str, Any]
    input_sha256: str
    output_sha256: str
    samples: int


class _Manifest:
    """The output directory's manifest, locked for the run: what earlier
    runs made, and one JSON line appended per record, flushed at once, so an
    interrupted run still says what it finished."""

    def __init__(self, path: pathlib.Path) -> None:
        self.file = open(path, "a+", encoding="utf-8", errors="replace")
        try:
            try:
                fcntl.flock(self.file, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                raise DirectoryInUse(f"{path.parent}: another vocode-corpus run is writing to "
                                     f"it (it holds the lock on {path.name})") from None
            self.made: Dict[str, _Made] = {}
            self.file.seek(0)
            line = ""
            for line in self.file:
                self._read(line)
            if line and not line.endswith("\n"):
                self.file.write("\n")  # ends the line a killed run was writing
                self.file.flush()
        except BaseException:
            self.file.close()
            raise
        self.run = uuid.uuid4().hex[:12]

    def __enter__(self) -> "_Manifest":
        return self

    def __exit__(self, *exc: object) -> None:
        self.file.close()  # and so unlocks

    def _read(self, line: str) -> None:
        """Keeps the newest line that says what an output was made from;
        lines that do not parse (damaged, cut short) say nothing."""
        try:
            record = json.loads(line)
            made = _Made(*(record[key] for key in _Made._fields))
            status, output = record["status"], record["output_relative"]
        except (ValueError, TypeError, KeyError):
            return
        # The other fields are only ever compared with this run's values.
        if status in ("done", "skipped") and isinstance(output, str) and type(made.samples) is int:
            self.made[output] = made

    def unchanged_output(self, job: _Job) -> Optional[_Made]:
        """What `job`'s output was made from, if that is what this run would
        make it from and the file is still as it was written; else None."""
        made = self.made.get(job.output_relative)
        if made is None or made.model_sha256 != job.model_sha256 or made.settings != job.settings:
            return None
        try:
            unchanged = (_sha256(job.input) == made.input_sha256
                         and _sha256(job.output) == made.output_sha256)
        except OSError:  # gone, or no longer a regular file
            return None
        return made if unchanged else None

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
