"""The command's status line on terminals, the report timestamp from
SOURCE_DATE_EPOCH, and the one-line errors of the command for out-of-range
integers and lone surrogates."""

import io
import json
import time
from datetime import datetime, timezone

import pytest

from quellmark import progress
from quellmark.cli import main
from quellmark.timestamps import report_time
from test_buildfile import GOOD


class Terminal(io.StringIO):
    def __init__(self, tty=True):
        super().__init__()
        self.tty = tty

    def isatty(self):
        return self.tty


@pytest.mark.parametrize("tty, ci, quiet, shown", [
    (True, None, False, True),
    (True, "", False, True),
    (True, "false", False, True),
    (True, "true", False, False),
    (True, "1", False, False),
    (True, None, True, False),
    (False, None, False, False),
])
def test_status_line_only_on_a_terminal_outside_ci(monkeypatch, tty, ci, quiet, shown):
    if ci is None:
        monkeypatch.delenv("CI", raising=False)
    else:
        monkeypatch.setenv("CI", ci)
    assert progress.wanted(Terminal(tty), quiet) is shown


def test_closed_stream_wants_no_status_line(monkeypatch):
    monkeypatch.delenv("CI", raising=False)
    stream = io.StringIO()
    stream.close()
    assert progress.wanted(stream, False) is False


def test_stages_show_after_the_delay_and_the_line_is_cleared():
    term = Terminal()
    with progress.Progress(term, enabled=True, delay=0.05) as status:
        status.stage("reading build.json")
        deadline = time.monotonic() + 10
        while "reading build.json" not in term.getvalue() and time.monotonic() < deadline:
            time.sleep(0.01)
        status.stage("comparing with the baseline")
        while "comparing" not in term.getvalue() and time.monotonic() < deadline:
            time.sleep(0.01)
    text = term.getvalue()
    assert "\rquellmark: reading build.json" in text.replace("\x1b[K", "")
    assert "comparing with the baseline" in text
    assert text.endswith("\r\x1b[K")


@pytest.mark.parametrize("enabled, delay", [(True, 60.0), (False, 0.0)])
def test_quick_or_disabled_runs_write_nothing(enabled, delay):
    term = Terminal()
    with progress.Progress(term, enabled=enabled, delay=delay) as status:
        status.stage("reading build.json")
        time.sleep(0.05)
    assert term.getvalue() == ""


@pytest.mark.parametrize("value, expected", [
    ("0", datetime(1970, 1, 1, tzinfo=timezone.utc)),
    ("1715938200", datetime(2024, 5, 17, 9, 30, tzinfo=timezone.utc)),
    (" 86400 ", datetime(1970, 1, 2, tzinfo=timezone.utc)),
])
def test_source_date_epoch_sets_the_time(monkeypatch, value, expected):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", value)
    assert report_time() == expected


@pytest.mark.parametrize("value", ["-1", "1.5", "soon", "99999999999999999999", "١٢"])
def test_malformed_source_date_epoch_is_one_line_exit_2(monkeypatch, tmp_path, capsys, value):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", value)
    with pytest.raises(ValueError, match="^SOURCE_DATE_EPOCH: "):
        report_time()
    build = tmp_path / "b.json"
    build.write_text(json.dumps(GOOD))
    assert main(["analyze", str(build)]) == 2
    out, err = capsys.readouterr()
    assert out == "" and err.startswith("quellmark: error: SOURCE_DATE_EPOCH: ") and err.count("\n") == 1


def test_unset_source_date_epoch_is_now(monkeypatch):
    monkeypatch.delenv("SOURCE_DATE_EPOCH", raising=False)
    before = datetime.now(timezone.utc)
    assert before <= report_time() <= datetime.now(timezone.utc)


@pytest.mark.parametrize("old, new, entry", [
    ('"size": 400', '"size": ' + "7" * 400, "symbols[1].size"),
    ('"size": 400', '"size": ' + "7" * 5000, "symbols[1].size"),
    ('"name": "printf"', '"name": "print\\ud800f"', "symbols[1].name"),
])
def test_bad_values_end_in_one_line_and_leave_the_csv_alone(tmp_path, capsys, old, new, entry):
    text = json.dumps(GOOD)
    assert old in text
    bad = tmp_path / "bad.json"
    bad.write_text(text.replace(old, new), encoding="utf-8")
    csv = tmp_path / "report.csv"
    csv.write_bytes(b"earlier report\r\n")
    status = main(["analyze", str(bad), "--csv", str(csv), "--quiet"])
    out, err = capsys.readouterr()
    assert (status, out) == (2, "")
    assert err.startswith(f"quellmark: error: {bad}: {entry}: ") and err.count("\n") == 1
    assert csv.read_bytes() == b"earlier report\r\n"
