"""The Markdown report: a pull-request comment that leads with what matters.
A one-line headline (flash and RAM with their change, the worst issue), the
issues, errors first, the totals and the regions in use (unused ones on one
line), the largest growths and reductions with where each symbol comes from,
and the rest (contributors, symbols, source files) folded in ``<details>``.
Numbers are written with thousands separators throughout.

GitHub refuses comments over 65,536 characters, so the comment is built within
a character budget: tables are cut where the budget ends, with a note saying
how many rows were left out. Every name from the build is escaped so that it
renders as plain text in a table cell.
"""

from __future__ import annotations

import re
from typing import Any

from quellmark.domain import AnalysisReport, Component, Issue, RegionUsage, Severity, SymbolEntry
from quellmark.outputs.shortpaths import short_names, short_origin
from quellmark.outputs import stack_report

LIMIT = 65_000
MARKER = "<!-- quellmark report -->"
ISSUE_SHARE = 0.5  # of the budget at most for the issues, so that the totals and changes still show
NAME_CHARS = 160  # longer names are shortened: a cell holds one line of a table

_UNPRINTABLE = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029\ud800-\udfff]")
# Characters that mean something inside a table cell of GitHub Markdown
# (emphasis, code, links, cell ends, strike-through, math, mentions); each is
# written as a backslash escape, and the HTML ones as entities.
_SPECIAL = re.compile(r"([\\`*_\[\]|~$@])")
_ENTITIES = {"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;"}
_ENTITY_RE = re.compile('[&<>"]')
_RANK = {Severity.ERROR: 0, Severity.WARNING: 1, Severity.INFO: 2}
_MARK = {Severity.ERROR: "🔴", Severity.WARNING: "🟡", Severity.INFO: "🔵"}


def _component_groups(report: AnalysisReport) -> tuple[list[Component], list[Component]]:
    groups = report.summary.extra.get("components") or {}
    split = groups.get("contributors", len(report.components))
    return report.components[:split], report.components[split:]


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

    def table(self, title: str | None, header: list[str], align: str, rows: list[list[str]], what: str,
              share: float = 1.0) -> None:
        """A table under the heading `title` (None: no heading), of at most
        `share` of the whole budget."""
        if not rows:
            return
        head = (f"\n#### {title}\n" if title else "") + "\n| " + " | ".join(header) + " |\n|" + align + "|"
        if not self.add(head):
            return
        shown = 0
        end = self.size + share * self.limit
        for row in rows:
            line = "| " + " | ".join(row) + " |"
            if self.size + len(line) > end or not self.add(line):
                break
            shown += 1
        if shown < len(rows):
            self.parts.append(f"\n_… and {len(rows) - shown:,} more {what} not shown: the comment is kept "
                              f"under {self.limit:,} characters; the JSON report has them all._")

    def text(self) -> str:
        if self.full:
            self.parts.append(f"\n_Some parts were left out to keep the comment under {self.limit:,} characters._")
        return "\n".join(self.parts) + "\n"


_BIG_NUMBER = re.compile(r"(?<![\w.,])\d{4,}(?![\w.,])")


def grouped(text: str) -> str:
    """`text` with its whole numbers of four or more digits written with
    thousands separators (an issue title's "4941770 B" as "4,941,770 B");
    digits inside a word or a hex number stay as they are."""
    return _BIG_NUMBER.sub(lambda m: f"{int(m.group()):,}", text)


def _title_of(report: AnalysisReport) -> str:
    meta = report.metadata
    name = meta.name or meta.target_name
    return escape(name) if name else "an unnamed build"


def _headline(report: AnalysisReport, totals: dict[str, Any] | None, issues: list[Issue]) -> str:
    """One line: flash and RAM with their change, and the worst issue."""
    parts = []
    for label, key, value in (("Flash", "flash", report.summary.total_flash), ("RAM", "ram", report.summary.total_ram)):
        text = f"**{label} {_count(value)} B**"
        if totals is not None:
            text += f" ({_signed(totals[key]['delta'])} B)"
        parts.append(text)
    if issues:
        worst = issues[0]
        more = f" (+{len(issues) - 1:,} more)" if len(issues) > 1 else ""
        parts.append(f"{_MARK[worst.severity]} **{worst.severity.value}**: {escape(grouped(worst.title))}{more}")
    else:
        parts.append("no issues")
    if totals is None:
        parts.append("no baseline to compare with")
    return " · ".join(parts)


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


def _origins(report: AnalysisReport, names: set[str]) -> dict[str, str]:
    """Where each of `names` comes from (archive(member), short paths), for
    the symbols of the build; a name the build no longer has is not listed."""
    found: dict[str, SymbolEntry] = {}
    if names:
        for symbol in report.symbols:
            if symbol.name in names and symbol.name not in found:
                found[symbol.name] = symbol
                if len(found) == len(names):
                    break
    short = short_names(p for s in found.values() for p in (s.archive, s.object_file) if p)
    return {name: short_origin(s.archive, s.object_file, short, "–") for name, s in found.items()}


def _changes(items: list[dict[str, Any]], origins: dict[str, str]) -> list[list[str]]:
    return [[escape(str(item["name"])), escape(origins.get(str(item["name"]), "–")), _count(item["baseline"]),
             _count(item["current"]), _signed(item["delta"]), _percent(item["delta_pct"], signed=True)]
            for item in items]


