"""Budgets and growth limits: each form warns from its warning level and
fails over its limit, whether set by flags or by either settings file;
flags win; region overflow is an error of its own."""

import os
import re

import pytest

from quellmark.budgets import BudgetError, parse_percent
from quellmark.buildfile import dumps_build
from quellmark.domain import MemoryRegion, MemoryRegionCategory as Cat, SectionPlacement, SymbolEntry
from quellmark.toolchains.base import NormalizedBuildModel

from readelf_oracle import FIXTURES
from test_cli import run

REGIONS = [MemoryRegion("FLASH", Cat.FLASH, 0, 1000), MemoryRegion("RAM", Cat.RAM, 0x2000_0000, 1000),
           MemoryRegion("SCRATCH", Cat.RAM, 0x3000_0000, 0)]


def build_file(path, flash=100, ram=100, regions=REGIONS, symbols=()):
    sections = [SectionPlacement(".text", flash, "FLASH", "FLASH"), SectionPlacement(".bss", ram, None, "RAM")]
    model = NormalizedBuildModel(memory_regions=list(regions), sections=sections, symbols=list(symbols),
                                 target_name="board")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(dumps_build(model), encoding="utf-8")
    return str(path)


def issue_lines(out):
    """(severity, id) of each line of the console's issue list."""
    block = out.partition("\nIssues (")[2].partition("\n\n")[0]
    return [tuple(line.split()[:2]) for line in block.splitlines()[2:] if not line.startswith("  ...")]


# Each form: the option, its setting, the figure it limits and the values
# just below the warning level, at it, at the limit, and just over it.
FORMS = {
    "region share": ("--budget", "FLASH", "50%", "flash", (440, 450, 500, 501), "budget:FLASH"),
    "total size": ("--budget", "total.ram", "0.5KiB", "ram", (460, 461, 512, 513), "budget:total.ram"),
    "growth": ("--max-growth", "total.flash", "+100", "flash", (489, 490, 500, 501), "max_growth:total.flash"),
}
TOML_KEY = {"--budget": "budget", "--max-growth": "max-growth"}


def _settings_file(tmp_path, source, option, name, limit):
    table = f'[{{prefix}}{TOML_KEY[option]}]\n"{name}" = "{limit}"\n'
    if source == "pyproject.toml":
        (tmp_path / "pyproject.toml").write_text("[project]\nname = 'fw'\n" + table.format(prefix="tool.quellmark."))
    elif source == "quellmark.toml":
        (tmp_path / "quellmark.toml").write_text(table.format(prefix=""))
    return [] if source != "flags" else [option, f"{name}={limit}"]


@pytest.mark.parametrize("source", ["flags", "pyproject.toml", "quellmark.toml"])
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("level, severity", [(0, None), (1, "warning"), (2, "warning"), (3, "error")])
def test_each_budget_form_warns_then_fails(tmp_path, monkeypatch, capsys, source, form, level, severity):
    option, name, limit, figure, values, issue_id = FORMS[form]
    monkeypatch.chdir(tmp_path)
    argv = _settings_file(tmp_path, source, option, name, limit)
    build = build_file(tmp_path / "build" / "b.json", **{figure: values[level]})
    baseline = build_file(tmp_path / "build" / "base.json", flash=400)
    status, out, err = run(capsys, "analyze", build, "--baseline", baseline, *argv, "--fail-on", "error")
    assert err == "" and status == (1 if severity == "error" else 0)
    assert [line for line in issue_lines(out) if line[1] == issue_id] == ([(severity, issue_id)] if severity else [])
    assert run(capsys, "analyze", build, "--baseline", baseline, *argv, "--fail-on", "warning")[0] == (
        1 if severity else 0)


def test_flags_win_over_the_file_name_by_name(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "quellmark.toml").write_text('warn-at = "50%"\n[budget]\nFLASH = "10%"\nRAM = "100"\n')
    build = build_file(tmp_path / "b.json", flash=300, ram=60)
    # From the file alone: FLASH over its limit, RAM at 60% (warned from 50%).
    assert issue_lines(run(capsys, "analyze", build)[1]) == [("error", "budget:FLASH"), ("warning", "budget:RAM")]
    status, out, _ = run(capsys, "analyze", build, "--budget", "FLASH=40%", "--warn-at", "80%")
    assert status == 0 and "Issues: none" in out.splitlines()


def test_the_file_beside_the_build_comes_before_the_current_directory(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "quellmark.toml").write_text('[budget]\nFLASH = "1%"\n')
    beside = tmp_path / "fw"
    build = build_file(beside / "b.json", flash=300)
    (beside / "pyproject.toml").write_text('[tool.quellmark.budget]\nRAM = "1%"\n')
    assert issue_lines(run(capsys, "analyze", build)[1]) == [("error", "budget:RAM")]
    # A pyproject.toml without the table is no settings file.
    (beside / "pyproject.toml").write_text("[project]\nname = 'fw'\n")
    assert issue_lines(run(capsys, "analyze", build)[1]) == [("error", "budget:FLASH")]


def test_overflow_and_two_errors_are_listed_and_block(tmp_path, capsys):
    regions = REGIONS + [MemoryRegion("BOOT", Cat.RESERVED, 0x1000, 64)]
    model = NormalizedBuildModel(memory_regions=regions, sections=[
        SectionPlacement(".text", 9290, "FLASH", "FLASH"), SectionPlacement(".boot", 8, "BOOT", "BOOT"),
        SectionPlacement(".empty", 5, None, "SCRATCH")])
    path = tmp_path / "b.json"
    path.write_text(dumps_build(model), encoding="utf-8")
    status, out, _ = run(capsys, "analyze", str(path), "--fail-on", "error")
    assert status == 1 and "Issues: error=2 warning=0 info=0" in out.splitlines()
    assert issue_lines(out) == [("error", "reserved_region_violation:.boot:BOOT"), ("error", "region_overflow:FLASH")]
    assert "FLASH overflows: 9290 B used of 1000 B (929.0%)" in out


