"""Benchmark harness: every public function, native vs pure-Python model vs the
model compiled with Cython vs the C floor loop, on large inputs, plus the
growth from 1x to 10x input.  Run with:

    .venv/bin/python -m pytest bench -q

Ratios are printed at the end of the run; nothing here is pass/fail on speed.
"""

from __future__ import annotations

import importlib
import math
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
for extra in (ROOT / "tests", ROOT / "bench"):
    if str(extra) not in sys.path:
        sys.path.insert(0, str(extra))

import build_peers  # noqa: E402
from core_modules import CORE_MODULES  # noqa: E402

NATIVE = CORE_MODULES

# (group, impl) -> best time in seconds; (group, "growth") -> (t_small, t_large)
RESULTS: dict = {}


@pytest.fixture(scope="session")
def peers():
    cython, floor = build_peers.load()
    return cython, floor


class _Lazy(dict):
    """Imports a module on first use, so one benchmark needs only its own."""

    def __init__(self, names):
        super().__init__()
        self.names = names

    def __missing__(self, key):
        module = importlib.import_module(self.names[key])
        self[key] = module
        return module


@pytest.fixture(scope="session")
def implementations(peers):
    cython, _ = peers
    return {
        "native": _Lazy(NATIVE),
        "model": _Lazy({k: f"reference.{k}" for k in NATIVE}),
        "cython": cython,
    }


def record(group, impl, seconds):
    RESULTS[(group, impl)] = seconds


def pytest_terminal_summary(terminalreporter):
    groups = sorted({g for g, _ in RESULTS})
    if not groups:
        return
    w = terminalreporter
    w.section("native speed-up (best of rounds)")
    w.write_line(f"{'function':42} {'native ms':>10} {'model/nat':>10} {'cython/nat':>10} "
                 f"{'nat/floor':>10} {'10x growth':>11}")
    for g in groups:
        native = RESULTS.get((g, "native"))
        if native is None:
            continue
        def ratio(other):
            value = RESULTS.get((g, other))
            return f"{value / native:10.1f}" if value else f"{'-':>10}"
        floor = RESULTS.get((g, "floor"))
        floor_text = f"{native / floor:10.2f}" if floor else f"{'-':>10}"
        growth = RESULTS.get((g, "growth"))
        if growth:
            small, large = growth
            n_log_n = 10 * math.log(10 * growth_n(g)) / math.log(growth_n(g))
            growth_text = f"{large / small:6.1f} (nlogn {n_log_n:.1f})"
        else:
            growth_text = "-"
        w.write_line(f"{g:42} {native * 1e3:10.2f} {ratio('model')} {ratio('cython')} "
                     f"{floor_text} {growth_text:>11}")


GROWTH_N: dict = {}


def growth_n(group):
    return GROWTH_N.get(group, 1000)
