import collections
import collections.abc
import copy
import inspect
import math
import subprocess
import sys

import pytest

import leakcheck
from hypothesis import given, settings
from hypothesis import strategies as st

import quellmark.diff.model as model
import quellmark.diff.utilization_delta as m
import reference.utilization_delta as ref
from core_modules import native_and_model

impl = native_and_model(m, ref)  # the behaviour tables run over both


def payload(table):
    return {"summary": {"utilization_by_region": table}}


class Rec:
    """A payload level that logs its get() and items() calls."""

    def __init__(self, calls, label, data=None, pairs=None):
        self.calls, self.label, self.data, self.pairs = calls, label, data or {}, pairs

    def get(self, *args, **kwargs):
        self.calls.append(("get", self.label, args, kwargs))
        return self.data.get(*args)

    def items(self, *args, **kwargs):
        self.calls.append(("items", self.label, args, kwargs))
        return iter(self.pairs)

    def __repr__(self):
        return self.label


@pytest.fixture
def calls(monkeypatch, impl):
    """Recording doubles of the diff model's three functions, in the native
    module or the model (`impl`)."""
    log = []

    def as_mapping(*args, **kwargs):
        log.append(("as_mapping", args, kwargs))
        return {} if args[0] is None else args[0]

    def extract_number(*args, **kwargs):
        log.append(("extract_number", args, kwargs))
        return args[0]

    def compare_named_numeric_values(*args, **kwargs):
        result = object()
        log.append(("compare", args, kwargs, result))
        return result

    monkeypatch.setattr(impl, "as_mapping", as_mapping)
    monkeypatch.setattr(impl, "extract_number", extract_number)
    monkeypatch.setattr(impl, "compare_named_numeric_values", compare_named_numeric_values)
    return log


def compared(log):
    """The keyword arguments of the one compare call, tables as item lists."""
    (call,) = [c for c in log if c[0] == "compare"]
    assert call[1] == ()
    assert list(call[2]) == ["kind", "current", "baseline"]
    return call[2]["kind"], list(call[2]["current"].items()), list(call[2]["baseline"].items())


def test_module_attributes_in_load_order():
    names = [n for n in vars(m) if not n.startswith("__")]
    assert names == [
        "Mapping",
        "DiffEntry",
        "as_mapping",
        "compare_named_numeric_values",
        "extract_number",
        "utilization_delta",
    ]
    assert m.Mapping is collections.abc.Mapping
    for name in ("DiffEntry", "as_mapping", "compare_named_numeric_values", "extract_number"):
        assert getattr(m, name) is getattr(model, name)
    f = m.utilization_delta
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (
        "utilization_delta",
        "utilization_delta",
        "quellmark.diff.utilization_delta",
        None,
    )
    assert str(inspect.signature(f)) == "(current_payload, baseline_payload)"


