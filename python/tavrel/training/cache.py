"""The corpus cache: every recording's training arrays computed once and kept
on disk, read a segment at a time.

A cache is a directory beside the model (``OUT.npz.cache/`` unless named)
holding, for each audio file, ``<key>.classes.npy`` (uint8 mu-law classes),
``<key>.frames.npy`` (float32 front-end frames, not normalised) and, for a
front end with a pitch-phase input, ``<key>.phases.npy`` (uint8), where the
key is the file's content hash; and ``index.json``:

==================  ======================================================
``format``          "tavrel-corpus-cache", ``version`` 1
``frontend``        the SHA-256 of the front end's settings
``recordings``      per audio file (in `find_audio` order): ``file``
                    (relative to the corpus), ``size``, ``mtime_ns``,
                    ``sha256`` of its contents, ``key``, ``samples``, ``frames``;
                    or, for a file that cannot be read, ``unreadable``: why
``normalisation``   ``held_out`` fraction, ``mean``, ``std`` of the
                    training split's frames
==================  ======================================================

A file whose size and modification time are those recorded is taken as it
was; one that differs is hashed, and computed again only when its contents
changed. Other front-end settings make a cache of their own contents: every
file is computed again. Building runs in a process pool, or on a Dask
cluster (``distributed``), whose workers must see the cache directory. A
lock on ``index.json.lock`` keeps two runs from building at once; the second
waits, then finds the cache up to date.

Arrays are read with positioned reads (`DiskArray`), never mapped, so a
process's memory and address space stay the same however long the corpus.
"""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import json
import os
from dataclasses import fields
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np

from tavrel.files import error_message, output_file
from tavrel.frontend import FrontEnd

from tavrel.training.data import CorpusError, Recording, load_recording

__all__ = ["FORMAT", "VERSION", "CacheError", "DiskArray", "frontend_digest", "ensure",
           "open_recordings", "stored_normalisation", "store_normalisation"]

FORMAT = "tavrel-corpus-cache"
VERSION = 1
INDEX = "index.json"
_KINDS = ("classes", "frames", "phases")
_HASH_BLOCK = 1 << 20


class CacheError(ValueError):
    """A cache directory that cannot be used."""


class DiskArray:
    """A one- or two-dimensional .npy array on disk, or a run of its rows,
    read on demand: `np.asarray(a[i:j])` reads rows i..j-1 with one read."""

    def __init__(self, path: str, offset: Optional[int] = None, shape: Optional[Tuple[int, ...]] = None,
                 dtype: Optional[np.dtype] = None) -> None:
        if offset is None:
            with open(path, "rb") as file:
                version = np.lib.format.read_magic(file)
                read_header = (np.lib.format.read_array_header_1_0 if version == (1, 0)
                               else np.lib.format.read_array_header_2_0)
                shape, fortran, dtype = read_header(file)
                if fortran or len(shape) not in (1, 2):
                    raise CacheError(f"{path}: not a row-major array of one or two dimensions")
                offset = file.tell()
        elif shape is None or dtype is None:
            raise TypeError("DiskArray: a run of rows at an offset needs its shape and dtype")
        self.path, self.offset = path, offset
        self.shape, self.dtype = tuple(shape), np.dtype(dtype)

    @property
    def size(self) -> int:
        return int(np.prod(self.shape))

    def __len__(self) -> int:
        return self.shape[0]

    def _row_bytes(self) -> int:
        return self.dtype.itemsize * int(np.prod(self.shape[1:]))

    def __getitem__(self, index: Any) -> Any:
        if isinstance(index, slice) and index.step in (None, 1):
            start, stop, _ = index.indices(self.shape[0])
            stop = max(start, stop)
            return DiskArray(self.path, self.offset + start * self._row_bytes(),
                             (stop - start, *self.shape[1:]), self.dtype)
        if isinstance(index, (int, np.integer)):
            row = int(index) + (self.shape[0] if index < 0 else 0)
            if not 0 <= row < self.shape[0]:
                raise IndexError(f"row {index} of {self.shape[0]}")
            return np.asarray(self[row:row + 1])[0]
        raise TypeError(f"DiskArray takes a row or a run of rows, not {index!r}")

    def __array__(self, dtype: Any = None, copy: Any = None) -> np.ndarray:
        out = np.empty(self.shape, self.dtype)
        with open(self.path, "rb") as file:
            file.seek(self.offset)
            if file.readinto(out.data.cast("B")) != out.nbytes:
                raise CacheError(f"{self.path}: shorter than its header says")
        return out if dtype is None else out.astype(dtype)


