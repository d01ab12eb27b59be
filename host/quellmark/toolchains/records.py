"""The format-neutral records every toolchain reader produces, and their
interpretation into the build model (regions, categories, load and execution
regions).  docs/counting-rules.md states the rules this follows.

A reader (ELF, linker map, ...) turns its input into one `BuildRecords`:

- `sections`: the allocated output sections only, each a `SectionRecord` with
  its run address (VMA), size, whether it is executable, and the address of
  its load image (LMA), or None when it has none (NOBITS and zero-filled
  sections); `load_fact` when the input settles that without a name guess
  (`load_facts` of the records says so for every section, as an ELF does).
  Names are unique within one build; symbols refer to them.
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

from bisect import bisect_right
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

from quellmark.domain import MemoryRegion, MemoryRegionCategory, PlacedSymbol, SectionPlacement, SymbolEntry
from quellmark.toolchains.base import NormalizedBuildModel

# A new inferred region starts wherever the gap to the previous bytes exceeds this.
INFERENCE_GAP = 64 * 1024

C = MemoryRegionCategory

# By name, before the table below: these keys match whole `_`-separated words
# of the upper-cased name (`LOCK` is a word of `LOCK_BITS`, not of `BLOCK`).
NAME_WORD_CATEGORIES: tuple[tuple[tuple[str, ...], MemoryRegionCategory], ...] = (
    (("FUSE", "LOCK", "SIGNATURE", "USER_SIGNATURES"), C.OTHER),
)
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
    writable: bool | None = None  # None: the input does not say (a map)
    # Whether the input settles its flash copy (has_load_image and load
    # address) without a name guess; BuildRecords.load_facts says it for all.
    load_fact: bool = False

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
    words = f"_{upper}_"
    for keys, category in NAME_WORD_CATEGORIES:
        if any(f"_{key}_" in words for key in keys):
            return category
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


class _Placement:
    """Which region holds each section's run address and load image: the
    regions sorted once by origin, each address found by bisection.  Regions
    may overlap (a map states what its script declares); then the first one by
    origin that holds the address wins, as a walk in origin order would find."""

    def __init__(self, regions: Sequence[RegionRecord]) -> None:
        # Ties keep the input order.  Zero-length regions hold no address.
        ordered = [r for r in sorted(regions, key=lambda r: r.origin) if r.length > 0]
        self._origins = [r.origin for r in ordered]
        self._regions = ordered
        # The furthest end among the regions up to each one: a region further
        # back may still reach past a later origin.
        self._reach: list[int] = []
        reach = -1
        for r in ordered:
            reach = max(reach, r.origin + r.length)
            self._reach.append(reach)
        self._nested = any(self._reach[i] > ordered[i + 1].origin for i in range(len(ordered) - 1))

    def region_of(self, address: int) -> RegionRecord | None:
        i = bisect_right(self._origins, address) - 1
        if i < 0:
            return None
        if not self._nested:
            region = self._regions[i]
            return region if address < region.origin + region.length else None
        if self._reach[i] <= address:
            return None
        # Overlapping regions (rare, few): the first by origin that holds it.
        for region in self._regions[:i + 1]:
            if region.origin <= address < region.origin + region.length:
                return region
        return None


def _flash_signs(sections: Sequence[SectionRecord], place: _Placement) -> set[int]:
    """The regions (by id) that hold an executable section or another
    section's load image: one pass over the sections."""
    signs: set[int] = set()
    for s in sections:
        if s.executable:
            region = place.region_of(s.address)
            if region is not None:
                signs.add(id(region))
        if s.load_address is not None and s.load_address != s.address:
            region = place.region_of(s.load_address)
            if region is not None:
                signs.add(id(region))
    return signs


def _infer(sections: Sequence[SectionRecord], *, runs: Sequence[int] | None = None,
           loads: Sequence[int] | None = None) -> tuple[list[RegionRecord], dict[int, str], dict[int, str]]:
    """Clusters of section bytes (run and load addresses) split at gaps over
    INFERENCE_GAP; returns the regions and, per section index, the region of
    its run address and of its load image.  `runs` and `loads` limit the
    bytes to those of the sections at these indices (the rest lie in given
    regions).  A cluster is flash when it holds code or another section's load
    image, or when every section running in it is known to be read-only;
    only writable (or unknown) sections make it RAM."""
    spans: list[tuple[int, int, bool, int, bool]] = []  # start, end, makes flash, section index, is load image
    for i in (range(len(sections)) if runs is None else runs):
        s = sections[i]
        spans.append((s.address, s.address + s.size, s.executable, i, False))
    for i in (range(len(sections)) if loads is None else loads):
        s = sections[i]
        if s.load_address is not None:
            spans.append((s.load_address, s.load_address + s.size, s.load_address != s.address, i, True))
    spans.sort(key=lambda span: (span[0], span[1]))
    clusters: list[list[Any]] = []  # [start, end, flash, members, writable]
    for start, end, flash, index, is_load in spans:
        writable = not is_load and sections[index].writable is not False
        if clusters and start - clusters[-1][1] <= INFERENCE_GAP:
            cluster = clusters[-1]
            cluster[1] = max(cluster[1], end)
            cluster[2] = cluster[2] or flash
            cluster[4] = cluster[4] or writable
        else:
            cluster = [start, end, flash, [], writable]
            clusters.append(cluster)
        cluster[3].append((index, is_load))
    regions: list[RegionRecord] = []
    run: dict[int, str] = {}
    load: dict[int, str] = {}
    for start, _end, flash, members, writable in clusters:
        category = C.FLASH if flash or not writable else C.RAM
        name = f"{category.value}_{start:#010x}"
        regions.append(RegionRecord(name=name, origin=start, length=0, category=category))
        for index, is_load in members:
            (load if is_load else run)[index] = name
    return regions, run, load


