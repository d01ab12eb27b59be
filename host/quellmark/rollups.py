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

import os
import posixpath
from collections.abc import Callable, Iterable, Mapping, Sequence
from operator import attrgetter, le
from typing import Any, cast

from quellmark.domain import Attribution, Rollup, SectionUsage
from quellmark.outputs.shortpaths import short_names
from quellmark.toolchains.base import NormalizedBuildModel

UNKNOWN_OBJECT = "unknown_object"  # as the core names a symbol's contributor when the build names none


def counted_bytes(model: NormalizedBuildModel) -> tuple[list[int], dict[str, int]]:
    """Per symbol (in model order), the bytes it counts; per section, the bytes no symbol covers."""
    sections = {s.name: s for s in model.sections}
    symbols = model.symbols
    names = [name or "" for name in map(_SECTION, symbols)]  # as the costs look sections up
    sizes = [size if size > 0 else 0 for size in map(_SIZE, symbols)]
    addresses: list[int | None] = [getattr(s, "address", None) for s in symbols]
    # A symbol counts its whole size unless its section says otherwise below.
    counted = sizes.copy()
    # The symbols of each section, by address (int keys sort fast), then those without one in model order.
    placed = [i for i, address in enumerate(addresses) if address is not None]
    placed.sort(key=cast("Callable[[int], int]", addresses.__getitem__))
    members: dict[str, list[int]] = {}
    for k in placed:
        members.setdefault(names[k], []).append(k)
    for k in (i for i, address in enumerate(addresses) if address is None):
        members.setdefault(names[k], []).append(k)
    free: dict[str, int] = {name: max(section.size, 0) for name, section in sections.items()}
    for name, run in members.items():
        section = sections.get(name)
        if section is None:
            for k in run:
                counted[k] = 0  # in no section of the build: counts nowhere
        else:
            free[name] = _place(section, run, addresses, sizes, counted)
    return counted, free


_SECTION = attrgetter("section")
_SIZE = attrgetter("size")


def _place(section: Any, run: list[int], addresses: list[int | None], sizes: list[int], counted: list[int]) -> int:
    """Counts the symbols `run` of `section` (sorted by address, those without
    one last) into `counted`; returns the section's bytes that none covers."""
    size = max(section.size, 0)
    start = section.address
    placed = [k for k in run if addresses[k] is not None] if start is not None else []
    loose = run[len(placed):] if start is not None else run
    covered = 0
    if placed and start is not None:
        end = start + size
        lows = cast("list[int]", [addresses[k] for k in placed])
        highs = [low + sizes[k] for low, k in zip(lows, placed)]
        if lows[0] >= start and max(highs) <= end and all(map(le, highs[:-1], lows[1:])):
            covered = sum(highs) - sum(lows)  # none overlaps another or leaves the section
        else:
            reach = start
            for low, high, k in zip(lows, highs, placed):
                low = low if low > reach else reach
                high = high if high < end else end
                counted[k] = high - low if high > low else 0
                if high > low:
                    covered += high - low
                    reach = high
    for k in loose:
        take = min(sizes[k], size - covered)
        counted[k] = take
        covered += take
    return size - covered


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
    for path, text in short_names(outside).items():
        # A library file that would read like one of the build's own shows whole.
        shown[path] = path if text in inside else text
    return shown


def _within(path: str, root: str) -> bool:
    if path.endswith(")") and "(" in path:
        return False  # archive(member): a library, not a source file
    if root == "":
        return not path.startswith("/") and not (len(path) > 1 and path[1] == ":")
    return path.startswith(_prefix(root))


def _prefix(root: str) -> str:
    return root if root.endswith("/") else root + "/"  # "/" holds every absolute path


def _relative(path: str, root: str) -> str:
    if root == "":
        return posixpath.normpath(path)
    return path[len(_prefix(root)):]


def _folder(path: str) -> str:
    if path.endswith(")") and "(" in path:
        path = path[:path.index("(")]
    return posixpath.dirname(path.replace("\\", "/")) or "."


_NONE = (False, False)
_ARCHIVE = attrgetter("archive")
_OBJECT = attrgetter("object_file")


def _sums(keys: list[Any], flash: list[int], ram: list[int]) -> dict[Any, list[int]]:
    """key -> [flash, ram, symbols], keys in order of first appearance."""
    index = {key: i for i, key in enumerate(dict.fromkeys(keys))}
    ids = list(map(index.__getitem__, keys))
    f = [0] * len(index)
    r = [0] * len(index)
    counts = [0] * len(index)
    for i, fv, rv in zip(ids, flash, ram):
        f[i] += fv
        r[i] += rv
        counts[i] += 1
    return {key: [f[i], r[i], counts[i]] for key, i in index.items()}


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
    root = model.source_root
    if source_root:
        root = posixpath.normpath(source_root)
        if not root.startswith("/") and any(p is not None and p.startswith("/") for p in full_sources):
            root = os.path.abspath(root)  # a folder given from where the build ran
        root = "" if root == "." else root
    shown = _shown_paths((p for p in full_sources if p is not None), root)
    folder_of = {path: _folder(path) for path in dict.fromkeys(shown)}
    folders_shown = _shown_paths(folder_of.values(), root)
    for folder in list(folders_shown):
        if root is not None and folder == (root or "."):
            folders_shown[folder] = "."

    flash_of = [counted_f if costs.get(section or "", _NONE)[0] else 0
                for counted_f, section in zip(counted, map(_SECTION, model.symbols))]
    ram_of = [counted_r if costs.get(section or "", _NONE)[1] else 0
              for counted_r, section in zip(counted, map(_SECTION, model.symbols))]
    contributor_keys = [archive or obj or UNKNOWN_OBJECT for archive, obj in
                        zip(map(_ARCHIVE, model.symbols), map(_OBJECT, model.symbols))]
    # One pass over the symbols, by (contributor, full source path); the
    # three rollups then gather those few pairs.
    pairs = _sums(list(zip(contributor_keys, full_sources)), flash_of, ram_of)
    contributors: dict[str | None, list[int]] = {}
    sources: dict[str | None, list[int]] = {}
    directories: dict[str | None, list[int]] = {}
    for (contributor, full), sums in pairs.items():
        source = shown[full] if full is not None else None
        folder = folders_shown[folder_of[full]] if full is not None else None
        for table, key in ((contributors, contributor), (sources, source), (directories, folder)):
            row = table.get(key)
            if row is None:
                table[key] = list(sums)
            else:
                row[0] += sums[0]
                row[1] += sums[1]
                row[2] += sums[2]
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
