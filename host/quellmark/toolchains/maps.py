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

from bisect import bisect_left, bisect_right
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any, NamedTuple

from quellmark.toolchains import _readers
from quellmark.toolchains.records import (INFERENCE_GAP, BuildRecords, RegionRecord, SectionRecord, SymbolRecord,
                                          unique_names)

KIND_SECTION, KIND_FILL, KIND_DATA = 0, 1, 2

# Output sections that are never loaded onto the target: by prefix, by name, and `*.attributes`.
_NON_ALLOCATED_PREFIXES = (".debug", ".zdebug", ".stab", ".mdebug", ".comment")
_NON_ALLOCATED_NAMES = frozenset((".symtab", ".strtab", ".shstrtab", ".gnu.attributes", ".GCC.command.line",
                                  ".note.GNU-stack", ".gnu_debuglink", ".gnu_debugaltlink", ".line", ".pdr",
                                  ".ident"))
# Input sections whose bytes are zero (or left alone) at start-up: the first
# dot-separated part of the name starts with one of these, or one of its
# `_`-separated words does (`.ccm_bss`, `.bss_dtcm`).
_ZERO_WORDS = ("bss", "sbss", "tbss", "noinit", "scommon")
_SYMBOL_PREFIXES = (".text.", ".rodata.", ".data.", ".bss.")
_CODE_PREFIXES = (".text", ".init", ".fini", ".glue_7", ".vectors", ".isr_vector", ".iplt", ".plt")


def is_map(data: bytes) -> bool:
    """Whether `data` looks like a GNU ld or lld map (by its first lines)."""
    return _readers.map_format(data) is not None


class MapInput(NamedTuple):
    name: str
    file: str | None     # as printed: "file", "archive(member)", "<internal>", "linker stubs"
    object: str | None   # the object file ("member" of an archive); None for linker-made inputs
    archive: str | None
    address: int
    size: int            # the bytes it occupies alone (merged inputs overlap: each byte counts once)
    kind: int            # KIND_SECTION, KIND_FILL or KIND_DATA
    symbols: list[tuple[str, int]]  # (name, address) of the symbol lines under it


@dataclass(slots=True)
class MapSection:
    name: str
    address: int | None
    size: int
    load_address: int | None  # as printed; lld prints one for every section
    first: int                # its inputs: first..end of the map's input columns
    end: int
    line: int
    owner: LinkerMap = field(repr=False)

    @property
    def inputs(self) -> list[MapInput]:
        return [self.owner.input(i) for i in range(self.first, self.end)]

    def _contents(self) -> Iterator[tuple[int, str]]:
        """(kind, name) of its input sections and data statements (not fill).
        Empty input sections count too: the linker gives an output section
        the flags of all its inputs, so an empty `.data` makes it loaded."""
        kinds, names = self.owner.kinds, self.owner.columns[0]
        for i in range(self.first, self.end):
            if kinds[i] != KIND_FILL:
                yield kinds[i], names[i]

    @property
    def zero_filled(self) -> bool:
        """No load image: all its contents are zero-initialised inputs or fill."""
        return all(kind == KIND_SECTION and is_zero_input(name) for kind, name in self._contents())

    @property
    def has_fill(self) -> bool:
        return any(self.owner.kinds[i] == KIND_FILL for i in range(self.first, self.end))

    @property
    def executable(self) -> bool:
        sizes = self.owner.sizes
        return self.name.startswith(_CODE_PREFIXES) or any(
            self.owner.kinds[i] == KIND_SECTION and sizes[i] and self.owner.columns[0][i].startswith(_CODE_PREFIXES)
            for i in range(self.first, self.end))


