"""ELF builds through load, analyze and convert: totals and region use as the
counting rules give them from readelf's view of each fixture."""

from __future__ import annotations

import os
import shutil
import subprocess
import re
import stat
import tomllib

import pytest

from quellmark import toolchains
from quellmark.assembler import assemble_report
from quellmark.buildfile import load_build
from quellmark.domain import MemoryRegionCategory as C
from quellmark.cli import main
from readelf_oracle import FIXTURES, expected_totals, needs_readelf, symbols

FIRMWARE_REGIONS = FIXTURES / "regions.toml"
BE64_REGIONS = FIXTURES / "be64" / "regions.toml"
# The category each region of the regions files has by the rules (name, or the file's own).
CATEGORIES = {"FLASH": "flash", "CCMRAM": "tcm", "RAM": "ram", "BACKUP": "retention", "ROM": "flash"}

CASES = [("gnu-a.elf", FIRMWARE_REGIONS), ("gnu-b.elf", FIRMWARE_REGIONS), ("gnu-c.elf", FIRMWARE_REGIONS),
         ("lld-a.elf", FIRMWARE_REGIONS), ("lld-b.elf", FIRMWARE_REGIONS), ("be64.elf", BE64_REGIONS)]
# gnu-c's .ccm_stack_data (PROGBITS, loaded from flash) loses its flash copy while
# the section's name decides it; the mark goes when the section's facts decide.
NAME_DECIDES_FLASH_COPY = pytest.mark.xfail(strict=True, reason="the flash copy of .ccm_stack_data is decided by its name")


def flash_copy_by_name_fails(cases, name="gnu-c.elf"):
    return [pytest.param(*c, marks=NAME_DECIDES_FLASH_COPY) if c[0] == name else c for c in cases]


def oracle_regions(path):
    data = tomllib.loads(path.read_text())
    size = {"K": 1 << 10, "M": 1 << 20}
    out = []
    for r in data["region"]:
        length = r["length"]
        if isinstance(length, str):
            length = int(length[:-1]) * size[length[-1]]
        out.append((r["name"], r["origin"], length, CATEGORIES[r["name"]]))
    return out


def run(capsys, *argv):
    code = main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


def total(out, label):
    return int(re.search(rf"^Total {label}: (\d+) B$", out, re.M).group(1))


@needs_readelf
@pytest.mark.parametrize("with_regions", [True, False], ids=["regions-file", "inferred"])
@pytest.mark.parametrize("fixture, regions", flash_copy_by_name_fails(CASES))
def test_analyze_totals_match_the_readelf_oracle(capsys, fixture, regions, with_regions):
    path = FIXTURES / fixture
    region_list = oracle_regions(regions) if with_regions else None
    expected = expected_totals(path, region_list)
    argv = ["analyze", str(path)] + (["--regions", str(regions)] if with_regions else [])
    code, out, err = run(capsys, *argv)
    assert code == 0
    assert (total(out, "FLASH"), total(out, "RAM")) == (expected["flash"], expected["ram"])
    report = assemble_report(toolchains.load(path, regions=regions if with_regions else None))
    used = {r.name: r.used for r in report.regions if r.used}
    assert used == expected["used"]
    if with_regions:
        assert err == ""
        lengths = {name: length for name, _o, length, _c in region_list}
        assert report.summary.utilization_by_region == {n: used.get(n, 0) / lengths[n] for n in lengths if lengths[n]}
        for name, fraction in report.summary.utilization_by_region.items():
            if fraction:
                assert f"- {name}: {fraction * 100:.1f}%" in out
    else:
        # Inferred regions have no length, so no utilisation; one note says so.
        assert report.summary.utilization_by_region == {}
        assert len(err.splitlines()) == 1 and err.startswith(f"quellmark: note: {path}: ") and "--regions" in err


