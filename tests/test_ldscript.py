"""Linker scripts as regions files: the MEMORY block, its expressions,
INCLUDE, and the check against the Memory Configuration of a map."""

from __future__ import annotations

from pathlib import Path

import pytest

from quellmark import toolchains
from quellmark.cli import main
from quellmark.toolchains import LoadError
from quellmark.toolchains.regions import load_regions, parse_regions
from readelf_oracle import FIXTURES

ODD = Path(__file__).resolve().parent / "fixtures" / "oddbuilds"


def regions_of(text: str, folder: Path | None = None):
    return [(r.name, r.origin, r.length, r.attributes)
            for r in parse_regions(text.encode(), source="t.ld", folder=folder)]


def one_region(expression: str, before: str = "") -> int:
    (region,) = regions_of(f"{before}\nMEMORY {{ R : ORIGIN = 0, LENGTH = {expression} }}")
    return region[2]


@pytest.mark.parametrize("expression, value", [
    ("0x8000", 0x8000), ("0X10", 16), ("010", 8), ("0", 0), ("99", 99), ("512K", 512 << 10), ("2m", 2 << 20),
    ("0x10K", 16 << 10), ("1 + 2 * 3", 7), ("(1 + 2) * 3", 9), ("10 - 4 - 3", 3), ("17 / 4", 4), ("17 % 4", 1),
    ("0xF0 & 0x3C", 0x30), ("0xF0 | 0x0F", 0xFF), ("1 << 12", 4096), ("0x1000 >> 4", 0x100), ("~0 & 0xFF", 0xFF),
    ("-1 & 0xFFFF", 0xFFFF), ("1 << 3 + 1", 16), ("1 | 2 & 3", 3), ("2 > 1 ? 5 : 6", 5), ("0 ? 5 : 6", 6),
    ("MAX(3, 9) - MIN(3, 9)", 6), ("ALIGN(0x1001, 0x100)", 0x1100), ("ABSOLUTE(7)", 7),
    ("/* a comment */ 4K /* and another */", 4096),
])
def test_memory_expressions(expression, value):
    assert one_region(expression) == value


@pytest.mark.parametrize("before, expression, value", [
    ("_size = 64K;", "_size", 64 << 10),
    ("_a = 1; _a += 2; _a <<= 4;", "_a", 48),
    ("PROVIDE(_b = 8); PROVIDE(_b = 9);", "_b", 8),  # PROVIDE defines only what is not defined
    ("_c = 4;", "DEFINED(_c) ? _c : 2", 4),
    ("", "DEFINED(_c) ? _c : 2", 2),
    ("_late = SIZEOF(.text);", "16", 16),  # an assignment nobody reads may be anything
])
def test_symbols_assigned_before_memory(before, expression, value):
    assert one_region(expression, before) == value


def test_regions_attributes_keywords_and_references_to_earlier_regions():
    text = """
    /* a board */
    ENTRY(Reset_Handler)
    MEMORY
    {
      FLASH (rx)    : ORIGIN = 0x08000000, LENGTH = 512K
      BOOT  (RX)    : org = ORIGIN(FLASH), len = 16K
      RAM   (rw!x)  : o = 0x20000000 l = 128K
      NOATTR        : ORIGIN = ORIGIN(RAM) + LENGTH(RAM), LENGTH = 0
    }
    SECTIONS { .text : { *(.text*) } > FLASH  /DISCARD/ : { *(.ARM.attributes) } }
    MEMORY { CCM (xrw) : ORIGIN = 0x10000000, LENGTH = LENGTH(RAM) / 2 }
    """
    with pytest.raises(LoadError, match="regions FLASH .* and BOOT .* overlap"):
        regions_of(text)  # a user's regions are a partition
    assert regions_of(text.replace("org = ORIGIN(FLASH)", "org = ORIGIN(FLASH) + LENGTH(FLASH)")) == [
        ("FLASH", 0x0800_0000, 512 << 10, "rx"), ("BOOT", 0x0808_0000, 16 << 10, "RX"),
        ("RAM", 0x2000_0000, 128 << 10, "rw!x"), ("NOATTR", 0x2002_0000, 0, None),
        ("CCM", 0x1000_0000, 64 << 10, "xrw")]


