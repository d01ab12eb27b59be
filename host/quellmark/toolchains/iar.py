"""IAR ILINK maps into the format-neutral records (docs/counting-rules.md,
"IAR ILINK and armlink maps").

- Regions: the `[from .. to ..]` ranges of the placement directives, merged
  where they repeat or nest (`"P3"` and `"P4"` on one range make `P3-P4`).
- Sections: one per placement group (part), from its first row to the end
  address the map prints, so that alignment gaps count in flash as ILINK's
  `Gaps` row does.  RAM groups count their rows only (ILINK shows no RAM gaps)
  and split where initialised rows meet zero-filled ones.
- Initialisers: a plain `Copy` gives each initialised row a load image in
  flash (its object's flash counts the copy, as ILINK's module summary does);
  a packed one (`Copy/packbits`, `Copy/lz77`) has no per-row copy, and its
  `Initializer bytes` row counts once, at its packed size, unattributed.
- Blocks (`<Block>`, `<Init block>`) are containers: only their rows count.
"""

from __future__ import annotations

from quellmark.domain import MemoryRegionCategory
from quellmark.toolchains.records import BuildRecords, RegionRecord, SectionRecord, category_by_name, unique_names
from quellmark.toolchains.vendor import Row, SymbolIndex, VendorMap, symbol_record

C = MemoryRegionCategory
FLASH_KINDS = frozenset(("ro code", "const"))
RAM_KINDS = frozenset(("inited", "zero", "uninit", "rw data", "rw code"))
ARCHIVE_SUFFIXES = (".a", ".lib")


def split_object(text: str, legend: dict[int, str]) -> tuple[str | None, str | None]:
    """(object file, archive) of an Object column: `name.o [n]`, where legend
    entry n is a library (archive) or a directory; None for linker-made rows
    (`- Linker created -`, `<Block>`, `<for P2-1>`)."""
    if not text or text[0] in "<-":
        return None, None
    name, _, index = text.rpartition(" [")
    if not name or not index.endswith("]") or not index[:-1].isdigit():
        return text, None
    where = legend.get(int(index[:-1]))
    if where is not None and where.lower().endswith(ARCHIVE_SUFFIXES):
        return name, where
    return name, None


def leaves(vmap: VendorMap, first: int, end: int) -> list[Row]:
    """The rows of a group that hold bytes themselves: a block's rows are
    indented under it, and the block itself only contains them."""
    rows = vmap.rows
    out = []
    for i in range(first, end):
        if i + 1 < end and rows[i + 1].indent > rows[i].indent:
            continue
        out.append(rows[i])
    return out


def _group_label(name: str, part: int, parts: int) -> str:
    return f"{name} part {part} of {parts}" if parts else name


def _merged_regions(vmap: VendorMap) -> list[tuple[list[str], int, int]]:
    spans = sorted((r.base, r.base + r.max, r.name) for r in vmap.regions)
    merged: list[tuple[list[str], int, int]] = []
    for start, end, name in spans:
        if merged and start < merged[-1][2]:
            names, s, e = merged[-1]
            if name not in names:
                names.append(name)
            merged[-1] = (names, s, max(e, end))
        else:
            merged.append(([name], start, end))
    return merged


def _initialisers(vmap: VendorMap, rows: list[Row]) -> dict[str, tuple[Row, bool]]:
    """Init block name -> (its `Initializer bytes` row, whether it is a plain copy)."""
    blocks = {r.section: r for r in vmap.rows if r.object == "<Init block>"}
    out: dict[str, tuple[Row, bool]] = {}
    for row in rows:
        if not (row.object.startswith("<for ") and row.object.endswith(">")):
            continue
        name = row.object[5:-1]
        block = blocks.get(name)
        plain = None
        for i, (kind, _source, _dest, _line) in enumerate(vmap.inits):
            for init, is_source, address, _size in vmap.ranges:
                if init == i and (address == row.address if is_source else block is not None and
                                  address == block.address):
                    plain = kind == "Copy"
        if plain is None:  # no INIT TABLE: a copy the size of its block is not packed
            plain = block is not None and row.size >= block.size - 8 and row.size <= block.size + 8
        out[name] = (row, plain)
    return out


