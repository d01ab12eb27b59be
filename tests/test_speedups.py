"""The host's native loops against the Python they stand in for, on the same
inputs: results equal (NaN compared by its text), declines (None) exactly
where the inputs are not the plain types the native code takes."""

import math

import pytest

from quellmark import _speedups
from quellmark.diff import model
from quellmark.diff.model import DiffEntry, compare_named_numeric_values
from quellmark.domain import SymbolEntry


def _python_compare(monkeypatch, **kwargs):
    with monkeypatch.context() as m:
        m.setattr(model, "_speedups", None)
        return compare_named_numeric_values(**kwargs)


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
def test_compare_matches_python(monkeypatch, current, baseline):
    assert _speedups.compare_plain("symbol", current, baseline, DiffEntry) is not None
    fast = compare_named_numeric_values(kind="symbol", current=current, baseline=baseline)
    _same(fast, _python_compare(monkeypatch, kind="symbol", current=current, baseline=baseline))
    assert all(type(e) is DiffEntry for e in fast)


class Text(str):
    pass


@pytest.mark.parametrize("current, baseline", [
    ({"a": 2**64}, {"a": 1}),          # beyond 64 bits
    ({"a": True}, {"a": 1}),           # a bool is not a plain int
    ({Text("a"): 1}, {"a": 1}),        # a str subclass key
    ({"a": 1}, {"a": None}),
    ({"a": 1}, {1: 1}),
])
def test_compare_declines_other_types_and_python_runs(monkeypatch, current, baseline):
    assert _speedups.compare_plain("symbol", current, baseline, DiffEntry) is None
    try:
        expected = _python_compare(monkeypatch, kind="symbol", current=current, baseline=baseline)
    except Exception as exc:  # noqa: BLE001 - the same exception either way
        with pytest.raises(type(exc)):
            compare_named_numeric_values(kind="symbol", current=current, baseline=baseline)
    else:
        _same(compare_named_numeric_values(kind="symbol", current=current, baseline=baseline), expected)


def test_compare_takes_the_python_path_for_a_rebound_entry_type(monkeypatch):
    made = []

    class Entry(DiffEntry.__mro__[0]):
        __slots__ = ()

        def __init__(self, *args):
            made.append(args[1])
            super().__init__(*args)

    monkeypatch.setattr(model, "DiffEntry", Entry)
    entries = compare_named_numeric_values(kind="symbol", current={"a": 1}, baseline={"b": 2})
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
    assert _speedups.sum_sizes(SYMBOLS) == expected
    assert _speedups.sum_sizes(iter(SYMBOLS)) == expected
    with pytest.raises(TypeError):
        _speedups.sum_sizes([Sym("a", 1), Sym("a", "x")])


def test_cost_totals_match_python():
    costs = {".text": (True, False), ".data": (True, True), ".bss": (False, True), "": (0, 1)}
    flash = ram = 0
    for s in SYMBOLS:
        cost = costs.get(s.section or "")
        if cost is not None:
            flash += s.size if cost[0] else 0
            ram += s.size if cost[1] else 0
    assert _speedups.cost_totals(SYMBOLS, costs) == (flash, ram)


@pytest.mark.parametrize("current, baseline", [
    ({"a": 1, "b": 2, "c": 3}, {"a": 1, "b": 5, "d": 3}),
    ({"a": 1, "b": 2.0}, {"a": 1.0, "b": 2, "c": float("nan")}),
    ({"n": float("nan")}, {"n": float("nan")}),
])
def test_drop_equal_matches_python(current, baseline):
    def keep(mine, theirs):
        return {k: v for k, v in mine.items() if not (k in theirs and theirs[k] == v)}
    assert _speedups.drop_equal(current, baseline) == (keep(current, baseline), keep(baseline, current))


def _decode(text, plain=True):
    return _speedups.decode_symbols(text.encode("utf-8") if isinstance(text, str) else text, SymbolEntry, {}, plain)


def test_decode_plain_and_called_records_agree():
    text = ('[{"name": "a", "size": 18446744073709551615, "section": ".t", "object_file": "o", "archive": null},'
            ' {"archive": "l\\u00e9.a", "size": 0, "name": "\\ud83d\\ude00\\n"}]')
    expected = [SymbolEntry("a", 2**64 - 1, ".t", "o", None), SymbolEntry("\U0001f600\n", 0, None, None, "lé.a")]
    assert _decode(text) == expected and _decode(text, plain=False) == expected
    assert _decode(" [ ] ") == []


@pytest.mark.parametrize("text", [
    '[{"name": "a", "size": 1, "extra": 1}]', '[{"name": "a", "size": 1, "name": "b"}]', '[{"size": 1}]',
    '[{"name": "", "size": 1}]', '[{"name": "a", "size": 1.0}]', '[{"name": "a", "size": -1}]',
    '[{"name": "a", "size": 01}]', '[{"name": "a", "size": 18446744073709551616}]', '[{"name": "a\x01", "size": 1}]',
    '[{"name": "\\ud800", "size": 1}]', '[{"name": "\\udc00x", "size": 1}]', '[{"name": "a", "size": 1}] x',
    '[{"name": "a", "size": 1},]', '[{"name": "a", "size": 1e3}]', '[{"name": null, "size": 1}]',
    '[{"name": "a", "size": 1, "section": ""}]', '[{"name": "a", "size": 1', '[[]]', '{}', '', '[{"name": "\\x"}]',
    b'[{"name": "\xff", "size": 1}]', b'[{"name": "\xed\xa0\x80", "size": 1}]',
])
def test_decode_declines_anything_but_plain_symbols(text):
    assert _decode(text) is None


