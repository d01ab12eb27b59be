"""Fault injection: every point at which a call runs host code can fail.

For each public function and each input shape below, the call is repeated for
k = 1, 2, ... with the k-th intercepted operation (see faultkit) raising a
fresh `Injected` instance, until a call completes without reaching k.  Each
failing call must let that very exception out, stop at once (no intercepted
operation after it) and return nothing.  The pure-Python model runs the same
sweep; both must perform the same sequence of intercepted operations, so they
fail at the same k's and complete at the same k, with the same result.

The second half runs callbacks that change the inputs or rebind the module's
own names in the middle of a call: no crash, and the model's behaviour.

A summary of the cases run per function is printed at the end of the session.
"""

import collections
import csv
import importlib
import itertools

import pytest

from fault_scenarios import _MISSING, MODULES, SCENARIOS, module_pair, run_case
from faultkit import Computed, Host, Tripwire, host_attrs, snapshot

# ---------------------------------------------------------------------------
# Case counts, printed at the end of the session


CASES = collections.Counter()


class _CaseCountReport:
    def pytest_terminal_summary(self, terminalreporter):
        if not CASES:
            return
        tr = terminalreporter
        tr.section("fault-injection cases run per function (native; the model ran as many)")
        width = max(len(name) for name in CASES)
        for name, count in sorted(CASES.items()):
            tr.write_line(f"{name:<{width}}  {count:6d}")
        tr.write_line(f"{'total':<{width}}  {sum(CASES.values()):6d}")


@pytest.fixture(scope="module", autouse=True)
def _case_count_report(request):
    manager = request.config.pluginmanager
    if not manager.has_plugin("quellmark-fault-injection-counts"):
        manager.register(_CaseCountReport(), "quellmark-fault-injection-counts")
    yield


# ---------------------------------------------------------------------------
# The sweep


def sweep(mod, build, cap=20000):
    """Fail the call at k = 1, 2, ... until it completes without reaching k.
    Returns the failed outcomes and the completed one."""
    failed = []
    for k in itertools.count(1):
        o = run_case(mod, build, k)
        if o.tw.count < k:
            return failed, o
        where = f"{mod.__name__}: fault at op {k} ({o.tw.log[k - 1]!r})"
        assert o.raised is o.tw.injected, f"{where}: got {o.raised!r} instead of the injected exception"
        assert o.tw.count == k, f"{where}: the call went on after it: {o.tw.log[k:]}"
        assert o.raised.__cause__ is None and o.raised.__context__ is None, f"{where}: chained"
        failed.append(o)
        assert k < cap, f"{where}: no end in sight"


def natural(o):
    """What a call that was not made to fail gave: its result or its error."""
    if o.raised is not None:
        return ("raised", type(o.raised).__name__, str(o.raised))
    return ("returned", o.result)


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"op {i + 1}: native {x!r}, model {y!r}; native next {a[i:i + 4]}, model next {b[i:i + 4]}"
    return f"lengths {len(a)} (native) and {len(b)} (model); tails {a[len(b):][:4]} / {b[len(a):][:4]}"


def check_scenario(s):
    native, model = module_pair(s.module)
    n_failed, n_done = sweep(native, s.build)
    CASES[s.func] += len(n_failed) + 1
    m_failed, m_done = sweep(model, s.build)

    assert natural(n_done) == natural(m_done)
    n_log, m_log = n_done.tw.log, m_done.tw.log
    if s.open_ops is not None:
        n_log, m_log = s.open_ops(n_log), s.open_ops(m_log)
    assert n_log == m_log, first_difference(n_log, m_log)
    if s.open_ops is None:
        # Same operations, so the same faults at the same k's, ending at the same k.
        assert [o.k for o in n_failed] == [o.k for o in m_failed]
        assert n_done.k == m_done.k
    assert n_failed, "the scenario intercepted nothing"


# ---------------------------------------------------------------------------


@pytest.mark.parametrize("s", [s.param() for s in SCENARIOS])
def test_every_fault_propagates_as_in_the_model(s):
    check_scenario(s)


