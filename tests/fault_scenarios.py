"""The inputs of the fault-injection sweeps, one builder per shape.

A builder takes a tripwire and the module under test (native or model) and
returns a `Call`: the function, its arguments, and the module attributes that
are rebound for the call.  Both modules get inputs built the same way, so their
logs of intercepted operations can be compared entry by entry.  Builders come
in two flavours: odd inputs (counting values, custom iterables, mapping-likes;
the general paths) and plain ones (exact str, int, list, dict; the shapes that
fast paths take), where only attribute reads are intercepted.
"""

import csv
import importlib
import io
import re
from dataclasses import dataclass, field

import pytest

from core_modules import CORE_MODULES
from faultkit import (
    Dict,
    Host,
    List,
    Seq,
    SizedSeq,
    Table,
    Text,
    Tripwire,
    Val,
    counted,
    host_attrs,
    plain,
    snapshot,
)


MODULES = CORE_MODULES


def module_pair(short):
    return importlib.import_module(MODULES[short]), importlib.import_module(f"reference.{short}")


@dataclass
class Call:
    fn: object
    args: tuple = ()
    kwargs: dict = field(default_factory=dict)
    # Module attributes set for the duration of the call.
    patches: dict = field(default_factory=dict)
    # Whatever else the call leaves behind that is part of its outcome.
    captured: object = None


@dataclass
class Outcome:
    k: int
    tw: Tripwire
    result: object
    raised: BaseException


_MISSING = object()


def _contents(call):
    """The items of every list, tuple and dict the call is given, directly or
    as an attribute of a host object, by identity: a call never changes them."""
    found = []
    stack = list(call.args) + list(call.kwargs.values())
    seen = set()
    while stack:
        x = stack.pop()
        if id(x) in seen:
            continue
        seen.add(id(x))
        if isinstance(x, Host):
            stack.extend(host_attrs(x).values())
        elif isinstance(x, (list, tuple)):
            found.append((x, [id(v) for v in x]))
            stack.extend(x)
        elif isinstance(x, dict):
            found.append((x, [(id(k), id(v)) for k, v in x.items()]))
            stack.extend(x.values())
    return found


def _changed(contents):
    now = lambda x: [(id(k), id(v)) for k, v in x.items()] if isinstance(x, dict) else [id(v) for v in x]
    return [x for x, before in contents if now(x) != before]


def run_case(mod, build, k):
    tw = Tripwire(k)
    tw.armed = False  # building the inputs is not part of the call
    call = build(tw, mod)
    contents = _contents(call)
    saved = {name: vars(mod).get(name, _MISSING) for name in call.patches}
    for name, value in call.patches.items():
        setattr(mod, name, value)
    result = raised = None
    tw.armed = True
    try:
        result = call.fn(*call.args, **call.kwargs)
    except Exception as exc:
        raised = exc
    finally:
        tw.armed = False
        for name, value in saved.items():
            if value is _MISSING:
                delattr(mod, name)
            else:
                setattr(mod, name, value)
    assert not _changed(contents), f"{mod.__name__}: the call changed its inputs: {_changed(contents)}"
    if raised is None:
        result = snapshot((result, call.captured))
    return Outcome(k, tw, result, raised)


def dropping(*patterns, moved=()):
    """A log filter for operations whose number or place is left open: it
    drops the entries that match any of `patterns`.  Entries that match one of
    `moved` (open in place, fixed in number) are dropped too, but their count
    is appended, so it still has to agree."""
    dropped = [re.compile(p) for p in patterns]
    counted = [re.compile(p) for p in moved]

    def keep(log):
        kept = [op for op in log if not any(p.search(op) for p in dropped + counted)]
        return kept + [f"{p.pattern}: {sum(1 for op in log if p.search(op))} times" for p in counted]

    return keep


@dataclass
class Scenario:
    module: str
    func: str
    name: str
    build: object
    # For operations whose order or number is open: the filtered logs must
    # agree, and each module's own sweep must propagate every fault.
    open_ops: object = None
    xfail: str = None

    def param(self):
        marks = [pytest.mark.xfail(strict=True, reason=self.xfail)] if self.xfail else []
        return pytest.param(self, id=f"{self.func}-{self.name}", marks=marks)


SCENARIOS = []


def scenario(module, func, name, **kw):
    def register(build):
        SCENARIOS.append(Scenario(module, func, name, build, **kw))
        return build

    return register


# ---------------------------------------------------------------------------
# Shared pieces


