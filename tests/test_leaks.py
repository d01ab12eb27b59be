"""No call leaks memory or references, on success or on any error path.

Three kinds of runs per public function:
- success on plain inputs (exact built-in types, the shapes fast paths take),
  once with fresh inputs per call and once with the same long-lived inputs,
  whose reference counts must not drift;
- every error path: the fault-injection inputs with the k-th intercepted
  operation failing, k cycling over every operation of the call (and the
  call that completes);
- plain inputs that fail in the interpreter's own conversions or ordering,
  and argument errors.
"""

import importlib
import itertools
from types import SimpleNamespace as NS

import pytest

from fault_scenarios import MODULES, SCENARIOS, run_case
from leakcheck import assert_no_leak, raises
from quellmark.domain import MemoryRegionCategory as Cat
from quellmark.rules.base import RuleContext
from quellmark.toolchains.base import NormalizedBuildModel

mods = {short: importlib.import_module(path) for short, path in MODULES.items()}
sa = mods["size_attribution"]
ud = mods["utilization_delta"]
rk = mods["_ranking"]
pl = mods["placement"]
ts = mods["text_summary"]
te = mods["table_export"]


def fresh(text):
    """A str made at run time: mortal, so its reference count is meaningful."""
    return "".join([text[:1], text[1:]])


# ---------------------------------------------------------------------------
# Plain inputs, built anew on every call (i makes the texts differ)


def build_model(i=0):
    regions = [
        NS(name="FLASH", category=Cat.FLASH),
        NS(name=fresh(f"RAM{i % 3}"), category=Cat.RAM),
        NS(name="DTCM", category=Cat.TCM),
        NS(name="", category=Cat.PERIPHERAL),
    ]
    sections = [
        NS(name=".text", size=4000 + i, load_region="FLASH", execution_region="FLASH"),
        NS(name=fresh(f".data.{i}"), size=100, load_region="FLASH", execution_region=fresh(f"RAM{i % 3}")),
        NS(name=".bss", size=50, load_region=None, execution_region="RAM0"),
        NS(name=".init_array", size=8, load_region=None, execution_region=None),
        NS(name=".ramfunc", size=2**70, load_region=None, execution_region="DTCM"),
        NS(name=".sdata", size=16, load_region=None, execution_region=""),
        NS(name=".data.rodata", size=16, load_region=None, execution_region=None),
    ]
    return NS(memory_regions=regions, sections=sections)


def build_symbols(i=0):
    return [
        NS(name=fresh(f"sym{j % 7}"), size=(j * 37 + i) % 50 + (2**65 if j == 3 else 0), archive=a, object_file=o)
        for j, (a, o) in enumerate(itertools.islice(itertools.cycle([("libm.a", "x.o"), (None, "main.o"), ("", None)]), 30))
    ]


def build_entries(i=0):
    return [
        NS(kind=k, name=fresh(f"n{j % 5}"), delta=d, delta_pct=None, status=s, current=c)
        for j, (k, d, s, c) in enumerate(
            [
                ("symbol", 128, "changed", 4096),
                ("region", -64.5, "changed", 10),
                ("symbol", "250", "added", "2048"),
                ("symbol", 0, "added", 1024 + i % 2),
                ("symbol", 2**80, "added", 1023.9),
                ("region", float("nan"), "changed", None),
                ("symbol", -3, "added", 5000),
            ]
        )
    ]


def build_payloads(i=0):
    current = {"summary": {"utilization_by_region": {"FLASH": 0.5, fresh(f"R{i % 4}"): "12.5%", "TCM": 1}}}
    baseline = {"summary": {"utilization_by_region": {"FLASH": 0.25, "SRAM": {"value": 3}}}}
    return current, baseline


def build_report(i=0):
    summary = NS(
        total_flash=65536 + i,
        total_ram=8192,
        issue_counts={"error": 1, "warning": "2", "info": 2.9},
        utilization_by_region={"FLASH": 0.5, fresh(f"RAM{i % 3}"): 0.25, "DTCM": 0.5, "A": 1, "B": 0, "C": 1.5},
        extra={"multicore": {"cores": ["m7", fresh("m4"), "m7", "  ", 7]}},
    )
    metadata = NS(target_name=fresh(f"demo{i}"), toolchain_detected=None, tool_version="1.2", schema_version=3, analysis_timestamp=None)
    regressions = {
        "status": "ok",
        "flash_delta_bytes": 128,
        "top_regressions": [{"kind": "symbol", "name": fresh("foo"), "delta": 128}, "x", {"kind": "region"}],
    }
    region = lambda name, size, value: NS(name=name, size=size, category=NS(value=value))
    issue = lambda id_, title: NS(id=id_, severity=NS(value="error"), category=NS(value="placement"), title=title, description=None)
    return NS(
        summary=summary,
        metadata=metadata,
        regressions=regressions,
        regions=[region("FLASH", 1024, "flash"), region(fresh(f"RAM{i % 3}"), 0, "ram"), region("X", None, "other")],
        sections=[NS(name=".text", size=4, execution_region="FLASH", load_region=""), NS(name=".bss", size=None, execution_region=None, load_region="RAM")],
        components=[NS(name="libm.a", total_flash=10, total_ram=0, symbols=[1, 2, 3])],
        issues=[issue(fresh(f"id{i}"), 'a, "b"'), issue(7, "line\nbreak")],
    )