def test_sections_take_load_and_execution_regions_by_the_rules():
    model = toolchains.load(FIXTURES / "gnu-a.elf", regions=FIRMWARE_REGIONS)
    placed = {s.name: (s.execution_region, s.load_region, s.has_load_image) for s in model.sections}
    assert placed[".text"] == ("FLASH", "FLASH", True)
    assert placed[".data"] == ("RAM", "FLASH", True)
    assert placed[".ccm_initialised_data"] == ("CCMRAM", "FLASH", True)
    assert placed[".ARM.exidx"] == placed[".init_array"] == placed[".fini_array"] == ("FLASH", "FLASH", True)
    # NOBITS: no load image, though its segment gives .ccm_bss a flash address.
    for name in (".bss", ".noinit", "._user_heap_stack"):
        assert placed[name] == ("RAM", None, False)
    assert placed[".ccm_bss"] == ("CCMRAM", None, False)
    assert not {".comment", ".ARM.attributes", ".symtab", ".debug_info"} & placed.keys()
    categories = {r.name: r.category.value for r in model.memory_regions}
    assert categories == {"FLASH": "flash", "CCMRAM": "tcm", "RAM": "ram", "BACKUP": "retention"}
    assert next(r for r in model.memory_regions if r.name == "BACKUP").length == 0


@needs_readelf
def test_baseline_pair_shows_grown_shrunk_and_added_symbols(capsys):
    a, b = FIXTURES / "gnu-a.elf", FIXTURES / "gnu-b.elf"
    code, out, _ = run(capsys, "analyze", str(b), "--regions", str(FIRMWARE_REGIONS), "--baseline", str(a))
    assert code == 0
    size_a = {s.name: s.size for s in symbols(a) if s.type in ("FUNC", "OBJECT") and s.size}
    size_b = {s.name: s.size for s in symbols(b) if s.type in ("FUNC", "OBJECT") and s.size}
    growths = out.split("Largest growths since the baseline:", 1)[1].split("Largest reductions", 1)[0]
    reductions = out.split("Largest reductions since the baseline:", 1)[1]
    rows = {}
    for block, direction in ((growths, "up"), (reductions, "down")):
        for line in block.splitlines():
            fields = line.split()
            if len(fields) == 5 and fields[2][0] in "+-":  # before, after, delta, from, symbol
                rows[fields[4]] = (direction, fields[0], fields[1], int(fields[2]))
    for name, label in [("lookup_table", "grown"), ("shrinking_function", "shrunk"), ("added_table", "added"),
                        ("added_function", "added")]:
        before = str(size_a[name]) if name in size_a else "-"
        delta = size_b[name] - size_a.get(name, 0)
        assert rows[name] == ("down" if label == "shrunk" else "up", before, str(size_b[name]), delta), name


@pytest.mark.parametrize("fixture, regions", CASES + [("main-a.o", None)])
def test_convert_writes_a_build_file_that_loads_back_equal(capsys, tmp_path, fixture, regions):
    out_path = tmp_path / "build.json"
    argv = ["convert", str(FIXTURES / fixture), "-o", str(out_path)] + (["--regions", str(regions)] if regions else [])
    code, out, _ = run(capsys, *argv)
    assert (code, out) == (0, "")
    model = toolchains.load(FIXTURES / fixture, regions=regions)
    assert load_build(out_path) == model
    assert toolchains.load(out_path) == model
    from quellmark import fastread
    assert fastread.decode(out_path.read_bytes(), None) == model  # the one-pass reader takes it too
    assert [p.name for p in tmp_path.iterdir()] == ["build.json"]  # no temporary file left
    mask = os.umask(0)
    os.umask(mask)
    assert stat.S_IMODE(out_path.stat().st_mode) == 0o666 & ~mask
    code, out, _ = run(capsys, "convert", str(FIXTURES / fixture), "-o", "-", *(["--regions", str(regions)] if regions else []))
    assert out == out_path.read_text()


