"""Deterministic, realistic benchmark inputs (scaled by `scale`)."""

from __future__ import annotations

import random
from types import SimpleNamespace

from quellmark.diff.model import DiffEntry
from quellmark.domain import (
    AnalysisReport, Component, Issue, IssueCategory, MemoryRegion, MemoryRegionCategory,
    RegionUsage, ReportMetadata, ReportSummary, SectionPlacement, Severity, SymbolEntry,
)
from quellmark.toolchains.base import NormalizedBuildModel

_CATEGORIES = list(MemoryRegionCategory)
_SECTION_STEMS = [
    ".text", ".text.{f}", ".rodata", ".rodata.{f}", ".rodata.str1.{i}", ".data", ".data.{f}",
    ".data.rel.ro.{f}", ".bss", ".bss.{f}", ".sbss.{f}", ".sdata.{f}", ".init_array",
    ".init_array.{i:05d}", ".fini_array.{i:05d}", ".preinit_array", ".noinit.{f}", ".ramfunc.{f}",
    ".TEXT.{F}", ".Data.{f}", ".tdata", ".tbss", ".stack", ".heap", "COMMON", ".ARM.exidx",
    ".itcm_text.{f}", ".dtcm_data.{f}", ".données.{f}", ".bss.größe_{i}",
]
_FUNCS = ["uart_rx", "spi_xfer", "mbedtls_aes", "vTaskDelay", "HAL_Init", "lv_draw", "crc32",
          "usb_ep0", "sensor_poll", "fs_write", "BLE_adv", "printf_core", "Reset_Handler"]


def _region_names(n):
    base = ["FLASH", "RAM", "DTCM", "ITCM", "SRAM1", "SRAM2", "RAM_D1", "RAM_D2", "QSPI_FLASH",
            "BKPSRAM", "RETENTION_RAM", "EXT_RAM", "PERIPH", "RESERVED_BOOT"]
    names = base[:n]
    names += [f"REGION_{i}" for i in range(len(names), n)]
    return names


def build_model(n_sections=200_000, n_regions=32, seed=1):
    rng = random.Random(seed)
    names = _region_names(n_regions)
    regions = [MemoryRegion(name, _CATEGORIES[i % len(_CATEGORIES)], 0x1000_0000 * i, 1 << 20)
               for i, name in enumerate(names)]
    sections = []
    for i in range(n_sections):
        f = rng.choice(_FUNCS)
        name = rng.choice(_SECTION_STEMS).format(f=f, F=f.upper(), i=i % 997)
        execution = rng.choice(names + [None, ""])
        load = rng.choice([execution, execution, names[0], None])
        sections.append(SectionPlacement(name, rng.randrange(0, 4096), load, execution))
    return NormalizedBuildModel(memory_regions=regions, sections=sections)


def symbols(n=1_000_000, n_archives=500, seed=2):
    rng = random.Random(seed)
    archives = [f"lib{i:03d}.a" for i in range(n_archives)] + [None, ""]
    objects = [f"src/module_{i:04d}.o" for i in range(n_archives * 4)] + [None]
    out = []
    for i in range(n):
        out.append(SymbolEntry(f"{rng.choice(_FUNCS)}_{i}", rng.randrange(0, 65536), ".text",
                               rng.choice(objects), rng.choice(archives)))
    return out


def diff_entries(n=200_000, seed=3):
    rng = random.Random(seed)
    statuses = ["added", "removed", "changed", "unchanged"]
    out = []
    for i in range(n):
        kind = "symbol" if rng.random() < 0.9 else "region"
        delta = rng.choice([rng.randrange(-5000, 5000), rng.uniform(-5000, 5000), 0])
        current = rng.randrange(0, 8192)
        out.append(DiffEntry(kind, f"sym_{rng.randrange(n // 4)}", rng.choice(statuses), current,
                             current - delta, delta, None))
    return out


def utilization_payloads(n_regions=10_000, seed=4):
    rng = random.Random(seed)
    def payload():
        table = {f"REGION_{i}": rng.choice([rng.random(), f"{rng.random() * 100:.1f}%", rng.randrange(2)])
                 for i in range(n_regions)}
        return {"summary": {"utilization_by_region": table}}
    return payload(), payload()