def build_context(i=0):
    model = NormalizedBuildModel(
        memory_regions=[NS(name="FLASH", category=Cat.FLASH), NS(name="RSV", category=Cat.RESERVED)],
        sections=[
            NS(name=".data", size=8, execution_region="FLASH", load_region="RSV"),
            NS(name=fresh(f".x{i % 2}"), size=8, execution_region="NOWHERE", load_region=None),
        ],
    )
    report = NS(issues=[NS(id="unmapped_region:.x0"), NS(id=fresh("other"))])
    return RuleContext(model=model, report=report)


class Path:
    """What write_csv_report needs of a path: write_text (kept in memory)."""

    def __init__(self, parent):
        self.parent = parent
        self.text = None

    def __fspath__(self):
        return str(self.parent / "report.csv")

    def write_text(self, text, encoding, newline):
        self.text = text


PLAIN = [
    # module, function, builder of (args, kwargs) from i
    (sa, "compute_flash_ram_attribution", lambda i: ((build_model(i),), {})),
    (sa, "compute_initialized_ram_cost", lambda i: ((build_model(i),), {})),
    (sa, "top_symbols_by_size", lambda i: ((build_symbols(i),), {"limit": 5 + i % 3})),
    (sa, "top_object_archive_contributors", lambda i: ((iter(build_symbols(i)),), {})),
    (sa, "_is_initialized_ram_section", lambda i: ((build_model(i).sections[1 + i % 6],), {})),
    (sa, "_identifier_tokens", lambda i: ((fresh(f"DTCM_RAM.data-{i}"),), {})),
    (ud, "utilization_delta", lambda i: (build_payloads(i), {})),
    (rk, "rank_top_regressions", lambda i: ((build_entries(i),), {"limit": [None, 2, -1][i % 3]})),
    (rk, "rank_top_reductions", lambda i: ((tuple(build_entries(i)),), {})),
    (rk, "added_large_symbols", lambda i: ((build_entries(i)[:4],), {"min_size_bytes": [1024, 0, 1000.5][i % 3]})),
    (pl.ReservedRegionViolationRule, "evaluate", lambda i: ((pl.ReservedRegionViolationRule(), build_context(i)), {})),
    (pl.UnexpectedSectionLocationRule, "evaluate", lambda i: ((pl.UnexpectedSectionLocationRule(), build_context(i)), {})),
    (ts, "render_console_summary", lambda i: ((build_report(i),), {"blocking": i % 2, "output_paths": {"csv": "out.csv", "json": None}})),
    (ts, "_top_regions", lambda i: ((build_report(i).summary.utilization_by_region,), {})),
    (te, "render_csv_report", lambda i: ((build_report(i),), {})),
]


def module_of(owner):
    return owner if not isinstance(owner, type) else importlib.import_module(owner.__module__)


@pytest.mark.parametrize("owner, name, build", [pytest.param(*p, id=p[1] if p[1] != "evaluate" else p[0].__name__) for p in PLAIN])
def test_success_with_fresh_inputs(owner, name, build):
    assert_no_leak(getattr(owner, name), build, n=300, modules=[module_of(owner)])


@pytest.mark.parametrize("owner, name, build", [pytest.param(*p, id=p[1] if p[1] != "evaluate" else p[0].__name__) for p in PLAIN])
def test_success_with_long_lived_inputs(owner, name, build):
    args, kwargs = build(1)
    assert_no_leak(getattr(owner, name), lambda i: (args, kwargs), n=300, watch=[args, kwargs], modules=[module_of(owner)])


def test_write_csv_report(tmp_path):
    report = build_report(0)
    path = Path(tmp_path)
    assert_no_leak(te.write_csv_report, lambda i: ((path, report), {}), n=200, watch=[report, path], modules=[te])
    assert path.text == te.render_csv_report(report)
    assert_no_leak(te.write_csv_report, lambda i: ((Path(tmp_path), build_report(i)), {}), n=200, modules=[te])


def test_utilization_delta_default_number(monkeypatch):
    # The 0.0 handed to extract_number as its default lives in the module:
    # watch it across calls.
    defaults = []
    real = ud.extract_number

    def extract(value, default):
        if not defaults:
            defaults.append(default)
        return real(value, default=default)

    monkeypatch.setattr(ud, "extract_number", extract)
    ud.utilization_delta(*build_payloads())
    (zero,) = defaults
    assert zero == 0.0 and type(zero) is float
    assert_no_leak(ud.utilization_delta, lambda i: (build_payloads(i), {}), n=200, watch=[zero], modules=[ud])


# ---------------------------------------------------------------------------
# Every error path of the fault-injection inputs


def _leak_scenarios():
    chosen = []
    for func, group in itertools.groupby(sorted(SCENARIOS, key=lambda s: s.func), key=lambda s: s.func):
        group = list(group)
        odd = [s for s in group if "odd" in s.name] or group
        plain = [s for s in group if "plain" in s.name]
        for s in odd[:3] + plain[:1]:
            chosen.append(pytest.param(s, id=f"{s.func}-{s.name}"))
    return chosen


