"""The console: the summary block exactly as the module renders it, then the
issues, largest symbols and contributors, regions and changes; colour only
on a terminal without NO_COLOR, and the same text either way."""

import dataclasses
import os
import re
from pathlib import Path

import pytest

from quellmark.assembler import assemble_report
from quellmark.buildfile import load_build
from quellmark.domain import MemoryRegion, MemoryRegionCategory as Cat, SectionPlacement, SymbolEntry
from quellmark.outputs.console import render_details, use_colour
from quellmark.outputs.shortpaths import short_names
from quellmark.outputs.text_summary import render_console_summary
from quellmark.toolchains.base import NormalizedBuildModel

from test_cli import run

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def model(symbols, sections=None):
    regions = [MemoryRegion("FLASH", Cat.FLASH, 0, 1000), MemoryRegion("RAM", Cat.RAM, 0x2000_0000, 100),
               MemoryRegion("BOOT", Cat.RESERVED, 0x1000, 64), MemoryRegion("GUESS", Cat.RAM, 0x3000_0000, 0)]
    sections = sections or [SectionPlacement(".text", 600, "FLASH", "FLASH"),
                            SectionPlacement(".bss", 150, None, "RAM"), SectionPlacement(".boot", 8, "BOOT", "BOOT"),
                            SectionPlacement(".scratch", 4, None, "GUESS")]
    return NormalizedBuildModel(memory_regions=regions, sections=sections, symbols=symbols, target_name="board")


def block(text, title):
    """The lines of the block that starts with `title`."""
    return text.partition(f"\n{title}")[2].partition("\n\n")[0].splitlines()[1:]


def test_the_summary_block_comes_first_unchanged(tmp_path, capsys):
    from quellmark.buildfile import dumps_build

    path = tmp_path / "b.json"
    path.write_text(dumps_build(model([SymbolEntry("main", 500, ".text", "main.o")])), encoding="utf-8")
    csv_path = tmp_path / "r.csv"
    status, out, _ = run(capsys, "analyze", str(path), "--csv", str(csv_path), "--fail-on", "error")
    report = assemble_report(load_build(path))
    summary = render_console_summary(report, blocking=True, output_paths={"csv": str(csv_path)})
    assert status == 1 and out.startswith(summary + "\n\n")
    assert out[len(summary) + 2:] == render_details(report)


def test_issues_errors_first_and_at_most_twenty():
    symbols = [SymbolEntry(f"s{i}", 1, f".gone{i}", "a.o") for i in range(23)]
    details = render_details(assemble_report(model(symbols)))
    rows = block("\n" + details, "Issues (25):")
    assert rows[0].split() == ["severity", "id", "title"]
    assert [row.split()[:2] for row in rows[1:3]] == [["error", "reserved_region_violation:.boot:BOOT"],
                                                      ["error", "region_overflow:RAM"]]
    assert rows[3].split()[:2] == ["warning", "missing_section:.gone0"]
    assert len(rows) == 1 + 20 + 1 and rows[-1] == "  ... and 5 more"
    assert "1 symbol in section .gone0, which the build lacks" in rows[3]


