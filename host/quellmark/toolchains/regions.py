"""The regions file: the memory map of a target, in TOML, or the MEMORY
block of a GNU ld linker script (recognised by its content; see ldscript).

    [[region]]
    name = "FLASH"
    origin = 0x08000000
    length = 0x80000        # or "512K", "1M"
    category = "flash"      # optional
    attributes = "rx"       # optional, as a linker script writes them

Lengths and origins are integers or sizes written as strings, in the one
grammar of `quellmark.sizes` ("0x20000000", "512K", "512KB", "1.5MiB").
"""

from __future__ import annotations

import tomllib
from os import PathLike
from pathlib import Path
from typing import Any

from quellmark.domain import MemoryRegionCategory
from quellmark.sizes import SizeError, parse_size
from quellmark.toolchains.errors import LoadError
from quellmark.toolchains.records import RegionRecord

_CATEGORIES = {member.value: member for member in MemoryRegionCategory}
_KEYS = ("name", "origin", "length", "category", "attributes")


class RegionTable(list[RegionRecord]):
    """The regions of a regions file; `script` is True when a linker script gave them."""

    script: bool = False


def _read(path: str | PathLike[str]) -> bytes:
    from quellmark.inputs import InputError, read_input

    try:
        return read_input(path)
    except InputError as exc:
        raise LoadError(exc.source, exc.problem) from None


def load_regions(path: str | PathLike[str]) -> RegionTable:
    from quellmark.inputs import display_name

    return parse_regions(_read(path), source=display_name(path), folder=Path(path).parent)


def parse_regions(data: bytes, *, source: str = "<regions>", folder: Path | None = None) -> RegionTable:
    from quellmark.toolchains import detect
    from quellmark.toolchains.ldscript import looks_like_script, read_script

    # A build file given in the wrong place gets a line that says so, not a TOML error.
    kind = detect(data)
    if kind == "map":
        raise LoadError(source, "a linker map, not a regions file (give a map with --map, or analyse it alone: "
                                "a GNU ld map states its regions)")
    if kind == "elf":
        raise LoadError(source, "an ELF image, not a regions file")
    if looks_like_script(data):
        table = RegionTable(read_script(data, source, folder or Path("."), _read))
        table.script = True
        check_partition(table, source)
        return table
    try:
        document = tomllib.loads(data.decode("utf-8-sig"))  # -sig: a byte-order mark some editors write
    except UnicodeDecodeError as exc:
        raise LoadError(source, f"not UTF-8 text (byte {exc.start})") from None
    except tomllib.TOMLDecodeError as exc:
        raise LoadError(source, f"invalid TOML: {exc}") from None
    extra = [key for key in document if key != "region"]
    if extra:
        raise LoadError(source, f"{extra[0]}: unknown key (expected [[region]] tables)")
    entries = document.get("region")
    if not isinstance(entries, list) or not entries:
        raise LoadError(source, "no [[region]] tables")
    regions = RegionTable()
    seen: set[str] = set()
    for i, entry in enumerate(entries):
        where = f"region[{i}]"
        if not isinstance(entry, dict):
            raise LoadError(source, f"{where}: expected a table")
        for key in entry:
            if key not in _KEYS:
                raise LoadError(source, f"{where}.{key}: unknown key")
        for key in ("name", "origin", "length"):
            if key not in entry:
                raise LoadError(source, f"{where}.{key}: missing")
        name = entry["name"]
        if not isinstance(name, str) or not name:
            raise LoadError(source, f"{where}.name: expected a non-empty string")
        if name in seen:
            raise LoadError(source, f"{where}.name: duplicate region {name!r}")
        seen.add(name)
        category = entry.get("category")
        if category is not None and category not in _CATEGORIES:
            raise LoadError(source, f"{where}.category: expected one of {', '.join(_CATEGORIES)}, got {category!r}")
        attributes = entry.get("attributes")
        if attributes is not None and not isinstance(attributes, str):
            raise LoadError(source, f"{where}.attributes: expected a string")
        regions.append(RegionRecord(
            name=name,
            origin=_amount(entry["origin"], source, f"{where}.origin"),
            length=_amount(entry["length"], source, f"{where}.length"),
            attributes=attributes,
            category=_CATEGORIES[category] if category is not None else None,
        ))
    check_partition(regions, source)
    return regions


def check_partition(regions: list[RegionRecord], source: str) -> None:
    """Regions a user gives must partition the address space they cover: none
    may end past 2^64, and no two may share an address (a zero-length region
    holds none).  LoadError names the region, or both, otherwise."""
    for r in regions:
        if r.origin + r.length > 1 << 64:
            raise LoadError(source, f"region {r.name} ({r.origin:#x} + {r.length:#x}) ends past 2^64")
    ordered = sorted((r for r in regions if r.length > 0), key=lambda r: r.origin)
    furthest: RegionRecord | None = None
    for r in ordered:
        if furthest is not None and r.origin < furthest.origin + furthest.length:
            raise LoadError(source, f"regions {furthest.name} ({furthest.origin:#x}..{furthest.origin + furthest.length:#x}) "
                                    f"and {r.name} ({r.origin:#x}..{r.origin + r.length:#x}) overlap")
        if furthest is None or r.origin + r.length > furthest.origin + furthest.length:
            furthest = r


def _amount(value: Any, source: str, where: str) -> int:
    if isinstance(value, int) and not isinstance(value, bool):
        if value < 0:
            raise LoadError(source, f"{where}: expected a non-negative size, got {value}")
        return value
    if isinstance(value, str):
        try:
            return parse_size(value)
        except SizeError as exc:
            raise LoadError(source, f"{where}: {exc}") from None
    raise LoadError(source, f"{where}: expected an integer or a size such as \"512K\", got {value!r}")
