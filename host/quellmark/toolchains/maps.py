"""GNU ld and lld map files into the format-neutral records, alone or joined
with the ELF image of the same link.  The native scanner turns the bytes into
records; this applies the counting rules of docs/counting-rules.md.

A map carries no section types, so on its own a section is taken to have no
load image (zero-filled) when everything placed in it is zero-initialised
input, COMMON or fill; debug and other non-allocated sections are left out.
Beside an ELF image the map only attributes: each ELF symbol gets the object
file and archive of the input section whose address range holds it.
"""

from __future__ import annotations

import bisect
from collections.abc import Sequence
from dataclasses import dataclass, field

from quellmark.toolchains import _readers
from quellmark.toolchains.records import BuildRecords, RegionRecord, SectionRecord, SymbolRecord, unique_names

KIND_SECTION, KIND_FILL, KIND_DATA = 0, 1, 2

_GNU_TITLES = (b"Archive member included", b"Allocating common symbols", b"Discarded input sections",
               b"There are no discarded input sections", b"Memory Configuration",
               b"Linker script and memory map")

# Output sections that are never loaded onto the target.
_NON_ALLOCATED_PREFIXES = (".debug", ".zdebug", ".stab", ".comment", ".symtab", ".strtab", ".shstrtab",
                           ".gnu.attributes", ".GCC.command.line", ".note.GNU-stack", ".gnu_debuglink",
                           ".gnu_debugaltlink", ".line", ".mdebug", ".pdr", ".ident")
# Input sections whose bytes are zero (or left alone) at start-up: the first
# dot-separated part of the name starts with one of these, or one of its
# `_`-separated words does (`.ccm_bss`, `.bss_dtcm`).
_ZERO_WORDS = ("bss", "sbss", "tbss", "noinit")
_SYMBOL_PREFIXES = (".text.", ".rodata.", ".data.", ".bss.")
_CODE_PREFIXES = (".text", ".init", ".fini", ".glue_7", ".vectors", ".isr_vector", ".iplt", ".plt")


def is_map(data: bytes) -> bool:
    """Whether `data` looks like a GNU ld or lld map (by its first line)."""
    for line in data[:4096].splitlines()[:8]:
        text = line.rstrip()
        if not text:
            continue
        if text.startswith(_GNU_TITLES):
            return True
        words = text.split()
        return (words[:1] in ([b"VMA"], [b"Address"]) and b"Out" in words and b"In" in words
                and b"Symbol" in words)
    return False


@dataclass(slots=True)
class MapInput:
    name: str
    object: str | None  # "file", "archive(member)" or a linker-made input
    address: int
    size: int            # bytes it occupies alone (overlap with the next input, as merged strings have, removed)
    kind: int
    symbols: list[tuple[str, int]]


@dataclass(slots=True)
class MapSection:
    name: str
    address: int | None
    size: int
    load_address: int | None  # as printed; lld prints one for every section
    inputs: list[MapInput]
    line: int

    @property
    def zero_filled(self) -> bool:
        """No load image: all its contents are zero-initialised inputs or fill."""
        for item in self.inputs:
            if item.kind == KIND_DATA:
                return False
            if item.kind == KIND_SECTION and item.size and not is_zero_input(item.name):
                return False
        return True

    @property
    def executable(self) -> bool:
        return self.name.startswith(_CODE_PREFIXES) or any(
            i.kind == KIND_SECTION and i.size and i.name.startswith(_CODE_PREFIXES) for i in self.inputs)


@dataclass
class LinkerMap:
    source: str
    format: str  # "gnu-ld" or "lld"
    target: str | None
    regions: list[RegionRecord] | None  # the memory configuration (GNU ld), else None
    sections: list[MapSection]
    commons: dict[tuple[str, str | None], int] = field(default_factory=dict)  # (symbol, object) -> size
    lines: int = 0
    skipped: int = 0
    first_skipped: int = 0


def is_zero_input(name: str) -> bool:
    if name == "COMMON":
        return True
    first = name.lstrip(".").split(".", 1)[0]
    return first.startswith(_ZERO_WORDS) or any(word.startswith(_ZERO_WORDS) for word in first.split("_")[1:])


def is_non_allocated(name: str) -> bool:
    return name.startswith(_NON_ALLOCATED_PREFIXES) or name.endswith(".attributes")


def split_object(obj: str | None) -> tuple[str | None, str | None]:
    """(object file, archive) of an input's file: "lib.a(member.o)" names both."""
    if obj is None or obj.startswith("<") or obj == "linker stubs":
        return None, None
    if obj.endswith(")"):
        open_at = obj.rfind("(")
        if open_at > 0:
            return obj[open_at + 1:-1], obj[:open_at]
    return obj, None


def read(data: bytes, source: str) -> LinkerMap:
    """The map in `data`, from the native scanner's records."""
    (fmt, target, regions, outputs, inputs, symbols, _discarded, _members, commons,
     lines, skipped, first_skipped) = _readers.read_map(data, source)
    sections = []
    for name, address, size, load_address, first, end, line in outputs:
        items = []
        covered = address if address is not None else 0
        stop = covered + size
        for in_name, obj, in_addr, in_size, kind, first_sym, end_sym, _line in inputs[first:end]:
            # Merged sections (strings, attributes) print each input at its own
            # size although later inputs overlap earlier ones: count each byte once.
            start = max(in_addr, covered)
            alone = max(0, min(in_addr + in_size, stop) - start) if address is not None else in_size
            covered = max(covered, start + alone)
            items.append(MapInput(in_name, obj, in_addr, alone, kind, symbols[first_sym:end_sym]))
        sections.append(MapSection(name, address, size, load_address, items, line))
    return LinkerMap(
        source=source, format=fmt, target=target,
        regions=[RegionRecord(name=n, origin=o, length=ln, attributes=a or None) for n, o, ln, a in regions]
        if fmt == "gnu-ld" else None,
        sections=sections,
        commons={(name, obj): size for name, size, obj in commons},
        lines=lines, skipped=skipped, first_skipped=first_skipped)