def _changes_in_python(current, baseline):
    return _speedups.drop_equal(_speedups.sum_sizes(current), _speedups.sum_sizes(baseline))


@pytest.mark.parametrize("current, baseline", [
    ([Sym("a", 1), Sym("b", 2), Sym("a", 3), Sym("c", 5)], [Sym("c", 5), Sym("a", 4), Sym("d", 1), Sym("b", 1)]),
    ([Sym("é", 1), Sym("日本", 2), Sym("\U0001f600", 3)], [Sym("日本", 2), Sym("e", 1), Sym("\U0001f600", 4)]),
    ([Sym("".join(["x", "y"]), 1)], [Sym("xy", 1)]),  # equal text, different objects
    ([], [Sym("gone", 9)]),
    ([Sym("new", 0)], []),
    ([Sym(f"s{i % 3000}", i) for i in range(10000)], [Sym(f"s{i % 2900}", i) for i in range(9000)]),
])
def test_size_changes_match_the_two_step_python(current, baseline):
    fast = _speedups.size_changes(current, baseline)
    expected = _changes_in_python(current, baseline)
    assert [list(d.items()) for d in fast] == [list(d.items()) for d in expected]


@pytest.mark.parametrize("odd", [Sym(7, 1), Sym(Text("a"), 1), Sym("a", True), Sym("a", 1.0), Sym("a", -1),
                                 Sym("a", 2**62)])
def test_size_changes_decline_other_names_and_sizes(odd):
    assert _speedups.size_changes([Sym("x", 1), odd], []) is None
    assert _speedups.size_changes([Sym("x", 1)], [odd]) is None


def test_size_changes_decline_a_sum_that_would_overflow():
    big = 2**62 - 1
    assert _speedups.size_changes([Sym("a", big)] * 2, []) == ({"a": 2 * big}, {})
    assert _speedups.size_changes([Sym("a", big)] * 3, []) is None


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
    assert _speedups.gather(symbols, native_groups, native_pending, costs) is None
    assert native_groups == groups and native_pending == pending
    assert native_groups["liba.a"][1:] == [10, 20] and [s.name for s in native_pending[("b", 20)]] == ["b", "b"]


# -- the symbol scanner on random and damaged input -------------------------------

import json  # noqa: E402

from hypothesis import given, settings, strategies as st  # noqa: E402

_text = st.text(st.characters(blacklist_categories=("Cs",)), min_size=1, max_size=12)
_symbol = st.fixed_dictionaries(
    {"name": _text, "size": st.integers(0, 2**64 - 1)},
    optional={"section": st.none() | _text, "object_file": st.none() | _text, "archive": st.none() | _text})

_KEYS = ("name", "size", "section", "object_file", "archive")


def _reference(data):
    """The records a well-formed symbol array holds, else None."""
    try:
        items = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    if not isinstance(items, list):
        return None
    out = []
    for item in items:
        if not isinstance(item, dict) or not set(item) <= set(_KEYS) or "name" not in item or "size" not in item:
            return None
        size = item["size"]
        if type(size) is not int or not 0 <= size < 2**64:
            return None
        texts = [item.get(k) for k in ("name", "section", "object_file", "archive")]
        if not isinstance(texts[0], str) or not all(t is None or (isinstance(t, str) and t) for t in texts):
            return None
        try:
            for t in texts:
                if t is not None:
                    t.encode("utf-8")
        except UnicodeEncodeError:
            return None
        if not texts[0]:
            return None
        out.append(SymbolEntry(texts[0], size, *texts[1:]))
    return out


@settings(max_examples=300, deadline=None)
@given(st.lists(_symbol, max_size=6), st.booleans(), st.data())
def test_scanner_reads_what_json_reads_and_declines_the_rest(symbols, ascii_only, data):
    text = json.dumps(symbols, ensure_ascii=ascii_only).encode("utf-8")
    expected = [SymbolEntry(s["name"], s["size"], s.get("section"), s.get("object_file"), s.get("archive"))
                for s in symbols]
    assert _decode(text) == expected
    # Damage: cut it short, or overwrite one byte.
    if text:
        at = data.draw(st.integers(0, len(text) - 1))
        damaged = text[:at] if data.draw(st.booleans()) else text[:at] + bytes([data.draw(st.integers(0, 255))]) + text[at + 1:]
        got = _decode(damaged)
        if got is not None:
            assert got == _reference(damaged)


def test_unknown_sections_match_python():
    symbols = [Sym("a", 1, ".text"), Sym("b", 2, ".gone"), Sym("c", 3, None), Sym("d", 4, ".gone"), Sym("e", 5, ""),
               Sym("f", 6, 7)]
    known = {".text"}
    orphans = {}
    for s in symbols:
        if s.section is not None and s.section not in known:
            orphans.setdefault(s.section, []).append(s)
    got = _speedups.unknown_sections(symbols, known)
    assert list(got) == list(orphans) == [".gone", "", 7] and got == orphans
    assert _speedups.unknown_sections(symbols, frozenset({".text", ".gone", "", 7})) == {}
    with pytest.raises(TypeError):
        _speedups.unknown_sections(symbols, [".text"])
