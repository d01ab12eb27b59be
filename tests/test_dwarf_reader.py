"""The DWARF reader: compile units, their ranges and the fixed-address
variables, against readelf on the fixture firmware, and on hand-built DWARF
for the versions, forms and faults a compiler does not emit on demand."""

from __future__ import annotations

import zlib

import pytest

from dwarf_builder import (DATA, DW_OP_addr, DW_OP_addrx, DW_OP_plus_uconst, SHF_COMPRESSED, TEXT, Enc, Image,
                           Unit, abbrevs, aranges_set, compressed, hide_section, uleb)
from dwarf_oracle import allocated, dwarf_facts, merged_inside
from quellmark.toolchains import _readers, dwarf
from readelf_oracle import FIXTURES, needs_readelf

DWARF_FIXTURES = ["gnu-a.elf", "gnu-b.elf", "gnu-c.elf", "lld-a.elf", "lld-b.elf", "be64.elf"]


def read(data: bytes):
    return _readers.read_dwarf(data, "test.elf")


# --- the fixture firmware ---------------------------------------------------------


@needs_readelf
@pytest.mark.parametrize("fixture", DWARF_FIXTURES)
def test_units_ranges_and_variables_match_readelf(fixture):
    path = FIXTURES / fixture
    units, variables, notes = read(path.read_bytes())
    oracle_units, oracle_variables = dwarf_facts(path)
    assert notes == []
    assert [(name, comp_dir) for name, comp_dir, _ in units] == [(u.name, u.comp_dir) for u in oracle_units]
    alloc = allocated(path)
    with_sets = [(ranges, u.aranges) for (_, _, ranges), u in zip(units, oracle_units) if u.aranges]
    assert with_sets or fixture == "be64.elf"  # LLVM writes no .debug_aranges
    for ranges, sets in with_sets:
        assert ranges == merged_inside(sets, alloc)
    assert variables == oracle_variables


@needs_readelf
def test_the_fixtures_hold_each_kind_of_dwarf():
    """What the reader is tested on: DWARF 4 and 5, 32- and 64-bit units,
    zlib-compressed sections in an image, big-endian DWARF 5 with indexed forms."""
    import subprocess

    def readelf(*args):
        return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True, text=True).stdout

    info = readelf("--debug-dump=info", str(FIXTURES / "gnu-a.elf"))
    assert "Version:       4" in info and "Version:       5" in info and "(64-bit)" in info
    sections = readelf("-S", str(FIXTURES / "lld-b.elf"))
    assert all(" C " in line for line in sections.splitlines() if ".debug_info" in line)
    assert "DW_OP_addrx" in readelf("--debug-dump=info", str(FIXTURES / "be64.elf"))


def test_gnu_c_names_variables_below_file_scope_and_in_ccm():
    info = dwarf.read((FIXTURES / "gnu-c.elf").read_bytes(), "gnu-c.elf")
    paths = [u.path for u in info.units]
    names = {v.name: paths[v.unit] for v in info.variables}
    assert names["_ZN3app13registry_sizeE"] == names["_ZN3app8Registry5slotsE"] == "./src/app/registry.cpp"
    assert names["calls"] == "./src/app/registry.cpp"  # a function-local static
    assert names["ccm_stack_seed"] == "./src/drivers/ccm_stack.c"
    assert names["shared_counters"] == "./src/app/aliases.c"


