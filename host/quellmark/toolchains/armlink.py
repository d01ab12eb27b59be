"""Arm armlink maps into the format-neutral records (docs/counting-rules.md,
"IAR ILINK and armlink maps").

- Regions: each load region is a flash region of length `Max`; an execution
  region outside its load region (RAM, mostly) is a region of its own.
- Sections: per execution region, its read-only rows (Code/Data RO) and its
  read-write rows (Data/Zero RW), each with the padding among them; the RW
  rows have no one-to-one flash copy.
- The RW data's load image is a section of its own in the load region, at the
  size it takes there: `COMPRESSED[...]` when printed, else the bytes up to
  the end of the last RW Data row.  It is one unattributed row, as armlink's
  per-object table leaves it out (an object's flash is Code + RO Data).
- Padding rows count where they sit and belong to no object; so do rows of
  linker-made objects (`anon$$obj.o`: region tables, stack and heap).
"""

from __future__ import annotations

from quellmark.domain import MemoryRegionCategory
from quellmark.toolchains.records import BuildRecords, RegionRecord, SectionRecord, category_by_name, unique_names
from quellmark.toolchains.vendor import Row, SymbolIndex, VendorMap, symbol_record

C = MemoryRegionCategory
LINKER_OBJECTS = ("anon$$obj.o",)
_SECTION_PREFIXES = ("i.", ".text.", ".rodata.", ".data.", ".bss.", ".constdata.", ".conststring.")


def split_object(text: str) -> tuple[str | None, str | None]:
    """(object file, archive): `lib.l(member.o)` names both; linker-made objects neither."""
    if not text or text in LINKER_OBJECTS:
        return None, None
    if text.endswith(")") and "(" in text:
        archive, _, member = text[:-1].partition("(")
        return member, archive
    return text, None


def _parts(rows: list[Row]) -> tuple[list[Row], list[Row]]:
    """The read-only and the read-write rows of an execution region; padding
    goes with the row before it (or after it, at the start)."""
    ro: list[Row] = []
    rw: list[Row] = []
    pending: list[Row] = []
    last: list[Row] | None = None
    for row in rows:
        if row.kind == "PAD":
            (last if last is not None else pending).append(row)
            continue
        last = rw if row.attr == "RW" or row.kind == "Zero" else ro
        if pending:
            last.extend(pending)
            pending = []
        last.append(row)
    if pending:
        ro.extend(pending)
    return ro, rw


def _image_size(region_rows: list[Row], compressed: int | None) -> int:
    """The bytes the RW data of an execution region takes in its load region."""
    data = [r for r in region_rows if r.kind == "Data" and r.attr == "RW"]
    if not data:
        return 0
    if compressed is not None:
        return compressed
    start = min(r.address for r in region_rows)
    return max(r.address + r.size for r in data) - start


def records(vmap: VendorMap) -> BuildRecords:
    out = BuildRecords(source=vmap.source, toolchain="Arm armlink",
                       facts={"map_format": vmap.format, "tool": vmap.tool})
    index = SymbolIndex([(s.value & ~1 if "Code" in s.type else s.value, s.size or 0, s.name)
                         for s in vmap.symbols if s.size and s.type not in ("Section", "Number")])
    regions = vmap.regions
    load_of: dict[int, int] = {}  # execution region index -> its load region's index
    current = -1
    for i, r in enumerate(regions):
        if r.level == 0:
            current = i
        elif current >= 0:
            load_of[i] = current
    sections: list[tuple[str, SectionRecord, list[Row]]] = []
    offset: dict[int, int] = {}  # load region -> bytes placed so far (for headers without a load base)
    for g in vmap.groups:
        region = regions[g.region]
        rows = vmap.rows[g.first:g.end_row]
        load_region = load_of.get(g.region)
        base = regions[load_region].base if load_region is not None else region.base
        placed = offset.get(load_region if load_region is not None else -1, 0)
        load_base = region.load_base if region.load_base is not None else base + placed
        ro, rw = _parts(rows)
        if ro:
            start = min(r.address for r in ro)
            size = sum(r.size for r in ro)
            sections.append((g.name, SectionRecord(name=g.name, address=start, size=size,
                                                   load_address=load_base + (start - region.base),
                                                   executable=any(r.kind == "Code" for r in ro)), ro))
            placed += size
        if rw:
            sections.append((g.name, SectionRecord(name=g.name, address=min(r.address for r in rw),
                                                   size=sum(r.size for r in rw), load_address=None), rw))
            image = _image_size(rw, region.compressed)
            if image:
                at = load_base + (sum(r.size for r in ro) if ro else 0)
                sections.append((f"{g.name} load image", SectionRecord(
                    name="", address=at, size=image, load_address=at), []))
                placed += image
        offset[load_region if load_region is not None else -1] = placed

    names = unique_names([s[0] for s in sections], list(range(len(sections))))
    for name, (label, section, rows) in zip(names, sections):
        section.name = name
        out.sections.append(section)
        if label.endswith(" load image"):
            compressed = regions[next(g.region for g in vmap.groups if f"{g.name} load image" == label)].compressed
            out.symbols.append(symbol_record(f"{label.removesuffix(' load image')} initial values"
                                             f"{' (compressed)' if compressed is not None else ''}",
                                             section.size, section.address, name, None, None, False))
            continue
        for row in rows:
            if not row.size or row.kind == "PAD":
                continue
            obj, archive = split_object(row.object)
            named = index.within(row.address, row.size) if obj is not None else []
            symbol = named[0] if len(named) == 1 else _symbol_from_section(row.section)
            out.symbols.append(symbol_record(symbol, row.size, row.address, name, obj, archive, row.kind == "Code"))

    out.regions = []
    for i, r in enumerate(regions):
        group_rows = [row for g in vmap.groups if g.region == i for row in vmap.rows[g.first:g.end_row]]
        if r.level == 0:
            category = category_by_name(r.name) or C.FLASH
        else:
            load = load_of.get(i)
            if load is not None and regions[load].base <= r.base < regions[load].base + regions[load].max:
                continue  # runs inside its load region: its sections count there
            category = category_by_name(r.name)
            if category is None:
                writable = any(row.attr == "RW" or row.kind == "Zero" for row in group_rows)
                category = C.RAM if writable or not group_rows else C.FLASH
        out.regions.append(RegionRecord(name=r.name, origin=r.base, length=r.max, category=category))
    return out


def _symbol_from_section(section: str) -> str:
    for prefix in _SECTION_PREFIXES:
        if section.startswith(prefix) and len(section) > len(prefix):
            return section[len(prefix):]
    return section


def spans(vmap: VendorMap) -> list[tuple[str, int, int]]:
    out = []
    for g in vmap.groups:
        ro, rw = _parts(vmap.rows[g.first:g.end_row])
        for part in (ro, [r for r in rw if r.kind != "Zero"], [r for r in rw if r.kind == "Zero"]):
            if part:
                start = min(r.address for r in part)
                out.append((g.name, start, max(r.address + r.size for r in part) - start))
    return out


def owner_ranges(vmap: VendorMap) -> list[tuple[int, int, str | None, str | None]]:
    out = []
    for row in vmap.rows:
        if row.size and row.kind != "PAD":
            obj, archive = split_object(row.object)
            out.append((row.address, row.address + row.size, obj, archive))
    return out
