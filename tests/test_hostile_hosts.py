"""What hostile hosts do to the core modules: interpreter exit while a daemon
thread is inside a call, callbacks that empty the modules' private lists,
standard-library functions changed under the tokeniser, and monitoring tools.

Every case runs on the native modules and on their pure-Python models, and
the cases that could crash run in a child process."""

import os
import re
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from fault_scenarios import MODULES

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
IMPLS = ("native", "model")
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# Loads the modules under test as `mods.<short name>`, native or model.
PRELUDE = """
import importlib, sys, types
IMPL = sys.argv[1]
DOTTED = %r
mods = types.SimpleNamespace(**{
    short: importlib.import_module(dotted if IMPL == "native" else "reference." + short)
    for short, dotted in DOTTED.items()})

class H:
    "A host object whose attributes are read through Python code."
    def __init__(self, **attrs):
        self.__dict__["_attrs"] = attrs
    def __getattr__(self, name):
        hook = self._attrs.get("_on_read")
        if hook is not None:
            hook(self)
        try:
            return self._attrs[name]
        except KeyError:
            raise AttributeError(name) from None
""" % (MODULES,)


def run_child(impl, body, timeout=120):
    script = PRELUDE + textwrap.dedent(body)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([TESTS_DIR, os.environ.get("PYTHONPATH", "")]))
    return subprocess.run(
        [sys.executable, "-c", script, impl], capture_output=True, text=True, timeout=timeout, env=env
    )


# ---------------------------------------------------------------------------
# Interpreter exit while daemon threads are inside calls of every module

DAEMONS = """
import threading, time
from quellmark.domain import MemoryRegionCategory

def slow_size(i):
    return H(size=i, name=f"sym{i}", archive=f"lib{i % 3}.a", object_file="x.o",
             execution_region="RAM", load_region="FLASH")

symbols = [slow_size(i) for i in range(40)]
model = H(memory_regions=[H(name="RAM", category=MemoryRegionCategory.RAM)], sections=symbols)
changes = [H(kind="symbol", name=f"s{i}", delta=float(i - 20), delta_pct=None, status="added",
             current=2000 + i) for i in range(40)]
payload = {"summary": {"utilization_by_region": {f"r{i}": i / 40 for i in range(40)}}}
mods.placement.detect_reserved_region_violations = lambda model: [H(id=i) for i in range(40)]
context = H(report=H(issues=[H(id=i) for i in range(0, 40, 2)]), model=None)
metadata = H(target_name="t", toolchain_detected="gcc", tool_version="1", schema_version="2",
             analysis_timestamp="now")
summary = H(issue_counts={"error": 1}, total_flash=1, total_ram=2, extra={},
            utilization_by_region={f"r{i}": i / 40 for i in range(40)})
report = H(summary=summary, metadata=metadata, regressions={}, regions=[], components=[],
           issues=[], sections=[H(name=f"s{i}", size=i, execution_region="RAM",
                                  load_region=None) for i in range(40)])

work = [
    lambda: mods.size_attribution.top_symbols_by_size(symbols, limit=None),
    lambda: mods.size_attribution.top_object_archive_contributors(symbols),
    lambda: mods.size_attribution.compute_flash_ram_attribution(model),
    lambda: mods.size_attribution.compute_initialized_ram_cost(model),
    lambda: mods.utilization_delta.utilization_delta(payload, payload),
    lambda: mods._ranking.rank_top_regressions(changes),
    lambda: mods._ranking.added_large_symbols(changes),
    lambda: mods.placement.ReservedRegionViolationRule().evaluate(context),
    lambda: mods.text_summary.render_console_summary(report, blocking=False),
    lambda: mods.table_export.render_csv_report(report),
]

def loop(fn):
    while True:
        fn()

for fn in work:
    fn()  # each works before the race starts
    threading.Thread(target=loop, args=(fn,), daemon=True).start()
time.sleep(0.05)
"""