@pytest.mark.parametrize("missing", ["DiffEntry", "extract_number"])
def test_import_fails_without_a_diff_model_name(missing):
    code = (
        "import quellmark.diff.model as d\n"
        f"del d.{missing}\n"
        "try:\n"
        "    import quellmark.diff.utilization_delta\n"
        "except ImportError as e:\n"
        "    print('ImportError', e.name)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "ImportError quellmark.diff.model"


def test_with_the_real_diff_model():
    current = payload({"FLASH": 0.5, "RAM": "30%", "CCM": {"value": 0.1}})
    baseline = payload({"FLASH": 0.25, "ITCM": 0.2})
    entries = m.utilization_delta(current, baseline)
    assert [(e.kind, e.name, e.status) for e in entries] == [
        ("region", "CCM", "added"),
        ("region", "FLASH", "changed"),
        ("region", "ITCM", "removed"),
        ("region", "RAM", "added"),
    ]
    assert entries[1].delta == 0.25


def test_call_sequence(impl, calls):
    cur_table = Rec(calls, "cur.table", pairs=[("FLASH", 1), ("RAM", 2)])
    base_table = Rec(calls, "base.table", pairs=[("FLASH", 3)])
    cur_summary = Rec(calls, "cur.summary", {"utilization_by_region": cur_table})
    base_summary = Rec(calls, "base.summary", {"utilization_by_region": base_table})
    cur = Rec(calls, "cur", {"summary": cur_summary})
    base = Rec(calls, "base", {"summary": base_summary})

    result = impl.utilization_delta(cur, base)

    zero = {"default": 0.0}
    assert calls[:-1] == [
        ("get", "cur", ("summary",), {}),
        ("as_mapping", (cur_summary,), {}),
        ("get", "base", ("summary",), {}),
        ("as_mapping", (base_summary,), {}),
        ("get", "cur.summary", ("utilization_by_region",), {}),
        ("as_mapping", (cur_table,), {}),
        ("get", "base.summary", ("utilization_by_region",), {}),
        ("as_mapping", (base_table,), {}),
        ("items", "cur.table", (), {}),
        ("extract_number", (1,), zero),
        ("extract_number", (2,), zero),
        ("items", "base.table", (), {}),
        ("extract_number", (3,), zero),
    ]
    default = calls[9][2]["default"]
    assert type(default) is float and math.copysign(1.0, default) == 1.0
    assert compared(calls) == ("region", [("FLASH", 1.0), ("RAM", 2.0)], [("FLASH", 3.0)])
    assert result is calls[-1][3]


def test_payloads_by_position_or_keyword(impl, calls):
    cur, base = payload({"A": 1}), payload({"B": 2})
    impl.utilization_delta(cur, base)
    impl.utilization_delta(baseline_payload=base, current_payload=cur)
    first, second = [c[2] for c in calls if c[0] == "compare"]
    assert first == second == {"kind": "region", "current": {"A": 1.0}, "baseline": {"B": 2.0}}


def test_fresh_tables_keep_key_objects_and_order(impl, calls):
    name = "".join(["fla", "sh"])  # a str object that is not interned
    table = {"ram": 1, name: 2, "RAM": 3, "Flash": 4}
    source = payload(table)
    impl.utilization_delta(source, source)
    kind, current, baseline = compared(calls)
    assert current == baseline == [("ram", 1.0), ("flash", 2.0), ("RAM", 3.0), ("Flash", 4.0)]
    assert current[1][0] is name
    compare = [c for c in calls if c[0] == "compare"][0][2]
    assert compare["current"] is not compare["baseline"]
    assert table == {"ram": 1, name: 2, "RAM": 3, "Flash": 4}


def test_later_duplicate_wins_at_first_position(impl, calls):
    table = Rec(calls, "t", pairs=[("RAM", 1), ("FLASH", 2), ("RAM", 3)])
    impl.utilization_delta(payload(table), payload({}))
    assert compared(calls)[1] == [("RAM", 3.0), ("FLASH", 2.0)]


class Half:
    def __float__(self):
        return 0.5


class Index:
    def __index__(self):
        return 7


class FloatSub(float):
    pass


@pytest.mark.parametrize(
    "number, expected",
    [
        (512, 512.0),
        (True, 1.0),
        (-3, -3.0),
        ("12.5", 12.5),
        (" 1_0.5e1\n", 105.0),
        (b"2.5", 2.5),
        (bytearray(b"-3"), -3.0),
        ("-Infinity", -math.inf),
        ("iNf", math.inf),
        (FloatSub(0.25), 0.25),
        (Half(), 0.5),
        (Index(), 7.0),
    ],
)
def test_float_conversion(impl, calls, monkeypatch, number, expected):
    monkeypatch.setattr(impl, "extract_number", lambda raw, default: number)
    impl.utilization_delta(payload({"R": "raw"}), payload({}))
    ((name, value),) = compared(calls)[1]
    assert type(value) is float and value == expected


def test_float_conversion_keeps_plain_floats_and_nan(impl, calls, monkeypatch):
    plain = 1.25e300
    numbers = iter([plain, "NaN"])
    monkeypatch.setattr(impl, "extract_number", lambda raw, default: next(numbers))
    impl.utilization_delta(payload({"A": 0, "B": 0}), payload({}))
    (_, a), (_, b) = compared(calls)[1]
    assert a is plain
    assert math.isnan(b)


@pytest.mark.parametrize(
    "number, error",
    [
        ("abc", ValueError),
        ("1__0", ValueError),
        ("", ValueError),
        (None, TypeError),
        (object(), TypeError),
        (2**2000, OverflowError),
    ],
)
def test_float_conversion_errors_stop_the_call(impl, calls, monkeypatch, number, error):
    monkeypatch.setattr(impl, "extract_number", lambda raw, default: number)
    with pytest.raises(error) as info:
        impl.utilization_delta(payload({"R": 1}), payload({"S": 1}))
    with pytest.raises(error) as python:
        float(number)
    assert str(info.value) == str(python.value)
    assert not [c for c in calls if c[0] == "compare"]


@pytest.mark.parametrize(
    "cur, base",
    [
        ({}, {}),
        ({"summary": {}}, {"summary": None}),
        ({"other": 1}, {"summary": {"utilization_by_region": None}}),
    ],
)
def test_missing_levels_give_none_to_as_mapping(impl, calls, cur, base):
    impl.utilization_delta(cur, base)
    mapped = [c[1][0] for c in calls if c[0] == "as_mapping"]
    assert len(mapped) == 4 and mapped[2:] == [None, None]
    assert compared(calls) == ("region", [], [])


def test_real_as_mapping_of_non_mappings_gives_empty_tables():
    result = m.utilization_delta({"summary": 5}, {"summary": {"utilization_by_region": [1, 2]}})
    assert result == []


def test_dict_subclasses_are_read_through_their_items(monkeypatch):
    class Reversed(dict):
        def items(self):
            self.calls += 1
            return reversed(list(dict.items(self)))

    ordered = collections.OrderedDict(A=1, B=2, C=3)
    ordered.move_to_end("A")
    rev = Reversed(A=1, B=2)
    rev.calls = 0
    seen = {}

    def compare(*, kind, current, baseline):
        seen.update(current=list(current), baseline=list(baseline))

    monkeypatch.setattr(m, "compare_named_numeric_values", compare)
    m.utilization_delta(payload(ordered), payload(rev))
    assert seen == {"current": ["B", "C", "A"], "baseline": ["B", "A"]}
    assert rev.calls == 1


@pytest.mark.parametrize(
    "pair, error, message",
    [
        (("A",), ValueError, "not enough values to unpack (expected 2, got 1)"),
        ((), ValueError, "not enough values to unpack (expected 2, got 0)"),
        (("A", 1, 2), ValueError, "too many values to unpack (expected 2)"),
        ("ABC", ValueError, "too many values to unpack (expected 2)"),
        (iter(["A"]), ValueError, "not enough values to unpack (expected 2, got 1)"),
        (5, TypeError, "cannot unpack non-iterable int object"),
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
    ],
)
def test_items_must_be_pairs(impl, calls, pair, error, message):
    pair = copy.copy(pair)  # an iterator in the table stays unread for the next run
    table = Rec(calls, "t", pairs=[("OK", 1), pair])
    with pytest.raises(error) as info:
        impl.utilization_delta(payload(table), payload({}))
    assert str(info.value) == message
    assert [c[1] for c in calls if c[0] == "extract_number"] == [(1,)]
    assert not [c for c in calls if c[0] == "compare"]


@pytest.mark.parametrize(
    "pair, expected",
    [
        (["A", 1], ("A", 1.0)),
        ("xy", ("x", 0.0)),
        (iter(["B", 2]), ("B", 2.0)),
    ],
)
def test_any_two_item_iterable_is_a_pair(impl, calls, monkeypatch, pair, expected):
    pair = copy.copy(pair)  # an iterator in the table stays unread for the next run
    monkeypatch.setattr(impl, "extract_number", lambda raw, default: 0.0 if raw == "y" else raw)
    impl.utilization_delta(payload(Rec(calls, "t", pairs=[pair])), payload({}))
    assert compared(calls)[1] == [expected]


def test_sequence_without_iter_is_unpacked(impl, calls):
    class Seq:
        def __getitem__(self, i):
            if i < 2:
                return ["A", 1][i]
            raise IndexError(i)

    class Odd:
        def __getitem__(self, i):
            raise TypeError("odd")

    impl.utilization_delta(payload(Rec([], "t", pairs=[Seq()])), payload({}))
    assert compared(calls)[1] == [("A", 1.0)]
    with pytest.raises(TypeError, match="^odd$"):
        impl.utilization_delta(payload(Rec([], "t", pairs=[Odd()])), payload({}))


def mutate_add(table, name):
    table["X" + name] = "X" + name


def mutate_swap(table, name):
    del table[name]
    table[name + "'"] = name + "'"


def mutate_values(table, name):
    for other in list(table):
        if other != name:
            table[other] = other + "!"  # same size: a value changes, the keys do not
            return


def outcome(fn):
    try:
        return ("ok", fn())
    except Exception as e:  # noqa: BLE001 - the outcome is compared, not handled
        return (type(e), str(e))


@pytest.mark.parametrize("mutate", [mutate_add, mutate_swap, mutate_values])
def test_dict_mutated_during_the_walk_behaves_like_python(monkeypatch, mutate):
    def run_native():
        table = {"A": "A", "B": "B", "C": "C"}

        def extract_number(raw, default):
            mutate(table, raw)
            return len(raw)

        monkeypatch.setattr(m, "extract_number", extract_number)
        monkeypatch.setattr(
            m, "compare_named_numeric_values", lambda **kw: list(kw["current"].items())
        )
        return m.utilization_delta(payload(table), payload({}))

    def run_python():
        table = {"A": "A", "B": "B", "C": "C"}
        result = {}
        for name, raw in table.items():
            mutate(table, raw)
            result[name] = float(len(raw))
        return list(result.items())

    native = outcome(run_native)
    assert native == outcome(run_python)
    if mutate is mutate_add:
        assert native == (RuntimeError, "dictionary changed size during iteration")


class FailingGet:
    def get(self, key):
        raise KeyError(key)


@pytest.mark.parametrize(
    "cur, error",
    [(None, AttributeError), (5, AttributeError), (FailingGet(), KeyError)],
)
def test_first_step_failure_leaves_baseline_unread(cur, error):
    calls = []
    with pytest.raises(error):
        m.utilization_delta(cur, Rec(calls, "base"))
    assert calls == []


@pytest.mark.parametrize("level, missing", [(1, "get"), (2, "get"), (3, "items"), (4, "items")])
def test_as_mapping_returning_none(monkeypatch, level, missing):
    count = []

    def as_mapping(value):
        count.append(value)
        return None if len(count) == level else value

    monkeypatch.setattr(m, "as_mapping", as_mapping)
    with pytest.raises(AttributeError, match=f"'NoneType' object has no attribute '{missing}'"):
        m.utilization_delta(payload({}), payload({}))


@pytest.mark.parametrize("name", ["as_mapping", "extract_number", "compare_named_numeric_values"])
def test_exceptions_from_the_diff_model_propagate(impl, monkeypatch, calls, name):
    error = LookupError("boom")

    def fail(*args, **kwargs):
        raise error

    monkeypatch.setattr(impl, name, fail)
    with pytest.raises(LookupError) as info:
        impl.utilization_delta(payload({"A": 1}), payload({"A": 2}))
    assert info.value is error
    later = {"as_mapping": {"extract_number", "compare"}, "extract_number": {"compare"}}
    assert not [c for c in calls if c[0] in later.get(name, set())]


def test_names_are_looked_up_on_each_call(monkeypatch):
    first = m.utilization_delta(payload({"A": 1}), payload({}))
    monkeypatch.setattr(m, "compare_named_numeric_values", lambda **kw: "replaced")
    assert m.utilization_delta(payload({"A": 1}), payload({})) == "replaced"
    monkeypatch.undo()
    assert m.utilization_delta(payload({"A": 1}), payload({})) == first


@pytest.mark.parametrize("name", ["as_mapping", "extract_number", "compare_named_numeric_values"])
def test_missing_name_raises_name_error(monkeypatch, name):
    monkeypatch.delattr(m, name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        m.utilization_delta(payload({"A": 1}), payload({}))


def test_as_mapping_is_looked_up_before_the_payload_is_read(monkeypatch):
    calls = []
    monkeypatch.delattr(m, "as_mapping")
    with pytest.raises(NameError):
        m.utilization_delta(Rec(calls, "cur"), Rec(calls, "base"))
    assert calls == []


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "missing 2 required positional arguments"),
        (({},), {}, "missing 1 required positional argument: 'baseline_payload'"),
        (({}, {}, {}), {}, "takes exactly 2 positional arguments (3 given)"),
        (({}, {}), {"extra": 1}, "got an unexpected keyword argument 'extra'"),
        (({},), {"current_payload": {}}, "got multiple values for argument 'current_payload'"),
    ],
)
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        m.utilization_delta(*args, **kwargs)
    assert message in str(info.value)


