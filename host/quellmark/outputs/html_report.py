"""The HTML report: one self-contained page with treemaps of flash and RAM, a
searchable, sortable symbol table and the comparison with the baseline.

The page fetches nothing: its script and style are inline, and its data is one
JSON document in a ``<script type="application/json">`` element, read by the
script through ``textContent`` and put on the page with ``textContent`` only.
Names from the build may hold any text, so that JSON has ``<``, ``>``, ``&``
and the two JavaScript line separators escaped, and the page's content
security policy lets no other script run.

Treemap: region, then the sections that occupy it, then archives (or object
files outside an archive), then symbols. Rectangles too small to see are
merged into one "smaller" rectangle per parent, so the page stays quick for
builds of any size; the symbol table still lists every symbol.
"""

from __future__ import annotations

import base64
import hashlib
from importlib import resources
from itertools import chain
from operator import attrgetter
from typing import Any

from quellmark.assembler import FLASH_CATEGORIES, RAM_CATEGORIES
from quellmark.domain import AnalysisReport, RegionUsage, SymbolEntry
from quellmark.outputs import stack_report
from quellmark.outputs.json_report import dumps, without_gc

# A rectangle is kept when it holds at least MIN_SHARE of its treemap's bytes,
# or PARENT_SHARE of its parent's (so that zooming in shows more); smaller
# ones are merged with their small siblings, and at most MAX_CHILDREN are kept
# under one parent.
MIN_SHARE = 1 / 5000
PARENT_SHARE = 1 / 100
MAX_CHILDREN = 400

_SAFE_JSON = str.maketrans({"<": "\\u003c", ">": "\\u003e", "&": "\\u0026",
                            "\u2028": "\\u2028", "\u2029": "\\u2029"})

# Tree nodes are arrays: [name, bytes, kind, change or None, children].
_NODE_NAME, _NODE_SIZE = 0, 1


def _asset(name: str) -> str:
    return resources.files("quellmark").joinpath("outputs", "assets", name).read_text(encoding="utf-8")


def _trim(children: list[list[Any]], total: int, floor: float) -> list[list[Any]]:
    floor = min(floor, total * PARENT_SHARE)
    children.sort(key=lambda node: node[_NODE_SIZE], reverse=True)
    kept = [node for node in children[:MAX_CHILDREN] if node[_NODE_SIZE] >= floor]
    rest = children[len(kept):]
    if rest:
        kept.append([f"{len(rest):,} smaller", sum(node[_NODE_SIZE] for node in rest), "rest", None, []])
    return kept


def _leaves(symbols: list[SymbolEntry], total: int, floor: float, changes: dict[str, float]) -> list[list[Any]]:
    # Most symbols of a large build fall below the floor: pick the kept ones
    # before making a node of anything.
    floor = min(floor, total * PARENT_SHARE)
    big = sorted((s for s in symbols if s.size >= floor), key=attrgetter("size"), reverse=True)[:MAX_CHILDREN]
    nodes: list[list[Any]] = [[s.name, s.size, "symbol", changes.get(s.name), []] for s in big]
    if len(big) < len(symbols):
        nodes.append([f"{len(symbols) - len(big):,} smaller", total - sum(s.size for s in big), "rest", None, []])
    return nodes


def _tree(report: AnalysisReport, regions: list[RegionUsage], by_section: dict[str, list[SymbolEntry]],
          changes: dict[str, float], region_changes: dict[str, float]) -> list[Any]:
    names = {region.name for region in regions}
    floor = (sum(max(r.size, r.used) for r in regions) or 1) * MIN_SHARE
    section_nodes: dict[str, list[list[Any]]] = {name: [] for name in names}
    size_of = attrgetter("size")
    for section in report.sections:
        usage = report.section_usage.get(section.name)
        occupied = [name for name in usage.regions if name in names] if usage else []
        if not occupied:
            continue
        groups: dict[str, list[SymbolEntry]] = {}
        for symbol in by_section.get(section.name, ()):
            groups.setdefault(symbol.archive or symbol.object_file or "(no object file)", []).append(symbol)
        children: list[list[Any]] = []
        covered = 0
        for name, members in groups.items():
            size = sum(map(size_of, members))
            covered += size
            children.append([name, size, "group", None, _leaves(members, size, floor, changes)])
        if section.size > covered:
            children.append(["(not in any symbol)", section.size - covered, "gap", None, []])
        extent = max(section.size, covered)
        node = [section.name, extent, "section", None, _trim(children, extent, floor)]
        for name in occupied:
            section_nodes[name].append(node)

    region_nodes: list[list[Any]] = []
    for region in regions:
        inside = list(section_nodes[region.name])
        if region.free:
            inside.append(["free", region.free, "free", None, []])
        extent = sum(node[_NODE_SIZE] for node in inside)
        region_nodes.append([region.name, extent, "region", region_changes.get(region.name),
                             _trim(inside, extent, floor)])
    return ["all", sum(n[_NODE_SIZE] for n in region_nodes), "root", None, region_nodes]


