"""The format-neutral records every toolchain reader produces, and their
interpretation into the build model (regions, categories, load and execution
regions).  docs/counting-rules.md states the rules this follows.

A reader (ELF, linker map, ...) turns its input into one `BuildRecords`:

- `sections`: the allocated output sections only, each a `SectionRecord` with
  its run address (VMA), size, whether it is executable, and the address of
  its load image (LMA), or None when it has none (NOBITS and zero-filled
  sections).  Names are unique within one build; symbols refer to them.
- `symbols`: `SymbolRecord`s: the name as the user reads it (demangled), the
  raw name from the file, size, address, the section that holds it, and the
  object file and archive when the input says.
- `regions`: the memory configuration the input itself states (a GNU ld map
  does), as `RegionRecord`s, or None when it states none (an ELF file).
- `target_name`, `toolchain`, and `facts` (a dict of what the file says about
  the target, for display only).

`interpret(records, regions=...)` does the rest, identically for every
format: regions come from the regions file when given, else from the input's
own memory configuration, else they are inferred from the section addresses.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

from quellmark.domain import MemoryRegion, MemoryRegionCategory, PlacedSymbol, SectionPlacement, SymbolEntry
from quellmark.toolchains.base import NormalizedBuildModel

# A new inferred region starts wherever the gap to the previous bytes exceeds this.
INFERENCE_GAP = 64 * 1024

C = MemoryRegionCategory

# By name: the first entry whose key the upper-cased region name contains.
NAME_CATEGORIES: tuple[tuple[tuple[str, ...], MemoryRegionCategory], ...] = (
    (("EEPROM",), C.OTHER),
    (("BKP", "BACKUP", "RETAIN"), C.RETENTION),
    (("CCM", "DTCM", "ITCM", "TCM"), C.TCM),
    (("QSPI", "OSPI", "XIP"), C.EXTERNAL_FLASH),
    (("SDRAM", "PSRAM", "HYPERRAM"), C.EXTERNAL_RAM),
    (("FLASH", "ROM", "NVM"), C.FLASH),
    (("RAM",), C.RAM),
)


@dataclass(slots=True)
class SectionRecord:
    name: str
    address: int
    size: int
    load_address: int | None  # None: no load image
    executable: bool = False

    @property
    def has_load_image(self) -> bool:
        return self.load_address is not None


@dataclass(slots=True)
class SymbolRecord:
    name: str
    raw_name: str
    size: int
    address: int | None
    section: str | None
    object_file: str | None = None
    archive: str | None = None
    kind: str = "object"  # "function" or "object"
    binding: int = 1  # as ELF writes it: 0 local, 1 global, 2 weak (a map lists globals)
    source: str | None = None  # the source file's full path, when known
    aliases: tuple[str, ...] = ()  # other names of the same bytes


@dataclass(slots=True)
class RegionRecord:
    name: str
    origin: int
    length: int
    attributes: str | None = None  # as the linker script writes them, e.g. "rx" or "rw!x"
    category: MemoryRegionCategory | None = None  # None: decided by name, attributes, contents


@dataclass
class BuildRecords:
    source: str
    sections: list[SectionRecord] = field(default_factory=list)
    symbols: list[SymbolRecord] = field(default_factory=list)
    regions: list[RegionRecord] | None = None
    target_name: str | None = None
    toolchain: str | None = None
    facts: dict[str, Any] = field(default_factory=dict)
    input_kind: str | None = None  # "elf" or "map"
    debug_info: bool | None = None
    source_root: str | None = None
    load_facts: bool = False  # has_load_image of each section is what the file states


def category_by_name(name: str) -> MemoryRegionCategory | None:
    upper = name.upper()
    for keys, category in NAME_CATEGORIES:
        if any(key in upper for key in keys):
            return category
    return None


def category_by_attributes(attributes: str | None) -> MemoryRegionCategory | None:
    if not attributes:
        return None
    flags = attributes.split("!", 1)[0].lower()
    if "w" in flags:
        return C.RAM
    if "x" in flags or "r" in flags:
        return C.FLASH
    return None


def _holds(origin: int, length: int, address: int) -> bool:
    return origin <= address < origin + length


class _Placement:
    """Which region holds each section's run address and load image."""

    def __init__(self, regions: Sequence[RegionRecord]) -> None:
        # Sorted by origin for the search; ties keep the input order.
        self._regions = sorted(regions, key=lambda r: r.origin)

    def region_of(self, address: int) -> RegionRecord | None:
        for region in self._regions:
            if _holds(region.origin, region.length, address):
                return region
            if region.origin > address:
                break
        return None


def _by_contents(region: RegionRecord, sections: Sequence[SectionRecord], place: _Placement) -> MemoryRegionCategory:
    # Flash when it holds an executable section or another section's load image.
    for s in sections:
        if s.executable and place.region_of(s.address) is region:
            return C.FLASH
        if s.load_address is not None and s.load_address != s.address and place.region_of(s.load_address) is region:
            return C.FLASH
    return C.RAM