def test_any_input_kind_on_either_side(capsys, tmp_path):
    json_a = tmp_path / "a.json"
    assert run(capsys, "convert", str(FIXTURES / "gnu-a.elf"), "--regions", str(FIRMWARE_REGIONS), "-o", str(json_a))[0] == 0
    elf_vs_elf = run(capsys, "analyze", str(FIXTURES / "gnu-b.elf"), "--regions", str(FIRMWARE_REGIONS),
                     "--baseline", str(FIXTURES / "gnu-a.elf"))
    elf_vs_json = run(capsys, "analyze", str(FIXTURES / "gnu-b.elf"), "--regions", str(FIRMWARE_REGIONS),
                      "--baseline", str(json_a))
    assert elf_vs_elf == elf_vs_json


def test_common_symbols_of_an_object_are_kept():
    model = toolchains.load(FIXTURES / "main-a.o")
    by_name = {s.name: s for s in model.symbols}
    assert by_name["event_count"].size == 4 and by_name["event_count"].section is None
    assert by_name["scratch_area"].size == 96


REGION_ERRORS = [
    ("", "empty file"),
    ("# nothing but a comment\n", "no [[region]] tables"),
    ("[[region]]\nname='A'\norigin=0\n", "region[0].length: missing"),
    ("[[region]]\nname='A'\norigin=0\nlength='12Q'\n", "region[0].length: '12Q': unknown unit 'Q'"),
    ("[[region]]\nname='A'\norigin=-1\nlength=1\n", "region[0].origin: expected a non-negative size"),
    ("[[region]]\nname='A'\norigin=0\nlength=1\ncategory='FLASH'\n", "region[0].category: expected one of"),
    ("[[region]]\nname='A'\norigin=0\nlength=1\n[[region]]\nname='A'\norigin=9\nlength=1\n", "region[1].name: duplicate"),
    ("[[region]]\nname='A'\norigin=0\nlength=1\nsize=3\n", "region[0].size: unknown key"),
    ("[[region]\n", "invalid TOML"),
    ("memory = 1\n", "memory: unknown key"),
    ("Memory Configuration\n\nName Origin Length Attributes\n", "a linker map, not a regions file (give a map with --map"),
    ("\x7fELF\x01\x01\x01", "an ELF image, not a regions file"),
]


@pytest.mark.parametrize("text, problem", REGION_ERRORS)
def test_bad_regions_file_is_one_line_and_exit_2(capsys, tmp_path, text, problem):
    regions = tmp_path / "r.toml"
    regions.write_text(text)
    code, out, err = run(capsys, "analyze", str(FIXTURES / "gnu-a.elf"), "--regions", str(regions))
    assert (code, out) == (2, "")
    assert err.startswith(f"quellmark: error: {regions}: {problem}") and err.count("\n") == 1


@pytest.mark.parametrize("bom", [b"", b"\xef\xbb\xbf"], ids=["plain", "byte-order-mark"])
def test_region_sizes_accept_suffixes_and_hex_strings(tmp_path, bom):
    from quellmark.toolchains.regions import parse_regions
    text = bom + b"[[region]]\nname='X'\norigin='0x10'\nlength='1M'\n[[region]]\nname='Y'\norigin=0x200000\nlength='2k'\n"
    assert [(r.origin, r.length) for r in parse_regions(text)] == [(16, 1 << 20), (0x200000, 2048)]


@pytest.mark.parametrize("name, attributes, expected", [
    ("EEPROM_FLASH", "rw", "other"), ("BKPSRAM", "rw", "retention"), ("BACKUP_RAM", "rw", "retention"),
    ("RETAINED", None, "retention"), ("CCMRAM", "rw", "tcm"), ("DTCMRAM", "rw", "tcm"), ("ITCM", "rx", "tcm"),
    ("QSPI_FLASH", "rx", "external_flash"), ("OSPI", None, "external_flash"), ("XIP", None, "external_flash"),
    ("SDRAM", "rw", "external_ram"), ("PSRAM", None, "external_ram"), ("HYPERRAM", None, "external_ram"),
    ("FLASH", "rwx", "flash"), ("BOOTROM", "rw", "flash"), ("NVM", None, "flash"), ("SRAM1", "rx", "ram"),
    ("m_text", "rx", "flash"), ("m_data", "rw!x", "ram"), ("m_interrupts", "r", "flash"), ("m_x", "x!rw", "flash"),
    ("bank0", None, None), ("bank1", "!w", None),
])
def test_region_category_by_name_then_attributes(name, attributes, expected):
    from quellmark.toolchains.records import category_by_attributes, category_by_name
    category = category_by_name(name) or category_by_attributes(attributes)
    assert (category.value if category else None) == expected


