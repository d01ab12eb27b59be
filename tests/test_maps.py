"""GNU ld and lld maps: the scanner's records against the map's own figures
and against readelf on the ELF of the same link; a map alone, an ELF alone and
the two joined give the same totals; maps from other projects."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

from quellmark import toolchains
from quellmark.assembler import assemble_report
from quellmark.toolchains import _readers, maps
from readelf_oracle import FIXTURES, expected_totals, needs_readelf, placed_sections, symbols
from test_elf_analysis import BE64_REGIONS, FIRMWARE_REGIONS, oracle_regions

# Real maps from other projects, beside the repository (never committed).
THIRD_PARTY_ROOT = Path(__file__).resolve().parents[1].parent / "shared" / "third-party-maps"
THIRD_PARTY = THIRD_PARTY_ROOT / "gnu-ld"
needs_third_party = pytest.mark.skipif(not THIRD_PARTY.is_dir(), reason=f"third-party maps not present at {THIRD_PARTY}")
LINKS = ["gnu-a", "gnu-b", "gnu-c", "lld-a", "lld-b", "be64"]


def read(name: str) -> maps.LinkerMap:
    path = FIXTURES / f"{name}.map"
    return maps.read(path.read_bytes(), str(path))


def map_alone(name: str, regions=None):
    return maps.records(read(name), regions=regions)


# --- the map's own figures ----------------------------------------------------

def covered_by_inputs(section: maps.MapSection) -> int:
    return sum(i.size for i in section.inputs)


@pytest.mark.parametrize("name", LINKS)
def test_every_output_size_is_made_of_its_inputs_fill_and_data(name):
    """A wrapped line read wrongly, or a fill or data statement missed, leaves
    the inputs short of the size the output-section header states.  lld lists
    no alignment padding, so only its unpadded sections can be checked."""
    linker_map = read(name)
    assert linker_map.skipped == 0
    checked = 0
    for s in maps.allocated(linker_map, linker_map.regions):
        if linker_map.format == "lld" and s.name in (".text", ".isr_vector"):
            continue
        assert covered_by_inputs(s) == s.size, s.name
        checked += 1
    assert checked >= 5


# --- against readelf on the matching ELF ---------------------------------------

@needs_readelf
@pytest.mark.parametrize("name", LINKS)
def test_map_sections_are_the_elf_sections(name):
    """Address, size and load image of every allocated section: the 64-bit
    addresses of be64, the zero-filled sections GNU ld prints with a flash
    load address (.ccm_bss), fill-only ones (the heap and stack reservation),
    the wrapped output-section header (.ccm_initialised_data)."""
    regions = oracle_regions(BE64_REGIONS if name == "be64" else FIRMWARE_REGIONS)
    from quellmark.toolchains.records import RegionRecord
    records = map_alone(name, [RegionRecord(n, o, ln) for n, o, ln, _c in regions])
    got = {s.name: (s.address, s.size, s.load_address) for s in records.sections}
    expected = {p.name: (p.vma, p.size, p.lma) for p in placed_sections(FIXTURES / f"{name}.elf") if p.size}
    assert got == expected


@needs_readelf
@pytest.mark.parametrize("name", ["gnu-a", "lld-a"])
def test_wrapped_input_section_is_the_function_readelf_shows(name):
    long_name = ".text.a_rather_long_function_section_name_for_wrapping"
    [item] = [i for s in read(name).sections for i in s.inputs if i.name == long_name]
    [fn] = [y for y in symbols(FIXTURES / f"{name}.elf") if y.name == "filter_with_a_descriptive_name"]
    assert (item.address, item.size, item.file) == (fn.value & ~1, fn.size, "obj/main.o")
    if name == "gnu-a":  # the name ends its line; the figures and the object follow on the next
        text = (FIXTURES / "gnu-a.map").read_text().splitlines()
        at = text.index(f" {long_name}")
        assert text[at + 1].split()[2] == "obj/main.o"


@needs_readelf
@pytest.mark.parametrize("name", ["gnu-a", "lld-a"])
def test_joined_symbols_take_object_and_archive_from_the_map(name):
    """Each ELF symbol gets the input section holding its address (ARM
    function addresses with the Thumb bit cleared), so archive members are
    named with their archive; readelf's FILE symbols give the source names."""
    model = toolchains.load(FIXTURES / f"{name}.elf", map=FIXTURES / f"{name}.map")
    origin = {s.name: (s.object_file, s.archive) for s in model.symbols}
    libgcc = [a for _o, a in origin.values() if a and a.endswith("libgcc.a")]
    assert origin["ringbuf_put"] == ("ringbuf.o", "obj/libutil.a")
    assert origin["crc16"] == ("crc.o", "obj/libutil.a")
    assert origin["main"] == ("obj/main.o", None)
    assert origin["calibration"] == ("obj/main.o", None)
    assert origin["sensor::Filter::step(int)"] == ("obj/sensor.o", None)
    assert libgcc
    # Every sized symbol lies in some input section of the map (the ELF alone names source files).
    assert [s.name for s in model.symbols if s.object_file is None or s.object_file.endswith(".c")] == []