def test_no_leaks():
    class BadPairs:
        def items(self):
            return [("A", 1, 2)]

    def run():
        m.utilization_delta(payload({"FLASH": 0.5, "RAM": "50%"}), payload({"FLASH": 0.4}))
        for bad in (None, payload(BadPairs())):
            try:
                m.utilization_delta(bad, payload({"B": 1}))
            except (AttributeError, ValueError):
                pass

    def mutating(raw, default):
        table["Z" + str(len(table))] = 1
        return raw

    table = {}

    def run_mutating():
        table.clear()
        table.update(A=1, B=2)
        try:
            m.utilization_delta(payload(table), payload({}))
        except RuntimeError:
            pass

    original = m.extract_number

    def step(i):
        run()
        if i % 5 < 2:
            m.extract_number = mutating
            try:
                run_mutating()
            finally:
                m.extract_number = original

    assert leakcheck.traced_growth(step, 5000) < 50_000


# ============================================================================
# Native shortcuts against the general path and the model.
#
# An exact dict table is walked in place and exact float or int results are
# converted natively; a dict subclass or any other mapping goes through its
# items(), and subclassed results through float().  Both must hand the same
# tables to compare_named_numeric_values, raise the same errors, and agree with
# the pure-Python model.


class SubDict(dict):
    pass


