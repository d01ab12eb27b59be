"""Differential tests: random host objects go through each native module and
through its pure-Python model (tests/reference/). Results, raised exception
types and the log of attribute reads and host calls must be the same."""

import contextlib
import dataclasses
import importlib
import inspect
import io
import itertools
import math
import os
from collections.abc import Mapping
from fractions import Fraction
from pathlib import PurePosixPath

import pytest
from core_modules import CORE_MODULES
from recording import Recorder
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from quellmark.diff import model as diff_model
from quellmark.domain import MemoryRegionCategory


MODELS = {dotted: importlib.import_module(f"reference.{short}") for short, dotted in CORE_MODULES.items()}

# QUELLMARK_DIFF_EXAMPLES raises the example count for a deeper run.
SETTINGS = settings(
    max_examples=int(os.environ.get("QUELLMARK_DIFF_EXAMPLES", "250")),
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


def pair(dotted):
    """(native module, model module); skips while the native one is not built."""
    try:
        native = importlib.import_module(dotted)
    except ModuleNotFoundError:
        pytest.skip(f"{dotted} is not built")
    return native, MODELS[dotted]


# --- traced host objects -----------------------------------------------------
#
# Strategies draw plain shapes; every run builds fresh objects from them (so a
# generator is new for each side). Traced objects append every attribute read
# and mapping call to LOG, which both sides must produce identically.

LOG = []
ABSENT = object()  # an attribute the object does not have


@dataclasses.dataclass(frozen=True)
class O:
    attrs: tuple  # ((name, shape), ...)


@dataclasses.dataclass(frozen=True)
class Seq:
    kind: str  # list, tuple, gen, iterable, listsub
    items: tuple


@dataclasses.dataclass(frozen=True)
class Map:
    kind: str  # dict, dictsub, traced
    pairs: tuple


BAD_ITEM = ("bad", "item", "triple")  # an items() element that is no pair


def Obj(tag, attrs):
    return Recorder(LOG, tag, **attrs)


class TracedMap(Mapping):
    """A mapping that is no dict; logs get() and items()."""

    def __init__(self, tag, pairs):
        self._tag = tag
        self._pairs = pairs
        self._data = {}
        for item in pairs:
            if item is not BAD_ITEM:
                self._data[item[0]] = item[1]

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)

    def get(self, key, default=None):
        LOG.append((self._tag, "get", canon(key), canon(default)))
        return self._data.get(key, default)

    def items(self):
        LOG.append((self._tag, "items"))
        return list(self._pairs)

    def __repr__(self):
        return f"TracedMap#{self._tag}"


class DictSub(dict):
    """A dict subclass with its own items(): not walked in place."""

    def items(self):
        LOG.append(("DictSub.items", len(self)))
        return list(super().items())


class ListSub(list):
    """A list subclass with its own iterator: not walked by index."""

    def __iter__(self):
        LOG.append(("ListSub.iter", len(self)))
        return super().__iter__()


class Iterable:
    def __init__(self, items):
        self._items = items

    def __iter__(self):
        LOG.append(("iter", len(self._items)))
        return iter(self._items)


class MyInt(int):
    def __repr__(self):
        return f"MyInt({int(self)})"


class MyFloat(float):
    def __repr__(self):
        return f"MyFloat({float(self)!r})"


class MyStr(str):
    def __repr__(self):
        return f"MyStr({str(self)!r})"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value})"


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return f"FloatLike({self.value!r})"


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value

    def __repr__(self):
        return f"IntLike({self.value!r})"


class EqAll:
    """Equal to everything; hashable."""

    def __eq__(self, other):
        return True

    def __hash__(self):
        return 1

    def __repr__(self):
        return "EqAll()"


class NeverEq:
    """Unequal to everything, itself included: `==` has no identity shortcut."""

    def __eq__(self, other):
        return False

    def __hash__(self):
        return 2

    def __repr__(self):
        return "NeverEq()"


NEVER = NeverEq()


class StrNeverEq(str):
    def __eq__(self, other):
        return False

    __hash__ = str.__hash__

    def __repr__(self):
        return f"StrNeverEq({str(self)!r})"


class Lower:
    """Not a str, but has lower()."""

    def __init__(self, result):
        self.result = result

    def lower(self):
        return self.result

    def __repr__(self):
        return f"Lower({self.result!r})"