def frontend_digest(frontend: FrontEnd) -> str:
    """A hash of every setting of a front end (one before normalisation: the
    cache derives that itself)."""
    digest = hashlib.sha256()

    def add(name: str, value: Any) -> None:
        digest.update(name.encode())
        if isinstance(value, np.ndarray):
            digest.update(f"{value.dtype.str}{value.shape}".encode())
            digest.update(np.ascontiguousarray(value).tobytes())
        elif value is not None and hasattr(value, "__dataclass_fields__"):
            for f in fields(value):
                add(f"{name}.{f.name}", getattr(value, f.name))
        else:
            digest.update(repr(value).encode())

    for f in fields(frontend):
        add(f.name, getattr(frontend, f.name))
    return digest.hexdigest()


def _content_hash(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(_HASH_BLOCK), b""):
            digest.update(block)
    return digest.hexdigest()


def _array_path(directory: str, key: str, kind: str) -> str:
    return os.path.join(directory, f"{key}.{kind}.npy")


def _compute(path: str, directory: str, key: str,
             frontend: FrontEnd) -> Union[Tuple[int, int], str]:
    """Writes the arrays of one audio file; its samples and frames, or why it
    cannot be read. Runs in a pool process or on a cluster worker."""
    try:
        recording = load_recording(path, frontend)
    except (CorpusError, OSError) as exc:
        return error_message(exc)
    for kind in _KINDS:
        array = getattr(recording, kind)
        if array is not None:
            with output_file(_array_path(directory, key, kind)) as out:
                np.save(out, np.ascontiguousarray(array))
    return int(recording.classes.size), int(recording.frames.shape[0])


def _compute_job(job: Tuple[str, str, str, FrontEnd]) -> Union[Tuple[int, int], str]:
    return _compute(*job)