@pytest.mark.parametrize("text, line, problem", [
    ("MEMORY {\n R : ORIGIN = 0, LENGTH = _nope\n}", 2, "cannot evaluate the LENGTH of region R: _nope is not assigned"),
    ("_x = SIZEOF(.text);\nMEMORY {\n R : ORIGIN = _x, LENGTH = 4\n}", 3,
     "cannot evaluate the ORIGIN of region R: _x has no value here"),
    ("MEMORY {\n R : ORIGIN = ORIGIN(LATER), LENGTH = 4\n}", 2, "no region LATER is declared before this point"),
    ("MEMORY {\n R : ORIGIN = 1 / 0, LENGTH = 4\n}", 2, "division by zero"),
    ("MEMORY {\n R : ORIGIN = ., LENGTH = 4\n}", 2, "the location counter"),
    ("MEMORY {\n R : ORIGIN = 0x1, LENGTH = 08\n}", 2, "'08' is not a number"),
    ("MEMORY {\n R : START = 0, LENGTH = 4\n}", 2, "expected ORIGIN = ... in region R, found 'START'"),
    ("MEMORY {\n R : ORIGIN = 0, LENGTH = 4\n", 2, "MEMORY block is never closed"),
    ("MEMORY {\n R : ORIGIN = 0, LENGTH = 4\n R : ORIGIN = 8, LENGTH = 4 }", 3, "region R is declared twice"),
    ("MEMORY {\n R : ORIGIN = 0, LENGTH = CONSTANT(MAXPAGESIZE)\n}", 2, "CONSTANT() has no value in MEMORY"),
    ("/* open\n\nMEMORY { }", 1, "a comment opened here is never closed"),
    ("SECTIONS { }", None, "a linker script without a MEMORY block"),
])
def test_what_cannot_be_evaluated_names_the_file_and_line(text, line, problem):
    with pytest.raises(LoadError) as caught:
        parse_regions(text.encode(), source="board.ld")
    where = "" if line is None else f"line {line}: "
    assert str(caught.value).startswith(f"board.ld: {where}") and problem in str(caught.value)
    assert "\n" not in str(caught.value)


def test_include_is_relative_to_the_folder_of_the_script_that_names_it(tmp_path):
    (tmp_path / "common").mkdir()
    (tmp_path / "common" / "sizes.ld").write_text("_flash_size = 256K;\nINCLUDE ram.ld\n")
    (tmp_path / "common" / "ram.ld").write_text("RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 0x5000\n")
    (tmp_path / "board.ld").write_text("INCLUDE common/sizes.ld\nMEMORY {\n"
                                       "  FLASH (rx) : ORIGIN = 0x0, LENGTH = _flash_size\n"
                                       "  INCLUDE \"common/ram.ld\"\n}\n")
    # ram.ld holds region lines: at the top level they are not statements ld reads, inside MEMORY they are.
    assert [(r.name, r.origin, r.length) for r in load_regions(tmp_path / "board.ld")] == [
        ("FLASH", 0, 256 << 10), ("RAM", 0x2000_0000, 0x5000)]
    (tmp_path / "loop.ld").write_text("INCLUDE loop.ld\nMEMORY { }\n")
    with pytest.raises(LoadError, match=r"loop.ld: line 1: INCLUDE nested more than 16 deep"):
        load_regions(tmp_path / "loop.ld")
    (tmp_path / "missing.ld").write_text("MEMORY {\n INCLUDE nowhere.ld\n}\n")
    with pytest.raises(LoadError, match=r"missing.ld: line 2: INCLUDE nowhere.ld: "):
        load_regions(tmp_path / "missing.ld")


@pytest.mark.parametrize("data, script", [
    (b"/* board */\n", True), (b"MEMORY\n{\n}", True), (b"  ENTRY(main)\n", True), (b"_stack = 0x400;\n", True),
    (b"[[region]]\nname='A'\n", False), (b"# MEMORY\n[[region]]\n", False), (b"region = 1\n", False),
])
def test_a_linker_script_is_recognised_by_its_content(data, script):
    from quellmark.toolchains.ldscript import looks_like_script
    assert looks_like_script(data) is script


