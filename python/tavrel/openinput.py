"""Opening the files a user names as inputs.

Only regular files are read: a device (``/dev/zero``) would be read without
end and a FIFO would block until a writer comes, so either is refused before
a byte is read. Links are followed, so a link to a regular file is fine.
"""

from __future__ import annotations

import errno
import os
import stat
from typing import BinaryIO, Union

__all__ = ["NotARegularFile", "open_regular"]

PathLike = Union[str, "os.PathLike[str]"]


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
