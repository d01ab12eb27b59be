"""The one-pass reader gives exactly what the plain reader gives, shares
repeated strings, and hands every file it does not take to the plain reader,
so that each fault is still named on one line; integers beyond 64 bits and
lone surrogates are such faults."""

import json

import pytest

from quellmark import buildfile, fastread
from quellmark.buildfile import BuildFileError, load_build, parse_build, parse_build_bytes
from test_buildfile import GOOD, MALFORMED, _edit

BIG = 2**64 - 1


def _doc(**changes):
    doc = json.loads(json.dumps(GOOD))
    doc.update(changes)
    return doc


def _slow(text):
    return buildfile._parse_slowly(text, "b.json")


ACCEPTED = [
    # (what the case shows, document text)
    ("the reference document", json.dumps(GOOD)),
    ("no whitespace at all", json.dumps(GOOD, separators=(",", ":"))),
    ("escapes and non-ASCII", json.dumps(_doc(symbols=[
        {"name": "caf\u00e9_\u00b5\U0001f600", "size": 1, "section": ".t\\ab\"c/\n", "object_file": "\u00e9.o"},
        {"name": "\\u0041", "size": 0, "archive": "lib\u00e9.a"}]))),
    ("escapes written out", '{"format_version":1,"memory_regions":[],"sections":[],"symbols":'
                            '[{"name":"\\u00e9\\ud83d\\ude00\\/","size":7,"section":"\\u0041"}]}'),
    ("largest 64-bit values", json.dumps(_doc(symbols=[{"name": "x", "size": BIG}],
                                              sections=[{"name": ".t", "size": 2**63, "address": BIG}]))),
    ("a repeated key: the last one counts", json.dumps(GOOD)[:-1] + ', "symbols": [{"name": "a", "size": 1, "size": 2}]}'),
    ("empty arrays", json.dumps(_doc(memory_regions=[], sections=[], symbols=[]))),
    ("nulls for every optional field", json.dumps(_doc(target_name=None, toolchain=None, cores=None, symbols=[
        {"name": "a", "size": 0, "section": None, "object_file": None, "archive": None}]))),
    ("cores", json.dumps(_doc(cores=["cm7", "cm4"]))),
    ("a NUL in a name", json.dumps(_doc(symbols=[{"name": "a\u0000b", "size": 1}]))),
]


@pytest.mark.parametrize("text", [t for _, t in ACCEPTED], ids=[c for c, _ in ACCEPTED])
def test_same_model_as_the_plain_reader(text):
    expected = _slow(text)
    assert parse_build(text) == expected
    assert parse_build_bytes(text.encode("utf-8")) == expected
    assert parse_build_bytes(b"\xef\xbb\xbf" + text.encode("utf-8")) == expected


def test_the_fast_pass_takes_ordinary_files():
    # Guards the test above against a fast pass that silently declines everything.
    for case, text in ACCEPTED:
        model = fastread.decode(text.encode("utf-8"), None)
        if case in ("largest 64-bit values", "a repeated key: the last one counts"):
            assert model is None  # rare shapes left to the plain reader
        else:
            assert model == _slow(text), case


@pytest.mark.parametrize("path, value, entry, problem", MALFORMED)
def test_every_fault_is_still_named_when_read_from_bytes(path, value, entry, problem):
    text = _edit(path, value)
    assert fastread.decode(text.encode("utf-8"), None) is None
    with pytest.raises(BuildFileError) as info:
        parse_build_bytes(text.encode("utf-8"), source="build.json")
    assert str(info.value).startswith(f"build.json: {entry}: ") and problem in str(info.value)


def test_strings_are_shared_within_and_across_builds(tmp_path):
    doc = _doc(symbols=[{"name": f"f{i}", "size": i, "section": ".text", "object_file": "printf.o", "archive": "libc.a"}
                        for i in range(3)])
    (tmp_path / "a.json").write_text(json.dumps(doc))
    (tmp_path / "b.json").write_text(json.dumps(doc))
    strings = {}
    a = load_build(tmp_path / "a.json", strings=strings)
    b = load_build(tmp_path / "b.json", strings=strings)
    fields = [s.section for s in a.symbols + b.symbols] + [s.archive for s in a.symbols + b.symbols]
    fields += [a.sections[0].name, b.sections[0].name]
    assert len({id(f) for f in fields if f == ".text"}) == 1
    assert len({id(f) for f in fields if f == "libc.a"}) == 1


BIG_LITERAL = "9" * 5000

OUT_OF_RANGE = [
    # (path, literal, entry named)
    (["symbols", 1, "size"], str(2**64), "symbols[1].size"),
    (["symbols", 1, "size"], "1" * 400, "symbols[1].size"),
    (["symbols", 1, "size"], BIG_LITERAL, "symbols[1].size"),
    (["sections", 0, "address"], str(2**70), "sections[0].address"),
    (["memory_regions", 0, "length"], BIG_LITERAL, "memory_regions[0].length"),
    (["memory_regions", 1, "origin"], "-" + BIG_LITERAL, "memory_regions[1].origin"),
]


@pytest.mark.parametrize("path, literal, entry", OUT_OF_RANGE)
def test_integers_beyond_64_bits_are_named(path, literal, entry):
    text = _edit(path, 123456789).replace("123456789", literal)
    with pytest.raises(BuildFileError) as info:
        parse_build_bytes(text.encode("utf-8"), source="build.json")
    message = str(info.value)
    assert message.startswith(f"build.json: {entry}: ") and "\n" not in message and len(message) < 200
    negative = literal.startswith("-")
    assert ("expected a non-negative integer" if negative else "out of range") in message


SURROGATE_AT = [
    (["symbols", 0, "name"], "symbols[0].name"),
    (["symbols", 1, "object_file"], "symbols[1].object_file"),
    (["symbols", 1, "archive"], "symbols[1].archive"),
    (["sections", 2, "name"], "sections[2].name"),
    (["sections", 1, "load_region"], "sections[1].load_region"),
    (["memory_regions", 0, "name"], "memory_regions[0].name"),
    (["target_name"], "target_name"),
    (["cores"], "cores[0]"),
]


@pytest.mark.parametrize("path, entry", SURROGATE_AT)
@pytest.mark.parametrize("surrogate", ["\\ud800", "\\udfff", "x\\ud83d"])
def test_lone_surrogates_are_named(path, entry, surrogate):
    value = ["MARK"] if path == ["cores"] else "MARK"
    text = _edit(path, value).replace('"MARK"', f'"{surrogate}"')
    for parse in (lambda: parse_build(text, source="build.json"),
                  lambda: parse_build_bytes(text.encode("utf-8"), source="build.json")):
        with pytest.raises(BuildFileError) as info:
            parse()
        message = str(info.value)
        assert message.startswith(f"build.json: {entry}: ") and "lone surrogate" in message
        message.encode("utf-8")  # the message itself can be printed


@pytest.mark.parametrize("path, value, entry, problem", MALFORMED)
def test_every_fault_is_one_line_and_exit_2_from_the_command(tmp_path, capsys, path, value, entry, problem):
    from quellmark.cli import main

    bad = tmp_path / "build.json"
    bad.write_text(_edit(path, value), encoding="utf-8")
    assert main(["analyze", str(bad), "--quiet"]) == 2
    out, err = capsys.readouterr()
    assert out == "" and err.count("\n") == 1
    assert err.startswith(f"quellmark: error: {bad}: {entry}: ") and problem in err