def texts(tw, odd):
    """Makers for text and number values: counting ones for odd inputs,
    exact str and int for plain ones (the shape that fast paths take)."""
    if odd:
        return (lambda label, s: Text(tw, label, s)), (lambda label, v: Val(tw, label, v))
    return (lambda label, s: s), (lambda label, v: v)


def seq(tw, label, items, odd):
    return Seq(tw, label, items) if odd else list(items)


def counting_re(tw):
    """A replacement for the `re` module whose split is counted and whose pieces
    are counting texts."""

    def split(pattern, string):
        pieces = re.split(pattern, plain(string))
        return Seq(tw, "pieces", [Text(tw, f"tok:{p}", p) for p in pieces])

    return Host(tw, "re", split=counted(tw, "re.split", split))


CATEGORY_NAMES = ["FLASH", "EXTERNAL_FLASH", "RAM", "TCM", "RETENTION", "EXTERNAL_RAM", "PERIPHERAL", "OTHER"]


def counting_categories(tw):
    members = {n: Val(tw, f"Cat.{n}", n.lower()) for n in CATEGORY_NAMES}
    return Host(tw, "MemoryRegionCategory", **members), members


# ---------------------------------------------------------------------------
# size_attribution

# The predicate may read load_region and execution_region once or more: the
# rules fix the decision steps, not how often these two are read.  `re.split`
# may be looked up before or after the value is lower-cased.
_PREDICATE_OPEN = dropping(r"\.load_region$", r"\.execution_region$", moved=[r"^re\.split$"])

SECTION_CASES = [
    # name, size, load region, execution region
    ("size0", ".data", 0, "FLASH", "RAM"),
    ("negative", ".data", -4, "FLASH", "RAM"),
    ("bss_first", ".bss.init_array_x", 8, "FLASH", "RAM"),
    ("common", "COMMON", 8, None, None),
    ("init_array", ".init_array", 8, None, None),
    ("fini_array", ".fini_array.00100", 8, "RAM", "RAM"),
    ("moved", ".text.fast", 8, "FLASH", "RAM"),
    ("no_data_token", ".text.fast", 8, None, "RAM"),
    ("data_ram", ".data", 8, "RAM", "RAM"),
    ("data_flash", ".data", 8, "FLASH", "FLASH"),
    ("data_ram2", ".data", 8, None, "RAM2"),
    ("data_ram_2", ".sdata", 8, None, "RAM_2"),
    ("data_dtcm", ".ramcode", 8, "DTCM_RAM", None),
    ("data_none", ".tdata", 8, None, None),
    ("data_empty", ".ramfunc", 8, None, ""),
    ("rodata", ".data.rodata.str1", 8, None, None),
    ("unicode", ".DATA\u0130x", 8, None, "S\u00e9RAM"),
    ("name_none", None, 8, None, None),
    ("size_none", ".data", None, None, None),
]


def section_host(tw, label, odd, name, size, load, exe):
    T, V = texts(tw, odd)
    wrap = lambda suffix, s: s if s is None else T(f"{label}.{suffix}", s)
    return Host(
        tw,
        label,
        name=wrap("name", name),
        size=size if size is None else V(f"{label}.size", size),
        load_region=wrap("load", load),
        execution_region=wrap("exec", exe),
    )


def _predicate_scenario(case, odd, fake_re):
    _, name, size, load, exe = case

    def build(tw, mod):
        section = section_host(tw, "sec", odd, name, size, load, exe)
        patches = {"re": counting_re(tw)} if fake_re else {}
        return Call(mod._is_initialized_ram_section, (section,), patches=patches)

    return build


for _case in SECTION_CASES:
    for _odd, _fake_re in [(False, False), (False, True), (True, False), (True, True)]:
        scenario(
            "size_attribution",
            "_is_initialized_ram_section",
            f"{_case[0]}-{'odd' if _odd else 'plain'}{'-re' if _fake_re else ''}",
            open_ops=_PREDICATE_OPEN,
        )(_predicate_scenario(_case, _odd, _fake_re))


class Lowerable:
    """A non-str value whose lower() is counted and gives a counting Text."""

    def __init__(self, tw, s):
        self.tw = tw
        self.s = s

    def lower(self):
        self.tw.tick("value.lower")
        return Text(self.tw, "lowered", self.s.lower())


