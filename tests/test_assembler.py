"""The report assembler: totals, region utilisation, components, issues and the
comparison with a baseline, on a small hand-checked build and on the demo sample."""

import dataclasses
from datetime import datetime, timezone
from importlib import resources

import pytest

import quellmark
from quellmark.assembler import assemble_report, blocking_issues
from quellmark.buildfile import parse_build
from quellmark.domain import MemoryRegion, MemoryRegionCategory as Cat, SectionPlacement, Severity, SymbolEntry
from quellmark.toolchains.base import NormalizedBuildModel

NOW = datetime(2024, 5, 1, 12, 0, tzinfo=timezone.utc)


def small_build(**changes):
    model = NormalizedBuildModel(
        memory_regions=[
            MemoryRegion("FLASH", Cat.FLASH, 0x0800_0000, 1000),
            MemoryRegion("RAM", Cat.RAM, 0x2000_0000, 400),
            MemoryRegion("DTCM", Cat.TCM, 0x1000_0000, 100),
            MemoryRegion("BOOT", Cat.RESERVED, 0x0700_0000, 50),
            MemoryRegion("EMPTY", Cat.OTHER, 0, 0),
        ],
        sections=[
            SectionPlacement(".text", 300, "FLASH", "FLASH"),
            SectionPlacement(".init_array", 8, "FLASH", "FLASH"),  # initialised, but runs from flash: counted once
            SectionPlacement(".data", 40, "FLASH", "RAM"),
            SectionPlacement(".ramfunc", 20, "FLASH", "DTCM"),
            SectionPlacement(".bss", 100, "FLASH", "RAM"),  # a load region, but nothing is copied
            SectionPlacement(".boot", 10, "BOOT", "BOOT"),
            SectionPlacement(".xram", 30, None, "XRAM"),  # a region the memory map lacks
        ],
        symbols=[
            SymbolEntry("main", 200, ".text", "main.o"),
            SymbolEntry("printf", 100, ".text", "printf.o", "libc.a"),
            SymbolEntry("ctor", 8, ".init_array", "crt.o"),
            SymbolEntry("counter", 40, ".data", "main.o"),
            SymbolEntry("fast_fn", 20, ".ramfunc", "dsp.o", "libdsp.a"),
            SymbolEntry("rx_buf", 100, ".bss", "uart.o", "libdrv.a"),
            SymbolEntry("ghost", 5),
        ],
        target_name="board",
        toolchain="gcc",
    )
    return dataclasses.replace(model, **changes)


def small_baseline():
    model = small_build()
    sizes = {".text": 250, ".bss": 60, ".ramfunc": 0}
    sections = [dataclasses.replace(s, size=sizes.get(s.name, s.size)) for s in model.sections]
    symbols = [s for s in model.symbols if s.name != "fast_fn"]
    symbols = [dataclasses.replace(s, size={"main": 150, "rx_buf": 60}.get(s.name, s.size)) for s in symbols]
    symbols.append(SymbolEntry("old_fn", 50, ".text", "legacy.o"))
    return dataclasses.replace(model, sections=sections, symbols=symbols)


def test_totals_regions_and_extra():
    report = assemble_report(small_build(), now=NOW)
    # flash: .text + .init_array, plus the flash copies of .data and .ramfunc
    assert report.summary.total_flash == 300 + 8 + 40 + 20
    assert report.summary.total_ram == 40 + 20 + 100
    assert [(r.name, r.size, r.category, r.used) for r in report.regions] == [
        ("FLASH", 1000, Cat.FLASH, 368), ("RAM", 400, Cat.RAM, 140), ("DTCM", 100, Cat.TCM, 20),
        ("BOOT", 50, Cat.RESERVED, 10), ("EMPTY", 0, Cat.OTHER, 0)]
    assert report.summary.utilization_by_region == {"FLASH": 0.368, "RAM": 0.35, "DTCM": 0.2, "BOOT": 0.2}
    assert report.summary.extra == {
        "attribution": {"flash_bytes": 308, "ram_bytes": 160, "other_bytes": 40},
        "initialized_ram": {"initialized_ram_bytes": 68, "estimated_flash_init_payload_bytes": 68},
        "components": {"contributors": 6, "symbols": 7},
    }
    assert report.sections == small_build().sections


