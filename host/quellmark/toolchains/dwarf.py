"""The DWARF of an ELF image as plain records: compile units with their
address ranges, and the variables that sit at a fixed address.

The native reader (_readers.read_dwarf) does all the parsing; see
docs/dwarf.md for what it reads and the rules it applies.  How symbols use
these records is decided elsewhere.
"""

from __future__ import annotations

import posixpath
from dataclasses import dataclass

from quellmark.toolchains import _readers


@dataclass(frozen=True, slots=True)
class DwarfUnit:
    name: str | None
    comp_dir: str | None
    ranges: list[tuple[int, int]]  # half-open, sorted, merged

    @property
    def path(self) -> str | None:
        """The unit's source file: its name, joined to its directory when relative."""
        if self.name is None:
            return None
        if self.comp_dir is None or posixpath.isabs(self.name) or _is_windows_absolute(self.name):
            return self.name
        return posixpath.join(self.comp_dir, self.name)


@dataclass(frozen=True, slots=True)
class DwarfVariable:
    name: str | None  # the linkage name when the DWARF has one
    address: int
    unit: int  # index into DwarfInfo.units


@dataclass(frozen=True, slots=True)
class DwarfInfo:
    units: list[DwarfUnit]
    variables: list[DwarfVariable]
    notes: list[str]


def _is_windows_absolute(path: str) -> bool:
    return len(path) > 2 and path[1] == ":" and path[2] in "/\\"


def read(data: bytes, source: str) -> DwarfInfo:
    """The DWARF records of the ELF image in `data`; an image without DWARF
    gives empty lists.  Raises ReadError only when the ELF itself is broken."""
    units, variables, notes = _readers.read_dwarf(data, source)
    return DwarfInfo([DwarfUnit(name, comp_dir, ranges) for name, comp_dir, ranges in units],
                     [DwarfVariable(name, address, unit) for name, address, unit in variables], notes)
