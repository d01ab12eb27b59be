"""The symbol changes against a baseline, as a few console lines: the symbols
that grew, shrank, were added or were removed, largest change first, each
with the object file and archive it comes from when the build says."""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any

from quellmark.domain import AnalysisReport, SymbolEntry

SHOWN = 5  # of each direction

_LABELS = {("changed", True): "grown", ("changed", False): "shrunk", ("added", True): "added",
           ("removed", False): "removed"}


def _origin(symbol: SymbolEntry) -> str:
    if symbol.archive and symbol.object_file:
        return f" ({symbol.object_file} in {symbol.archive})"
    if symbol.archive or symbol.object_file:
        return f" ({symbol.archive or symbol.object_file})"
    return ""


def _lines(entries: Iterable[Mapping[str, Any]], origins: Mapping[str, str]) -> list[str]:
    lines = []
    for entry in entries:
        delta = int(entry["delta"])
        label = _LABELS.get((entry["status"], delta > 0))
        if label is not None and entry["kind"] == "symbol":
            lines.append(f"- {label}: {entry['name']} {delta:+d} B{origins.get(entry['name'], '')}")
    return lines


def render_symbol_changes(report: AnalysisReport, symbols: Iterable[SymbolEntry] = ()) -> str:
    """'' without a baseline; else a heading and one line per changed symbol.
    `symbols` (the build's, then the baseline's) say where each one comes from;
    the first entry of a name wins."""
    regressions = report.regressions
    if regressions.get("status") != "ok":
        return ""
    origins: dict[str, str] = {}
    for symbol in symbols:
        origins.setdefault(symbol.name, _origin(symbol))
    lines = (_lines(regressions.get("top_regressions", ())[:SHOWN], origins)
             + _lines(regressions.get("top_reductions", ())[:SHOWN], origins))
    if not lines:
        return "Symbol Changes: none"
    return "\n".join(["Symbol Changes:", *lines])