def test_metadata():
    report = assemble_report(small_build(), now=NOW)
    assert dataclasses.astuple(report.metadata) == (
        "board", "gcc", quellmark.__version__, "2", "2024-05-01T12:00:00+00:00", None)
    stamp = datetime.fromisoformat(assemble_report(small_build()).metadata.analysis_timestamp)
    assert stamp.utcoffset().total_seconds() == 0
    assert abs((datetime.now(timezone.utc) - stamp).total_seconds()) < 600


def test_components_are_contributors_then_symbols():
    components = assemble_report(small_build(), now=NOW).components
    assert [(c.name, c.total_flash, c.total_ram, [s.name for s in c.symbols]) for c in components] == [
        # contributors, largest first; ties by descending name
        ("main.o", 240, 40, ["main", "counter"]),
        ("libdrv.a", 0, 100, ["rx_buf"]),
        ("libc.a", 100, 0, ["printf"]),
        ("libdsp.a", 20, 20, ["fast_fn"]),
        ("crt.o", 8, 0, ["ctor"]),
        ("unknown_object", 0, 0, ["ghost"]),
        # then the largest symbols, each on its own
        ("main", 200, 0, ["main"]),
        ("rx_buf", 0, 100, ["rx_buf"]),
        ("printf", 100, 0, ["printf"]),
        ("counter", 40, 40, ["counter"]),
        ("fast_fn", 20, 20, ["fast_fn"]),
        ("ctor", 8, 0, ["ctor"]),
        ("ghost", 0, 0, ["ghost"]),
    ]


def test_same_named_symbols_stay_distinct_components():
    model = small_build(symbols=[SymbolEntry("buf", 8, ".bss", "a.o"), SymbolEntry("buf", 8, ".text", "b.o")])
    symbol_components = assemble_report(model, now=NOW).components[2:]
    assert [(c.name, c.symbols[0].object_file, c.total_flash, c.total_ram) for c in symbol_components] == [
        ("buf", "a.o", 0, 8), ("buf", "b.o", 8, 0)]


def test_placement_issues_and_counts():
    report = assemble_report(small_build(), now=NOW)
    assert [(i.id, i.severity) for i in report.issues] == [
        ("reserved_region_violation:.boot:BOOT", Severity.ERROR),
        ("unmapped_region:.xram", Severity.WARNING),
    ]
    assert report.summary.issue_counts == {"error": 1, "warning": 1, "info": 0}
    clean = small_build(sections=small_build().sections[:5])
    report = assemble_report(clean, now=NOW)
    assert report.issues == [] and report.summary.issue_counts == {"error": 0, "warning": 0, "info": 0}


@pytest.mark.parametrize("fail_on, blocking", [
    (None, []), ("error", ["reserved_region_violation:.boot:BOOT"]),
    ("warning", ["reserved_region_violation:.boot:BOOT", "unmapped_region:.xram"]),
])
def test_blocking_issues(fail_on, blocking):
    report = assemble_report(small_build(), now=NOW)
    assert [issue.id for issue in blocking_issues(report, fail_on)] == blocking


def test_without_baseline():
    assert assemble_report(small_build(), now=NOW).regressions == {"status": "no baseline"}