def test_with_lto_code_and_variables_belong_to_the_units_of_their_sources():
    """The unit the link made holds all code, each subprogram and variable
    with its origin in the unit its source made: the origin's unit wins."""
    data = (FIXTURES / "gnu-lto.elf").read_bytes()
    units, variables, notes = read(data)
    assert notes == [] and units[0][0] == "<artificial>" and units[0][2] == []

    def unit_of(address):
        [name] = [name for name, _, ranges in units if any(lo <= address < hi for lo, hi in ranges)]
        return name

    functions = {s[0]: s[2] & ~1 for s in _readers.read_elf(data, "gnu-lto.elf")[9] if s[4] == 2 and s[3]}
    assert {name: unit_of(address) for name, address in functions.items() if not name.startswith("mem")} == {
        "Default_Handler": "src/startup.c", "NMI_Handler": "src/startup.c", "HardFault_Handler": "src/startup.c",
        "SysTick_Handler": "src/startup.c", "Reset_Handler": "src/startup.c",  # main() is inlined into it
        "filter_with_a_descriptive_name": "src/main.c", "shrinking_function": "src/main.c",
        "_GLOBAL__sub_I__ZN6sensor6Filter4stepEi": "src/sensor.cpp"}
    assert {name: units[unit][0] for name, _, unit in variables} == {
        "vector_table": "src/startup.c", "lookup_table": "src/main.c", "ccm_workspace": "src/main.c",
        "scratch_area": "src/main.c", "ccm_coefficients": "src/main.c", "calibration": "src/main.c",
        "event_count": "src/main.c", "low_pass": "src/sensor.cpp", "seed": "src/sensor.cpp",
        "crc_table": "src/lib/crc.c", "head": "src/lib/ringbuf.c", "tail": "src/lib/ringbuf.c"}


def test_functions_of_the_big_endian_image_lie_in_its_unit():
    data = (FIXTURES / "be64.elf").read_bytes()
    (unit,), _, _ = read(data)
    functions = [s for s in _readers.read_elf(data, "be64.elf")[9] if s[4] == 2 and s[3]]
    assert unit[0] == "be64/sample.ll" and len(functions) == 3
    for _, _, value, size, *_ in functions:
        assert any(lo <= value and value + size <= hi for lo, hi in unit[2])


def test_without_aranges_the_units_keep_their_own_ranges():
    data = (FIXTURES / "gnu-c.elf").read_bytes()
    assert read(hide_section(data, ".debug_aranges")) == read(data)


def test_an_object_file_says_its_addresses_are_not_relocated():
    units, _, notes = read((FIXTURES / "main-a.o").read_bytes())
    assert units[0][0] == "src/main.c"
    assert notes == ["a relocatable object: its DWARF addresses are not relocated"]


def test_an_image_without_dwarf_gives_empty_records():
    assert read(Image().build()) == ([], [], [])


@pytest.mark.parametrize("data, problem", [
    (b"", "empty file"),
    (b"not an image", "not an ELF file"),
    (b"\x7fELF\x01\x01\x01" + bytes(9) + bytes(36), "section header table"),
])
def test_a_broken_image_raises_the_reader_error(data, problem):
    if problem == "section header table":
        data = bytearray(Image().build())
        data[32:36] = (len(data) - 8).to_bytes(4, "little")  # e_shoff: the table now runs past the end
        data = bytes(data)
    with pytest.raises(_readers.ReadError) as err:
        read(data)
    assert str(err.value).startswith("test.elf: ") and problem in str(err.value)


# --- hand-built DWARF ---------------------------------------------------------------

LE = Enc(False)


def cstr(text: str) -> bytes:
    return text.encode() + b"\0"


def addr_loc(address: int, size: int = 4, big: bool = False) -> bytes:
    return bytes([DW_OP_addr]) + Enc(big).u(address, size)


def dwarf2_with_a_declaration_in_a_later_unit() -> tuple[Image, tuple]:
    table = abbrevs((1, "compile_unit", True, [("name", "string"), ("comp_dir", "string"), ("low_pc", "addr"),
                                                ("high_pc", "addr")]),
                    (2, "variable", False, [("name", "string"), ("location", "block1")]),
                    (3, "variable", False, [("specification", "ref_addr"), ("location", "block1")]),
                    (4, "compile_unit", True, [("name", "string")]),
                    (5, "variable", False, [("name", "string"), ("mips_linkage_name", "string"),
                                            ("declaration", "flag_present")]))

    def first(ref: int) -> Unit:
        body = (uleb(1) + cstr("a.c") + cstr("/src") + LE.u(0x1000, 4) + LE.u(0x1010, 4)
                + uleb(2) + cstr("counter") + bytes([5]) + addr_loc(0x2000)
                + uleb(3) + LE.u(ref, 4) + bytes([5]) + addr_loc(0x2004) + b"\0")
        return Unit(body, version=2)

    size = len(first(0).encode(LE))
    declaration = size + 11 + len(uleb(4) + cstr("b.c"))  # after the second unit's header and unit DIE
    second = Unit(uleb(4) + cstr("b.c") + uleb(5) + cstr("limit") + cstr("_Z5limit") + b"\0", version=2)
    image = Image({".debug_info": first(declaration).encode(LE) + second.encode(LE), ".debug_abbrev": table})
    return image, ([("a.c", "/src", [(0x1000, 0x1010)]), ("b.c", None, [])],
                   [("counter", 0x2000, 0), ("_Z5limit", 0x2004, 1)])  # the unit of its declaration