def test_every_public_function_is_swept():
    swept = {s.func for s in SCENARIOS}
    assert swept == {
        "compute_flash_ram_attribution",
        "compute_initialized_ram_cost",
        "top_symbols_by_size",
        "top_object_archive_contributors",
        "_is_initialized_ram_section",
        "_identifier_tokens",
        "utilization_delta",
        "rank_top_regressions",
        "rank_top_reductions",
        "added_large_symbols",
        "ReservedRegionViolationRule.evaluate",
        "UnexpectedSectionLocationRule.evaluate",
        "render_console_summary",
        "_top_regions",
        "render_csv_report",
        "write_csv_report",
    }


# ---------------------------------------------------------------------------
# Callbacks that change the inputs or rebind module names mid-call
#
# Each case builds its inputs for one module (native or model) and returns the
# call plus the objects whose final state is part of the outcome.  Callbacks
# act on the module they were built for, so each side sees its own rebinding.

QUIET = Tripwire()  # counts nothing: these cases are about the callbacks
QUIET.armed = False


def on_read(value, effect, times=1):
    """An attribute value whose first `times` reads run effect() first."""
    left = [times]

    def read():
        if left[0] > 0:
            left[0] -= 1
            effect()
        return value

    return Computed(read)


def H(label, **attrs):
    return Host(QUIET, label, **attrs)


@pytest.fixture
def restore_modules():
    """Puts back every module attribute a case rebinds or deletes, in the
    namespace's original order."""
    paths = list(MODULES.values()) + [f"reference.{n}" for n in MODULES]
    saved = {path: dict(vars(importlib.import_module(path))) for path in paths}
    yield
    for path, attrs in saved.items():
        namespace = vars(importlib.import_module(path))
        if [(k, id(v)) for k, v in namespace.items()] != [(k, id(v)) for k, v in attrs.items()]:
            namespace.clear()
            namespace.update(attrs)


MUTATIONS = []


def mutation(module, name):
    def register(build):
        MUTATIONS.append(pytest.param(module, build, id=f"{module}-{name}"))
        return build

    return register


def _sections(mod, cases):
    return [H(f"s{i}", execution_region=r, size=size) for i, (r, size) in enumerate(cases)]


def _regions(mod):
    cat = mod.MemoryRegionCategory
    return [H("r0", name="FLASH", category=cat.FLASH), H("r1", name="RAM", category=cat.RAM)]


@mutation("size_attribution", "attribution-sections_grow_while_walked")
def _(mod):
    sections = _sections(mod, [("FLASH", 1), ("RAM", 2), (None, 4)])
    extra = _sections(mod, [("RAM", 8), ("FLASH", 16)])
    host_attrs(sections[0])["size"] = on_read(1, lambda: sections.extend(extra))
    model = H("model", memory_regions=_regions(mod), sections=sections)
    return mod.compute_flash_ram_attribution, (model,), sections


@mutation("size_attribution", "attribution-sections_cleared_while_walked")
def _(mod):
    sections = _sections(mod, [("FLASH", 1), ("RAM", 2), (None, 4)])
    host_attrs(sections[1])["size"] = on_read(2, sections.clear)
    model = H("model", memory_regions=_regions(mod), sections=sections)
    return mod.compute_flash_ram_attribution, (model,), sections


@mutation("size_attribution", "attribution-regions_change_while_walked")
def _(mod):
    regions = _regions(mod)
    later = H("r2", name="TCM", category=mod.MemoryRegionCategory.TCM)
    host_attrs(regions[0])["category"] = on_read(mod.MemoryRegionCategory.FLASH, lambda: regions.append(later))
    host_attrs(later)["category"] = on_read(mod.MemoryRegionCategory.TCM, lambda: regions.remove(regions[1]))
    model = H("model", memory_regions=regions, sections=_sections(mod, [("FLASH", 1), ("RAM", 2), ("TCM", 4)]))
    return mod.compute_flash_ram_attribution, (model,), regions


@mutation("size_attribution", "attribution-category_class_rebound_midway")
def _(mod):
    real = mod.MemoryRegionCategory
    swapped = H("swapped", FLASH=real.RAM, EXTERNAL_FLASH=real.TCM, RAM=real.FLASH, TCM=None, RETENTION=None, EXTERNAL_RAM=None)
    sections = _sections(mod, [("FLASH", 1), ("RAM", 2), ("FLASH", 4), ("RAM", 8)])
    host_attrs(sections[1])["execution_region"] = on_read("RAM", lambda: setattr(mod, "MemoryRegionCategory", swapped))
    return mod.compute_flash_ram_attribution, (H("model", memory_regions=_regions(mod), sections=sections),), None


