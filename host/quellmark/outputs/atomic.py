"""Writing report files so that they are never lost or half written.

Every file output goes through `write_atomic`: the bytes go to a temporary
file beside the target, are flushed to the disk, and only then is the
temporary file renamed over the target. A full disk, a file-size limit or an
interrupt leaves the earlier file as it was and no temporary file behind.
A target that exists and is not a regular file (a FIFO, a terminal,
/dev/null) is written through instead, never replaced.

The path ``-`` means standard output.

`OutputPath` is a `pathlib.Path` whose ``write_text`` and ``write_bytes`` write
that way, for writers (such as the CSV export) that take a path object.
"""

from __future__ import annotations

import errno
import os
import stat
import sys
import tempfile
from os import PathLike
from collections.abc import Buffer
from pathlib import Path

STDOUT = "-"


def is_stdout(target: str | PathLike[str]) -> bool:
    return os.fspath(target) == STDOUT


def write_atomic(target: str | PathLike[str], data: bytes) -> None:
    """Store `data` as the whole content of `target` (``-``: standard output),
    all or nothing. Raises OSError; the earlier file is then unchanged."""
    if is_stdout(target):
        _write_stdout(data)
        return
    try:
        mode = os.stat(target).st_mode
    except OSError:
        mode = None
    if mode is not None and not stat.S_ISREG(mode) and not stat.S_ISDIR(mode):
        # A FIFO, a terminal, /dev/null or /dev/stdout: write through it.
        # Renaming over it would destroy the device or pipe itself.
        _write_stream(os.fspath(target), data)
        return
    # Through a symbolic link, replace the file it names, not the link.
    final = os.path.realpath(target)
    directory, name = os.path.split(final)
    mode = _mode_for(final)
    fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=directory or ".")
    try:
        try:
            _write_all(fd, data)
            os.fchmod(fd, mode)
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(temporary, final)
    except BaseException:
        # Includes KeyboardInterrupt: no temporary file may outlive the write.
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    _sync_directory(directory or ".")


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        view = view[written:]


def _write_stream(target: str, data: bytes) -> None:
    # O_NONBLOCK: a FIFO that nobody reads fails (ENXIO) instead of waiting.
    fd = os.open(target, os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    try:
        os.set_blocking(fd, True)
        _write_all(fd, data)
    finally:
        os.close(fd)


def _mode_for(final: str) -> int:
    # Keep the permissions of the file being replaced; a new file gets what
    # open() would give it (0666 less the umask), not mkstemp's 0600.
    try:
        return stat.S_IMODE(os.stat(final).st_mode)
    except OSError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


def _sync_directory(directory: str) -> None:
    # Makes the rename itself durable; not every file system allows it.
    try:
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _write_stdout(data: bytes) -> None:
    stream = sys.stdout
    if stream is None:
        raise OSError(errno.EBADF, "standard output is closed")
    stream.flush()
    buffer = getattr(stream, "buffer", None)
    if buffer is None:  # a text-only stream, as some test harnesses install
        stream.write(data.decode("utf-8"))
        stream.flush()
        return
    # A file-size limit makes a large write come back short, not fail: only
    # the next write reports the error.
    view = memoryview(data)
    while view:
        written = buffer.write(view)
        if not written:
            raise OSError(errno.EIO, "standard output accepts no more bytes")
        view = view[written:]
    buffer.flush()


class OutputPath(Path):
    """A path whose ``write_text`` and ``write_bytes`` replace the file
    atomically (``-``: write to standard output)."""

    def write_bytes(self, data: Buffer) -> int:
        data = bytes(memoryview(data))
        write_atomic(self, data)
        return len(data)

    def write_text(self, data: str, encoding: str | None = None, errors: str | None = None,
                   newline: str | None = None) -> int:
        if not isinstance(data, str):
            raise TypeError(f"data must be str, not {type(data).__name__}")
        if newline is None:
            newline = os.linesep
        if newline not in ("", "\n"):
            data = data.replace("\n", newline)
        write_atomic(self, data.encode(encoding or "utf-8", errors or "strict"))
        return len(data)
