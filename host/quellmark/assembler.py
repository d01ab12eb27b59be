"""Runs the whole analysis of one build (and optionally its baseline) and
assembles the AnalysisReport that the console summary and the CSV export render.

Counting rules (docs/usage.md explains them to users):

- A section occupies its execution region. An initialised-RAM section (one
  whose start-up contents are copied from a load image) also occupies its
  load region, when the build names one that differs from the execution
  region. Utilisation of a region is its occupied bytes divided by its length;
  regions of length 0 have no utilisation.
- total_ram is the bytes that execute from RAM-class regions. total_flash is
  the bytes that execute from flash plus the flash copy of every
  initialised-RAM section that does not itself execute from flash (estimated
  at one byte per byte), so an init array that runs from flash counts once.
  The copy counts only where there is one in flash: a section that says it
  has a load image needs it in a flash-class region; one that says it has
  none has no copy; one that does not say has a copy unless its load region
  is a known region that is not flash-class (docs/counting-rules.md).
- Components are the largest archives (or object files outside an archive),
  followed by the largest symbols, each symbol as a component of its own.
  A symbol counts towards flash or RAM by the section it lives in, with the
  same rule as the totals.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from datetime import datetime, timezone
from typing import Any

import quellmark
from quellmark import _symbol_loops
from quellmark.analysis import size_attribution
from quellmark.budgets import Budgets, Usage, budget_issues, stack_issues
from quellmark.checks import missing_section_issues, region_overflow_issues
from quellmark.diff import model as diff_model
from quellmark.diff import utilization_delta as utilization
from quellmark.diff.model import DiffEntry, compare_named_numeric_values
from quellmark.diff.render_helpers import _ranking as ranking
from quellmark.domain import (
    AnalysisReport,
    Component,
    Issue,
    MemoryRegionCategory,
    RegionUsage,
    ReportMetadata,
    ReportSummary,
    SectionUsage,
    Severity,
    SymbolEntry,
)
from quellmark.rollups import attribute, reading_difference, sizes_by_origin
from quellmark.rules.base import RuleContext
from quellmark.rules.evaluators.placement import ReservedRegionViolationRule, UnexpectedSectionLocationRule
from quellmark.timestamps import report_time
from quellmark.toolchains.base import NormalizedBuildModel

SCHEMA_VERSION = "2"
TOP_CONTRIBUTORS = 25
TOP_SYMBOLS = 25
TOP_CHANGES = 10
ADDED_SYMBOL_MIN_BYTES = 1024

FLASH_CATEGORIES = frozenset({MemoryRegionCategory.FLASH, MemoryRegionCategory.EXTERNAL_FLASH})
RAM_CATEGORIES = frozenset({MemoryRegionCategory.RAM, MemoryRegionCategory.TCM, MemoryRegionCategory.RETENTION,
                  MemoryRegionCategory.EXTERNAL_RAM})

FAIL_ON_SEVERITIES = {
    "error": frozenset({Severity.ERROR}),
    "warning": frozenset({Severity.ERROR, Severity.WARNING}),
}


@dataclass
class _Measure:
    total_flash: int
    total_ram: int
    attribution: size_attribution.FlashRamAttribution
    init_cost: size_attribution.InitializedRamCost
    region_usage: list[RegionUsage]
    utilization: dict[str, float]
    section_usage: dict[str, SectionUsage]


def _has_flash_copy(section: Any, categories: dict[str, MemoryRegionCategory]) -> bool:
    load = section.load_region
    has_image = getattr(section, "has_load_image", None)
    if has_image is None:
        return load is None or load not in categories or categories[load] in FLASH_CATEGORIES
    return bool(has_image) and load is not None and categories.get(load) in FLASH_CATEGORIES


@dataclass
class _Sections:
    """Some of a build's sections, as the core's initialised-RAM cost reads a model."""
    sections: list[Any]


def _copied_by_facts(section: Any, categories: dict[str, MemoryRegionCategory]) -> bool:
    """Whether a section has a flash copy, from what the image states: it has
    contents, loads into a flash-class region and runs elsewhere."""
    load, execution = section.load_region, section.execution_region
    runs_in = categories.get(execution or "")
    # A section that runs in no region is counted where it is stored (_stored_in_flash).
    return (bool(section.has_load_image) and section.size > 0 and load is not None and load != execution
            and categories.get(load) in FLASH_CATEGORIES and runs_in is not None and runs_in not in FLASH_CATEGORIES)


def _stored_in_flash(model: NormalizedBuildModel, categories: dict[str, MemoryRegionCategory],
                     used: dict[str, int], section_usage: dict[str, SectionUsage]) -> int:
    """Bytes of sections that run at an address in no region (AVR reads flash
    through a data-space window) but are stored in flash: they count there,
    in flash and in their load region, unless they already count as a copy."""
    stored = 0
    for section in model.sections:
        load = section.load_region
        if (load is None or categories.get(section.execution_region or "") is not None
                or getattr(section, "has_load_image", None) is not True
                or categories.get(load) not in FLASH_CATEGORIES):
            continue
        usage = section_usage.get(section.name)
        if usage is None or usage.flash:
            continue
        stored += section.size
        used[load] += section.size
        usage.regions.append(load)
        usage.flash = True
    return stored


def _measure(model: NormalizedBuildModel) -> _Measure:
    categories = {region.name: region.category for region in model.memory_regions}
    attribution = size_attribution.compute_flash_ram_attribution(model)
    # A section whose contents and load address the build states (every
    # section of an ELF image, those a map's structure settles) is counted
    # from those facts; the core's name-based rules serve the others.
    every = bool(getattr(model, "load_facts", False))
    some = getattr(model, "load_fact_sections", None) or ()
    by_facts = {id(s) for s in model.sections if every or s.name in some}
    copied_sections: set[int] = set()
    if every or by_facts:
        copied_sections = {id(s) for s in model.sections if id(s) in by_facts and _copied_by_facts(s, categories)}
        copied_bytes = sum(s.size for s in model.sections if id(s) in copied_sections)
        guessed = [s for s in model.sections if id(s) not in by_facts]
        named = (size_attribution.compute_initialized_ram_cost(_Sections(guessed)) if guessed else
                 size_attribution.InitializedRamCost(initialized_ram_bytes=0, estimated_flash_init_payload_bytes=0))
        init_cost = size_attribution.InitializedRamCost(
            initialized_ram_bytes=named.initialized_ram_bytes + copied_bytes,
            estimated_flash_init_payload_bytes=named.estimated_flash_init_payload_bytes + copied_bytes)
    else:
        init_cost = size_attribution.compute_initialized_ram_cost(model)

    used = {region.name: 0 for region in model.memory_regions}
    section_usage: dict[str, SectionUsage] = {}
    flash_copies = 0
    for section in model.sections:
        facts = id(section) in by_facts
        if facts:
            initialised = id(section) in copied_sections
        else:
            initialised = bool(size_attribution._is_initialized_ram_section(section))
        execution, load = section.execution_region, section.load_region
        occupied = []
        if execution in used:
            used[execution] += section.size
            occupied.append(execution)
        if initialised and load and load != execution and load in used:
            used[load] += section.size
            occupied.append(load)
        category = categories.get(execution or "")
        runs_from_flash = category in FLASH_CATEGORIES
        copied = initialised and not runs_from_flash and (facts or _has_flash_copy(section, categories))
        if copied:
            flash_copies += section.size
        section_usage.setdefault(section.name, SectionUsage(
            regions=occupied, flash=runs_from_flash or copied, ram=category in RAM_CATEGORIES))

    flash_copies += _stored_in_flash(model, categories, used, section_usage)
    region_usage = [RegionUsage(name=r.name, size=r.length, category=r.category, used=used[r.name])
                    for r in model.memory_regions]
    return _Measure(
        total_flash=attribution.flash_bytes + flash_copies,
        total_ram=attribution.ram_bytes,
        attribution=attribution,
        init_cost=init_cost,
        region_usage=region_usage,
        utilization={r.name: r.used / r.size for r in region_usage if r.size > 0},
        section_usage=section_usage,
    )


def _usage(measure: _Measure) -> Usage:
    used = {region.name: region.used for region in measure.region_usage}
    capacity = {region.name: region.size for region in measure.region_usage}
    for total, value, categories in (("total.flash", measure.total_flash, FLASH_CATEGORIES),
                                      ("total.ram", measure.total_ram, RAM_CATEGORIES)):
        used[total] = value
        capacity[total] = sum(region.size for region in measure.region_usage if region.category in categories)
    return Usage(used=used, capacity=capacity)


def _component(name: str, symbols: list[SymbolEntry], costs: dict[str, tuple[bool, bool]],
               kind: str = "contributor") -> Component:
    # A symbol counts by its section: (towards flash, towards RAM).
    flash, ram = _symbol_loops.cost_totals(symbols, costs)
    return Component(name=name, total_flash=flash, total_ram=ram, symbols=list(symbols), kind=kind)


def _components(model: NormalizedBuildModel, costs: dict[str, SectionUsage]) -> tuple[list[Component], int]:
    """The components, and how many of them (the first ones) are contributors."""
    contributors = size_attribution.top_object_archive_contributors(model.symbols, limit=TOP_CONTRIBUTORS)
    top_symbols = size_attribution.top_symbols_by_size(model.symbols, limit=TOP_SYMBOLS)
    pairs = {section: (cost.flash, cost.ram) for section, cost in costs.items()}
    # One pass gathers (and totals) the symbols of the listed contributors,
    # and the candidates for the listed symbols: the ranking hands back names
    # and sizes only, so each is paired with its symbol by position among the
    # symbols of that name and size.
    groups: dict[str, list[Any]] = {item.name: [[], 0, 0] for item in contributors}
    pending: dict[tuple[str, int], list[SymbolEntry]] = {(item.name, item.size): [] for item in top_symbols}
    _symbol_loops.gather(model.symbols, groups, pending, pairs)
    components = []
    for item in contributors:
        symbols, flash, ram = groups[item.name]
        components.append(Component(name=item.name, total_flash=flash, total_ram=ram, symbols=symbols))
    for item in top_symbols:
        symbol = pending[(item.name, item.size)].pop(0)
        components.append(_component(item.name, [symbol], pairs, kind="symbol"))
    return components, len(contributors)


def _symbol_sizes(symbols: Iterable[SymbolEntry]) -> dict[str, int]:
    # Symbols are compared by name; same-named symbols (statics in different
    # object files) are summed.
    return _symbol_loops.sum_sizes(symbols)


def _entry_record(entry: DiffEntry) -> dict[str, Any]:
    return {"kind": entry.kind, "name": entry.name, "status": entry.status, "current": entry.current,
            "baseline": entry.baseline, "delta": entry.delta, "delta_pct": entry.delta_pct}


def _with_sizes(records: Iterable[Mapping[str, object]], entries: list[DiffEntry]) -> list[dict[str, Any]]:
    # Ranked records carry the delta only; add the sizes before and after.
    by_name = {entry.name: entry for entry in entries}
    return [{**record, "baseline": by_name[str(record["name"])].baseline, "current": by_name[str(record["name"])].current}
            for record in records]


_PLAIN_ENTRY_INIT = DiffEntry.__init__


def _compare_symbols(current: dict[str, int], baseline: dict[str, int]) -> list[DiffEntry]:
    """compare_named_numeric_values(kind="symbol", ...), natively while the
    diff model's DiffEntry is still the plain dataclass (the native loop makes
    the entries as its initialiser does) and the tables plain dicts of str to
    int or float."""
    if diff_model.DiffEntry is DiffEntry and DiffEntry.__init__ is _PLAIN_ENTRY_INIT:
        fast = _symbol_loops.compare_plain("symbol", current, baseline, DiffEntry)
        if fast is not None:
            return fast
    return compare_named_numeric_values(kind="symbol", current=current, baseline=baseline)


def _regressions(current: NormalizedBuildModel, cur: _Measure, baseline: NormalizedBuildModel,
                 base: _Measure) -> dict[str, Any]:
    region_entries = utilization.utilization_delta(
        {"summary": {"utilization_by_region": cur.utilization}},
        {"summary": {"utilization_by_region": base.utilization}},
    )
    # Builds read two ways name their symbols differently (a map alone names
    # input sections, an image its symbols): they compare by archive(member).
    by_object = reading_difference(current, baseline) is not None
    changes: tuple[dict[Any, Any], dict[Any, Any]] | None
    if by_object:
        changes = _symbol_loops.drop_equal(sizes_by_origin(current.symbols), sizes_by_origin(baseline.symbols))
    else:
        # A name of the same size on both sides gives an "unchanged" entry, which
        # none of the rankings and lists below keeps: such names are left out.
        changes = _symbol_loops.size_changes(current.symbols, baseline.symbols)
        if changes is None:  # names or sizes of other types
            changes = _symbol_loops.drop_equal(_symbol_sizes(current.symbols), _symbol_sizes(baseline.symbols))
    changed, was = changes
    symbol_entries = _compare_symbols(changed, was)
    total_entries = compare_named_numeric_values(
        kind="total", current={"flash": cur.total_flash, "ram": cur.total_ram},
        baseline={"flash": base.total_flash, "ram": base.total_ram})
    used_entries = compare_named_numeric_values(
        kind="region", current={r.name: r.used for r in cur.region_usage},
        baseline={r.name: r.used for r in base.region_usage})
    return {
        "status": "ok",
        "compared_by": "object" if by_object else "symbol",
        "flash_delta_bytes": cur.total_flash - base.total_flash,
        "ram_delta_bytes": cur.total_ram - base.total_ram,
        "top_regressions": _with_sizes(ranking.rank_top_regressions(symbol_entries, limit=TOP_CHANGES), symbol_entries),
        "top_reductions": _with_sizes(ranking.rank_top_reductions(symbol_entries, limit=TOP_CHANGES), symbol_entries),
        "added_symbols": ranking.added_large_symbols(symbol_entries, min_size_bytes=ADDED_SYMBOL_MIN_BYTES),
        "region_regressions": ranking.rank_top_regressions(region_entries, limit=TOP_CHANGES),
        "region_utilization": [_entry_record(entry) for entry in region_entries],
        "totals": {entry.name: _entry_record(entry) for entry in total_entries},
        "region_used": [_entry_record(entry) for entry in used_entries],
        "symbol_changes": [_entry_record(entry) for entry in symbol_entries if entry.status != "unchanged"],
    }


def assemble_report(model: NormalizedBuildModel, *, baseline: NormalizedBuildModel | None = None,
                    now: datetime | None = None, budgets: Budgets | None = None,
                    name: str | None = None, source_root: str | None = None,
                    stack: Any = None) -> AnalysisReport:
    """The analysis report of `model`, compared with `baseline` when given,
    with the issues of `budgets` (BudgetError when one cannot be checked);
    `name` is the firmware's name shown in the report titles; `source_root`
    is the folder that source paths are shown relative to (default: the one
    the debug information suggests); `stack` is the build's
    `quellmark.stack.StackAnalysis`, when there is one."""
    cur = _measure(model)
    base = _measure(baseline) if baseline is not None else None
    timestamp = (now or report_time()).astimezone(timezone.utc)

    extra: dict[str, Any] = {
        "attribution": {
            "flash_bytes": cur.attribution.flash_bytes,
            "ram_bytes": cur.attribution.ram_bytes,
            "other_bytes": cur.attribution.other_bytes,
        },
        "initialized_ram": {
            "initialized_ram_bytes": cur.init_cost.initialized_ram_bytes,
            "estimated_flash_init_payload_bytes": cur.init_cost.estimated_flash_init_payload_bytes,
        },
    }
    components, contributors = _components(model, cur.section_usage)
    # Components are the contributors first, then the largest symbols.
    extra["components"] = {"contributors": contributors, "symbols": len(components) - contributors}
    if model.cores:
        extra["multicore"] = {"cores": list(model.cores)}

    report = AnalysisReport(
        metadata=ReportMetadata(
            target_name=model.target_name,
            toolchain_detected=model.toolchain,
            tool_version=quellmark.__version__,
            schema_version=SCHEMA_VERSION,
            analysis_timestamp=timestamp.isoformat(timespec="seconds"),
            name=name,
        ),
        summary=ReportSummary(
            total_flash=cur.total_flash,
            total_ram=cur.total_ram,
            utilization_by_region=cur.utilization,
            extra=extra,
        ),
        regions=cur.region_usage,
        sections=list(model.sections),
        components=components,
        symbols=list(model.symbols),
        section_usage=cur.section_usage,
        attribution=attribute(model, cur.section_usage, source_root=source_root),
    )

    context = RuleContext(model=model, report=report)
    for rule in (ReservedRegionViolationRule(), UnexpectedSectionLocationRule()):
        report.issues.extend(rule.evaluate(context).issues)
    report.issues.extend(region_overflow_issues(report.regions))
    report.issues.extend(missing_section_issues(model.sections, model.symbols))
    if budgets:
        report.issues.extend(budget_issues(budgets, _usage(cur), _usage(base) if base else None))
    report.stack = stack
    report.issues.extend(stack_issues(budgets or Budgets(), stack, [r.name for r in model.memory_regions]))
    counts = {severity.value: 0 for severity in Severity}
    for issue in report.issues:
        counts[issue.severity.value] += 1
    report.summary.issue_counts = counts

    if baseline is not None and base is not None:
        report.regressions = _regressions(model, cur, baseline, base)
    else:
        report.regressions = {"status": "no baseline"}
    return report


def blocking_issues(report: AnalysisReport, fail_on: str | None) -> list[Issue]:
    """The issues that block under the policy `fail_on` ("error", "warning" or None)."""
    if fail_on is None:
        return []
    severities = FAIL_ON_SEVERITIES[fail_on]
    return [issue for issue in report.issues if issue.severity in severities]