def records(vmap: VendorMap) -> BuildRecords:
    out = BuildRecords(source=vmap.source, toolchain="IAR ILINK",
                       facts={"map_format": vmap.format, "tool": vmap.tool})
    index = SymbolIndex([(s.value & ~1 if s.type == "Code" else s.value, s.size, s.name)
                         for s in vmap.symbols if s.size and s.type in ("Code", "Data")])
    groups = [(g, leaves(vmap, g.first, g.end_row)) for g in vmap.groups]
    all_leaves = [row for _g, rows in groups for row in rows]
    inits = _initialisers(vmap, all_leaves)
    copied_rows = {}  # row line -> its load address
    for name, (initializer, plain) in inits.items():
        if not plain:
            continue
        block = next((r for r in vmap.rows if r.section == name and r.object == "<Init block>"), None)
        if block is None:
            continue
        for row in all_leaves:
            if row.kind == "inited" and block.address <= row.address < block.address + block.size:
                copied_rows[row.line] = initializer.address + (row.address - block.address)
    plain_initializers = {inits[n][0].line for n in inits if inits[n][1]}

    sections: list[tuple[str, SectionRecord, list[Row]]] = []
    for g, rows in groups:
        if not rows:
            continue
        label = _group_label(g.name, g.part, g.parts)
        start = min(r.address for r in rows)
        if all(r.kind not in RAM_KINDS for r in rows):
            end = g.end if g.end is not None else max(r.address + r.size for r in rows)
            size = max(end - start, 0)
            counted = [r for r in rows if r.line not in plain_initializers]
            size -= sum(min(r.size, _copied_bytes(r, inits, copied_rows, vmap)) for r in rows
                        if r.line in plain_initializers)
            sections.append((label, SectionRecord(name=label, address=start, size=max(size, 0), load_address=start,
                                                  executable=any(r.kind == "ro code" for r in rows)), counted))
            continue
        # RAM: runs of rows alike in whether they have a flash copy.
        run: list[Row] = []
        for row in rows + [None]:  # type: ignore[list-item]
            if run and (row is None or (row.line in copied_rows) != (run[0].line in copied_rows)):
                first = run[0]
                load = copied_rows.get(first.line)
                sections.append((label, SectionRecord(
                    name=label, address=first.address, size=sum(r.size for r in run), load_address=load,
                    executable=False), run))
                run = []
            if row is not None:
                run.append(row)

    names = unique_names([s[0] for s in sections], list(range(len(sections))))
    for name, (_label, section, rows) in zip(names, sections):
        section.name = name
        out.sections.append(section)
        for row in rows:
            if not row.size:
                continue
            obj, archive = split_object(row.object, vmap.legend)
            symbol = row.section
            if obj is not None:
                named = index.within(row.address, row.size)
                if len(named) == 1:
                    symbol = named[0]
            elif row.object.startswith("<for "):
                symbol = f"{row.section} {row.object[1:-1]}"
            out.symbols.append(symbol_record(symbol, row.size, row.address, name, obj, archive,
                                             row.kind == "ro code"))

    # What each directive placed: its groups ("P3-P4" is both P3's and P4's) and the rows in its ranges.
    kinds_of: dict[str, set[str]] = {}
    for g, rows in groups:
        for part in g.name.split("-"):
            kinds_of.setdefault(part, set()).update(r.kind for r in rows if r.size)
    out.regions = []
    for names_, start, end in _merged_regions(vmap):
        name = "-".join(names_)
        kinds = {r.kind for r in all_leaves if start <= r.address < end and r.size}
        for part in names_:
            kinds |= kinds_of.get(part, set())
        category = category_by_name(name)
        if category is None:
            category = C.RAM if kinds & RAM_KINDS else C.FLASH if kinds & FLASH_KINDS else C.RAM
        out.regions.append(RegionRecord(name=name, origin=start, length=end - start, category=category))
    out.regions = _unique_regions(out.regions)
    return out


def _copied_bytes(initializer: Row, inits: dict[str, tuple[Row, bool]], copied_rows: dict[int, int],
                  vmap: VendorMap) -> int:
    """The destination bytes a plain copy's initializer carries (at most its own size)."""
    name = initializer.object[5:-1]
    block = next((r for r in vmap.rows if r.section == name and r.object == "<Init block>"), None)
    if block is None:
        return 0
    return sum(r.size for r in vmap.rows if r.line in copied_rows and
               block.address <= r.address < block.address + block.size and r.kind == "inited")


def _unique_regions(regions: list[RegionRecord]) -> list[RegionRecord]:
    names = unique_names([r.name for r in regions], list(range(len(regions))))
    for name, region in zip(names, regions):
        region.name = name
    return regions


def spans(vmap: VendorMap) -> list[tuple[str, int, int]]:
    """Each placement group from its first row to its end, less the initialiser
    images (which an ELF image of another linker holds as no section)."""
    out = []
    for g in vmap.groups:
        rows = leaves(vmap, g.first, g.end_row)
        if not rows:
            continue
        label = _group_label(g.name, g.part, g.parts)
        start = min(r.address for r in rows)
        end = g.end if g.end is not None else max(r.address + r.size for r in rows)
        for row in sorted((r for r in rows if r.object.startswith("<for ") and r.size), key=lambda r: r.address):
            out.append((label, start, max(row.address - start, 0)))
            start = row.address + row.size
        out.append((label, start, max(end - start, 0)))
    return out


def initialiser_ranges(vmap: VendorMap) -> list[tuple[int, int]]:
    return [(r.address, r.address + r.size) for r in vmap.rows if r.object.startswith("<for ") and r.size]


def owner_ranges(vmap: VendorMap) -> list[tuple[int, int, str | None, str | None]]:
    out = []
    for g in vmap.groups:
        for row in leaves(vmap, g.first, g.end_row):
            if row.size:
                obj, archive = split_object(row.object, vmap.legend)
                out.append((row.address, row.address + row.size, obj, archive))
    return out