class Text:
    """An object whose str() and format() text is fixed."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    def __format__(self, fmt):
        return f"<{self.text}|{fmt}>"

    def __repr__(self):
        return f"Text({self.text!r})"


def build(shape, tags):
    if isinstance(shape, O):
        tag = next(tags)
        return Obj(tag, {name: build(value, tags) for name, value in shape.attrs if value is not ABSENT})
    if isinstance(shape, Seq):
        items = [build(item, tags) for item in shape.items]
        if shape.kind == "list":
            return items
        if shape.kind == "tuple":
            return tuple(items)
        if shape.kind == "gen":
            return (item for item in items)
        if shape.kind == "iterable":
            return Iterable(items)
        return ListSub(items)
    if isinstance(shape, Map):
        pairs = [item if item is BAD_ITEM else (build(item[0], tags), build(item[1], tags)) for item in shape.pairs]
        if shape.kind == "traced":
            return TracedMap(next(tags), pairs)
        pairs = [item for item in pairs if item is not BAD_ITEM]
        return dict(pairs) if shape.kind == "dict" else DictSub(pairs)
    return shape


def canon(value):
    """A comparable, type-aware picture of a result (records by field values)."""
    kind = type(value)
    if isinstance(value, (Recorder, TracedMap)):
        return (kind.__name__, value._tag)
    if kind is float:
        return ("float", repr(value))
    if kind in (int, str, bool, bytes, type(None)):
        return (kind.__name__, value)
    if kind in (list, tuple, ListSub):
        return (kind.__name__, tuple(canon(item) for item in value))
    if kind in (set, frozenset):
        return (kind.__name__, frozenset(canon(item) for item in value))
    if kind in (dict, DictSub):
        return (kind.__name__, tuple((canon(k), canon(v)) for k, v in value.items()))
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return (kind.__name__, tuple((f.name, canon(getattr(value, f.name))) for f in dataclasses.fields(value)))
    return (kind.__name__, repr(value))


def outcome(fn, shape_args, shape_kwargs, after=None):
    """Run fn on freshly built arguments: (result or exception type, log)."""
    LOG.clear()
    tags = itertools.count()
    args = [build(a, tags) for a in shape_args]
    kwargs = {k: build(v, tags) for k, v in shape_kwargs.items()}
    try:
        result = fn(*args, **kwargs)
    except Exception as exc:  # the exception type is what is compared
        got = ("raised", type(exc))
    else:
        got = ("returned", canon(result))
        if after is not None:
            after(result)
    return got, list(LOG)


def assert_same(native_fn, model_fn, args=(), kwargs=None, after=None):
    kwargs = kwargs or {}
    native = outcome(native_fn, args, kwargs, after)
    model = outcome(model_fn, args, kwargs, after)
    assert native[0] == model[0], "result differs"
    assert native[1] == model[1], "reads or calls differ"
    return model[0]


@contextlib.contextmanager
def rebound(modules, **names):
    """Rebind module attributes in every given module, then restore them."""
    saved = [(m, {k: getattr(m, k) for k in names}) for m in modules]
    try:
        for module in modules:
            for key, value in names.items():
                setattr(module, key, value)
        yield
    finally:
        for module, values in saved:
            for key, value in values.items():
                setattr(module, key, value)


# --- common strategies -------------------------------------------------------


ODD = st.shared(st.booleans(), key="odd")  # one draw per example


def sometimes(strategy, rare, weight=8):
    """In about half of the examples only `strategy`; in the other half `rare`
    once in `weight` draws (odd types, failing values, missing attributes)."""
    return ODD.flatmap(
        lambda odd: st.integers(0, weight - 1).flatmap(lambda i: rare if i == 0 else strategy) if odd else strategy
    )


def seq_of(items, kinds=("list", "tuple", "gen", "iterable", "listsub"), max_size=8):
    return st.builds(Seq, st.sampled_from(kinds), st.lists(items, max_size=max_size).map(tuple))


def obj(**fields):
    """O shape with the fields in this order; each may be missing now and then."""
    names = list(fields)
    return st.tuples(*[sometimes(fields[n], st.just(ABSENT), 30) for n in names]).map(
        lambda values: O(tuple(zip(names, values)))
    )


def present(key, values, weight=5):
    """A (key, value) pair, left out now and then."""
    return st.integers(0, weight - 1).flatmap(lambda i: st.just(None) if i == 0 else st.tuples(st.just(key), values))


def pairs_of(*items):
    return st.tuples(*items).map(lambda found: tuple(p for p in found if p is not None))


def traced_or_dict(pairs, kinds=("dict", "dictsub", "traced")):
    return st.builds(Map, st.sampled_from(kinds), pairs.map(tuple))


odd_ints = st.one_of(
    st.integers(-5, 5000),
    st.sampled_from([0, -1, 1, 2**64, -(2**70), 10**30]),
    st.booleans(),
    st.integers(-5, 5000).map(MyInt),
)
limits = st.one_of(
    st.just(ABSENT),
    st.none(),
    st.integers(-40, 40),
    st.booleans(),
    st.integers(-5, 40).map(Index),
    st.sampled_from([2.0, "3", MyInt(2)]),
)


def limit_kwargs(limit, key="limit"):
    return {} if limit is ABSENT else {key: limit}


# --- size attribution --------------------------------------------------------

TOKENS = ["data", "sdata", "tdata", "ramfunc", "ramcode", "bss", "sbss", "tbss", "noinit", "noload", "stack",
          "heap", "common", "zeroinit", "rodata", "text", "rel", "ro", "init", "array", "init_array",
          "fini_array", "preinit_array", "sdata2", "ram2", "DATA", "Bss", "Init_Array", "RamFunc", "str1",
          "00100", "\u00df", "\u01c5", "\u212a", "\u0130nit_array", "\uff24\uff21\uff34\uff21", "donn\u00e9es"]
SEPARATORS = [".", "_", "-", "$", " ", "..", "__", "\u00e9", "/", ""]
SECTION_NAMES = [".text", ".text.fast", ".rodata", ".rodata.str1.1", ".data", ".data.rel.ro", ".data.rodata.str1",
                 ".sdata", ".sdata2", ".tdata", ".ramfunc", ".ramcode", ".bss", ".sbss", ".tbss", ".noinit",
                 ".noload", ".stack", ".heap", "COMMON", ".zeroinit", ".init_array", ".preinit_array",
                 ".fini_array.00100", ".bss.init_array_x", ".DATA", "", "...", "_-$ ", "\u0130nit_array"]
REGION_NAMES = ["FLASH", "RAM", "ram", "RAM_2", "RAM2", "SRAM", "SRAM1", "DTCM_RAM", "ITCM", "xram", "RAM-D1",
                "Retention", "flash", "", "QSPI", "PSRAM", "dmem", "Ram", "\uff32\uff21\uff2d", "R\u00c4M", "TCM"]

composed_names = st.tuples(
    st.sampled_from(["", "."]),
    st.lists(st.sampled_from(TOKENS), max_size=4),
    st.sampled_from(SEPARATORS),
).map(lambda t: t[0] + t[2].join(t[1]))
section_names = st.one_of(st.sampled_from(SECTION_NAMES), composed_names, st.text(max_size=12))
region_names = st.one_of(st.sampled_from(REGION_NAMES), st.text(max_size=6))
region_refs = sometimes(
    st.one_of(st.none(), st.just(""), st.sampled_from(REGION_NAMES)),
    st.sampled_from([0, 5, ("RAM",), MyStr("RAM"), Lower("ram")]),
)
categories = sometimes(
    st.sampled_from(list(MemoryRegionCategory)),
    st.sampled_from([None, "ram", MemoryRegionCategory.RAM.value, EqAll(), NEVER]),
    5,
)
section_shapes = obj(
    name=sometimes(section_names, st.sampled_from([None, MyStr(".data"), Lower(".data"), Lower(b".data")]), 20),
    size=sometimes(odd_ints, st.sampled_from([None, 1.5, float("nan"), "5"]), 25),
    load_region=region_refs,
    execution_region=region_refs,
)
region_shapes = obj(name=region_names, category=categories)
model_shapes = obj(memory_regions=seq_of(region_shapes), sections=seq_of(section_shapes, max_size=12))

# Rebindings a host might make; the module must follow them on the next call.
SA_REBINDS = {
    "none": {},
    "ram_tokens": {"_RAM_REGION_HINT_TOKENS": frozenset({"flash", "qspi"})},
    "data_tokens": {"_INITIALIZED_RAM_DATA_HINT_TOKENS": frozenset({"text", "rodata"})},
    "uninit_tokens": {"_UNINITIALIZED_SECTION_HINT_TOKENS": frozenset()},
    "categories": {"MemoryRegionCategory": type("Cat", (), {
        "FLASH": MemoryRegionCategory.RAM, "EXTERNAL_FLASH": None, "RAM": MemoryRegionCategory.FLASH,
        "TCM": MemoryRegionCategory.OTHER, "RETENTION": MemoryRegionCategory.TCM, "EXTERNAL_RAM": "ram"})},
    "never_equal": {"MemoryRegionCategory": type("Cat", (), {
        "FLASH": NEVER, "EXTERNAL_FLASH": NEVER, "RAM": NEVER, "TCM": NEVER, "RETENTION": NEVER,
        "EXTERNAL_RAM": MemoryRegionCategory.RAM})},
}


@contextlib.contextmanager
def sa_rebound(native, model, which):
    names = dict(SA_REBINDS[which])
    with contextlib.ExitStack() as stack:
        for module in (native, model):
            stack.enter_context(rebound([module], **names))
        yield


@contextlib.contextmanager
def traced_tokens(native, model):
    """Replace _identifier_tokens with a logging wrapper around each side's own."""
    with contextlib.ExitStack() as stack:
        for module in (native, model):
            original = module._identifier_tokens

            def wrapper(value, _original=original):
                LOG.append(("tokens", canon(value)))
                return _original(value)

            stack.enter_context(rebound([module], _identifier_tokens=wrapper))
        yield