def test_archive_members_block_names_every_archive_input():
    linker_map = read("gnu-a")
    records = _readers.read_map((FIXTURES / "gnu-a.map").read_bytes(), "gnu-a.map")
    members = {m for m, _referrer, _symbol in records[7]}
    used = {i.file for s in maps.allocated(linker_map, linker_map.regions) for i in s.inputs
            if i.archive and i.size}
    assert used and used <= members
    assert ("obj/libutil.a(ringbuf.o)", "obj/main.o", "ringbuf_put") in records[7]


@pytest.mark.parametrize("name", ["gnu-a", "lld-a"])
@pytest.mark.parametrize("archive, member", [("obj/lib(x).a", "ring(1).o"), ("C:/sdk(2)/util.lib", "ring.o"),
                                             ("obj/libutil.a", "ring).o")])
def test_archive_member_splits_at_the_archives_own_suffix(name, archive, member):
    data = (FIXTURES / f"{name}.map").read_bytes().replace(b"obj/libutil.a(ringbuf.o)",
                                                          f"{archive}({member})".encode())
    linker_map = maps.read(data, name)
    found = {(i.object, i.archive) for s in linker_map.sections for i in s.inputs if i.file and "ring" in i.file}
    assert found == {(member, archive)}


@needs_readelf
def test_common_symbols_get_their_own_sizes_from_the_common_table():
    """GNU ld puts an object's COMMON symbols in one input section; its
    "Allocating common symbols" table gives each size, as readelf does."""
    elf_sizes = {y.name: y.size for y in symbols(FIXTURES / "gnu-a.elf")}
    commons = {name: size for (name, _obj, _archive), size in read("gnu-a").commons.items()}
    assert commons == {"event_count": elf_sizes["event_count"], "scratch_area": elf_sizes["scratch_area"]}
    for name in ("gnu-a", "lld-a"):
        got = {s.name: (s.size, s.section, s.object_file) for s in map_alone(name).symbols}
        assert got["event_count"] == (4, ".bss", "obj/main.o")
        assert got["scratch_area"] == (96, ".bss", "obj/main.o")


def test_memory_configuration_keeps_zero_length_regions_and_drops_default():
    regions = {(r.name, r.origin, r.length, r.attributes) for r in read("gnu-a").regions or ()}
    assert regions == {("FLASH", 0x08000000, 512 << 10, "xr"), ("CCMRAM", 0x10000000, 64 << 10, "rw"),
                       ("RAM", 0x20000000, 128 << 10, "xrw"), ("BACKUP", 0x40024000, 0, "rw")}
    model = toolchains.load(FIXTURES / "gnu-a.map")
    assert {r.name: r.length for r in model.memory_regions}["BACKUP"] == 0
    assert read("lld-a").regions is None
    assert {(r.name, r.origin) for r in read("be64").regions or ()} == {("ROM", 1 << 32), ("RAM", 2 << 32)}


# --- the same totals whichever way the build is read ----------------------------

@needs_readelf
@pytest.mark.parametrize("with_regions", [True, False], ids=["regions-file", "own-or-inferred"])
@pytest.mark.parametrize("name", LINKS)
def test_map_alone_elf_alone_and_joined_agree_with_readelf(name, with_regions):
    regions_file = BE64_REGIONS if name == "be64" else FIRMWARE_REGIONS
    elf = FIXTURES / f"{name}.elf"
    gnu = not name.startswith("lld")
    # Without a regions file a GNU ld map brings its memory configuration (which
    # the regions files mirror), and an ELF alone or an lld map is inferred.
    oracle = oracle_regions(regions_file) if with_regions or gnu else None
    expected = expected_totals(elf, oracle)
    regions = regions_file if with_regions else None
    initialised = {}
    for kind, model in [("map", toolchains.load(FIXTURES / f"{name}.map", regions=regions)),
                        ("joined", toolchains.load(elf, map=FIXTURES / f"{name}.map", regions=regions))]:
        summary = assemble_report(model).summary
        assert (summary.total_flash, summary.total_ram) == (expected["flash"], expected["ram"]), kind
        initialised[kind] = summary.extra["initialized_ram"]["initialized_ram_bytes"]
    # The map's structure settles the same flash copies the image's types do, so
    # init arrays that run from flash are not initialised RAM here either.
    assert initialised["map"] == initialised["joined"]
    if with_regions:
        summary = assemble_report(toolchains.load(elf, regions=regions)).summary
        assert (summary.total_flash, summary.total_ram) == (expected["flash"], expected["ram"])


