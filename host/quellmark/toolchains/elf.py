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
    # ARM marks a Thumb function by bit 0 of its address; the model keeps its first byte.
    thumb_bit = ~1 if machine == 40 else ~0
    kinds = {STT_OBJECT: "object", STT_FUNC: "function", STT_COMMON: "object"}
    for name, demangled, value, size, kind, bind, _vis, shndx, special, file in raw_symbols:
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
        # Positional: SymbolRecord(name, raw_name, size, address, section, object_file, archive, kind, binding).
        if kind == STT_FUNC:
            value &= thumb_bit
        add(SymbolRecord(demangled or name, name, size, value, section, file, None, kinds[kind], bind))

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
        input_kind="elf",
        load_facts=True,
    )


# -- the image as the stack analysis reads it ------------------------------------------

# Absolute symbols that state the stack (and heap) a linker script reserves;
# every other absolute symbol is left out, as in `records`.
RESERVED_SIZE_SYMBOLS = ("_Min_Stack_Size", "__stack_size__", "__STACK_SIZE", "_stack_size", "_Min_Heap_Size")
EM_ARM = 40
TAG_FP_ARCH = 10


@dataclass(frozen=True, slots=True)
class ElfFunction:
    name: str
    demangled: str | None
    address: int  # without the Thumb bit
    size: int
    local: bool
    file: str | None  # the STT_FILE name of a local function


@dataclass
class ElfImage:
    """What the stack analysis needs of an image: its functions (aliases
    included), sections, entry point, reserved-size symbols and build attributes."""

    source: str
    data: bytes
    machine: int
    big_endian: bool
    entry: int
    sections: list[ElfSection]
    functions: list[ElfFunction]
    absolute: dict[str, int]
    arm_attributes: dict[int, int | str]
    has_symbols: bool

    def section(self, name: str) -> ElfSection | None:
        for section in self.sections:
            if section.name == name and section.index != 0:
                return section
        return None

    def contents(self, section: ElfSection) -> bytes:
        """The bytes of `section` (none for NOBITS); the reader has checked
        that they lie inside the file."""
        if section.type == SHT_NOBITS:
            return b""
        end = section.offset + section.size
        if end > len(self.data):
            raise ValueError(f"{self.source}: section {section.name} runs past the end of the file")
        return self.data[section.offset:end]

    def words(self, section: ElfSection, width: int = 4) -> list[int]:
        raw = self.contents(section)
        return [int.from_bytes(raw[i:i + width], "big" if self.big_endian else "little")
                for i in range(0, len(raw) - width + 1, width)]

    @property
    def uses_fpu(self) -> bool:
        """True when the build attributes say the code may use floating-point instructions."""
        fp = self.arm_attributes.get(TAG_FP_ARCH)
        return isinstance(fp, int) and fp != 0


def image(data: bytes, source: str) -> ElfImage:
    """The image in `data` for the stack analysis (ReadError when it is not a readable ELF)."""
    (_elf_class, big_endian, _osabi, _elf_type, machine, _flags, entry, raw_sections, _segments, raw_symbols,
     symtab, _comments, attributes) = read(data, source)
    thumb = machine == EM_ARM
    functions = []
    absolute: dict[str, int] = {}
    for name, demangled, value, size, kind, bind, _vis, shndx, special, file in raw_symbols:
        if kind == STT_FUNC and special == 0 and shndx != 0:
            functions.append(ElfFunction(name, demangled, value & ~1 if thumb else value, size, bind == 0,
                                         file if bind == 0 else None))
        elif special == SHN_ABS and name in RESERVED_SIZE_SYMBOLS:
            absolute.setdefault(name, value)
    return ElfImage(source=source, data=data, machine=machine, big_endian=big_endian,
                    entry=entry & ~1 if thumb else entry,
                    sections=[ElfSection(i, *raw[:6]) for i, raw in enumerate(raw_sections)],
                    functions=functions, absolute=absolute, arm_attributes=dict(attributes),
                    has_symbols=bool(symtab))