@SETTINGS
@given(value=st.one_of(section_names, region_names, st.text(),
                       st.sampled_from([Lower("A.B"), Lower(b"a.b"), Lower(MyStr("x_y")), Lower(5), 5, None])))
def test_identifier_tokens(value):
    native, model = pair("quellmark.analysis.size_attribution")
    assert_same(native._identifier_tokens, model._identifier_tokens, (value,))


@SETTINGS
@given(section=section_shapes, which=st.sampled_from(sorted(SA_REBINDS)), trace=st.booleans())
def test_is_initialized_ram_section(section, which, trace):
    native, model = pair("quellmark.analysis.size_attribution")
    with sa_rebound(native, model, which), (traced_tokens(native, model) if trace else contextlib.nullcontext()):
        assert_same(native._is_initialized_ram_section, model._is_initialized_ram_section, (section,))


@SETTINGS
@given(model_shape=model_shapes, which=st.sampled_from(sorted(SA_REBINDS)))
def test_compute_flash_ram_attribution(model_shape, which):
    native, model = pair("quellmark.analysis.size_attribution")
    with sa_rebound(native, model, which):
        assert_same(native.compute_flash_ram_attribution, model.compute_flash_ram_attribution, (model_shape,))


def _same_total_object(cost):
    assert cost.initialized_ram_bytes is cost.estimated_flash_init_payload_bytes


@SETTINGS
@given(model_shape=model_shapes, which=st.sampled_from(sorted(SA_REBINDS)), trace=st.booleans())
def test_compute_initialized_ram_cost(model_shape, which, trace):
    native, model = pair("quellmark.analysis.size_attribution")
    with sa_rebound(native, model, which), (traced_tokens(native, model) if trace else contextlib.nullcontext()):
        assert_same(native.compute_initialized_ram_cost, model.compute_initialized_ram_cost, (model_shape,),
                    after=_same_total_object)


symbol_names = sometimes(st.sampled_from(["alpha", "beta", "Beta", "main", "\u00e9t\u00e9", "", "a" * 3]),
                         st.sampled_from([None, 5, MyStr("beta")]), 25)
archives = sometimes(st.sampled_from([None, "", "libm.a", "libc.a", "lib/libfoo.a", "libm.a "]),
                     st.sampled_from([0, 7, ("t",), ["unhashable"]]), 25)
object_files = sometimes(st.sampled_from([None, "", "main.o", "src/a.o", "libm.a", "unknown_object"]),
                         st.sampled_from([0, 9, ["unhashable"]]), 25)
symbol_shapes = obj(
    name=symbol_names,
    size=sometimes(st.one_of(st.sampled_from([0, 8, 16, 64, 64, 1024]), odd_ints),
                   st.sampled_from([None, 1.5, float("nan"), "5"]), 25),
    archive=archives,
    object_file=object_files,
)


@SETTINGS
@given(symbols=seq_of(symbol_shapes, max_size=12), limit=limits)
def test_top_symbols_by_size(symbols, limit):
    native, model = pair("quellmark.analysis.size_attribution")
    assert_same(native.top_symbols_by_size, model.top_symbols_by_size, (symbols,), limit_kwargs(limit))


@SETTINGS
@given(symbols=seq_of(symbol_shapes, max_size=12), limit=limits)
def test_top_object_archive_contributors(symbols, limit):
    native, model = pair("quellmark.analysis.size_attribution")
    assert_same(native.top_object_archive_contributors, model.top_object_archive_contributors, (symbols,),
                limit_kwargs(limit))


def test_record_types_match():
    native, model = pair("quellmark.analysis.size_attribution")
    for name in ("ItemSize", "FlashRamAttribution", "InitializedRamCost"):
        ours, theirs = getattr(native, name), getattr(model, name)
        assert theirs.__annotations__ == ours.__annotations__
        assert theirs.__slots__ == ours.__slots__ and theirs.__mro__[1:] == ours.__mro__[1:] == (object,)
        assert ours.__module__ == "quellmark.analysis.size_attribution" and ours.__qualname__ == name
        values = [f"v{i}" for i in range(len(ours.__annotations__))]
        assert repr(ours(*values)) == repr(theirs(*values))
        assert ours(*values) == ours(*values) and ours(*values) != theirs(*values)
        assert ours.__hash__ is None
    for name in ("_INITIALIZED_RAM_DATA_HINT_TOKENS", "_UNINITIALIZED_SECTION_HINT_TOKENS", "_RAM_REGION_HINT_TOKENS"):
        assert type(getattr(native, name)) is frozenset and getattr(native, name) == getattr(model, name)


