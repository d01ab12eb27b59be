"""The native shortcuts of _ranking against the general path and the model.

Exact floats, ints and strs take the native conversions, comparisons and key
order; trivially subclassed values (same values, same comparisons) force the
interpreter's protocols and sort.  Both must give the same results, reads and
errors, and both must agree with the pure-Python model.
"""

import math
from types import SimpleNamespace

import pytest

import leakcheck
from hypothesis import given, settings
from hypothesis import strategies as st

import quellmark.diff.render_helpers._ranking as m
import reference._ranking as ref


class S(str):
    pass


class F(float):
    pass


class I(int):  # noqa: E742 - a plain int subclass
    pass


FUNCTIONS = ["rank_top_regressions", "rank_top_reductions", "added_large_symbols"]


def outcome(fn, *args, **kwargs):
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as e:  # noqa: BLE001 - the outcome is compared, not handled
        return (type(e), str(e))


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


class Index:
    def __init__(self, log, value):
        self.log, self.value = log, value

    def __index__(self):
        self.log.append(("limit", "__index__"))
        return self.value


class Logged:
    def __init__(self, log, tag, **values):
        self._log, self._tag, self._values = log, tag, values

    def __getattr__(self, attr):
        self._log.append((self._tag, attr))
        return self._values[attr]


@pytest.mark.parametrize("wrap", [lambda v: v, general], ids=["native", "general"])
def test_limit_is_converted_once_after_the_keys(wrap):
    log = []
    entries = [Logged(log, i, delta=wrap(d), kind=wrap("k"), name=wrap(n), delta_pct=None,
                      status="s") for i, (d, n) in enumerate([(2, "b"), (5, "a"), (2, "a")])]
    result = m.rank_top_regressions(entries, limit=Index(log, 2))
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
numbers = st.one_of(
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
        "delta": maybe_sub(numbers),
        "delta_pct": st.none(),
        "current": maybe_sub(numbers),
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
    import gc
    import tracemalloc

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