def dwarf3_range_list() -> tuple[Image, tuple]:
    table = abbrevs((1, "compile_unit", True, [("name", "string"), ("low_pc", "addr"), ("ranges", "data4")]),
                    (2, "variable", False, [("name", "string"), ("location", "block1")]))
    body = uleb(1) + cstr("r.c") + LE.u(0x1000, 4) + LE.u(0, 4)
    for name, loc in [("plus", addr_loc(0x2008) + bytes([DW_OP_plus_uconst, 4])),  # a computed address
                      ("elsewhere", addr_loc(0x9000)),  # outside the image: discarded by the linker
                      ("kept", addr_loc(0x203C))]:
        body += uleb(2) + cstr(name) + bytes([len(loc)]) + loc
    ranges = b"".join(LE.u(a, 4) + LE.u(b, 4) for a, b in [
        (0x10, 0x20), (0x30, 0x40), (0xFFFFFFFF, 0x1080), (0, 0x10), (0x5000, 0x5010), (0, 0)])
    image = Image({".debug_info": Unit(body + b"\0", version=3).encode(LE), ".debug_abbrev": table,
                   ".debug_ranges": ranges})
    return image, ([("r.c", None, [(0x1010, 0x1020), (0x1030, 0x1040), (0x1080, 0x1090)])], [("kept", 0x203C, 0)])


def dwarf4_64bit_big_endian() -> tuple[Image, tuple]:
    be = Enc(True)
    table = abbrevs((1, "compile_unit", True, [("name", "strp"), ("low_pc", "addr"), ("high_pc", "data4")]),
                    (2, "variable", False, [("name", "strp"), ("location", "exprloc")]),
                    (3, "subprogram", True, [("name", "string")]),
                    (4, "variable", False, [("name", "string"), ("location", "exprloc")]))
    strings = b"\0big.c\0value\0"
    body = (uleb(1) + be.u(1, 8) + be.u(0x1000, 8) + be.u(0x40, 4)
            + uleb(2) + be.u(7, 8) + uleb(9) + addr_loc(0x2010, 8, True)
            + uleb(3) + cstr("f") + uleb(4) + cstr("local_static") + uleb(9) + addr_loc(0x2018, 8, True) + b"\0"
            + b"\0")
    unit = Unit(body, version=4, address_size=8, dwarf64=True)
    image = Image({".debug_info": unit.encode(be), ".debug_abbrev": table, ".debug_str": strings},
                  big=True, elf64=True)
    return image, ([("big.c", None, [(0x1000, 0x1040)])], [("value", 0x2010, 0), ("local_static", 0x2018, 0)])


