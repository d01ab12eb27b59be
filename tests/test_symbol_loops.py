"""The report assembler's native loops against the Python they stand in
for, written out here or in the diff model, on the same inputs: results equal
(NaN compared by its text), declines (None) exactly where the inputs are not
the plain types the native code takes."""

import pytest

from quellmark import _symbol_loops, assembler
from quellmark.diff import model
from quellmark.diff.model import DiffEntry, compare_named_numeric_values


def _same(a, b):
    assert repr(a) == repr(b)
    for x, y in zip(a, b):
        assert type(x.delta) is type(y.delta) and type(x.delta_pct) is type(y.delta_pct)


TABLES = [
    ({"a": 5, "b": 3, "c": 0}, {"a": 5, "b": 4, "d": 7, "c": 2}),
    ({"x": 1.5, "y": float("nan"), "z": float("inf")}, {"x": 0.0, "y": 1.0, "z": 2.0, "w": -0.0}),
    ({"big": 2**62, "neg": -3}, {"big": 3, "neg": 7}),
    ({"é": 1, "z": 2, "Z": 3, "日本": 4, "\U0001f600": 5}, {"a": 1, "日": 2}),
    ({}, {"only": 1}),
    ({"only": 1.25}, {}),
    ({"inf": 1}, {"inf": float("inf")}),
    ({"nan": 1}, {"nan": float("nan")}),
]


@pytest.mark.parametrize("current, baseline", TABLES)
def test_compare_matches_python(current, baseline):
    fast = _symbol_loops.compare_plain("symbol", current, baseline, DiffEntry)
    _same(fast, compare_named_numeric_values(kind="symbol", current=current, baseline=baseline))
    assert all(type(e) is DiffEntry for e in fast)
    _same(assembler._compare_symbols(current, baseline), fast)


class Text(str):
    pass


@pytest.mark.parametrize("current, baseline", [
    ({"a": 2**64}, {"a": 1}),          # beyond 64 bits
    ({"a": True}, {"a": 1}),           # a bool is not a plain int
    ({Text("a"): 1}, {"a": 1}),        # a str subclass key
    ({"a": 1}, {"a": None}),
    ({"a": 1}, {1: 1}),
])
def test_compare_declines_other_types_and_python_runs(current, baseline):
    assert _symbol_loops.compare_plain("symbol", current, baseline, DiffEntry) is None
    try:
        expected = compare_named_numeric_values(kind="symbol", current=current, baseline=baseline)
    except Exception as exc:  # noqa: BLE001 - the same exception either way
        with pytest.raises(type(exc)):
            assembler._compare_symbols(current, baseline)
    else:
        _same(assembler._compare_symbols(current, baseline), expected)


def test_compare_takes_the_python_path_for_a_rebound_entry_type(monkeypatch):
    made = []

    class Entry(DiffEntry.__mro__[0]):
        __slots__ = ()

        def __init__(self, *args):
            made.append(args[1])
            super().__init__(*args)

    monkeypatch.setattr(model, "DiffEntry", Entry)
    entries = assembler._compare_symbols({"a": 1}, {"b": 2})
    assert made == ["a", "b"] and all(type(e) is Entry for e in entries)


class Sym:
    def __init__(self, name, size, section=None):
        self.name, self.size, self.section = name, size, section


SYMBOLS = [Sym("a", 1, ".text"), Sym("b", 2, ""), Sym("a", 3, ".data"), Sym(7, 4, None), Sym("c", 2.5, ".bss"),
           Sym("d", 0, ".nowhere")]


def test_sum_sizes_matches_python():
    expected = {}
    for s in SYMBOLS:
        expected[s.name] = expected.get(s.name, 0) + s.size
    assert _symbol_loops.sum_sizes(SYMBOLS) == expected
    assert _symbol_loops.sum_sizes(iter(SYMBOLS)) == expected
    with pytest.raises(TypeError):
        _symbol_loops.sum_sizes([Sym("a", 1), Sym("a", "x")])


def test_cost_totals_match_python():
    costs = {".text": (True, False), ".data": (True, True), ".bss": (False, True), "": (0, 1)}
    flash = ram = 0
    for s in SYMBOLS:
        cost = costs.get(s.section or "")
        if cost is not None:
            flash += s.size if cost[0] else 0
            ram += s.size if cost[1] else 0
    assert _symbol_loops.cost_totals(SYMBOLS, costs) == (flash, ram)


@pytest.mark.parametrize("current, baseline", [
    ({"a": 1, "b": 2, "c": 3}, {"a": 1, "b": 5, "d": 3}),
    ({"a": 1, "b": 2.0}, {"a": 1.0, "b": 2, "c": float("nan")}),
    ({"n": float("nan")}, {"n": float("nan")}),
])
def test_drop_equal_matches_python(current, baseline):
    def keep(mine, theirs):
        return {k: v for k, v in mine.items() if not (k in theirs and theirs[k] == v)}
    assert _symbol_loops.drop_equal(current, baseline) == (keep(current, baseline), keep(baseline, current))


