"""Hand-built DWARF in a minimal ELF image, for the cases a compiler does not
emit on demand: old versions, every range form, broken units, compression.

An image holds `.text` (0x1000, 0x100 bytes) and `.data` (0x2000, 0x40 bytes),
the debug sections given, and the section name table; nothing else."""

from __future__ import annotations

import zlib
from dataclasses import dataclass, field

TEXT, DATA = (0x1000, 0x100), (0x2000, 0x40)
SHF_ALLOC, SHF_EXECINSTR, SHF_WRITE, SHF_COMPRESSED = 0x2, 0x4, 0x1, 0x800

# Tags, attributes and forms by their DWARF names.
TAG = {"compile_unit": 0x11, "variable": 0x34, "subprogram": 0x2E, "base_type": 0x24}
AT = {"location": 0x02, "name": 0x03, "low_pc": 0x11, "high_pc": 0x12, "comp_dir": 0x1B, "specification": 0x47,
      "ranges": 0x55, "linkage_name": 0x6E, "mips_linkage_name": 0x2007, "str_offsets_base": 0x72,
      "addr_base": 0x73, "rnglists_base": 0x74, "external": 0x3F, "declaration": 0x3C}
FORM = {"addr": 0x01, "block1": 0x0A, "data1": 0x0B, "data4": 0x06, "data8": 0x07, "string": 0x08, "strp": 0x0E,
        "udata": 0x0F, "ref_addr": 0x10, "ref4": 0x13, "sec_offset": 0x17, "exprloc": 0x18, "flag_present": 0x19,
        "strx1": 0x25, "addrx": 0x1B, "line_strp": 0x1F, "rnglistx": 0x23, "implicit_const": 0x21, "data16": 0x1E}
DW_OP_addr, DW_OP_addrx, DW_OP_plus_uconst = 0x03, 0xA1, 0x23


def uleb(n: int) -> bytes:
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


@dataclass
class Enc:
    """Fixed-width numbers in one byte order."""
    big: bool = False

    def u(self, value: int, size: int) -> bytes:
        return value.to_bytes(size, "big" if self.big else "little")


def abbrevs(*entries: tuple[int, str, bool, list[tuple[str, str]]]) -> bytes:
    """One abbreviation table: (code, tag, has_children, [(attribute, form)])."""
    out = bytearray()
    for code, tag, children, attributes in entries:
        out += uleb(code) + uleb(TAG[tag]) + bytes([1 if children else 0])
        for at, form in attributes:
            out += uleb(AT[at] if isinstance(at, str) else at)
            out += uleb(FORM[form] if isinstance(form, str) else form)
            if form == "implicit_const":
                out += uleb(7)
        out += b"\0\0"
    return bytes(out + b"\0")


@dataclass
class Unit:
    """A unit header around `body` (its DIEs, already encoded)."""
    body: bytes
    version: int = 5
    abbrev_offset: int = 0
    address_size: int = 4
    dwarf64: bool = False

    def encode(self, enc: Enc) -> bytes:
        off = 8 if self.dwarf64 else 4
        if self.version >= 5:
            head = enc.u(self.version, 2) + bytes([1, self.address_size]) + enc.u(self.abbrev_offset, off)
        else:
            head = enc.u(self.version, 2) + enc.u(self.abbrev_offset, off) + bytes([self.address_size])
        rest = head + self.body
        length = (b"\xff\xff\xff\xff" + enc.u(len(rest), 8)) if self.dwarf64 else enc.u(len(rest), 4)
        return length + rest


def aranges_set(enc: Enc, unit_offset: int, ranges: list[tuple[int, int]]) -> bytes:
    head = enc.u(2, 2) + enc.u(unit_offset, 4) + bytes([4, 0])
    body = head + b"\0" * 4  # tuples start at 16, a multiple of the 8-byte tuple
    for lo, hi in ranges:
        body += enc.u(lo, 4) + enc.u(hi - lo, 4)
    body += b"\0" * 8
    return enc.u(len(body), 4) + body