# --- utilisation delta -------------------------------------------------------

raw_utilisations = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-3, 300),
    st.sampled_from([10**400, True, False, None, "12.5", " 3 ", "50%", "abc", "1_000", "nan", "-inf", "",
                     {"value": 3}, {"utilization": "x"}, MyInt(4), MyFloat(0.5), [1]]),
)
table_names = st.one_of(st.sampled_from(["RAM", "ram", "Ram", "FLASH", "DTCM", "", " RAM", "R\u00c4M"]),
                        st.text(max_size=4))
utilisation_tables = sometimes(
    traced_or_dict(st.lists(st.tuples(table_names, raw_utilisations), max_size=6)),
    st.one_of(st.none(), st.just(3), st.just([("RAM", 1)]),
              traced_or_dict(st.lists(st.one_of(st.just(BAD_ITEM), st.tuples(table_names, raw_utilisations)),
                                      max_size=3), kinds=("traced",))),
    6,
)
summaries = sometimes(
    traced_or_dict(st.lists(st.tuples(st.sampled_from(["utilization_by_region", "other"]), utilisation_tables),
                            max_size=2)),
    st.sampled_from([None, 0, "summary", ()]),
    6,
)
payloads = sometimes(
    traced_or_dict(st.lists(st.tuples(st.sampled_from(["summary", "x"]), summaries), max_size=2)),
    st.sampled_from([None, 5]),
    12,
)


def as_mapping_traced(value):
    LOG.append(("as_mapping", canon(value)))
    return diff_model.as_mapping(value)


def extract_number_raw(value, *, default):
    LOG.append(("extract_number", canon(value), canon(default)))
    return value


def compare_recorder(*args, **kwargs):
    LOG.append(("compare", canon(args), canon(kwargs)))
    return ("compared", len(LOG))


floatables = st.one_of(
    st.floats(),
    st.integers(-(2**70), 2**70),
    st.sampled_from([10**400, True, MyInt(3), MyFloat(1.5), "12.5", " 1_0 ", "1__0", "inf", "nAn", "-Infinity",
                     "abc", "", b"12", bytearray(b" 3 "), FloatLike(2.5), FloatLike("x"), Index(7), None, "\u0661"]),
)


@SETTINGS
@given(current=payloads, baseline=payloads, by_keyword=st.booleans(), host_helpers=st.booleans())
def test_utilization_delta(current, baseline, by_keyword, host_helpers):
    native, model = pair("quellmark.diff.utilization_delta")
    args, kwargs = ((), {"baseline_payload": baseline, "current_payload": current}) if by_keyword else (
        (current, baseline), {})
    names = {"as_mapping": as_mapping_traced, "compare_named_numeric_values": compare_recorder}
    if not host_helpers:
        names["extract_number"] = extract_number_raw
    with rebound([native, model], **names):
        assert_same(native.utilization_delta, model.utilization_delta, args, kwargs)


@SETTINGS
@given(current=payloads, baseline=payloads)
def test_utilization_delta_with_host_diff_model(current, baseline):
    native, model = pair("quellmark.diff.utilization_delta")
    assert_same(native.utilization_delta, model.utilization_delta, (current, baseline))


@SETTINGS
@given(values=st.lists(st.tuples(table_names, floatables), max_size=6))
def test_utilization_delta_float_conversion(values):
    native, model = pair("quellmark.diff.utilization_delta")
    payload = Map("dict", (("summary", Map("dict", (("utilization_by_region", Map("dict", tuple(values))),))),))
    with rebound([native, model], extract_number=extract_number_raw, compare_named_numeric_values=compare_recorder):
        assert_same(native.utilization_delta, model.utilization_delta, (payload, payload))


# --- ranking -----------------------------------------------------------------

deltas = sometimes(
    st.one_of(
        st.integers(-5, 5),
        st.floats(allow_nan=True, allow_infinity=True),
        st.sampled_from([0, -0.0, True, False, " 250 ", "1_000", "-3.5e2", "nan", b"12", bytearray(b"-4"), MyInt(3),
                         MyFloat(-2.0), FloatLike(1.0), Index(2), "\u0663"]),
    ),
    st.sampled_from([10**400, "abc", "", None, FloatLike("x"), "1__0"]),
    10,
)
currents = sometimes(
    st.one_of(
        st.integers(1000, 1050),
        st.floats(1020, 1030),
        st.sampled_from([2048, 0, -5, 1023.9, "2048", " 1_024 ", True, MyInt(4096), b"2048", IntLike(1500),
                         "\u0661\u0660\u0662\u0664"]),
    ),
    st.sampled_from(["1e3", None, float("nan"), float("inf"), IntLike("x")]),
    10,
)
entry_shapes = obj(
    kind=sometimes(st.sampled_from(["symbol", "region", "section", "Symbol"]),
                   st.sampled_from([3, None, MyStr("symbol"), StrNeverEq("symbol"), EqAll()]), 20),
    name=sometimes(st.sampled_from(["a", "b", "foo", "Foo", "\u00e9", ""]), st.sampled_from([None, 5]), 20),
    status=st.sampled_from(["added", "changed", "removed", "unchanged", "Added"]),
    delta=deltas,
    delta_pct=st.sampled_from([None, 1.5, float("nan"), "x"]),
    current=currents,
)
entry_lists = sometimes(seq_of(entry_shapes, max_size=14), st.sampled_from([None, 5]), 30)
thresholds = sometimes(
    st.one_of(st.just(ABSENT), st.integers(-1, 2100), st.sampled_from([0, 1024.5, 1023.0, MyInt(1024)])),
    st.sampled_from([None, "x", Index(1024)]),
    4,
)


@SETTINGS
@given(entries=entry_lists, limit=limits, which=st.sampled_from(["rank_top_regressions", "rank_top_reductions"]))
def test_rank_top(entries, limit, which):
    native, model = pair("quellmark.diff.render_helpers._ranking")
    assert_same(getattr(native, which), getattr(model, which), (entries,), limit_kwargs(limit))