def _changes_in_python(current, baseline):
    def sizes(symbols):
        out = {}
        for s in symbols:
            out[s.name] = out.get(s.name, 0) + s.size
        return out

    def keep(mine, theirs):
        return {k: v for k, v in mine.items() if not (k in theirs and theirs[k] == v)}

    now, was = sizes(current), sizes(baseline)
    return keep(now, was), keep(was, now)


@pytest.mark.parametrize("current, baseline", [
    ([Sym("a", 1), Sym("b", 2), Sym("a", 3), Sym("c", 5)], [Sym("c", 5), Sym("a", 4), Sym("d", 1), Sym("b", 1)]),
    ([Sym("é", 1), Sym("日本", 2), Sym("\U0001f600", 3)], [Sym("日本", 2), Sym("e", 1), Sym("\U0001f600", 4)]),
    ([Sym("".join(["x", "y"]), 1)], [Sym("xy", 1)]),  # equal text, different objects
    ([], [Sym("gone", 9)]),
    ([Sym("new", 0)], []),
    ([Sym(f"s{i % 3000}", i) for i in range(10000)], [Sym(f"s{i % 2900}", i) for i in range(9000)]),
])
def test_size_changes_match_the_two_step_python(current, baseline):
    fast = _symbol_loops.size_changes(current, baseline)
    expected = _changes_in_python(current, baseline)
    assert [list(d.items()) for d in fast] == [list(d.items()) for d in expected]


@pytest.mark.parametrize("odd", [Sym(7, 1), Sym(Text("a"), 1), Sym("a", True), Sym("a", 1.0), Sym("a", -1),
                                 Sym("a", 2**62)])
def test_size_changes_decline_other_names_and_sizes(odd):
    assert _symbol_loops.size_changes([Sym("x", 1), odd], []) is None
    assert _symbol_loops.size_changes([Sym("x", 1)], [odd]) is None


def test_size_changes_decline_a_sum_that_would_overflow():
    big = 2**62 - 1
    assert _symbol_loops.size_changes([Sym("a", big)] * 2, []) == ({"a": 2 * big}, {})
    assert _symbol_loops.size_changes([Sym("a", big)] * 3, []) is None


class Full(Sym):
    def __init__(self, name, size, section=None, object_file=None, archive=None):
        super().__init__(name, size, section)
        self.object_file, self.archive = object_file, archive


def test_gather_matches_python():
    symbols = [Full("a", 10, ".text", "a.o", "liba.a"), Full("b", 20, ".data", "b.o", None),
               Full("c", 30, "", None, ""), Full("d", 20, ".bss", "d.o", "liba.a"), Full("b", 20, None, "x.o", None),
               Full("e", 5, ".nowhere", "b.o", None)]
    costs = {".text": (True, False), ".data": (True, True), ".bss": (False, True), "": (False, False)}

    def fresh():
        return ({"liba.a": [[], 0, 0], "b.o": [[], 0, 0], "unknown_object": [[], 0, 0]},
                {("b", 20): [], ("c", 30): [], ("z", 20): []})

    groups, pending = fresh()
    sizes = {size for _, size in pending}
    for s in symbols:
        group = groups.get(s.archive or s.object_file or "unknown_object")
        if group is not None:
            group[0].append(s)
            cost = costs.get(s.section or "")
            if cost is not None:
                group[1] += s.size if cost[0] else 0
                group[2] += s.size if cost[1] else 0
        if s.size in sizes and (s.name, s.size) in pending:
            pending[(s.name, s.size)].append(s)
    native_groups, native_pending = fresh()
    assert _symbol_loops.gather(symbols, native_groups, native_pending, costs) is None
    assert native_groups == groups and native_pending == pending
    assert native_groups["liba.a"][1:] == [10, 20] and [s.name for s in native_pending[("b", 20)]] == ["b", "b"]


def test_unknown_sections_match_python():
    symbols = [Sym("a", 1, ".text"), Sym("b", 2, ".gone"), Sym("c", 3, None), Sym("d", 4, ".gone"), Sym("e", 5, ""),
               Sym("f", 6, 7)]
    known = {".text"}
    orphans = {}
    for s in symbols:
        if s.section is not None and s.section not in known:
            orphans.setdefault(s.section, []).append(s)
    got = _symbol_loops.unknown_sections(symbols, known)
    assert list(got) == list(orphans) == [".gone", "", 7] and got == orphans
    assert _symbol_loops.unknown_sections(symbols, frozenset({".text", ".gone", "", 7})) == {}
    with pytest.raises(TypeError):
        _symbol_loops.unknown_sections(symbols, [".text"])