def _payload(report: AnalysisReport) -> dict[str, Any]:
    meta, summary, regressions = report.metadata, report.summary, report.regressions
    compared = regressions.get("status") == "ok"
    changes = {r["name"]: r for r in regressions.get("symbol_changes", [])} if compared else {}
    deltas = {name: r["delta"] for name, r in changes.items()}
    used_change = {r["name"]: r["delta"] for r in regressions.get("region_used", [])} if compared else {}

    symbols = report.symbols
    sections = [s.section for s in symbols]
    objects = [s.object_file for s in symbols]
    archives = [s.archive for s in symbols]
    # Sections, object files and archives repeat: the page gets each once.
    strings = [value for value in dict.fromkeys(chain(sections, objects, archives)) if value is not None]
    index: dict[str | None, int] = {value: i for i, value in enumerate(strings)}
    index[None] = -1
    table = {
        "name": [s.name for s in symbols],
        "size": [s.size for s in symbols],
        "change": [deltas.get(s.name) for s in symbols] if compared else None,
        "section": [index[v] for v in sections],
        "object": [index[v] for v in objects],
        "archive": [index[v] for v in archives],
    }
    by_section: dict[str, list[SymbolEntry]] = {}
    for symbol in symbols:
        if symbol.section is not None:
            by_section.setdefault(symbol.section, []).append(symbol)
    flash = [r for r in report.regions if r.category in FLASH_CATEGORIES]
    ram = [r for r in report.regions if r.category in RAM_CATEGORIES]
    return {
        "meta": {"target": meta.target_name, "toolchain": meta.toolchain_detected,
                 "timestamp": meta.analysis_timestamp, "version": meta.tool_version},
        "totals": {
            "flash": summary.total_flash, "ram": summary.total_ram,
            "change": {k: v["delta"] for k, v in regressions["totals"].items()} if compared else None,
        },
        "issue_counts": dict(summary.issue_counts),
        "regions": [
            {"name": r.name, "category": r.category.value, "length": r.size, "used": r.used, "free": r.free,
             "percent": summary.utilization_by_region[r.name] * 100 if r.name in summary.utilization_by_region
             else None, "change": used_change.get(r.name) if compared else None}
            for r in report.regions],
        "trees": {"flash": _tree(report, flash, by_section, deltas, used_change),
                  "ram": _tree(report, ram, by_section, deltas, used_change)},
        "strings": strings,
        "symbols": table,
        "changes": [[r["name"], r["status"], r["baseline"], r["current"], r["delta"], r["delta_pct"]]
                    for r in changes.values()] if compared else None,
        "issues": [[i.severity.value, i.id, i.title, i.description] for i in report.issues],
    }


def render_html_report(report: AnalysisReport) -> str:
    """The HTML report of `report`, as one page."""
    with without_gc():
        data = dumps(_payload(report)).translate(_SAFE_JSON)
    script = _asset("report.js")
    digest = base64.b64encode(hashlib.sha256(script.encode("utf-8")).digest()).decode("ascii")
    policy = f"default-src 'none'; style-src 'unsafe-inline'; img-src data:; script-src 'sha256-{digest}'"
    return (
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        f"<meta http-equiv=\"Content-Security-Policy\" content=\"{policy}\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>quellmark report</title>\n"
        f"<style>\n{_asset('report.css')}</style>\n</head>\n<body>\n"
        "<noscript>This report needs JavaScript to draw its treemaps and tables.</noscript>\n"
        f"<script type=\"application/json\" id=\"qm-data\">{data}</script>\n"
        f"<script>{script}</script>\n"
        f"{stack_report.html(report)}"
        "</body>\n</html>\n"
    )