@dataclass
class LinkerMap:
    source: str
    format: str  # "gnu-ld" or "lld"
    target: str | None
    regions: list[RegionRecord] | None  # the memory configuration (GNU ld), else None
    columns: Any  # the input columns of _readers.read_map
    symbol_columns: Any
    sections: list[MapSection] = field(default_factory=list)
    # (symbol, object file, archive) -> size, from "Allocating common symbols"
    commons: dict[tuple[str, str | None, str | None], int] = field(default_factory=dict)
    lines: int = 0
    skipped: int = 0
    first_skipped: int = 0
    output_line: int = 0  # GNU ld: the line of OUTPUT(...); the sections after it are orphans placed late

    def __post_init__(self) -> None:
        self.addresses = memoryview(self.columns[4]).cast("Q")
        self.sizes = memoryview(self.columns[5]).cast("Q")
        self.kinds = self.columns[6]
        self.symbol_starts = memoryview(self.columns[7]).cast("I")
        self.symbol_addresses = memoryview(self.symbol_columns[1]).cast("Q")

    def input(self, i: int) -> MapInput:
        names, files, objects, archives = self.columns[:4]
        first, end = self.symbol_starts[i], self.symbol_starts[i + 1]
        symbols = list(zip(self.symbol_columns[0][first:end], self.symbol_addresses[first:end]))
        return MapInput(names[i], files[i], objects[i], archives[i], self.addresses[i], self.sizes[i],
                        self.kinds[i], symbols)


def is_zero_input(name: str) -> bool:
    if name == "COMMON":
        return True
    first = name.lstrip(".").split(".", 1)[0]
    return first.startswith(_ZERO_WORDS) or any(word.startswith(_ZERO_WORDS) for word in first.split("_")[1:])


def is_non_allocated(name: str) -> bool:
    return name.startswith(_NON_ALLOCATED_PREFIXES) or name in _NON_ALLOCATED_NAMES or name.endswith(".attributes")


def read(data: bytes, source: str) -> LinkerMap:
    """The map in `data`, from the native scanner's records."""
    (fmt, target, regions, outputs, inputs, symbols, _discarded, _members, commons,
     lines, skipped, first_skipped, output_line) = _readers.read_map(data, source)
    linker_map = LinkerMap(
        source=source, format=fmt, target=target,
        # A GNU ld map of a script without MEMORY states no regions (only *default*).
        regions=[RegionRecord(name=n, origin=o, length=ln, attributes=a or None) for n, o, ln, a in regions]
        if fmt == "gnu-ld" and regions else None,
        columns=inputs, symbol_columns=symbols,
        commons={(name, obj, archive): size for name, size, obj, archive in commons},
        lines=lines, skipped=skipped, first_skipped=first_skipped, output_line=output_line)
    linker_map.sections = [MapSection(name, address, size, load_address, first, end, line, linker_map)
                           for name, address, size, load_address, first, end, line in outputs]
    return linker_map


def _inside(regions: Sequence[RegionRecord], address: int) -> bool:
    return any(r.origin <= address < r.origin + r.length for r in regions)


def _region_index(regions: Sequence[RegionRecord] | None) -> Callable[[int], int | None]:
    """The index of the region holding an address (the first by origin), by bisection."""
    ordered = sorted(((r.origin, r.origin + r.length, k) for k, r in enumerate(regions or ()) if r.length > 0))
    origins = [start for start, _end, _k in ordered]
    reach: list[int] = []  # the furthest end up to each region (regions a map states may overlap)
    for _start, end, _k in ordered:
        reach.append(max(end, reach[-1] if reach else end))

    def find(address: int) -> int | None:
        j = bisect_right(origins, address) - 1
        found = None
        while j >= 0 and reach[j] > address:
            if address < ordered[j][1]:
                found = ordered[j][2]  # walking down: the last found is the first by origin
            j -= 1
        return found

    return find


def allocated(linker_map: LinkerMap, regions: Sequence[RegionRecord] | None) -> list[MapSection]:
    """The sections that take target memory: placed, with bytes, not debug or
    other non-allocated output, not /DISCARD/, and not where a linker puts
    what it does not load: at address 0 outside every known region; with no
    regions known, at address 0 after sections placed elsewhere unless it is
    code (lld lists its non-allocated sections last, at 0).  GNU ld prints
    orphans after OUTPUT(...): one of those is kept when it (its run address
    or its load image) lies in a region and it shares no address with a
    section kept before it (ld places what it does not allocate at 0, over
    the vectors)."""
    kept: list[MapSection] = []
    before: tuple[list[int], list[int]] | None = None  # kept before OUTPUT(...): starts, and reach up to each
    placed_elsewhere = False
    for s in linker_map.sections:
        if s.address is None or s.size == 0 or s.name == "/DISCARD/" or is_non_allocated(s.name):
            continue
        if linker_map.output_line and s.line > linker_map.output_line:
            if before is None:
                before = _spans(kept)
            lma = s.load_address if s.load_address is not None else s.address
            if not regions or not (_inside(regions, s.address) or _inside(regions, lma)) or \
                    _overlaps(before, s.address, s.address + s.size):
                continue
        elif s.address == 0 and regions and not _inside(regions, 0):
            continue
        elif s.address == 0 and not regions and placed_elsewhere and not s.executable:
            continue
        placed_elsewhere = placed_elsewhere or s.address != 0
        kept.append(s)
    return kept


