"""A typed client of every native module, checked with mypy --strict by
test_typing.py and also run for real there, so the stubs must both accept
these calls and describe what they return.

The calls in `_rejected_calls` break the modules' signatures; each carries a
`type: ignore` for the error mypy must report, and mypy runs with
--warn-unused-ignores, so a stub that let one of them through fails the check.
"""

from __future__ import annotations

import tempfile
from pathlib import Path

from quellmark.analysis import size_attribution as sa
from quellmark.diff import utilization_delta as ud
from quellmark.diff.model import DiffEntry, compare_named_numeric_values
from quellmark.diff.render_helpers import _ranking as ranking
from quellmark.domain import (
    AnalysisReport,
    MemoryRegion,
    MemoryRegionCategory,
    ReportMetadata,
    ReportSummary,
    SectionPlacement,
    SymbolEntry,
)
from quellmark.outputs import table_export, text_summary
from quellmark.rules.base import RuleContext, RuleEvaluation
from quellmark.rules.evaluators.placement import ReservedRegionViolationRule, UnexpectedSectionLocationRule
from quellmark.toolchains.base import NormalizedBuildModel


def build() -> NormalizedBuildModel:
    return NormalizedBuildModel(
        memory_regions=[
            MemoryRegion("FLASH", MemoryRegionCategory.FLASH, 0x0800_0000, 65536),
            MemoryRegion("RAM", MemoryRegionCategory.RAM, 0x2000_0000, 16384),
            MemoryRegion("BOOT", MemoryRegionCategory.RESERVED, 0x0801_0000, 4096),
        ],
        sections=[
            SectionPlacement(".text", 4000, "FLASH", "FLASH"),
            SectionPlacement(".data", 200, "FLASH", "RAM"),
            SectionPlacement(".bss", 1000, None, "RAM"),
            SectionPlacement(".boot", 16, "BOOT", "BOOT"),
        ],
        symbols=[
            SymbolEntry("main", 300, ".text", "main.o"),
            SymbolEntry("printf", 1800, ".text", "printf.o", "libc.a"),
            SymbolEntry("buffer", 1000, ".bss", "uart.o", "libdrv.a"),
        ],
        target_name="typed",
    )


def size_attribution(model: NormalizedBuildModel) -> int:
    tokens: set[str] = sa._identifier_tokens(".data.rel.ro")
    initialised: bool = sa._is_initialized_ram_section(model.sections[1])
    attribution: sa.FlashRamAttribution = sa.compute_flash_ram_attribution(model)
    cost: sa.InitializedRamCost = sa.compute_initialized_ram_cost(model=model)
    top: list[sa.ItemSize] = sa.top_symbols_by_size(model.symbols, limit=2)
    everyone = sa.top_object_archive_contributors(iter(model.symbols), limit=None)
    item = sa.ItemSize(name="x", size=1)
    hints: frozenset[str] = sa._RAM_REGION_HINT_TOKENS
    assert tokens == {"data", "rel", "ro"} and initialised and "ram" in hints
    return (attribution.flash_bytes + attribution.ram_bytes + attribution.other_bytes
            + cost.initialized_ram_bytes + cost.estimated_flash_init_payload_bytes
            + sum(i.size for i in top) + len(everyone) + item.size)


def comparison() -> int:
    current = {"summary": {"utilization_by_region": {"RAM": 0.5, "FLASH": 0.25}}}
    baseline = {"summary": {"utilization_by_region": {"RAM": 0.25}}}
    regions: list[DiffEntry] = ud.utilization_delta(current, baseline_payload=baseline)
    symbols = compare_named_numeric_values(kind="symbol", current={"a": 2048.0, "b": 10.0},
                                           baseline={"b": 20.0, "c": 5.0})
    grown = ranking.rank_top_regressions(regions + symbols, limit=5)
    shrunk = ranking.rank_top_reductions(symbols)
    added = ranking.added_large_symbols(entries=symbols, min_size_bytes=1024)
    size: int = added[0]["size"]
    return len(grown) + len(shrunk) + size + len(str(grown[0]["delta"])) + len(str(shrunk[0]["name"]))


def rules_and_outputs(model: NormalizedBuildModel) -> str:
    report = AnalysisReport(
        metadata=ReportMetadata("typed", None, "0", "1", "2024-01-01T00:00:00+00:00"),
        summary=ReportSummary(total_flash=4200, total_ram=1200, utilization_by_region={"RAM": 0.07}),
    )
    context = RuleContext(model=model, report=report)
    for rule in (ReservedRegionViolationRule(), UnexpectedSectionLocationRule()):
        evaluation: RuleEvaluation = rule.evaluate(context)
        report.issues.extend(evaluation.issues)
    description: str = ReservedRegionViolationRule.description + UnexpectedSectionLocationRule.rule_id
    lines: list[str] = text_summary._top_regions({"RAM": 0.5})
    csv_text: str = table_export.render_csv_report(report)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "out" / "report.csv"
        table_export.write_csv_report(path, report=report)
        summary = text_summary.render_console_summary(report, blocking=False, output_paths={"csv": path, "json": None})
    return "\n".join([description, *lines, csv_text, summary])


def _rejected_calls(model: NormalizedBuildModel, report: AnalysisReport) -> None:
    sa.top_symbols_by_size(model.symbols, 5)  # type: ignore[call-arg]
    sa.top_object_archive_contributors(model.symbols, limit="5")  # type: ignore[arg-type]
    sa.compute_flash_ram_attribution(model.sections)  # type: ignore[arg-type]
    ranking.rank_top_regressions([], 3)  # type: ignore[call-arg]
    ranking.added_large_symbols([], 1024)  # type: ignore[call-arg]
    ud.utilization_delta({})  # type: ignore[call-arg]
    text_summary.render_console_summary(report, False)  # type: ignore[call-arg]
    text_summary.render_console_summary(report)  # type: ignore[call-arg]
    table_export.write_csv_report(Path("x.csv"))  # type: ignore[call-arg]
    ReservedRegionViolationRule().evaluate()  # type: ignore[call-arg]


def main() -> None:
    model = build()
    assert size_attribution(model) > 0
    assert comparison() > 0
    text = rules_and_outputs(model)
    assert "Quellmark Analysis Summary" in text and "reserved_region_violation:.boot:BOOT" in text


if __name__ == "__main__":
    main()