def test_with_baseline():
    regressions = assemble_report(small_build(), baseline=small_baseline(), now=NOW).regressions
    assert regressions["status"] == "ok"
    assert regressions["flash_delta_bytes"] == 368 - (250 + 8 + 40)
    assert regressions["ram_delta_bytes"] == 160 - (40 + 60)
    assert regressions["top_regressions"] == [
        {"kind": "symbol", "name": "main", "delta": 50, "delta_pct": pytest.approx(100 / 3), "status": "changed",
         "baseline": 150, "current": 200},
        {"kind": "symbol", "name": "rx_buf", "delta": 40, "delta_pct": pytest.approx(200 / 3), "status": "changed",
         "baseline": 60, "current": 100},
        {"kind": "symbol", "name": "fast_fn", "delta": 20, "delta_pct": None, "status": "added",
         "baseline": None, "current": 20},
    ]
    assert regressions["top_reductions"] == [
        {"kind": "symbol", "name": "old_fn", "delta": -50, "delta_pct": None, "status": "removed",
         "baseline": 50, "current": None}]
    assert regressions["added_symbols"] == []  # fast_fn is below the 1024-byte threshold
    assert [(r["name"], r["delta"]) for r in regressions["region_regressions"]] == [
        ("DTCM", pytest.approx(0.2)), ("RAM", pytest.approx(0.1)), ("FLASH", pytest.approx(0.07))]
    by_region = {r["name"]: r for r in regressions["region_utilization"]}
    assert sorted(by_region) == ["BOOT", "DTCM", "FLASH", "RAM"]
    assert by_region["BOOT"]["status"] == "unchanged"
    assert (by_region["RAM"]["current"], by_region["RAM"]["baseline"]) == (0.35, 0.25)


def test_multicore_only_when_the_build_lists_cores():
    assert "multicore" not in assemble_report(small_build(), now=NOW).summary.extra
    assert "multicore" not in assemble_report(small_build(cores=[]), now=NOW).summary.extra
    extra = assemble_report(small_build(cores=["cm7", "cm4"]), now=NOW).summary.extra
    assert extra["multicore"] == {"cores": ["cm7", "cm4"]}


def _sample(name):
    text = (resources.files("quellmark") / "samples" / name).read_text(encoding="utf-8")
    return parse_build(text, source=name)


@pytest.fixture(scope="module")
def demo():
    return _sample("demo-build.json"), _sample("demo-baseline.json")


def test_demo_sample(demo):
    model, baseline = demo
    assert len(model.symbols) >= 2000
    report = assemble_report(model, baseline=baseline, now=NOW)
    categories = {r.name: r.category for r in model.memory_regions}
    ram_classes = {Cat.RAM, Cat.TCM, Cat.RETENTION, Cat.EXTERNAL_RAM}
    ram = sum(s.size for s in model.sections if categories.get(s.execution_region) in ram_classes)
    assert report.summary.total_ram == ram
    # Every flash copy of the sample names FLASH as its load region, so the
    # flash total is exactly what the FLASH region holds.
    flash = next(r for r in report.regions if r.name == "FLASH")
    assert report.summary.total_flash == flash.used
    assert report.summary.utilization_by_region["FLASH"] == flash.used / flash.size
    assert 0.2 < flash.used / flash.size < 1

    assert [(i.id, i.severity) for i in report.issues] == [
        ("reserved_region_violation:.boot_flags:BOOTLOADER", Severity.ERROR),
        ("unmapped_region:.sram4", Severity.WARNING),
    ]
    assert report.summary.issue_counts == {"error": 1, "warning": 1, "info": 0}

    base = assemble_report(baseline, now=NOW)
    regressions = report.regressions
    assert regressions["status"] == "ok"
    assert regressions["flash_delta_bytes"] == report.summary.total_flash - base.summary.total_flash
    assert regressions["ram_delta_bytes"] == report.summary.total_ram - base.summary.total_ram
    top = regressions["top_regressions"]
    assert len(top) == 10 and top[0]["name"] == "ucHeap" and top[0]["delta"] == 16 * 1024
    assert [r["delta"] for r in top] == sorted((r["delta"] for r in top), reverse=True)
    assert len(regressions["top_reductions"]) == 10 and all(r["delta"] < 0 for r in regressions["top_reductions"])
    added = {r["name"]: r["size"] for r in regressions["added_symbols"]}
    assert added["ota_chunk_buffer"] == 4096 and added["ota_image_verify"] == 2680
    assert all(size >= 1024 for size in added.values())