@pytest.mark.skipif(UNDER_ASAN, reason="ASan reports the thread exit itself, not a crash")
@pytest.mark.parametrize("impl", IMPLS)
def test_exit_with_daemon_threads_inside_calls(impl):
    with ThreadPoolExecutor(max_workers=6) as pool:
        runs = list(pool.map(lambda _: run_child(impl, DAEMONS), range(50)))
    failed = [(r.returncode, r.stderr[-400:]) for r in runs if r.returncode != 0 or r.stderr]
    assert failed == []


# ---------------------------------------------------------------------------
# Callbacks that empty every list holding the object they are called on

WRECK = """
import gc

class S(str):
    "A str that is not an exact str: the general paths."

def wreck(obj):
    "Clears every list that holds obj, directly or inside a tuple, but the inputs."
    for holder in gc.get_referrers(obj):
        if type(holder) is tuple:
            for outer in gc.get_referrers(holder):
                if type(outer) is list and id(outer) not in KEEP:
                    outer.clear()
        elif type(holder) is list and id(holder) not in KEEP:
            holder.clear()

class Value(float):
    "A utilisation whose product with 100 empties the lists holding it."
    def __mul__(self, other):
        wreck(self)
        return float(self) * other

class Table(dict):
    "A dict subclass: the general ranking path."

def symbols(name=str):
    return [H(size=i % 7, name=name(f"s{i}"), archive=name(f"a{i % 3}"), object_file=None)
            for i in range(30)]

def changes(kind=str):
    return [H(kind=kind("symbol"), name=f"c{i}", delta=float(i % 5 - 2), delta_pct=None,
              status="added", current=2000 + i % 4) for i in range(30)]

def table():
    return Table({f"r{i}": Value(i % 4 / 4) for i in range(12)})

CASES = {
    "top_symbols_by_size": (lambda a: mods.size_attribution.top_symbols_by_size(a), symbols),
    "top_symbols_by_size, all": (
        lambda a: mods.size_attribution.top_symbols_by_size(a, limit=None), symbols),
    "top_symbols_by_size, str subclass": (
        lambda a: mods.size_attribution.top_symbols_by_size(a), lambda: symbols(S)),
    "top_object_archive_contributors": (
        lambda a: mods.size_attribution.top_object_archive_contributors(a), symbols),
    "top_object_archive_contributors, str subclass": (
        lambda a: mods.size_attribution.top_object_archive_contributors(a), lambda: symbols(S)),
    "rank_top_regressions": (lambda a: mods._ranking.rank_top_regressions(a), changes),
    "rank_top_regressions, str subclass": (
        lambda a: mods._ranking.rank_top_regressions(a), lambda: changes(S)),
    "rank_top_reductions, str subclass": (
        lambda a: mods._ranking.rank_top_reductions(a), lambda: changes(S)),
    "added_large_symbols, str subclass": (
        lambda a: mods._ranking.added_large_symbols(a), lambda: changes(S)),
    "_top_regions": (lambda a: mods.text_summary._top_regions(a), table),
}

results = {}
for label, (call, build) in CASES.items():
    undisturbed = call(build())
    inputs = build()
    KEEP = {id(inputs)}
    for item in inputs if isinstance(inputs, list) else inputs.values():
        if isinstance(item, H):
            item._attrs["_on_read"] = wreck
    got = call(inputs)
    shown = lambda r: [(x.name, x.size) if hasattr(x, "size") else x for x in r]
    results[label] = (shown(got), shown(undisturbed))
print(repr(results))
"""


@pytest.mark.parametrize("impl", IMPLS)
def test_private_lists_emptied_by_callbacks(impl):
    proc = run_child(impl, WRECK)
    assert proc.returncode == 0, proc.stderr[-2000:]
    results = eval(proc.stdout)  # noqa: S307 - our own child's repr of plain values
    assert len(results) == 10
    for label, (got, undisturbed) in results.items():
        # A loop over an emptied list ends early; what it gave is still in order.
        assert got == undisturbed[: len(got)], label
        assert got, label