@SETTINGS
@given(entries=entry_lists, threshold=thresholds)
def test_added_large_symbols(entries, threshold):
    native, model = pair("quellmark.diff.render_helpers._ranking")
    assert_same(native.added_large_symbols, model.added_large_symbols, (entries,),
                limit_kwargs(threshold, "min_size_bytes"))


# --- placement ---------------------------------------------------------------

issue_ids = sometimes(st.sampled_from(["a", "b", "c", "reserved_region_violation:.data:RES", 1, 1.0, True, ("t", 1),
                                       None, frozenset({"a"})]),
                      st.just(["unhashable"]), 30)
issue_shapes = obj(id=issue_ids)
context_shapes = obj(report=obj(issues=seq_of(issue_shapes)), model=st.sampled_from(["model", None, 7]))
RULES = ["ReservedRegionViolationRule", "UnexpectedSectionLocationRule"]
DETECTORS = {"ReservedRegionViolationRule": "detect_reserved_region_violations",
             "UnexpectedSectionLocationRule": "detect_suspicious_section_placement"}


def evaluation_recorder(*args, **kwargs):
    LOG.append(("RuleEvaluation", canon(args), canon(kwargs)))
    return ("evaluation", len(LOG))


def call_evaluate(cls, style):
    """A callable that runs evaluate in the given calling style."""

    def run(context):
        if style == "instance":
            return cls().evaluate(context)
        if style == "class":
            return cls.evaluate(cls(), context=context)
        if style == "keywords":
            return cls.evaluate(self=cls(), context=context)
        if style == "subclass":
            return type("Sub", (cls,), {"rule_id": "custom"})().evaluate(context)
        rule = cls()
        rule.rule_id = MyStr("instance")
        return rule.evaluate(context)

    return run


@SETTINGS
@given(rule=st.sampled_from(RULES), context=context_shapes, findings=seq_of(issue_shapes),
       style=st.sampled_from(["instance", "class", "keywords", "subclass", "attribute"]),
       record=st.booleans())
def test_placement_rules(rule, context, findings, style, record):
    native, model = pair("quellmark.rules.evaluators.placement")

    def detector(model_arg):
        LOG.append(("detector", canon(model_arg)))
        return build(findings, itertools.count(1000))

    names = {DETECTORS[rule]: detector}
    if record:
        names["RuleEvaluation"] = evaluation_recorder
    with rebound([native, model], **names):
        assert_same(call_evaluate(getattr(native, rule), style), call_evaluate(getattr(model, rule), style),
                    (context,))


build_models = obj(memory_regions=seq_of(region_shapes, kinds=("list",)),
                   sections=seq_of(section_shapes, kinds=("list",), max_size=10))


@SETTINGS
@given(rule=st.sampled_from(RULES), model_shape=build_models, known=st.lists(st.sampled_from(
    ["unmapped_region:.data", "unexpected_section_location:.data", "reserved_region_violation:.data:RAM"]),
    max_size=3))
def test_placement_rules_with_host_detectors(rule, model_shape, known):
    native, model = pair("quellmark.rules.evaluators.placement")
    context = O((("report", O((("issues", Seq("list", tuple(O((("id", k),)) for k in known))),))),
                 ("model", model_shape)))
    assert_same(call_evaluate(getattr(native, rule), "instance"), call_evaluate(getattr(model, rule), "instance"),
                (context,))


def test_rule_classes_match():
    native, model = pair("quellmark.rules.evaluators.placement")
    for name in RULES:
        ours, theirs = getattr(native, name), getattr(model, name)
        assert (ours.rule_id, ours.description) == (theirs.rule_id, theirs.description)
        assert ours.__mro__[1:] == (object,) and ours.__doc__ is None
        assert (ours.__module__, ours.__qualname__) == ("quellmark.rules.evaluators.placement", name)
        assert ours.evaluate.__qualname__ == f"{name}.evaluate"
        assert ours.evaluate.__annotations__ == theirs.evaluate.__annotations__


# --- console summary ---------------------------------------------------------

printables = st.one_of(
    st.sampled_from([None, "", "demo", 0, 5, -3, 1.5, float("nan"), "t\u00e9st", True, Text("x"), MyStr("s")]),
    st.integers(-(10**20), 10**20),
    st.text(max_size=5),
)
counts = st.one_of(st.integers(-3, 10), st.sampled_from([True, False, 2.9, -1.5, "3", " 4 ", "1_0", MyInt(2)]))
issue_count_maps = sometimes(
    traced_or_dict(st.lists(st.tuples(st.sampled_from(["error", "warning", "info", "fatal"]),
                                      sometimes(counts, st.sampled_from([None, "x", float("inf")]), 30)),
                            max_size=4)),
    st.none(),
    40,
)
utilisation_values = sometimes(
    st.one_of(st.floats(0, 2), st.sampled_from([0, 1, 0.5, 0.25, 2, -0.001, 0.0005, 0.00049999, 0.9995])),
    st.sampled_from([float("nan"), float("inf"), 10**400, "a", None, Fraction(1, 3), MyInt(1), MyFloat(0.125)]),
    20,
)
region_pairs = st.tuples(sometimes(table_names, st.sampled_from([1, None]), 30), utilisation_values)
region_tables = sometimes(
    traced_or_dict(st.lists(region_pairs, max_size=8)),
    st.one_of(st.none(), traced_or_dict(st.lists(sometimes(region_pairs, st.just(BAD_ITEM), 3), max_size=4),
                                        kinds=("traced",))),
    20,
)
core_values = st.one_of(st.sampled_from(["m7", "m4", "a", "b", " a", "  ", "", "\t", 7, None, "c\u00f6re", 0.5,
                                         Text(" "), Text("z"), MyStr("m4")]), st.text(max_size=3))
core_lists = sometimes(seq_of(core_values, kinds=("list", "listsub")),
                       st.one_of(seq_of(core_values, kinds=("tuple",)), st.sampled_from([None, "m4", 3])), 4)