def _free(region: RegionUsage) -> str:
    if region.size <= 0:
        return "–"
    left = region.size - region.used
    return _count(left) if left >= 0 else f"over by {-left:,}"


def _rows(items: Any) -> list[Any]:
    """Rows of a table the attribution may add to the report (a list of
    records or mappings with `path`, `flash`, `ram`, `symbols`), or none."""
    return list(items) if isinstance(items, (list, tuple)) else []


def _field(row: Any, name: str) -> Any:
    return row.get(name) if isinstance(row, dict) else getattr(row, name, None)


def render_markdown_report(report: AnalysisReport, *, limit: int = LIMIT) -> str:
    """The pull-request comment for `report`, at most `limit` characters long:
    a headline, the issues, totals and regions, the largest changes, and the
    rest folded away."""
    summary = report.summary
    regressions = report.regressions
    compared = regressions.get("status") == "ok"
    totals = regressions["totals"] if compared else None
    page = _Page(limit)
    # Errors first: when the comment is cut, the warnings go before them.
    issues = sorted(report.issues, key=lambda issue: _RANK.get(issue.severity, 3))

    page.add(MARKER)
    page.add(f"### Memory footprint of {_title_of(report)}\n")
    page.add(_headline(report, totals, issues))
    page.table("Issues", ["Severity", "Id", "Title"], "---|---|---",
               [[issue.severity.value, escape(issue.id), escape(grouped(issue.title))] for issue in issues], "issues",
               share=ISSUE_SHARE)

    header, align, rows = _total_rows(report, totals)
    page.table("Totals", header, align, rows, "totals")

    used_change = {r["name"]: r for r in regressions.get("region_used", [])} if compared else {}
    region_rows, unused = [], []
    for region in report.regions:
        if region.used == 0:
            unused.append(region)
            continue
        percent = summary.utilization_by_region.get(region.name)
        row = [escape(region.name), region.category.value, _count(region.used), _free(region),
               _count(region.size) if region.size else "–", _percent(None if percent is None else percent * 100)]
        if compared:
            change = used_change.get(region.name)
            row.append(_signed(change["delta"]) if change else "–")
        region_rows.append(row)
    region_header = ["Region", "Category", "Used", "Free", "Size", "Used %"] + (["Change"] if compared else [])
    page.table("Regions", region_header, "---|---|---:|---:|---:|---:" + ("|---:" if compared else ""),
               region_rows, "regions")
    if unused:
        page.add("\nNo bytes used in " + ", ".join(
            escape(r.name) + (f" ({_count(r.size)} B)" if r.size else "") for r in unused) + ".")

    if compared:
        top = regressions["top_regressions"] + regressions["top_reductions"]
        origins = _origins(report, {str(item["name"]) for item in top})
        change_header = ["Symbol", "From", "Before", "After", "Change", "Change %"]
        change_align = "---|---|---:|---:|---:|---:"
        page.table("Largest growths", change_header, change_align,
                   _changes(regressions["top_regressions"], origins), "growths")
        page.table("Largest reductions", change_header, change_align,
                   _changes(regressions["top_reductions"], origins), "reductions")

    _details(page, report)
    for stack_table in stack_report.markdown_tables(report, escape):
        page.table(*stack_table)
    return page.text()


def _details(page: _Page, report: AnalysisReport) -> None:
    """What a reviewer opens on demand: contributors, symbols, and the source
    files and folders when the build names them."""
    contributors, symbols = _component_groups(report)
    sections: list[tuple[str, list[str], str, list[list[str]], str]] = []
    short = short_names(c.name for c in contributors)
    if contributors:
        sections.append(("Largest contributors", ["Archive or object", "Flash", "RAM", "Symbols"], "---|---:|---:|---:",
                         [[escape(short.get(c.name, c.name)), _count(c.total_flash), _count(c.total_ram),
                           _count(len(c.symbols))] for c in contributors], "contributors"))
    if symbols:
        paths = short_names(p for c in symbols for s in c.symbols[:1] for p in (s.archive, s.object_file) if p)
        sections.append(("Largest symbols", ["Symbol", "From", "Bytes"], "---|---|---:",
                         [[escape(c.name), escape(short_origin(c.symbols[0].archive, c.symbols[0].object_file, paths, "–")
                                                  if c.symbols else "–"),
                           _count(c.total_flash + c.total_ram if not c.symbols else c.symbols[0].size)]
                          for c in symbols], "symbols"))
    for title, key in (("Directories", "directories"), ("Source files", "sources")):
        rows = _rows(getattr(report, key, None))
        if rows:
            short = short_names(str(_field(r, "path")) for r in rows if _field(r, "path"))
            sections.append((title, ["Path", "Flash", "RAM", "Symbols"], "---|---:|---:|---:",
                             [[escape(short.get(str(_field(r, "path")), str(_field(r, "path")))
                                      if _field(r, "path") else "(no compile unit)"),
                               _count(_field(r, "flash")), _count(_field(r, "ram")), _count(_field(r, "symbols"))]
                              for r in rows], key))
    for title, header, align, rows, what in sections:
        if not page.add(f"\n<details><summary>{title} ({len(rows):,})</summary>\n"):
            return
        page.table(None, header, align, rows, what)
        page.parts.append("\n</details>")  # always closed: the room for it is kept free
        page.size += len("\n</details>") + 1
