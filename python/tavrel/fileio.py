"""Reading feature files and writing outputs, shared by every command that vocodes.

A problem with a file the user named raises `UsageError` with a one-line
message that starts with the file's path; outputs are written through a
temporary and renamed into place, so an output is either complete or absent.
"""

from __future__ import annotations

import contextlib
import errno
import os
import re
import socket
import stat
import tempfile
from typing import TYPE_CHECKING, BinaryIO, Iterator, Optional, Set, Tuple

import numpy as np

from tavrel import features as frontend_features
from tavrel.openinput import open_regular
from tavrel.streaming import check_finite

if TYPE_CHECKING:
    from tavrel import modelfile

__all__ = ["UsageError", "error_message", "read_features", "read_frames", "output_file"]


class UsageError(Exception):
    """A problem with the user's files or arguments, reported in one line."""


def error_message(exc: BaseException) -> str:
    """The one-line report of a failure: an OSError as "path: reason", the
    reason being its strerror, else that of its errno, else its own text."""
    if not isinstance(exc, OSError):
        return str(exc)
    reason = exc.strerror or (os.strerror(exc.errno) if exc.errno else None)
    if not reason:  # raised with a message alone, or with nothing
        reason = " ".join(map(str, exc.args)) or type(exc).__name__
    return f"{exc.filename}: {reason}" if exc.filename is not None else reason


def read_features(path: str, metadata: modelfile.Metadata) -> np.ndarray:
    """The feature matrix of a .npy file, as float32, checked against the model:
    frames x 3H feature rows, or, for a model with a front end, its frames
    (frames x inputs: log-mel, and pitch when it has it), which are normalised
    and projected."""
    return read_frames(path, metadata)[0]


def frames_description(frontend: "frontend_features.FrontEnd") -> str:
    """What a front end's frames hold: "32 log-mel bands", "80 log-mel bands
    and 2 pitch values"."""
    pitch = (f" and {frontend.inputs - frontend.n_mels} pitch values"
             if frontend.pitch is not None else "")
    return f"{frontend.n_mels} log-mel bands{pitch}"


def read_frames(path: str, metadata: modelfile.Metadata) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """The feature rows of a .npy file and, when it held front-end frames, those."""
    with open_regular(path) as file:
        magic = file.read(6)
        if magic.startswith(b"PK"):
            raise UsageError(f"{path}: holds an .npz archive, expected one .npy array of features")
        if magic != b"\x93NUMPY":
            raise UsageError(f"{path}: not a .npy array")
        file.seek(0)
        try:
            features = np.load(file, allow_pickle=False)
        except Exception as exc:  # whatever the parser meets in a damaged file
            raise UsageError(f"{path}: not a readable .npy array: {exc}") from None
    front = metadata.frontend
    inputs = front.inputs if front is not None else None
    accepted = f"frames x {metadata.feature_width}" + (
        f" or frames x {frames_description(front)}" if front is not None else "")
    if features.ndim != 2 or features.dtype.kind not in "fiu":
        raise UsageError(f"{path}: features must be a two-dimensional numeric array "
                         f"({accepted}), got {features.dtype} of shape {features.shape}")
    frames, width = features.shape
    if width != metadata.feature_width and width != inputs:
        also = f" or {frames_description(front)}" if front is not None else ""
        raise UsageError(f"{path}: features have {width} values per frame, the model expects "
                         f"{metadata.feature_width} (3 x hidden size {metadata.hidden_size}){also}")
    if frames == 0:
        raise UsageError(f"{path}: holds no frames")
    with np.errstate(over="ignore"):  # what float32 cannot hold becomes infinite
        features = np.ascontiguousarray(features, dtype=np.float32)
    try:
        check_finite(features)
    except ValueError as exc:
        raise UsageError(f"{path}: {exc}") from None
    if width == metadata.feature_width:  # feature rows win when the inputs happen to be 3H
        return features, None
    return frontend_features.from_frames(metadata, features), features


@contextlib.contextmanager
def output_file(path: str) -> Iterator[BinaryIO]:
    """The file to write `path` through.

    A device or FIFO is written directly and never removed. Anything else is
    written as a temporary file beside it that replaces `path` only once the
    block succeeds, so a failed run leaves an existing file as it was and
    nothing new behind. The result keeps the mode an existing file had, or
    gets the one a newly opened file would.
    """
    if path.endswith(os.sep) or (os.altsep and path.endswith(os.altsep)):
        # A directory's name, never a file to create.
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    try:
        existing: Optional[os.stat_result] = os.stat(path)
    except FileNotFoundError:
        existing = None
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        with _reported_as(path), open(path, "wb") as out:
            yield out
        return
    if existing is not None:
        mode = stat.S_IMODE(existing.st_mode)
    else:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    target = os.path.realpath(path)  # a symlink keeps pointing at the new file
    directory, name = os.path.split(target)
    _remove_abandoned_temporaries(directory)
    try:
        fd, temporary = tempfile.mkstemp(prefix=f".{name}.{_writer()}.", suffix=".tmp",
                                         dir=directory)
    except OSError as exc:
        if exc.errno == errno.ENOENT and os.path.isdir(directory):
            # The directory is there but takes no new files (/proc, for one).
            raise OSError(exc.errno, f"cannot create a file in {directory} to write it through",
                          path) from None
        exc.filename = path  # the user named the output, not the temporary
        raise
    try:
        with _reported_as(path, temporary):
            with open(fd, "wb") as out:
                os.fchmod(fd, mode)  # mkstemp makes it private to the owner
                yield out
            os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise


# A temporary is named ".NAME.PID@HOST.XXXXXXXX.tmp" after its writer. A writer
# killed before it could remove its temporary leaves it behind; the first write
# of a process into a directory removes those there whose writer, on this host,
# is gone. Once per directory: a corpus writes thousands of files into one.
_swept_directories: Set[str] = set()


def _writer() -> str:
    return f"{os.getpid()}@{socket.gethostname()}"


def _remove_abandoned_temporaries(directory: str) -> None:
    if directory in _swept_directories:
        return
    _swept_directories.add(directory)
    pattern = re.compile(rf"\..+\.(\d+)@{re.escape(socket.gethostname())}\.[^.]+\.tmp")
    try:
        entries = os.listdir(directory)
    except OSError:  # creating the temporary reports what is wrong
        return
    for entry in entries:
        match = pattern.fullmatch(entry)
        if match and not _running(int(match.group(1))):
            with contextlib.suppress(OSError):  # another writer got there first
                os.unlink(os.path.join(directory, entry))


def _running(pid: int) -> bool:
    """False only when no process `pid` exists."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (OSError, OverflowError):  # another user's process, or no pid at all
        return True
    return True


@contextlib.contextmanager
def _reported_as(path: str, temporary: Optional[str] = None) -> Iterator[None]:
    """An OSError in the block that names no file (a full disk) or names the
    temporary is reported as `path`'s: that is the file the user named."""
    try:
        yield
    except OSError as exc:
        if exc.filename is None or exc.filename == temporary:
            exc.filename, exc.filename2 = path, None
        raise