@mutation("size_attribution", "attribution-category_class_deleted_midway")
def _(mod):
    sections = _sections(mod, [("FLASH", 1), ("RAM", 2)])
    host_attrs(sections[0])["size"] = on_read(1, lambda: delattr(mod, "MemoryRegionCategory"))
    return mod.compute_flash_ram_attribution, (H("model", memory_regions=_regions(mod), sections=sections),), None


@mutation("size_attribution", "attribution-record_type_rebound_midway")
def _(mod):
    sections = _sections(mod, [("FLASH", 1)])
    host_attrs(sections[0])["size"] = on_read(1, lambda: setattr(mod, "FlashRamAttribution", lambda **kw: ("other", kw)))
    return mod.compute_flash_ram_attribution, (H("model", memory_regions=_regions(mod), sections=sections),), None


def _cost_sections():
    return [
        H("s0", name=".data", size=10, load_region="FLASH", execution_region="RAM"),
        H("s1", name=".bss", size=20, load_region="FLASH", execution_region="RAM"),
        H("s2", name=".data", size=40, load_region=None, execution_region="RAM"),
        H("s3", name=".text", size=80, load_region=None, execution_region=None),
    ]


@mutation("size_attribution", "cost-predicate_rebound_midway")
def _(mod):
    sections = _cost_sections()
    host_attrs(sections[0])["name"] = on_read(".data", lambda: setattr(mod, "_is_initialized_ram_section", lambda s: s.size > 30))
    return mod.compute_initialized_ram_cost, (H("model", sections=sections),), None


@mutation("size_attribution", "cost-tokeniser_rebound_by_name_read")
def _(mod):
    sections = _cost_sections()
    host_attrs(sections[2])["name"] = on_read(".data", lambda: setattr(mod, "_identifier_tokens", lambda v: {"bss"}))
    return mod.compute_initialized_ram_cost, (H("model", sections=sections),), None


@mutation("size_attribution", "cost-token_set_rebound_midway")
def _(mod):
    sections = _cost_sections()
    host_attrs(sections[0])["size"] = on_read(10, lambda: setattr(mod, "_UNINITIALIZED_SECTION_HINT_TOKENS", frozenset({"data"})))
    return mod.compute_initialized_ram_cost, (H("model", sections=sections),), None


@mutation("size_attribution", "cost-tokeniser_deleted_midway")
def _(mod):
    sections = _cost_sections()
    host_attrs(sections[1])["size"] = on_read(20, lambda: delattr(mod, "_identifier_tokens"))
    return mod.compute_initialized_ram_cost, (H("model", sections=sections),), None


@mutation("size_attribution", "cost-sections_change_while_walked")
def _(mod):
    sections = _cost_sections()
    host_attrs(sections[0])["size"] = on_read(10, lambda: sections.append(H("s4", name=".data", size=160, load_region="A", execution_region="B")))
    host_attrs(sections[2])["size"] = on_read(40, lambda: sections.pop(3), times=2)
    return mod.compute_initialized_ram_cost, (H("model", sections=sections),), sections


def _symbols():
    return [
        H("y0", name="a", size=5, archive="lib1.a", object_file=None),
        H("y1", name="b", size=7, archive=None, object_file="m.o"),
        H("y2", name="c", size=7, archive="lib1.a", object_file=None),
        H("y3", name="d", size=1, archive="", object_file=""),
    ]


@mutation("size_attribution", "top_symbols-list_grows_and_clears_while_read")
def _(mod):
    symbols = _symbols()
    host_attrs(symbols[0])["size"] = on_read(5, lambda: symbols.append(H("y9", name="z", size=99, archive=None, object_file=None)))
    host_attrs(symbols[2])["name"] = on_read("c", symbols.clear, times=2)
    return mod.top_symbols_by_size, (symbols,), symbols


@mutation("size_attribution", "top_symbols-record_type_rebound_midway")
def _(mod):
    symbols = _symbols()
    host_attrs(symbols[1])["name"] = on_read("b", lambda: setattr(mod, "ItemSize", lambda **kw: ("record", kw)), times=2)
    return mod.top_symbols_by_size, (symbols,), None