for _label, _make in [
    ("text", lambda tw: Text(tw, "value", "DTCM_RAM.data-x")),
    ("text_separators", lambda tw: Text(tw, "value", "..__$")),
    ("text_unicode", lambda tw: Text(tw, "value", "\u0130nit_\u00c9RAM")),
    ("lowerable", lambda tw: Lowerable(tw, ".Data.Rel.RO")),
    ("exact_str", lambda tw: ".data.rel.ro"),
    ("lower_gives_bytes", lambda tw: Host(tw, "value", lower=counted(tw, "value.lower", lambda: b".data"))),
]:
    for _fake_re in (False, True) if _label != "exact_str" else (True,):

        def _build(tw, mod, make=_make, fake_re=_fake_re):
            patches = {"re": counting_re(tw)} if fake_re else {}
            return Call(mod._identifier_tokens, (make(tw),), patches=patches)

        scenario(
            "size_attribution",
            "_identifier_tokens",
            f"{_label}{'-re' if _fake_re else ''}",
            open_ops=_PREDICATE_OPEN,
        )(_build)


def attribution_model(tw, odd, empty_region=False):
    T, V = texts(tw, odd)
    region_cases = [
        ("FLASH", "FLASH"),
        ("QSPI", "EXTERNAL_FLASH"),
        ("SRAM", "RAM"),
        ("DTCM", "TCM"),
        ("BKP", "RETENTION"),
        ("PSRAM", "EXTERNAL_RAM"),
        ("PERIPH", "PERIPHERAL"),
        ("SRAM", "TCM"),  # a later region of the same name replaces the earlier one
    ]
    if empty_region:
        region_cases.append(("", "RAM"))
    if odd:
        cat_host, members = counting_categories(tw)
        category = lambda n: members[n]
    else:
        from quellmark.domain import MemoryRegionCategory

        cat_host, category = None, lambda n: MemoryRegionCategory[n]
    regions = [
        Host(tw, f"r{i}", name=T(f"r{i}.name", n), category=category(c)) for i, (n, c) in enumerate(region_cases)
    ]
    section_cases = ["FLASH", "QSPI", "SRAM", "DTCM", "BKP", "PSRAM", "PERIPH", "nowhere", None, "", "sram"]
    sections = [
        Host(
            tw,
            f"s{i}",
            execution_region=None if r is None else T(f"s{i}.exec", r),
            size=V(f"s{i}.size", 3**i),
        )
        for i, r in enumerate(section_cases)
    ]
    if odd:
        # A region name that is no str, hashing and comparing like one.
        sections.append(Host(tw, "sv", execution_region=Val(tw, "sv.exec", "BKP"), size=Val(tw, "sv.size", -7)))
    model = Host(
        tw, "model", memory_regions=seq(tw, "regions", regions, odd), sections=seq(tw, "sections", sections, odd)
    )
    return model, ({"MemoryRegionCategory": cat_host} if odd else {})


for _odd in (False, True):
    for _empty in (False, True):

        def _build(tw, mod, odd=_odd, empty=_empty):
            model, patches = attribution_model(tw, odd, empty)
            return Call(mod.compute_flash_ram_attribution, (model,), patches=patches)

        scenario(
            "size_attribution",
            "compute_flash_ram_attribution",
            f"{'odd' if _odd else 'plain'}{'-empty_region' if _empty else ''}",
        )(_build)


@scenario("size_attribution", "compute_flash_ram_attribution", "unaddable_size")
def _(tw, mod):
    sections = [Host(tw, "s0", execution_region="X", size=Val(tw, "s0.size", 4)), Host(tw, "s1", execution_region=None, size=None)]
    model = Host(tw, "model", memory_regions=Seq(tw, "regions", []), sections=Seq(tw, "sections", sections))
    return Call(mod.compute_flash_ram_attribution, (model,))


def cost_model(tw, odd):
    sections = [section_host(tw, f"s{i}", odd, *case[1:]) for i, case in enumerate(SECTION_CASES[:-2])]
    return Host(tw, "model", sections=seq(tw, "sections", sections, odd))


for _odd, _fake_re in [(False, False), (False, True), (True, False), (True, True)]:

    def _build(tw, mod, odd=_odd, fake_re=_fake_re):
        patches = {"re": counting_re(tw)} if fake_re else {}
        return Call(mod.compute_initialized_ram_cost, (cost_model(tw, odd),), patches=patches)

    scenario(
        "size_attribution",
        "compute_initialized_ram_cost",
        f"{'odd' if _odd else 'plain'}{'-re' if _fake_re else ''}",
        open_ops=_PREDICATE_OPEN,
    )(_build)


@scenario("size_attribution", "compute_initialized_ram_cost", "name_none_midway", open_ops=_PREDICATE_OPEN)
def _(tw, mod):
    sections = [section_host(tw, "s0", True, ".data", 5, None, None), section_host(tw, "s1", True, None, 5, None, None)]
    return Call(mod.compute_initialized_ram_cost, (Host(tw, "model", sections=Seq(tw, "sections", sections)),))