def test_gnu_and_lld_maps_of_the_same_link_agree_where_both_say():
    """Differences, all from what each linker does rather than how it prints:
    lld writes one `.ARM.exidx` table without merging entries (so `.text` ends
    and every later flash address shift), and keeps merged strings in an
    `<internal>` input."""
    gnu, lld = map_alone("gnu-a"), map_alone("lld-a")
    g = {s.name: s for s in gnu.sections}
    l_ = {s.name: s for s in lld.sections}
    assert g.keys() == l_.keys()
    for name in g:
        assert (g[name].load_address is None) == (l_[name].load_address is None), name
        if name not in (".text", ".ARM.exidx"):
            assert g[name].size == l_[name].size, name
        if g[name].address >= 0x10000000:
            assert g[name].address == l_[name].address, name
    gy = {s.name: s for s in gnu.symbols}
    ly = {s.name: s for s in lld.symbols}
    shared = gy.keys() & ly.keys()
    assert len(shared) >= 30
    for name in shared - {".text", ".ARM.exidx"}:
        assert (gy[name].size, gy[name].object_file, gy[name].archive) == \
            (ly[name].size, ly[name].object_file, ly[name].archive), name
    # A static C++ object: lld lists it as a symbol, GNU ld only in the section name.
    assert "seed_value()::seed" in shared


# --- maps from other projects ---------------------------------------------------

THIRD_PARTY_MAPS = sorted(THIRD_PARTY.glob("*.map")) if THIRD_PARTY.is_dir() else []


def memory_configuration(text: str) -> list[tuple[str, int, int]]:
    """The region rows of a GNU ld map, read the plain way."""
    block = text.split("Memory Configuration\n", 1)[1].split("Linker script and memory map", 1)[0]
    rows = []
    for line in block.splitlines()[2:]:
        parts = line.split()
        if len(parts) >= 3 and parts[0] != "*default*":
            rows.append((parts[0], int(parts[1], 16), int(parts[2], 16)))
    return rows


@needs_third_party
@pytest.mark.parametrize("path", THIRD_PARTY_MAPS, ids=lambda p: p.name)
def test_third_party_gnu_maps(path):
    data = path.read_bytes()
    linker_map = maps.read(data, str(path))
    assert linker_map.format == "gnu-ld"
    assert [(r.name, r.origin, r.length) for r in linker_map.regions or ()] == \
        memory_configuration(data.decode("utf-8", "replace"))
    # The map's own figures: every placed output section is made of what is listed under it.
    placed = [s for s in linker_map.sections if s.address is not None and s.size]
    assert placed
    for s in placed:
        assert covered_by_inputs(s) == s.size, (s.name, s.line)
    assert linker_map.skipped <= 1  # avr: "Address of section .data set to 0x802800"
    model = toolchains.load(path)
    summary = assemble_report(model).summary
    assert summary.total_ram > 0  # (atomix runs from RAM only: no flash)
    assert all(s.size > 0 for s in model.symbols)


# Zero-filled sections the maps print with a load address, and fill-only ones.
ZERO_FILLED = [
    ("gnu-freertos-lm3s8986-qemu.map", ".bss", 0x63C4),
    ("gnu-freertos-riscv32-cva6.map", ".bss", 521316),
    ("gnu-mynewt-gd32vf103.map", ".bss", None),
    ("gnu-sboot-stm32f103.map", ".bss", None),
    ("gnu-imxrt1062-teensy4.map", ".text.itcm.padding", 0x63A0),
]


@needs_third_party
@pytest.mark.parametrize("file, section, size", ZERO_FILLED)
def test_third_party_zero_filled_sections_printed_with_a_load_address(file, section, size):
    linker_map = maps.read((THIRD_PARTY / file).read_bytes(), file)
    [printed] = [s for s in linker_map.sections if s.name == section]
    assert printed.load_address is not None and printed.zero_filled
    model = toolchains.load(THIRD_PARTY / file)
    [placed] = [s for s in model.sections if s.name == section]
    assert not placed.has_load_image and placed.load_region is None
    if size is not None:
        assert placed.size == size


