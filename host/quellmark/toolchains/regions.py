"""The regions file: the memory map of a target, in TOML.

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
from typing import Any

from quellmark.domain import MemoryRegionCategory
from quellmark.sizes import SizeError, parse_size
from quellmark.toolchains.errors import LoadError
from quellmark.toolchains.records import RegionRecord

_CATEGORIES = {member.value: member for member in MemoryRegionCategory}
_KEYS = ("name", "origin", "length", "category", "attributes")


def load_regions(path: str | PathLike[str]) -> list[RegionRecord]:
    from quellmark.inputs import InputError, display_name, read_input

    try:
        data = read_input(path)
    except InputError as exc:
        raise LoadError(exc.source, exc.problem) from None
    return parse_regions(data, source=display_name(path))


def parse_regions(data: bytes, *, source: str = "<regions>") -> list[RegionRecord]:
    from quellmark.toolchains import detect

    # A build file given in the wrong place gets a line that says so, not a TOML error.
    kind = detect(data)
    if kind == "map":
        raise LoadError(source, "a linker map, not a regions file (give a map with --map, or analyse it alone: "
                                "a GNU ld map states its regions)")
    if kind == "elf":
        raise LoadError(source, "an ELF image, not a regions file")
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
    regions: list[RegionRecord] = []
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
    return regions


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