SYMBOLS = [
    # name, size, archive, object file
    ("alpha", 64, "libm.a", "sin.o"),
    ("beta", 64, None, "main.o"),
    ("x", 10, "", "main.o"),
    ("beta", 64, "libm.a", None),
    ("y", 5, None, None),
    ("x", 10, "", ""),
    ("Zed", 200, "libc.a", "printf.o"),
    ("beta", 64, "libc.a", "puts.o"),
]


def symbols_input(tw, odd, container="seq"):
    T, V = texts(tw, odd)
    opt = lambda label, s: s if s is None else T(label, s)
    symbols = [
        Host(
            tw,
            f"y{i}",
            name=T(f"y{i}.name", name),
            size=V(f"y{i}.size", size),
            archive=opt(f"y{i}.archive", archive),
            object_file=opt(f"y{i}.object", obj),
        )
        for i, (name, size, archive, obj) in enumerate(SYMBOLS)
    ]
    if container == "seq":
        return Seq(tw, "symbols", symbols)
    if container == "list_subclass":
        return List(tw, "symbols", symbols)
    if container == "generator":
        return (s for s in symbols)
    return symbols


_LIMITS = {
    "default": lambda tw: {},
    "index": lambda tw: {"limit": Val(tw, "limit", 3)},
    "negative_index": lambda tw: {"limit": Val(tw, "limit", -2)},
    "none": lambda tw: {"limit": None},
    "zero": lambda tw: {"limit": 0},
    "float": lambda tw: {"limit": 2.0},
}

for _func in ("top_symbols_by_size", "top_object_archive_contributors"):
    for _odd, _container, _limit in [
        (True, "seq", "default"),
        (True, "seq", "index"),
        (True, "list_subclass", "negative_index"),
        (True, "seq", "none"),
        (True, "seq", "float"),
        (False, "list", "default"),
        (False, "list", "index"),
        (False, "generator", "zero"),
        (False, "list_subclass", "none"),
    ]:

        def _build(tw, mod, func=_func, odd=_odd, container=_container, limit=_limit):
            return Call(getattr(mod, func), (symbols_input(tw, odd, container),), _LIMITS[limit](tw))

        scenario(
            "size_attribution", _func, f"{'odd' if _odd else 'plain'}-{_container}-limit_{_limit}"
        )(_build)


@scenario("size_attribution", "top_symbols_by_size", "unorderable_names")
def _(tw, mod):
    symbols = [Host(tw, "a", size=Val(tw, "a.size", 1), name=None), Host(tw, "b", size=Val(tw, "b.size", 1), name="b")]
    return Call(mod.top_symbols_by_size, (Seq(tw, "symbols", symbols),))


@scenario("size_attribution", "top_object_archive_contributors", "unhashable_contributor")
def _(tw, mod):
    symbols = [Host(tw, "a", archive=Text(tw, "a.archive", "lib.a"), size=1), Host(tw, "b", archive=["x"], size=2)]
    return Call(mod.top_object_archive_contributors, (Seq(tw, "symbols", symbols),))


# ---------------------------------------------------------------------------
# utilization_delta


def utilization_build(odd, current_dict=False, failing_float=False):
    def build(tw, mod):
        T, V = texts(tw, odd)

        def table(side, entries):
            if current_dict and side == "cur":
                return {T(f"{side}.{n}", n): v for n, v in entries}
            pairs = [(T(f"{side}.{n}", n), v) for n, v in entries]
            if odd:
                # One pair that is no tuple: unpacked through its iterator.
                pairs[-1] = Seq(tw, f"{side}.pair", pairs[-1])
                return Table(tw, f"{side}.util", [], items=pairs)
            return dict(pairs)

        cur = table("cur", [("FLASH", V("c.flash", 0.5)), ("RAM", V("c.ram", "12.5")), ("ram", 3), ("TCM", True)])
        base = table("base", [("FLASH", V("b.flash", 0.25)), ("SRAM", V("b.sram", 7))])
        if failing_float:
            base = {"X": "not a number"}

        def payload(side, util):
            summary = Table(tw, f"{side}.summary", [("utilization_by_region", util)]) if odd else {"utilization_by_region": util}
            return Table(tw, f"{side}.payload", [("summary", summary)]) if odd else {"summary": summary}

        def as_mapping(value):
            return {} if value is None else value

        def extract_number(raw, default):
            return Val(tw, f"num({plain(raw)!r})", plain(raw)) if odd else raw

        def compare(*, kind, current, baseline):
            return ("compared", kind, current, baseline)

        patches = {
            "as_mapping": counted(tw, "as_mapping", as_mapping),
            "extract_number": counted(tw, "extract_number", extract_number),
            "compare_named_numeric_values": counted(tw, "compare", compare),
        }
        return Call(mod.utilization_delta, (payload("cur", cur), payload("base", base)), patches=patches)

    return build