def test_input_section_names_that_mean_zero_filled():
    cases = {".bss": True, ".bss.buf": True, ".sbss.x": True, ".tbss": True, "COMMON": True, ".noinit": True,
             ".noinit.keep": True, ".ccm_bss": True, ".bss_dtcm": True, ".scommon": True, ".data": False,
             ".data.bss_table": False,
             ".text.noinit_setup": False, ".rodata": False, ".ram_data": False}
    assert {name: maps.is_zero_input(name) for name in cases} == cases


# --- bad input ------------------------------------------------------------------

GNU_A = (FIXTURES / "gnu-a.map").read_bytes()
LLD_A = (FIXTURES / "lld-a.map").read_bytes()
BAD = [
    ("empty", b"", 1, "empty"),
    ("cut mid-line", GNU_A[:GNU_A.index(b"\n.data ") + 12], GNU_A[:GNU_A.index(b"\n.data ")].count(b"\n") + 2,
     "middle of a line"),
    ("lld cut mid-line", LLD_A[:-7], LLD_A.count(b"\n"), "middle of a line"),
    ("one huge line", b"Memory Configuration" + b" x" * 2_000_000 + b"\n", 1, "not a GNU ld map"),
    ("binary junk", bytes(range(256)) * 64, 1, "not a GNU ld or lld map"),
    ("titles only", b"Memory Configuration\n\nName Origin Length Attributes\n", 3, "no \"Linker script"),
    ("number too large", GNU_A.replace(b".isr_vector     0x08000000", b".isr_vector     0x108000000000000000"),
     GNU_A[:GNU_A.index(b"\n.isr_vector ")].count(b"\n") + 2, "64 bits"),
    ("lld without a title", b"foo bar\n 8000000 8000000 8 4 .text\n", 1, "not a GNU ld or lld map"),
]


@pytest.mark.parametrize("data, line, problem", [b[1:] for b in BAD], ids=[b[0] for b in BAD])
def test_a_map_that_cannot_be_read_is_one_line_with_its_line_number(tmp_path, capsys, data, line, problem):
    from quellmark.cli import main
    path = tmp_path / "fw.map"
    path.write_bytes(data)
    for argv in (["analyze", str(FIXTURES / "gnu-a.elf"), "--map", str(path)], ["analyze", str(path)]):
        assert main(argv) == 2
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and err.startswith(f"quellmark: error: {path}: "), err
        # An empty file has no line to name, nor has one that is not recognised as a map at all.
        if not data:
            assert err.endswith(": empty file\n"), err
        elif "--map" in argv or maps.is_map(data):
            assert f"line {line}: " in err and problem in err, err


# Other linkers' maps quellmark does not read (IAR ILINK and armlink maps are read: test_vendor_maps).
FOREIGN = [
    ("xlink", b"################\n#\n#  IAR Universal Linker V6.5.3/WIN32\n#\n", "an IAR XLINK map"),
    ("xlink crlf", b"####\r\n#\r\n#  IAR Universal Linker V4.61Q/386\r\n", "an IAR XLINK map"),
]
FOREIGN_PARAMS = [pytest.param(*f[1:], id=f[0]) for f in FOREIGN]


@pytest.mark.parametrize("data, kind", FOREIGN_PARAMS)
def test_another_linkers_map_is_named_in_one_line(tmp_path, capsys, data, kind):
    from quellmark.cli import main
    path = tmp_path / "fw.map"
    path.write_bytes(data)
    for argv, says in ((["analyze", str(path)], "it reads ELF images, GNU ld, lld, IAR ILINK and armlink maps"),
                       (["convert", str(path), "-o", str(tmp_path / "out.json")], "it reads ELF images"),
                       (["analyze", str(FIXTURES / "gnu-a.elf"), "--map", str(path)],
                        "--map takes a GNU ld, lld, IAR ILINK or armlink map")):
        assert main(argv) == 2
        out, err = capsys.readouterr()
        assert out == "" and err.count("\n") == 1, err
        assert err.startswith(f"quellmark: error: {path}: {kind}, which quellmark does not read (") and says in err
    assert not (tmp_path / "out.json").exists()


UNREADABLE_TEXT = [
    ("CR-only line ends", GNU_A.replace(b"\n", b"\r"), "a linker map with CR-only line ends"),
    ("UTF-16", GNU_A.decode().encode("utf-16"), "UTF-16 text"),
]


@pytest.mark.parametrize("data, cause", [u[1:] for u in UNREADABLE_TEXT], ids=[u[0] for u in UNREADABLE_TEXT])
def test_a_map_in_a_text_form_not_read_names_that_form(tmp_path, capsys, data, cause):
    from quellmark.cli import main
    path = tmp_path / "fw.map"
    path.write_bytes(data)
    for argv in (["analyze", str(path)], ["analyze", str(FIXTURES / "gnu-a.elf"), "--map", str(path)]):
        assert main(argv) == 2
        out, err = capsys.readouterr()
        assert out == "" and err.startswith(f"quellmark: error: {path}: {cause}") and err.count("\n") == 1, err


