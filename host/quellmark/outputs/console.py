"""What the console shows after the summary block: the issues, the largest
symbols and contributors, each region's used and free bytes, and with a
baseline the largest growths and reductions.

Renders the assembled report only; it computes no figure of its own beyond
free = length - used. Colour only when asked for (a terminal without
NO_COLOR); the text is the same either way.
"""

from __future__ import annotations

import os
import re
from collections.abc import Iterable, Sequence
from typing import Any, TextIO

from quellmark.domain import AnalysisReport, Component, Severity, SymbolEntry
from quellmark.outputs import stack_report

MAX_ISSUES = 20
TOP_ROWS = 10
UNATTRIBUTED = "unknown_object"  # the contributor name of symbols with neither object file nor archive

_SEVERITY_ORDER = {Severity.ERROR: 0, Severity.WARNING: 1, Severity.INFO: 2}
_STYLE = {"error": "1;31", "warning": "33", "info": "36", "grow": "31", "shrink": "32", "head": "1"}
# Control characters in names from a build must not reach a terminal raw.
_CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f]")


def use_colour(stream: TextIO) -> bool:
    """Colour for a terminal, unless NO_COLOR is set (to anything) or TERM is dumb."""
    if os.environ.get("NO_COLOR") or os.environ.get("TERM") == "dumb":
        return False
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def printable(text: str) -> str:
    return _CONTROL.sub(lambda m: repr(m.group())[1:-1], text)


class _Cell:
    def __init__(self, text: Any, style: str | None = None, right: bool = False) -> None:
        self.text = printable(str(text))
        self.style = style
        self.right = right


def _table(header: Sequence[_Cell], rows: Sequence[Sequence[_Cell]], colour: bool) -> list[str]:
    widths = [max(len(row[i].text) for row in [header, *rows]) for i in range(len(header))]
    lines = []
    for row in [header, *rows]:
        parts = []
        for i, cell in enumerate(row):
            last = i == len(row) - 1
            text = cell.text.rjust(widths[i]) if cell.right else (cell.text if last else cell.text.ljust(widths[i]))
            style = "head" if row is header else cell.style
            if colour and style:
                text = f"\x1b[{_STYLE[style]}m{text}\x1b[0m"
            parts.append(text)
        lines.append("  " + "  ".join(parts).rstrip())
    return lines


def _heading(text: str, colour: bool) -> str:
    return f"\x1b[{_STYLE['head']}m{text}\x1b[0m" if colour else text


def _issues(report: AnalysisReport, colour: bool) -> list[str]:
    issues = sorted(report.issues, key=lambda issue: _SEVERITY_ORDER.get(issue.severity, 3))
    if not issues:
        return ["Issues: none"]
    lines = [_heading(f"Issues ({len(issues)}):", colour)]
    rows = [[_Cell(i.severity.value, i.severity.value), _Cell(i.id), _Cell(i.title)] for i in issues[:MAX_ISSUES]]
    lines += _table([_Cell("severity"), _Cell("id"), _Cell("title")], rows, colour)
    if len(issues) > MAX_ISSUES:
        lines.append(f"  ... and {len(issues) - MAX_ISSUES} more")
    return lines


def _component_groups(report: AnalysisReport) -> tuple[list[Component], list[Component]]:
    groups = report.summary.extra.get("components") or {}
    split = groups.get("contributors", len(report.components))
    return report.components[:split], report.components[split:]


def _symbols(components: list[Component], colour: bool) -> list[str]:
    rows = []
    for component in components[:TOP_ROWS]:
        symbol = component.symbols[0] if component.symbols else None
        size = symbol.size if symbol else component.total_flash + component.total_ram
        where = (symbol.section if symbol else None) or "-"
        origin = (symbol.archive or symbol.object_file if symbol else None) or "-"
        rows.append([_Cell(size, right=True), _Cell(where), _Cell(origin), _Cell(component.name)])
    header = [_Cell("bytes", right=True), _Cell("section"), _Cell("from"), _Cell("symbol")]
    return [_heading("Largest symbols:", colour)] + (_table(header, rows, colour) if rows else ["  none"])