for _name, _kw in [
    ("odd", dict(odd=True)),
    ("odd-current_dict", dict(odd=True, current_dict=True)),
    ("plain", dict(odd=False)),
    ("plain-bad_number", dict(odd=False, failing_float=True)),
    ("odd-bad_number", dict(odd=True, failing_float=True)),
]:
    scenario("utilization_delta", "utilization_delta", _name)(utilization_build(**_kw))


@scenario("utilization_delta", "utilization_delta", "missing_summary")
def _(tw, mod):
    patches = {"as_mapping": counted(tw, "as_mapping", lambda v: v)}
    payload = Table(tw, "cur.payload", [])
    return Call(mod.utilization_delta, (payload, Table(tw, "base.payload", [])), patches=patches)


# ---------------------------------------------------------------------------
# _ranking

CHANGES = [
    # kind, name, delta, status
    ("symbol", "foo", 128, "changed"),
    ("region", "RAM", -64.0, "changed"),
    ("symbol", "bar", "250", "added"),
    ("symbol", "baz", 0, "unchanged"),
    ("symbol", "nan", float("nan"), "changed"),
    ("region", "FLASH", 128, "changed"),
    ("symbol", "foo", 128.0, "changed"),
    ("symbol", "old", "-1e3", "removed"),
    ("region", "DTCM", -64, "changed"),
    ("symbol", "aaa", 128, "changed"),
]


def changes_input(tw, odd, container):
    T, V = texts(tw, odd)
    entries = [
        Host(
            tw,
            f"e{i}",
            kind=T(f"e{i}.kind", kind),
            name=T(f"e{i}.name", name),
            delta=V(f"e{i}.delta", delta),
            delta_pct=V(f"e{i}.pct", i),
            status=T(f"e{i}.status", status),
        )
        for i, (kind, name, delta, status) in enumerate(CHANGES)
    ]
    return {
        "seq": lambda: Seq(tw, "entries", entries),
        "list": lambda: entries,
        "tuple": lambda: tuple(entries),
        "list_subclass": lambda: List(tw, "entries", entries),
    }[container]()


for _func in ("rank_top_regressions", "rank_top_reductions"):
    for _odd, _container, _limit in [
        (True, "seq", "default"),
        (True, "list", "index"),
        (True, "tuple", "negative_index"),
        (True, "list_subclass", "none"),
        (True, "seq", "zero"),
        (True, "list", "float"),
        (False, "list", "default"),
        (False, "tuple", "index"),
        (False, "seq", "none"),
    ]:

        def _build(tw, mod, func=_func, odd=_odd, container=_container, limit=_limit):
            return Call(getattr(mod, func), (changes_input(tw, odd, container),), _LIMITS[limit](tw))

        scenario("_ranking", _func, f"{'odd' if _odd else 'plain'}-{_container}-limit_{_limit}")(_build)


@scenario("_ranking", "rank_top_regressions", "unorderable_kinds")
def _(tw, mod):
    entries = [
        Host(tw, "a", delta=Val(tw, "a.delta", 1), kind=None, name="a"),
        Host(tw, "b", delta=Val(tw, "b.delta", 1), kind=Text(tw, "b.kind", "x"), name="b"),
    ]
    return Call(mod.rank_top_regressions, (entries,))


ADDED = [
    # kind, name, status, current
    ("symbol", "big", "added", 4096),
    ("symbol", "edge", "added", 1024),
    ("symbol", "just_under", "added", 1023.9),
    ("symbol", "text", "added", "2048"),
    ("region", "RAM", "added", None),
    ("symbol", "changed", "changed", None),
    ("symbol", "aaa", "added", 4096),
    ("symbol", "neg", "added", -5),
]


def added_input(tw, odd, container):
    T, V = texts(tw, odd)
    entries = [
        Host(
            tw,
            f"a{i}",
            kind=T(f"a{i}.kind", kind),
            name=T(f"a{i}.name", name),
            status=T(f"a{i}.status", status),
            current=current if current is None else V(f"a{i}.current", current),
        )
        for i, (kind, name, status, current) in enumerate(ADDED)
    ]
    return {"seq": lambda: Seq(tw, "entries", entries), "list": lambda: entries, "tuple": lambda: tuple(entries)}[
        container
    ]()