multicore_values = sometimes(
    st.builds(Map, st.sampled_from(["dict", "dictsub"]), pairs_of(present("cores", core_lists), present("n", counts))),
    st.one_of(traced_or_dict(st.lists(st.tuples(st.just("cores"), core_lists), max_size=1), kinds=("traced",)),
              st.sampled_from([None, [], "x"])),
    4,
)
extras = sometimes(
    st.builds(Map, st.sampled_from(["dict", "dictsub", "traced"]),
              pairs_of(present("multicore", multicore_values, 4), present("other", printables))),
    st.none(),
    40,
)
top_entries = sometimes(
    traced_or_dict(st.lists(st.tuples(st.sampled_from(["kind", "name", "delta", "other"]), printables), max_size=4),
                   kinds=("dict", "dict", "dictsub", "traced")),
    st.sampled_from([None, 1, ("symbol", "x", 1)]),
    3,
)


regression_maps = sometimes(
    st.builds(Map, st.sampled_from(["dict", "dict", "dictsub", "traced"]), pairs_of(
        present("status", sometimes(st.sampled_from(["ok", "ok", "ok", "OK", "fail", ""]),
                                    st.sampled_from([None, 1, MyStr("ok"), StrNeverEq("ok"), b"ok"]), 3)),
        present("flash_delta_bytes", printables),
        present("ram_delta_bytes", printables),
        present("top_regressions", sometimes(seq_of(top_entries, kinds=("list", "list", "listsub")),
                                             st.one_of(seq_of(top_entries, kinds=("tuple",)), st.none()), 4)),
        present("other", printables),
    )),
    st.none(),
    40,
)
output_path_maps = st.one_of(
    st.none(),
    traced_or_dict(st.lists(st.tuples(st.sampled_from(["csv", "json", "html", "", "\u00e9"]),
                                      st.sampled_from([None, "out/report.csv", PurePosixPath("a/b.json"), "", 0])),
                            max_size=4)),
    st.sampled_from([{}, {1: "a", "b": "c"}, [("a", "b")], 0, "x"]),
    traced_or_dict(st.lists(st.one_of(st.just(BAD_ITEM), st.tuples(st.sampled_from(["csv", "json"]), st.just("p"))),
                            max_size=3), kinds=("traced",)),
)
report_shapes = obj(
    summary=obj(total_flash=printables, total_ram=printables, issue_counts=issue_count_maps,
                utilization_by_region=region_tables, extra=extras),
    metadata=obj(target_name=printables, toolchain_detected=printables),
    regressions=regression_maps,
)


@SETTINGS
@given(report=report_shapes, blocking=st.sampled_from([True, False, None, 0, 5, [], [0], ""]),
       output_paths=sometimes(output_path_maps, st.just(ABSENT), 4),
       now=st.sampled_from([ABSENT, None, 0, "2024-01-01"]))
def test_render_console_summary(report, blocking, output_paths, now):
    native, model = pair("quellmark.outputs.text_summary")
    kwargs = {"blocking": blocking}
    if output_paths is not ABSENT:
        kwargs["output_paths"] = output_paths
    if now is not ABSENT:
        kwargs["now"] = now
    assert_same(native.render_console_summary, model.render_console_summary, (report,), kwargs)


@SETTINGS
@given(table=region_tables)
def test_top_regions(table):
    native, model = pair("quellmark.outputs.text_summary")
    assert_same(native._top_regions, model._top_regions, (table,))


def test_top_regions_late_bound():
    native, model = pair("quellmark.outputs.text_summary")
    report = O((("summary", O((("issue_counts", Map("dict", ())), ("total_flash", 1), ("total_ram", 2),
                                ("extra", Map("dict", ())), ("utilization_by_region", Map("traced", ()))))),
                ("metadata", O((("target_name", "t"), ("toolchain_detected", "c")))),
                ("regressions", Map("dict", ()))))

    def fake(table):
        LOG.append(("top", canon(table)))
        return ["- X: 1.0%"]

    with rebound([native, model], _top_regions=fake):
        result = assert_same(native.render_console_summary, model.render_console_summary, (report,),
                             {"blocking": True})
    assert result[1][1].endswith("Top Region Utilization:\n- X: 1.0%")


# --- CSV report --------------------------------------------------------------

csv_texts = st.one_of(
    st.sampled_from(["", "a,b", 'say "hi"', "two\nlines", "cr\rhere", "crlf\r\n", " lead", "\u2014", None, 0, 1.5,
                     float("nan"), -7, True, Text("t"), MyStr("s,t")]),
    st.text(max_size=6),
)
csv_utilisations = sometimes(
    st.one_of(st.floats(-1, 10), st.integers(0, 3), st.just(12.3456789)),
    st.sampled_from([float("nan"), float("inf"), 10**400, "x", None, Fraction(1, 3), MyFloat(0.5), True]),
    15,
)
value_of = lambda texts: obj(value=texts)  # noqa: E731
csv_report_shapes = obj(
    metadata=obj(tool_version=csv_texts, schema_version=csv_texts, analysis_timestamp=csv_texts),
    regions=seq_of(obj(name=sometimes(st.sampled_from(["RAM", "FLASH", "ram", ""]), csv_texts),
                       size=st.one_of(odd_ints, st.sampled_from([None, 0, "", "12", 1.5])),
                       category=value_of(csv_texts)), max_size=5),
    summary=obj(utilization_by_region=sometimes(
        traced_or_dict(st.lists(st.tuples(st.sampled_from(["RAM", "FLASH", "ram", ""]), csv_utilisations),
                                max_size=4)), st.none(), 30)),
    sections=seq_of(obj(name=csv_texts, size=st.one_of(odd_ints, st.sampled_from([None, 0, 1.5])),
                        execution_region=csv_texts, load_region=csv_texts), max_size=5),
    components=seq_of(obj(name=csv_texts, total_flash=csv_texts, total_ram=csv_texts,
                          symbols=st.one_of(seq_of(st.just(1), kinds=("list", "tuple", "listsub")),
                                            st.sampled_from(["abc", 5, None]))), max_size=4),
    issues=seq_of(obj(id=csv_texts, severity=value_of(csv_texts), category=value_of(csv_texts), title=csv_texts,
                      description=csv_texts), max_size=4),
)


@SETTINGS
@given(report=csv_report_shapes)
def test_render_csv_report(report):
    native, model = pair("quellmark.outputs.table_export")
    assert_same(native.render_csv_report, model.render_csv_report, (report,))