def compressed(enc: Enc, data: bytes, elf64: bool = False, kind: int = 1, claimed: int | None = None) -> bytes:
    """An SHF_COMPRESSED section's contents: the compression header, then the stream."""
    size = len(data) if claimed is None else claimed
    header = (enc.u(kind, 4) + enc.u(0, 4) + enc.u(size, 8) + enc.u(1, 8)) if elf64 else \
        (enc.u(kind, 4) + enc.u(size, 4) + enc.u(1, 4))
    return header + zlib.compress(data)


@dataclass
class Image:
    sections: dict[str, bytes] = field(default_factory=dict)  # debug sections by name
    flags: dict[str, int] = field(default_factory=dict)       # extra flags by section name
    big: bool = False
    elf64: bool = False

    def build(self) -> bytes:
        enc = Enc(self.big)
        names = [".text", ".data", *self.sections, ".shstrtab"]
        shstrtab = b"\0" + b"".join(n.encode() + b"\0" for n in names)
        name_at = {n: shstrtab.index(b"\0" + n.encode() + b"\0") + 1 for n in names}
        ehsize, shentsize = (64, 64) if self.elf64 else (52, 40)
        blobs = [b"\0" * TEXT[1], b"\0" * DATA[1], *self.sections.values(), shstrtab]
        offsets, pos = [], ehsize
        for blob in blobs:
            offsets.append(pos)
            pos += len(blob)
        shoff = (pos + 7) & ~7
        w = 8 if self.elf64 else 4

        def shdr(name: str, type_: int, flags: int, addr: int, offset: int, size: int) -> bytes:
            if self.elf64:
                return (enc.u(name_at.get(name, 0), 4) + enc.u(type_, 4) + enc.u(flags, 8) + enc.u(addr, 8)
                        + enc.u(offset, 8) + enc.u(size, 8) + enc.u(0, 4) + enc.u(0, 4) + enc.u(1, 8) + enc.u(0, 8))
            return (enc.u(name_at.get(name, 0), 4) + enc.u(type_, 4) + enc.u(flags, 4) + enc.u(addr, 4)
                    + enc.u(offset, 4) + enc.u(size, 4) + enc.u(0, 4) + enc.u(0, 4) + enc.u(1, 4) + enc.u(0, 4))

        headers = shdr("", 0, 0, 0, 0, 0)
        headers += shdr(".text", 1, SHF_ALLOC | SHF_EXECINSTR, TEXT[0], offsets[0], TEXT[1])
        headers += shdr(".data", 1, SHF_ALLOC | SHF_WRITE, DATA[0], offsets[1], DATA[1])
        for i, (name, blob) in enumerate(self.sections.items()):
            headers += shdr(name, 1, self.flags.get(name, 0), 0, offsets[2 + i], len(blob))
        headers += shdr(".shstrtab", 3, 0, 0, offsets[-1], len(shstrtab))
        count = len(names) + 1
        ident = b"\x7fELF" + bytes([2 if self.elf64 else 1, 2 if self.big else 1, 1]) + b"\0" * 9
        header = (ident + enc.u(2, 2) + enc.u(40, 2) + enc.u(1, 4) + enc.u(0, w) + enc.u(0, w) + enc.u(shoff, w)
                  + enc.u(0, 4) + enc.u(ehsize, 2) + enc.u(0, 2) + enc.u(0, 2) + enc.u(shentsize, 2)
                  + enc.u(count, 2) + enc.u(count - 1, 2))
        body = header + b"".join(blobs)
        return body + b"\0" * (shoff - len(body)) + headers


def hide_section(image: bytes, name: str) -> bytes:
    """`image` with section `name` renamed out of the readers' sight (as if
    objcopy --remove-section had removed it)."""
    old = b"\0" + name.encode() + b"\0"
    assert image.count(old) == 1, f"{name} is not named exactly once"
    return image.replace(old, b"\0" + b"x" * len(name) + b"\0")
