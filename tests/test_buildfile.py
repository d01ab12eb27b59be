"""The JSON build format: loading, the one-line errors for malformed files,
and writing a model back out."""

import copy
import json

import pytest

from quellmark.buildfile import BuildFileError, dumps_build, load_build, parse_build
from quellmark.domain import MemoryRegion, MemoryRegionCategory, SectionPlacement, SymbolEntry
from quellmark.toolchains.base import NormalizedBuildModel

GOOD = {
    "format_version": 1,
    "target_name": "board",
    "toolchain": "gcc",
    "memory_regions": [
        {"name": "FLASH", "category": "flash", "origin": 0x0800_0000, "length": 65536},
        {"name": "RAM", "category": "ram", "origin": 0x2000_0000, "length": 16384},
    ],
    "sections": [
        {"name": ".text", "size": 1000, "load_region": "FLASH", "execution_region": "FLASH", "address": 0x0800_0000},
        {"name": ".data", "size": 64, "load_region": "FLASH", "execution_region": "RAM"},
        {"name": ".bss", "size": 128, "execution_region": "RAM"},
    ],
    "symbols": [
        {"name": "main", "size": 200, "section": ".text", "object_file": "main.o", "archive": None},
        {"name": "printf", "size": 400, "section": ".text", "object_file": "printf.o", "archive": "libc.a"},
        {"name": "orphan", "size": 4},
    ],
}


def test_loads_every_field():
    model = parse_build(json.dumps(GOOD))
    assert model.target_name == "board" and model.toolchain == "gcc" and model.cores is None
    assert model.memory_regions == [
        MemoryRegion("FLASH", MemoryRegionCategory.FLASH, 0x0800_0000, 65536),
        MemoryRegion("RAM", MemoryRegionCategory.RAM, 0x2000_0000, 16384),
    ]
    assert model.sections == [
        SectionPlacement(".text", 1000, "FLASH", "FLASH", 0x0800_0000),
        SectionPlacement(".data", 64, "FLASH", "RAM"),
        SectionPlacement(".bss", 128, None, "RAM"),
    ]
    assert model.symbols == [
        SymbolEntry("main", 200, ".text", "main.o", None),
        SymbolEntry("printf", 400, ".text", "printf.o", "libc.a"),
        SymbolEntry("orphan", 4),
    ]


def test_every_category_name_loads():
    doc = copy.deepcopy(GOOD)
    doc["memory_regions"] = [{"name": f"R{i}", "category": c.value, "origin": 0, "length": 1}
                             for i, c in enumerate(MemoryRegionCategory)]
    assert [r.category for r in parse_build(json.dumps(doc)).memory_regions] == list(MemoryRegionCategory)


def test_dump_and_load_round_trip():
    model = NormalizedBuildModel(
        memory_regions=[MemoryRegion("FLASH", MemoryRegionCategory.FLASH, 0, 1024)],
        sections=[SectionPlacement(".text", 10, "FLASH", "FLASH", 0), SectionPlacement(".bss", 0, None, None)],
        symbols=[SymbolEntry("µ_tab", 3, ".text", "a.o", "lib.a"), SymbolEntry("x", 1)],
        target_name="t", toolchain=None, cores=["cm7", "cm4"],
    )
    text = dumps_build(model)
    assert parse_build(text) == model
    assert dumps_build(parse_build(text)) == text
    assert parse_build(dumps_build(NormalizedBuildModel())) == NormalizedBuildModel()


def _edit(path, value):
    """GOOD with the entry at `path` (a list of keys and indexes) set to
    `value`, or removed when `value` is the `_DROP` marker."""
    doc = copy.deepcopy(GOOD)
    target = doc
    for key in path[:-1]:
        target = target[key]
    if value is _DROP:
        del target[path[-1]]
    else:
        target[path[-1]] = value
    return json.dumps(doc)


_DROP = object()

