"""`quellmark convert`: a build written as a JSON build file."""

from __future__ import annotations

from quellmark.buildfile import dumps_build
from quellmark.outputs.atomic import STDOUT, write_atomic
from quellmark.toolchains.base import NormalizedBuildModel


def write_build(model: NormalizedBuildModel, output: str, *, error: type[Exception]) -> None:
    """Writes `model` to `output` ('-': standard output) through the atomic
    writer; a failure raises `error` with one line."""
    try:
        write_atomic(output, dumps_build(model).encode("utf-8"))
    except OSError as exc:
        where = "<stdout>" if output == STDOUT else output
        raise error(f"{where}: cannot write build file: {exc.strerror or exc}") from None
