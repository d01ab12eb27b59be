"""Who each symbol belongs to, shared by every reader: aliases made one
entry, and each symbol's source file from the debug information's compile
units, else from its object file.  docs/counting-rules.md states the rules.

    merge_aliases(symbols)                    -> the symbols, each alias group one entry
    assign_sources(symbols, units, variables, thumb=...) -> the build's own source root
"""

from __future__ import annotations

import posixpath
from bisect import bisect_right
from collections import Counter
from collections.abc import Sequence
from itertools import repeat
from operator import attrgetter, le
from typing import Any

from quellmark.toolchains.records import SymbolRecord

STB_LOCAL, STB_GLOBAL, STB_WEAK, STB_GNU_UNIQUE = 0, 1, 2, 10
# Which name of an alias group the entry takes: a strong global first, then a weak one, then a local.
_BINDING_RANK = {STB_GLOBAL: 0, STB_GNU_UNIQUE: 0, STB_WEAK: 1, STB_LOCAL: 2}


_SECTION, _ADDRESS, _SIZE, _KIND = attrgetter("section"), attrgetter("address"), attrgetter("size"), attrgetter("kind")


def _name_bytes(name: str) -> bytes:
    return name.encode("utf-8", "surrogateescape")


def merge_aliases(symbols: list[SymbolRecord]) -> list[SymbolRecord]:
    """`symbols` with each group of the same section, address and size made
    one entry, at the place of the group's first member.  The entry is the
    member with the strongest binding (global, then weak, then local), then
    the first raw name in byte order, so that it is the same from build to
    build; it lists the others' names, in that order, as its aliases."""
    triples = list(zip(map(_SECTION, symbols), map(_ADDRESS, symbols), map(_SIZE, symbols)))
    if len(set(triples)) == len(triples):
        return symbols  # no two alike (most builds have a few aliases, many have none)
    keys: list[Any] = [(section, address, size) if address is not None else i for i, (section, address, size)
                       in enumerate(triples)]
    first: dict[Any, int] = {}
    repeats = [i for i, key in enumerate(keys) if first.setdefault(key, i) != i]
    if not repeats:
        return symbols
    groups: dict[Any, list[int]] = {}
    for i in repeats:
        groups.setdefault(keys[i], [first[keys[i]]]).append(i)
    drop: set[int] = set()
    keep: dict[int, SymbolRecord] = {}
    for members in groups.values():
        ranked = sorted(members, key=lambda i: (_BINDING_RANK.get(symbols[i].binding, 3),
                                                _name_bytes(symbols[i].raw_name)))
        entry = symbols[ranked[0]]
        names = list(dict.fromkeys(symbols[i].name for i in ranked[1:] if symbols[i].name != entry.name))
        entry.aliases = tuple(names)
        # The entry takes the object file or source another member knows (a
        # local names its file, a global does not).
        for i in ranked[1:]:
            other = symbols[i]
            if entry.object_file is None and other.object_file is not None:
                entry.object_file, entry.archive = other.object_file, other.archive
            if entry.source is None and other.source is not None:
                entry.source = other.source
        keep[members[0]] = entry
        drop.update(members)
    return [keep.get(i, symbol) for i, symbol in enumerate(symbols) if i in keep or i not in drop]


def unit_path(name: str | None, comp_dir: str | None) -> str | None:
    """The full path of a compile unit: its name, joined to its compilation
    folder when relative, normalised ("a/./b/../c.c" is "a/c.c"); None for a
    unit without a name."""
    if not name:
        return None
    name = name.replace("\\", "/") if _windows(name) or _windows(comp_dir or "") else name
    if comp_dir and not name.startswith("/") and not _windows(name):
        name = f"{comp_dir.replace(chr(92), '/') if _windows(comp_dir) else comp_dir}/{name}"
    return posixpath.normpath(name)


def _windows(path: str) -> bool:
    return len(path) > 2 and path[1] == ":" and path[2] in "\\/"


def object_origin(symbol: SymbolRecord) -> str | None:
    """The object file that holds `symbol` as a map writes it: archive(member), or the object file."""
    if symbol.archive and symbol.object_file:
        return f"{symbol.archive}({symbol.object_file})"
    return symbol.archive or symbol.object_file or None