def test_regions_without_name_or_attribute_hints_go_by_contents():
    from quellmark.toolchains.records import BuildRecords, RegionRecord, SectionRecord, interpret
    sections = [SectionRecord(".text", 0x1000, 16, 0x1000, executable=True),
                SectionRecord(".data", 0x9000, 8, 0x5000), SectionRecord(".bss", 0x9008, 8, None)]
    regions = [RegionRecord("bank0", 0x1000, 0x100), RegionRecord("bank1", 0x5000, 0x100),
               RegionRecord("bank2", 0x9000, 0x100)]
    model = interpret(BuildRecords("x", sections), regions=regions)
    assert {r.name: r.category.value for r in model.memory_regions} == {"bank0": "flash", "bank1": "flash",
                                                                        "bank2": "ram"}


@pytest.mark.parametrize("gap, clusters", [(0x10000, 1), (0x10001, 2)])
def test_inference_splits_where_the_gap_exceeds_64_kib(gap, clusters):
    from quellmark.toolchains.records import BuildRecords, SectionRecord, interpret
    sections = [SectionRecord("a", 0x2000_0000, 0x100, None), SectionRecord("b", 0x2000_0100 + gap, 4, None)]
    notes = []
    model = interpret(BuildRecords("x", sections), note=notes.append)
    assert len(model.memory_regions) == clusters and len(notes) == 1
    assert all(r.length == 0 and r.category.value == "ram" for r in model.memory_regions)


def test_convert_to_an_unwritable_path_is_one_line_and_exit_2(capsys, tmp_path):
    target = tmp_path / "missing-dir" / "build.json"
    code, out, err = run(capsys, "convert", str(FIXTURES / "gnu-a.elf"), "--regions", str(FIRMWARE_REGIONS),
                         "-o", str(target))
    assert (code, out) == (2, "")
    assert err == f"quellmark: error: {target}: cannot write build file: No such file or directory\n"
    assert not (tmp_path / "missing-dir").exists()


def test_regions_file_then_input_memory_configuration_then_inference():
    from quellmark.toolchains.records import BuildRecords, RegionRecord, SectionRecord, interpret
    sections = [SectionRecord(".text", 0x100, 0x10, 0x100, executable=True), SectionRecord(".data", 0x8000, 4, 0x110)]
    stated = [RegionRecord("m_text", 0, 0x1000, "rx"), RegionRecord("m_data", 0x8000, 0x1000, "rw")]
    given = [RegionRecord("ALL", 0, 0x10000, category=C.RAM)]
    notes: list[str] = []
    from_input = interpret(BuildRecords("x.map", sections, regions=stated), note=notes.append)
    assert [(r.name, r.category.value) for r in from_input.memory_regions] == [("m_text", "flash"), ("m_data", "ram")]
    assert [(s.execution_region, s.load_region) for s in from_input.sections] == [("m_text", "m_text"),
                                                                                  ("m_data", "m_text")]
    from_file = interpret(BuildRecords("x.map", sections, regions=stated), regions=given, note=notes.append)
    assert [r.name for r in from_file.memory_regions] == ["ALL"]
    assert notes == []
    inferred = interpret(BuildRecords("x.elf", sections), note=notes.append)
    assert [r.name for r in inferred.memory_regions] == ["flash_0x00000100"] and len(notes) == 1