@pytest.mark.parametrize("script", [FIXTURES / "firmware.ld", ODD / "oddbuild.ld"], ids=lambda p: p.name)
def test_script_regions_are_the_maps_memory_configuration(script):
    from quellmark.toolchains import maps
    given = [(r.name, r.origin, r.length) for r in load_regions(script)]
    gnu_map = script.with_name("gnu-a.map" if script.name == "firmware.ld" else "gnu.map")
    assert given == [(r.name, r.origin, r.length) for r in maps.read(gnu_map.read_bytes(), "m").regions]


def test_analyze_with_a_script_gives_its_region_table_with_utilisation(capsys):
    code = main(["analyze", str(FIXTURES / "gnu-a.elf"), "--regions", str(FIXTURES / "firmware.ld")])
    out, err = capsys.readouterr()
    assert (code, err) == (0, "")
    with_toml = toolchains.load(FIXTURES / "gnu-a.elf", regions=FIXTURES / "regions.toml")
    with_script = toolchains.load(FIXTURES / "gnu-a.elf", regions=FIXTURES / "firmware.ld")
    assert [(r.name, r.origin, r.length, r.category) for r in with_script.memory_regions] == \
        [(r.name, r.origin, r.length, r.category) for r in with_toml.memory_regions]
    assert "- RAM: " in out and "- FLASH: " in out


@pytest.mark.parametrize("old, new, problem", [
    ("LENGTH = 128K", "LENGTH = 124K",
     "region RAM (origin 0x20000000, length 0x1f000, xrw) differs from the Memory Configuration"),
    ("LENGTH = 0\n", "LENGTH = 0\n  EXTRA (rw) : ORIGIN = 0x50000000, LENGTH = 4\n",
     "region EXTRA is not in the Memory Configuration"),
])
def test_a_script_that_disagrees_with_the_map_is_one_line(tmp_path, capsys, old, new, problem):
    script = tmp_path / "board.ld"
    script.write_text((FIXTURES / "firmware.ld").read_text().replace(old, new, 1))
    for argv in (["analyze", str(FIXTURES / "gnu-a.map")],
                 ["analyze", str(FIXTURES / "gnu-a.elf"), "--map", str(FIXTURES / "gnu-a.map")]):
        assert main(argv + ["--regions", str(script)]) == 2
        out, err = capsys.readouterr()
        assert out == "" and err.startswith(f"quellmark: error: {script}: {problem}") and err.count("\n") == 1


def test_a_script_with_include_and_expressions_gives_its_regions_with_utilisation():
    from quellmark.assembler import assemble_report
    model = toolchains.load(ODD / "gnu.elf", regions=ODD / "oddbuild.ld")
    assert [(r.name, r.origin, r.length, r.category.value) for r in model.memory_regions] == [
        ("FLASH", 0x0800_0000, 0x7_C000, "flash"), ("NVCFG", 0x0807_C000, 0x4000, "flash"),
        ("CCM", 0x1000_0000, 0x1_0000, "tcm"), ("RAM", 0x2000_0000, 0x2_0000, "ram")]
    report = assemble_report(model)
    # FLASH: vectors, code and the two flash copies; CCM: its data and the NOLOAD scratch area.
    assert {r.name: r.used for r in report.regions} == {"FLASH": 0x20 + 0xE4 + 0x60 + 0x40, "NVCFG": 0x100,
                                                        "CCM": 0x60 + 0x200, "RAM": 0x40 + 0xA0 + 0x400}
    assert report.summary.utilization_by_region["NVCFG"] == 0x100 / 0x4000


def test_an_unevaluable_script_is_one_line_and_exit_2(tmp_path, capsys):
    script = tmp_path / "board.ld"
    script.write_text("MEMORY\n{\n  FLASH (rx) : ORIGIN = 0, LENGTH = __flash_size\n}\n")
    assert main(["analyze", str(FIXTURES / "gnu-a.elf"), "--regions", str(script)]) == 2
    out, err = capsys.readouterr()
    assert out == "" and err == (f"quellmark: error: {script}: line 3: cannot evaluate the LENGTH of region FLASH: "
                                 "__flash_size is not assigned before this point\n")


def test_script_tokens_keep_no_memory_or_references_on_success_or_error():
    from leakcheck import assert_no_leak, either
    from quellmark.toolchains import _readers
    good = (FIXTURES / "firmware.ld").read_bytes()
    source = "fw.ld"
    assert_no_leak(_readers.script_tokens, lambda i: ((good if i % 2 else good + b"/* open", source), {}),
                   expect=either, watch=(good, source))
