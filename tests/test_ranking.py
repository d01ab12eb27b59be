import inspect
import math
import subprocess
import sys
from types import SimpleNamespace

import pytest

import leakcheck
from recording import Recorder
from hypothesis import given, settings
from hypothesis import strategies as st

import quellmark.diff.model as model
import quellmark.diff.render_helpers._ranking as m
import reference._ranking as ref
from core_modules import native_and_model

impl = native_and_model(m, ref)  # the behaviour tables run over both


# The same rules written as plain Python: the native functions must make the
# same reads, calls and comparisons, in the same order.
def py_regressions(entries, *, limit=10):
    kept = [e for e in entries if float(e.delta) > 0]
    ranked = sorted(kept, key=lambda e: (-float(e.delta), e.kind, e.name))
    return [
        {"kind": e.kind, "name": e.name, "delta": e.delta, "delta_pct": e.delta_pct,
         "status": e.status}
        for e in ranked[:limit]
    ]


def py_reductions(entries, *, limit=10):
    kept = [e for e in entries if float(e.delta) < 0]
    ranked = sorted(kept, key=lambda e: (float(e.delta), e.kind, e.name))
    return [
        {"kind": e.kind, "name": e.name, "delta": e.delta, "delta_pct": e.delta_pct,
         "status": e.status}
        for e in ranked[:limit]
    ]


def py_added(entries, *, min_size_bytes=1024):
    kept = [
        e for e in entries
        if e.kind == "symbol" and e.status == "added" and int(e.current) >= min_size_bytes
    ]
    ranked = sorted(kept, key=lambda e: (-int(e.current), e.name))
    return [{"name": e.name, "size": int(e.current), "min_size_bytes": min_size_bytes}
            for e in ranked]


PAIRS = [
    (m.rank_top_regressions, py_regressions),
    (m.rank_top_reductions, py_reductions),
    (m.added_large_symbols, py_added),
]


def change(name, delta, kind="symbol", status="changed", delta_pct=None):
    return SimpleNamespace(kind=kind, name=name, status=status, delta=delta, delta_pct=delta_pct)


def added(name, current, kind="symbol", status="added"):
    return SimpleNamespace(kind=kind, name=name, status=status, current=current)


class Ordered:
    """A kind or name value that logs the comparisons made on it."""

    def __init__(self, log, value):
        self.log, self.value = log, value

    def __eq__(self, other):
        self.log.append(("==", self.value, other.value))
        return self.value == other.value

    def __lt__(self, other):
        self.log.append(("<", self.value, other.value))
        return self.value < other.value

    __hash__ = None


def outcome(fn, *args, **kwargs):
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as e:  # noqa: BLE001 - the outcome is compared, not handled
        return (type(e), str(e))


def test_module_attributes_in_load_order():
    names = [n for n in vars(m) if not n.startswith("__")]
    assert names == ["DiffEntry", "rank_top_regressions", "rank_top_reductions",
                     "added_large_symbols"]
    assert m.DiffEntry is model.DiffEntry
    for f, sig in [
        (m.rank_top_regressions, "(entries, *, limit=10)"),
        (m.rank_top_reductions, "(entries, *, limit=10)"),
        (m.added_large_symbols, "(entries, *, min_size_bytes=1024)"),
    ]:
        assert str(inspect.signature(f)) == sig
        assert f.__module__ == "quellmark.diff.render_helpers._ranking"
        assert f.__doc__ is None
        (default,) = [p.default for p in inspect.signature(f).parameters.values()][1:]
        assert type(default) is int


def test_import_fails_without_diff_entry():
    code = (
        "import quellmark.diff.model as d\n"
        "del d.DiffEntry\n"
        "try:\n"
        "    import quellmark.diff.render_helpers._ranking\n"
        "except ImportError as e:\n"
        "    print('ImportError', e.name)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "ImportError quellmark.diff.model"


def test_with_real_diff_entries():
    entries = model.compare_named_numeric_values(
        kind="symbol",
        current={"main": 300.0, "isr": 50.0, "new_buf": 4096.0, "tiny": 16.0},
        baseline={"main": 100.0, "isr": 80.0, "gone": 10.0},
    )
    assert [r["name"] for r in m.rank_top_regressions(entries)] == ["new_buf", "main", "tiny"]
    assert [r["name"] for r in m.rank_top_reductions(entries)] == ["isr", "gone"]
    assert m.added_large_symbols(entries) == [
        {"name": "new_buf", "size": 4096, "min_size_bytes": 1024}
    ]


@pytest.mark.parametrize("fn", ["rank_top_regressions", "rank_top_reductions", "added_large_symbols"])
@pytest.mark.parametrize("empty", [[], (), iter([]), {}])
def test_empty_entries(impl, fn, empty):
    fn = getattr(impl, fn)
    assert fn(empty) == []


def test_regression_records_hold_the_entries_objects(impl):
    delta, pct = "250", object()
    e = change("big", delta, kind="region", status="changed", delta_pct=pct)
    (record,) = impl.rank_top_regressions([change("x", -1), e])
    assert list(record) == ["kind", "name", "delta", "delta_pct", "status"]
    assert record["delta"] is delta and record["delta_pct"] is pct
    assert record == {"kind": "region", "name": "big", "delta": "250", "delta_pct": pct,
                      "status": "changed"}


@pytest.mark.parametrize(
    "delta, regression, reduction",
    [
        (0, False, False),
        (-0.0, False, False),
        (math.nan, False, False),
        ("nan", False, False),
        (1e-300, True, False),
        (-5, False, True),
        (True, True, False),
        ("250", True, False),
        (b" -1_0 ", False, True),
        (2**80, True, False),
    ],
)
def test_delta_filter(impl, delta, regression, reduction):
    entries = [change("e", delta)]
    assert len(impl.rank_top_regressions(entries)) == regression
    assert len(impl.rank_top_reductions(entries)) == reduction


class Half:
    def __float__(self):
        return 0.5


class Index:
    def __index__(self):
        return -3


def test_delta_ranks_by_its_float_value(impl):
    entries = [change("s", "250"), change("f", 249.5), change("i", 251), change("o", Half()),
               change("x", Index()), change("b", bytearray(b"-1e3"))]
    assert [r["name"] for r in impl.rank_top_regressions(entries)] == ["i", "s", "f", "o"]
    assert [r["name"] for r in impl.rank_top_reductions(entries)] == ["b", "x"]


@pytest.mark.parametrize("fn", ["rank_top_regressions", "rank_top_reductions"])
@pytest.mark.parametrize(
    "delta, error",
    [(None, TypeError), ("x", ValueError), (object(), TypeError), (2**2000, OverflowError)],
)
def test_delta_conversion_errors(impl, fn, delta, error):
    fn = getattr(impl, fn)
    with pytest.raises(error) as info:
        fn([change("ok", 1), change("bad", delta)])
    with pytest.raises(error) as python:
        float(delta)
    assert str(info.value) == str(python.value)


def test_ties_by_kind_then_name_then_input_order(impl):
    first, second = change("b", 5, kind="symbol"), change("b", 5, kind="symbol")
    entries = [change("z", 5, kind="symbol"), first, change("a", 5, kind="symbol"),
               change("q", 5, kind="region"), second, change("top", 9, kind="zz")]
    result = impl.rank_top_regressions(entries)
    assert [(r["kind"], r["name"]) for r in result] == [
        ("zz", "top"), ("region", "q"), ("symbol", "a"), ("symbol", "b"), ("symbol", "b"),
        ("symbol", "z"),
    ]
    first.status, second.status = "first", "second"
    assert [r["status"] for r in impl.rank_top_regressions(entries)][3:5] == ["first", "second"]
    shrink = [change(n, -d, kind=k) for n, d, k in [("b", 5, "s"), ("a", 5, "s"), ("c", 7, "s"),
                                                     ("a", 5, "r")]]
    assert [(r["kind"], r["name"]) for r in impl.rank_top_reductions(shrink)] == [
        ("s", "c"), ("r", "a"), ("s", "a"), ("s", "b"),
    ]


@pytest.mark.parametrize("fn, py", PAIRS[:2])
def test_sort_makes_the_same_comparisons_as_python(fn, py):
    def entries(log):
        rows = [("b", "x", 3), ("a", "y", 3), ("a", "x", 3), ("a", "x", 3), ("c", "w", 1),
                ("a", "y", 3), ("b", "a", 1)]
        sign = 1 if fn is m.rank_top_regressions else -1
        return [change(Ordered(log, n), sign * d, kind=Ordered(log, k)) for k, n, d in rows]

    native_log, python_log = [], []
    native = fn(entries(native_log))
    python = py(entries(python_log))
    assert native_log == python_log and native_log
    assert [(r["kind"].value, r["name"].value) for r in native] == [
        (r["kind"].value, r["name"].value) for r in python
    ]


@pytest.mark.parametrize("fn, py", PAIRS)
def test_unorderable_keys_raise_the_sorts_type_error(fn, py):
    def entries():
        if fn is m.added_large_symbols:
            return [added("a", 2048), added(1, 2048)]
        sign = 1 if fn is m.rank_top_regressions else -1
        return [change("a", sign * 2, kind=1), change("b", sign * 2, kind="x")]

    native = outcome(fn, entries())
    assert native[0] is TypeError
    assert native == outcome(py, entries())


def test_unorderable_values_that_never_tie_are_fine(impl):
    entries = [change(1, 3, kind=None), change("a", 2, kind=object())]
    assert [r["name"] for r in impl.rank_top_regressions(entries)] == [1, "a"]


@pytest.mark.parametrize("fn", ["rank_top_regressions", "rank_top_reductions"])
@pytest.mark.parametrize(
    "limit, count",
    [
        (10, 10),
        (0, 0),
        (None, 12),
        (-1, 11),
        (-12, 0),
        (-100, 0),
        (12, 12),
        (100, 12),
        (2**100, 12),
        (-(2**100), 0),
        (True, 1),
        (False, 0),
        (Index(), 9),
    ],
)
def test_limit_follows_the_list_slice_rule(impl, fn, limit, count):
    fn = getattr(impl, fn)
    sign = 1 if fn is impl.rank_top_regressions else -1
    entries = [change(f"s{i:02}", sign * (i + 1)) for i in range(12)]
    expected = [r["name"] for r in fn(entries, limit=None)][:limit]
    result = fn(entries, limit=limit)
    assert [r["name"] for r in result] == expected and len(result) == count


def test_default_limit_keeps_the_ten_largest(impl):
    entries = [change(f"s{i:02}", i + 1) for i in range(12)]
    assert [r["delta"] for r in impl.rank_top_regressions(entries)] == list(range(12, 2, -1))
    assert [r["delta"] for r in impl.rank_top_reductions([change("n", -d) for d in range(12)])] == \
        list(range(-11, -1))


@pytest.mark.parametrize("fn", ["rank_top_regressions", "rank_top_reductions"])
@pytest.mark.parametrize("limit", [2.0, "2", object(), [1]])
def test_bad_limit_raises_after_the_sort(impl, fn, limit):
    fn = getattr(impl, fn)
    log = []
    sign = 1 if fn is impl.rank_top_regressions else -1
    entries = [Recorder(log, i, delta=sign * i, kind="k", name=str(i)) for i in (1, 2)]
    with pytest.raises(TypeError, match="slice indices must be integers or None"):
        fn(entries, limit=limit)
    assert log == [(1, "delta"), (2, "delta"), (1, "delta"), (1, "kind"), (1, "name"),
                   (2, "delta"), (2, "kind"), (2, "name")]


def test_regression_reads_in_phase_order():
    log = []
    entries = [
        Recorder(log, "small", delta=1, kind="k", name="a", delta_pct=0, status="s"),
        Recorder(log, "dropped", delta=0),
        Recorder(log, "big", delta=5, kind="k", name="b", delta_pct=0, status="s"),
        Recorder(log, "cut", delta=0.5, kind="k", name="c"),
        Recorder(log, "shrunk", delta=-2),
    ]
    result = m.rank_top_regressions(entries, limit=2)
    assert [r["name"] for r in result] == ["b", "a"]
    assert log == [
        ("small", "delta"), ("dropped", "delta"), ("big", "delta"), ("cut", "delta"),
        ("shrunk", "delta"),
        ("small", "delta"), ("small", "kind"), ("small", "name"),
        ("big", "delta"), ("big", "kind"), ("big", "name"),
        ("cut", "delta"), ("cut", "kind"), ("cut", "name"),
        ("big", "kind"), ("big", "name"), ("big", "delta"), ("big", "delta_pct"),
        ("big", "status"),
        ("small", "kind"), ("small", "name"), ("small", "delta"), ("small", "delta_pct"),
        ("small", "status"),
    ]


def test_missing_attribute_fails_only_where_it_is_read():
    log = []
    with pytest.raises(AttributeError, match="^delta_pct$"):
        m.rank_top_reductions([Recorder(log, 1, delta=-1, kind="k", name="n", status="s")])
    log.clear()
    with pytest.raises(AttributeError, match="^kind$"):
        m.rank_top_regressions([Recorder(log, 2, delta=1, name="n")])
    assert log == [(2, "delta"), (2, "delta"), (2, "kind")]
    # beyond the cut nothing but the key attributes is needed
    assert m.rank_top_regressions([change("in", 2), Recorder(log, 3, delta=1, kind="k", name="n")],
                                  limit=1)[0]["name"] == "in"


def test_delta_read_twice_uses_each_value_where_read():
    class Shifty:
        kind, name, delta_pct, status = "k", "n", None, "s"

        def __init__(self, values):
            self.values = iter(values)

        @property
        def delta(self):
            return next(self.values)

    # kept on the first read (1 > 0), keyed on the second (-3), reported with the third
    a, b = Shifty([1, 3, "third"]), Shifty([2, 2, "b"])
    assert [r["delta"] for r in m.rank_top_regressions([b, a])] == ["third", "b"]
    with pytest.raises(ValueError):
        m.rank_top_regressions([Shifty([1, "junk"])])


def test_added_large_symbols_basics(impl):
    entries = [
        added("at", 1024), added("below", 1023), added("trunc", 1023.9), added("text", "2048"),
        added("big", 1 << 20), added("bool", True), added("under", " 1_024 "),
        added("b2", 4096), added("a2", 4096), added("neg", -5),
    ]
    result = impl.added_large_symbols(entries)
    assert result == [
        {"name": "big", "size": 1 << 20, "min_size_bytes": 1024},
        {"name": "a2", "size": 4096, "min_size_bytes": 1024},
        {"name": "b2", "size": 4096, "min_size_bytes": 1024},
        {"name": "text", "size": 2048, "min_size_bytes": 1024},
        {"name": "at", "size": 1024, "min_size_bytes": 1024},
        {"name": "under", "size": 1024, "min_size_bytes": 1024},
    ]
    assert all(list(r) == ["name", "size", "min_size_bytes"] for r in result)
    assert all(type(r["size"]) is int for r in result)
    assert [r["name"] for r in impl.added_large_symbols(entries, min_size_bytes=0)] == [
        "big", "a2", "b2", "text", "at", "under", "below", "trunc", "bool",
    ]


def test_added_size_is_a_plain_int():
    class Size(int):
        pass

    (record,) = m.added_large_symbols([added("s", Size(2000))])
    assert type(record["size"]) is int and record["size"] == 2000


def test_added_threshold_is_the_argument_object():
    threshold = 1023.5
    result = m.added_large_symbols([added("a", 1024), added("b", 1023)], min_size_bytes=threshold)
    assert [r["name"] for r in result] == ["a"]
    assert result[0]["min_size_bytes"] is threshold


def test_added_filter_order_and_lazy_reads():
    log = []
    entries = [
        Recorder(log, "region", kind="region", current=None),
        Recorder(log, "changed", kind="symbol", status="changed"),
        Recorder(log, "small", kind="symbol", status="added", current=10),
        Recorder(log, "b", kind="symbol", status="added", current=2000, name="b"),
        Recorder(log, "a", kind="symbol", status="added", current="3000", name="a"),
    ]
    assert [r["name"] for r in m.added_large_symbols(entries)] == ["a", "b"]
    assert log == [
        ("region", "kind"),
        ("changed", "kind"), ("changed", "status"),
        ("small", "kind"), ("small", "status"), ("small", "current"),
        ("b", "kind"), ("b", "status"), ("b", "current"),
        ("a", "kind"), ("a", "status"), ("a", "current"),
        ("b", "current"), ("b", "name"),
        ("a", "current"), ("a", "name"),
        ("a", "name"), ("a", "current"),
        ("b", "name"), ("b", "current"),
    ]


def test_added_uses_the_kinds_own_equality():
    class Loose(str):
        def __eq__(self, other):
            return True

        __hash__ = str.__hash__

    class Never:
        def __eq__(self, other):
            return False

    entries = [added("loose", 2048, kind=Loose("region"), status=Loose("gone")),
               added("never", 2048, kind=Never())]
    assert [r["name"] for r in m.added_large_symbols(entries)] == ["loose"]


@pytest.mark.parametrize(
    "current, error",
    [
        (None, TypeError),
        ("1024.0", ValueError),
        ("1e4", ValueError),
        ("x", ValueError),
        (math.inf, OverflowError),
        (math.nan, ValueError),
        (object(), TypeError),
    ],
)
def test_added_current_conversion_errors(current, error):
    with pytest.raises(error) as info:
        m.added_large_symbols([added("s", 4096), added("bad", current)])
    with pytest.raises(error) as python:
        int(current)
    assert str(info.value) == str(python.value)


def test_uncomparable_threshold_fails_at_the_first_candidate():
    skipped = [added("r", 1, kind="region"), added("c", 1, status="changed")]
    assert m.added_large_symbols(skipped, min_size_bytes="1024") == []
    with pytest.raises(TypeError, match="'>=' not supported"):
        m.added_large_symbols(skipped + [added("s", 1)], min_size_bytes="1024")


def test_added_has_no_limit():
    entries = [added(f"s{i:03}", 2000 + i) for i in range(40)]
    assert len(m.added_large_symbols(entries)) == 40
    with pytest.raises(TypeError, match="unexpected keyword argument 'limit'"):
        m.added_large_symbols(entries, limit=5)


def entry(name, delta=0, current=0, kind="symbol", status="added"):
    return SimpleNamespace(kind=kind, name=name, status=status, delta=delta, delta_pct=None,
                           current=current)


class Backwards(list):
    def __iter__(self):
        return reversed(self)


class Iterable:
    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


@pytest.mark.parametrize("fn, py", PAIRS)
@pytest.mark.parametrize(
    "wrap", [list, tuple, iter, Backwards, Iterable, lambda xs: (x for x in xs)]
)
def test_entries_from_any_iterable(fn, py, wrap):
    def make():
        return [entry("a", 5, 2048), entry("b", -5, 4096), entry("c", 5, 2048),
                entry("d", -7, 4096), entry("e", 1, 0)]

    assert fn(wrap(make())) == py(wrap(make())) != []


def test_generator_is_consumed_once():
    gen = (change(str(i), i) for i in range(3))
    assert len(m.rank_top_regressions(gen)) == 2
    assert list(gen) == []


class Grower:
    """An entry whose first delta read appends to the list being walked."""

    def __init__(self, entries, name, delta, action):
        self.entries, self.name, self._delta, self.action = entries, name, delta, action
        self.kind, self.delta_pct, self.status = "k", None, "s"
        self.reads = 0

    @property
    def delta(self):
        self.reads += 1
        if self.reads == 1:
            self.action(self.entries)
        return self._delta


@pytest.mark.parametrize(
    "action",
    [
        lambda xs: xs.append(change("late", 3)),
        lambda xs: xs.clear(),
        lambda xs: xs.pop(),
        lambda xs: xs.insert(0, change("front", 4)),
    ],
)
def test_list_mutated_during_the_walk_behaves_like_python(action):
    def run(fn):
        entries = [change("first", 1)]
        entries.append(Grower(entries, "grower", 2, action))
        entries.append(change("last", 5))
        result = outcome(fn, entries)
        return result if result[0] != "ok" else [r["name"] for r in result[1]]

    assert run(m.rank_top_regressions) == run(py_regressions)


@pytest.mark.parametrize("fn", [f for f, _ in PAIRS])
def test_not_iterable_and_failing_iterators(fn):
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        fn(5)

    def broken():
        yield change("a", 1)
        raise KeyError("stop")

    with pytest.raises(KeyError):
        fn(broken())


def test_results_are_new_and_entries_untouched():
    entries = [change("a", 3, delta_pct=1.5), change("b", -2)]
    snapshot = [dict(vars(e)) for e in entries]
    one, two = m.rank_top_regressions(entries), m.rank_top_regressions(entries)
    assert one == two and one is not two and one[0] is not two[0]
    assert [vars(e) for e in entries] == snapshot


@pytest.mark.parametrize("fn, extra", [
    (m.rank_top_regressions, "limit"),
    (m.rank_top_reductions, "limit"),
    (m.added_large_symbols, "min_size_bytes"),
])
@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (([], 5), {}, "{}() takes exactly 1 positional argument (2 given)"),
        ((), {}, "{}() missing 1 required positional argument: 'entries'"),
        (([],), {"entries": []}, "{}() got multiple values for argument 'entries'"),
        (([],), {"top": 1}, "{}() got an unexpected keyword argument 'top'"),
    ],
)
def test_argument_errors(fn, extra, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message.format(fn.__name__)
    assert fn(entries=[], **{extra: 3}) == []


numbers = st.one_of(
    st.integers(-3000, 3000),
    st.floats(-3000, 3000),
    st.sampled_from([math.nan, math.inf, -math.inf, 0.0, -0.0, 1023.9, True]),
    st.sampled_from(["7", " -2 ", "nan", "1e3", "2048", "1_024", "x", None]),
)
entries_strategy = st.lists(
    st.builds(
        SimpleNamespace,
        kind=st.sampled_from(["symbol", "region", 1]),
        name=st.sampled_from(["a", "b", "c", 2]),
        status=st.sampled_from(["added", "changed"]),
        delta=numbers,
        delta_pct=st.none(),
        current=numbers,
    ),
    max_size=8,
)


@settings(max_examples=300, deadline=None)
@given(entries=entries_strategy, limit=st.one_of(st.none(), st.integers(-10, 10), st.just(2.0)))
def test_changes_match_python(entries, limit):
    for fn, py in PAIRS[:2]:
        assert outcome(fn, entries, limit=limit) == outcome(py, entries, limit=limit)


@settings(max_examples=300, deadline=None)
@given(entries=entries_strategy,
       threshold=st.one_of(st.integers(-10, 3000), st.floats(0, 3000), st.just("1")))
def test_added_matches_python(entries, threshold):
    expected = outcome(py_added, entries, min_size_bytes=threshold)
    assert outcome(m.added_large_symbols, entries, min_size_bytes=threshold) == expected


def test_no_leaks():
    def run():
        entries = [change(f"s{i}", d, kind="k") for i, d in enumerate([3, -1, 0, "7", 2.5, -9])]
        entries += [added(f"a{i}", c) for i, c in enumerate([4096, "2048", 10, 1024.5])]
        for e in entries:
            e.__dict__.setdefault("delta", 0)
            e.__dict__.setdefault("delta_pct", None)
            e.__dict__.setdefault("current", 0)
        m.rank_top_regressions(entries, limit=3)
        m.rank_top_reductions(iter(entries))
        m.added_large_symbols(tuple(entries))
        for call in (
            lambda: m.rank_top_regressions(entries, limit=2.0),
            lambda: m.rank_top_regressions([change("x", 1, kind=1), change("y", 1, kind="a")]),
            lambda: m.rank_top_reductions([change("x", "bad")]),
            lambda: m.added_large_symbols([added("x", None)]),
            lambda: m.added_large_symbols([added("x", 5)], min_size_bytes="a"),
            lambda: m.rank_top_regressions([], 1),
        ):
            try:
                call()
            except (TypeError, ValueError):
                pass

    assert leakcheck.traced_growth(lambda i: run(), 3000) < 50_000


# ============================================================================
# Native shortcuts against the general path and the model.
#
# Exact floats, ints and strs take the native conversions, comparisons and key
# order; trivially subclassed values (same values, same comparisons) force the
# interpreter's protocols and sort.  Both must give the same results, reads and
# errors, and both must agree with the pure-Python model.


class S(str):
    pass


class F(float):
    pass


class I(int):  # noqa: E742 - a plain int subclass
    pass


FUNCTIONS = ["rank_top_regressions", "rank_top_reductions", "added_large_symbols"]


def general(value):
    """The same value in a type that the native shortcuts leave alone."""
    if type(value) is str:
        return S(value)
    if type(value) is float:
        return F(value)
    if type(value) is int:
        return I(value)
    return value


def entries_of(rows, wrap=lambda v: v):
    return [SimpleNamespace(**{k: wrap(v) for k, v in row.items()}) for row in rows]


def plain(result):
    """Results with every str, float and int made exact, for comparison."""
    if isinstance(result, tuple):
        return result
    return [{k: (type(v).__mro__[-2](v) if isinstance(v, (str, float, int)) and
                 not isinstance(v, bool) else v) for k, v in r.items()} for r in result[1]]


def both_paths(function, rows, **kwargs):
    """The outcome with exact values, with subclassed ones, and from the model."""
    native = outcome(getattr(m, function), entries_of(rows), **kwargs)
    forced = outcome(getattr(m, function), entries_of(rows, general), **kwargs)
    model = outcome(getattr(ref, function), entries_of(rows), **kwargs)
    return native, forced, model


def assert_same(function, rows, **kwargs):
    native, forced, model = both_paths(function, rows, **kwargs)
    assert native == model
    if native[0] == "ok":
        assert forced[0] == "ok" and plain(forced) == plain(native)
    else:
        assert forced == native
    return native


# Texts that probe the native str order: shared and differing eight-character
# prefixes, prefixes of one another, NUL, Latin-1, two- and four-byte code points.
TEXTS = ["", "a", "b", "ab", "a\x00", "a\x00b", "sym_1234", "sym_12345", "sym_123456789",
         "sym_12345678", "sym_12345679", "é", "ÿ", "e\u0301", "\u0100", "日本", "日本語",
         "\U0001f600", "sym_1234\u0100", "sym_1234\xff", "A", "Z", "~"]


def change_rows(deltas, kinds=("symbol",), names=TEXTS):
    rows = []
    for i, delta in enumerate(deltas):
        rows.append({"kind": kinds[i % len(kinds)], "name": names[(i * 7) % len(names)],
                     "status": "changed", "delta": delta, "delta_pct": i, "current": 0})
    return rows


@pytest.mark.parametrize("function", FUNCTIONS[:2])
@pytest.mark.parametrize("limit", [None, 0, 1, 3, 7, 8, 40, -1, -5, True])
def test_native_order_equals_the_interpreters_sort(function, limit):
    # Many equal deltas, so kind and name decide, and full ties keep input order.
    sign = 1 if function == "rank_top_regressions" else -1
    deltas = [sign * d for d in [3, 3, 2.5, 3, 1, 3.0, 2.5, 0, 1, 1]] * 8
    rows = change_rows(deltas, kinds=("symbol", "region", "symbol", "é"))
    result = assert_same(function, rows, limit=limit)
    assert result[0] == "ok"


@pytest.mark.parametrize("function", FUNCTIONS[:2])
def test_text_order_by_code_point(function):
    sign = 1 if function == "rank_top_regressions" else -1
    rows = change_rows([sign] * len(TEXTS) * 2, names=TEXTS)
    result = assert_same(function, rows, limit=None)
    names = [r["name"] for r in result[1]]
    assert names == sorted(names)


@pytest.mark.parametrize(
    "delta",
    [1, -1, 2**53 + 1, -(2**60), 10**308, 10**400, -(10**400), True, 0.5, -0.5, math.inf,
     -math.inf, math.nan, 0, -0.0, "12", "-3.5", " nan ", "x", None],
)
def test_delta_conversion(delta):
    rows = change_rows([delta, 2, -2])
    for function in FUNCTIONS[:2]:
        assert_same(function, rows)


def test_huge_int_delta_raises_overflow_on_both_paths():
    rows = change_rows([1, 10**400])
    native, forced, model = both_paths("rank_top_regressions", rows)
    assert native[0] is OverflowError and native == forced == model


class Shifty:
    """delta gives the next of its values on each read."""

    def __init__(self, name, values, kind="symbol"):
        self.kind, self.name, self.delta_pct, self.status = kind, name, None, "s"
        self._values = iter(values)

    @property
    def delta(self):
        return next(self._values)


@pytest.mark.parametrize("second", [math.nan, 0.0, -0.0, math.inf, 5, "nan"])
def test_key_read_may_bring_values_the_filter_dropped(second):
    # NaN in a key makes the order the interpreter's; the native order must
    # not be used for it.  Each key reads delta again.
    def make():
        return [Shifty(f"e{i}", [1, v, v]) for i, v in
                enumerate([second, 2, second, 1, second, 3, 2])]
    native = outcome(m.rank_top_regressions, make(), limit=None)
    assert native == outcome(ref.rank_top_regressions, make(), limit=None)


@pytest.mark.parametrize("function", FUNCTIONS[:2])
def test_nan_keys_keep_the_interpreters_order(function):
    # Nothing is less than NaN nor NaN less than anything, so the
    # interpreter's sort does not put these NaN keys in name order, as a
    # native order on (value, kind, name) would.
    sign = 1 if function == "rank_top_regressions" else -1

    def make():
        nan = None  # a fresh NaN object for each entry
        return [Shifty(n, [sign, v, v]) if v is not nan else
                Shifty(n, [sign, float("nan"), float("nan")]) for n, v in
                zip("zyxwvu", [nan, nan, sign * 2, nan, nan, sign])]
    native = getattr(m, function)(make(), limit=None)
    names = [r["name"] for r in native]
    assert names == [r["name"] for r in getattr(ref, function)(make(), limit=None)]
    nan_names = [r["name"] for r in native if math.isnan(r["delta"])]
    assert len(nan_names) == 4 and nan_names != sorted(nan_names)


def test_shared_nan_object_in_reduction_keys():
    # float() of a float is the float itself, so two keys may hold the very
    # same NaN, which the interpreter's sort treats as equal to itself.
    nan = float("nan")

    def make():
        return [Shifty(n, [-1, nan, nan]) for n in "cab"] + [Shifty("d", [-1, -2, -2])]
    assert outcome(m.rank_top_reductions, make(), limit=None) == outcome(
        ref.rank_top_reductions, make(), limit=None)


class LimitIndex:
    def __init__(self, log, value):
        self.log, self.value = log, value

    def __index__(self):
        self.log.append(("limit", "__index__"))
        return self.value


@pytest.mark.parametrize("wrap", [lambda v: v, general], ids=["native", "general"])
def test_limit_is_converted_once_after_the_keys(wrap):
    log = []
    entries = [Recorder(log, i, delta=wrap(d), kind=wrap("k"), name=wrap(n), delta_pct=None,
                      status="s") for i, (d, n) in enumerate([(2, "b"), (5, "a"), (2, "a")])]
    result = m.rank_top_regressions(entries, limit=LimitIndex(log, 2))
    assert [r["name"] for r in result] == ["a", "a"]
    keys = [(i, a) for i in range(3) for a in ("delta", "kind", "name")]
    assert log == [(0, "delta"), (1, "delta"), (2, "delta")] + keys + [("limit", "__index__")] + [
        (i, a) for i in (1, 2) for a in ("kind", "name", "delta", "delta_pct", "status")]


@pytest.mark.parametrize("kind", [1, None, S("k")])
def test_a_single_odd_key_sends_all_to_the_interpreter(kind):
    # One key that is not (float, str, str) -- the rest are -- must make the
    # whole order the interpreter's, errors included.
    rows = change_rows([2, 2, 1, 2, 3, 2])
    rows[3]["kind"] = kind
    native = outcome(m.rank_top_regressions, entries_of(rows), limit=None)
    assert native == outcome(ref.rank_top_regressions, entries_of(rows), limit=None)
    assert (native[0] == "ok") == isinstance(kind, str)


# ---- added_large_symbols ----------------------------------------------------

def added_rows(currents, names=TEXTS, kinds=("symbol",), statuses=("added",)):
    return [{"kind": kinds[i % len(kinds)], "status": statuses[i % len(statuses)],
             "name": names[(i * 5) % len(names)], "current": c, "delta": 0, "delta_pct": None}
            for i, c in enumerate(currents)]


@pytest.mark.parametrize(
    "threshold",
    [1024, 0, -1, 1023.5, 1024.0, 2.0**53, 2.0**53 + 4, 2.0**63, 2**53 + 1, 2**63, -(2**63) - 1, 2**70, math.inf,
     -math.inf, math.nan, True, I(1024), F(1023.5), -0.0],
)
def test_threshold_comparisons(threshold):
    currents = [1023, 1024, 1025, 2**53, 2**53 + 1, 2**53 + 3, 2**62, 2**63 - 1, 2**63, 2**70, -5, 0,
                1023.9, 1024.0, "2048", True, 4096, 4096]
    rows = added_rows(currents)
    result = assert_same("added_large_symbols", rows, min_size_bytes=threshold)
    assert result[0] == "ok"
    assert all(r["min_size_bytes"] is threshold for r in result[1])


def test_sizes_too_large_for_the_native_order():
    rows = added_rows([2**64, 2**64, 2**63, 2**63 - 1, -(2**63) - 1, 5000, 2**64 + 1],
                      names=["b", "a", "c", "c", "a", "b", "a"])
    result = assert_same("added_large_symbols", rows, min_size_bytes=-(2**80))
    assert [r["size"] for r in result[1]] == sorted((r["current"] for r in rows), reverse=True)


def test_equal_sizes_order_by_name_then_input():
    rows = added_rows([2048] * len(TEXTS) * 2 + [4096] * 5)
    result = assert_same("added_large_symbols", rows)
    assert [r["name"] for r in result[1][5:]] == sorted(r["name"] for r in result[1][5:])


@pytest.mark.parametrize("text", ["symbol", "added"])
@pytest.mark.parametrize("odd", ["symbo", "symbol\x00", "Symbol", "addeD", "added ", "",
                                 "\u0100dded", S("symbol"), S("added"), 0, None])
def test_text_equality(text, odd):
    rows = added_rows([2048, 4096, 3000], names=["x", "y", "z"])
    rows[1]["kind" if text == "symbol" else "status"] = odd
    assert_same("added_large_symbols", rows)


def test_size_is_the_int_objects_int_gives():
    big = 2**70
    entries = [SimpleNamespace(kind="symbol", status="added", name="n", current=big)]
    (record,) = m.added_large_symbols(entries)
    assert record["size"] is big
    (record,) = m.added_large_symbols(
        [SimpleNamespace(kind="symbol", status="added", name="n", current=I(5000))])
    assert type(record["size"]) is int and record["size"] == 5000


# ---- random differential tests ------------------------------------------------

texts = st.one_of(st.sampled_from(TEXTS), st.text(max_size=10))
maybe_sub = lambda s: st.one_of(s, s.map(general))  # noqa: E731
wide_numbers = st.one_of(
    st.integers(-5000, 5000),
    st.integers(),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0, -0.0, 1023.9, 1024, True, False, 10**400, "7", " -2 ", "nan", "1_024",
                     "x", None]),
)
rows_strategy = st.lists(
    st.fixed_dictionaries({
        "kind": maybe_sub(st.sampled_from(["symbol", "region", "symbol", "é"])),
        "name": maybe_sub(texts),
        "status": maybe_sub(st.sampled_from(["added", "changed"])),
        "delta": maybe_sub(wide_numbers),
        "delta_pct": st.none(),
        "current": maybe_sub(wide_numbers),
    }),
    max_size=40,
)
limits = st.one_of(st.none(), st.integers(-45, 45), st.just(2**70), st.just(2.0))
thresholds = st.one_of(st.integers(-10, 5000), st.integers(), st.floats(), st.just("1"),
                       st.builds(I, st.integers(0, 3000)))


@settings(max_examples=400, deadline=None)
@given(rows=rows_strategy, limit=limits)
def test_changes_match_the_model(rows, limit):
    for function in FUNCTIONS[:2]:
        native = outcome(getattr(m, function), entries_of(rows), limit=limit)
        assert native == outcome(getattr(ref, function), entries_of(rows), limit=limit)


@settings(max_examples=400, deadline=None)
@given(rows=rows_strategy, threshold=thresholds)
def test_added_matches_the_model(rows, threshold):
    native = outcome(m.added_large_symbols, entries_of(rows), min_size_bytes=threshold)
    assert native == outcome(ref.added_large_symbols, entries_of(rows), min_size_bytes=threshold)


@settings(max_examples=200, deadline=None)
@given(rows=rows_strategy, limit=limits, threshold=thresholds)
def test_exact_and_subclassed_values_agree(rows, limit, threshold):
    for function, kwargs in [("rank_top_regressions", {"limit": limit}),
                             ("rank_top_reductions", {"limit": limit}),
                             ("added_large_symbols", {"min_size_bytes": threshold})]:
        native = outcome(getattr(m, function), entries_of(rows), **kwargs)
        forced = outcome(getattr(m, function), entries_of(rows, general), **kwargs)
        if native[0] == "ok":
            assert forced[0] == "ok" and plain(forced) == plain(native)
        else:
            assert forced[0] is native[0]


def test_no_leaks_on_either_path():
    rows = change_rows([3, -1, 2, 2, -2.5, 1, 10**20, -7] * 4)
    added = added_rows([4096, 2**70, 2048, 2048, 1024.5, "3000"] * 3)

    def run():
        for wrap in (lambda v: v, general):
            entries = entries_of(rows, wrap)
            m.rank_top_regressions(entries, limit=2)
            m.rank_top_reductions(entries, limit=None)
            m.added_large_symbols(entries_of(added, wrap), min_size_bytes=1024.0)
        m.rank_top_regressions([Shifty("n", [1, math.nan, 0]), Shifty("m", [1, 2, 0])])
        for bad in (2.0, "x"):
            try:
                m.rank_top_regressions(entries_of(rows), limit=bad)
            except TypeError:
                pass

    assert leakcheck.traced_growth(lambda i: run(), 1500, warmup=100) < 50_000


# ---------------------------------------------------------------------------
# Worked examples, on the native module and on the model alike

def example_entry(kind="symbol", name="n", delta=1, status="changed", delta_pct=None, current=None):
    return SimpleNamespace(kind=kind, name=name, delta=delta, status=status, delta_pct=delta_pct, current=current)


def test_worked_example_regressions_and_reductions(impl):
    tie_a, tie_b = example_entry(name="t", delta=5), example_entry(name="t", delta=5)
    entries = [example_entry(name="b", delta=5), example_entry(name="str", delta=" 250 "), example_entry(name="zero", delta=0),
               example_entry(name="nan", delta=float("nan")), tie_a, example_entry(kind="region", name="z", delta=5.0),
               tie_b, example_entry(name="neg", delta=-3), example_entry(name="neg2", delta="-7")]
    result = impl.rank_top_regressions(entries)
    assert [(r["kind"], r["name"]) for r in result] == [
        ("symbol", "str"), ("region", "z"), ("symbol", "b"), ("symbol", "t"), ("symbol", "t")]
    assert result[0]["delta"] == " 250 " and list(result[0]) == ["kind", "name", "delta", "delta_pct", "status"]
    assert result[3]["delta"] is tie_a.delta
    assert [r["name"] for r in impl.rank_top_reductions(entries)] == ["neg2", "neg"]
    assert impl.rank_top_regressions(entries, limit=-1)[-1]["name"] == "t"
    assert len(impl.rank_top_regressions(entries, limit=-1)) == 4
    assert impl.rank_top_regressions(entries, limit=0) == []
    assert len(impl.rank_top_regressions(entries, limit=None)) == 5
    assert len(impl.rank_top_regressions([example_entry(delta=i) for i in range(1, 13)])) == 10
    with pytest.raises(TypeError):
        impl.rank_top_regressions(entries, limit=2.0)
    with pytest.raises(TypeError):
        impl.rank_top_regressions(entries, 2)


def test_worked_example_added_large_symbols(impl):
    entries = [example_entry(name="a", status="added", current=1024), example_entry(name="b", status="added", current=1023),
               example_entry(name="c", status="added", current=1023.9), example_entry(name="d", status="added", current="2048"),
               example_entry(name="e", status="changed", current=None), example_entry(kind="region", status="added", current=None),
               example_entry(name="Z", status="added", current=1024)]
    result = impl.added_large_symbols(iter(entries))
    assert result == [{"name": "d", "size": 2048, "min_size_bytes": 1024},
                      {"name": "Z", "size": 1024, "min_size_bytes": 1024},
                      {"name": "a", "size": 1024, "min_size_bytes": 1024}]
    threshold = 0.5
    assert [r["min_size_bytes"] for r in impl.added_large_symbols(entries, min_size_bytes=threshold)] == [0.5] * 5
    with pytest.raises(TypeError):
        impl.added_large_symbols(entries, min_size_bytes=None)
    assert impl.added_large_symbols([example_entry(status="gone")], min_size_bytes=None) == []
