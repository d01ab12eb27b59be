"""binutils readelf as the oracle for ELF facts, and the counting rules
(docs/counting-rules.md) computed from what it prints."""

from __future__ import annotations

import re
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path

import pytest

FIXTURES = Path(__file__).parent / "fixtures" / "firmware"
ELF_FIXTURES = ["gnu-a.elf", "gnu-b.elf", "gnu-c.elf", "gnu-lto.elf", "lld-a.elf", "lld-b.elf", "be64.elf", "main-a.o"]

needs_readelf = pytest.mark.skipif(shutil.which("readelf") is None, reason="binutils readelf not installed")

SECTION_TYPES = {
    "NULL": 0, "PROGBITS": 1, "SYMTAB": 2, "STRTAB": 3, "RELA": 4, "HASH": 5, "DYNAMIC": 6, "NOTE": 7,
    "NOBITS": 8, "REL": 9, "DYNSYM": 11, "INIT_ARRAY": 14, "FINI_ARRAY": 15, "PREINIT_ARRAY": 16, "GROUP": 17,
    "SYMTAB SECTION INDICES": 18, "ARM_EXIDX": 0x70000001, "ARM_ATTRIBUTES": 0x70000003,
    "LLVM_ADDRSIG": 0x6FFF4C03,
}
SYMBOL_TYPES = {"NOTYPE": 0, "OBJECT": 1, "FUNC": 2, "SECTION": 3, "FILE": 4, "COMMON": 5, "TLS": 6}
SYMBOL_BINDS = {"LOCAL": 0, "GLOBAL": 1, "WEAK": 2}
VISIBILITY = {"DEFAULT": 0, "INTERNAL": 1, "HIDDEN": 2, "PROTECTED": 3}
SPECIAL_NDX = {"UND": (0, 0), "ABS": (0, 0xFFF1), "COM": (0, 0xFFF2)}


@dataclass(frozen=True)
class Section:
    index: int
    name: str
    type: str
    addr: int
    offset: int
    size: int
    flags: str


@dataclass(frozen=True)
class Segment:
    type: str
    offset: int
    vaddr: int
    paddr: int
    filesz: int
    memsz: int
    sections: tuple[str, ...]


@dataclass(frozen=True)
class Symbol:
    index: int
    value: int
    size: int
    type: str
    bind: str
    visibility: str
    ndx: str
    name: str


def readelf(*args: str) -> str:
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True, text=True).stdout


_SECTION = re.compile(r"^\s*\[\s*(\d+)\]\s(.*)$")
_SEGMENT = re.compile(r"^\s+(\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(.*?)\s+(?:0x[0-9a-f]+|\d+)$")
_MAPPING = re.compile(r"^\s+(\d+)\s*(.*)$")
_SYMBOL = re.compile(r"^\s*(\d+):\s+([0-9a-f]+)\s+(0x[0-9a-f]+|\d+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s?(.*)$")


def sections(path: Path) -> list[Section]:
    out = []
    for line in readelf("-S", str(path)).splitlines():
        m = _SECTION.match(line)
        if not m:
            continue
        rest = m.group(2)
        type_name = next((t for t in sorted(SECTION_TYPES, key=len, reverse=True) if f" {t} " in f" {rest} "), None)
        assert type_name is not None, f"section type not in the oracle's table: {line}"
        name, _, fields = rest.partition(f" {type_name} ") if not rest.startswith(type_name) else ("", "", rest[len(type_name):])
        tokens = fields.split()
        addr, off, size, _es = tokens[:4]
        flags = tokens[4] if len(tokens) == 8 else ""
        out.append(Section(int(m.group(1)), name.strip(), type_name, int(addr, 16), int(off, 16), int(size, 16), flags))
    return out