@pytest.mark.parametrize("outside, expected", [
    ([], None),
    ([(".ramfunc", 0x9000_0000, 24)], "1 section(s) (24 B) run outside every memory region and count in no region "
                                       "or total: .ramfunc"),
    ([(".empty", 0x9000_0000, 0)], None),  # a section of size 0 costs nothing
    ([(f".o{i}", 0x9000_0000 + 16 * i, 2) for i in range(7)], "7 section(s) (14 B) run outside every memory region "
                                                               "and count in no region or total: .o0, .o1, .o2, .o3, "
                                                               ".o4 and 2 more"),
])
def test_sections_outside_the_inputs_own_regions_are_noted(outside, expected):
    from quellmark.toolchains.records import BuildRecords, RegionRecord, SectionRecord, interpret
    sections = [SectionRecord(".text", 0x100, 0x10, 0x100, executable=True)]
    sections += [SectionRecord(name, address, size, None) for name, address, size in outside]
    regions = [RegionRecord("FLASH", 0, 0x1000, category=C.FLASH)]
    notes: list[str] = []
    model = interpret(BuildRecords("x.map", list(sections), regions=regions), note=notes.append)
    assert notes == ([] if expected is None else [f"x.map: {expected}"])
    assert [s.execution_region for s in model.sections[1:]] == [None] * len(outside)


def test_a_partial_regions_file_infers_regions_for_the_rest():
    """Only FLASH given: the CCM section (run address and the load image of
    .data beyond FLASH) get inferred regions, so the totals are those of the
    inference alone, and a note says so."""
    from quellmark.assembler import assemble_report
    from quellmark.toolchains.records import BuildRecords, RegionRecord, SectionRecord, interpret
    sections = [SectionRecord(".text", 0x0800_0000, 0x100, 0x0800_0000, executable=True),
                SectionRecord(".ccmram", 0x1000_0000, 0x40, 0x0800_0100, writable=True),
                SectionRecord(".data", 0x2000_0000, 0x20, 0x0800_0140, writable=True),
                SectionRecord(".bss", 0x2000_0020, 0x10, None, writable=True)]
    notes: list[str] = []
    partial = interpret(BuildRecords("x.elf", list(sections)), note=notes.append,
                        regions=[RegionRecord("FLASH", 0x0800_0000, 0x1000, category=C.FLASH)])
    alone = interpret(BuildRecords("x.elf", list(sections)))
    assert [(s.execution_region, s.load_region) for s in partial.sections] == [
        ("FLASH", "FLASH"), ("ram_0x10000000", "FLASH"), ("ram_0x20000000", "FLASH"), ("ram_0x20000000", None)]
    totals = [(r.summary.total_flash, r.summary.total_ram) for r in map(assemble_report, (partial, alone))]
    assert totals[0] == totals[1] == (0x100 + 0x40 + 0x20, 0x40 + 0x20 + 0x10)
    assert notes == ["x.elf: 3 section(s) (112 B) lie outside every region given (.ccmram, .data, .bss); inferred "
                     "regions for them: ram_0x10000000, ram_0x20000000 (lengths unknown)"]


@pytest.mark.skipif(shutil.which("as") is None, reason="binutils as not installed")
def test_repeated_section_names_stay_apart(tmp_path, capsys):
    # Two sections of one name (as `unique` makes them): the second gets its index appended,
    # and each symbol stays with its own section.
    source = tmp_path / "dup.s"
    source.write_text(
        '.section .data.x,"aw",@progbits,unique,1\n.globl a\n.type a,@object\n.size a,4\na: .long 1\n'
        '.section .data.x,"aw",@progbits,unique,2\n.globl b\n.type b,@object\n.size b,8\nb: .quad 2\n')
    obj = tmp_path / "dup.o"
    subprocess.run(["as", "-o", str(obj), str(source)], check=True)
    model = toolchains.load(obj)
    names = [s.name for s in model.sections if s.name.startswith(".data.x")]
    assert len(names) == 2 and names[0] == ".data.x" and re.fullmatch(r"\.data\.x#\d+", names[1])
    assert {s.name: s.section for s in model.symbols} == {"a": names[0], "b": names[1]}
    out = tmp_path / "dup.json"
    assert run(capsys, "convert", str(obj), "-o", str(out))[0] == 0
    assert load_build(out) == model