def _infer(sections: Sequence[SectionRecord]) -> tuple[list[RegionRecord], dict[int, str], dict[int, str]]:
    """Clusters of section bytes (run and load addresses) split at gaps over
    INFERENCE_GAP; returns the regions and, per section index, the region of
    its run address and of its load image."""
    spans: list[tuple[int, int, bool, int, bool]] = []  # start, end, makes flash, section index, is load image
    for i, s in enumerate(sections):
        spans.append((s.address, s.address + s.size, s.executable, i, False))
        if s.load_address is not None:
            spans.append((s.load_address, s.load_address + s.size, s.load_address != s.address, i, True))
    spans.sort(key=lambda span: (span[0], span[1]))
    clusters: list[list[Any]] = []  # [start, end, flash, members]
    for start, end, flash, index, is_load in spans:
        if clusters and start - clusters[-1][1] <= INFERENCE_GAP:
            cluster = clusters[-1]
            cluster[1] = max(cluster[1], end)
            cluster[2] = cluster[2] or flash
        else:
            cluster = [start, end, flash, []]
            clusters.append(cluster)
        cluster[3].append((index, is_load))
    regions: list[RegionRecord] = []
    run: dict[int, str] = {}
    load: dict[int, str] = {}
    for start, _end, flash, members in clusters:
        category = C.FLASH if flash else C.RAM
        name = f"{category.value}_{start:#010x}"
        regions.append(RegionRecord(name=name, origin=start, length=0, category=category))
        for index, is_load in members:
            (load if is_load else run)[index] = name
    return regions, run, load


def unique_names(names: Sequence[str], indices: Sequence[int]) -> list[str]:
    """`names` made unique for the build model: an empty or repeated name gets
    `#<index>` (its index in the file) appended."""
    seen: set[str] = set()
    out = []
    for name, index in zip(names, indices):
        if not name or name in seen:
            name = f"{name or 'section'}#{index}"
        seen.add(name)
        out.append(name)
    return out


def interpret(records: BuildRecords, *, regions: Sequence[RegionRecord] | None = None,
              note: Callable[[str], None] | None = None) -> NormalizedBuildModel:
    """The build model of `records`.  `regions` (from a regions file) take
    precedence over the input's own memory configuration; with neither, the
    regions are inferred and `note` (when given) is told so in one line, as it
    is of sections that run outside every region given."""
    sections = records.sections
    chosen = list(regions) if regions is not None else records.regions
    run_region: dict[int, str | None] = {}
    load_region: dict[int, str | None] = {}
    if chosen is None:
        inferred, run, load = _infer(sections)
        model_regions = [MemoryRegion(name=r.name, category=r.category or C.RAM, origin=r.origin, length=0)
                         for r in inferred]
        for i in range(len(sections)):
            run_region[i] = run.get(i)
            load_region[i] = load.get(i)
        if note is not None:
            listed = ", ".join(r.name for r in inferred) or "none"
            note(f"{records.source}: no memory regions given; inferred from section addresses: {listed} "
                 "(lengths unknown, so no utilisation); name them with --regions FILE")
    else:
        place = _Placement(chosen)
        model_regions = []
        for r in chosen:
            category = (r.category or category_by_name(r.name) or category_by_attributes(r.attributes)
                        or _by_contents(r, sections, place))
            model_regions.append(MemoryRegion(name=r.name, category=category, origin=r.origin, length=r.length))
        for i, s in enumerate(sections):
            region = place.region_of(s.address)
            run_region[i] = region.name if region else None
            if s.load_address is None:
                load_region[i] = None
            else:
                region = place.region_of(s.load_address)
                load_region[i] = region.name if region else None

    if chosen is not None and note is not None:
        # Their bytes count in no region and no total, so the user hears of them.
        outside = [s for i, s in enumerate(sections) if s.size and run_region[i] is None]
        if outside:
            listed = ", ".join(s.name for s in outside[:5])
            if len(outside) > 5:
                listed += f" and {len(outside) - 5} more"
            note(f"{records.source}: {len(outside)} section(s) ({sum(s.size for s in outside)} B) run outside every "
                 f"memory region and count in no region or total: {listed}")
    placements = [
        SectionPlacement(name=s.name, size=s.size, load_region=load_region[i], execution_region=run_region[i],
                         address=s.address, has_load_image=s.load_address is not None)
        for i, s in enumerate(sections)
    ]
    # Positional: PlacedSymbol(name, size, section, object_file, archive, address, source, aliases).
    symbols: list[SymbolEntry] = [
        PlacedSymbol(y.name, y.size, y.section, y.object_file, y.archive, y.address, y.source, y.aliases)
        for y in records.symbols]
    return NormalizedBuildModel(memory_regions=model_regions, sections=placements, symbols=symbols,
                                target_name=records.target_name, toolchain=records.toolchain,
                                input_kind=records.input_kind, debug_info=records.debug_info,
                                source_root=records.source_root, load_facts=records.load_facts)