def segments(path: Path) -> list[Segment]:
    text = readelf("-l", str(path))
    if "There are no program headers" in text:
        return []
    heads, mapping = text.split("Section to Segment mapping:", 1)
    raw = [m.groups() for m in map(_SEGMENT.match, heads.splitlines()) if m]
    maps = [m.group(2).split() for m in map(_MAPPING.match, mapping.splitlines()[2:]) if m]
    assert len(raw) == len(maps)
    return [Segment(t, int(o, 16), int(v, 16), int(p, 16), int(f, 16), int(s, 16), tuple(names))
            for (t, o, v, p, f, s, _flags), names in zip(raw, maps)]


def symbols(path: Path, *, demangle: bool = False) -> list[Symbol]:
    out = []
    for line in readelf("-s", *(["-C"] if demangle else []), str(path)).splitlines():
        m = _SYMBOL.match(line)
        if m:
            i, value, size, kind, bind, vis, ndx, name = m.groups()
            out.append(Symbol(int(i), int(value, 16), int(size, 0), kind, bind, vis, ndx, name))
    return out


# --- the counting rules, from readelf's view of the file --------------------

FLASH_CLASS = {"flash", "external_flash"}
RAM_CLASS = {"ram", "tcm", "retention", "external_ram"}


@dataclass(frozen=True)
class Placed:
    name: str
    size: int
    vma: int
    lma: int | None  # None: no load image
    executable: bool
    writable: bool = True


def placed_sections(path: Path) -> list[Placed]:
    """Allocated sections with their load address from the first PT_LOAD
    segment that readelf maps them to."""
    loads = [s for s in segments(path) if s.type == "LOAD"]
    out = []
    for s in sections(path):
        if "A" not in s.flags:
            continue
        lma: int | None = None
        if s.type != "NOBITS":
            seg = next((g for g in loads if s.name in g.sections), None)
            lma = s.addr if seg is None else seg.paddr + (s.addr - seg.vaddr)
        out.append(Placed(s.name, s.size, s.addr, lma, "X" in s.flags, "W" in s.flags))
    return out


def inferred_regions(placed: list[Placed], gap: int = 64 * 1024) -> list[tuple[int, int, str]]:
    """(start, end, category) clusters of run and load images: flash with
    code or another section's load image in it, or with no writable section."""
    spans = []
    for p in placed:
        spans.append((p.vma, p.vma + p.size, p.executable, p.writable))
        if p.lma is not None:
            spans.append((p.lma, p.lma + p.size, p.lma != p.vma, False))
    spans.sort()
    clusters: list[list] = []
    for start, end, flash, writable in spans:
        if clusters and start - clusters[-1][1] <= gap:
            clusters[-1][1] = max(clusters[-1][1], end)
            clusters[-1][2] |= flash
            clusters[-1][3] |= writable
        else:
            clusters.append([start, end, flash, writable])
    return [(s, e, "flash" if f or not w else "ram") for s, e, f, w in clusters]


def expected_totals(path: Path, regions: list[tuple[str, int, int, str]] | None) -> dict:
    """Flash and RAM totals, and per-region use, by the counting rules.
    `regions`: (name, origin, length, category); None to infer them."""
    placed = placed_sections(path)
    if regions is None:
        clusters = inferred_regions(placed)

        def region_of(address: int) -> tuple[str, str] | None:
            for start, end, category in clusters:
                if start <= address <= end:
                    return (f"{category}_{start:#010x}", category)
            return None
    else:
        def region_of(address: int) -> tuple[str, str] | None:
            for name, origin, length, category in regions:
                if origin <= address < origin + length:
                    return (name, category)
            return None

    flash = ram = 0
    used: dict[str, int] = {}
    for p in placed:
        run = region_of(p.vma)
        load = region_of(p.lma) if p.lma is not None else None
        if run:
            used[run[0]] = used.get(run[0], 0) + p.size
        if run and run[1] in RAM_CLASS:
            ram += p.size
        if run and run[1] in FLASH_CLASS:
            flash += p.size
        elif load and load[1] in FLASH_CLASS:
            flash += p.size  # the flash copy of initialised data
        if load and load != run:
            used[load[0]] = used.get(load[0], 0) + p.size
    return {"flash": flash, "ram": ram, "used": used}