MALFORMED = [
    # (path to edit, new value, entry named in the error, what the error says)
    (["sections", 1, "size"], -4, "sections[1].size", "expected a non-negative integer, got -4"),
    (["sections", 1, "size"], "64", "sections[1].size", 'got "64"'),
    (["sections", 1, "size"], 6.5, "sections[1].size", "got 6.5"),
    (["sections", 1, "size"], True, "sections[1].size", "got true"),
    (["sections", 1, "size"], _DROP, "sections[1].size", "missing"),
    (["sections", 2, "execution_region"], 7, "sections[2].execution_region", "expected a non-empty string"),
    (["sections", 2, "execution_region"], "", "sections[2].execution_region", "expected a non-empty string"),
    (["sections", 2, "executon_region"], "RAM", "sections[2].executon_region", "unknown key"),
    (["sections", 0, "address"], -1, "sections[0].address", "expected a non-negative integer"),
    (["sections", 2, "name"], ".text", "sections[2].name", "duplicate name '.text' (first at sections[0])"),
    (["sections", 1], [".data", 64], "sections[1]", "expected an object, got an array"),
    (["sections"], {}, "sections", "expected an array, got an object"),
    (["memory_regions", 0, "category"], "FLASH", "memory_regions[0].category", "expected one of flash, "),
    (["memory_regions", 1, "length"], None, "memory_regions[1].length", "got null"),
    (["memory_regions", 1, "origin"], _DROP, "memory_regions[1].origin", "missing"),
    (["memory_regions", 1, "name"], "FLASH", "memory_regions[1].name", "duplicate name 'FLASH'"),
    (["symbols", 2, "name"], None, "symbols[2].name", "expected a non-empty string, got null"),
    (["symbols", 0, "archive"], ["libc.a"], "symbols[0].archive", "got an array"),
    (["symbols", 1, "size"], "x" * 80, "symbols[1].size", '...'),
    (["symbols"], _DROP, "symbols", "missing"),
    (["symbols", 0, "name"], "bad\udc80name", "symbols[0].name", "not Unicode text: holds a lone surrogate"),
    (["sections", 0, "execution_region"], "\ud800", "sections[0].execution_region", "lone surrogate"),
    (["format_version"], 2, "format_version", "expected 1, got 2"),
    (["format_version"], True, "format_version", "expected 1, got true"),
    (["format_version"], 1.0, "format_version", "expected 1, got 1.0"),
    (["target_name"], 3, "target_name", "expected a non-empty string"),
    (["cores"], ["cm7", " "], "cores[1]", "expected a non-empty string"),
    (["cores"], ["cm7", "m\udfff"], "cores[1]", "lone surrogate"),
    (["cores"], "cm7", "cores", "expected an array, got \"cm7\""),
    (["extra"], 1, "extra", "unknown key"),
]


@pytest.mark.parametrize("path, value, entry, problem", MALFORMED)
def test_malformed_entry_is_named(path, value, entry, problem):
    with pytest.raises(BuildFileError) as info:
        parse_build(_edit(path, value), source="build.json")
    message = str(info.value)
    assert message.startswith(f"build.json: {entry}: ")
    assert problem in message
    assert "\n" not in message
    assert (info.value.source, info.value.entry) == ("build.json", entry)


@pytest.mark.parametrize("text, problem", [
    ('{"format_version": 1,', "invalid JSON at line 1 column 22: Expecting property name"),
    ("", "invalid JSON at line 1 column 1"),
    ("[1, 2]", "expected an object, got an array"),
    ("[" * 100_000, "invalid JSON"),
])
def test_unparsable_document(text, problem):
    with pytest.raises(BuildFileError) as info:
        parse_build(text, source="b.json")
    assert str(info.value).startswith("b.json: ") and problem in str(info.value)
    assert "\n" not in str(info.value)


def test_file_errors_name_the_file(tmp_path):
    with pytest.raises(BuildFileError, match=r"^.*missing\.json: cannot read file: No such file or directory$"):
        load_build(tmp_path / "missing.json")
    with pytest.raises(BuildFileError, match="cannot read file: Is a directory$"):
        load_build(tmp_path)
    latin = tmp_path / "latin.json"
    latin.write_bytes(b'{"target_name": "caf\xe9"}')
    with pytest.raises(BuildFileError, match=r"latin\.json: not UTF-8 text \(byte 20\)$"):
        load_build(latin)
    good = tmp_path / "good.json"
    good.write_text(json.dumps(GOOD), encoding="utf-8-sig")  # a byte-order mark is tolerated
    assert load_build(str(good)).target_name == "board"