def test_garbage_lines_are_skipped_counted_and_change_nothing(tmp_path, capsys):
    from quellmark.cli import main
    lines = GNU_A.split(b"\n")
    at = lines.index(b"Linker script and memory map") + 3
    garbage = [b"@@ what is this", b"  0xnothex  fish", b"\x00\xff\xfe binary", b"~ ~"]
    path = tmp_path / "fw.map"
    path.write_bytes(b"\n".join(lines[:at] + garbage + lines[at:]))
    clean = assemble_report(toolchains.load(FIXTURES / "gnu-a.map")).summary
    noted = []
    dirty = assemble_report(toolchains.load(path, note=noted.append)).summary
    assert (dirty.total_flash, dirty.total_ram) == (clean.total_flash, clean.total_ram)
    linker_map = maps.read(path.read_bytes(), str(path))
    assert linker_map.skipped == read("gnu-a").skipped + len(garbage)
    assert any(f"(the first is line {at + 1})" in n for n in noted) or read("gnu-a").first_skipped < at + 1
    assert main(["analyze", str(path)]) == 0
    capsys.readouterr()


def test_a_map_goes_only_with_an_elf_image(tmp_path, capsys):
    from quellmark.cli import main
    for argv in (["analyze", str(FIXTURES / "gnu-a.map"), "--map", str(FIXTURES / "gnu-a.map")],
                 ["analyze", str(FIXTURES / "gnu-a.elf"), "--map", str(FIXTURES / "gnu-a.elf")],
                 ["analyze", str(FIXTURES / "gnu-a.elf"), "--baseline-map", str(FIXTURES / "gnu-a.map")]):
        assert main(argv) == 2
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and err.startswith("quellmark: error: ")


# --- command line ---------------------------------------------------------------

@pytest.mark.parametrize("linker", ["gnu", "lld"])
def test_baseline_changes_name_object_and_archive(capsys, linker):
    from quellmark.cli import main
    f = lambda n: str(FIXTURES / n)  # noqa: E731
    argv = ["analyze", f(f"{linker}-b.elf"), "--map", f(f"{linker}-b.map"), "--baseline", f(f"{linker}-a.elf"),
            "--baseline-map", f(f"{linker}-a.map"), "--regions", str(FIRMWARE_REGIONS)]
    assert main(argv) == 0
    out = capsys.readouterr().out
    growths = out.split("Largest growths since the baseline:\n", 1)[1].split("\n\n", 1)[0].splitlines()
    rows = {fields[4]: (fields[0], fields[3]) for fields in map(str.split, growths[1:]) if len(fields) == 5}
    # Paths by their short names: the file name, as no other file shown has it.
    assert rows["added_table"] == ("-", "main.o")
    assert rows["added_function"] == ("-", "main.o")
    assert rows["ringbuf_count"] == ("-", "libutil.a(ringbuf.o)")
    assert rows["lookup_table"][1] == "main.o" and rows["lookup_table"][0] != "-"


@pytest.mark.parametrize("argv", [["gnu-a.elf", "--map", "gnu-a.map"], ["gnu-a.map"], ["lld-a.elf", "--map",
                                                                                       "lld-a.map"]])
def test_convert_keeps_the_archive_of_each_archived_symbol(tmp_path, argv):
    from quellmark.buildfile import load_build
    from quellmark.cli import main
    out = tmp_path / "build.json"
    args = [str(FIXTURES / a) if not a.startswith("-") else a for a in argv]
    assert main(["convert", *args, "-o", str(out)]) == 0
    build = load_build(out)
    archived = {s.name: (s.object_file, s.archive) for s in build.symbols if s.archive}
    assert archived["ringbuf_put"] == ("ringbuf.o", "obj/libutil.a")
    assert archived["crc16"] == ("crc.o", "obj/libutil.a")
    direct = toolchains.load(FIXTURES / args[0], map=FIXTURES / argv[2] if len(argv) == 3 else None)
    assert {(s.name, s.archive) for s in build.symbols} == {(s.name, s.archive) for s in direct.symbols}


# --- the same link written differently ------------------------------------------

def windows_paths(data: bytes) -> bytes:
    return data.replace(b"obj/", b"C:/My Projects/fw build/obj/")


