"""The Markdown report: a pull-request comment with the totals, the regions, the
largest changes against the baseline and the issues.

GitHub refuses comments over 65,536 characters, so the comment is built within
a character budget: tables are cut where the budget ends, with a note saying
how many rows were left out. Every name from the build is escaped so that it
renders as plain text in a table cell.
"""

from __future__ import annotations

import re
from typing import Any

from quellmark.domain import AnalysisReport, Severity
from quellmark.outputs import stack_report

LIMIT = 65_000
MARKER = "<!-- quellmark report -->"
NAME_CHARS = 160  # longer names are shortened: a cell holds one line of a table

_UNPRINTABLE = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029\ud800-\udfff]")
# Characters that mean something inside a table cell of GitHub Markdown
# (emphasis, code, links, cell ends, strike-through, math, mentions); each is
# written as a backslash escape, and the HTML ones as entities.
_SPECIAL = re.compile(r"([\\`*_\[\]|~$@])")
_ENTITIES = {"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;"}
_ENTITY_RE = re.compile('[&<>"]')


def escape(text: str) -> str:
    """`text` as literal Markdown text that cannot leave its table cell."""
    if len(text) > NAME_CHARS:
        text = text[:NAME_CHARS - 1] + "…"
    text = _UNPRINTABLE.sub("\ufffd", text)
    text = _ENTITY_RE.sub(lambda m: _ENTITIES[m.group()], text)
    return _SPECIAL.sub(r"\\\1", text)


def _count(value: float | None) -> str:
    return "–" if value is None else f"{value:,.0f}"


def _signed(value: float | None) -> str:
    if value is None:
        return "–"
    return f"{value:+,.0f}" if value else "0"


def _percent(value: float | None, signed: bool = False) -> str:
    if value is None:
        return "–"
    return f"{value:+.2f} %" if signed else f"{value:.1f} %"


class _Page:
    """Markdown text built within a character budget."""

    NOTE_ROOM = 400  # kept free for the notes about what was left out

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self.parts: list[str] = []
        self.size = 0
        self.full = False

    def add(self, text: str) -> bool:
        if self.full or self.size + len(text) + 1 > self.limit - self.NOTE_ROOM:
            self.full = True
            return False
        self.parts.append(text)
        self.size += len(text) + 1
        return True

    def table(self, title: str, header: list[str], align: str, rows: list[list[str]], what: str) -> None:
        if not rows:
            return
        head = f"\n#### {title}\n\n| " + " | ".join(header) + " |\n|" + align + "|"
        if not self.add(head):
            return
        shown = 0
        for row in rows:
            if not self.add("| " + " | ".join(row) + " |"):
                break
            shown += 1
        if shown < len(rows):
            self.parts.append(f"\n_… and {len(rows) - shown:,} more {what} not shown: the comment is kept "
                              f"under {self.limit:,} characters; the JSON report has them all._")

    def text(self) -> str:
        if self.full:
            self.parts.append(f"\n_Some parts were left out to keep the comment under {self.limit:,} characters._")
        return "\n".join(self.parts) + "\n"


def _total_rows(report: AnalysisReport, totals: dict[str, Any] | None) -> tuple[list[str], str, list[list[str]]]:
    summary = report.summary
    if totals is None:
        return (["", "Bytes"], "---|---:",
                [["Flash", _count(summary.total_flash)], ["RAM", _count(summary.total_ram)]])
    rows = []
    for label, key, value in (("Flash", "flash", summary.total_flash), ("RAM", "ram", summary.total_ram)):
        change = totals[key]
        rows.append([label, _count(value), _count(change["baseline"]), _signed(change["delta"]),
                     _percent(change["delta_pct"], signed=True)])
    return ["", "Bytes", "Baseline", "Change", "Change %"], "---|---:|---:|---:|---:", rows


def _changes(items: list[dict[str, Any]]) -> list[list[str]]:
    return [[escape(str(item["name"])), _count(item["baseline"]), _count(item["current"]), _signed(item["delta"]),
             _percent(item["delta_pct"], signed=True)] for item in items]


def render_markdown_report(report: AnalysisReport, *, limit: int = LIMIT) -> str:
    """The pull-request comment for `report`, at most `limit` characters long."""
    meta, summary = report.metadata, report.summary
    regressions = report.regressions
    compared = regressions.get("status") == "ok"
    page = _Page(limit)

    target = escape(meta.target_name) if meta.target_name else "unknown target"
    page.add(MARKER)
    page.add(f"### Memory footprint of {target}\n")
    counts = summary.issue_counts
    page.add("Issues: " + ", ".join(f"{counts.get(k, 0)} {k}" for k in ("error", "warning", "info"))
             + ("" if compared else " · no baseline to compare with"))

    header, align, rows = _total_rows(report, regressions["totals"] if compared else None)
    page.table("Totals", header, align, rows, "totals")

    used_change = {r["name"]: r for r in regressions.get("region_used", [])} if compared else {}
    region_rows = []
    for region in report.regions:
        percent = summary.utilization_by_region.get(region.name)
        row = [escape(region.name), region.category.value, _count(region.used),
               _count(region.free), _count(region.size) if region.size else "–",
               _percent(None if percent is None else percent * 100)]
        if compared:
            change = used_change.get(region.name)
            row.append(_signed(change["delta"]) if change else "–")
        region_rows.append(row)
    region_header = ["Region", "Category", "Used", "Free", "Size", "Used %"] + (["Change"] if compared else [])
    page.table("Regions", region_header, "---|---|---:|---:|---:|---:" + ("|---:" if compared else ""),
               region_rows, "regions")

    if compared:
        change_header = ["Symbol", "Before", "After", "Change", "Change %"]
        change_align = "---|---:|---:|---:|---:"
        page.table("Largest growths", change_header, change_align,
                   _changes(regressions["top_regressions"]), "growths")
        page.table("Largest reductions", change_header, change_align,
                   _changes(regressions["top_reductions"]), "reductions")

    for stack_table in stack_report.markdown_tables(report, escape):
        page.table(*stack_table)

    # Errors first: when the comment is cut, the warnings go before them.
    rank = {Severity.ERROR: 0, Severity.WARNING: 1}
    issues = sorted(report.issues, key=lambda issue: rank.get(issue.severity, 2))
    page.table("Issues", ["Severity", "Id", "Title"], "---|---|---",
               [[issue.severity.value, escape(issue.id), escape(issue.title)] for issue in issues], "issues")
    return page.text()
