"""Rollups that add up: the bytes of each symbol counted once, by contributor
(archive or object file), by source file and by folder, and the bytes that
lie in no symbol.  docs/counting-rules.md states the rules.

A symbol counts the bytes of its section that it covers and no symbol before
it (by address) covers: aliases are one entry already, and a symbol that
overlaps another or runs past its section's end adds no byte twice.  The
bytes of a section that no symbol covers (fill, alignment, literal pools,
merged strings) are its unattributed bytes.  A symbol counts in flash, in
RAM or in both as its section does in the totals (initialised data: its RAM
and its flash copy), so each rollup plus the unattributed bytes equals the
totals exactly.  Symbols without an address (a build file's) are laid end to
end from the start of their section, in the order given.
"""

from __future__ import annotations

import posixpath
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

from quellmark.domain import Attribution, Rollup, SectionUsage
from quellmark.outputs.pathing import short_paths
from quellmark.toolchains.base import NormalizedBuildModel

UNKNOWN_OBJECT = "unknown_object"  # as the core names a symbol's contributor when the build names none


def counted_bytes(model: NormalizedBuildModel) -> tuple[list[int], dict[str, int]]:
    """Per symbol (in model order), the bytes it counts; per section, the bytes no symbol covers."""
    sections = {s.name: s for s in model.sections}
    symbols = model.symbols
    addresses: list[int | None] = [getattr(s, "address", None) for s in symbols]
    members: dict[str, list[int]] = {}
    for i, symbol in enumerate(symbols):
        if symbol.section in sections:
            members.setdefault(symbol.section, []).append(i)
    counted = [0] * len(symbols)
    free: dict[str, int] = {}
    for name, section in sections.items():
        size = max(section.size, 0)
        start = section.address
        indices = members.get(name, [])
        placed: list[tuple[int, int]] = []  # (address, index)
        loose: list[int] = []
        for i in indices:
            address = addresses[i]
            if start is not None and address is not None:
                placed.append((address, i))
            else:
                loose.append(i)
        covered = 0
        if start is not None:
            end, reach = start + size, start
            placed.sort(key=lambda item: item[0])  # stable: equal addresses keep the model's order
            for address, i in placed:
                low = max(address, reach)
                high = min(address + max(symbols[i].size, 0), end)
                if high > low:
                    counted[i] = high - low
                    covered += high - low
                    reach = high
        for i in loose:
            take = min(max(symbols[i].size, 0), size - covered)
            counted[i] = take
            covered += take
        free[name] = size - covered
    return counted, free


def _shown_paths(paths: Iterable[str], root: str | None) -> dict[str, str]:
    """Full source path -> the path the reports show: relative to `root` for
    the build's own sources, else shortened as every report shortens paths."""
    shown: dict[str, str] = {}
    outside = []
    for path in dict.fromkeys(paths):
        if root is not None and _within(path, root):
            shown[path] = _relative(path, root)
        else:
            outside.append(path)
    inside = set(shown.values())
    for path, text in short_paths(outside).items():
        # A library file that would read like one of the build's own shows whole.
        shown[path] = path if text in inside else text
    return shown


def _within(path: str, root: str) -> bool:
    if path.endswith(")") and "(" in path:
        return False  # archive(member): a library, not a source file
    if root == "":
        return not path.startswith("/") and not (len(path) > 1 and path[1] == ":")
    return path.startswith(root.rstrip("/") + "/")


def _relative(path: str, root: str) -> str:
    if root == "":
        return posixpath.normpath(path)
    return path[len(root.rstrip("/")) + 1:]


def _folder(path: str) -> str:
    if path.endswith(")") and "(" in path:
        path = path[:path.index("(")]
    return posixpath.dirname(path.replace("\\", "/")) or "."


def _rows(totals: Mapping[str | None, list[int]]) -> list[Rollup]:
    rows = [Rollup(path=key, flash=v[0], ram=v[1], symbols=v[2]) for key, v in totals.items()]
    # Largest first (flash, then RAM); the row without a path last among equals, then by path.
    rows.sort(key=lambda r: (-r.flash, -r.ram, r.path is None, r.path or ""))
    return rows


def attribute(model: NormalizedBuildModel, usage: Mapping[str, SectionUsage], *,
              source_root: str | None = None) -> Attribution:
    """The rollups of `model`, with `usage` saying where each section's bytes
    count; `source_root` (a folder) overrides the build's own sources' root."""
    counted, free = counted_bytes(model)
    costs = {name: (u.flash, u.ram) for name, u in usage.items()}
    full_sources = [getattr(s, "source", None) for s in model.symbols]
    root = source_root.rstrip("/") or "/" if source_root else model.source_root
    shown = _shown_paths((p for p in full_sources if p is not None), root)
    folder_of = {path: _folder(path) for path in dict.fromkeys(shown)}
    folders_shown = _shown_paths(folder_of.values(), root)
    for folder, text in list(folders_shown.items()):
        if root is not None and folder == (root or "."):
            folders_shown[folder] = "."

    contributors: dict[str | None, list[int]] = {}
    sources: dict[str | None, list[int]] = {}
    directories: dict[str | None, list[int]] = {}
    for symbol, count, full in zip(model.symbols, counted, full_sources):
        flash, ram = costs.get(symbol.section or "", (False, False))
        f = count if flash else 0
        r = count if ram else 0
        key = symbol.archive or symbol.object_file or UNKNOWN_OBJECT
        for table, name in ((contributors, key),
                            (sources, shown[full] if full is not None else None),
                            (directories, folders_shown[folder_of[full]] if full is not None else None)):
            row = table.get(name)
            if row is None:
                table[name] = [f, r, 1]
            else:
                row[0] += f
                row[1] += r
                row[2] += 1
    unattributed_flash = sum(n for name, n in free.items() if costs.get(name, (False, False))[0])
    unattributed_ram = sum(n for name, n in free.items() if costs.get(name, (False, False))[1])
    return Attribution(
        contributors=_rows(contributors), sources=_rows(sources), directories=_rows(directories),
        unattributed_flash=unattributed_flash, unattributed_ram=unattributed_ram,
        unattributed_by_section=free, shown=shown, debug_info=bool(model.debug_info))


def origin(symbol: Any) -> str:
    """Where a symbol comes from as a linker map writes it: archive(member), the object file, or unknown_object."""
    if symbol.archive and symbol.object_file:
        return f"{symbol.archive}({symbol.object_file})"
    return symbol.archive or symbol.object_file or UNKNOWN_OBJECT


def reading_difference(model: NormalizedBuildModel, baseline: NormalizedBuildModel) -> str | None:
    """Why the symbols of `model` and `baseline` do not compare one by one:
    read another way (a map alone against an image, with against without
    debug information), or None when they do."""
    if model.input_kind and baseline.input_kind and model.input_kind != baseline.input_kind:
        what = {"elf": "an ELF image", "map": "a linker map alone"}
        return (f"the baseline was read from {what.get(baseline.input_kind, baseline.input_kind)} and the build from "
                f"{what.get(model.input_kind, model.input_kind)}")
    if model.debug_info is not None and baseline.debug_info is not None and model.debug_info != baseline.debug_info:
        return ("the build has debug information and the baseline has none" if model.debug_info
                else "the baseline has debug information and the build has none")
    return None


def sizes_by_origin(symbols: Sequence[Any]) -> dict[str, int]:
    sizes: dict[str, int] = {}
    for symbol in symbols:
        key = origin(symbol)
        sizes[key] = sizes.get(key, 0) + symbol.size
    return sizes