def test_symbols_contributors_regions_and_changes():
    current = [SymbolEntry("big", 300, ".text", "big.o", "libbig.a"), SymbolEntry("buf", 150, ".bss", "buf.o"),
               SymbolEntry("new", 40, ".text", "n.o")]
    baseline = [SymbolEntry("big", 200, ".text", "big.o", "libbig.a"), SymbolEntry("buf", 150, ".bss", "buf.o"),
                SymbolEntry("old", 70, ".text", "o.o")]
    details = render_details(assemble_report(model(current), baseline=model(baseline)), sources=current + baseline)
    assert [r.split() for r in block(details, "Largest symbols:")] == [
        ["bytes", "section", "from", "symbol"], ["300", ".text", "libbig.a(big.o)", "big"], ["150", ".bss", "buf.o", "buf"],
        ["40", ".text", "n.o", "new"]]
    assert [r.split() for r in block(details, "Largest contributors:")] == [
        ["flash", "ram", "symbols", "archive", "or", "object", "(members", "beneath)"], ["300", "0", "1", "libbig.a"],
        ["300", "0", "1", "big.o"], ["0", "150", "1", "buf.o"], ["40", "0", "1", "n.o"]]
    assert [r.split() for r in block(details, "Regions:")] == [
        ["region", "category", "length", "used", "free", "used%"], ["FLASH", "flash", "1000", "600", "400", "60.0%"],
        ["RAM", "ram", "100", "150", "over", "by", "50", "150.0%"], ["BOOT", "reserved", "64", "8", "56", "12.5%"],
        ["GUESS", "ram", "-", "4", "-", "-"]]  # an inferred region: its length is not known
    assert [r.split() for r in block(details, "Largest growths since the baseline:")] == [
        ["before", "after", "delta", "from", "symbol"], ["200", "300", "+100", "libbig.a(big.o)", "big"],
        ["-", "40", "+40", "n.o", "new"]]
    assert [r.split() for r in block(details, "Largest reductions since the baseline:")] == [
        ["before", "after", "delta", "from", "symbol"], ["70", "-", "-70", "o.o", "old"]]
    # Without the symbols to say where a change comes from, the column says "-".
    unsourced = render_details(assemble_report(model(current), baseline=model(baseline)))
    assert [r.split() for r in block(unsourced, "Largest reductions since the baseline:")][1] == \
        ["70", "-", "-70", "-", "old"]
    assert "since the baseline" not in render_details(assemble_report(model(current)))


def test_a_changed_symbol_is_said_to_come_from_where_the_build_has_it():
    # The symbol moved between archives: the build's side names it, not the baseline's.
    current = [SymbolEntry("moved", 90, ".text", "m.o", "libnew.a")]
    baseline = [SymbolEntry("moved", 50, ".text", "m.o", "libold.a")]
    details = render_details(assemble_report(model(current), baseline=model(baseline)), sources=current + baseline)
    assert [r.split() for r in block(details, "Largest growths since the baseline:")][1] == \
        ["50", "90", "+40", "libnew.a(m.o)", "moved"]


def test_unattributed_symbols_are_explained_under_the_contributors():
    details = render_details(assemble_report(model([SymbolEntry("main", 500, ".text", None),
                                                    SymbolEntry("buf", 40, ".bss", "buf.o")])))
    rows = block(details, "Largest contributors:")
    assert [r.split()[-1] for r in rows[1:3]] == ["unknown_object", "buf.o"]
    assert rows[3].startswith("  unknown_object: symbols the build names no object file") and "--map" in rows[4]
    assert len(rows) == 5


TOOLCHAIN = "/usr/lib/gcc/arm-none-eabi/12.2.1/../../../arm-none-eabi/lib/thumb/v7e-m+fp/"


def test_paths_are_short_and_every_line_fits_120_columns():
    long_name = "_ZN7drivers4uart" + "Q" * 200
    current = [
        SymbolEntry("memcpy", 400, ".text", "lib_a-memcpy.o", TOOLCHAIN + "hard/libc_nano.a"),
        SymbolEntry("memset", 300, ".text", "lib_a-memset.o", TOOLCHAIN + "hard/libc_nano.a"),
        SymbolEntry("soft_memcpy", 200, ".text", "lib_a-memcpy.o", TOOLCHAIN + "soft/libc_nano.a"),
        SymbolEntry(long_name, 100, ".text", "/home/ci/build/very/deep/tree/of/folders/drivers/uart.o"),
        SymbolEntry("buf", 150, ".bss", "/home/ci/build/app/main.o")]
    baseline = [dataclasses.replace(s, size=s.size - (50 if s.name == "memcpy" else 10)) for s in current]
    report = assemble_report(model(current), baseline=model(baseline))
    report.issues[0].title += " " + "x" * 300
    details = render_details(report, sources=current)
    assert max(map(len, details.splitlines())) <= 120
    assert "/usr/lib" not in details and "/home/ci" not in details
    symbols = [r.split() for r in block(details, "Largest symbols:")]
    # Two archives of one name are told apart by the folder that differs.
    assert [r[2] for r in symbols[1:4]] == ["hard/libc_nano.a(lib_a-memcpy.o)", "hard/libc_nano.a(lib_a-memset.o)",
                                            "soft/libc_nano.a(lib_a-memcpy.o)"]
    assert symbols[5][2:] == ["uart.o", long_name[:len(symbols[5][3]) - 1] + "…"]
    contributors = [r.split() for r in block(details, "Largest contributors:")]
    assert contributors[1:4] == [["700", "0", "2", "hard/libc_nano.a"], ["400", "0", "1", "lib_a-memcpy.o"],
                                 ["300", "0", "1", "lib_a-memset.o"]]
    growths = [r.split() for r in block(details, "Largest growths since the baseline:")]
    assert growths[1][3] == "hard/libc_nano.a(lib_a-memcpy.o)"


