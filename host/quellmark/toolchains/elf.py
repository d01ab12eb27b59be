"""ELF images into the format-neutral records (the native reader does the
parsing; this applies the counting rules of docs/counting-rules.md)."""

from __future__ import annotations

from bisect import bisect_right
from dataclasses import dataclass
from typing import Any

from quellmark.toolchains import _readers
from quellmark.toolchains.records import BuildRecords, SectionRecord, SymbolRecord, unique_names

SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR = 0x1, 0x2, 0x4
SHT_NOBITS = 8
PT_LOAD = 1
STT_OBJECT, STT_FUNC, STT_COMMON = 1, 2, 5
SHN_ABS, SHN_COMMON = 0xFFF1, 0xFFF2

MACHINES = {
    0: "none", 2: "SPARC", 3: "x86", 8: "MIPS", 20: "PowerPC", 21: "PowerPC64", 22: "S390", 40: "ARM",
    42: "SuperH", 50: "IA-64", 62: "x86-64", 83: "AVR", 94: "Xtensa", 105: "MSP430", 183: "AArch64",
    243: "RISC-V", 258: "LoongArch",
}
# ARM build attributes worth showing, by tag.
ARM_ATTRIBUTES = {4: "CPU_raw_name", 5: "CPU_name", 6: "CPU_arch", 7: "CPU_arch_profile", 10: "FP_arch",
                  28: "ABI_VFP_args"}


@dataclass(frozen=True, slots=True)
class ElfSection:
    index: int
    name: str
    type: int
    flags: int
    addr: int
    offset: int
    size: int


@dataclass(frozen=True, slots=True)
class ElfSegment:
    type: int
    flags: int
    offset: int
    vaddr: int
    paddr: int
    filesz: int
    memsz: int


def read(data: bytes, source: str) -> tuple[Any, ...]:
    """The raw records of the ELF image in `data` (see _readers.read_elf)."""
    return _readers.read_elf(data, source)


class _Segments:
    """The PT_LOAD segments sorted once by address, so that the segment of
    each section is found by bisection rather than by a walk over all of them."""

    def __init__(self, loads: list[ElfSegment]) -> None:
        order = sorted(range(len(loads)), key=lambda k: loads[k].vaddr)
        self._loads = loads
        self._order = order
        self._vaddrs = [loads[k].vaddr for k in order]
        # The furthest end among the segments up to each one (segments may nest or overlap).
        self._reach: list[int] = []
        reach = -1
        for k in order:
            reach = max(reach, loads[k].vaddr + loads[k].memsz)
            self._reach.append(reach)

    def load_address(self, section: ElfSection) -> int:
        """LMA: p_paddr + (sh_addr - p_vaddr) of the first PT_LOAD segment (in
        program-header order) holding the section; the run address when none
        does (a relocatable object)."""
        end = section.addr + section.size
        file_end = section.offset + section.size
        best: int | None = None
        j = bisect_right(self._vaddrs, section.addr) - 1
        # Only segments starting at or below the section can hold it, and only
        # while some segment up to here still reaches its end.
        while j >= 0 and self._reach[j] >= end:
            k = self._order[j]
            seg = self._loads[k]
            # As readelf maps sections to segments: by address and by file offset.
            if (end <= seg.vaddr + seg.memsz and seg.offset <= section.offset
                    and file_end <= seg.offset + seg.filesz and (best is None or k < best)):
                best = k
            j -= 1
        if best is None:
            return section.addr
        seg = self._loads[best]
        return seg.paddr + (section.addr - seg.vaddr)


def records(data: bytes, source: str) -> BuildRecords:
    (elf_class, big_endian, _osabi, elf_type, machine, _flags, _entry, raw_sections, raw_segments, raw_symbols,
     _symtab, comments, attributes) = read(data, source)
    sections = [ElfSection(i, *raw[:6]) for i, raw in enumerate(raw_sections)]
    loads = [ElfSegment(*raw[:7]) for raw in raw_segments if raw[0] == PT_LOAD]

    allocated = [s for s in sections if s.flags & SHF_ALLOC and s.index != 0]
    names = unique_names([s.name for s in allocated], [s.index for s in allocated])
    by_index = {s.index: name for s, name in zip(allocated, names)}
    segments = _Segments(loads)
    out_sections = [
        SectionRecord(name=name, address=s.addr, size=s.size, executable=bool(s.flags & SHF_EXECINSTR),
                      load_address=None if s.type == SHT_NOBITS else segments.load_address(s),
                      writable=bool(s.flags & SHF_WRITE))
        for s, name in zip(allocated, names)
    ]

    symbols = []
    add = symbols.append
    kinds = {STT_OBJECT: "object", STT_FUNC: "function", STT_COMMON: "object"}
    for name, demangled, value, size, kind, _bind, _vis, shndx, special, file in raw_symbols:
        if size == 0 or kind not in kinds:
            continue
        if special == 0:
            section = by_index.get(shndx)
            if section is None:
                continue  # in a section that is not loaded
        elif special == SHN_COMMON:
            section = None
        else:
            continue  # absolute or another reserved index
        # Positional: SymbolRecord(name, raw_name, size, address, section, object_file, archive, kind).
        add(SymbolRecord(demangled or name, name, size, value, section, file, None, kinds[kind]))

    arm = {ARM_ATTRIBUTES[tag]: value for tag, value in attributes if tag in ARM_ATTRIBUTES}
    machine_name = MACHINES.get(machine, f"machine {machine}")
    cpu = arm.get("CPU_name") or arm.get("CPU_raw_name")
    facts: dict[str, Any] = {"format": f"ELF{elf_class} {'big' if big_endian else 'little'}-endian",
                             "machine": machine_name, "elf_type": elf_type, "comments": list(comments)}
    if arm:
        facts["arm_attributes"] = arm
    return BuildRecords(
        source=source,
        sections=out_sections,
        symbols=symbols,
        target_name=f"{machine_name} {cpu}" if cpu else machine_name,
        toolchain="; ".join(comments) or None,
        facts=facts,
    )
