"""The console summary and the CSV of a generated build pair stay byte for byte
what the report rules give: loading, measuring, comparing and rendering may
get faster, never different.

The pair in tests/golden/ comes from `python3 bench/buildpair.py 1000 tests/golden`.
When the report rules change on purpose, rewrite the expected outputs with
`.venv/bin/python tests/test_golden_report.py` and review the diff (console.txt,
the command's whole output, with `SOURCE_DATE_EPOCH=1715938200 quellmark analyze
tests/golden/build.json --baseline tests/golden/baseline.json --csv report.csv`
in an empty directory).
"""

import sys
from datetime import datetime, timezone
from pathlib import Path

GOLDEN = Path(__file__).resolve().parent / "golden"
WHEN = datetime(2024, 5, 17, 9, 30, 0, tzinfo=timezone.utc)
EPOCH = str(int(WHEN.timestamp()))


def outputs(tmp: Path) -> tuple[bytes, bytes]:
    """(console summary, CSV) of the golden pair through the library."""
    from quellmark.assembler import assemble_report, blocking_issues
    from quellmark.buildfile import load_build
    from quellmark.outputs.table_export import write_csv_report
    from quellmark.outputs.text_summary import render_console_summary

    report = assemble_report(load_build(GOLDEN / "build.json"), baseline=load_build(GOLDEN / "baseline.json"),
                             now=WHEN)
    write_csv_report(tmp / "report.csv", report)
    summary = render_console_summary(report, blocking=bool(blocking_issues(report, "error")),
                                     output_paths={"csv": "report.csv"})
    return (summary + "\n").encode("utf-8"), (tmp / "report.csv").read_bytes()


def test_library_outputs_match(tmp_path):
    summary, csv = outputs(tmp_path)
    assert summary == (GOLDEN / "summary.txt").read_bytes()
    assert csv == (GOLDEN / "report.csv").read_bytes()


def test_command_outputs_match_with_source_date_epoch(tmp_path, monkeypatch, capsys):
    from quellmark.cli import main

    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("SOURCE_DATE_EPOCH", EPOCH)
    status = main(["analyze", str(GOLDEN / "build.json"), "--baseline", str(GOLDEN / "baseline.json"),
                   "--csv", "report.csv", "--fail-on", "error"])
    out, err = capsys.readouterr()
    assert (status, err) == (1, "")  # the pair has a section in the reserved bootloader region
    # The command prints the summary, then the details.
    assert out.encode("utf-8") == (GOLDEN / "console.txt").read_bytes()
    assert out.startswith((GOLDEN / "summary.txt").read_text(encoding="utf-8"))
    assert (tmp_path / "report.csv").read_bytes() == (GOLDEN / "report.csv").read_bytes()


if __name__ == "__main__":
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        summary, csv = outputs(Path(tmp))
    (GOLDEN / "summary.txt").write_bytes(summary)
    (GOLDEN / "report.csv").write_bytes(csv)
    print(f"wrote {GOLDEN / 'summary.txt'} and {GOLDEN / 'report.csv'}", file=sys.stderr)
