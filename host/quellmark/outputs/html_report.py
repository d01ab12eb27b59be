"""The HTML report: one self-contained page with treemaps of flash and RAM, a
searchable, sortable symbol table and the comparison with the baseline.

The page fetches nothing: its script and style are inline, and its data is one
JSON document in a ``<script type="application/json">`` element, read by the
script through ``textContent`` and put on the page with ``textContent`` only.
Names from the build may hold any text, so that JSON has ``<``, ``>``, ``&``
and the two JavaScript line separators escaped, and the page's content
security policy lets no other script run.

Treemaps show what is used: region, then the sections that occupy it, then
archives, their object files (an object file outside an archive sits under
the section), then symbols; with source files, also folder, then source file,
then symbol. Each node carries all of its members: the page merges the small
ones into an "N smaller" rectangle when it draws, and that rectangle opens
into them, down to single symbols. Object and source-file nodes list their
symbols as indices into the symbol table, largest first, so that a build of a
million symbols costs one number per symbol in the tree.
"""

from __future__ import annotations

import base64
import hashlib
import html
import posixpath
import re
from importlib import resources
from itertools import chain
from typing import Any

from quellmark.assembler import FLASH_CATEGORIES, RAM_CATEGORIES
from quellmark.domain import AnalysisReport, RegionUsage
from quellmark.outputs import stack_report
from quellmark.outputs.json_report import dumps, without_gc
from quellmark.outputs.shortpaths import short_names

_SAFE_JSON = str.maketrans({"<": "\\u003c", ">": "\\u003e", "&": "\\u0026",
                            "\u2028": "\\u2028", "\u2029": "\\u2029"})

_SURROGATES = re.compile("[\ud800-\udfff]")

# Tree nodes are arrays: [label, bytes, kind, change or None, children,
# symbol indices (largest first) or None, full name or None].
_NODE_SIZE = 1
NO_OBJECT = "(no object file)"
NO_SOURCE = "(no compile unit)"
GAP = "(not in any symbol)"


def _asset(name: str) -> str:
    return resources.files("quellmark").joinpath("outputs", "assets", name).read_text(encoding="utf-8")


def _node(label: str, size: int, kind: str, children: list[Any], syms: list[int] | None = None,
          full: str | None = None, change: float | None = None) -> list[Any]:
    children.sort(key=lambda node: node[_NODE_SIZE], reverse=True)
    return [label, size, kind, change, children, syms, full if full != label else None]


def _leaf(label: str, indices: list[int], sizes: list[int], kind: str, full: str | None = None) -> list[Any]:
    indices.sort(key=sizes.__getitem__, reverse=True)
    return _node(label, sum(map(sizes.__getitem__, indices)), kind, [], indices, full)


def _section_trees(report: AnalysisReport, sizes: list[int]) -> dict[str, list[Any]]:
    """Each section's node: archives (their object files beneath), object
    files outside an archive, and the bytes in no symbol."""
    symbols = report.symbols
    grouped: dict[str, dict[str | None, dict[str | None, list[int]]]] = {}
    for i, symbol in enumerate(symbols):
        if symbol.section is not None:
            grouped.setdefault(symbol.section, {}).setdefault(symbol.archive, {}).setdefault(
                symbol.object_file, []).append(i)
    names = short_names(chain.from_iterable(
        (p for p in chain(archives, *archives.values()) if p) for archives in grouped.values()))
    nodes: dict[str, list[Any]] = {}
    for section in report.sections:
        children: list[list[Any]] = []
        for archive, objects in grouped.get(section.name, {}).items():
            members = [_leaf(names.get(obj, obj) if obj else NO_OBJECT, indices, sizes, "object", obj)
                       for obj, indices in objects.items()]
            if archive is None:
                children += members
            else:
                children.append(_node(names.get(archive, archive), sum(m[_NODE_SIZE] for m in members), "archive",
                                      members, full=archive))
        covered = sum(node[_NODE_SIZE] for node in children)
        if section.size > covered:
            children.append(_node(GAP, section.size - covered, "gap", []))
        nodes[section.name] = _node(section.name, max(section.size, covered), "section", children)
    return nodes


def _region_tree(report: AnalysisReport, regions: list[RegionUsage], sections: dict[str, list[Any]],
                 region_changes: dict[str, float]) -> list[Any]:
    inside: dict[str, list[list[Any]]] = {region.name: [] for region in regions}
    for section in report.sections:
        usage = report.section_usage.get(section.name)
        for name in usage.regions if usage else ():
            if name in inside and section.name in sections:
                inside[name].append(sections[section.name])
    region_nodes = [_node(region.name, sum(n[_NODE_SIZE] for n in inside[region.name]), "region", inside[region.name],
                          change=region_changes.get(region.name)) for region in regions]
    return _node("all", sum(n[_NODE_SIZE] for n in region_nodes), "root", region_nodes)


