"""Reading what the toolchain writes: `load` recognises the input by its
content (an ELF image or a JSON build file) and returns the build model.

    from quellmark import toolchains
    model = toolchains.load("fw.elf", regions="board.toml")

Errors are `LoadError`, whose text is one line: 'FILE: what is wrong'.
"""

from __future__ import annotations

from collections.abc import Callable
from os import PathLike

from quellmark.toolchains.base import NormalizedBuildModel
from quellmark.toolchains.errors import LoadError

__all__ = ["LoadError", "detect", "load"]

ELF_MAGIC = b"\x7fELF"


def detect(data: bytes) -> str | None:
    """The kind of input `data` holds: "elf", "json", or None."""
    if data.startswith(ELF_MAGIC):
        return "elf"
    head = data[:64].lstrip(b"\xef\xbb\xbf \t\r\n")
    if head.startswith(b"{"):
        return "json"
    return None


def _read(path: str | PathLike[str]) -> bytes:
    from quellmark.inputs import InputError, read_input

    try:
        return read_input(path)
    except InputError as exc:
        raise LoadError(exc.source, exc.problem) from None


def load(path: str | PathLike[str], *, map: str | PathLike[str] | None = None,
         regions: str | PathLike[str] | None = None,
         note: Callable[[str], None] | None = None,
         strings: dict[str, str] | None = None) -> NormalizedBuildModel:
    """The build model of the file at `path`.

    `regions` names a regions file (TOML) that gives the memory map of an ELF
    input; a JSON build file carries its own regions and ignores it.  `note`
    receives one-line remarks for the user (such as inferred regions);
    `strings` lets a build file share its names with another one read before.
    """
    from quellmark.buildfile import BuildFileError, parse_build_bytes
    from quellmark.toolchains import elf
    from quellmark.toolchains._readers import ReadError
    from quellmark.toolchains.records import interpret
    from quellmark.toolchains.regions import load_regions

    from quellmark.inputs import display_name

    source = display_name(path)
    if map is not None:
        raise LoadError(str(map), "linker maps cannot be read yet")
    data = _read(path)
    kind = detect(data)
    if kind == "json":
        try:
            return parse_build_bytes(data, source=source, strings=strings)
        except BuildFileError as exc:
            raise LoadError(source, str(exc).removeprefix(f"{source}: ")) from None
    if kind is None:
        raise LoadError(source, "not a recognised input (expected an ELF image or a JSON build file)")
    try:
        records = elf.records(data, source)
    except ReadError as exc:
        raise LoadError(source, exc.problem) from None
    region_records = load_regions(regions) if regions is not None else None
    return interpret(records, regions=region_records, note=note)