def report(n_rows=50_000, seed=5):
    rng = random.Random(seed)
    quarter = n_rows // 4
    regions = [RegionUsage(f"REGION_{i}", 1 << 16, _CATEGORIES[i % len(_CATEGORIES)])
               for i in range(quarter)]
    sections = [SectionPlacement(f".text.fn_{i}", rng.randrange(4096), "FLASH",
                                 rng.choice(["FLASH", "RAM", None])) for i in range(quarter)]
    components = [Component(f"lib{i}.a", rng.randrange(1 << 16), rng.randrange(1 << 12),
                            [None] * rng.randrange(8)) for i in range(quarter)]
    issues = [Issue(f"issue:{i}", Severity.WARNING, IssueCategory.PLACEMENT,
                    f"Section .data.{i} runs from flash", 'It says "hello", twice\nand more')
              for i in range(n_rows - 3 * quarter)]
    util = {r.name: rng.random() for r in regions[::2]}
    return AnalysisReport(
        metadata=ReportMetadata("demo-board", "gcc-arm", "0.1.0", "1", "2026-12-22T12:00:00Z"),
        summary=ReportSummary(1 << 19, 1 << 17, {"error": 1, "warning": 3}, util, {}),
        regions=regions, sections=sections, components=components, issues=issues,
        regressions={})


def small_report():
    return AnalysisReport(
        metadata=ReportMetadata("demo", None, "0.1.0", "1", "2026-12-22T12:00:00Z"),
        summary=ReportSummary(65536, 8192, {"error": 1, "warning": 2},
                              {"FLASH": 0.5, "RAM": 0.25, "DTCM": 0.5, "ITCM": 0.1, "SRAM1": 0.7,
                               "SRAM2": 0.05},
                              {"multicore": {"cores": ["m7", "m4", "m7"]}}),
        regressions={"status": "ok", "flash_delta_bytes": 128, "ram_delta_bytes": -64,
                     "top_regressions": [{"kind": "symbol", "name": "foo", "delta": 128},
                                         {"kind": "symbol", "name": "bar", "delta": 64}]},
    )


def large_summary_report(n=20_000, seed=7):
    """A summary with n regions, n core entries (half of them repeats) and n/10 outputs."""
    rng = random.Random(seed)
    table = {f"REGION_{i}": rng.choice([rng.random(), rng.randrange(2)]) for i in range(n)}
    cores = [f"core{rng.randrange(n // 2)}" for _ in range(n)]
    report = AnalysisReport(
        metadata=ReportMetadata("demo", "gcc-arm", "0.1.0", "1", "2026-12-22T12:00:00Z"),
        summary=ReportSummary(1 << 20, 1 << 18, {"error": 3, "warning": 7, "info": 1}, table,
                              {"multicore": {"cores": cores}}),
        regressions={"status": "ok", "flash_delta_bytes": 4096, "ram_delta_bytes": -128,
                     "top_regressions": [{"kind": "symbol", "name": f"sym{i}", "delta": i}
                                         for i in range(10)]},
    )
    paths = {f"output_{rng.randrange(10 * n)}": (f"out/{i}.txt" if i % 3 else None)
             for i in range(n // 10)}
    return report, paths


def placement_context(n_findings=100_000, n_existing=100_000, seed=6):
    rng = random.Random(seed)
    existing = [SimpleNamespace(id=f"finding:{i}") for i in range(n_existing)]
    findings = [SimpleNamespace(id=f"finding:{rng.randrange(2 * n_existing)}")
                for _ in range(n_findings)]
    context = SimpleNamespace(model=SimpleNamespace(sections=[], memory_regions=[]),
                              report=SimpleNamespace(issues=existing))
    return context, findings


def _rule_id(i):
    kind = ("reserved_region_violation", "unexpected_section_location", "unmapped_region")[i % 3]
    section = _SECTION_STEMS[i % len(_SECTION_STEMS)].format(f=_FUNCS[i % len(_FUNCS)], F="X", i=i)
    return f"{kind}:{section}_{i}:RAM_D{i % 3}" if kind == "reserved_region_violation" else f"{kind}:{section}_{i}"


def placement_rule_ids(n_findings=100_000, n_existing=100_000, seed=7):
    """Findings with ids shaped like the detectors' (30-60 characters), every
    id text distinct and every id its own str object; half the findings are
    already reported, spread at random."""
    rng = random.Random(seed)
    existing = [SimpleNamespace(id=_rule_id(i)) for i in range(n_existing)]
    reported = rng.sample(range(n_existing), n_findings // 2)
    fresh = range(n_existing, n_existing + n_findings - len(reported))
    order = [*reported, *fresh]
    rng.shuffle(order)
    # Made in list order, as a detector makes them.
    findings = [SimpleNamespace(id=_rule_id(i)) for i in order]
    context = SimpleNamespace(model=SimpleNamespace(sections=[], memory_regions=[]),
                              report=SimpleNamespace(issues=existing))
    return context, findings
