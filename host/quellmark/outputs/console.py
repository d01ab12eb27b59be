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

from quellmark.domain import AnalysisReport, Component, Rollup, SectionUsage, Severity, SymbolEntry
from quellmark.outputs.shortpaths import short_names, short_origin
from quellmark.outputs import stack_report

MAX_ISSUES = 20
TOP_ROWS = 10
MEMBER_ROWS = 3  # object files shown beneath each archive contributor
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


WIDTH = 120  # no line of these tables is wider
MIN_CUT = 12  # a cut column keeps at least this many characters


class _Cell:
    def __init__(self, text: Any, style: str | None = None, right: bool = False) -> None:
        self.text = printable(str(text))
        self.style = style
        self.right = right


def _cut(text: str, width: int) -> str:
    return text if len(text) <= width else text[:width - 1] + "…"


def _table(header: Sequence[_Cell], rows: Sequence[Sequence[_Cell]], colour: bool,
           cuttable: Sequence[int] = ()) -> list[str]:
    """The table's lines, two spaces in. When a line would pass WIDTH, the
    columns in `cuttable` (names) are cut with "…", the widest first."""
    widths = [max(len(row[i].text) for row in [header, *rows]) for i in range(len(header))]
    excess = 2 + sum(widths) + 2 * (len(widths) - 1) - WIDTH
    while excess > 0:
        widest = max(cuttable, key=lambda i: widths[i], default=None)
        if widest is None or widths[widest] <= MIN_CUT:
            break
        step = min(excess, widths[widest] - MIN_CUT,
                   max(1, widths[widest] - max((widths[i] for i in cuttable if i != widest), default=0)))
        widths[widest] -= step
        excess -= step
    lines = []
    for row in [header, *rows]:
        parts = []
        for i, cell in enumerate(row):
            last = i == len(row) - 1
            text = _cut(cell.text, widths[i])
            text = text.rjust(widths[i]) if cell.right else (text if last else text.ljust(widths[i]))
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
    lines += _table([_Cell("severity"), _Cell("id"), _Cell("title")], rows, colour, cuttable=(1, 2))
    if len(issues) > MAX_ISSUES:
        lines.append(f"  ... and {len(issues) - MAX_ISSUES} more")
    return lines


def _component_groups(report: AnalysisReport) -> tuple[list[Component], list[Component]]:
    groups = report.summary.extra.get("components") or {}
    split = groups.get("contributors", len(report.components))
    return report.components[:split], report.components[split:]


def _symbols(components: list[Component], names: dict[str, str], colour: bool) -> list[str]:
    rows = []
    for component in components[:TOP_ROWS]:
        symbol = component.symbols[0] if component.symbols else None
        size = symbol.size if symbol else component.total_flash + component.total_ram
        where = (symbol.section if symbol else None) or "-"
        origin = short_origin(symbol.archive, symbol.object_file, names) if symbol else "-"
        rows.append([_Cell(size, right=True), _Cell(where), _Cell(origin), _Cell(component.name)])
    header = [_Cell("bytes", right=True), _Cell("section"), _Cell("from"), _Cell("symbol")]
    return [_heading("Largest symbols:", colour)] + (_table(header, rows, colour, cuttable=(1, 2, 3))
                                                     if rows else ["  none"])


def _members(component: Component, usage: dict[str, SectionUsage]) -> list[tuple[str, int, int, int]]:
    """The object files of an archive contributor: (name, flash, ram, symbols),
    largest first; counted like the contributor (a section may cost both)."""
    symbols = component.symbols
    if not symbols or symbols[0].archive != component.name:
        return []  # an object file (or the unattributed symbols): nothing beneath
    costs = {name: (use.flash, use.ram) for name, use in usage.items()}
    members: dict[str, list[int]] = {}
    for symbol in symbols:
        member = symbol.object_file
        if symbol.archive != component.name or not member:
            continue
        row = members.get(member)
        if row is None:
            row = members[member] = [0, 0, 0]
        flash, ram = costs.get(symbol.section, (False, False)) if symbol.section is not None else (False, False)
        if flash:
            row[0] += symbol.size
        if ram:
            row[1] += symbol.size
        row[2] += 1
    rows = [(name, flash, ram, count) for name, (flash, ram, count) in members.items()]
    return sorted(rows, key=lambda m: (-(m[1] + m[2]), m[0]))


def _contributors(components: list[Component], members_of: list[list[tuple[str, int, int, int]]],
                  names: dict[str, str], colour: bool) -> list[str]:
    rows = []
    for c, members in zip(components[:TOP_ROWS], members_of):
        rows.append([_Cell(c.total_flash, right=True), _Cell(c.total_ram, right=True),
                     _Cell(len(c.symbols), right=True), _Cell(names.get(c.name, c.name))])
        for name, flash, ram, count in members[:MEMBER_ROWS]:
            rows.append([_Cell(flash, right=True), _Cell(ram, right=True), _Cell(count, right=True),
                         _Cell("  " + names.get(name, name))])
        if len(members) > MEMBER_ROWS:
            rows.append([_Cell(""), _Cell(""), _Cell(""), _Cell(f"  ... and {len(members) - MEMBER_ROWS} more")])
    header = [_Cell("flash", right=True), _Cell("ram", right=True), _Cell("symbols", right=True),
              _Cell("archive or object (members beneath)")]
    lines = [_heading("Largest contributors:", colour)] + (_table(header, rows, colour, cuttable=(3,))
                                                           if rows else ["  none"])
    # The name the attribution gives symbols with neither; it reads like a file, so say what it is.
    if any(c.name == UNATTRIBUTED for c in components[:TOP_ROWS]):
        lines.append(f"  {UNATTRIBUTED}: symbols the build names no object file or archive for")
        lines.append("  (an ELF image names them in its linker map: add --map FILE)")
    return lines


