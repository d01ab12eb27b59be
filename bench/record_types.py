#!/usr/bin/env python3
"""The build records' type against the functions that walk them: the same
symbols and sections as plain dataclasses (a __dict__ per record) and as
slotted dataclasses (what quellmark.domain uses), timed through the native
functions that read every record, with the memory each list takes.

    .venv/bin/python bench/record_types.py [N_SYMBOLS]
"""

from __future__ import annotations

import dataclasses
import sys
import tracemalloc
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import buildpair  # noqa: E402
from test_bench import best_of  # noqa: E402
from quellmark import _symbol_loops  # noqa: E402
from quellmark.analysis import size_attribution as sa  # noqa: E402
from quellmark.toolchains.base import NormalizedBuildModel  # noqa: E402


def record_types(slots: bool):
    @dataclasses.dataclass(slots=slots)
    class Symbol:
        name: str
        size: int
        section: str | None = None
        object_file: str | None = None
        archive: str | None = None

    @dataclasses.dataclass(slots=slots)
    class Section:
        name: str
        size: int
        load_region: str | None = None
        execution_region: str | None = None
        address: int | None = None

    return Symbol, Section


def main() -> None:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 500_000
    current, baseline = buildpair.generate(n)
    print(f"{n} symbols, {len(current.sections)} sections; best of 3, seconds")
    print(f"{'':38}{'dataclass':>10}{'slotted':>10}")
    rows: dict[str, list[float]] = {}
    for slots in (False, True):
        Symbol, Section = record_types(slots)
        tracemalloc.start()
        symbols = [Symbol(s.name, s.size, s.section, s.object_file, s.archive) for s in current.symbols]
        memory = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        base = [Symbol(s.name, s.size, s.section, s.object_file, s.archive) for s in baseline.symbols]
        sections = [Section(s.name, s.size, s.load_region, s.execution_region, s.address) for s in current.sections]
        model = NormalizedBuildModel(memory_regions=current.memory_regions, sections=sections, symbols=symbols)
        calls = {
            "top_symbols_by_size(limit=25)": lambda: sa.top_symbols_by_size(symbols, limit=25),
            "top_object_archive_contributors": lambda: sa.top_object_archive_contributors(symbols, limit=25),
            "compute_flash_ram_attribution": lambda: sa.compute_flash_ram_attribution(model),
            "compute_initialized_ram_cost": lambda: sa.compute_initialized_ram_cost(model),
            "size_changes (host)": lambda: _symbol_loops.size_changes(symbols, base),
        }
        for label, call in calls.items():
            rows.setdefault(label, []).append(best_of(call))
        rows.setdefault("memory of the symbol list (MB)", []).append(memory / 1e6)
    for label, (plain, slotted) in rows.items():
        print(f"{label:38}{plain:10.3f}{slotted:10.3f}")


if __name__ == "__main__":
    main()
