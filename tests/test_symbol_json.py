"""The native reader of a build file's symbol array: what it reads equals
what json reads; anything but plain symbols is declined (None)."""

import json

import pytest
from hypothesis import given, settings, strategies as st

from quellmark import _symbol_json
from quellmark.domain import SymbolEntry


def _decode(text, plain=True):
    return _symbol_json.decode_symbols(text.encode("utf-8") if isinstance(text, str) else text, SymbolEntry, {}, plain)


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
