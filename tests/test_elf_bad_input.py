"""Bad ELF input: one line naming the file and the fault, exit status 2."""

from __future__ import annotations

import random
import struct

import pytest

from quellmark.cli import main
from readelf_oracle import FIXTURES


class Elf:
    """Field offsets of one fixture, for patching."""

    def __init__(self, name: str) -> None:
        self.data = (FIXTURES / name).read_bytes()
        self.is64 = self.data[4] == 2
        self.end = ">" if self.data[5] == 2 else "<"
        w = "Q" if self.is64 else "I"
        self.word = w
        self.phoff_at, self.shoff_at = (32, 40) if self.is64 else (28, 32)
        base = 52 if self.is64 else 40
        self.phentsize_at, self.phnum_at, self.shentsize_at, self.shnum_at, self.shstrndx_at = (
            base + 2, base + 4, base + 6, base + 8, base + 10)
        self.ehsize = 64 if self.is64 else 52
        self.phoff, self.shoff = self.get(w, self.phoff_at), self.get(w, self.shoff_at)
        self.phentsize, self.phnum = self.get("H", self.phentsize_at), self.get("H", self.phnum_at)
        self.shentsize, self.shnum = self.get("H", self.shentsize_at), self.get("H", self.shnum_at)
        self.shstrndx = self.get("H", self.shstrndx_at)
        # Section header field offsets: name, offset, size, link, entsize, type.
        self.sh = {"name": (0, "I"), "type": (4, "I"), "offset": (24, w) if self.is64 else (16, w),
                   "size": (32, w) if self.is64 else (20, w), "link": (40, "I") if self.is64 else (24, "I"),
                   "entsize": (56, w) if self.is64 else (36, w)}

    def get(self, fmt: str, at: int) -> int:
        return struct.unpack_from(self.end + fmt, self.data, at)[0]

    def patch(self, fmt: str, at: int, value: int) -> bytes:
        out = bytearray(self.data)
        struct.pack_into(self.end + fmt, out, at, value)
        return bytes(out)

    def section_at(self, index: int, field: str) -> tuple[str, int]:
        at, fmt = self.sh[field]
        return fmt, self.shoff + index * self.shentsize + at

    def section(self, index: int, field: str) -> int:
        return self.get(*self.section_at(index, field))

    def patch_section(self, index: int, field: str, value: int) -> bytes:
        fmt, at = self.section_at(index, field)
        return self.patch(fmt, at, value)

    def index_of_type(self, kind: int) -> int:
        return next(i for i in range(self.shnum) if self.section(i, "type") == kind)

    def header_boundaries(self) -> list[int]:
        cuts = {1, 3, 4, 5, 15, 16, self.ehsize - 1, self.ehsize}
        cuts |= {self.phoff + k * self.phentsize for k in range(self.phnum + 1)}
        cuts |= {self.shoff + k * self.shentsize for k in range(self.shnum + 1)}
        cuts |= {self.section(i, "offset") for i in range(1, self.shnum) if self.section(i, "type") != 8}
        return sorted(c for c in cuts if 0 < c < len(self.data))


def patch_all(e: Elf, patches: list[tuple[str, int, int]]) -> bytes:
    out = bytearray(e.data)
    for fmt, at, value in patches:
        struct.pack_into(e.end + fmt, out, at, value)
    return bytes(out)


FIXTURE_NAMES = ["gnu-a.elf", "lld-a.elf", "be64.elf"]
MAX = {True: 2**64 - 8, False: 2**32 - 8}