for _odd, _container, _threshold in [
    (True, "seq", None),
    (True, "list", Val),
    (True, "tuple", 0),
    (True, "seq", 1000.5),
    (False, "list", None),
    (False, "tuple", Val),
    (True, "seq", "text"),
]:

    def _build(tw, mod, odd=_odd, container=_container, threshold=_threshold):
        kwargs = {}
        if threshold is Val:
            kwargs["min_size_bytes"] = Val(tw, "threshold", 1000)
        elif threshold is not None:
            kwargs["min_size_bytes"] = threshold
        return Call(mod.added_large_symbols, (added_input(tw, odd, container),), kwargs)

    scenario(
        "_ranking",
        "added_large_symbols",
        f"{'odd' if _odd else 'plain'}-{_container}-threshold_{getattr(_threshold, '__name__', _threshold)}",
    )(_build)


# ---------------------------------------------------------------------------
# placement


def counting_rule(tw, base):
    class Rule(base):
        def __getattribute__(self, name):
            if not (name.startswith("__") and name.endswith("__")):
                tw.tick(f"self.{name}")
            return super().__getattribute__(name)

    return Rule


RULES = [
    ("ReservedRegionViolationRule", "detect_reserved_region_violations"),
    ("UnexpectedSectionLocationRule", "detect_suspicious_section_placement"),
]

for _cls, _detector in RULES:
    for _odd in (True, False):

        def _build(tw, mod, cls=_cls, detector=_detector, odd=_odd):
            T, V = texts(tw, odd)
            known = [Host(tw, f"i{j}", id=V(f"i{j}.id", v)) for j, v in enumerate(["a", "b", ("t", 1), "a"])]
            found = [Host(tw, f"f{j}", id=V(f"f{j}.id", v)) for j, v in enumerate(["a", "c", "c", ("t", 1), "d", "b"])]
            model = Host(tw, "model")
            context = Host(tw, "context", report=Host(tw, "report", issues=seq(tw, "issues", known, odd)), model=model)

            def detect(m):
                assert m is model
                return seq(tw, "findings", found, odd)

            patches = {
                detector: counted(tw, "detector", detect),
                "RuleEvaluation": counted(tw, "RuleEvaluation", lambda **kw: ("RuleEvaluation", kw)),
            }
            klass = getattr(mod, cls)
            rule = counting_rule(tw, klass)() if odd else klass()
            return Call(klass.evaluate, (rule, context), patches=patches)

        scenario("placement", f"{_cls}.evaluate", "odd" if _odd else "plain")(_build)


@scenario("placement", "ReservedRegionViolationRule.evaluate", "unhashable_finding_id")
def _(tw, mod):
    context = Host(tw, "context", report=Host(tw, "report", issues=[Host(tw, "i0", id="a")]), model=None)
    found = [Host(tw, "f0", id=Val(tw, "f0.id", "z")), Host(tw, "f1", id=[1])]
    patches = {"detect_reserved_region_violations": counted(tw, "detector", lambda m: Seq(tw, "findings", found))}
    return Call(mod.ReservedRegionViolationRule.evaluate, (mod.ReservedRegionViolationRule(), context), patches=patches)


# ---------------------------------------------------------------------------
# text_summary


def summary_report(tw, odd, status="ok", cores_kind="list", top_kind="list", extras=True):
    T, V = texts(tw, odd)
    mapping = (lambda label, pairs: Table(tw, label, pairs)) if odd else (lambda label, pairs: dict(pairs))
    issue_counts = mapping("issue_counts", [("error", V("n.err", 1)), ("warning", V("n.warn", "2")), ("info", V("n.info", 2.9))])
    cores = [V("c0", "m7"), T("c1", "m4"), "m7", T("c3", "  "), 7, T("c5", " m4"), V("c6", "")]
    if cores_kind == "list":
        cores = List(tw, "cores", cores) if odd else cores
    elif cores_kind == "tuple":
        cores = tuple(cores)
    multicore = Dict(tw, "multicore", cores=cores) if odd else {"cores": cores}
    extra = mapping("extra", [("multicore", multicore)] if extras else [])
    util = mapping(
        "util",
        [
            (T("u0", "FLASH"), V("u0.v", 0.5)),
            (T("u1", "RAM"), V("u1.v", 0.25)),
            (T("u2", "DTCM"), V("u2.v", 0.5)),
            (T("u3", "ITCM"), V("u3.v", 1)),
            (T("u4", "BKP"), V("u4.v", 0)),
            (T("u5", "PSRAM"), V("u5.v", 1.5)),
            (T("u6", "QSPI"), V("u6.v", 0.125)),
        ]
        if extras
        else [],
    )
    summary = Host(
        tw,
        "summary",
        issue_counts=issue_counts,
        total_flash=V("total_flash", 65536),
        total_ram=V("total_ram", -3),
        extra=extra,
        utilization_by_region=util,
    )
    metadata = Host(tw, "metadata", target_name=T("target", "demo"), toolchain_detected=V("toolchain", 0))
    entry = lambda label, **kw: Dict(tw, label, kw) if odd else dict(kw)
    top = [
        entry("t0", kind=T("t0.kind", "symbol"), name=T("t0.name", "foo"), delta=V("t0.delta", 128)),
        "not a dict",
        entry("t2", kind="region", delta=V("t2.delta", -4)),
        entry("t3", kind="symbol", name="beyond", delta=1),
    ]
    if top_kind == "list":
        top = List(tw, "top", top) if odd else top
    elif top_kind == "tuple":
        top = tuple(top)
    regressions = [("flash_delta_bytes", V("flash_delta", 128)), ("top_regressions", top)]
    if status is not None:
        regressions.append(("status", T("status", status) if isinstance(status, str) else status))
    report = Host(tw, "report", summary=summary, metadata=metadata, regressions=mapping("regressions", regressions))
    return report


