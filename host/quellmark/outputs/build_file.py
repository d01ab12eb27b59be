"""`quellmark convert`'s output: a build written as a JSON build file."""

from __future__ import annotations

from os import PathLike

from quellmark.buildfile import dumps_build
from quellmark.outputs.atomic import write_atomic
from quellmark.toolchains.base import NormalizedBuildModel


def write_build_file(model: NormalizedBuildModel, target: str | PathLike[str]) -> None:
    """Writes `model` to `target` (``-``: standard output) through the atomic
    writer. Raises OSError; an earlier file is then unchanged."""
    write_atomic(target, dumps_build(model).encode("utf-8"))