@pytest.mark.parametrize("argv, files, message", [
    (["--budget", "FLASH"], {}, "--budget FLASH: expected NAME=LIMIT"),
    (["--budget", "FLASH=12XB"], {}, "--budget FLASH=12XB: '12XB': unknown unit 'XB'"),
    (["--budget", "FLASH=64kHz"], {}, "--budget FLASH=64kHz: '64kHz': unknown unit 'kHz' (use B, K/KB/KiB, M/MB/MiB"),
    (["--budget", "FLASH=120%"], {}, "--budget FLASH=120%: '120%': a percentage must be above 0% and at most 100%"),
    (["--budget", "=5%"], {}, "--budget =5%: no name before '='"),
    (["--max-growth", "RAM=-1KiB"], {}, "--max-growth RAM=-1KiB: a growth limit cannot be negative"),
    (["--max-growth", "RAM=5%"], {}, "--max-growth RAM=5%: '5%' is not a size"),
    (["--warn-at", "0.8"], {}, "--warn-at 0.8: '0.8' is not a percentage"),
    (["--budget", "FLSH=90%"], {}, "--budget FLSH=90%: the build has no region 'FLSH' (regions: FLASH, RAM, SCRATCH;"),
    (["--budget", "SCRATCH=90%"], {}, "--budget SCRATCH=90%: SCRATCH has no known capacity (length 0)"),
    ([], {"quellmark.toml": "budgets = {}"}, "{dir}/quellmark.toml: unknown setting 'budgets'"),
    ([], {"quellmark.toml": "[budget\n"}, "{dir}/quellmark.toml: invalid TOML: "),
    ([], {"pyproject.toml": "[tool.quellmark.budget]\nFLASH = 0.9\n"},
     "{dir}/pyproject.toml: tool.quellmark: budget.FLASH: expected a string"),
    ([], {"pyproject.toml": "[tool.quellmark]\nwarn-at = \"200%\"\n"},
     "{dir}/pyproject.toml: tool.quellmark: warn-at: '200%': a percentage must be"),
])
def test_settings_that_cannot_be_used_are_usage_errors(tmp_path, monkeypatch, capsys, argv, files, message):
    monkeypatch.chdir(tmp_path)
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    build = build_file(tmp_path / "b.json")
    status, out, err = run(capsys, "analyze", build, *argv)
    assert (status, out) == (2, "")
    assert err.startswith("quellmark: error: " + message.format(dir=tmp_path)) and err.count("\n") == 1


def _dangling(path):
    path.symlink_to(path.parent / "gone.toml")


def _fifo(path):
    os.mkfifo(path)


@pytest.mark.parametrize("make, what", [(_dangling, "a dangling symbolic link"),
                                        (lambda p: p.mkdir(), "a directory, not a regular file"),
                                        (_fifo, "a FIFO, not a regular file")], ids=["dangling", "directory", "fifo"])
@pytest.mark.parametrize("name", ["quellmark.toml", "pyproject.toml"])
def test_a_settings_file_that_is_not_a_file_stops_the_run(tmp_path, monkeypatch, capsys, make, what, name):
    # A gate must not switch off because a shared settings file went missing.
    # An ELF image without regions would add a note: the settings come first.
    monkeypatch.chdir(tmp_path)
    make(tmp_path / name)
    status, out, err = run(capsys, "analyze", str(FIXTURES / "gnu-a.elf"))
    assert (status, out) == (2, "")
    assert err == f"quellmark: error: {tmp_path / name}: cannot read settings file: {what}\n"


@pytest.mark.parametrize("name, text", [("quellmark.toml", '[budget]\nFLASH = "5%"\n'),
                                        ("pyproject.toml", '[tool.quellmark.budget]\nFLASH = "5%"\n')])
def test_a_settings_file_may_start_with_a_byte_order_mark(tmp_path, monkeypatch, capsys, name, text):
    monkeypatch.chdir(tmp_path)
    (tmp_path / name).write_bytes(b"\xef\xbb\xbf" + text.encode())
    status, out, _ = run(capsys, "analyze", build_file(tmp_path / "b.json"), "--fail-on", "error")
    assert status == 1 and issue_lines(out) == [("error", "budget:FLASH")]


def test_percent_is_exact():
    assert parse_percent("92.5%") * 1000 == 925
    with pytest.raises(BudgetError):
        parse_percent("0%")


def test_growth_without_a_baseline_says_it_is_not_checked(tmp_path, capsys):
    status, out, err = run(capsys, "analyze", build_file(tmp_path / "b.json"), "--max-growth", "total.flash=+1")
    assert status == 0 and err == "quellmark: warning: growth limits (--max-growth) not checked: no baseline\n"


def test_unquoted_dotted_names_in_a_file(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "quellmark.toml").write_text("[budget]\ntotal.flash = 50\n")
    out = run(capsys, "analyze", build_file(tmp_path / "b.json", flash=51))[1]
    assert issue_lines(out) == [("error", "budget:total.flash")]
    assert re.search(r"total\.flash uses 51 B, over its limit of 50 B", out)