@mutation("size_attribution", "contributors-list_grows_while_walked")
def _(mod):
    symbols = _symbols()
    grow = lambda: symbols.append(H(f"y{len(symbols)}", name="n", size=3, archive="lib2.a", object_file=None))
    host_attrs(symbols[0])["size"] = on_read(5, grow, times=1)
    host_attrs(symbols[1])["size"] = on_read(7, grow, times=1)
    return mod.top_object_archive_contributors, (symbols,), symbols


@mutation("size_attribution", "contributors-list_cleared_while_walked")
def _(mod):
    symbols = _symbols()
    host_attrs(symbols[1])["archive"] = on_read(None, symbols.clear)
    return mod.top_object_archive_contributors, (symbols,), symbols


@mutation("size_attribution", "contributors-record_type_rebound_midway")
def _(mod):
    symbols = _symbols()
    host_attrs(symbols[3])["archive"] = on_read("", lambda: setattr(mod, "ItemSize", lambda **kw: ("record", kw)))
    return mod.top_object_archive_contributors, (symbols,), None


@mutation("size_attribution", "contributors-reentrant_call")
def _(mod):
    symbols = _symbols()
    inner = Computed(lambda: mod.top_object_archive_contributors(_symbols(), limit=1)[0].size)
    host_attrs(symbols[1])["size"] = inner
    return mod.top_object_archive_contributors, (symbols,), None


def _changes(n=6):
    deltas = [5, -3, 8, 0, -9, 5][:n]
    return [H(f"e{i}", kind="symbol", name=f"n{i}", delta=d, delta_pct=None, status="changed") for i, d in enumerate(deltas)]


@mutation("_ranking", "regressions-entries_shrink_while_walked")
def _(mod):
    entries = _changes()
    host_attrs(entries[0])["delta"] = on_read(5, lambda: entries.pop(), times=3)
    return mod.rank_top_regressions, (entries,), entries


@mutation("_ranking", "reductions-entries_grow_while_walked")
def _(mod):
    entries = _changes()
    host_attrs(entries[1])["delta"] = on_read(-3, lambda: entries.extend(_changes(3)), times=1)
    return mod.rank_top_reductions, (entries,), entries


@mutation("_ranking", "regressions-entries_cleared_during_sort_keys")
def _(mod):
    entries = _changes()
    # The first read is the filter's; the second, the sort key's.
    host_attrs(entries[2])["delta"] = Computed(lambda state=[0]: (state.append(1), entries.clear() if len(state) == 3 else None, 8)[2])
    return mod.rank_top_regressions, (entries,), entries


@mutation("_ranking", "added-entries_cleared_while_walked")
def _(mod):
    entries = [H(f"a{i}", kind="symbol", status="added", name=f"n{i}", current=2048 + i) for i in range(4)]
    host_attrs(entries[1])["status"] = on_read("added", lambda: entries.pop(0))
    return mod.added_large_symbols, (entries,), entries


@mutation("utilization_delta", "dict_shrinks_while_walked")
def _(mod):
    table = {"A": 1, "B": 2, "C": 3}
    mod.as_mapping = lambda v: v
    mod.compare_named_numeric_values = lambda **kw: kw

    def extract(value, default):
        if value == 2:
            del table["C"]
        return value

    mod.extract_number = extract
    payload = {"summary": {"utilization_by_region": table}}
    return mod.utilization_delta, (payload, {"summary": {"utilization_by_region": {}}}), table


@mutation("utilization_delta", "dict_keys_replaced_while_walked")
def _(mod):
    table = {"A": 1, "B": 2, "C": 3}
    mod.as_mapping = lambda v: v
    mod.compare_named_numeric_values = lambda **kw: kw

    def extract(value, default):
        if value == 1:
            del table["B"]
            table["D"] = 4
        elif value == 3:
            table["A"] = 10
        return value

    mod.extract_number = extract
    payload = {"summary": {"utilization_by_region": table}}
    return mod.utilization_delta, (payload, payload), table


@mutation("utilization_delta", "items_list_changes_and_names_rebound")
def _(mod):
    pairs = [("A", 1), ("B", 2)]

    class Util:
        def get(self, key):
            return None

        def items(self):
            return pairs

    mod.as_mapping = lambda v: Util() if v is None else v
    mod.compare_named_numeric_values = lambda **kw: ("first", kw)

    def extract(value, default):
        if value == 1:
            pairs.append(("C", 3))
            mod.extract_number = lambda v, default: v * 100
            mod.compare_named_numeric_values = lambda **kw: ("second", kw)
        return value

    mod.extract_number = extract
    return mod.utilization_delta, ({}, {}), pairs