def dwarf5_indexed_forms() -> tuple[Image, tuple]:
    table = abbrevs((1, "compile_unit", True, [("name", "strx1"), ("str_offsets_base", "sec_offset"),
                                                ("comp_dir", "line_strp"), ("low_pc", "addrx"),
                                                ("high_pc", "data4"), ("ranges", "rnglistx"),
                                                ("addr_base", "sec_offset"), ("rnglists_base", "sec_offset")]),
                    (2, "base_type", False, [("name", "implicit_const"), (0x3E, "data16")]),  # only skipped
                    (3, "variable", False, [("name", "strx1"), ("location", "exprloc")]))
    strings = b"five.c\0five_var\0"
    str_offsets = LE.u(12, 4) + LE.u(5, 2) + LE.u(0, 2) + LE.u(0, 4) + LE.u(7, 4)
    addresses = [0x1000, 0x2020, 0x1080]
    addr = LE.u(4 + 4 * len(addresses), 4) + LE.u(5, 2) + bytes([4, 0]) + b"".join(LE.u(a, 4) for a in addresses)
    entries = (bytes([4]) + uleb(0) + uleb(0x20)                    # offset_pair from low_pc
               + bytes([3]) + uleb(2) + uleb(0x10)                   # startx_length
               + bytes([6]) + LE.u(0x10A0, 4) + LE.u(0x10B0, 4)      # start_end
               + bytes([1]) + uleb(0)                                # base_addressx
               + bytes([4]) + uleb(0xC0) + uleb(0xD0) + bytes([0]))  # offset_pair, end_of_list
    rnglists_body = LE.u(5, 2) + bytes([4, 0]) + LE.u(1, 4) + LE.u(4, 4) + entries
    rnglists = LE.u(len(rnglists_body), 4) + rnglists_body
    body = (uleb(1) + bytes([0]) + LE.u(8, 4) + LE.u(0, 4) + uleb(0) + LE.u(0, 4) + uleb(0) + LE.u(8, 4)
            + LE.u(12, 4) + uleb(2) + bytes(16) + uleb(3) + bytes([1]) + bytes([2, DW_OP_addrx, 1]) + b"\0")
    image = Image({".debug_info": Unit(body).encode(LE), ".debug_abbrev": table, ".debug_str": strings,
                   ".debug_line_str": b"/build\0", ".debug_str_offsets": str_offsets, ".debug_addr": addr,
                   ".debug_rnglists": rnglists})
    return image, ([("five.c", "/build", [(0x1000, 0x1020), (0x1080, 0x1090), (0x10A0, 0x10B0), (0x10C0, 0x10D0)])],
                   [("five_var", 0x2020, 0)])


def aranges_for_units_without_ranges() -> tuple[Image, tuple]:
    table = abbrevs((1, "compile_unit", False, [("name", "string")]),
                    (2, "compile_unit", False, [("name", "string"), ("low_pc", "addr"), ("high_pc", "data4")]))
    first = Unit(uleb(1) + cstr("sets.c"), version=4).encode(LE)
    second = Unit(uleb(2) + cstr("own.c") + LE.u(0x1020, 4) + LE.u(0x10, 4), version=4).encode(LE)
    sets = aranges_set(LE, 0, [(0x1000, 0x1010), (0x7000, 0x7010)]) + aranges_set(LE, len(first), [(0x1040, 0x1050)])
    image = Image({".debug_info": first + second, ".debug_abbrev": table, ".debug_aranges": sets})
    return image, ([("sets.c", None, [(0x1000, 0x1010)]), ("own.c", None, [(0x1020, 0x1030)])], [])


WELL_FORMED = [dwarf2_with_a_declaration_in_a_later_unit, dwarf3_range_list, dwarf4_64bit_big_endian,
               dwarf5_indexed_forms, aranges_for_units_without_ranges]


@pytest.mark.parametrize("case", WELL_FORMED, ids=[c.__name__ for c in WELL_FORMED])
def test_hand_built_dwarf(case):
    image, (units, variables) = case()
    assert read(image.build()) == (units, variables, [])


@pytest.mark.parametrize("legacy", [False, True], ids=["SHF_COMPRESSED", ".zdebug"])
@pytest.mark.parametrize("case", [dwarf4_64bit_big_endian, dwarf5_indexed_forms])
def test_compressed_sections_read_as_the_plain_ones(case, legacy):
    image, expected = case()
    enc = Enc(image.big)
    for name in list(image.sections):
        data = image.sections.pop(name)
        if legacy:
            image.sections[".z" + name[1:]] = b"ZLIB" + len(data).to_bytes(8, "big") + zlib.compress(data)
        else:
            image.sections[name] = compressed(enc, data, image.elf64)
            image.flags[name] = SHF_COMPRESSED
    assert read(image.build()) == (*expected, [])


# Three units, the middle one broken in some way: the other two are read, the
# broken one and its variables are left out, and a note says why.
def three_units(middle: bytes | None = None, middle_unit: Unit | None = None, extra: dict | None = None) -> Image:
    table = abbrevs((1, "compile_unit", True, [("name", "string"), ("ranges", "sec_offset")]),
                    (2, "variable", False, [("name", "string"), ("location", "exprloc")]),
                    (3, "compile_unit", True, [("name", "string")]),
                    (4, "variable", False, [("name", (0x7F))]))

    def unit(name: str, address: int) -> bytes:
        return Unit(uleb(3) + cstr(name) + uleb(2) + cstr(name) + bytes([5]) + addr_loc(address) + b"\0",
                    version=4).encode(LE)

    broken = middle_unit.encode(LE) if middle_unit else Unit(middle, version=4).encode(LE)
    sections = {".debug_info": unit("one", 0x2000) + broken + unit("three", 0x2004), ".debug_abbrev": table}
    return Image({**sections, **(extra or {})})