def _inside(regions: Sequence[RegionRecord], address: int) -> bool:
    return any(r.origin <= address < r.origin + r.length for r in regions)


def allocated(linker_map: LinkerMap, regions: Sequence[RegionRecord] | None) -> list[MapSection]:
    """The sections that take target memory: placed, with bytes, not debug or
    other non-allocated output, not /DISCARD/, and not at address 0 outside
    every known region (where a linker puts what it does not load)."""
    kept = []
    for s in linker_map.sections:
        if s.address is None or s.size == 0 or s.name == "/DISCARD/" or is_non_allocated(s.name):
            continue
        if s.address == 0 and regions and not _inside(regions, 0):
            continue
        kept.append(s)
    return kept


def records(linker_map: LinkerMap, *, regions: Sequence[RegionRecord] | None = None) -> BuildRecords:
    """The build records of a map on its own.  `regions` (a regions file)
    decide what lies outside every region; else the map's own configuration."""
    chosen = regions if regions is not None else linker_map.regions
    sections = allocated(linker_map, chosen)
    names = unique_names([s.name for s in sections], [s.line for s in sections])
    out = BuildRecords(source=linker_map.source, regions=linker_map.regions, toolchain=_toolchain(linker_map),
                       facts={"map_format": linker_map.format, "target": linker_map.target})
    for name, s in zip(names, sections):
        assert s.address is not None
        load = None if s.zero_filled else (s.load_address if s.load_address is not None else s.address)
        out.sections.append(SectionRecord(name=name, address=s.address, size=s.size, load_address=load,
                                          executable=s.executable))
        for item in s.inputs:
            if item.kind == KIND_SECTION and item.size:
                out.symbols.extend(_input_symbols(item, name, linker_map.commons))
    return out


def _input_symbols(item: MapInput, section: str, commons: dict[tuple[str, str | None], int]) -> list[SymbolRecord]:
    obj, archive = split_object(item.object)
    kind = "function" if item.name.startswith(".text") else "object"

    def entry(name: str, size: int, address: int) -> SymbolRecord:
        return SymbolRecord(name=name, raw_name=name, size=size, address=address, section=section,
                            object_file=obj, archive=archive, kind=kind)

    if item.name == "COMMON" and len(item.symbols) > 1:
        # GNU ld puts an object's common symbols into one input; its common
        # table has each one's size.
        sizes = [commons.get((name, item.object)) for name, _ in item.symbols]
        if all(size is not None for size in sizes) and sum(sizes) <= item.size:  # type: ignore[arg-type]
            return [entry(name, size, address) for (name, address), size in zip(item.symbols, sizes)]  # type: ignore[misc]
    if len(item.symbols) == 1:
        return [entry(item.symbols[0][0], item.size, item.address)]
    raw = item.name
    for prefix in _SYMBOL_PREFIXES:
        if raw.startswith(prefix) and len(raw) > len(prefix):
            raw = raw[len(prefix):]
            break
    # GNU ld lists global symbols only: a static C++ object shows in its input-section name, mangled.
    symbol = entry(_readers.demangle(raw) or raw, item.size, item.address)
    symbol.raw_name = raw
    return [symbol]


def _toolchain(linker_map: LinkerMap) -> str:
    return "GNU ld" if linker_map.format == "gnu-ld" else "LLVM lld"


class _InputIndex:
    """The input sections of a map by address, for finding the one that holds a symbol."""

    def __init__(self, sections: Sequence[MapSection]) -> None:
        spans = sorted(((i.address, i.address + i.size, i.object) for s in sections for i in s.inputs
                        if i.kind == KIND_SECTION and i.size), key=lambda span: span[0])
        self._starts = [span[0] for span in spans]
        self._spans = spans

    def object_at(self, address: int) -> str | None:
        at = bisect.bisect_right(self._starts, address) - 1
        if at >= 0:
            start, end, obj = self._spans[at]
            if start <= address < end:
                return obj
        return None


def attribute(build: BuildRecords, linker_map: LinkerMap, *, thumb: bool) -> int:
    """Gives each symbol of `build` (from an ELF image) the object file and
    archive of the map's input section that holds its address; `thumb` clears
    bit 0 of function addresses first (ARM marks Thumb code so).  Returns how
    many symbols were attributed."""
    by_section: dict[str, _InputIndex] = {}
    for s in linker_map.sections:
        if s.address is not None and s.name not in by_section:
            by_section[s.name] = _InputIndex([s])
    everywhere = _InputIndex([s for s in linker_map.sections if s.address is not None])
    found = 0
    for symbol in build.symbols:
        if symbol.address is None:
            continue
        address = symbol.address & ~1 if thumb and symbol.kind == "function" else symbol.address
        index = by_section.get(symbol.section or "")
        obj = index.object_at(address) if index is not None else None
        if obj is None:
            obj = everywhere.object_at(address)
        if obj is None:
            continue
        object_file, archive = split_object(obj)
        if object_file is None:
            continue
        symbol.object_file, symbol.archive = object_file, archive
        found += 1
    return found
