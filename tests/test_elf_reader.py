"""The native ELF reader against binutils readelf on our fixtures."""

from __future__ import annotations

import shutil
import subprocess

import pytest

from quellmark.toolchains import _readers
from readelf_oracle import (ELF_FIXTURES, FIXTURES, SECTION_TYPES, SPECIAL_NDX, SYMBOL_BINDS, SYMBOL_TYPES,
                            VISIBILITY, needs_readelf, readelf, sections, segments, symbols)

SEGMENT_TYPES = {"NULL": 0, "LOAD": 1, "DYNAMIC": 2, "INTERP": 3, "NOTE": 4, "PHDR": 6, "TLS": 7,
                 "EXIDX": 0x70000001, "GNU_EH_FRAME": 0x6474E550, "GNU_STACK": 0x6474E551, "GNU_RELRO": 0x6474E552}
FLAG_BITS = {"W": 0x1, "A": 0x2, "X": 0x4}

pytestmark = needs_readelf


def read(path):
    return _readers.read_elf(path.read_bytes(), path.name)


def check_against_readelf(path):
    (_cls, _be, _abi, _type, _machine, _flags, _entry, our_sections, our_segments, our_symbols, *_rest) = read(path)
    theirs = sections(path)
    assert len(our_sections) == len(theirs)
    for ours, t in zip(our_sections, theirs):
        name, kind, flags, addr, offset, size = ours[:6]
        assert (name, kind, addr, offset, size) == (t.name, SECTION_TYPES[t.type], t.addr, t.offset, t.size), t
        assert {f for f, bit in FLAG_BITS.items() if flags & bit} == {f for f in FLAG_BITS if f in t.flags}, t

    their_segments = segments(path)
    assert [(SEGMENT_TYPES[t.type], t.offset, t.vaddr, t.paddr, t.filesz, t.memsz) for t in their_segments] == \
           [(kind, offset, vaddr, paddr, filesz, memsz) for kind, _f, offset, vaddr, paddr, filesz, memsz, _a in our_segments]

    their_symbols = symbols(path)
    assert len(our_symbols) == len(their_symbols)
    for ours, t in zip(our_symbols, their_symbols):
        name, _demangled, value, size, kind, bind, vis, shndx, special, _file = ours
        index = SPECIAL_NDX.get(t.ndx) or (int(t.ndx), 0)
        if kind == SYMBOL_TYPES["SECTION"] and not name:
            name = our_sections[shndx][0]  # readelf shows the section's name
        assert (name, value, size, kind, bind, vis, (shndx, special)) == (
            t.name, t.value, t.size, SYMBOL_TYPES[t.type], SYMBOL_BINDS[t.bind], VISIBILITY[t.visibility], index), t


@pytest.mark.parametrize("fixture", ELF_FIXTURES)
def test_sections_segments_and_symbols_match_readelf(fixture):
    check_against_readelf(FIXTURES / fixture)


@pytest.mark.parametrize("fixture", ELF_FIXTURES)
def test_demangled_names_match_readelf(fixture):
    path = FIXTURES / fixture
    ours = [demangled or name for name, demangled, *_ in read(path)[9]]
    assert ours == [s.name if s.type != "SECTION" else "" for s in symbols(path, demangle=True)]


def test_cxx_names_are_demangled_with_the_raw_name_kept():
    by_raw = {s[0]: s[1] for s in read(FIXTURES / "gnu-a.elf")[9]}
    assert by_raw["_ZN6sensor6Filter4stepEi"] == "sensor::Filter::step(int)"
    assert by_raw["cxx_entry"] is None  # extern "C": nothing to demangle


@pytest.mark.parametrize("fixture", ELF_FIXTURES)
def test_target_facts_match_readelf(fixture):
    path = FIXTURES / fixture
    elf_class, big_endian, _abi, _type, machine, _flags, entry, *_, comments, attributes = read(path)
    header = dict(line.strip().split(":", 1) for line in readelf("-h", str(path)).splitlines()[1:] if ":" in line)
    assert f"ELF{elf_class}" == header["Class"].strip()
    assert ("big endian" in header["Data"]) == big_endian
    assert int(header["Entry point address"], 16) == entry
    assert {"ARM": 40, "AArch64": 183}[header["Machine"].strip()] == machine
    dump = readelf("-p", ".comment", str(path)) if ".comment" in {s.name for s in sections(path)} else ""
    assert comments == [line.split("]", 1)[1].strip() for line in dump.splitlines() if line.strip().startswith("[")]
    arm = readelf("-A", str(path))
    cpu = [line.split(":", 1)[1].strip().strip('"') for line in arm.splitlines() if "Tag_CPU_name" in line]
    assert [value for tag, value in attributes if tag == 5] == cpu


def test_local_symbols_are_attributed_to_the_file_before_them():
    path = FIXTURES / "gnu-a.elf"
    current = None
    expected = []
    for s in symbols(path):
        if s.type == "FILE":
            current = s.name or None
        expected.append(current if s.bind == "LOCAL" and s.type != "FILE" else None)
    assert [sym[9] for sym in read(path)[9]] == expected
    assert ("_ZZL10seed_valuevE4seed", "sensor.cpp") in {(sym[0], sym[9]) for sym in read(path)[9]}


@pytest.mark.skipif(shutil.which("as") is None, reason="binutils as not installed")
def test_extended_section_indices(tmp_path):
    # More sections than the 16-bit fields hold: counts in section 0, symbol
    # indices in SHT_SYMTAB_SHNDX.
    count = 66_000
    source = tmp_path / "many.s"
    source.write_text("".join(f'.section .s{i},"a"\n.globl g{i}\ng{i}: .byte {i & 0xff}\n' for i in range(count)))
    obj = tmp_path / "many.o"
    subprocess.run(["as", "-o", str(obj), str(source)], check=True)
    check_against_readelf(obj)
    by_name = {s[0]: s for s in read(obj)[9]}
    assert by_name[f"g{count - 1}"][7] > 0xFFFF


@pytest.mark.parametrize("enabled", [True, False])
@pytest.mark.parametrize("data", [b"", (FIXTURES / "gnu-a.elf").read_bytes()], ids=["error", "read"])
def test_reading_leaves_the_garbage_collector_as_it_was(enabled, data):
    import gc
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        try:
            _readers.read_elf(data, "x.elf")
        except _readers.ReadError:
            pass
        assert gc.isenabled() == enabled
    finally:
        (gc.enable if was else gc.disable)()


def test_repeated_reads_and_errors_leak_nothing():
    from leakcheck import assert_no_leak, either
    data = (FIXTURES / "gnu-a.elf").read_bytes()
    shoff = int.from_bytes(data[32:36], "little")
    # Every other input fails: at the section header table, or past it while reading names.
    inputs = [data, data[:shoff + 100], data, b"\x7fELF\x01\x01\x01" + bytes(60)]
    assert_no_leak(_readers.read_elf, lambda i: ((inputs[i % 4], "x.elf"), {}), n=60, expect=either,
                   watch=inputs, modules=[_readers])