@contextlib.contextmanager
def _locked(directory: str) -> Iterator[None]:
    with open(os.path.join(directory, INDEX + ".lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # waits for a run that builds it now
        yield


def _read_index(directory: str) -> Optional[Dict[str, Any]]:
    try:
        with open(os.path.join(directory, INDEX)) as file:
            index = json.load(file)
    except FileNotFoundError:
        return None
    except (OSError, ValueError):
        return None  # a damaged index: built anew
    if not isinstance(index, dict) or index.get("format") != FORMAT or index.get("version") != VERSION:
        return None
    return index


def _write_index(directory: str, index: Dict[str, Any]) -> None:
    with output_file(os.path.join(directory, INDEX)) as out:
        out.write(json.dumps(index, indent=1).encode())


def ensure(directory: str, corpus: str, files: Sequence[str], frontend: FrontEnd,
           workers: int = 1, scheduler: Optional[str] = None) -> Dict[str, Any]:
    """Brings the cache at `directory` up to date with the audio `files` (under
    `corpus`) and the front end, computing what is missing or changed with
    `workers` processes, or on the Dask cluster at `scheduler` ("local": a
    local cluster of `workers` processes); returns its index."""
    os.makedirs(directory, exist_ok=True)
    if not os.path.isdir(directory):
        raise CacheError(f"{directory}: not a directory")
    digest = frontend_digest(frontend)
    with _locked(directory):
        index = _read_index(directory)
        known: Dict[str, Dict[str, Any]] = {}
        if index is not None and index.get("frontend") == digest:
            known = {entry["file"]: entry for entry in index.get("recordings", [])
                     if isinstance(entry, dict) and "file" in entry}
        entries: List[Dict[str, Any]] = []
        pending: List[Tuple[Dict[str, Any], str]] = []
        for path in files:
            status = os.stat(path)
            relative = os.path.relpath(path, corpus)
            was = known.get(relative)
            entry: Dict[str, Any] = {"file": relative, "size": status.st_size,
                                     "mtime_ns": status.st_mtime_ns}
            if was is not None and (was.get("size"), was.get("mtime_ns")) == \
                    (entry["size"], entry["mtime_ns"]) and _arrays_there(directory, was, frontend):
                entry.update({k: was[k] for k in ("sha256", "key", "samples", "frames")})
            else:
                entry["sha256"] = _content_hash(path)
                if was is not None and was.get("sha256") == entry["sha256"] and \
                        _arrays_there(directory, was, frontend):
                    entry.update({k: was[k] for k in ("key", "samples", "frames")})
                else:
                    entry["key"] = entry["sha256"][:32]
                    pending.append((entry, path))
            entries.append(entry)
        for (entry, _), made in zip(pending, _compute_all(
                [(path, directory, entry["key"], frontend) for entry, path in pending],
                workers, scheduler)):
            if isinstance(made, str):  # left out of training, and tried again next time
                entry["unreadable"] = made
            else:
                entry["samples"], entry["frames"] = made
        changed = bool(pending) or index is None or index.get("frontend") != digest or \
            [e["file"] for e in entries] != [e["file"] for e in index.get("recordings", [])]
        index = {"format": FORMAT, "version": VERSION, "frontend": digest, "recordings": entries,
                 "normalisation": None if changed or index is None else index.get("normalisation")}
        _write_index(directory, index)
        _remove_unused(directory, {e["key"] for e in entries})
    return index


def _arrays_there(directory: str, entry: Dict[str, Any], frontend: FrontEnd) -> bool:
    kinds = _KINDS if frontend.phase is not None else _KINDS[:2]
    return all(isinstance(entry.get(k), (str, int)) for k in ("key", "samples", "frames")) and \
        all(os.path.isfile(_array_path(directory, str(entry["key"]), kind)) for kind in kinds)


def _remove_unused(directory: str, keys: set) -> None:
    for name in os.listdir(directory):
        parts = name.split(".")
        if name.endswith(".npy") and len(parts) == 3 and parts[1] in _KINDS and parts[0] not in keys:
            with contextlib.suppress(FileNotFoundError):
                os.remove(os.path.join(directory, name))


def _compute_all(jobs: List[Tuple[str, str, str, FrontEnd]], workers: int,
                 scheduler: Optional[str]) -> List[Union[Tuple[int, int], str]]:
    if not jobs:
        return []
    if scheduler is not None:
        from tavrel.corpus import local_cluster
        import distributed

        with contextlib.ExitStack() as stack:
            if scheduler == "local":
                cluster = stack.enter_context(local_cluster(max(1, workers)))
                client = stack.enter_context(distributed.Client(cluster))
            else:
                client = stack.enter_context(distributed.Client(scheduler))
            return client.gather(client.map(_compute_job, jobs, pure=False))
    if workers <= 1 or len(jobs) == 1:
        return [_compute_job(job) for job in jobs]
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor
    from concurrent.futures.process import BrokenProcessPool

    # Forked: the workers need nothing of the caller's but the jobs, and a
    # caller's script without a __main__ guard is not run again in each.
    with ProcessPoolExecutor(min(workers, len(jobs)), multiprocessing.get_context("fork")) as pool:
        try:
            return list(pool.map(_compute_job, jobs))
        except BrokenProcessPool as exc:
            raise CacheError(f"a process building the corpus cache failed: {exc}") from None


def open_recordings(directory: str, index: Dict[str, Any], corpus: str) -> List[Recording]:
    """The cached recordings of an index, their arrays left on disk."""
    recordings = []
    for entry in index["recordings"]:
        if "unreadable" in entry:
            continue
        paths = [_array_path(directory, entry["key"], kind) for kind in _KINDS]
        classes, frames, phases = (DiskArray(path) if os.path.exists(path) else None
                                   for path in paths)
        if classes is None or frames is None or classes.shape != (entry["samples"],) or \
                frames.shape[0] != entry["frames"]:
            raise CacheError(f"{directory}: the arrays of {entry['file']} do not match its index")
        recordings.append(Recording(os.path.join(corpus, entry["file"]), classes, frames, phases))
    return recordings


def stored_normalisation(index: Dict[str, Any],
                         held_out: float) -> Optional[Tuple[np.ndarray, np.ndarray]]:
    stored = index.get("normalisation")
    if not isinstance(stored, dict) or stored.get("held_out") != held_out:
        return None
    return np.array(stored["mean"], np.float32), np.array(stored["std"], np.float32)


def store_normalisation(directory: str, index: Dict[str, Any], held_out: float,
                        mean: np.ndarray, std: np.ndarray) -> None:
    """Records the training split's statistics (float32 values survive the
    round trip through JSON exactly)."""
    with _locked(directory):
        if _read_index(directory) != index:
            return  # another run changed the cache meanwhile: it computes them itself
        index["normalisation"] = {"held_out": held_out, "mean": [float(v) for v in mean],
                                  "std": [float(v) for v in std]}
        _write_index(directory, index)