GOOD_VARIABLE_FIRST = uleb(3) + cstr("two") + uleb(2) + cstr("lost") + bytes([5]) + addr_loc(0x2008)
BROKEN_UNITS = [
    ("unknown abbreviation code", three_units(GOOD_VARIABLE_FIRST + uleb(9) + b"\0"), "unknown abbreviation code 9"),
    ("unknown form", three_units(GOOD_VARIABLE_FIRST + uleb(4) + b"\0"), "unknown attribute form 0x7f"),
    ("string without NUL", three_units(uleb(3) + b"two"), "no terminating NUL"),
    ("abbreviation table past its section", three_units(middle_unit=Unit(uleb(3) + cstr("two"), version=4,
                                                                         abbrev_offset=0x5000)), "past the end of .debug_abbrev"),
    ("version 7", three_units(middle_unit=Unit(uleb(3) + cstr("two"), version=7)), "version 7"),
    ("address size 3", three_units(middle_unit=Unit(uleb(3) + cstr("two"), version=4, address_size=3)), "address size 3"),
    ("first DIE not a unit", three_units(GOOD_VARIABLE_FIRST[len(uleb(3) + cstr("two")):]), "not a unit"),
]


@pytest.mark.parametrize("image, problem", [c[1:] for c in BROKEN_UNITS], ids=[c[0] for c in BROKEN_UNITS])
def test_a_broken_unit_is_skipped_with_a_note(image, problem):
    units, variables, notes = read(image.build())
    assert [u[0] for u in units] == ["one", "three"]
    assert variables == [("one", 0x2000, 0), ("three", 0x2004, 1)]
    assert len(notes) == 1 and problem in notes[0] and "\n" not in notes[0]


@pytest.mark.parametrize("ranges, problem", [
    ({".debug_ranges": bytes(8)}, "range list offset 0x999 is past the end of .debug_ranges"),
    ({}, "past the end of .debug_ranges"),
    ({".debug_ranges": LE.u(0x1000, 4)}, "read past the end"),
], ids=["offset past its section", "no range list section", "list cut short"])
def test_a_unit_whose_range_list_cannot_be_read_keeps_its_variables_and_its_aranges(ranges, problem):
    offset = 0x999 if ranges.get(".debug_ranges") == bytes(8) else 0
    image = three_units(uleb(1) + cstr("two") + LE.u(offset, 4) + uleb(2) + cstr("two") + bytes([5])
                        + addr_loc(0x2008) + b"\0", extra=ranges)
    one = len(Unit(uleb(3) + cstr("one") + uleb(2) + cstr("one") + bytes([5]) + addr_loc(0x2000) + b"\0",
                   version=4).encode(LE))
    image.sections[".debug_aranges"] = aranges_set(LE, one, [(0x1000, 0x1008)])
    units, variables, notes = read(image.build())
    assert units == [("one", None, []), ("two", None, [(0x1000, 0x1008)]), ("three", None, [])]
    assert variables == [("one", 0x2000, 0), ("two", 0x2008, 1), ("three", 0x2004, 2)]
    assert len(notes) == 1 and "range list not read" in notes[0] and problem in notes[0]


def test_a_unit_running_past_its_section_ends_the_reading():
    image = three_units(uleb(3) + cstr("two") + b"\0")
    info = image.sections[".debug_info"]
    image.sections[".debug_info"] = info[:-3]  # the last unit is cut short
    units, variables, notes = read(image.build())
    assert [u[0] for u in units] == ["one", "two"] and variables == [("one", 0x2000, 0)]
    assert len(notes) == 1 and "runs past the end of .debug_info" in notes[0]


