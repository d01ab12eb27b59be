"""The command line: `quellmark analyze` and `quellmark demo`, their outputs
and exit statuses, and the one-line errors for bad input."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

from quellmark.buildfile import dumps_build
from quellmark.cli import main
from quellmark.domain import MemoryRegion, MemoryRegionCategory as Cat, SectionPlacement, SymbolEntry
from quellmark.toolchains.base import NormalizedBuildModel

REGIONS = [MemoryRegion("FLASH", Cat.FLASH, 0, 4096), MemoryRegion("RAM", Cat.RAM, 0x2000_0000, 1024),
           MemoryRegion("BOOT", Cat.RESERVED, 0x1000, 256)]
CLEAN = [SectionPlacement(".text", 1024, "FLASH", "FLASH"), SectionPlacement(".bss", 256, None, "RAM")]
WARNING = [SectionPlacement(".data", 16, "FLASH", "FLASH")]  # writable data that runs from flash
ERROR = [SectionPlacement(".boot", 8, "BOOT", "BOOT")]


def write_build(path, sections, symbols=(), **fields):
    model = NormalizedBuildModel(memory_regions=REGIONS, sections=list(sections), symbols=list(symbols), **fields)
    path.write_text(dumps_build(model), encoding="utf-8")
    return str(path)


@pytest.fixture
def builds(tmp_path):
    return {
        "clean": write_build(tmp_path / "clean.json", CLEAN, [SymbolEntry("main", 600, ".text", "main.o")],
                             target_name="board"),
        "warning": write_build(tmp_path / "warning.json", CLEAN + WARNING),
        "error": write_build(tmp_path / "error.json", CLEAN + WARNING + ERROR),
        "base": write_build(tmp_path / "base.json", CLEAN[:1], [SymbolEntry("main", 500, ".text", "main.o")]),
    }


def run(capsys, *argv):
    status = main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


def test_analyze_prints_the_summary_and_writes_the_csv(builds, tmp_path, capsys):
    csv_path = tmp_path / "out" / "nested" / "report.csv"
    status, out, err = run(capsys, "analyze", builds["clean"], "--baseline", builds["base"], "--csv", str(csv_path))
    assert (status, err) == (0, "")
    lines = out.partition("\n\n")[0].splitlines()  # the summary block; more follows
    assert lines[:7] == [
        "Quellmark Analysis Summary", "Target: board", "Toolchain: unknown", "Total FLASH: 1024 B",
        "Total RAM: 256 B", "Issues: error=0 warning=0 info=0", "Blocking Policy: no"]
    assert "- FLASH: 25.0%" in lines and "Baseline Diff: ok" in lines
    assert "- ram_delta_bytes: 256" in lines and "- symbol:main delta=100" in lines
    assert lines[-2:] == ["Report Outputs:", f"- csv: {csv_path}"]
    rows = csv_path.read_bytes().decode("utf-8").split("\r\n")
    assert rows[0].startswith("# Quellmark CSV export — version=")
    assert "section,.bss,256,RAM,," in rows and "component,main.o,600,0,1," in rows
    assert len(rows) == 2 + 3 + 2 + 2 + 0  # header, regions, sections, components, issues (last row ends in CR LF)


def test_analyze_without_csv_writes_nothing(builds, tmp_path, capsys):
    before = sorted(os.listdir(tmp_path))
    status, out, _ = run(capsys, "analyze", builds["error"])
    assert status == 0 and "Report Outputs:" not in out and "Baseline Diff: no baseline" in out
    assert "Issues: error=1 warning=1 info=0" in out
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("build, fail_on, status", [
    ("clean", None, 0), ("clean", "error", 0), ("clean", "warning", 0),
    ("warning", None, 0), ("warning", "error", 0), ("warning", "warning", 1),
    ("error", None, 0), ("error", "error", 1), ("error", "warning", 1),
])
def test_fail_on_sets_the_exit_status(builds, capsys, build, fail_on, status):
    argv = ["analyze", builds[build]] + (["--fail-on", fail_on] if fail_on else [])
    got, out, _ = run(capsys, *argv)
    assert got == status
    assert f"Blocking Policy: {'yes' if status else 'no'}" in out.splitlines()


def _malformed(tmp_path):
    doc = json.loads(dumps_build(NormalizedBuildModel(memory_regions=REGIONS, sections=CLEAN)))
    doc["sections"][1]["size"] = "256"
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(doc), encoding="utf-8")
    return str(path)


@pytest.mark.parametrize("case", ["build", "baseline", "missing", "json"])
def test_user_errors_exit_2_with_one_line_and_no_csv(builds, tmp_path, capsys, case):
    bad = _malformed(tmp_path)
    missing = str(tmp_path / "nope.json")
    broken = tmp_path / "broken.json"
    broken.write_text('{"format_version": 1', encoding="utf-8")
    argv, expected = {
        "build": (["analyze", bad], f"{bad}: sections[1].size: expected a non-negative integer, got \"256\""),
        "baseline": (["analyze", builds["clean"], "--baseline", bad], f"{bad}: sections[1].size: "),
        "missing": (["analyze", missing], f"{missing}: cannot read file: No such file or directory"),
        "json": (["analyze", str(broken)], f"{broken}: invalid JSON at line 1 column 21: "),
    }[case]
    csv_path = tmp_path / "report.csv"
    status, out, err = run(capsys, *argv, "--csv", str(csv_path), "--fail-on", "error")
    assert (status, out) == (2, "")
    assert err.endswith("\n") and err.count("\n") == 1
    assert err.startswith(f"quellmark: error: {expected}")
    assert not csv_path.exists()


def test_unwritable_csv_is_a_user_error(builds, tmp_path, capsys):
    status, out, err = run(capsys, "analyze", builds["clean"], "--csv", str(tmp_path))
    assert (status, out) == (2, "")
    assert err == f"quellmark: error: {tmp_path}: cannot write CSV report: Is a directory\n"


@pytest.mark.parametrize("option", ["--json", "--csv"])
def test_a_report_under_a_file_names_that_file(tmp_path, capsys, option):
    (tmp_path / "plain").write_text("not a directory")
    target = tmp_path / "plain" / "sub" / "r.out"
    status, out, err = run(capsys, "demo", option, str(target))
    assert (status, out) == (2, "")
    assert err.endswith(f": {tmp_path / 'plain'} is a file, not a directory\n") and err.count("\n") == 1


def test_demo_writes_its_csv_in_the_current_directory(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    status, out, err = run(capsys, "demo")
    assert (status, err) == (0, "")
    lines = out.partition("\n\n")[0].splitlines()
    assert lines[0] == "Demo: the bundled sample build against its baseline; CSV report written to quellmark-demo.csv"
    assert lines[1:4] == ["Quellmark Analysis Summary", "Target: sensor-hub-h743", "Toolchain: gnu-arm-none-eabi 13.2"]
    assert "Issues: error=1 warning=1 info=0" in lines and "Top Regressions:" in lines
    assert lines[-2:] == ["Report Outputs:", "- csv: quellmark-demo.csv"]
    text = (tmp_path / "quellmark-demo.csv").read_text(encoding="utf-8")
    assert "issue,reserved_region_violation:.boot_flags:BOOTLOADER,error,reserved_region," in text


@pytest.mark.parametrize("fail_on, status", [(None, 0), ("error", 1), ("warning", 1)])
def test_demo_fail_on(tmp_path, capsys, fail_on, status):
    csv_path = tmp_path / "demo.csv"
    argv = ["demo", "--csv", str(csv_path)] + (["--fail-on", fail_on] if fail_on else [])
    assert run(capsys, *argv)[0] == status
    assert csv_path.exists()


@pytest.mark.parametrize("argv", [[], ["analyze"], ["demo", "--fail-on", "info"], ["analyse", "x.json"]])
def test_bad_arguments_exit_2(capsys, argv):
    with pytest.raises(SystemExit) as info:
        main(argv)
    assert info.value.code == 2
    assert "usage: quellmark" in capsys.readouterr().err


def _command(name):
    return str(Path(sys.executable).with_name(name))


@pytest.mark.parametrize("command", [[sys.executable, "-m", "quellmark"], [_command("quellmark")]])
def test_entry_points(tmp_path, command):
    demo = subprocess.run(command + ["demo", "--fail-on", "error"], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert demo.returncode == 1, demo.stderr
    assert "Quellmark Analysis Summary" in demo.stdout and (tmp_path / "quellmark-demo.csv").exists()
    bad = subprocess.run(command + ["analyze", "missing.json"], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)
    assert (bad.returncode, bad.stdout) == (2, "")
    assert bad.stderr == "quellmark: error: missing.json: cannot read file: No such file or directory\n"


def test_bundled_samples_regenerate_byte_for_byte(tmp_path):
    from importlib import resources

    script = Path(__file__).resolve().parent.parent / "scripts" / "make_samples.py"
    subprocess.run([sys.executable, str(script), "--out", str(tmp_path)], check=True, capture_output=True,
                   timeout=120, env={**os.environ, "PYTHONHASHSEED": "123"})
    for name in ("demo-build.json", "demo-baseline.json"):
        bundled = (resources.files("quellmark") / "samples" / name).read_bytes()
        assert (tmp_path / name).read_bytes() == bundled, name


# -- console output that cannot be written -----------------------------------------

ELF = Path(__file__).parent / "fixtures" / "firmware" / "gnu-a.elf"  # no regions given: a note on stderr


def _shell(tmp_path, args, redirect, stdin=None):
    """The real command with its streams redirected by the shell; stdout and
    stderr land in files unless `redirect` closes or replaces them."""
    script = f'"$0" -m quellmark "$@" >"$OUT" 2>"$ERR" {redirect}'
    env = {**os.environ, "OUT": str(tmp_path / "out"), "ERR": str(tmp_path / "err"), "CI": "true"}
    proc = subprocess.run(["sh", "-c", script, sys.executable, *args], cwd=tmp_path, env=env, timeout=120,
                          stdin=stdin)
    read = lambda name: (tmp_path / name).read_text() if (tmp_path / name).exists() else ""  # noqa: E731
    return proc.returncode, read("out"), read("err")


FULL = pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")

CONSOLE_FAILURES = [
    pytest.param(["demo"], ">/dev/full", "<stdout>: cannot write the console summary: No space left on device",
                 marks=FULL, id="summary-to-full-disk"),
    pytest.param(["analyze", str(ELF)], ">&-", "<stdout>: cannot write the console summary: the stream is closed",
                 id="summary-to-closed-stdout"),
    pytest.param(["demo", "--json", "-"], ">/dev/full", "<stdout>: cannot write JSON report: No space left on device",
                 marks=FULL, id="report-to-full-disk"),
    pytest.param(["convert", str(ELF), "-o", "-"], ">/dev/full",
                 "<stdout>: cannot write build file: No space left on device", marks=FULL, id="convert-to-full-disk"),
    pytest.param(["analyze", "--help"], ">/dev/full", "<stdout>: cannot write the help: No space left on device",
                 marks=FULL, id="help-to-full-disk"),
    pytest.param(["demo", "--json", "-"], ">&-", "<stdout>: cannot write JSON report: standard output is closed",
                 id="report-to-closed-stdout"),
]


@pytest.mark.parametrize("args, redirect, line", CONSOLE_FAILURES)
def test_console_that_cannot_be_written_is_one_line_and_exit_2(tmp_path, args, redirect, line):
    status, _, err = _shell(tmp_path, args, redirect)
    assert status == 2
    assert "Traceback" not in err and "Exception ignored" not in err
    assert err.splitlines()[-1] == f"quellmark: error: {line}" and err.count("error:") == 1


def test_a_reader_that_went_away_is_exit_2(tmp_path):
    reader, writer = os.pipe()
    os.close(reader)
    try:
        proc = subprocess.run([sys.executable, "-m", "quellmark", "demo"], cwd=tmp_path, stdout=writer,
                              stderr=subprocess.PIPE, text=True, timeout=120)
    finally:
        os.close(writer)
    assert proc.returncode == 2
    assert proc.stderr == "quellmark: error: <stdout>: cannot write the console summary: Broken pipe\n"


@pytest.mark.parametrize("args, status", [
    pytest.param(["analyze", str(ELF)], 2, id="a-note-is-owed"),
    pytest.param(["demo"], 0, id="nothing-to-say"),
])
def test_closed_stderr_fails_the_run_only_when_something_had_to_go_there(tmp_path, args, status):
    code, out, _ = _shell(tmp_path, args, "2>&-")
    assert code == status
    assert "Quellmark Analysis Summary" in out  # the summary itself got through
