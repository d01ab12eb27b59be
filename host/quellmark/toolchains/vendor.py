"""IAR ILINK and Arm armlink maps: the native scanner's records, and what the
two interpretations (quellmark.toolchains.iar, .armlink) share.  The rules
are in docs/counting-rules.md ("IAR ILINK and armlink maps").

Counting comes from the placement rows (IAR) and the memory-map rows
(armlink) only; the summaries the linkers print (MODULE SUMMARY, Image
component sizes, the closing totals) are kept for comparison, never counted.
"""

from __future__ import annotations

import bisect
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any, NamedTuple

from quellmark.toolchains import _readers
from quellmark.toolchains.records import BuildRecords, RegionRecord, SymbolRecord

FORMATS = ("iar-ilink", "armlink")


class Region(NamedTuple):
    name: str
    level: int              # armlink: 0 load region, 1 execution region; IAR: 0
    base: int
    size: int | None        # as printed in the header (armlink)
    max: int                # IAR: the range's length; armlink: Max
    load_base: int | None
    compressed: int | None  # armlink: COMPRESSED[...]
    attributes: str
    line: int


class Group(NamedTuple):
    name: str
    part: int
    parts: int
    size: int | None
    end: int | None
    end_size: int | None
    region: int
    first: int
    end_row: int
    line: int


class Row(NamedTuple):
    section: str
    kind: str     # IAR: "ro code", "const", "inited", "zero", "uninit" or ""; armlink: Code, Data, Zero, PAD
    attr: str     # armlink: RO or RW
    object: str
    address: int
    size: int
    load_address: int | None
    compressed: bool
    indent: int
    group: int
    line: int


class Symbol(NamedTuple):
    name: str
    type: str
    object: str
    value: int
    size: int | None
    local: bool
    line: int


class Summary(NamedTuple):
    group: str
    name: str
    values: tuple[int | None, ...]
    line: int


@dataclass
class VendorMap:
    source: str
    format: str  # "iar-ilink" or "armlink"
    tool: str
    entry: int | None
    regions: list[Region]
    groups: list[Group]
    rows: list[Row]
    symbols: list[Symbol]
    summary: list[Summary]
    inits: list[tuple[str, int | None, int | None, int]]  # IAR INIT TABLE: kind, source size, destination size, line
    ranges: list[tuple[int, bool, int, int]]              # IAR: init index, is source, address, size
    legend: dict[int, str]
    totals: dict[str, int]  # the closing lines, blanks collapsed: "readonly code memory", "Total RO Size"
    lines: int = 0
    skipped: int = 0
    first_skipped: int = 0
    facts: dict[str, Any] = field(default_factory=dict)


def read(data: bytes, source: str) -> VendorMap:
    (fmt, tool, entry, regions, groups, rows, symbols, summary, inits, ranges, legend, totals,
     lines, skipped, first_skipped) = _readers.read_vendor_map(data, source)
    return VendorMap(
        source=source, format=fmt, tool=" ".join(tool.split("  ")[0].split()), entry=entry,
        regions=[Region(*r) for r in regions], groups=[Group(*g) for g in groups], rows=[Row(*r) for r in rows],
        symbols=[Symbol(*s) for s in symbols], summary=[Summary(*s) for s in summary], inits=inits, ranges=ranges,
        legend=dict(legend), totals={" ".join(name.split()): value for name, value, _line in totals},
        lines=lines, skipped=skipped, first_skipped=first_skipped)


def records(vmap: VendorMap, *, regions: Sequence[RegionRecord] | None = None) -> BuildRecords:
    """The build records of an IAR or armlink map on its own."""
    if vmap.format == "iar-ilink":
        from quellmark.toolchains import iar
        return iar.records(vmap)
    from quellmark.toolchains import armlink
    return armlink.records(vmap)


def spans(vmap: VendorMap) -> list[tuple[str, int, int]]:
    """(name, address, size) of what the map places, for the same-link check."""
    if vmap.format == "iar-ilink":
        from quellmark.toolchains import iar
        return iar.spans(vmap)
    from quellmark.toolchains import armlink
    return armlink.spans(vmap)


def ignored_ranges(vmap: VendorMap) -> list[tuple[int, int]]:
    """Ranges an ELF section may fill that the map's spans leave out (IAR's initialiser images)."""
    if vmap.format == "iar-ilink":
        from quellmark.toolchains import iar
        return iar.initialiser_ranges(vmap)
    return []


def demangled(name: str) -> str:
    return _readers.demangle(name) or name if name.startswith("_Z") else name


class SymbolIndex:
    """Sized symbols of the map's own list by address, to name the rows they fall in."""

    def __init__(self, entries: list[tuple[int, int, str]]) -> None:
        entries.sort()
        self._starts = [e[0] for e in entries]
        self._entries = entries

    def within(self, address: int, size: int) -> list[str]:
        i = bisect.bisect_left(self._starts, address)
        out = []
        while i < len(self._entries) and self._entries[i][0] < address + size:
            start, length, name = self._entries[i]
            if start + length <= address + size:
                out.append(name)
            i += 1
        return out


def attribute(build: BuildRecords, vmap: VendorMap, *, thumb: bool) -> int:
    """Gives each symbol of `build` (from the ELF image) the object file and
    archive of the map row whose address range holds it.  Returns how many
    symbols were attributed."""
    owners = owner_ranges(vmap)
    starts = [start for start, _end, _obj, _archive in owners]
    found = 0
    for symbol in build.symbols:
        if symbol.address is None:
            continue
        address = symbol.address & ~1 if thumb and symbol.kind == "function" else symbol.address
        i = bisect.bisect_right(starts, address) - 1
        if i >= 0 and address < owners[i][1] and owners[i][2] is not None:
            symbol.object_file, symbol.archive = owners[i][2], owners[i][3]
            found += 1
    return found


def owner_ranges(vmap: VendorMap) -> list[tuple[int, int, str | None, str | None]]:
    if vmap.format == "iar-ilink":
        from quellmark.toolchains import iar
        out = iar.owner_ranges(vmap)
    else:
        from quellmark.toolchains import armlink
        out = armlink.owner_ranges(vmap)
    out.sort()
    return out


def symbol_record(name: str, size: int, address: int, section: str, obj: str | None, archive: str | None,
                  code: bool, raw: str | None = None) -> SymbolRecord:
    return SymbolRecord(name=demangled(name), raw_name=raw or name, size=size, address=address, section=section,
                        object_file=obj, archive=archive, kind="function" if code else "object")