def _spans(sections: Sequence[MapSection]) -> tuple[list[int], list[int]]:
    """The sections' starts in order, and the furthest end among those up to each."""
    spans = sorted((s.address or 0, (s.address or 0) + s.size) for s in sections)
    reach: list[int] = []
    for _start, end in spans:
        reach.append(max(end, reach[-1]) if reach else end)
    return [start for start, _end in spans], reach


def _overlaps(spans: tuple[list[int], list[int]], start: int, end: int) -> bool:
    starts, reach = spans
    j = bisect_left(starts, end) - 1  # the last section starting before `end`
    return j >= 0 and reach[j] > start


def _named_zero(name: str) -> bool:
    """The last resort: `bss`, `noinit` or `noload` anywhere in the name
    (`.ccmbss`, `.dtcm_noinit`), or `heap` or `stack` as a word of it."""
    lower = name.lower()
    if "bss" in lower or "noinit" in lower or "noload" in lower:
        return True
    words = lower.replace(".", "_").replace("-", "_").split("_")
    return "heap" in words or "stack" in words


def _covered(s: MapSection) -> int:
    sizes = s.owner.sizes
    return sum(sizes[i] for i in range(s.first, s.end))


class _Decided(NamedTuple):
    load: list[int | None]     # per section: the load address of its image, or None
    facts: list[bool]          # per section: its flash copy follows from the map's structure, not a name
    by_name: list[str]         # sections loaded elsewhere whose image was decided by their names
    short: list[str]           # sections whose inputs cover less than their size


def _load_images(sections: Sequence[MapSection], regions: Sequence[RegionRecord] | None) -> _Decided:
    """Which sections have a load image, by structure before names.  A
    section loaded elsewhere (load address printed, not its run address)
    takes room in the load image exactly when the next section loaded in the
    same region (at or above its load address) starts past it: GNU ld gives
    NOLOAD sections a load address but no image.  Where no later section
    tells, and for sections loaded where they run, the contents decide (a data
    statement loads; zero-initialised inputs and fill only do not) and then
    the name (`bss`, `noinit`, `noload` anywhere in it).  The decision is a
    fact (`facts`) for a section loaded where it runs (no flash copy,
    whatever it holds), one with a data statement, and one a later section
    tells of; only the rest rest on names."""
    find = _region_index(regions)
    lmas = [s.load_address if s.load_address is not None else (s.address or 0) for s in sections]
    groups: dict[Any, list[int]] = {}
    key: list[Any] = []
    for i, lma in enumerate(lmas):
        region = find(lma) if regions else None
        key.append(region)
        groups.setdefault(region, []).append(i)
    position = {i: k for members in groups.values() for k, i in enumerate(members)}
    load: list[int | None] = []
    facts: list[bool] = []
    by_name: list[str] = []
    short: list[str] = []
    for i, s in enumerate(sections):
        lma = lmas[i]
        assert s.address is not None and lma is not None
        contents = list(s._contents())
        if _covered(s) < s.size:
            short.append(f"{s.name} (line {s.line})")
        if any(kind == KIND_DATA for kind, _name in contents):
            load.append(lma)
            facts.append(True)
            continue
        told: bool | None = None
        if lma != s.address:
            members = groups[key[i]]
            for k in range(position[i] + 1, len(members)):
                later = lmas[members[k]]
                assert later is not None
                if key[i] is None and later - (lma + s.size) > INFERENCE_GAP:
                    continue  # no regions known: only a section loaded close by tells
                if later >= lma:
                    told = later >= lma + s.size
                    break
        facts.append(told is not None or lma == s.address)
        if told is None:
            if contents:
                zero = s.zero_filled or _named_zero(s.name)
                named = zero
            elif s.has_fill:
                zero, named = True, False  # only fill: a reservation such as a heap or stack
            else:
                zero = named = _named_zero(s.name)  # nothing listed: only the name can say
            if lma != s.address and named:
                by_name.append(s.name)
            told = not zero
        load.append(lma if told else None)
    return _Decided(load, facts, by_name, short)


