"""`quellmark convert`: a build written as a JSON build file, atomically."""

from __future__ import annotations

import os
import sys
import tempfile
from pathlib import Path

from quellmark.buildfile import dumps_build
from quellmark.toolchains.base import NormalizedBuildModel


def write_build(model: NormalizedBuildModel, output: str, *, error: type[Exception]) -> None:
    """Writes `model` to `output` ('-': standard output).  A file is written
    beside its target and renamed into place, so no half-written file is left;
    a failure raises `error` with one line."""
    text = dumps_build(model)
    if output == "-":
        sys.stdout.write(text)
        sys.stdout.flush()
        return
    target = Path(output)
    try:
        fd, temp = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".tmp", dir=target.parent or Path("."))
    except OSError as exc:
        raise error(f"{output}: cannot write build file: {exc.strerror or exc}") from None
    try:
        # mkstemp makes the file private; give it the mode a plain open() would.
        mask = os.umask(0)
        os.umask(mask)
        os.fchmod(fd, 0o666 & ~mask)
        with os.fdopen(fd, "w", encoding="utf-8", newline="\n") as handle:
            handle.write(text)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(temp, target)
    except OSError as exc:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise error(f"{output}: cannot write build file: {exc.strerror or exc}") from None
