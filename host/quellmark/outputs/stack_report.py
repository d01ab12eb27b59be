"""The worst-case stack in each report: a console section, the JSON `stack`
object, and Markdown and HTML tables. Each renders `report.stack` (a
`quellmark.stack.StackAnalysis`) and computes nothing of its own; a report
without stack files gets nothing (JSON: null).
"""

from __future__ import annotations

from html import escape as html_escape
from typing import Any

from quellmark.domain import AnalysisReport

ARROW = " → "
MAX_FUNCTIONS = 25  # console and Markdown list the largest frames only


def _figure(root: Any) -> str:
    return f"{root.worst_case}" if root.bounded else f">= {root.worst_case}"


def _baseline(analysis: Any, name: str) -> int | None:
    return None if analysis.baseline is None else analysis.baseline.get(name)


def _totals_line(totals: Any) -> str:
    bound = "" if totals.bounded else " (lower bounds: a root has no bound)"
    return (f"thread {totals.thread} B; with every handler's exception frame of {totals.exception_frame} B: "
            f"no nesting {totals.no_nesting} B, full nesting {totals.full_nesting} B{bound}")


def document(report: AnalysisReport) -> dict[str, Any] | None:
    """The JSON `stack` object (docs/reports.md), or None without stack files."""
    analysis = report.stack
    if analysis is None:
        return None
    totals, reserved = analysis.totals, analysis.reserved
    return {
        "roots": [
            {"name": r.name, "kind": r.kind, "worst_case": r.worst_case, "bounded": r.bounded,
             "reasons": list(r.reasons), "path": list(r.path), "vectors": list(r.vectors),
             "baseline_worst_case": _baseline(analysis, r.name)}
            for r in analysis.roots],
        "functions": [
            {"name": f.name, "frame": f.frame, "qualifier": f.qualifier, "source": f.source}
            for f in analysis.functions],
        "totals": None if totals is None else {
            "thread": totals.thread, "exception_frame": totals.exception_frame, "no_nesting": totals.no_nesting,
            "full_nesting": totals.full_nesting, "bounded": totals.bounded, "assumption": totals.assumption,
            "baseline_full_nesting": _baseline(analysis, "stack")},
        "reserved": None if reserved is None else {"size": reserved.size, "source": reserved.source},
        "call_graph": analysis.has_graph,
        "notes": list(analysis.notes),
    }


def console_lines(report: AnalysisReport, table: Any, cell: Any, heading: Any, colour: bool) -> list[str]:
    """The console section, drawn with the console's own table helpers (a cell
    also makes names from the build printable); empty without stack files."""
    analysis = report.stack
    if analysis is None:
        return []
    lines = [heading("Worst-case stack:", colour)]
    with_baseline = analysis.baseline is not None
    if analysis.has_graph:
        rows = []
        for r in sorted(analysis.roots, key=lambda r: -r.worst_case):
            row = [cell(_figure(r), None if r.bounded else "warning", right=True)]
            if with_baseline:
                before = _baseline(analysis, r.name)
                row.append(cell("-" if before is None else before, right=True))
            row += [cell(r.kind), cell(r.name), cell(ARROW.join(r.path))]
            rows.append(row)
        header = [cell("bytes", right=True)] + ([cell("before", right=True)] if with_baseline else [])
        header += [cell("kind"), cell("root"), cell("deepest path")]
        lines += table(header, rows, colour) if rows else ["  no roots (no entry point, main or handler found)"]
        for r in analysis.roots:
            for reason in r.reasons:
                lines.append("  " + cell(f"{r.name}: {reason}").text)
        if analysis.totals is not None:
            lines.append(f"  Totals: {_totals_line(analysis.totals)}")
    else:
        lines.append("  no .ci call graphs given (-fcallgraph-info=su): frames only, no worst case")
        rows = [[cell("-" if f.frame is None else f.frame, right=True), cell(f.qualifier or "-"), cell(f.name)]
                for f in analysis.functions[:MAX_FUNCTIONS]]
        lines += table([cell("frame", right=True), cell("qualifier"), cell("function")], rows, colour)
    if analysis.reserved is not None:
        lines.append(f"  Reserved by the image: {analysis.reserved.size} B ({analysis.reserved.source})")
    for note in analysis.notes:
        lines.append("  " + cell(f"Note: {note}").text)
    return lines