class View(collections.abc.Mapping):
    def __init__(self, data):
        self.data = data

    def __getitem__(self, key):
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


class F(float):
    pass


class I(int):  # noqa: E742 - a plain int subclass
    pass


class HasFloat:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class HasIndex:
    def __index__(self):
        return 7


def run(module, monkeypatch, current, baseline, extract):
    """The two tables module.utilization_delta hands on, as item lists."""
    seen = []

    def compare(**kwargs):
        seen.append(kwargs)
        return "result"

    monkeypatch.setattr(module, "extract_number", extract)
    monkeypatch.setattr(module, "compare_named_numeric_values", compare)
    assert module.utilization_delta(payload(current), payload(baseline)) == "result"
    (kwargs,) = seen
    assert list(kwargs) == ["kind", "current", "baseline"] and kwargs["kind"] == "region"
    return [list(kwargs[side].items()) for side in ("current", "baseline")]


def typed(tables):
    """Item lists with each value's type, so 1.0 and F(1.0) differ."""
    return [[(k, type(v), v) for k, v in table] for table in tables]


RESULTS = [0.25, 1, 0, True, False, -3, 2**60, 2**1023, 1e308, math.inf, -0.0, F(0.5), I(3),
           " 12.5 ", "1_0", "inf", b"2", HasFloat(1.5), HasFloat(F(2.5)), HasIndex()]


