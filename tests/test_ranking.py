import inspect
import math
import subprocess
import sys
from types import SimpleNamespace

import pytest

import leakcheck
from hypothesis import given, settings
from hypothesis import strategies as st

import quellmark.diff.model as model
import quellmark.diff.render_helpers._ranking as m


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


class Logged:
    """An entry that logs every attribute read; a missing one raises."""

    def __init__(self, log, tag, **values):
        self._log, self._tag, self._values = log, tag, values

    def __getattr__(self, attr):
        self._log.append((self._tag, attr))
        try:
            return self._values[attr]
        except KeyError:
            raise AttributeError(attr) from None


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


@pytest.mark.parametrize("fn", [f for f, _ in PAIRS])
@pytest.mark.parametrize("empty", [[], (), iter([]), {}])
def test_empty_entries(fn, empty):
    assert fn(empty) == []


def test_regression_records_hold_the_entries_objects():
    delta, pct = "250", object()
    e = change("big", delta, kind="region", status="changed", delta_pct=pct)
    (record,) = m.rank_top_regressions([change("x", -1), e])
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
def test_delta_filter(delta, regression, reduction):
    entries = [change("e", delta)]
    assert len(m.rank_top_regressions(entries)) == regression
    assert len(m.rank_top_reductions(entries)) == reduction


class Half:
    def __float__(self):
        return 0.5


class Index:
    def __index__(self):
        return -3


def test_delta_ranks_by_its_float_value():
    entries = [change("s", "250"), change("f", 249.5), change("i", 251), change("o", Half()),
               change("x", Index()), change("b", bytearray(b"-1e3"))]
    assert [r["name"] for r in m.rank_top_regressions(entries)] == ["i", "s", "f", "o"]
    assert [r["name"] for r in m.rank_top_reductions(entries)] == ["b", "x"]


@pytest.mark.parametrize("fn", [m.rank_top_regressions, m.rank_top_reductions])
@pytest.mark.parametrize(
    "delta, error",
    [(None, TypeError), ("x", ValueError), (object(), TypeError), (2**2000, OverflowError)],
)
def test_delta_conversion_errors(fn, delta, error):
    with pytest.raises(error) as info:
        fn([change("ok", 1), change("bad", delta)])
    with pytest.raises(error) as python:
        float(delta)
    assert str(info.value) == str(python.value)


def test_ties_by_kind_then_name_then_input_order():
    first, second = change("b", 5, kind="symbol"), change("b", 5, kind="symbol")
    entries = [change("z", 5, kind="symbol"), first, change("a", 5, kind="symbol"),
               change("q", 5, kind="region"), second, change("top", 9, kind="zz")]
    result = m.rank_top_regressions(entries)
    assert [(r["kind"], r["name"]) for r in result] == [
        ("zz", "top"), ("region", "q"), ("symbol", "a"), ("symbol", "b"), ("symbol", "b"),
        ("symbol", "z"),
    ]
    first.status, second.status = "first", "second"
    assert [r["status"] for r in m.rank_top_regressions(entries)][3:5] == ["first", "second"]
    shrink = [change(n, -d, kind=k) for n, d, k in [("b", 5, "s"), ("a", 5, "s"), ("c", 7, "s"),
                                                     ("a", 5, "r")]]
    assert [(r["kind"], r["name"]) for r in m.rank_top_reductions(shrink)] == [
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


def test_unorderable_values_that_never_tie_are_fine():
    entries = [change(1, 3, kind=None), change("a", 2, kind=object())]
    assert [r["name"] for r in m.rank_top_regressions(entries)] == [1, "a"]


@pytest.mark.parametrize("fn", [m.rank_top_regressions, m.rank_top_reductions])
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
def test_limit_follows_the_list_slice_rule(fn, limit, count):
    sign = 1 if fn is m.rank_top_regressions else -1
    entries = [change(f"s{i:02}", sign * (i + 1)) for i in range(12)]
    expected = [r["name"] for r in fn(entries, limit=None)][:limit]
    result = fn(entries, limit=limit)
    assert [r["name"] for r in result] == expected and len(result) == count


def test_default_limit_keeps_the_ten_largest():
    entries = [change(f"s{i:02}", i + 1) for i in range(12)]
    assert [r["delta"] for r in m.rank_top_regressions(entries)] == list(range(12, 2, -1))
    assert [r["delta"] for r in m.rank_top_reductions([change("n", -d) for d in range(12)])] == \
        list(range(-11, -1))


@pytest.mark.parametrize("fn", [m.rank_top_regressions, m.rank_top_reductions])
@pytest.mark.parametrize("limit", [2.0, "2", object(), [1]])
def test_bad_limit_raises_after_the_sort(fn, limit):
    log = []
    sign = 1 if fn is m.rank_top_regressions else -1
    entries = [Logged(log, i, delta=sign * i, kind="k", name=str(i)) for i in (1, 2)]
    with pytest.raises(TypeError, match="slice indices must be integers or None"):
        fn(entries, limit=limit)
    assert log == [(1, "delta"), (2, "delta"), (1, "delta"), (1, "kind"), (1, "name"),
                   (2, "delta"), (2, "kind"), (2, "name")]


def test_regression_reads_in_phase_order():
    log = []
    entries = [
        Logged(log, "small", delta=1, kind="k", name="a", delta_pct=0, status="s"),
        Logged(log, "dropped", delta=0),
        Logged(log, "big", delta=5, kind="k", name="b", delta_pct=0, status="s"),
        Logged(log, "cut", delta=0.5, kind="k", name="c"),
        Logged(log, "shrunk", delta=-2),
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
        m.rank_top_reductions([Logged(log, 1, delta=-1, kind="k", name="n", status="s")])
    log.clear()
    with pytest.raises(AttributeError, match="^kind$"):
        m.rank_top_regressions([Logged(log, 2, delta=1, name="n")])
    assert log == [(2, "delta"), (2, "delta"), (2, "kind")]
    # beyond the cut nothing but the key attributes is needed
    assert m.rank_top_regressions([change("in", 2), Logged(log, 3, delta=1, kind="k", name="n")],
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


def test_added_large_symbols_basics():
    entries = [
        added("at", 1024), added("below", 1023), added("trunc", 1023.9), added("text", "2048"),
        added("big", 1 << 20), added("bool", True), added("under", " 1_024 "),
        added("b2", 4096), added("a2", 4096), added("neg", -5),
    ]
    result = m.added_large_symbols(entries)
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
    assert [r["name"] for r in m.added_large_symbols(entries, min_size_bytes=0)] == [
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
        Logged(log, "region", kind="region", current=None),
        Logged(log, "changed", kind="symbol", status="changed"),
        Logged(log, "small", kind="symbol", status="added", current=10),
        Logged(log, "b", kind="symbol", status="added", current=2000, name="b"),
        Logged(log, "a", kind="symbol", status="added", current="3000", name="a"),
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