def unique_names(names: Sequence[str], indices: Sequence[int]) -> list[str]:
    """`names` made unique for the build model: an empty or repeated name gets
    `#<index>` (its index in the file) appended, and more `#<n>` after that
    while the result is still taken (a file may itself hold `.rodata#6`)."""
    taken = set(names)
    seen: set[str] = set()
    out = []
    for name, index in zip(names, indices):
        if not name or name in seen:
            base = f"{name or 'section'}#{index}"
            name, n = base, 1
            while name in taken or name in seen:
                name = f"{base}#{n}"
                n += 1
        seen.add(name)
        out.append(name)
    return out


def _infer_the_rest(records: BuildRecords, sections: Sequence[SectionRecord], model_regions: list[MemoryRegion],
                    run_region: dict[int, str | None], load_region: dict[int, str | None],
                    note: Callable[[str], None] | None) -> None:
    """Inferred regions (the gap rule) for the run addresses and load images
    that lie outside every region of a regions file, added to the model."""
    runs = [i for i, s in enumerate(sections) if s.size and run_region[i] is None]
    loads = [i for i, s in enumerate(sections) if s.size and s.load_address is not None and load_region[i] is None]
    if not runs and not loads:
        return
    inferred, run, load = _infer(sections, runs=runs, loads=loads)
    taken = {r.name for r in model_regions}
    renamed: dict[str, str] = {}
    for r in inferred:
        name = r.name
        while name in taken:
            name += "_inferred"
        renamed[r.name] = name
        taken.add(name)
        model_regions.append(MemoryRegion(name=name, category=r.category or C.RAM, origin=r.origin, length=0))
    for i, name in run.items():
        run_region[i] = renamed[name]
    for i, name in load.items():
        load_region[i] = renamed[name]
    if note is not None:
        involved = sorted(set(runs) | set(loads))
        note(f"{records.source}: {len(involved)} section(s) ({sum(sections[i].size for i in involved)} B) lie outside "
             f"every region given ({_listed([sections[i].name for i in involved])}); inferred regions for them: "
             f"{_listed([renamed[r.name] for r in inferred])} (lengths unknown)")


def _listed(names: Sequence[str]) -> str:
    text = ", ".join(names[:5])
    return text + (f" and {len(names) - 5} more" if len(names) > 5 else "")


def interpret(records: BuildRecords, *, regions: Sequence[RegionRecord] | None = None,
              note: Callable[[str], None] | None = None) -> NormalizedBuildModel:
    """The build model of `records`.  `regions` (from a regions file) take
    precedence over the input's own memory configuration; with neither, the
    regions are inferred and `note` (when given) is told so in one line.
    Bytes outside every region of a regions file get inferred regions of
    their own (so a partial file drops nothing from the totals), with a note;
    sections outside the input's own memory configuration are noted too."""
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
        signs = _flash_signs(sections, place)
        model_regions = []
        for r in chosen:
            category = (r.category or category_by_name(r.name) or category_by_attributes(r.attributes)
                        or (C.FLASH if id(r) in signs else C.RAM))
            model_regions.append(MemoryRegion(name=r.name, category=category, origin=r.origin, length=r.length))
        for i, s in enumerate(sections):
            region = place.region_of(s.address)
            run_region[i] = region.name if region else None
            if s.load_address is None:
                load_region[i] = None
            else:
                region = place.region_of(s.load_address)
                load_region[i] = region.name if region else None
        if regions is not None:
            _infer_the_rest(records, sections, model_regions, run_region, load_region, note)

    if chosen is not None and note is not None:
        # Their bytes count in no region and no total (unless their load image
        # is stored in flash), so the user hears of them.
        categories = {r.name: r.category for r in model_regions}
        outside = [i for i, s in enumerate(sections) if s.size and run_region[i] is None]
        stored = [i for i in outside if sections[i].load_address is not None
                  and categories.get(load_region[i] or "") in (C.FLASH, C.EXTERNAL_FLASH)]
        stored_set = set(stored)
        lost = [i for i in outside if i not in stored_set]
        if lost:
            note(f"{records.source}: {len(lost)} section(s) ({sum(sections[i].size for i in lost)} B) run outside "
                 f"every memory region and count in no region or total: {_listed([sections[i].name for i in lost])}")
        if stored:
            note(f"{records.source}: {len(stored)} section(s) ({sum(sections[i].size for i in stored)} B) run "
                 "outside every memory region; their load images count in flash: "
                 f"{_listed([sections[i].name for i in stored])}")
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
                                source_root=records.source_root, load_facts=records.load_facts,
                                load_fact_sections=frozenset() if records.load_facts else
                                frozenset(s.name for s in sections if s.load_fact))