def table_of(values):
    return {f"R{i}": value for i, value in enumerate(values)} | {"r0": 0.5}


@pytest.mark.filterwarnings("ignore:HasFloat.__float__ returned non-float:DeprecationWarning")
@pytest.mark.parametrize("container", [SubDict, View], ids=["dict-subclass", "mapping"])
def test_exact_dict_walk_equals_items(monkeypatch, container):
    current, baseline = table_of(RESULTS), table_of(reversed(RESULTS))

    def extract(raw, default):
        return raw

    fast = run(m, monkeypatch, current, baseline, extract)
    general = run(m, monkeypatch, container(current), container(baseline), extract)
    model = run(ref, monkeypatch, current, baseline, extract)
    assert typed(fast) == typed(general) == typed(model)
    # The same key objects, in the table's order; every value an exact float.
    assert [k for k, _ in fast[0]] == list(current)
    assert all(a is b for (a, _), b in zip(fast[0], current))
    assert all(type(v) is float for table in fast for _, v in table)


def test_plain_float_results_are_stored_as_they_are(monkeypatch):
    objects = [0.1, 2.5, math.nan, F(1.5), 3]
    table = {f"R{i}": v for i, v in enumerate(objects)}
    for module in (m, ref):
        stored = run(module, monkeypatch, table, {}, lambda raw, default: raw)[0]
        same = [v is raw for (_, v), raw in zip(stored, objects)]
        assert same == [True, True, True, False, False]


@pytest.mark.parametrize("result", [2**1024, -(2**2000), I(2**1024), None, "x", b"?", object(),
                                    HasFloat("no")])
@pytest.mark.parametrize("container", [dict, SubDict, View])
def test_conversion_errors_on_both_paths(monkeypatch, result, container):
    table = container({"A": 0.5, "B": result, "C": 1})
    native = outcome(lambda: run(m, monkeypatch, table, {}, lambda raw, default: raw))
    model = outcome(lambda: run(ref, monkeypatch, {"A": 0.5, "B": result, "C": 1}, {},
                                lambda raw, default: raw))
    assert native == model and native[0] is not str