def summary_outputs(tw, odd):
    T, V = texts(tw, odd)
    pairs = [(T("o0", "json"), None), (T("o1", "csv"), T("o1.path", "out/r.csv")), (T("o2", "bin"), V("o2.path", 3))]
    return Table(tw, "outputs", pairs) if odd else dict(pairs)


for _name, _kw, _blocking in [
    ("odd", dict(odd=True), True),
    ("odd-stale", dict(odd=True, status="stale"), True),
    ("odd-no_status", dict(odd=True, status=None, cores_kind="tuple", top_kind="tuple"), False),
    ("odd-status_not_text", dict(odd=True, status=7), True),
    ("odd-empty", dict(odd=True, extras=False, top_kind="tuple"), False),
    ("plain", dict(odd=False), True),
    ("plain-stale", dict(odd=False, status="stale", extras=False), False),
]:

    def _build(tw, mod, kw=_kw, blocking=_blocking):
        report = summary_report(tw, **kw)
        odd = kw["odd"]
        kwargs = dict(blocking=Val(tw, "blocking", 5) if (odd and blocking) else blocking)
        if blocking:
            kwargs["output_paths"] = summary_outputs(tw, odd)
            kwargs["now"] = Host(tw, "now")
        return Call(mod.render_console_summary, (report,), kwargs)

    scenario("text_summary", "render_console_summary", _name)(_build)


@scenario("text_summary", "render_console_summary", "bad_issue_count")
def _(tw, mod):
    report = summary_report(tw, True)
    host_attrs(host_attrs(report)["summary"])["issue_counts"] = Table(tw, "issue_counts", [("warning", Text(tw, "w", "x"))])
    return Call(mod.render_console_summary, (report,), dict(blocking=False))


for _name, _pairs in [
    ("odd", "odd"),
    ("dict", "dict"),
    ("empty", "empty"),
    ("unorderable", "unorderable"),
]:

    def _build(tw, mod, kind=_pairs):
        if kind == "dict":
            # An exact dict (the shape a fast path takes) of counting keys and values.
            names = ["FLASH", "RAM", "DTCM", "ITCM", "BKP", "PSRAM", "QSPI"]
            values = [0.5, 0.25, 0.5, 1, 0, 1.5, 0.125]
            util = {Text(tw, f"u{i}", n): Val(tw, f"u{i}.v", v) for i, (n, v) in enumerate(zip(names, values))}
        elif kind == "empty":
            util = Table(tw, "util", [])
        elif kind == "unorderable":
            util = Table(tw, "util", [(Text(tw, "u0", "A"), Val(tw, "u0.v", 0.5)), (Text(tw, "u1", "B"), None)])
        else:
            util = host_attrs(host_attrs(summary_report(tw, True))["summary"])["utilization_by_region"]
        return Call(mod._top_regions, (util,))

    scenario("text_summary", "_top_regions", _name)(_build)


# ---------------------------------------------------------------------------
# table_export

# How often `report.metadata` is read for the comment line is left open.
_METADATA_OPEN = dropping(r"^report\.metadata$")


