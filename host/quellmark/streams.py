"""Standard output and error for the command line: every failed write becomes
one line on standard error (where that still works) and exit status 2.

A full disk (ENOSPC), a closed descriptor (EBADF, or Python's None for a
stream closed at start-up), a reader that went away (EPIPE) and EIO are all
the same thing to the user: what they asked for did not reach them. A stream
that failed is pointed at /dev/null, so that the interpreter's own flush on
the way out finds nothing left to write and adds no traceback of its own.
"""

from __future__ import annotations

import os
import sys
from typing import TextIO

STDOUT_NAME = "<stdout>"
STDERR_NAME = "<stderr>"

# Set when a line meant for standard error could not be written: the run then
# exits 2, since the user did not get a note or an error they were owed.
_stderr_lost = False


def reserve_descriptors() -> None:
    """Puts /dev/null on any of descriptors 0-2 that is closed, so that no file
    opened later takes that number and receives what was meant for the
    console. The streams Python left as None stay None: that is how a closed
    stream is recognised."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)


def silence(stream: TextIO | None) -> None:
    """Sends the rest of `stream` to /dev/null, dropping what it holds."""
    if stream is None:
        return
    try:
        fd = stream.fileno()
    except (OSError, ValueError, AttributeError):
        return
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, fd)
    finally:
        os.close(null)
    try:
        stream.flush()  # what the buffer held now goes to /dev/null
    except (OSError, ValueError):
        pass


def write(text: str, stream: TextIO | None) -> None:
    """Writes `text` and flushes it. Raises OSError (with a strerror) when it
    did not get through, after silencing the stream."""
    if stream is None:
        raise OSError(9, "the stream is closed")
    try:
        stream.write(text)
        stream.flush()
    except OSError:
        silence(stream)
        raise
    except ValueError:  # a stream closed by Python code
        raise OSError(9, "the stream is closed") from None


def say(line: str) -> None:
    """One line on standard error; remembers a failure instead of raising."""
    global _stderr_lost
    try:
        write(f"{line}\n", sys.stderr)
    except OSError:
        _stderr_lost = True


def stderr_lost() -> bool:
    return _stderr_lost


def reset() -> None:
    global _stderr_lost
    _stderr_lost = False


def finish() -> str | None:
    """Flushes both streams before the interpreter does; the cause of the first
    failure, if any ("<stdout>: No space left on device")."""
    problem = None
    for stream, name in ((sys.stdout, STDOUT_NAME), (sys.stderr, STDERR_NAME)):
        if stream is None:
            continue
        try:
            stream.flush()
        except (OSError, ValueError) as exc:
            silence(stream)
            if problem is None:
                problem = f"{name}: {getattr(exc, 'strerror', None) or exc}"
    return problem