FIRMWARE = Path(__file__).parent / "fixtures" / "firmware"


@pytest.mark.parametrize("argv", [
    ["gnu-b.elf", "--map", "gnu-b.map", "--regions", "regions.toml", "--baseline", "gnu-a.elf", "--baseline-map",
     "gnu-a.map"],
    ["gnu-b.map", "--baseline", "gnu-a.map"],
    ["lld-b.map", "--baseline", "lld-a.map"],
])
def test_fixture_consoles_fit_and_name_no_toolchain_path(capsys, monkeypatch, argv):
    monkeypatch.chdir(FIRMWARE)
    status, out, _ = run(capsys, "analyze", *argv)
    assert status == 0
    details = out.partition("\n\n")[2]
    assert "Largest contributors:" in details and "libc_nano.a(" in details
    assert max(map(len, details.splitlines())) <= 120
    assert "arm-none-eabi" not in details and "/usr/" not in details


@pytest.mark.parametrize("paths, shown", [
    (["/a/b/libc.a"], ["libc.a"]),
    (["/x/hard/libc.a", "/x/soft/libc.a", "/x/soft/libm.a"], ["hard/libc.a", "soft/libc.a", "libm.a"]),
    (["p/q/r/x.o", "s/q/r/x.o"], ["p/q/r/x.o", "s/q/r/x.o"]),
    (["x.o", "src/x.o"], ["x.o", "src/x.o"]),  # one is all the other's tail: both as written
    (["C:\\build\\a\\m.o", "C:\\build\\b\\m.o"], ["a/m.o", "b/m.o"]),
    (["a/../../x.o", "b/x.o"], ["a/x.o", "b/x.o"]),
    (["a/x.o", "./a/x.o"], ["a/x.o", "./a/x.o"]),
])
def test_short_names(paths, shown):
    assert [short_names(paths)[p] for p in paths] == shown


def test_colour_changes_nothing_but_colour_and_names_cannot_drive_the_terminal():
    report = assemble_report(model([SymbolEntry("evil\x1b[2J\x07", 10, ".text", "x.o")]))
    plain, coloured = render_details(report), render_details(report, colour=True)
    assert ANSI.search(coloured) and not ANSI.search(plain)
    assert ANSI.sub("", coloured).split() == plain.split()
    assert "\x1b[2J" not in ANSI.sub("", coloured) and "evil\\x1b[2J\\x07" in plain


@pytest.mark.parametrize("env, tty, colour", [
    ({}, True, True), ({}, False, False), ({"NO_COLOR": "1"}, True, False), ({"TERM": "dumb"}, True, False),
    ({"NO_COLOR": ""}, True, True),
])
def test_colour_only_on_a_terminal_without_no_color(monkeypatch, env, tty, colour):
    for name in ("NO_COLOR", "TERM"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    leader, follower = os.openpty()
    try:
        with open(follower if tty else os.open(os.devnull, os.O_WRONLY), "w") as stream:
            assert use_colour(stream) is colour
    finally:
        os.close(leader)
        if not tty:
            os.close(follower)