def old_lld_columns(data: bytes) -> bytes:
    """lld before version 8 printed no LMA column: "Address Size Align Out In Symbol"."""
    lines = data.split(b"\n")
    out = [b"Address     Size Align Out     In      Symbol" if b" VMA " in lines[0] or lines[0].lstrip().startswith(b"VMA")
           else lines[0]]
    for line in lines[1:]:
        out.append(line[:8] + line[17:] if line[:1] in (b" ", b"0", b"1", b"2", b"8") and len(line) > 17 else line)
    return b"\n".join(out)


VARIANTS = [
    ("gnu-a", "CRLF line ends", lambda d: d.replace(b"\n", b"\r\n"), lambda o: o),
    ("gnu-a", "paths with spaces and a drive letter", windows_paths,
     lambda o: o and o.replace("obj/", "C:/My Projects/fw build/obj/")),
    ("lld-a", "paths with spaces and a drive letter", windows_paths,
     lambda o: o and o.replace("obj/", "C:/My Projects/fw build/obj/")),
    ("lld-a", "no LMA column (lld 7)", old_lld_columns, lambda o: o),
    ("gnu-a", "a UTF-8 byte-order mark", lambda d: b"\xef\xbb\xbf" + d, lambda o: o),
    ("lld-a", "a UTF-8 byte-order mark and CRLF", lambda d: b"\xef\xbb\xbf" + d.replace(b"\n", b"\r\n"), lambda o: o),
]


@pytest.mark.parametrize("name, variant, rewrite, expect_object", [v for v in VARIANTS],
                         ids=[f"{v[0]}: {v[1]}" for v in VARIANTS])
def test_the_same_map_written_differently_reads_the_same(tmp_path, name, variant, rewrite, expect_object):
    original = map_alone(name)
    path = tmp_path / "fw.map"
    path.write_bytes(rewrite((FIXTURES / f"{name}.map").read_bytes()))
    changed = maps.records(maps.read(path.read_bytes(), str(path)))
    if variant.startswith("no LMA"):
        # Without the LMA column an lld map says nothing about load images in flash.
        assert [(s.name, s.address, s.size) for s in changed.sections] == \
            [(s.name, s.address, s.size) for s in original.sections]
    else:
        assert changed.sections == original.sections
    assert [(s.name, s.size, s.address) for s in changed.symbols] == \
        [(s.name, s.size, s.address) for s in original.symbols]
    assert [(s.object_file, s.archive) for s in changed.symbols] == \
        [(expect_object(s.object_file) if s.archive is None else s.object_file, expect_object(s.archive))
         for s in original.symbols]


def test_locate_finds_the_input_holding_each_address_and_nothing_else():
    """The native join: ranges are half-open, fill, data statements and empty
    inputs hold nothing, and a column too short for the range is refused."""
    linker_map = read("gnu-a")
    [text] = [s for s in linker_map.sections if s.name == ".text"]
    [bss] = [s for s in linker_map.sections if s.name == "._user_heap_stack"]
    inputs = text.inputs
    sized = [(text.first + k, i) for k, i in enumerate(inputs) if i.kind == maps.KIND_SECTION and i.size]
    first_index, first = sized[0]
    _, last = max(sized, key=lambda pair: pair[1].address)
    wanted = [first.address, first.address + first.size - 1, last.address + last.size, text.address - 1,
              bss.address]
    found = _readers.locate(linker_map.columns, text.first, text.end, wanted)
    assert found == [first_index, first_index, -1, -1, -1]
    # Only fill in the heap and stack reservation: nothing to attribute there.
    assert _readers.locate(linker_map.columns, bss.first, bss.end, [bss.address, bss.address + 8]) == [-1, -1]
    with pytest.raises(ValueError):
        _readers.locate(linker_map.columns, 0, len(linker_map.columns[0]) + 1, [0])
    with pytest.raises(TypeError):
        _readers.locate(linker_map.columns[:4], 0, 1, [0])


@needs_readelf
def test_discarded_block_lists_what_the_other_variant_keeps():
    """ringbuf_count is garbage-collected from variant a and used by variant b:
    the "Discarded input sections" block of a's map names it, with the size
    readelf gives the function in b."""
    discarded = _readers.read_map((FIXTURES / "gnu-a.map").read_bytes(), "gnu-a.map")[6]
    ours = [(name, size) for name, obj, size in discarded if obj == "obj/libutil.a(ringbuf.o)" and size]
    [kept] = [y for y in symbols(FIXTURES / "gnu-b.elf") if y.name == "ringbuf_count"]
    assert ours == [(".text.ringbuf_count", kept.size)]
    assert "ringbuf_count" not in {y.name for y in symbols(FIXTURES / "gnu-a.elf")}
    # Inputs with nothing in them are listed too, by the hundred: the wrapped ones as well.
    assert len(discarded) > 100 and any(len(name) >= 16 for name, _obj, _size in discarded)