# ---------------------------------------------------------------------------
# The standard library changed under the tokeniser

TOKENISER = """
import re
change = sys.argv[2]
split, compile_ = re.split, re._compile
if change == "defaults":  # maxsplit=1 wherever this version keeps its default
    if re.split.__defaults__:
        re.split.__defaults__ = (1, 0)
    else:
        re.split.__kwdefaults__ = dict(re.split.__kwdefaults__, maxsplit=1)
elif change == "kwdefaults":
    re.split.__kwdefaults__ = {"maxsplit": 1, "flags": 0}
elif change == "code":
    def cut_once(pattern, string, *args, **kwargs):
        return _compile(pattern, 0).split(string, 1)
    re.split.__code__ = cut_once.__code__
elif change == "compile":
    re._compile = lambda pattern, flags: compile_(pattern.replace("0-9", "0-9."), flags)
elif change == "split":
    re.split = lambda pattern, string, maxsplit=0, flags=0: split(pattern, string, 1, flags)
sections = [H(name=n, size=4, load_region="FLASH", execution_region="RAM")
            for n in (".data.x_bss", ".bss.init_array", "a.data", "ram.data.y")]
print(repr((
    sorted(mods.size_attribution._identifier_tokens("a.b.c")),
    sorted(mods.size_attribution._identifier_tokens("A-B.noinit")),
    [mods.size_attribution._is_initialized_ram_section(s) for s in sections],
    sorted(set(filter(None, re.split("[^a-z0-9]+", "a.b.c")))),
)))
"""


@pytest.mark.parametrize("change", ["defaults", "kwdefaults", "code", "compile", "split", "none"])
def test_tokeniser_follows_a_changed_re(change):
    outputs = {}
    for impl in IMPLS:
        proc = subprocess.run(
            [sys.executable, "-c", PRELUDE + textwrap.dedent(TOKENISER), impl, change],
            capture_output=True, text=True, timeout=60,
            env=dict(os.environ, PYTHONPATH=TESTS_DIR),
        )
        assert proc.returncode == 0, proc.stderr[-2000:]
        outputs[impl] = eval(proc.stdout)  # noqa: S307 - our own child's repr of plain values
    assert outputs["native"] == outputs["model"]
    tokens, *_, python_split = outputs["model"]
    assert tokens == python_split  # what re.split itself now gives
    if change in ("defaults", "code", "compile", "split"):
        assert tokens != ["a", "b", "c"]  # the change is one the answer shows


# ---------------------------------------------------------------------------
# A sys.monitoring tool sees every record's __init__ run

MONITORING = """
import sys
mon = sys.monitoring
where = sys.argv[2]
tool = 3
mon.use_tool_id(tool, "test")
starts = []
mon.register_callback(tool, mon.events.PY_START,
                      lambda code, offset: starts.append(code.co_name))
init = mods.size_attribution.ItemSize.__init__.__code__
symbols = [H(size=i, name=f"s{i}", archive=None, object_file=f"o{i}.o") for i in range(3)]
if where == "global":
    mon.set_events(tool, mon.events.PY_START)
else:
    mon.set_local_events(tool, init, mon.events.PY_START)
mods.size_attribution.top_symbols_by_size(symbols)
mods.size_attribution.top_object_archive_contributors(symbols)
mon.set_events(tool, 0)
mon.set_local_events(tool, init, 0)
print(starts.count("__init__"))
"""


@pytest.mark.parametrize("where", ["global", "local"])
@pytest.mark.parametrize("impl", IMPLS)
def test_monitoring_sees_record_construction(impl, where):
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(MONITORING), impl, where],
        capture_output=True, text=True, timeout=60, env=dict(os.environ, PYTHONPATH=TESTS_DIR),
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert int(proc.stdout) == 6
