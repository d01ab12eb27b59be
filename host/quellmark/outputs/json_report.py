"""The JSON report: every figure of the assembled report, for machines.

The document follows the JSON Schema shipped beside this package
(``quellmark/schemas/report.schema.json``); docs/reports.md describes each key.
Keys come in a fixed order, so two reports of the same build differ only where
the build does.
"""

from __future__ import annotations

import gc
import json
from collections.abc import Iterator
from contextlib import contextmanager
from importlib import resources
from typing import Any

import orjson

from quellmark.domain import AnalysisReport, Attribution
from quellmark.outputs import stack_report

SCHEMA_RESOURCE = ("schemas", "report.schema.json")


def load_schema() -> dict[str, Any]:
    """The JSON Schema that every report validates against."""
    resource = resources.files("quellmark").joinpath(*SCHEMA_RESOURCE)
    schema: dict[str, Any] = json.loads(resource.read_text(encoding="utf-8"))
    return schema


def _change(record: dict[str, Any]) -> dict[str, Any]:
    return {"current": record["current"], "baseline": record["baseline"], "delta": record["delta"],
            "delta_pct": record["delta_pct"]}


def _baseline(regressions: dict[str, Any]) -> dict[str, Any] | None:
    if regressions.get("status") != "ok":
        return None
    used = {r["name"]: r for r in regressions["region_used"]}
    utilization = {r["name"]: r for r in regressions["region_utilization"]}
    regions = []
    for name, record in used.items():
        util = utilization.get(name)
        regions.append({"name": name, "status": record["status"], "used": _change(record),
                        "utilization": _change(util) if util else None})

    def ranked(items: list[dict[str, Any]]) -> list[dict[str, Any]]:
        return [{"name": item["name"], "status": item["status"], "current": item["current"],
                 "baseline": item["baseline"], "delta": item["delta"], "delta_pct": item["delta_pct"]}
                for item in items]

    return {
        "compared_by": regressions.get("compared_by", "symbol"),
        "totals": {name: _change(record) for name, record in regressions["totals"].items()},
        "regions": regions,
        "symbols": [{"name": r["name"], "status": r["status"], **_change(r)} for r in regressions["symbol_changes"]],
        "top_growths": ranked(regressions["top_regressions"]),
        "top_reductions": ranked(regressions["top_reductions"]),
        "added_symbols": [{"name": r["name"], "size": r["size"]} for r in regressions["added_symbols"]],
    }


def report_document(report: AnalysisReport) -> dict[str, Any]:
    """The report as plain JSON values, keys in their documented order."""
    meta, summary, extra = report.metadata, report.summary, report.summary.extra
    utilization = summary.utilization_by_region
    usage = report.section_usage
    attribution = report.attribution or Attribution()
    free = attribution.unattributed_by_section
    sections = []
    for s in report.sections:
        use = usage.get(s.name)
        sections.append({
            "name": s.name, "size": s.size, "address": s.address, "execution_region": s.execution_region,
            "load_region": s.load_region, "regions": list(use.regions) if use else [],
            "flash": bool(use and use.flash), "ram": bool(use and use.ram),
            "unattributed": free.get(s.name, 0)})
    shown = attribution.shown
    symbols = []
    for y in report.symbols:
        source = getattr(y, "source", None)
        symbols.append({"name": y.name, "size": y.size, "section": y.section, "object_file": y.object_file,
                        "archive": y.archive, "address": getattr(y, "address", None),
                        "source": shown.get(source, source) if source is not None else None,
                        "aliases": list(getattr(y, "aliases", ()))})
    full = {text: path for path, text in shown.items()}
    if report.attribution is not None:
        # Every contributor, counted as the rollups count (each byte once).
        components = [{"name": row.path, "kind": "contributor", "flash": row.flash, "ram": row.ram,
                       "symbols": row.symbols} for row in attribution.contributors]
    else:
        components = [{"name": c.name, "kind": c.kind, "flash": c.total_flash, "ram": c.total_ram,
                       "symbols": len(c.symbols)} for c in report.components if c.kind == "contributor"]
    components += [{"name": c.name, "kind": c.kind, "flash": c.total_flash, "ram": c.total_ram,
                    "symbols": len(c.symbols)} for c in report.components if c.kind == "symbol"]
    return {
        "schema_version": meta.schema_version,
        "tool": {"name": "quellmark", "version": meta.tool_version},
        "metadata": {
            "name": meta.name,
            "target_name": meta.target_name,
            "toolchain": meta.toolchain_detected,
            "analysis_timestamp": meta.analysis_timestamp,
            "cores": list(extra["multicore"]["cores"]) if "multicore" in extra else None,
        },
        "totals": {
            "flash": summary.total_flash,
            "ram": summary.total_ram,
            "other": extra["attribution"]["other_bytes"],
            "initialized_ram": extra["initialized_ram"]["initialized_ram_bytes"],
            "flash_init_payload": extra["initialized_ram"]["estimated_flash_init_payload_bytes"],
        },
        "issue_counts": dict(summary.issue_counts),
        "regions": [
            {"name": r.name, "category": r.category.value, "length": r.size, "used": r.used, "free": r.free,
             "percent": utilization[r.name] * 100 if r.name in utilization else None}
            for r in report.regions],
        "sections": sections,
        "symbols": symbols,
        "components": components,
        "sources": [{"path": row.path, "full_path": full.get(row.path) if row.path is not None else None,
                     "flash": row.flash, "ram": row.ram, "symbols": row.symbols} for row in attribution.sources],
        "directories": [{"path": row.path, "flash": row.flash, "ram": row.ram, "symbols": row.symbols}
                        for row in attribution.directories],
        "unattributed": {"flash": attribution.unattributed_flash, "ram": attribution.unattributed_ram},
        "issues": [
            {"id": i.id, "severity": i.severity.value, "category": i.category.value, "title": i.title,
             "description": i.description}
            for i in report.issues],
        "baseline": _baseline(report.regressions),
        "stack": stack_report.document(report),
    }


@contextmanager
def without_gc() -> Iterator[None]:
    """No cyclic garbage collection inside: a report document is millions of
    small containers, none of them in a cycle, and the collector would only
    walk them again and again as they are made."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def dumps(document: Any) -> str:
    """`document` as compact JSON text with a final newline."""
    try:
        return orjson.dumps(document, option=orjson.OPT_APPEND_NEWLINE).decode("utf-8")
    except orjson.JSONEncodeError:
        # orjson refuses text that is not valid Unicode (a lone surrogate from a
        # "\udc80" escape in the build file); the standard encoder writes it escaped.
        return json.dumps(document, ensure_ascii=True, separators=(",", ":"), allow_nan=False) + "\n"


def render_json_report(report: AnalysisReport) -> str:
    """The JSON report of `report`."""
    with without_gc():
        return dumps(report_document(report))