# --- odd builds: NOLOAD, COPY, a flash sector of its own, orphans, overlays ------------

ODD = Path(__file__).resolve().parent / "fixtures" / "oddbuilds"
ODD_SCRIPT = ODD / "oddbuild.ld"
# The regions of oddbuild.ld with the categories the rules give them (NVCFG by its attribute r).
ODD_REGIONS = [("FLASH", 0x0800_0000, 0x7_C000, "flash"), ("NVCFG", 0x0807_C000, 0x4000, "flash"),
               ("CCM", 0x1000_0000, 0x1_0000, "tcm"), ("RAM", 0x2000_0000, 0x2_0000, "ram")]


def totals(model) -> tuple[int, int]:
    summary = assemble_report(model).summary
    return summary.total_flash, summary.total_ram


@needs_readelf
@pytest.mark.parametrize("linker", ["gnu", "lld"])
def test_odd_build_gives_the_elfs_totals_read_any_way(linker):
    """.ccm_scratch (NOLOAD, no bss in its name) gets a flash load address from
    GNU ld but no image; .stack_dummy (COPY) shares the heap's addresses and is
    not allocated; .nvcfg is read-only data in a flash sector of its own.  An
    lld map states no regions (and its .nvcfg could be RAM for all it says),
    so it is read with the script."""
    elf, linker_map = ODD / f"{linker}.elf", ODD / f"{linker}.map"
    expected = expected_totals(elf, ODD_REGIONS)
    assert (expected["flash"], expected["ram"]) == (0x20 + 0xE4 + 0x100 + 0x60 + 0x40, 0x260 + 0xE0 + 0x400)
    inferred = expected_totals(elf, None)
    assert (inferred["flash"], inferred["ram"]) == (expected["flash"], expected["ram"])
    readings = {
        "map": toolchains.load(linker_map, regions=ODD_SCRIPT if linker == "lld" else None),
        "map+script": toolchains.load(linker_map, regions=ODD_SCRIPT),
        "elf": toolchains.load(elf),
        "elf+script": toolchains.load(elf, regions=ODD_SCRIPT),
        "joined": toolchains.load(elf, map=linker_map),
    }
    for kind, model in readings.items():
        assert totals(model) == (expected["flash"], expected["ram"]), kind
    # A GNU ld map's facts on load images are the ELF's.  (lld prints a NOLOAD
    # section's run address as its load address, so for one that runs where it
    # would load, only its name can say.)
    from_elf = {s.name: s.has_load_image for s in readings["elf"].sections if s.size}
    from_map = {s.name: s.has_load_image for s in readings["map"].sections if s.size}
    if linker == "gnu":
        assert from_map == from_elf
        assert from_map[".ccm_scratch"] is False and from_map[".ccm_init"] is True
    else:
        assert from_map.keys() == from_elf.keys()


def test_gnu_map_notes_what_names_decided_and_the_copy_section_over_the_heap():
    notes: list[str] = []
    model = toolchains.load(ODD / "gnu.map", note=notes.append)
    assert notes == [f"{ODD / 'gnu.map'}: 1 section(s) taken as not loaded by their names alone (no later section in "
                     "their load region tells): .heap",
                     f"{ODD / 'gnu.map'}: 1 section(s) share run addresses with sections before them, whose bytes "
                     "count once: .stack_dummy (with .heap)"]
    assert ".stack_dummy" not in {s.name for s in model.sections}


def tiny_map(body: str, memory: str = "FLASH            0x00000000         0x00010000         xr\n"
                                      "RAM              0x20000000         0x00010000         xrw\n") -> bytes:
    """A GNU ld map of a few lines, for what no link here produces."""
    return ("Memory Configuration\n\nName             Origin             Length             Attributes\n"
            f"{memory}*default*        0x00000000         0xffffffff\n\nLinker script and memory map\n\n"
            ".text           0x00000000      0x100\n .text          0x00000000      0x100 a.o\n"
            f"{body}").encode()