def _context(mod, issues, model="model"):
    return H("context", report=H("report", issues=issues), model=model)


@mutation("placement", "findings_change_while_filtered")
def _(mod):
    findings = [H(f"f{i}", id=v) for i, v in enumerate(["a", "b", "c", "b"])]
    host_attrs(findings[0])["id"] = on_read("a", lambda: findings.append(H("f9", id="z")))
    host_attrs(findings[1])["id"] = on_read("b", lambda: findings.pop(2))
    mod.detect_reserved_region_violations = lambda model: findings
    mod.RuleEvaluation = lambda **kw: kw
    return mod.ReservedRegionViolationRule().evaluate, (_context(mod, [H("i0", id="b")]),), findings


@mutation("placement", "issues_change_while_collected")
def _(mod):
    issues = [H("i0", id="a"), H("i1", id="b")]
    host_attrs(issues[0])["id"] = on_read("a", lambda: issues.append(H("i2", id="c")))
    host_attrs(issues[1])["id"] = on_read("b", lambda: issues.pop(0))
    mod.detect_suspicious_section_placement = lambda model: [H(f"f{v}", id=v) for v in "abcd"]
    mod.RuleEvaluation = lambda **kw: kw
    return mod.UnexpectedSectionLocationRule().evaluate, (_context(mod, issues),), issues


@mutation("placement", "result_type_and_detector_rebound_midway")
def _(mod):
    issues = [H("i0", id="a")]
    host_attrs(issues[0])["id"] = on_read("a", lambda: setattr(mod, "RuleEvaluation", lambda **kw: ("late", kw)))
    mod.RuleEvaluation = lambda **kw: ("early", kw)

    def detector(model):
        mod.detect_reserved_region_violations = None  # too late for this call
        return [H("f0", id="x")]

    mod.detect_reserved_region_violations = detector
    return mod.ReservedRegionViolationRule().evaluate, (_context(mod, issues),), None


@mutation("placement", "result_type_deleted_midway")
def _(mod):
    mod.detect_reserved_region_violations = lambda model: [H("f0", id="x")]
    finding_host = mod.detect_reserved_region_violations(None)[0]
    issues = [H("i0", id=Computed(lambda: (delattr(mod, "RuleEvaluation"), "a")[1]))]
    return mod.ReservedRegionViolationRule().evaluate, (_context(mod, issues),), finding_host


def _summary_report(mod, util=None, cores=None, top=None, total_flash=1):
    summary = H(
        "summary",
        issue_counts={},
        total_flash=total_flash,
        total_ram=2,
        extra={"multicore": {"cores": cores if cores is not None else []}},
        utilization_by_region=util if util is not None else {"RAM": 0.5},
    )
    regressions = {"status": "ok", "top_regressions": top if top is not None else []}
    return H("report", summary=summary, metadata=H("metadata", target_name="t", toolchain_detected="gcc"), regressions=regressions)


@mutation("text_summary", "top_regions_rebound_midway")
def _(mod):
    flash = on_read(1, lambda: setattr(mod, "_top_regions", lambda util: ["- replaced"]))
    return mod.render_console_summary, (_summary_report(mod, total_flash=flash),), {"blocking": True}, None


@mutation("text_summary", "top_regions_deleted_midway")
def _(mod):
    flash = on_read(1, lambda: delattr(mod, "_top_regions"))
    return mod.render_console_summary, (_summary_report(mod, total_flash=flash),), {"blocking": True}, None


@mutation("text_summary", "reentrant_call")
def _(mod):
    inner = Computed(lambda: len(mod.render_console_summary(_summary_report(mod), blocking=True)))
    return mod.render_console_summary, (_summary_report(mod, total_flash=inner),), {"blocking": True}, None


class Core:
    def __init__(self, text, effect=None):
        self.text, self.effect = text, effect

    def __str__(self):
        if self.effect:
            effect, self.effect = self.effect, None
            effect()
        return self.text


@mutation("text_summary", "cores_change_while_walked")
def _(mod):
    cores = [Core("b"), Core("a"), Core("c")]
    cores[0].effect = lambda: cores.append(Core("z"))
    cores[1].effect = lambda: cores.pop(2)
    return mod.render_console_summary, (_summary_report(mod, cores=cores),), {"blocking": False}, [str(c.text) for c in cores]