def test_names_that_cannot_be_read_are_none():
    table = abbrevs((1, "compile_unit", True, [("name", "strp")]),
                    (2, "variable", False, [("name", "strp"), ("location", "exprloc")]),
                    (3, "variable", False, [("location", "exprloc")]))
    body = (uleb(1) + LE.u(0x400, 4) + uleb(2) + LE.u(0x400, 4) + bytes([5]) + addr_loc(0x2000)
            + uleb(3) + bytes([5]) + addr_loc(0x2004) + b"\0")
    image = Image({".debug_info": Unit(body, version=4).encode(LE), ".debug_abbrev": table, ".debug_str": b"\0"})
    assert read(image.build()) == ([(None, None, [])], [(None, 0x2000, 0), (None, 0x2004, 0)], [])


def debug_info_as(kind: int = 1, claimed: int | None = None, stream: bytes | None = None) -> Image:
    image, _ = dwarf2_with_a_declaration_in_a_later_unit()
    data = image.sections[".debug_info"]
    packed = compressed(LE, data, kind=kind, claimed=claimed)
    if stream is not None:
        packed = packed[:12] + stream
    image.sections[".debug_info"] = packed
    image.flags[".debug_info"] = SHF_COMPRESSED
    return image


@pytest.mark.parametrize("image, problem", [
    (debug_info_as(kind=2), "zstd"),
    (debug_info_as(claimed=1 << 31), "claims 2147483648 bytes uncompressed"),
    (debug_info_as(stream=b"\x78\x9c\xff\xff\xff"), "compressed data is broken"),
    (debug_info_as(claimed=10), "compressed data is broken"),
    (debug_info_as(claimed=4000), "compressed data is broken"),
    (Image({".debug_info": Unit(b"").encode(LE)}), "no .debug_abbrev"),
], ids=["zstd", "size beyond zlib's ratio", "broken stream", "more than claimed", "less than claimed",
        "no abbreviations"])
def test_debug_sections_that_cannot_be_read_give_a_note(image, problem):
    units, variables, notes = read(image.build())
    assert (units, variables) == ([], [])
    assert len(notes) == 1 and problem in notes[0]


def test_notes_are_capped():
    broken = b"".join(Unit(uleb(9), version=4).encode(LE) for _ in range(50))
    image = Image({".debug_info": broken, ".debug_abbrev": abbrevs((1, "compile_unit", False, []))})
    _, _, notes = read(image.build())
    assert len(notes) == 21 and notes[-1] == "and 30 more DWARF problems"


def test_unit_path_joins_relative_names_to_their_directory():
    def path(name, comp_dir):
        return dwarf.DwarfUnit(name, comp_dir, []).path

    assert path("src/a.c", "/b") == "/b/src/a.c"
    assert path("/abs/a.c", "/b") == "/abs/a.c"
    assert path("C:/w/a.c", "/b") == "C:/w/a.c"
    assert path("a.c", None) == "a.c" and path(None, "/b") is None


def repeated_zero_size_attributes() -> Image:
    table = abbrevs((1, "compile_unit", True, [("name", "string")]),
                    (2, "variable", False, [("external", "flag_present")] * 1000))
    return Image({".debug_info": Unit(uleb(1) + cstr("many.c") + uleb(2) * 3000 + b"\0", version=4).encode(LE),
                  ".debug_abbrev": table})


def one_range_list_for_every_unit() -> Image:
    table = abbrevs((1, "compile_unit", False, [("name", "string"), ("ranges", "sec_offset")]))
    units = b"".join(Unit(uleb(1) + cstr(f"u{i}.c") + LE.u(0, 4), version=4).encode(LE) for i in range(200))
    ranges = b"".join(LE.u(0x1000 + 2 * i, 4) + LE.u(0x1001 + 2 * i, 4) for i in range(1000)) + bytes(8)
    return Image({".debug_info": units, ".debug_abbrev": table, ".debug_ranges": ranges})


@pytest.mark.parametrize("image, problem", [
    (repeated_zero_size_attributes(), "more attributes than the size of .debug_info explains"),
    (one_range_list_for_every_unit(), "range lists read over and over"),
], ids=["attributes that take no bytes", "a range list shared by every unit"])
def test_work_is_bounded_by_the_size_of_the_sections(image, problem):
    """A small file cannot demand endless work: past a limit far above real
    DWARF the units are skipped with a note."""
    units, _, notes = read(image.build())
    assert any(problem in note for note in notes)
    assert len(notes) <= 21 and sum(1 for u in units if u[2]) < 200