@pytest.mark.parametrize("body, flash, ram, has_image, note", [
    pytest.param("OUTPUT(a.elf elf32-littlearm)\n.svc_table      0x00000000        0x4\n"
                 " .svc_table     0x00000000        0x4 a.o\n", 0x100, 0, {}, None, id="orphan-over-code"),
    pytest.param("OUTPUT(a.elf elf32-littlearm)\n.bss.late       0x20000100       0x10\n"
                 " .bss.late      0x20000100       0x10 a.o\n", 0x100, 0x10, {".bss.late": False}, None,
                 id="orphan-in-a-region"),
    pytest.param(".ov1            0x20000000       0x40 load address 0x00000100\n .data.a  0x20000000  0x40 a.o\n"
                 ".ov2            0x20000000       0x40 load address 0x00000140\n .data.b  0x20000000  0x40 b.o\n",
                 0x180, 0x40, {".ov1": True, ".ov2": True}, "share run addresses", id="overlay"),
    pytest.param(".data           0x20000000       0x40 load address 0x00000100\n .data   0x20000000  0x40 a.o\n"
                 ".heap           0x20000040     0x2000 load address 0x00000140\n .heap   0x20000040 0x2000 a.o\n"
                 ".stack_dummy    0x20000040     0x2000 load address 0x00002140\n .stack  0x20000040 0x2000 a.o\n",
                 0x140, 0x2040, {}, "share run addresses", id="copy-sections-moving-the-load-address"),
    pytest.param(".data           0x20000000       0x20 load address 0x00000100\n", 0x120, 0x20, {".data": True},
                 ".data (line 12)", id="no-input-lines"),
    pytest.param(".data           0x20000000       0x20 load address 0x00000100\n"
                 " .data.x        0x2000000g       0x20 a.o\n", 0x120, 0x20, {".data": True}, ".data (line 12)",
                 id="unreadable-input-line"),
    pytest.param(".ccmbss         0x20000000       0x20 load address 0x00000100\n .ccmbss 0x20000000 0x20 a.o\n",
                 0x100, 0x20, {".ccmbss": False}, "by their names alone", id="last-in-load-region-bss-name"),
    pytest.param(".dtcm_noinit    0x20000000       0x20 load address 0x00000100\n .keep 0x20000000 0x20 a.o\n",
                 0x100, 0x20, {".dtcm_noinit": False}, "by their names alone", id="noinit-in-output-name"),
    pytest.param(".scratch        0x20000000       0x20 load address 0x00000100\n .scratch 0x20000000 0x20 a.o\n"
                 ".data           0x20000020       0x10 load address 0x00000100\n .data 0x20000020 0x10 a.o\n",
                 0x110, 0x30, {".scratch": False, ".data": True}, None, id="load-addresses-tell"),
])
def test_hand_written_maps_count_by_structure_before_names(tmp_path, body, flash, ram, has_image, note):
    path = tmp_path / "tiny.map"
    path.write_bytes(tiny_map(body))
    notes: list[str] = []
    model = toolchains.load(path, note=notes.append)
    assert totals(model) == (flash, ram)
    assert {s.name: s.has_load_image for s in model.sections if s.name in has_image} == has_image
    if note is None:
        assert not [n for n in notes if "skipped" not in n]
    else:
        assert any(note in n for n in notes), notes


@pytest.mark.skipif(not (THIRD_PARTY / "gnu-freertos-avr-atmega4809.map").is_file(),
                    reason=f"{THIRD_PARTY / 'gnu-freertos-avr-atmega4809.map'} not present")
def test_avr_rodata_stored_in_flash_counts_there_and_fuses_are_other():
    """XC8 prints the real sections after OUTPUT(...).  Two .rodata run in the
    data-space window onto flash (in no region) and are stored in `text`:
    their 128 B count.  .note.gnu.avr.deviceinfo (64 B) sits at 0 over the
    vectors of .text: not allocated, so it does not."""
    model = toolchains.load(THIRD_PARTY / "gnu-freertos-avr-atmega4809.map")
    report = assemble_report(model)
    # text is its one flash region: what counts in flash is what it holds.
    assert report.summary.total_flash == 12_877 == next(r.used for r in report.regions if r.name == "text")
    assert ".note.gnu.avr.deviceinfo" not in {s.name for s in model.sections}
    categories = {r.name: r.category.value for r in model.memory_regions}
    assert {name: categories[name] for name in ("fuse", "lock", "signature", "user_signatures", "eeprom")} == \
        dict.fromkeys(("fuse", "lock", "signature", "user_signatures", "eeprom"), "other")


@pytest.mark.parametrize("name", LINKS)
def test_map_symbols_read_from_the_columns_are_those_of_each_input(name):
    linker_map = read(name)
    built = maps.records(linker_map)
    by_name = {s.name: s for s in maps.allocated(linker_map, linker_map.regions)}
    one_by_one = [symbol for section in built.sections for item in by_name[section.name].inputs
                  if item.kind == maps.KIND_SECTION and item.size
                  for symbol in maps._input_symbols(item, section.name, linker_map.commons)]
    assert built.symbols == one_by_one and one_by_one