@pytest.mark.parametrize("s", _leak_scenarios())
def test_every_error_path(s):
    mod = mods[s.module]
    ops = run_case(mod, s.build, None).tw.count
    cycle = ops + 1  # k = ops + 1 is the call that completes

    def make_args(i):
        return (i % cycle + 1,), {}

    def call(k):
        o = run_case(mod, s.build, k)
        if o.tw.count >= k:
            assert o.raised is o.tw.injected

    assert_no_leak(call, make_args, n=2 * cycle, warmup=cycle, modules=[mod])


# ---------------------------------------------------------------------------
# Errors on plain inputs: the interpreter's conversions, ordering, arguments


def _bad(build, tweak):
    def make(i):
        args, kwargs = build(i)
        tweak(args, kwargs)
        return args, kwargs

    return make


def _set(path):
    *where, last = path

    def tweak(args, kwargs):
        target = args
        for step in where:
            target = target[step] if isinstance(step, int) else getattr(target, step)
        if isinstance(last, int):
            target[last] = None
        else:
            setattr(target, last, None)

    return tweak


PLAIN_ERRORS = [
    (sa, "compute_flash_ram_attribution", _bad(lambda i: ((build_model(i),), {}), _set([0, "sections", 3, "size"])), TypeError),
    (sa, "compute_initialized_ram_cost", _bad(lambda i: ((build_model(i),), {}), _set([0, "sections", 2, "name"])), AttributeError),
    (sa, "top_symbols_by_size", _bad(lambda i: ((build_symbols(i),), {}), _set([0, 4, "size"])), TypeError),
    (sa, "top_object_archive_contributors", lambda i: (([NS(archive=["x"], size=1)],), {}), TypeError),
    (sa, "_identifier_tokens", lambda i: ((NS(lower=lambda: b"x"),), {}), TypeError),
    (ud, "utilization_delta", lambda i: (({"summary": {"utilization_by_region": {"A": 1, "B": 10**400}}}, {}), {}), OverflowError),
    (ud, "utilization_delta", lambda i: (({}, None), {}), AttributeError),
    (rk, "rank_top_regressions", _bad(lambda i: ((build_entries(i),), {}), _set([0, 0, "delta"])), TypeError),
    (rk, "rank_top_reductions", lambda i: ((build_entries(i),), {"limit": 2.0}), TypeError),
    (rk, "added_large_symbols", lambda i: ((build_entries(i),), {"min_size_bytes": "x"}), TypeError),
    (pl.ReservedRegionViolationRule, "evaluate", lambda i: ((pl.ReservedRegionViolationRule(), NS(report=NS(issues=[NS(id=[])]))), {}), TypeError),
    (ts, "render_console_summary", _bad(lambda i: ((build_report(i),), {"blocking": True}), _set([0, "summary", "extra"])), AttributeError),
    (ts, "_top_regions", lambda i: (({"A": 0.5, "B": None},), {}), TypeError),
    (te, "render_csv_report", _bad(lambda i: ((build_report(i),), {}), _set([0, "issues", 1, "severity"])), AttributeError),
]


@pytest.mark.parametrize(
    "owner, name, make, exc",
    [pytest.param(*p, id=p[1] if p[1] != "evaluate" else p[0].__name__) for p in PLAIN_ERRORS],
)
def test_errors_on_plain_inputs(owner, name, make, exc):
    assert_no_leak(getattr(owner, name), make, n=300, expect=raises(exc), modules=[module_of(owner)])


ALL_FUNCTIONS = [(owner, name) for owner, name, _ in PLAIN] + [(te, "write_csv_report")]


@pytest.mark.parametrize("owner, name", ALL_FUNCTIONS, ids=[n if n != "evaluate" else o.__name__ for o, n in ALL_FUNCTIONS])
def test_argument_errors(owner, name):
    fn = getattr(owner, name)
    bad_calls = [((), {}), ((1, 2, 3, 4, 5), {}), ((), {"bogus": fresh("x")}), ((1,), {"unknown_keyword": 1, "other": 2})]
    assert_no_leak(fn, lambda i: bad_calls[i % len(bad_calls)], n=200, expect=raises(TypeError), modules=[module_of(owner)])


# ---------------------------------------------------------------------------
# The checker itself notices both kinds of leak


def test_checker_notices_a_kept_object():
    kept = []
    with pytest.raises(AssertionError, match="traced memory grew"):
        assert_no_leak(lambda x: kept.append([x]), lambda i: ((i,), {}), n=200)


def test_checker_notices_a_leaked_reference():
    import ctypes

    target = fresh("long-lived")
    leaked = [0]

    def leaky():
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(target))
        leaked[0] += 1

    try:
        with pytest.raises(AssertionError, match="reference counts changed"):
            assert_no_leak(leaky, lambda i: ((), {}), n=50, watch=[target])
    finally:
        for _ in range(leaked[0]):
            ctypes.pythonapi.Py_DecRef(ctypes.py_object(target))
