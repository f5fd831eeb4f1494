"""Reading feature files and writing outputs, shared by every command that vocodes.

A problem with a file the user named raises `UsageError` with a one-line
message that starts with the file's path; outputs are written through a
temporary and renamed into place, so an output is either complete or absent.
"""

from __future__ import annotations

import contextlib
import os
import stat
import tempfile
from typing import BinaryIO, Iterator, Optional

import numpy as np

from tavrel import modelfile

__all__ = ["UsageError", "error_message", "read_features", "output_file"]


class UsageError(Exception):
    """A problem with the user's files or arguments, reported in one line."""


def error_message(exc: BaseException) -> str:
    """The one-line report of a failure: an OSError as "path: reason"."""
    if isinstance(exc, OSError) and exc.strerror:
        return f"{exc.filename}: {exc.strerror}" if exc.filename else exc.strerror
    return str(exc)


def read_features(path: str, metadata: modelfile.Metadata) -> np.ndarray:
    """The feature matrix of a .npy file, as float32, checked against the model."""
    with open(path, "rb") as file:
        try:
            features = np.load(file, allow_pickle=False)
        except Exception as exc:  # whatever the parser meets in a damaged file
            raise UsageError(f"{path}: not a readable .npy array: {exc}") from None
    if not isinstance(features, np.ndarray):
        raise UsageError(f"{path}: holds an .npz archive, expected one .npy array of features")
    if features.ndim != 2 or features.dtype.kind not in "fiu":
        raise UsageError(f"{path}: features must be a two-dimensional numeric array "
                         f"(frames x {metadata.feature_width}), got {features.dtype} "
                         f"of shape {features.shape}")
    frames, width = features.shape
    if width != metadata.feature_width:
        raise UsageError(f"{path}: features have {width} values per frame, the model expects "
                         f"{metadata.feature_width} (3 x hidden size {metadata.hidden_size})")
    if frames == 0:
        raise UsageError(f"{path}: holds no frames")
    return np.ascontiguousarray(features, dtype=np.float32)


@contextlib.contextmanager
def output_file(path: str) -> Iterator[BinaryIO]:
    """The file to write `path` through.

    A device or FIFO is written directly and never removed. Anything else is
    written as a temporary file beside it that replaces `path` only once the
    block succeeds, so a failed run leaves an existing file as it was and
    nothing new behind. The result keeps the mode an existing file had, or
    gets the one a newly opened file would.
    """
    try:
        existing: Optional[os.stat_result] = os.stat(path)
    except FileNotFoundError:
        existing = None
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        with open(path, "wb") as out:
            yield out
        return
    if existing is not None:
        mode = stat.S_IMODE(existing.st_mode)
    else:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    target = os.path.realpath(path)  # a symlink keeps pointing at the new file
    try:
        fd, temporary = tempfile.mkstemp(prefix=f".{os.path.basename(target)}.", suffix=".tmp",
                                         dir=os.path.dirname(target))
    except OSError as exc:
        exc.filename = path  # the user named the output, not the temporary
        raise
    try:
        with open(fd, "wb") as out:
            os.fchmod(fd, mode)  # mkstemp makes it private to the owner
            yield out
        os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise
