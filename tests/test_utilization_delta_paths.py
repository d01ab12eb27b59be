"""The native shortcuts of utilization_delta against the general path and the model.

An exact dict table is walked in place and exact float or int results are
converted natively; a dict subclass or any other mapping goes through its
items(), and subclassed results through float().  Both must hand the same
tables to compare_named_numeric_values, raise the same errors, and agree with
the pure-Python model.
"""

import collections.abc
import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quellmark.diff.utilization_delta as m
import reference.utilization_delta as ref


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


def payload(table):
    return {"summary": {"utilization_by_region": table}}


def outcome(fn):
    try:
        return ("ok", fn())
    except Exception as e:  # noqa: BLE001 - the outcome is compared, not handled
        return (type(e), str(e))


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