def _source_trees(report: AnalysisReport, sizes: list[int]) -> dict[str, list[Any]] | None:
    """Folder, then source file, then symbol, for flash and for RAM; None when
    the build names no source file."""
    sources = [getattr(symbol, "source", None) for symbol in report.symbols]
    if not any(sources):
        return None
    usage = report.section_usage
    trees = {}
    for key in ("flash", "ram"):
        files: dict[str | None, list[int]] = {}
        for i, (symbol, source) in enumerate(zip(report.symbols, sources)):
            cost = usage.get(symbol.section) if symbol.section is not None else None
            if cost is not None and getattr(cost, key):
                files.setdefault(source or None, []).append(i)
        folders: dict[str | None, list[str | None]] = {}
        for source in files:
            folders.setdefault(posixpath.dirname(source.replace("\\", "/")) if source else None, []).append(source)
        folder_names = short_names(f for f in folders if f)
        file_names = short_names(f for f in files if f)
        nodes = []
        for folder, members in folders.items():
            leaves = [_leaf(file_names[f] if f else NO_SOURCE, files[f], sizes, "file", f) for f in members]
            label = (folder_names.get(folder) or folder or "/") if folder is not None else NO_SOURCE
            if folder is None:
                nodes += leaves
            else:
                nodes.append(_node(label, sum(n[_NODE_SIZE] for n in leaves), "dir", leaves, full=folder))
        trees[key] = _node("all", sum(n[_NODE_SIZE] for n in nodes), "root", nodes)
    return trees


def _path_rows(report: AnalysisReport, key: str) -> list[list[Any]] | None:
    """The rows (path, flash, ram, symbols) of a per-file table the report
    holds, when the build names its source files."""
    rows = getattr(report, key, None)
    if not isinstance(rows, (list, tuple)) or not rows:
        return None

    def field(row: Any, name: str) -> Any:
        return row.get(name) if isinstance(row, dict) else getattr(row, name, None)

    return [[field(r, "path"), field(r, "flash"), field(r, "ram"), field(r, "symbols")] for r in rows]


def _payload(report: AnalysisReport) -> dict[str, Any]:
    meta, summary, regressions = report.metadata, report.summary, report.regressions
    compared = regressions.get("status") == "ok"
    changes = {r["name"]: r for r in regressions.get("symbol_changes", [])} if compared else {}
    deltas = {name: r["delta"] for name, r in changes.items()}
    used_change = {r["name"]: r["delta"] for r in regressions.get("region_used", [])} if compared else {}

    symbols = report.symbols
    sections_of = [s.section for s in symbols]
    objects = [s.object_file for s in symbols]
    archives = [s.archive for s in symbols]
    sources = [getattr(s, "source", None) for s in symbols]
    # Sections, object files, archives and sources repeat: the page gets each once.
    strings = [value for value in dict.fromkeys(chain(sections_of, objects, archives, sources)) if value is not None]
    index: dict[str | None, int] = {value: i for i, value in enumerate(strings)}
    index[None] = -1
    table = {
        "name": [s.name for s in symbols],
        "size": None,
        "change": [deltas.get(s.name) for s in symbols] if compared else None,
        "section": [index[v] for v in sections_of],
        "object": [index[v] for v in objects],
        "archive": [index[v] for v in archives],
        "source": [index[v] for v in sources] if any(sources) else None,
    }
    paths = short_names(v for v in dict.fromkeys(chain(objects, archives, sources)) if v is not None)
    sizes = [s.size for s in symbols]
    table["size"] = sizes
    sections = _section_trees(report, sizes)
    flash = [r for r in report.regions if r.category in FLASH_CATEGORIES]
    ram = [r for r in report.regions if r.category in RAM_CATEGORIES]
    split = (report.summary.extra.get("components") or {}).get("contributors", len(report.components))
    contributors = report.components[:split]
    short = short_names(c.name for c in contributors)
    return {
        "meta": {"name": meta.name, "target": meta.target_name, "toolchain": meta.toolchain_detected,
                 "timestamp": meta.analysis_timestamp, "version": meta.tool_version},
        "totals": {
            "flash": summary.total_flash, "ram": summary.total_ram,
            "change": {k: v["delta"] for k, v in regressions["totals"].items()} if compared else None,
        },
        "issue_counts": dict(summary.issue_counts),
        "regions": [
            {"name": r.name, "category": r.category.value, "length": r.size, "used": r.used, "free": r.free,
             "over": r.used - r.size if 0 < r.size < r.used else None,
             "treemap": "flash" if r.category in FLASH_CATEGORIES else "ram" if r.category in RAM_CATEGORIES else None,
             "percent": summary.utilization_by_region[r.name] * 100 if r.name in summary.utilization_by_region
             else None, "change": used_change.get(r.name) if compared else None}
            for r in report.regions],
        "trees": {"flash": _region_tree(report, flash, sections, used_change),
                  "ram": _region_tree(report, ram, sections, used_change)},
        "source_trees": _source_trees(report, sizes),
        "contributors": [[short.get(c.name, c.name), c.name, c.total_flash, c.total_ram, len(c.symbols)]
                         for c in contributors],
        "sources": _path_rows(report, "sources"),
        "directories": _path_rows(report, "directories"),
        "strings": strings,
        "labels": [paths.get(value, value) for value in strings],
        "symbols": table,
        "changes": [[r["name"], r["status"], r["baseline"], r["current"], r["delta"], r["delta_pct"]]
                    for r in changes.values()] if compared else None,
        "issues": [[i.severity.value, i.id, i.title, i.description] for i in report.issues],
    }


def _title(report: AnalysisReport) -> str:
    name = report.metadata.name or report.metadata.target_name
    # A lone surrogate (from an escape in a build file) cannot be written as UTF-8.
    return _SURROGATES.sub("\ufffd", f"Memory footprint of {name}" if name else "Memory footprint")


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
        f"<title>{html.escape(_title(report))} · quellmark</title>\n"
        f"<style>\n{_asset('report.css')}</style>\n</head>\n<body>\n"
        "<noscript>This report needs JavaScript to draw its treemaps and tables.</noscript>\n"
        f"<script type=\"application/json\" id=\"qm-data\">{data}</script>\n"
        f"<script>{script}</script>\n"
        f"{stack_report.html(report)}"
        "</body>\n</html>\n"
    )
