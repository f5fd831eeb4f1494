"""The files a user names: inputs opened only when they are regular files,
outputs written through a temporary and renamed into place (so an output is
either complete or absent), .npy matrices read whole or written a block of
rows at a time, and the one-line report of a failure to open or write one.

Only regular files are read: a device (``/dev/zero``) would be read without
end and a FIFO would block until a writer comes, so either is refused before
a byte is read. Links are followed, so a link to a regular file is fine.
"""

from __future__ import annotations

import contextlib
import errno
import io
import os
import re
import socket
import stat
import sys
import tempfile
from typing import BinaryIO, Iterable, Iterator, Optional, Set, Tuple, Union

import numpy as np
import numpy.typing as npt

from tavrel.errors import FeatureFileError

__all__ = ["STDIO", "NotARegularFile", "error_message", "npy_shape", "open_input",
           "open_regular", "output_file", "read_matrix", "write_rows"]

PathLike = Union[str, "os.PathLike[str]"]

_NPY_MAGIC = b"\x93NUMPY"
# The name of standard input or output, where a command reads or writes a file.
STDIO = "-"


class NotARegularFile(OSError):
    """An input that is a directory, a device, a FIFO or a socket."""


def _kind(mode: int) -> str:
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISSOCK(mode):
        return "a socket"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    return "not a regular file"


def open_regular(path: PathLike) -> BinaryIO:
    """`path` opened for reading in binary, once it is known to be a regular
    file. Anything else raises `NotARegularFile` (an OSError naming the
    path); a missing file raises FileNotFoundError as `open` does."""
    name = os.fspath(path)
    # O_NONBLOCK: opening a FIFO with no writer returns at once instead of
    # waiting; the check below then refuses it.
    fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            kind = _kind(mode)
            reason = f"is {kind}, not a regular file" if kind.startswith("a ") else kind
            raise NotARegularFile(errno.EINVAL, reason, name)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def open_input(path: PathLike) -> BinaryIO:
    """`open_regular`, or for ``-`` all of standard input, read into memory (a
    reader may seek)."""
    if os.fspath(path) == STDIO:
        return io.BytesIO(sys.stdin.buffer.read())
    return open_regular(path)


def error_message(exc: BaseException) -> str:
    """The one-line report of a failure: an OSError as "path: reason", the
    reason being its strerror, else that of its errno, else its own text."""
    if not isinstance(exc, OSError):
        return str(exc)
    reason = exc.strerror or (os.strerror(exc.errno) if exc.errno else None)
    if not reason:  # raised with a message alone, or with nothing
        reason = " ".join(map(str, exc.args)) or type(exc).__name__
    return f"{exc.filename}: {reason}" if exc.filename is not None else reason


@contextlib.contextmanager
def output_file(path: str) -> Iterator[BinaryIO]:
    """The file to write `path` through (``-``: standard output).

    A device or FIFO is written directly and never removed. Anything else is
    written as a temporary file beside it that replaces `path` only once the
    block succeeds, so a failed run leaves an existing file as it was and
    nothing new behind. The result keeps the mode an existing file had, or
    gets the one a newly opened file would.
    """
    if path == STDIO:
        yield sys.stdout.buffer
        sys.stdout.buffer.flush()
        return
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


def read_matrix(path: PathLike) -> np.ndarray:
    """The array of a .npy file (``-``: standard input); a file that holds
    anything else raises FeatureFileError naming it."""
    where = os.fspath(path)
    with open_input(path) as file:
        magic = file.read(len(_NPY_MAGIC))
        if magic.startswith(b"PK"):
            raise FeatureFileError(f"{where}: holds an .npz archive, expected one .npy array "
                                   f"of features")
        if magic != _NPY_MAGIC:
            raise FeatureFileError(f"{where}: not a .npy array")
        file.seek(0)
        try:
            matrix = np.load(file, allow_pickle=False)
        except Exception as exc:  # whatever the parser meets in a damaged file
            raise FeatureFileError(f"{where}: not a readable .npy array: {exc}") from None
    return matrix


def npy_shape(path: PathLike) -> Optional[Tuple[int, ...]]:
    """The array shape in a .npy file's header, without reading its data; None
    when the header cannot be read."""
    try:
        with open_regular(path) as file:
            version = np.lib.format.read_magic(file)
            reader = (np.lib.format.read_array_header_1_0 if version == (1, 0)
                      else np.lib.format.read_array_header_2_0)
            shape, _, _ = reader(file)
    except Exception:  # unreadable: reading the file reports why
        return None
    return tuple(shape)


def write_rows(file: BinaryIO, shape: Tuple[int, int], blocks: Iterable[np.ndarray],
               dtype: npt.DTypeLike = np.float32) -> None:
    """Writes the two-dimensional array of `shape` and `dtype` whose rows come
    in `blocks`, in the bytes `np.save` gives the whole array. Blocks of
    another width, or rows that do not add up to `shape`, raise ValueError
    (the file is then incomplete: write it through a temporary)."""
    kind = np.dtype(dtype)
    rows, width = shape
    header = {"descr": np.lib.format.dtype_to_descr(kind), "fortran_order": False,
              "shape": (int(rows), int(width))}
    np.lib.format.write_array_header_1_0(file, header)
    written = 0
    for block in blocks:
        values = np.ascontiguousarray(block, dtype=kind)
        if values.ndim != 2 or values.shape[1] != width or written + values.shape[0] > rows:
            raise ValueError(f"rows of shape {values.shape} do not fit the {rows} x {width} "
                             f"announced, after {written} rows")
        file.write(values.data)
        written += values.shape[0]
    if written != rows:
        raise ValueError(f"{written} rows were made of the {rows} announced")