@needs_readelf
def test_elf_from_standard_input(monkeypatch, capsys):
    import io
    import sys
    data = (FIXTURES / "gnu-a.elf").read_bytes()
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(data)))
    code, out, err = run(capsys, "analyze", "-", "--regions", str(FIRMWARE_REGIONS))
    expected = expected_totals(FIXTURES / "gnu-a.elf", oracle_regions(FIRMWARE_REGIONS))
    assert (code, err) == (0, "")
    assert (total(out, "FLASH"), total(out, "RAM")) == (expected["flash"], expected["ram"])
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(data[:200])))
    code, out, err = run(capsys, "analyze", "-")
    assert code == 2 and err.startswith("quellmark: error: <stdin>: ") and err.count("\n") == 1


def test_convert_refuses_to_write_over_its_input(capsys, tmp_path):
    build = tmp_path / "fw.elf"
    build.write_bytes((FIXTURES / "gnu-a.elf").read_bytes())
    for target in (build, FIRMWARE_REGIONS):
        code, out, err = run(capsys, "convert", str(build), "--regions", str(FIRMWARE_REGIONS), "-o", str(target))
        assert (code, out) == (2, "") and err == f"quellmark: error: -o {target}: names an input; choose another path\n"
    assert build.read_bytes() == (FIXTURES / "gnu-a.elf").read_bytes()


@pytest.mark.parametrize("second, problem", [
    ("name='B'\norigin=0x0800_0100\nlength=0x100", "regions A (0x8000000..0x8001000) and B (0x8000100..0x8000200) overlap"),
    ("name='B'\norigin=0x07ff_ff00\nlength=0x200", "regions B (0x7ffff00..0x8000100) and A (0x8000000..0x8001000) overlap"),
    ("name='B'\norigin=0xffff_ffff_ffff_ff00\nlength=0x101", "region B (0xffffffffffffff00 + 0x101) ends past 2^64"),
])
def test_given_regions_must_not_overlap_or_end_past_2_64(tmp_path, capsys, second, problem):
    regions = tmp_path / "bad.toml"
    regions.write_text(f"[[region]]\nname='A'\norigin=0x0800_0000\nlength=0x1000\n[[region]]\n{second}\n")
    assert run(capsys, "analyze", str(FIXTURES / "gnu-a.elf"), "--regions", str(regions)) == \
        (2, "", f"quellmark: error: {regions}: {problem}\n")


def test_adjacent_and_zero_length_regions_are_a_partition():
    from quellmark.toolchains.regions import parse_regions
    text = (b"[[region]]\nname='A'\norigin=0\nlength=0x100\n[[region]]\nname='B'\norigin=0x100\nlength=0x100\n"
            b"[[region]]\nname='Z'\norigin=0x80\nlength=0\n[[region]]\nname='E'\norigin=0xffffffffffffff00\n"
            b"length=0x100\n")
    assert [r.name for r in parse_regions(text)] == ["A", "B", "Z", "E"]


@pytest.mark.parametrize("name, expected", [
    ("fuse", "other"), ("lock", "other"), ("signature", "other"), ("user_signatures", "other"),
    ("LOCK_BITS", "other"), ("BLOCK_RAM", "ram"), ("SIGNATURES_ROM", "flash"), ("eeprom", "other"),
])
def test_fuse_lock_and_signature_regions_are_other_as_whole_words(name, expected):
    from quellmark.toolchains.records import category_by_name
    assert category_by_name(name).value == expected