def _contributors(components: list[Component], colour: bool) -> list[str]:
    rows = [[_Cell(c.total_flash, right=True), _Cell(c.total_ram, right=True), _Cell(len(c.symbols), right=True),
             _Cell(c.name)] for c in components[:TOP_ROWS]]
    header = [_Cell("flash", right=True), _Cell("ram", right=True), _Cell("symbols", right=True),
              _Cell("archive or object")]
    lines = [_heading("Largest contributors:", colour)] + (_table(header, rows, colour) if rows else ["  none"])
    # The name the attribution gives symbols with neither; it reads like a file, so say what it is.
    if any(c.name == UNATTRIBUTED for c in components[:TOP_ROWS]):
        lines.append(f"  {UNATTRIBUTED}: symbols the build names no object file or archive for "
                     "(an ELF image names them in its linker map: add --map FILE)")
    return lines


def _regions(report: AnalysisReport, colour: bool) -> list[str]:
    rows = []
    for region in report.regions:
        if region.size > 0:
            free = _Cell(max(region.size - region.used, 0), right=True)
            share = region.used / region.size
            style = "error" if share > 1 else ("warning" if share >= 0.9 else None)
            percent = _Cell(f"{100 * share:.1f}%", style, right=True)
        else:
            free, percent = _Cell("-", right=True), _Cell("-", right=True)
        rows.append([_Cell(region.name), _Cell(region.category.value), _Cell(region.size, right=True),
                     _Cell(region.used, right=True), free, percent])
    header = [_Cell("region"), _Cell("category"), _Cell("length", right=True), _Cell("used", right=True),
              _Cell("free", right=True), _Cell("used%", right=True)]
    return [_heading("Regions:", colour)] + (_table(header, rows, colour) if rows else ["  none"])


def _origin(symbol: SymbolEntry) -> str:
    """Where a symbol comes from, as a linker map writes it: archive(member), or the object file."""
    if symbol.archive and symbol.object_file:
        return f"{symbol.archive}({symbol.object_file})"
    return symbol.archive or symbol.object_file or "-"


def _changes(title: str, records: list[dict[str, Any]], origins: dict[str, str], colour: bool) -> list[str]:
    rows = []
    for record in records[:TOP_ROWS]:
        delta = record.get("delta") or 0
        before, after = record.get("baseline"), record.get("current")
        name = record.get("name", "")
        rows.append([_Cell("-" if before is None else before, right=True),
                     _Cell("-" if after is None else after, right=True),
                     _Cell(f"{delta:+d}", "grow" if delta > 0 else "shrink", right=True),
                     _Cell(origins.get(name, "-")), _Cell(name)])
    header = [_Cell("before", right=True), _Cell("after", right=True), _Cell("delta", right=True), _Cell("from"),
              _Cell("symbol")]
    return [_heading(title, colour)] + (_table(header, rows, colour) if rows else ["  none"])


def _origins(names: set[str], sources: Iterable[SymbolEntry]) -> dict[str, str]:
    """Where each of `names` comes from: the first symbol of that name in
    `sources`. Stops once every name is found; builds nothing per symbol."""
    found: dict[str, str] = {}
    if not names:
        return found
    for symbol in sources:
        name = symbol.name
        if name in names and name not in found:
            found[name] = _origin(symbol)
            if len(found) == len(names):
                break
    return found


def render_details(report: AnalysisReport, *, colour: bool = False, sources: Iterable[SymbolEntry] = ()) -> str:
    """The console text that follows the summary block, ending in a newline.
    `sources` (the build's symbols, then the baseline's) say where each
    changed symbol comes from; the first of a name wins."""
    contributors, symbols = _component_groups(report)
    blocks = [_issues(report, colour), _symbols(symbols, colour), _contributors(contributors, colour),
              _regions(report, colour)]
    blocks += [lines for lines in [stack_report.console_lines(report, _table, _Cell, _heading, colour)] if lines]
    regressions = report.regressions or {}
    if regressions.get("status") == "ok":
        shown = [(title, (regressions.get(key) or [])[:TOP_ROWS])
                 for title, key in (("Largest growths since the baseline:", "top_regressions"),
                                    ("Largest reductions since the baseline:", "top_reductions"))]
        origins = _origins({record.get("name", "") for _, records in shown for record in records}, sources)
        for title, records in shown:
            blocks.append(_changes(title, records, origins, colour))
    return "\n\n".join("\n".join(block) for block in blocks) + "\n"