def _unattributed(report: AnalysisReport) -> list[str]:
    attribution = report.attribution
    if attribution is None:
        return []
    return [f"Unattributed: {attribution.unattributed_flash} B of flash and {attribution.unattributed_ram} B of RAM "
            "lie in no symbol (fill, alignment, literal pools, merged strings)"]


def _rollup(title: str, rows: Sequence[Rollup], label: str, colour: bool) -> list[str]:
    cells = [[_Cell(r.flash, right=True), _Cell(r.ram, right=True), _Cell(r.symbols, right=True),
              _Cell(r.path if r.path is not None else "(no source file)")] for r in rows[:TOP_ROWS]]
    header = [_Cell("flash", right=True), _Cell("ram", right=True), _Cell("symbols", right=True), _Cell(label)]
    return [_heading(title, colour)] + (_table(header, cells, colour) if cells else ["  none"])


def _sources(report: AnalysisReport, colour: bool) -> list[list[str]]:
    """The largest folders and source files, when debug information named them."""
    attribution = report.attribution
    if attribution is None or not attribution.debug_info:
        return []
    return [_rollup("Largest directories:", attribution.directories, "directory", colour),
            _rollup("Largest source files:", attribution.sources, "source file", colour)]


def _regions(report: AnalysisReport, colour: bool) -> list[str]:
    rows = []
    for region in report.regions:
        if region.size > 0:
            left = region.size - region.used
            free = _Cell(left, right=True) if left >= 0 else _Cell(f"over by {-left}", "error", right=True)
            share = region.used / region.size
            style = "error" if share > 1 else ("warning" if share >= 0.9 else None)
            percent = _Cell(f"{100 * share:.1f}%", style, right=True)
        else:
            free, percent = _Cell("-", right=True), _Cell("-", right=True)
        rows.append([_Cell(region.name), _Cell(region.category.value),
                     _Cell(region.size if region.size > 0 else "-", right=True),  # 0: the length is not known
                     _Cell(region.used, right=True), free, percent])
    header = [_Cell("region"), _Cell("category"), _Cell("length", right=True), _Cell("used", right=True),
              _Cell("free", right=True), _Cell("used%", right=True)]
    return [_heading("Regions:", colour)] + (_table(header, rows, colour, cuttable=(0,)) if rows else ["  none"])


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
    return [_heading(title, colour)] + (_table(header, rows, colour, cuttable=(3, 4)) if rows else ["  none"])


def render_details(report: AnalysisReport, *, colour: bool = False, sources: Iterable[SymbolEntry] = ()) -> str:
    """The console text that follows the summary block, ending in a newline.
    `sources` (the build's symbols, then the baseline's) say where each
    changed symbol comes from; the first of a name wins."""
    contributors, symbols = _component_groups(report)
    regressions = report.regressions or {}
    compared = regressions.get("status") == "ok"
    changes = [(title, (regressions.get(key) or [])[:TOP_ROWS]) for title, key in (
        ("Largest growths since the baseline:", "top_regressions"),
        ("Largest reductions since the baseline:", "top_reductions"))] if compared else []
    # Where each changed symbol comes from: the first symbol of its name.
    wanted = {record.get("name") for _, records in changes for record in records}
    found: dict[str, SymbolEntry] = {}
    if wanted:
        for symbol in sources:
            if symbol.name in wanted and symbol.name not in found:
                found[symbol.name] = symbol
                if len(found) == len(wanted):
                    break
    # Every path shown is named by one rule, so one file reads the same in every table.
    shown = [s for c in symbols[:TOP_ROWS] for s in c.symbols[:1]] + list(found.values())
    paths = [p for s in shown for p in (s.archive, s.object_file) if p]
    members = [_members(c, report.section_usage) for c in contributors[:TOP_ROWS]]
    for c, listed in zip(contributors, members):
        paths.append(c.name)
        paths += [m[0] for m in listed[:MEMBER_ROWS]]
    names = short_names(paths)
    blocks = [_issues(report, colour), _symbols(symbols, names, colour),
              _contributors(contributors, members, names, colour),
              *([_unattributed(report)] if report.attribution is not None else []), *_sources(report, colour),
              _regions(report, colour)]
    origins = {name: short_origin(s.archive, s.object_file, names) for name, s in found.items()}
    for title, records in changes:
        blocks.append(_changes(title, records, origins, colour))
    blocks += [lines for lines in [stack_report.console_lines(report, _table, _Cell, _heading, colour)] if lines]
    return "\n\n".join("\n".join(block) for block in blocks) + "\n"