def test_default_is_one_float_zero(monkeypatch):
    defaults = []

    def extract(raw, default):
        defaults.append(default)
        return raw

    table = {"A": 1, "B": 2}
    run(m, monkeypatch, table, table, extract)
    run(m, monkeypatch, SubDict(table), table, extract)
    assert all(type(d) is float and d == 0.0 and math.copysign(1, d) == 1 for d in defaults)
    assert len({id(d) for d in defaults}) == 1


def grow(table, name):
    table["X" + name] = 0.0


def swap(table, name):
    del table[name]
    table[name + "'"] = 0.0


@pytest.mark.parametrize("mutate", [grow, swap])
@pytest.mark.parametrize("container", [dict, SubDict])
def test_mutation_during_the_walk(monkeypatch, mutate, container):
    def attempt(module):
        table = container({"A": "A", "B": "B", "C": "C"})

        def extract(raw, default):
            if isinstance(raw, str) and raw in table:
                mutate(table, raw)
            return 1.0

        return outcome(lambda: run(module, monkeypatch, table, {}, extract))

    native = attempt(m)
    assert native == attempt(ref)
    if mutate is grow:
        assert native == (RuntimeError, "dictionary changed size during iteration")


# ---- random differential tests ------------------------------------------------

values = st.one_of(
    st.floats(allow_nan=False),
    st.integers(),
    st.booleans(),
    st.builds(F, st.floats(allow_nan=False)),
    st.builds(I, st.integers(-1000, 1000)),
    st.sampled_from(["0.5", " 7 ", "1_0%", "50%", "inf", "x", "", None, {"value": 0.25},
                     {"utilization": "80%"}, [1]]),
)
keys = st.one_of(st.text(max_size=4), st.integers(-3, 3))
tables = st.dictionaries(keys, values, max_size=12)


@settings(max_examples=300, deadline=None)
@given(current=tables, baseline=tables,
       container=st.sampled_from([dict, SubDict, View]),
       extract=st.sampled_from(["model", "identity"]))
def test_matches_the_model(current, baseline, container, extract):
    with pytest.MonkeyPatch.context() as monkeypatch:
        if extract == "model":
            function = ref.extract_number  # the diff model's own, as both modules bind it
        else:
            def function(raw, default):
                return raw

        native = outcome(lambda: typed(run(m, monkeypatch, container(current),
                                           container(baseline), function)))
        model = outcome(lambda: typed(run(ref, monkeypatch, current, baseline, function)))
    assert native == model


# ---------------------------------------------------------------------------
# Worked examples, on the native module and on the model alike

def test_worked_example_wiring(impl, monkeypatch):
    calls = []
    monkeypatch.setattr(impl, "compare_named_numeric_values", lambda **kw: calls.append(kw) or "r")
    current = {"summary": {"utilization_by_region": {"RAM": 512, "ram": "12.5", "X": "50%"}}}
    baseline = {"summary": {}}
    assert impl.utilization_delta(current, baseline) == "r"
    assert impl.utilization_delta(baseline_payload=baseline, current_payload=current) == "r"
    assert calls[0] == calls[1] == {"kind": "region", "current": {"RAM": 512.0, "ram": 12.5, "X": 0.5},
                                    "baseline": {}}
    assert type(calls[0]["current"]["RAM"]) is float


def test_worked_example_failures(impl, monkeypatch):
    compared = []
    monkeypatch.setattr(impl, "compare_named_numeric_values", lambda **kw: compared.append(kw))
    monkeypatch.setattr(impl, "extract_number", lambda value, default: value)
    with pytest.raises(ValueError):
        impl.utilization_delta({"summary": {"utilization_by_region": {"R": "abc"}}}, {})
    assert compared == []

    class Unread:
        def get(self, key):
            raise AssertionError("baseline read")

    with pytest.raises(AttributeError):
        impl.utilization_delta(None, Unread())


def test_worked_example_with_host_model(impl):
    current = {"summary": {"utilization_by_region": {"RAM": 0.5, "FLASH": 0.75}}}
    baseline = {"summary": {"utilization_by_region": {"RAM": 0.25}}}
    result = impl.utilization_delta(current, baseline)
    assert [(e.name, e.status, e.delta) for e in result] == [("FLASH", "added", 0.75), ("RAM", "changed", 0.25)]