@pytest.mark.parametrize("writable, executable, load, expected", [
    (False, False, None, "flash"),       # a read-only sector of its own (.nvcfg, flags A)
    (True, False, None, "ram"),
    (None, False, None, "ram"),          # a map does not say: RAM unless another sign says flash
    (True, True, None, "flash"),
    (True, False, 0x0800_0000, "flash"),  # holds its own load image elsewhere: the image's cluster is flash
])
def test_inferred_cluster_category_by_write_flag_code_and_load_image(writable, executable, load, expected):
    from quellmark.toolchains.records import BuildRecords, SectionRecord, interpret
    section = SectionRecord(".x", 0x0807_C000, 0x10, load if load is not None else 0x0807_C000,
                            executable=executable, writable=writable)
    model = interpret(BuildRecords("x.elf", [section]))
    run = next(r for r in model.memory_regions if r.name == model.sections[0].execution_region)
    load_region = next(r for r in model.memory_regions if r.name == model.sections[0].load_region)
    assert (run.category.value if load is None else load_region.category.value) == expected


@pytest.mark.parametrize("names, indices, expected", [
    ([".rodata", ".rodata#6", ".rodata"], [2, 4, 6], [".rodata", ".rodata#6", ".rodata#6#1"]),
    (["", "", ".a"], [0, 1, 2], ["section#0", "section#1", ".a"]),
    ([".a", ".a", ".a#1"], [0, 1, 2], [".a", ".a#1#1", ".a#1"]),
])
def test_unique_names_never_collide_with_a_name_of_the_file(names, indices, expected):
    from quellmark.toolchains.records import unique_names
    assert unique_names(names, indices) == expected


@pytest.mark.parametrize("build", ["gnu-a.elf", "gnu-a.map", "lld-a.map"])
def test_a_flash_only_regions_file_keeps_the_totals(tmp_path, capsys, build):
    flash_only = tmp_path / "flash.toml"
    flash_only.write_text("[[region]]\nname='FLASH'\norigin=0x08000000\nlength='512K'\n")
    code, out, err = run(capsys, "analyze", str(FIXTURES / build), "--regions", str(flash_only))
    _, full, _ = run(capsys, "analyze", str(FIXTURES / build), "--regions", str(FIRMWARE_REGIONS))
    assert code == 0 and (total(out, "FLASH"), total(out, "RAM")) == (total(full, "FLASH"), total(full, "RAM"))
    assert "lie outside every region given" in err and "ram_0x10000000" in err and "ram_0x20000000" in err


def test_bisected_lookups_find_what_a_walk_over_every_segment_and_region_finds():
    """Segments and regions that nest, overlap, touch or are empty: the first
    segment in program-header order holding a section, and the first region
    by origin holding an address, as the plain walks find them."""
    import random

    from quellmark.toolchains.elf import ElfSection, ElfSegment, _Segments
    from quellmark.toolchains.records import RegionRecord, _Placement
    rng = random.Random(21)
    for _ in range(300):
        segments = [ElfSegment(1, 4, rng.randrange(0, 64), rng.randrange(0, 64), rng.randrange(0, 999),
                               rng.randrange(0, 40), rng.randrange(0, 40)) for _ in range(rng.randrange(0, 6))]
        place = _Segments(segments)
        for _ in range(20):
            section = ElfSection(1, ".s", 1, 2, rng.randrange(0, 80), rng.randrange(0, 80), rng.randrange(0, 12))
            end, file_end = section.addr + section.size, section.offset + section.size
            walk = next((g.paddr + section.addr - g.vaddr for g in segments
                         if g.vaddr <= section.addr and end <= g.vaddr + g.memsz and g.offset <= section.offset
                         and file_end <= g.offset + g.filesz), section.addr)
            assert place.load_address(section) == walk
        regions = [RegionRecord(f"r{k}", rng.randrange(0, 64), rng.randrange(0, 24)) for k in range(rng.randrange(6))]
        placement = _Placement(regions)
        ordered = sorted(regions, key=lambda r: r.origin)
        for address in range(0, 90):
            expected = next((r for r in ordered if r.origin <= address < r.origin + r.length), None)
            assert placement.region_of(address) is expected