class FakePath:
    def write_text(self, *args, **kwargs):
        LOG.append(("write_text", canon(args), canon(kwargs)))
        return 123

    def __repr__(self):
        return "FakePath()"


def ensure_parent_recorder(*args, **kwargs):
    LOG.append(("ensure_parent_dir", canon(args), canon(kwargs)))
    return "ignored"


class LoggingBuffer(io.StringIO):
    def write(self, text):
        LOG.append(("buffer.write", text))
        return super().write(text)


class LoggingCsv:
    """Stands in for the csv module: logs the writer's creation."""

    @staticmethod
    def writer(*args, **kwargs):
        import csv

        LOG.append(("csv.writer", len(args), canon(kwargs)))
        return csv.writer(*args, **kwargs)


@SETTINGS
def render_recorder(*args, **kwargs):
    LOG.append(("render_csv_report", canon(args), canon(kwargs)))
    return "rendered \u2014 text\r\n"


@given(report=csv_report_shapes, by_keyword=st.booleans(), swap_io=st.booleans(), swap_render=st.booleans())
def test_write_csv_report(report, by_keyword, swap_io, swap_render):
    native, model = pair("quellmark.outputs.table_export")
    path = FakePath()
    args, kwargs = ((), {"report": report, "path": path}) if by_keyword else ((path, report), {})
    names = {"ensure_parent_dir": ensure_parent_recorder}
    if swap_io:
        names.update(io=type("io", (), {"StringIO": LoggingBuffer}), csv=LoggingCsv)
    if swap_render:
        names["render_csv_report"] = render_recorder
    with rebound([native, model], **names):
        assert_same(native.write_csv_report, model.write_csv_report, args, kwargs)


def test_write_csv_report_file_bytes(tmp_path):
    native, model = pair("quellmark.outputs.table_export")
    report = O((("metadata", O((("tool_version", "1.0"), ("schema_version", 2), ("analysis_timestamp", "now")))),
                ("regions", Seq("list", ())), ("sections", Seq("list", (O((("name", ".data"), ("size", 4),
                                                                           ("execution_region", "RAM"),
                                                                           ("load_region", "FLASH"))),))),
                ("components", Seq("list", ())),
                ("issues", Seq("list", (O((("id", "x"), ("severity", O((("value", "error"),))),
                                           ("category", O((("value", "placement"),))), ("title", "t\u00e9"),
                                           ("description", "a\nb"))),)))))
    stored = []
    for module in (native, model):
        target = tmp_path / module.__name__ / "out.csv"
        target.parent.mkdir()
        target.write_bytes(b"old content that is longer than the new one" * 10)
        assert module.write_csv_report(target, build(report, itertools.count())) is None
        stored.append(target.read_bytes())
    assert stored[0] == stored[1] == model.render_csv_report(build(report, itertools.count())).encode("utf-8")


# --- module surface and argument rules ---------------------------------------


@pytest.mark.parametrize("dotted", MODELS)
def test_module_namespace_matches(dotted):
    native, model = pair(dotted)
    public = lambda m: [n for n in vars(m) if not (n.startswith("__") and n.endswith("__"))]  # noqa: E731
    assert public(native) == public(model)
    for name in public(model):
        theirs, ours = getattr(model, name), getattr(native, name)
        own = getattr(theirs, "__module__", None) == model.__name__
        if inspect.isfunction(theirs) and own:
            assert str(inspect.signature(ours)) == str(inspect.signature(theirs)), name
            assert ours.__doc__ is None and ours.__name__ == name
        elif isinstance(theirs, frozenset):
            assert ours == theirs
        elif not own:  # an imported host or standard name: the very same object
            assert ours is theirs, name


CALLS = [
    ("quellmark.analysis.size_attribution", "top_symbols_by_size", ([], 5), {}),
    ("quellmark.analysis.size_attribution", "top_object_archive_contributors", (), {"limit": 1}),
    ("quellmark.analysis.size_attribution", "compute_flash_ram_attribution", (None, None), {}),
    ("quellmark.analysis.size_attribution", "compute_initialized_ram_cost", (), {"modle": None}),
    ("quellmark.analysis.size_attribution", "_identifier_tokens", ("a",), {"value": "a"}),
    ("quellmark.analysis.size_attribution", "_is_initialized_ram_section", (), {}),
    ("quellmark.diff.utilization_delta", "utilization_delta", ({},), {}),
    ("quellmark.diff.utilization_delta", "utilization_delta", ({}, {}), {"current_payload": {}}),
    ("quellmark.diff.render_helpers._ranking", "rank_top_regressions", ([], 3), {}),
    ("quellmark.diff.render_helpers._ranking", "rank_top_reductions", ([],), {"limits": 3}),
    ("quellmark.diff.render_helpers._ranking", "added_large_symbols", ([], 1024), {}),
    ("quellmark.outputs.text_summary", "render_console_summary", (None,), {}),
    ("quellmark.outputs.text_summary", "render_console_summary", (None, True), {}),
    ("quellmark.outputs.text_summary", "_top_regions", (), {"table": {}}),
    ("quellmark.outputs.table_export", "render_csv_report", (None, None), {}),
    ("quellmark.outputs.table_export", "write_csv_report", (None,), {}),
]


@pytest.mark.parametrize("dotted, name, args, kwargs", CALLS)
def test_argument_errors(dotted, name, args, kwargs):
    native, model = pair(dotted)
    for module in (native, model):
        with pytest.raises(TypeError):
            getattr(module, name)(*args, **kwargs)


def test_placement_argument_errors():
    native, model = pair("quellmark.rules.evaluators.placement")
    for module in (native, model):
        rule = module.ReservedRegionViolationRule()
        for call in (lambda: rule.evaluate(), lambda: rule.evaluate(1, 2), lambda: rule.evaluate(ctx=1)):
            with pytest.raises(TypeError):
                call()


def test_nan_keys_sort_alike():
    # NaN keys make the order depend on the sort's exact comparisons.
    native, model = pair("quellmark.outputs.text_summary")
    table = Map("dict", (("A", 0.5), ("B", math.nan), ("C", 0.7), ("D", math.nan), ("E", 0.1), ("F", 0.9)))
    assert_same(native._top_regions, model._top_regions, (table,))


# --- containers changed while they are walked --------------------------------


