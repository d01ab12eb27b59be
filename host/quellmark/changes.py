"""The symbol changes against a baseline, as a few console lines: the symbols
that grew, shrank, were added or were removed, largest change first."""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import Any

from quellmark.domain import AnalysisReport

SHOWN = 5  # of each direction

_LABELS = {("changed", True): "grown", ("changed", False): "shrunk", ("added", True): "added",
           ("removed", False): "removed"}


def _lines(entries: Iterable[Mapping[str, Any]]) -> list[str]:
    lines = []
    for entry in entries:
        delta = int(entry["delta"])
        label = _LABELS.get((entry["status"], delta > 0))
        if label is not None and entry["kind"] == "symbol":
            lines.append(f"- {label}: {entry['name']} {delta:+d} B")
    return lines


def render_symbol_changes(report: AnalysisReport) -> str:
    """'' without a baseline; else a heading and one line per changed symbol."""
    regressions = report.regressions
    if regressions.get("status") != "ok":
        return ""
    lines = (_lines(regressions.get("top_regressions", ())[:SHOWN])
             + _lines(regressions.get("top_reductions", ())[:SHOWN]))
    if not lines:
        return "Symbol Changes: none"
    return "\n".join(["Symbol Changes:", *lines])
