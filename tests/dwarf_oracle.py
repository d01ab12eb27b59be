"""binutils readelf as the oracle for DWARF facts: each compile unit's name and
directory, its .debug_aranges set, and the variables at a fixed address, all
read from `readelf --debug-dump=info,aranges,addr` output."""

from __future__ import annotations

import re
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

UNIT = re.compile(r"^\s+Compilation Unit @ offset (0x[0-9a-f]+|0):")
DIE = re.compile(r"^ <(\d+)><([0-9a-f]+)>: Abbrev Number: (\d+)(?: \((\w+)\))?")
ATTR = re.compile(r"^\s+<[0-9a-f]+>\s+(DW_AT_\w+)\s*:\s?(.*)$")
STRING = re.compile(r"^\((?:indirect (?:line )?string, offset: 0x[0-9a-f]+|indexed string: 0x[0-9a-f]+)\): (.*)$")
REF = re.compile(r"^<0x([0-9a-f]+)>")
ADDR_OP = re.compile(r"\(DW_OP_addr: ([0-9a-f]+)\)$")
ADDRX_OP = re.compile(r"\(DW_OP_addrx <(0x[0-9a-f]+|0)>\)$")
SET_OFFSET = re.compile(r"^\s+Offset into \.debug_info:\s+(0x[0-9a-f]+|0)")
TUPLE = re.compile(r"^\s+([0-9a-f]+) ([0-9a-f]+)\s*$")
ADDR_UNIT = re.compile(r"^\s+For compilation unit at offset (0x[0-9a-f]+|0):")
ADDR_ENTRY = re.compile(r"^\s+(\d+):\s+([0-9a-f]+)")


@dataclass
class Die:
    offset: int
    tag: str | None
    attrs: dict[str, str] = field(default_factory=dict)


@dataclass
class OracleUnit:
    offset: int
    name: str | None
    comp_dir: str | None
    aranges: list[tuple[int, int]]


def _readelf(path: Path, *args: str) -> str:
    return subprocess.run(["readelf", *args, str(path)], check=True, capture_output=True, text=True).stdout


def _text(value: str) -> str:
    m = STRING.match(value)
    return m.group(1) if m else value.strip()


def allocated(path: Path) -> list[tuple[int, int]]:
    out = []
    for line in _readelf(path, "-SW").splitlines():
        if not line.lstrip().startswith("[") or "]" not in line:
            continue
        fields = line[line.index("]") + 1:].split()  # name type address offset size es [flags] lk inf al
        if len(fields) == 10 and "A" in fields[6] and int(fields[4], 16):
            out.append((int(fields[2], 16), int(fields[2], 16) + int(fields[4], 16)))
    return sorted(out)


def merged_inside(ranges: list[tuple[int, int]], alloc: list[tuple[int, int]]) -> list[tuple[int, int]]:
    """`ranges` cut to the allocated sections, sorted and merged."""
    cut = sorted((max(lo, a), min(hi, b)) for lo, hi in ranges for a, b in alloc if max(lo, a) < min(hi, b))
    out: list[tuple[int, int]] = []
    for lo, hi in cut:
        if out and lo <= out[-1][1]:
            out[-1] = (out[-1][0], max(out[-1][1], hi))
        else:
            out.append((lo, hi))
    return out


def dwarf_facts(path: Path) -> tuple[list[OracleUnit], list[tuple[str | None, int, int]]]:
    """The compile units (aranges not yet clipped) and the fixed-address
    variables (name, address, unit index) inside allocated sections."""
    text = _readelf(path, "--debug-dump=info,aranges,addr")
    dies: dict[int, Die] = {}
    unit_dies: list[tuple[int, list[Die]]] = []
    aranges: dict[int, list[tuple[int, int]]] = {}
    addr_tables: dict[int, dict[int, int]] = {}
    section = None
    current: Die | None = None
    set_unit = table_unit = 0
    for line in text.splitlines():
        if line.startswith("Contents of the "):
            section = line.split()[3]
            continue
        if section == ".debug_info":
            if m := UNIT.match(line):
                unit_dies.append((int(m.group(1), 16), []))
            elif m := DIE.match(line):
                current = None
                if m.group(3) != "0":
                    current = Die(int(m.group(2), 16), m.group(4))
                    dies[current.offset] = current
                    unit_dies[-1][1].append(current)
            elif (m := ATTR.match(line)) and current is not None:
                current.attrs[m.group(1)] = m.group(2).strip()
        elif section == ".debug_aranges":
            if m := SET_OFFSET.match(line):
                set_unit = int(m.group(1), 16)
                aranges.setdefault(set_unit, [])
            elif (m := TUPLE.match(line)) and int(m.group(2), 16):
                aranges[set_unit].append((int(m.group(1), 16), int(m.group(1), 16) + int(m.group(2), 16)))
        elif section == ".debug_addr":
            if m := ADDR_UNIT.match(line):
                table_unit = int(m.group(1), 16)
                addr_tables[table_unit] = {}
            elif m := ADDR_ENTRY.match(line):
                addr_tables[table_unit][int(m.group(1))] = int(m.group(2), 16)

    def name_of(die: Die) -> str | None:
        seen = 0
        plain = None
        while die is not None and seen < 8:
            for key in ("DW_AT_linkage_name", "DW_AT_MIPS_linkage_name"):
                if key in die.attrs:
                    return _text(die.attrs[key])
            if plain is None and "DW_AT_name" in die.attrs:
                plain = _text(die.attrs["DW_AT_name"])
            ref = die.attrs.get("DW_AT_specification") or die.attrs.get("DW_AT_abstract_origin")
            die = dies.get(int(REF.match(ref).group(1), 16)) if ref else None
            seen += 1
        return plain

    alloc = allocated(path)
    units: list[OracleUnit] = []
    variables = []
    for offset, members in unit_dies:
        if not members or members[0].tag not in ("DW_TAG_compile_unit", "DW_TAG_skeleton_unit"):
            continue
        top = members[0].attrs
        index = len(units)
        units.append(OracleUnit(offset, _text(top["DW_AT_name"]) if "DW_AT_name" in top else None,
                                _text(top["DW_AT_comp_dir"]) if "DW_AT_comp_dir" in top else None,
                                aranges.get(offset, [])))
        for die in members[1:]:
            location = die.attrs.get("DW_AT_location", "")
            if die.tag != "DW_TAG_variable" or ";" in location:
                continue
            if m := ADDR_OP.search(location):
                address = int(m.group(1), 16)
            elif m := ADDRX_OP.search(location):
                address = addr_tables[offset][int(m.group(1), 16)]
            else:
                continue
            if any(a <= address < b for a, b in alloc):
                variables.append((name_of(die), address, index))
    return units, variables