class _Ranges:
    """Which compile unit's address ranges hold an address (the first unit
    listed, where ranges overlap)."""

    def __init__(self, units: Sequence[tuple[str | None, str | None, Sequence[tuple[int, int]]]]) -> None:
        spans = sorted(((low, high, index) for index, (_n, _d, ranges) in enumerate(units)
                        for low, high in ranges if high > low), key=lambda span: (span[0], span[2]))
        self.lows = [span[0] for span in spans]
        self.spans = spans
        # The furthest end of any span up to each position, to stop the search early.
        reach, furthest = [], -1
        for _low, high, _index in spans:
            furthest = max(furthest, high)
            reach.append(furthest)
        self.reach = reach

    def units_at(self, addresses: list[int]) -> list[int | None]:
        """unit_at of each address; where no two spans overlap (as compile
        units do not), one binary search each."""
        lows, spans = self.lows, self.spans
        if not all(map(le, (high for _l, high, _i in spans[:-1]), lows[1:])):
            return [self.unit_at(address) for address in addresses]
        positions = list(map(bisect_right, repeat(lows), addresses))
        return [spans[p - 1][2] if p and address < spans[p - 1][1] else None
                for p, address in zip(positions, addresses)]

    def unit_at(self, address: int) -> int | None:
        i = bisect_right(self.lows, address) - 1
        best = None
        while i >= 0 and self.reach[i] > address:
            low, high, index = self.spans[i]
            if low <= address < high and (best is None or index < best):
                best = index
            i -= 1
        return best


def assign_sources(symbols: Sequence[SymbolRecord],
                   units: Sequence[tuple[str | None, str | None, Sequence[tuple[int, int]]]],
                   variables: Sequence[tuple[str, int, int]], *, thumb: bool) -> str | None:
    """Gives each symbol its source file (`source`, a full path): a function
    the compile unit whose ranges hold its address (`thumb`: bit 0 of a
    function address cleared first), a data object the unit whose variable
    sits at its address; any other symbol, and any the units do not cover,
    its object file (`archive(member)` or the object file, as the map or the
    image's STT_FILE names it).  Returns the folder of the build's own
    sources: what the compilation folder shared by most units and the units
    compiled there have in common ("" when their paths are relative), or None
    without units."""
    paths = [unit_path(name, comp_dir) for name, comp_dir, _ranges in units]
    count = len(paths)
    # The first variable at an address wins: reversed, so that earlier ones overwrite later ones.
    at = {address: paths[owner] for _name, address, owner in reversed(variables) if 0 <= owner < count}
    kinds = list(map(_KIND, symbols))
    addresses = list(map(_ADDRESS, symbols))
    found: list[str | None] = [None] * len(symbols)
    if paths:
        mask = ~1 if thumb else ~0
        functions = [i for i, (kind, address) in enumerate(zip(kinds, addresses))
                     if kind == "function" and address is not None]
        units_found = _Ranges(units).units_at([addresses[i] & mask for i in functions])
        for i, unit in zip(functions, units_found):
            if unit is not None:
                found[i] = paths[unit]
        get = at.get
        for i in (i for i, (kind, address) in enumerate(zip(kinds, addresses))
                  if kind != "function" and address is not None):
            found[i] = get(addresses[i])
    for symbol, path in zip(symbols, found):
        symbol.source = path if path is not None else (symbol.source or object_origin(symbol))
    return source_root(units, paths)


def source_root(units: Sequence[tuple[str | None, str | None, Sequence[tuple[int, int]]]],
                paths: Sequence[str | None]) -> str | None:
    """The common folder of the compilation folder most units share and of
    the units compiled there; "" when that folder is relative (a build that
    maps its folder to "." with -ffile-prefix-map), None without units."""
    if not units:
        return None
    folders = Counter(posixpath.normpath(comp_dir) if comp_dir else "." for _name, comp_dir, _ranges in units)
    main = folders.most_common(1)[0][0]
    if not main.startswith("/"):
        return ""
    own = [posixpath.dirname(path) for (_n, comp_dir, _r), path in zip(units, paths)
           if path is not None and path.startswith("/")
           and (posixpath.normpath(comp_dir) if comp_dir else ".") == main]
    return common_folder([main, *own])


def common_folder(paths: Sequence[str]) -> str:
    """The deepest folder that holds every absolute path in `paths` ("/" at the top)."""
    split = [p.rstrip("/").split("/") for p in paths]
    common: list[str] = []
    for parts in zip(*split):
        if all(part == parts[0] for part in parts):
            common.append(parts[0])
        else:
            break
    return "/".join(common) or "/"