def bad_images(name: str) -> list[tuple[str, bytes, str]]:
    e = Elf(name)
    symtab, big = e.index_of_type(2), MAX[e.is64]
    strtab = e.section(symtab, "link")
    rng = random.Random(name)
    cases = [
        ("shoff past end", e.patch(e.word, e.shoff_at, len(e.data) + 1), "section header table"),
        ("shoff huge", e.patch(e.word, e.shoff_at, big), "section header table"),
        ("shnum past end", e.patch("H", e.shnum_at, 0xFFFE), "section header table"),
        ("shentsize small", e.patch("H", e.shentsize_at, 8), "section header entry size 8"),
        ("phoff huge", e.patch(e.word, e.phoff_at, big), "program header table"),
        ("phnum past end", e.patch("H", e.phnum_at, 0xFFFE), "program header table"),
        ("phentsize small", e.patch("H", e.phentsize_at, 4), "program header entry size 4"),
        ("shstrndx out of range", e.patch("H", e.shstrndx_at, e.shnum + 3), "section name table index"),
        ("section offset huge", e.patch_section(1, "offset", big), "section 1"),
        ("section size huge", e.patch_section(1, "size", big), "section 1"),
        ("section name outside table", e.patch_section(1, "name", 0xFFFFFF), "is outside the section name table"),
        ("section name without NUL", e.patch_section(e.shstrndx, "size", e.section(e.shstrndx, "size") - 1),
         "no terminating NUL"),
        ("symbol entry size zero", e.patch_section(symtab, "entsize", 0), "entry size 0"),
        ("symbol string table index", e.patch_section(symtab, "link", e.shnum + 9), "string table index"),
        ("symbol name without NUL", e.patch_section(strtab, "size", e.section(strtab, "size") - 1),
         "no terminating NUL"),
        ("extended section count huge", patch_all(e, [("H", e.shnum_at, 0), (*e.section_at(0, "size"), big)]),
         "section header table"),
        ("extended name table index out of range",
         patch_all(e, [("H", e.shstrndx_at, 0xFFFF), (*e.section_at(0, "link"), e.shnum + 1)]), "section name table index"),
        ("extended segment count huge", patch_all(e, [("H", e.phnum_at, 0xFFFF), ("I", e.shoff + (44 if e.is64 else 28), 0xFFFFFFFF)]),
         "program header table"),
        ("bad class", e.data[:4] + b"\x07" + e.data[5:], "unknown ELF class 7"),
        ("bad byte order", e.data[:5] + b"\x09" + e.data[6:], "unknown ELF byte order 9"),
        ("junk after the magic", e.data[:6] + rng.randbytes(60), ""),
    ]
    cases += [(f"cut at {cut}", e.data[:cut], "") for cut in e.header_boundaries()]
    return cases


CASES = [(f"{name}: {label}", data, problem) for name in FIXTURE_NAMES for label, data, problem in bad_images(name)]
CASES += [
    ("empty", b"", "empty file"),
    ("text", b"hello, world\n", "not a recognised input"),
    ("partial magic", b"\x7fEL", "not a recognised input"),
    ("binary junk", random.Random(7).randbytes(4096).replace(b"{", b"(").lstrip(b"\x7f"), "not a recognised input"),
]


@pytest.mark.parametrize("label, data, problem", CASES, ids=[c[0] for c in CASES])
def test_bad_elf_is_one_line_and_exit_2(tmp_path, capsys, label, data, problem):
    path = tmp_path / "fw.elf"
    path.write_bytes(data)
    code = main(["analyze", str(path)])
    out, err = capsys.readouterr()
    assert (code, out) == (2, "")
    assert err.startswith(f"quellmark: error: {path}: ") and err.count("\n") == 1 and err.endswith("\n")
    assert problem in err


def test_missing_file(tmp_path, capsys):
    assert main(["analyze", str(tmp_path / "none.elf")]) == 2
    assert capsys.readouterr().err == f"quellmark: error: {tmp_path / 'none.elf'}: cannot read file: No such file or directory\n"


def test_reader_error_carries_source_problem_and_offset():
    from quellmark.toolchains import _readers
    data = (FIXTURES / "gnu-a.elf").read_bytes()
    with pytest.raises(_readers.ReadError) as caught:
        _readers.read_elf(memoryview(data)[:100], "cut.elf")
    exc = caught.value
    assert isinstance(exc, ValueError) and str(exc) == f"cut.elf: {exc.problem}"
    assert (exc.source, exc.line) == ("cut.elf", None) and exc.offset == Elf("gnu-a.elf").shoff
    assert _readers.read_elf(bytearray(data), "ok.elf") == _readers.read_elf(data, "ok.elf")
    with pytest.raises(TypeError):
        _readers.read_elf(data, b"not-a-str")
    with pytest.raises(TypeError):
        _readers.read_elf("not bytes", "x.elf")