def _shared_run_bytes(sections: Sequence[MapSection], load: list[int | None],
                      out: list[tuple[int, int, int | None]], overlapping: set[int]) -> list[str]:
    """Output sections that share run addresses (COPY or INFO sections, reused
    addresses) count those bytes once, for the first by address and map
    order; `out` gets each one's (address, size, load address) to count.  An
    OVERLAY member loaded elsewhere keeps its image, which counts where it is
    stored (its record runs at the image), unless its name marks a reservation
    (`heap`, `stack`, `bss`: GNU ld moves the load address past COPY sections
    too).  Returns "name (with other)" for each section that lost bytes;
    `overlapping` gets the indices of both sides of each overlap."""
    order = sorted(range(len(sections)), key=lambda i: (sections[i].address, i))
    reach, reacher, reacher_index = -1, "", -1
    shared: list[str] = []
    for i in order:
        s = sections[i]
        assert s.address is not None
        start, end = s.address, s.address + s.size
        if start < reach:
            shared.append(f"{s.name} (with {reacher})")
            overlapping.update((i, reacher_index))
            image = load[i]
            if image is not None and image != start and not _named_zero(s.name):
                out[i] = (image, s.size, image)  # an overlay: its own image in flash
            elif end <= reach:
                out[i] = (start, 0, None)
            else:
                cut = reach - start
                out[i] = (reach, end - reach, None if image is None else image + cut)
        if end > reach:
            reach, reacher, reacher_index = end, s.name, i
    return shared


def records(linker_map: LinkerMap, *, regions: Sequence[RegionRecord] | None = None,
            note: Callable[[str], None] | None = None) -> BuildRecords:
    """The build records of a map on its own.  `regions` (a regions file)
    decide what lies outside every region; else the map's own configuration.
    `note` hears of decisions a name made, of sections that share addresses
    and of sections whose input lines fall short of their size."""
    chosen = regions if regions is not None else linker_map.regions
    sections = allocated(linker_map, chosen)
    names = unique_names([s.name for s in sections], [s.line for s in sections])
    out = BuildRecords(source=linker_map.source, regions=linker_map.regions, toolchain=_toolchain(linker_map),
                       facts={"map_format": linker_map.format, "target": linker_map.target}, input_kind="map")
    decided = _load_images(sections, chosen)
    placed: list[tuple[int, int, int | None]] = [(s.address or 0, s.size, decided.load[i])
                                                 for i, s in enumerate(sections)]
    overlapping: set[int] = set()
    shared = _shared_run_bytes(sections, decided.load, placed, overlapping)
    for i, (name, s, (address, size, load)) in enumerate(zip(names, sections, placed)):
        if size == 0:
            continue
        # Sections that share run bytes (a COPY section moves the load address
        # past itself too, so it tells nothing of the one it overlaps) keep
        # the name rules for their flash copy.
        fact = decided.facts[i] and i not in overlapping
        out.sections.append(SectionRecord(name=name, address=address, size=size, load_address=load,
                                          executable=s.executable, load_fact=fact))
    _map_symbols(linker_map, [(name, s) for name, s, (_a, size, _l) in zip(names, sections, placed) if size],
                 out.symbols)
    if note is not None:
        source = linker_map.source
        if decided.by_name:
            note(f"{source}: {len(decided.by_name)} section(s) taken as not loaded by their names alone (no later "
                 f"section in their load region tells): {_listed(decided.by_name)}")
        if shared:
            note(f"{source}: {len(shared)} section(s) share run addresses with sections before them, whose bytes "
                 f"count once: {_listed(shared)}")
        if decided.short:
            note(f"{source}: {len(decided.short)} section(s) list fewer bytes in their input lines than their size "
                 f"(lines missing or not understood); their own size and load address count: "
                 f"{_listed(decided.short)}")
    return out


def _listed(names: Sequence[str]) -> str:
    text = ", ".join(names[:5])
    return text + (f" and {len(names) - 5} more" if len(names) > 5 else "")