def markdown_tables(report: AnalysisReport, escape: Any) -> list[tuple[str, list[str], str, list[list[str]], str]]:
    """The Markdown tables as (title, header, alignment, rows, what), for the
    page's own table writer; none without stack files."""
    analysis = report.stack
    if analysis is None:
        return []
    with_baseline = analysis.baseline is not None
    if not analysis.has_graph:
        rows = [[escape(f.name), "–" if f.frame is None else str(f.frame), f.qualifier or "–"]
                for f in analysis.functions[:MAX_FUNCTIONS]]
        return [("Stack frames (no call graphs given, so no worst case)", ["Function", "Frame (B)", "Qualifier"],
                 "---|---:|---", rows, "stack frames")]
    rows = []
    for r in sorted(analysis.roots, key=lambda r: -r.worst_case):
        before = _baseline(analysis, r.name)
        cells = [escape(r.name), r.kind, _figure(r).replace(">=", "≥")]
        if with_baseline:
            cells.append("–" if before is None else str(before))
        cells += ["yes" if r.bounded else "no: " + escape("; ".join(r.reasons)), escape(ARROW.join(r.path))]
        rows.append(cells)
    totals, reserved = analysis.totals, analysis.reserved
    if totals is not None:
        mark = "" if totals.bounded else "≥ "
        rows.append(["no nesting (thread + deepest handler)", "total", f"{mark}{totals.no_nesting}"]
                    + (["–"] if with_baseline else []) + ["yes" if totals.bounded else "no", "–"])
        before = _baseline(analysis, "stack")
        rows.append(["full nesting (thread + every handler)", "total", f"{mark}{totals.full_nesting}"]
                    + (["–" if before is None else str(before)] if with_baseline else [])
                    + ["yes" if totals.bounded else "no", "–"])
    if reserved is not None:
        rows.append([f"reserved by the image ({escape(reserved.source)})", "reserved", str(reserved.size)]
                    + (["–"] if with_baseline else []) + ["–", "–"])
    header = ["Root", "Kind", "Worst case (B)"] + (["Before (B)"] if with_baseline else []) + ["Bounded", "Deepest path"]
    align = "---|---|---:|" + ("---:|" if with_baseline else "") + "---|---"
    return [("Worst-case stack", header, align, rows, "stack roots")]


def html(report: AnalysisReport) -> str:
    """The HTML section (a heading and tables), or "" without stack files."""
    analysis = report.stack
    if analysis is None:
        return ""
    e = html_escape
    out = ['<section id="stack"><h2>Worst-case stack</h2>']
    with_baseline = analysis.baseline is not None
    if analysis.has_graph:
        out.append("<table><thead><tr><th>Root</th><th>Kind</th><th>Worst case (B)</th>"
                   + ("<th>Before (B)</th>" if with_baseline else "")
                   + "<th>Bounded</th><th>Deepest path</th></tr></thead><tbody>")
        for r in sorted(analysis.roots, key=lambda r: -r.worst_case):
            before = _baseline(analysis, r.name)
            bounded = "yes" if r.bounded else "no: " + e("; ".join(r.reasons))
            out.append(f"<tr><td>{e(r.name)}</td><td>{e(r.kind)}</td><td class=\"num\">{e(_figure(r))}</td>"
                       + (f"<td class=\"num\">{'–' if before is None else before}</td>" if with_baseline else "")
                       + f"<td>{bounded}</td><td>{e(ARROW.join(r.path))}</td></tr>")
        out.append("</tbody></table>")
        if analysis.totals is not None:
            out.append(f"<p>Totals: {e(_totals_line(analysis.totals))}.</p>")
    else:
        out.append("<p>No call graphs (.ci files) given: frames only, no worst case.</p>")
    out.append("<table><thead><tr><th>Function</th><th>Frame (B)</th><th>Qualifier</th><th>Source</th></tr>"
               "</thead><tbody>")
    for f in analysis.functions:
        out.append(f"<tr><td>{e(f.name)}</td><td class=\"num\">{'–' if f.frame is None else f.frame}</td>"
                   f"<td>{e(f.qualifier or '–')}</td><td>{e(f.source or '–')}</td></tr>")
    out.append("</tbody></table>")
    if analysis.reserved is not None:
        out.append(f"<p>Reserved by the image: {analysis.reserved.size} B ({e(analysis.reserved.source)}).</p>")
    out.append("</section>")
    return "".join(out)