@mutation("text_summary", "top_regressions_change_while_read")
def _(mod):
    top = []

    class Entry(dict):
        def get(self, key, default=None):
            if key == "kind":
                top.clear()
            return super().get(key, default)

    top.extend([Entry(kind="symbol", name="a", delta=1), {"kind": "region", "name": "b", "delta": 2}, Entry(kind="x")])
    return mod.render_console_summary, (_summary_report(mod, top=top),), {"blocking": False}, top


@mutation("text_summary", "region_table_changes_while_listed")
def _(mod):
    util = {}

    class Name(str):
        def __format__(self, format_spec):
            util.clear()
            return str.__format__(self, format_spec)

    util.update({Name("RAM"): 0.5, "FLASH": 0.25})
    return mod._top_regions, (util,), util


def _csv_report(regions=None, sections=None, metadata=None):
    return H(
        "report",
        metadata=metadata or H("metadata", tool_version="1", schema_version="2", analysis_timestamp="now"),
        summary=H("summary", utilization_by_region={"RAM": 0.5}),
        regions=regions if regions is not None else [],
        sections=sections if sections is not None else [],
        components=[],
        issues=[],
    )


def _region(name, size=1):
    return H(f"g.{name}", name=name, size=size, category=H("cat", value="ram"))


@mutation("table_export", "csv_rebound_during_comment_line")
def _(mod):
    semicolons = H("csv", writer=lambda buffer: csv.writer(buffer, delimiter=";"))
    metadata = H("metadata", tool_version=on_read("1", lambda: setattr(mod, "csv", semicolons)), schema_version="2", analysis_timestamp="t")
    return mod.render_csv_report, (_csv_report([_region("RAM")], metadata=metadata),), None


@mutation("table_export", "io_and_csv_rebound_after_use")
def _(mod):
    def rebind():
        mod.io = None
        mod.csv = None

    regions = [_region("RAM"), _region("FLASH")]
    host_attrs(regions[0])["name"] = on_read("RAM", rebind)
    return mod.render_csv_report, (_csv_report(regions),), None


@mutation("table_export", "csv_deleted_during_comment_line")
def _(mod):
    metadata = H("metadata", tool_version="1", schema_version=on_read("2", lambda: delattr(mod, "csv")), analysis_timestamp="t")
    return mod.render_csv_report, (_csv_report(metadata=metadata),), None


@mutation("table_export", "rows_change_while_walked")
def _(mod):
    regions = [_region("RAM"), _region("FLASH")]
    sections = [H(f"s{i}", name=f".s{i}", size=i, execution_region="RAM", load_region=None) for i in range(3)]
    host_attrs(regions[0])["size"] = on_read(1, lambda: regions.append(_region("TCM")))
    host_attrs(sections[0])["size"] = on_read(0, sections.clear)
    return mod.render_csv_report, (_csv_report(regions, sections),), (regions, sections)


@mutation("table_export", "renderer_rebound_by_ensure_parent_dir")
def _(mod):
    written = []
    path = H("path", write_text=lambda text, **kw: written.append((text, kw)))

    def ensure(p):
        mod.render_csv_report = lambda report: "replaced"
        mod.ensure_parent_dir = None

    mod.ensure_parent_dir = ensure
    return mod.write_csv_report, (path, _csv_report()), written


@mutation("table_export", "renderer_deleted_by_ensure_parent_dir")
def _(mod):
    written = []
    mod.ensure_parent_dir = lambda p: delattr(mod, "render_csv_report")
    return mod.write_csv_report, (H("path", write_text=lambda text, **kw: written.append(text)), _csv_report()), written


def mutation_outcome(mod, build):
    built = build(mod)
    fn, args, kwargs, state = built if len(built) == 4 else (built[0], built[1], {}, built[2])
    try:
        out = ("returned", snapshot(fn(*args, **kwargs)))
    except Exception as exc:
        out = ("raised", type(exc).__name__, str(exc))
    return out, snapshot(state)


@pytest.mark.parametrize("module, build", MUTATIONS)
def test_mid_call_changes_behave_as_in_the_model(module, build, restore_modules):
    native, model = module_pair(module)
    got = mutation_outcome(native, build)
    expected = mutation_outcome(model, build)
    assert got == expected