def _map_symbols(linker_map: LinkerMap, sections: list[tuple[str, MapSection]], out: list[SymbolRecord]) -> None:
    """The symbols of the input sections of `sections` (name in the build,
    section), appended to `out`: what _input_symbols makes of each input,
    read straight from the columns (a map has an input per function)."""
    names, _files, objects, archives = linker_map.columns[:4]
    kinds, sizes, addresses = linker_map.kinds, linker_map.sizes.tolist(), linker_map.addresses.tolist()
    starts, symbol_names = linker_map.symbol_starts.tolist(), linker_map.symbol_columns[0]
    add = out.append
    demangle = _readers.demangle
    for section, s in sections:
        for i in range(s.first, s.end):
            size = sizes[i]
            if kinds[i] != KIND_SECTION or not size:
                continue
            name = names[i]
            first, end = starts[i], starts[i + 1]
            if name == "COMMON" and end - first > 1:
                out.extend(_input_symbols(linker_map.input(i), section, linker_map.commons))
                continue
            kind = "function" if name.startswith(".text") else "object"
            if end - first == 1:
                symbol = symbol_names[first]
                # Positional: SymbolRecord(name, raw_name, size, address, section, object_file, archive, kind).
                add(SymbolRecord(symbol, symbol, size, addresses[i], section, objects[i], archives[i], kind))
                continue
            raw = name
            for prefix in _SYMBOL_PREFIXES:
                if raw.startswith(prefix) and len(raw) > len(prefix):
                    raw = raw[len(prefix):]
                    break
            shown = (demangle(raw) or raw) if raw.startswith("_Z") else raw
            add(SymbolRecord(shown, raw, size, addresses[i], section, objects[i], archives[i], kind))


def _input_symbols(item: MapInput, section: str,
                   commons: dict[tuple[str, str | None, str | None], int]) -> list[SymbolRecord]:
    name, _file, obj, archive, address, size, _kind, symbols = item
    kind = "function" if name.startswith(".text") else "object"

    def entry(symbol: str, size: int, address: int) -> SymbolRecord:
        return SymbolRecord(name=symbol, raw_name=symbol, size=size, address=address, section=section,
                            object_file=obj, archive=archive, kind=kind)

    if name == "COMMON" and len(symbols) > 1:
        # GNU ld puts an object's common symbols into one input; its common
        # table has each one's size.
        sizes = [commons.get((symbol, obj, archive)) for symbol, _ in symbols]
        if None not in sizes and sum(sizes) <= size:  # type: ignore[arg-type]
            return [entry(symbol, part, at) for (symbol, at), part in zip(symbols, sizes)]  # type: ignore[arg-type]
    if len(symbols) == 1:
        return [entry(symbols[0][0], size, address)]
    raw = name
    for prefix in _SYMBOL_PREFIXES:
        if raw.startswith(prefix) and len(raw) > len(prefix):
            raw = raw[len(prefix):]
            break
    # GNU ld lists global symbols only: a static C++ object shows in its input-section name, mangled.
    symbol = entry(_readers.demangle(raw) or raw, size, address)
    symbol.raw_name = raw
    return [symbol]


def _toolchain(linker_map: LinkerMap) -> str:
    return "GNU ld" if linker_map.format == "gnu-ld" else "LLVM lld"


def attribute(build: BuildRecords, linker_map: LinkerMap, *, thumb: bool) -> int:
    """Gives each symbol of `build` (from an ELF image) the object file and
    archive of the map's input section that holds its address, looked up in
    the map section of the same name; `thumb` clears bit 0 of function
    addresses first (ARM marks Thumb code so).  Returns how many symbols
    were attributed."""
    by_name: dict[str, MapSection] = {}
    for s in linker_map.sections:
        if s.address is not None:
            by_name.setdefault(s.name, s)
    wanted: dict[str, tuple[list[SymbolRecord], list[int]]] = {}
    for symbol in build.symbols:
        if symbol.address is not None and symbol.section in by_name:
            symbols, addresses = wanted.setdefault(symbol.section, ([], []))
            symbols.append(symbol)
            addresses.append(symbol.address & ~1 if thumb and symbol.kind == "function" else symbol.address)
    objects, archives = linker_map.columns[2], linker_map.columns[3]
    found = 0
    for name, (symbols, addresses) in wanted.items():
        section = by_name[name]
        for symbol, index in zip(symbols, _readers.locate(linker_map.columns, section.first, section.end, addresses)):
            if index >= 0 and objects[index] is not None:
                symbol.object_file, symbol.archive = objects[index], archives[index]
                found += 1
    return found