def csv_report(tw, odd, with_summary=True):
    T, V = texts(tw, odd)
    S = (lambda label, items: SizedSeq(tw, label, items)) if odd else (lambda label, items: list(items))
    cat = lambda label, value: Host(tw, label, value=T(f"{label}.value", value))
    regions = [
        Host(tw, "g0", name=T("g0.name", "FLASH"), size=V("g0.size", 1024), category=cat("g0.cat", "flash")),
        Host(tw, "g1", name=T("g1.name", "RAM"), size=V("g1.size", 0), category=cat("g1.cat", "ram")),
        Host(tw, "g2", name=T("g2.name", "NOUTIL"), size=None, category=cat("g2.cat", "other")),
    ]
    sections = [
        Host(tw, "s0", name=T("s0.name", ".text"), size=V("s0.size", 4), execution_region=T("s0.exec", "FLASH"), load_region=T("s0.load", "")),
        Host(tw, "s1", name=T("s1.name", ".bss"), size=None, execution_region=None, load_region=T("s1.load", "RAM")),
    ]
    components = [
        Host(tw, "c0", name=T("c0.name", "libm.a"), total_flash=V("c0.flash", 10), total_ram=V("c0.ram", 0), symbols=S("c0.symbols", [1, 2, 3])),
    ]
    issues = [
        Host(
            tw,
            "i0",
            id=V("i0.id", 7),
            severity=cat("i0.sev", "error"),
            category=cat("i0.cat", "placement"),
            title=T("i0.title", 'a, "quoted"'),
            description=T("i0.desc", "line\nbreak"),
        ),
        Host(tw, "i1", id=T("i1.id", "x"), severity=cat("i1.sev", "info"), category=cat("i1.cat", "budget"), title=None, description=V("i1.desc", 2.5)),
    ]
    util = Table(tw, "util", [("FLASH", V("util.flash", 0.5)), ("RAM", 1)]) if odd else {"FLASH": 0.5, "RAM": 1}
    attrs = dict(
        metadata=Host(tw, "metadata", tool_version=V("tool_version", "1.2"), schema_version=T("schema", "3"), analysis_timestamp=V("time", 1700000000.5)),
        regions=Seq(tw, "regions", regions) if odd else regions,
        sections=Seq(tw, "sections", sections) if odd else sections,
        components=Seq(tw, "components", components) if odd else components,
        issues=Seq(tw, "issues", issues) if odd else issues,
    )
    if with_summary:
        attrs["summary"] = Host(tw, "summary", utilization_by_region=util)
    else:
        attrs["regions"] = []
    return Host(tw, "report", **attrs)


def counting_io_csv(tw):
    def string_io():
        buffer = io.StringIO()
        return Host(tw, "buffer", write=counted(tw, "buffer.write", buffer.write), getvalue=counted(tw, "buffer.getvalue", buffer.getvalue))

    def writer(buffer):
        w = csv.writer(buffer)
        return Host(tw, "writer", writerow=counted(tw, "writerow", w.writerow))

    return {
        "io": Host(tw, "io", StringIO=counted(tw, "StringIO", string_io)),
        "csv": Host(tw, "csv", writer=counted(tw, "csv.writer", writer)),
    }


for _name, _odd, _fake_modules, _summary in [
    ("odd", True, False, True),
    ("odd-io_csv", True, True, True),
    ("odd-no_summary_no_regions", True, False, False),
    ("plain", False, False, True),
    ("plain-io_csv", False, True, True),
]:

    def _build(tw, mod, odd=_odd, fake_modules=_fake_modules, with_summary=_summary):
        patches = counting_io_csv(tw) if fake_modules else {}
        return Call(mod.render_csv_report, (csv_report(tw, odd, with_summary),), patches=patches)

    scenario("table_export", "render_csv_report", _name, open_ops=_METADATA_OPEN)(_build)


@scenario("table_export", "render_csv_report", "bad_utilization", open_ops=_METADATA_OPEN)
def _(tw, mod):
    report = csv_report(tw, True)
    host_attrs(host_attrs(report)["summary"])["utilization_by_region"] = Table(tw, "util", [("RAM", Text(tw, "u", "x"))])
    return Call(mod.render_csv_report, (report,))


for _name, _odd, _fake_render in [("odd", True, False), ("odd-render_rebound", True, True), ("plain", False, False)]:

    def _build(tw, mod, odd=_odd, fake_render=_fake_render):
        written = []

        def write_text(text, **kwargs):
            written.append((text, kwargs))

        path = Host(tw, "path", write_text=counted(tw, "path.write_text", write_text))
        patches = {"ensure_parent_dir": counted(tw, "ensure_parent_dir", lambda p: Host(tw, "parent"))}
        if fake_render:
            patches["render_csv_report"] = counted(tw, "render", lambda report: Text(tw, "document", "a,b\r\n"))
        return Call(mod.write_csv_report, (path, csv_report(tw, odd)), patches=patches, captured=written)

    scenario("table_export", "write_csv_report", _name, open_ops=_METADATA_OPEN)(_build)