class Hooked(Recorder):
    """Runs a callback the first time a given attribute is read."""

    __slots__ = ("_hook",)

    def __init__(self, tag, attrs, hook=None):
        super().__init__(LOG, tag, **attrs)
        self._hook = hook

    def __getattr__(self, name):
        value = Recorder.__getattr__(self, name)
        hook = self._hook
        if hook is not None and hook[0] == name:
            self._hook = None
            hook[1]()
        return value


MUTATIONS = {
    "append": lambda items, extra: items.append(extra),
    "insert": lambda items, extra: items.insert(0, extra),
    "pop": lambda items, extra: items.pop(),
    "clear": lambda items, extra: items.clear(),
}


def mutated_list(attrs_for, trigger, action, count=4):
    """A fresh list of Hooked objects; reading `trigger` of the first one
    changes the list itself."""
    items = [Hooked(i, attrs_for(i)) for i in range(count)]
    extra = Hooked(99, attrs_for(99))
    items[0]._hook = (trigger, lambda: MUTATIONS[action](items, extra))
    return items


def compare_runs(native_call, model_call):
    results = []
    for call in (native_call, model_call):
        LOG.clear()
        try:
            got = ("returned", canon(call()))
        except Exception as exc:
            got = ("raised", type(exc))
        results.append((got, list(LOG)))
    assert results[0] == results[1]


def entry_attrs(i):
    return {"kind": "symbol", "name": f"e{i % 3}", "status": "added", "delta": (i % 3) - 1 or 2,
            "delta_pct": None, "current": 1024 + i}


@pytest.mark.parametrize("action", MUTATIONS)
@pytest.mark.parametrize("function, trigger", [("rank_top_regressions", "delta"), ("rank_top_reductions", "delta"),
                                               ("added_large_symbols", "kind"), ("added_large_symbols", "current")])
def test_ranking_entries_changed_while_walked(function, trigger, action):
    native, model = pair("quellmark.diff.render_helpers._ranking")
    compare_runs(lambda: getattr(native, function)(mutated_list(entry_attrs, trigger, action)),
                 lambda: getattr(model, function)(mutated_list(entry_attrs, trigger, action)))


def section_attrs(i):
    return {"name": [".data", ".bss", ".text", ".init_array"][i % 4], "size": 10 + i, "load_region": "FLASH",
            "execution_region": ["RAM", "FLASH"][i % 2]}


def symbol_attrs(i):
    return {"name": f"s{i}", "size": 8 * (i % 2), "archive": ["libm.a", None][i % 2], "object_file": "x.o"}


@pytest.mark.parametrize("action", MUTATIONS)
@pytest.mark.parametrize("function, trigger", [("compute_flash_ram_attribution", "execution_region"),
                                               ("compute_initialized_ram_cost", "size"),
                                               ("top_symbols_by_size", "size"),
                                               ("top_object_archive_contributors", "archive")])
def test_size_attribution_inputs_changed_while_walked(function, trigger, action):
    native, model = pair("quellmark.analysis.size_attribution")

    def call(module):
        if function.startswith("top_"):
            return getattr(module, function)(mutated_list(symbol_attrs, trigger, action))
        regions = [Obj(50, {"name": "RAM", "category": MemoryRegionCategory.RAM}),
                   Obj(51, {"name": "FLASH", "category": MemoryRegionCategory.FLASH})]
        model_obj = Obj(60, {"memory_regions": regions, "sections": mutated_list(section_attrs, trigger, action)})
        return getattr(module, function)(model_obj)

    compare_runs(lambda: call(native), lambda: call(model))


TABLE_CHANGES = {
    "add": lambda table: table.__setitem__("NEW", 0.5),
    "remove": lambda table: table.pop("B"),
    "replace_key": lambda table: (table.pop("C"), table.__setitem__("Z", 0.9)),
    "change_value": lambda table: table.__setitem__("C", "7"),
}


@pytest.mark.parametrize("change", TABLE_CHANGES)
def test_utilization_table_changed_while_walked(change):
    native, model = pair("quellmark.diff.utilization_delta")

    def call(module):
        table = {"A": 1, "B": 2, "C": 3}
        changed = []

        def extract(value, *, default):
            LOG.append(("extract_number", canon(value)))
            if not changed:
                changed.append(True)
                TABLE_CHANGES[change](table)
            return value

        payload = {"summary": {"utilization_by_region": table}}
        with rebound([module], extract_number=extract, compare_named_numeric_values=compare_recorder):
            return module.utilization_delta(payload, {})

    compare_runs(lambda: call(native), lambda: call(model))


@pytest.mark.parametrize("action", MUTATIONS)
def test_placement_inputs_changed_while_walked(action):
    native, model = pair("quellmark.rules.evaluators.placement")

    def call(module):
        issues = mutated_list(lambda i: {"id": f"i{i}"}, "id", action)
        findings = mutated_list(lambda i: {"id": f"i{i % 2 + 2}"}, "id", action)
        context = Obj(70, {"report": Obj(71, {"issues": issues}), "model": None})
        with rebound([module], detect_reserved_region_violations=lambda m: findings,
                     RuleEvaluation=evaluation_recorder):
            return module.ReservedRegionViolationRule().evaluate(context)

    compare_runs(lambda: call(native), lambda: call(model))


@pytest.mark.parametrize("action", MUTATIONS)
def test_console_cores_changed_while_walked(action):
    native, model = pair("quellmark.outputs.text_summary")

    class Core:
        def __init__(self, text, hook=None):
            self.text, self.hook = text, hook

        def __str__(self):
            if self.hook:
                hook, self.hook = self.hook, None
                hook()
            return self.text

    def call(module):
        cores = [Core("m7"), Core("m4"), Core("m0")]
        cores[0].hook = lambda: MUTATIONS[action](cores, Core("x9"))
        summary = Obj(1, {"issue_counts": {}, "total_flash": 1, "total_ram": 2, "utilization_by_region": {},
                          "extra": {"multicore": {"cores": cores}}})
        report = Obj(2, {"summary": summary, "metadata": Obj(3, {"target_name": "t", "toolchain_detected": "c"}),
                         "regressions": {}})
        return module.render_console_summary(report, blocking=False)

    compare_runs(lambda: call(native), lambda: call(model))
