"""Opening the files the user names as inputs.

Every reader takes its bytes from `read_input`, so the same rules hold for
every input kind: only regular files are read (a FIFO without a writer or a
device such as /dev/zero would block or never end), ``-`` is standard input,
and an empty file is an error of its own.
"""

from __future__ import annotations

import errno
import os
import stat
import sys
from os import PathLike

STDIN = "-"
STDIN_NAME = "<stdin>"
# Standard input may be a pipe, whose size is unknown: stop reading past this.
MAX_STDIN_BYTES = 1 << 32
_CHUNK = 1 << 20


class InputError(ValueError):
    """An input that cannot be read; the text is one line naming it."""

    def __init__(self, source: str, problem: str) -> None:
        self.source = source
        self.problem = problem
        super().__init__(f"{source}: {problem}")


def is_stdin(path: str | PathLike[str]) -> bool:
    return os.fspath(path) == STDIN


def display_name(path: str | PathLike[str]) -> str:
    """How messages name the input `path`."""
    return STDIN_NAME if is_stdin(path) else os.fspath(path)


def read_input(path: str | PathLike[str]) -> bytes:
    """All bytes of the input `path` (``-``: standard input). Raises InputError."""
    source = display_name(path)
    if is_stdin(path):
        data = _read_stdin(source)
    else:
        data = _read_file(os.fspath(path), source)
    if not data:
        raise InputError(source, "empty file")
    return data


def _kind(mode: int) -> str:
    for test, name in ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
                       (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket")):
        if test(mode):
            return name
    return "not a regular file"


def _read_file(path: str, source: str) -> bytes:
    # O_NONBLOCK: opening a FIFO that has no writer returns at once instead of
    # waiting for one; the file type is checked before any byte is read.
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | getattr(os, "O_CLOEXEC", 0)
    try:
        fd = os.open(path, flags)
    except OSError as exc:
        raise InputError(source, f"cannot read file: {exc.strerror or exc}") from None
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise InputError(source, f"cannot read file: {os.strerror(errno.EISDIR)}")
        if not stat.S_ISREG(mode):
            raise InputError(source, f"cannot read file: {_kind(mode)}, not a regular file")
        with os.fdopen(fd, "rb", closefd=False) as handle:
            return handle.read()
    except OSError as exc:
        raise InputError(source, f"cannot read file: {exc.strerror or exc}") from None
    finally:
        os.close(fd)


def _read_stdin(source: str) -> bytes:
    stream = getattr(sys.stdin, "buffer", None)
    if stream is None:
        raise InputError(source, "standard input is not open")
    try:
        mode = os.fstat(stream.fileno()).st_mode
    except (OSError, ValueError):
        mode = None  # not a real descriptor (replaced in-process): read it as a stream
    if mode is not None and not (stat.S_ISREG(mode) or stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)):
        what = "a terminal" if os.isatty(stream.fileno()) else _kind(mode)
        raise InputError(source, f"cannot read standard input: {what}, not a file or pipe")
    chunks: list[bytes] = []
    total = 0
    try:
        while True:
            chunk = stream.read(_CHUNK)
            if not chunk:
                break
            total += len(chunk)
            if total > MAX_STDIN_BYTES:
                raise InputError(source, f"standard input is larger than {MAX_STDIN_BYTES >> 30} GiB")
            chunks.append(chunk)
    except OSError as exc:
        raise InputError(source, f"cannot read standard input: {exc.strerror or exc}") from None
    return b"".join(chunks)
