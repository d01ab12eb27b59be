"""Who fills the memory: aliases as one entry, each symbol's source file,
rollups that add up to the totals with the bytes in no symbol, one build at
a time (an image with the map of another link, an object file, a baseline
read another way), and flash copies decided from the image's facts."""

from __future__ import annotations

import json
import posixpath
import shutil
import subprocess
from pathlib import Path

import jsonschema
import pytest

from quellmark import toolchains
from quellmark.assembler import assemble_report
from quellmark.cli import main
from quellmark.domain import MemoryRegion, MemoryRegionCategory as Cat, SectionPlacement
from quellmark.outputs.console import render_details
from quellmark.outputs.json_report import load_schema, render_json_report, report_document
from quellmark.outputs.shortpaths import short_names
from quellmark.rollups import attribute, counted_bytes
from quellmark.toolchains import _readers
from quellmark.toolchains.attribution import assign_sources, merge_aliases, source_root, unit_path
from quellmark.toolchains.base import NormalizedBuildModel
from quellmark.toolchains.crosscheck import first_difference
from quellmark.toolchains.records import SymbolRecord

from dwarf_oracle import dwarf_facts
from readelf_oracle import FIXTURES, needs_readelf, placed_sections, sections as readelf_sections, \
    symbols as readelf_symbols

LIBGCC = "/usr/lib/gcc/arm-none-eabi/12/thumb/{}/libgcc.a"
VALIDATOR = jsonschema.Draft202012Validator(load_schema())


# -- how paths are shown ------------------------------------------------------

@pytest.mark.parametrize("paths, shown", [
    # Two multilibs of one archive: one parent folder tells them apart.
    ([LIBGCC.format("v7e-m") + "(_udivsi3.o)", LIBGCC.format("v6-m") + "(_udivsi3.o)"],
     ["v7e-m/libgcc.a(_udivsi3.o)", "v6-m/libgcc.a(_udivsi3.o)"]),
    # IAR names its library members with a number: the names differ already.
    (["exit.o [3]", "exit.o [6]"], ["exit.o [3]", "exit.o [6]"]),
    # Unique names show alone; a clash deepens only the paths that clash.
    (["/a/src/x/util.c", "/a/src/y/util.c", "/a/main.c"], ["x/util.c", "y/util.c", "main.c"]),
    (["/a/b/c/f.c", "/z/b/c/f.c"], ["a/b/c/f.c", "z/b/c/f.c"]),
    # Windows separators split like slashes.
    (["C:\\tools\\lib\\crt0.o", "/opt/crt0.o"], ["lib/crt0.o", "opt/crt0.o"]),
])
def test_library_paths_take_as_many_folders_as_it_takes(paths, shown):
    assert [short_names(paths)[p] for p in paths] == shown


# -- aliases ------------------------------------------------------------------

def _record(name, binding, address=0x100, size=8, section=".text", obj=None):
    return SymbolRecord(name, name, size, address, section, obj, None, "function", binding)


@pytest.mark.parametrize("members, entry, aliases", [
    ([("__d_vfprintf", 1), ("vfprintf", 1)], "__d_vfprintf", ("vfprintf",)),  # byte order among equals
    ([("a_weak", 2), ("z_strong", 1)], "z_strong", ("a_weak",)),  # a strong global before a weak one
    ([("a_local", 0), ("z_weak", 2)], "z_weak", ("a_local",)),  # a weak one before a local
    ([("Z", 1), ("a", 1)], "Z", ("a",)),  # byte order: upper case first
])
def test_an_alias_group_is_one_entry_named_the_same_in_every_build(members, entry, aliases):
    for order in (members, members[::-1]):
        merged = merge_aliases([_record(name, binding) for name, binding in order])
        assert [(s.name, s.aliases) for s in merged] == [(entry, aliases)]


def test_only_same_section_address_and_size_are_aliases():
    symbols = [_record("a", 1), _record("b", 1, size=4), _record("c", 1, address=0x104, size=4),
               _record("d", 1, section=".data"), _record("e", 0, obj="e.c"), _record("f", 1)]
    merged = merge_aliases(symbols)
    assert [s.name for s in merged] == ["a", "b", "c", "d"]
    # The entry keeps the object file a local member names.
    assert merged[0].aliases == ("f", "e") and merged[0].object_file == "e.c"


def test_alias_pairs_of_the_image_count_once_in_rows_and_rankings():
    model = toolchains.load(FIXTURES / "gnu-a.elf", map=FIXTURES / "gnu-a.map")
    entry = next(s for s in model.symbols if s.name == "_Unwind_ForcedUnwind")
    assert entry.aliases == ("___Unwind_ForcedUnwind",)
    names = [s.name for s in model.symbols]
    assert "___Unwind_ForcedUnwind" not in names and len(names) == len(set(zip(
        (s.section for s in model.symbols), (s.address for s in model.symbols), (s.size for s in model.symbols))))
    doc = report_document(assemble_report(model))
    ranked = [c["name"] for c in doc["components"] if c["kind"] == "symbol"]
    assert "___Unwind_ForcedUnwind" not in ranked
    libgcc = next(c for c in doc["components"] if c["kind"] == "contributor" and c["name"].endswith("libgcc.a"))
    assert libgcc["flash"] == sum(s["size"] for s in doc["symbols"] if (s["archive"] or "").endswith("libgcc.a"))


# -- everything adds up -------------------------------------------------------

BUILDS = [("gnu-a.elf", "gnu-a.map"), ("gnu-b.elf", "gnu-b.map"), ("gnu-c.elf", "gnu-c.map"), ("lld-a.elf", "lld-a.map"),
          ("lld-b.elf", "lld-b.map"), ("gnu-a.elf", None), ("lld-b.elf", None), ("be64.elf", None),
          ("be64.elf", "be64.map"), ("gnu-lto.elf", None), ("gnu-a.map", None), ("lld-a.map", None),
          ("../oddbuilds/gnu.elf", "../oddbuilds/gnu.map"), ("../oddbuilds/lld.elf", "../oddbuilds/lld.map"),
          ("../oddbuilds/gnu.map", None)]


@pytest.mark.parametrize("build, map_file", BUILDS)
def test_every_rollup_and_the_unattributed_bytes_add_up_to_the_totals(build, map_file):
    model = toolchains.load(FIXTURES / build, map=FIXTURES / map_file if map_file else None)
    doc = json.loads(render_json_report(assemble_report(model)))
    VALIDATOR.validate(doc)
    totals, free = doc["totals"], doc["unattributed"]
    rollups = {"contributors": [c for c in doc["components"] if c["kind"] == "contributor"],
               "sources": doc["sources"], "directories": doc["directories"]}
    for name, rows in rollups.items():
        for key in ("flash", "ram"):
            assert sum(row[key] for row in rows) + free[key] == totals[key], (name, key)
    assert all(s["unattributed"] >= 0 for s in doc["sections"])
    # Every symbol's shown source is a row.
    assert {s["source"] for s in doc["symbols"]} <= {row["path"] for row in doc["sources"]}


THIRD_PARTY = Path(__file__).resolve().parents[1].parent / "shared" / "third-party-maps" / "gnu-ld"
THIRD_PARTY_MAPS = sorted(THIRD_PARTY.glob("*.map")) if THIRD_PARTY.is_dir() else []


@pytest.mark.skipif(not THIRD_PARTY_MAPS, reason=f"no third-party maps at {THIRD_PARTY}")
def test_real_maps_add_up():
    for path in THIRD_PARTY_MAPS:
        doc = report_document(assemble_report(toolchains.load(path)))
        for rows in ([c for c in doc["components"] if c["kind"] == "contributor"], doc["sources"],
                     doc["directories"]):
            for key in ("flash", "ram"):
                assert sum(r[key] for r in rows) + doc["unattributed"][key] == doc["totals"][key], (path.name, key)


@needs_readelf
def test_a_sections_unattributed_bytes_are_those_no_symbol_covers():
    path = FIXTURES / "gnu-a.elf"
    text = next(s for s in readelf_sections(path) if s.name == ".text")
    covered = set()
    for y in readelf_symbols(path):
        if y.type in ("FUNC", "OBJECT") and y.size and y.ndx == str(text.index):
            start = y.value & ~1
            covered.update(range(max(start, text.addr), min(start + y.size, text.addr + text.size)))
    doc = report_document(assemble_report(toolchains.load(path)))
    row = next(s for s in doc["sections"] if s["name"] == ".text")
    assert row["unattributed"] == text.size - len(covered) > 0


def _model(sections, symbols, **fields):
    regions = [MemoryRegion("FLASH", Cat.FLASH, 0, 0x1000), MemoryRegion("RAM", Cat.RAM, 0x2000, 0x1000)]
    return NormalizedBuildModel(memory_regions=regions, sections=sections, symbols=symbols, **fields)


def test_overlapping_and_overhanging_symbols_add_no_byte_twice():
    from quellmark.domain import PlacedSymbol

    sections = [SectionPlacement(".text", 32, "FLASH", "FLASH", 0x100, True)]
    symbols = [PlacedSymbol("outer", 16, ".text", address=0x100), PlacedSymbol("inner", 4, ".text", address=0x104),
               PlacedSymbol("tail", 16, ".text", address=0x118), PlacedSymbol("late", 8, ".text", address=0x10c)]
    counted, free = counted_bytes(_model(sections, symbols))
    assert counted == [16, 0, 8, 4] and free == {".text": 4}


@pytest.mark.parametrize("seed", range(20))
def test_counted_bytes_match_a_count_byte_by_byte(seed):
    """Random symbols, overlapping or not (the quick path and the sweep), some
    past the section's ends: each counts the bytes no symbol before it covers."""
    import random

    from quellmark.domain import PlacedSymbol

    rng = random.Random(seed)
    start, size = 0x1000, rng.randint(0, 64)
    spread = rng.choice([False, True])  # False: laid out without overlaps
    symbols, at = [], start - (rng.randint(0, 4) if seed % 3 == 0 else 0)
    for k in range(rng.randint(0, 12)):
        length = rng.randint(1, 12)
        address = rng.randint(start - 8, start + size + 8) if spread else at
        at += length + rng.randint(0, 3)
        symbols.append(PlacedSymbol(f"s{k}", length, ".text", address=address))
    counted, free = counted_bytes(_model([SectionPlacement(".text", size, "FLASH", "FLASH", start, True)], symbols))
    covered: set[int] = set()
    for i in sorted(range(len(symbols)), key=lambda i: symbols[i].address):
        y = symbols[i]
        own = set(range(max(y.address, start), min(y.address + y.size, start + size))) - covered
        assert counted[i] == len(own), (seed, i)
        covered |= own
    assert free == {".text": size - len(covered)}


def test_symbols_without_addresses_fill_their_section_in_order():
    from quellmark.domain import SymbolEntry

    sections = [SectionPlacement(".data", 10, "FLASH", "RAM")]
    symbols = [SymbolEntry("a", 6, ".data"), SymbolEntry("b", 6, ".data")]
    counted, free = counted_bytes(_model(sections, symbols))
    assert counted == [6, 4] and free == {".data": 0}


def test_the_console_says_how_many_bytes_lie_in_no_symbol():
    report = assemble_report(toolchains.load(FIXTURES / "gnu-a.elf", map=FIXTURES / "gnu-a.map"))
    text = render_details(report)
    a = report.attribution
    assert a is not None and a.unattributed_flash > 0
    assert f"Unattributed: {a.unattributed_flash} B of flash and {a.unattributed_ram} B of RAM lie in no symbol" in text
    # The fixture has debug information: its folders and files are shown too.
    assert "Largest directories:" in text and "src/main.c" in text


# -- source files ---------------------------------------------------------------

@pytest.mark.parametrize("name, comp_dir, path", [
    ("src/main.c", ".", "src/main.c"),
    ("../src/./lib/crc.c", "/p/build", "/p/src/lib/crc.c"),
    ("/abs/x.c", "/p/build", "/abs/x.c"),
    ("main.c", None, "main.c"),
    ("C:\\p\\src\\a.c", "C:\\p", "C:/p/src/a.c"),
])
def test_unit_paths_join_the_compilation_folder(name, comp_dir, path):
    assert unit_path(name, comp_dir) == path


@pytest.mark.parametrize("units, root", [
    ([], None),
    ([("src/a.c", ".", []), ("src/lib/b.c", ".", []), ("/build/newlib/x.c", "/build/newlib", [])], ""),
    ([("../src/a.c", "/p/build", []), ("../src/lib/b.c", "/p/build", []), ("/gcc/l.c", "/gcc", [])], "/p"),
    ([("a.c", "/p", []), ("sub/b.c", "/p", [])], "/p"),
])
def test_the_source_root_is_where_most_units_were_compiled(units, root):
    assert source_root(units, [unit_path(n, d) for n, d, _ in units]) == root


def test_functions_by_unit_ranges_data_by_variables_else_object_files():
    units = [("src/a.c", ".", [(0x100, 0x140)]), ("src/b.c", ".", [(0x140, 0x180), (0x200, 0x210)])]
    variables = [("table", 0x2000, 1)]
    symbols = [
        SymbolRecord("f", "f", 8, 0x140, ".text", None, None, "function"),    # b.c's first range
        SymbolRecord("g", "g", 8, 0x13c, ".text", None, None, "function"),    # a.c's last bytes
        SymbolRecord("h", "h", 8, 0x208, ".text", None, None, "function"),    # b.c's second range
        SymbolRecord("table", "table", 8, 0x2000, ".data", None, None),       # b.c's variable
        SymbolRecord("buf", "buf", 8, 0x2010, ".bss", "x.o", "libx.a"),       # no variable: its object
        SymbolRecord("k", "k", 8, 0x300, ".text", "k.c", None, "function"),  # no unit: STT_FILE
        SymbolRecord("n", "n", 8, 0x2020, ".bss", None, None),                # nothing at all
    ]
    root = assign_sources(symbols, units, variables, thumb=True)
    assert root == ""
    assert [s.source for s in symbols] == ["src/b.c", "src/a.c", "src/b.c", "src/b.c", "libx.a(x.o)", "k.c", None]


def test_debug_information_names_sources_and_directories(monkeypatch):
    """The image's own functions and objects, with the units a reader would
    give (a stand-in here); rollups by file and folder add up."""
    model = toolchains.load(FIXTURES / "gnu-a.elf")
    main_fn = next(s for s in model.symbols if s.name == "main")
    data = next(s for s in model.symbols if s.section == ".data")
    units = [("src/main.c", ".", [(main_fn.address, main_fn.address + main_fn.size)]),
             ("src/lib/crc.c", ".", [])]
    monkeypatch.setattr(_readers, "read_dwarf", lambda _data, _source: (units, [(data.name, data.address, 1)], []),
                        raising=False)
    model = toolchains.load(FIXTURES / "gnu-a.elf")
    assert model.debug_info and model.source_root == ""
    report = assemble_report(model)
    doc = report_document(report)
    by_name = {s["name"]: s for s in doc["symbols"]}
    assert by_name["main"]["source"] == "src/main.c" and by_name[data.name]["source"] == "src/lib/crc.c"
    rows = {row["path"]: row for row in doc["directories"]}
    assert rows["src"]["flash"] >= main_fn.size and "src/lib" in rows
    assert "Largest source files:" in render_details(report)
    # --source-root shows them relative to another folder; "." is where the paths are relative to.
    # Outside the root it is shortened, and the local symbols' STT_FILE "main.c" makes it keep its folder.
    for root, main_c in (("src", "main.c"), ("src/", "main.c"), (".", "src/main.c"), ("/elsewhere", "src/main.c")):
        shown = report_document(assemble_report(model, source_root=root))
        assert {s["name"]: s["source"] for s in shown["symbols"]}["main"] == main_c, root


def test_broken_debug_information_is_a_note_and_the_image_keeps_its_symbols(monkeypatch):
    def broken(_data, _source):
        raise _readers.ReadError("fw.elf: .debug_info: unit 0 runs past the section")

    notes = []
    monkeypatch.setattr(_readers, "read_dwarf", broken, raising=False)
    model = toolchains.load(FIXTURES / "gnu-a.elf", note=notes.append)
    assert not model.debug_info and any("debug information not read" in n for n in notes)
    assert any(s.source == "main.c" for s in model.symbols)  # STT_FILE still names the file


# -- one build at a time ------------------------------------------------------

@pytest.mark.parametrize("image, other, first", [
    ([(".text", 0x100, 64), (".data", 0x2000, 8)], [(".text", 0x100, 64), (".data", 0x2000, 8)], None),
    # Empty sections of a map, and names, do not matter: address ranges do.
    ([(".text", 0x100, 64)], [(".glue_7", 0x140, 0), ("text", 0x100, 64)], None),
    ([(".text", 0x100, 64), (".data", 0x2000, 8)], [(".text", 0x100, 64), (".data", 0x2000, 12)], ".data"),
    # A map also lists sections the image does not allocate, even over another one's addresses.
    ([(".text", 0x100, 64), (".heap", 0x2000, 1024)], [(".text", 0x100, 64), (".heap", 0x2000, 1024),
                                                       (".stack_dummy", 0x2000, 256)], None),
    ([(".text", 0x100, 64)], [(".text", 0x100, 60), (".text.extra", 0x13c, 4)], ".text"),
    ([(".isr", 0x0, 4), (".text", 0x100, 64)], [(".text", 0x100, 64)], ".isr"),
])
def test_inputs_of_one_link_occupy_the_same_ranges(image, other, first):
    found = first_difference(image, other)
    assert (found is None) if first is None else (f"section that differs is {first}:" in found)


def _run(capsys, *argv):
    code = main(["analyze", *map(str, argv), "--quiet"])
    captured = capsys.readouterr()
    return code, captured.err.strip().splitlines()


@pytest.mark.parametrize("argv, problem", [
    ([FIXTURES / "gnu-a.elf", "--map", FIXTURES / "gnu-b.map"], "gnu-b.map: not the map of"),
    ([FIXTURES / "lld-a.elf", "--map", FIXTURES / "gnu-a.map"], "gnu-a.map: not the map of"),
    ([FIXTURES / "main-a.o"], "main-a.o: an object file, not a linked image"),
])
def test_another_links_map_or_an_object_file_is_one_line_and_exit_2(capsys, argv, problem):
    code, err = _run(capsys, *argv)
    assert code == 2 and len(err) == 1 and problem in err[0]
    if "--map" in argv:
        assert "the first section that differs is .text" in err[0]


def test_a_baseline_read_another_way_compares_objects_not_symbols(capsys, tmp_path):
    out = tmp_path / "r.json"
    code, err = _run(capsys, FIXTURES / "gnu-b.elf", "--map", FIXTURES / "gnu-b.map",
                     "--baseline", FIXTURES / "gnu-a.map", "--json", out)
    warnings = [line for line in err if "warning:" in line]
    assert code == 0 and len(warnings) == 1 and "per archive(member)" in warnings[0]
    baseline = json.loads(out.read_text())["baseline"]
    assert baseline["compared_by"] == "object"
    names = {entry["name"] for entry in baseline["symbols"]}
    # Objects common to both builds are matched, not every library function "added".
    assert not any(entry["status"] == "added" and "libgcc.a" in entry["name"] for entry in baseline["symbols"])
    assert any(name.startswith("obj/") or "(" in name for name in names)
    # The same kind of input on both sides compares symbol by symbol, without a warning.
    code, err = _run(capsys, FIXTURES / "gnu-b.elf", "--baseline", FIXTURES / "gnu-a.elf", "--json", out)
    assert code == 0 and not any("warning:" in line for line in err)
    assert json.loads(out.read_text())["baseline"]["compared_by"] == "symbol"


# -- flash copies from facts ----------------------------------------------------

FACT_SECTIONS = [
    # name, size, load, run, has contents, flash copy
    (".ccm_stack_data", 256, "FLASH", "CCM", True, True),  # "stack" in the name, contents in flash
    (".init_array", 8, "FLASH", "FLASH", True, False),     # runs from flash: no copy, not initialised RAM
    (".data", 16, "FLASH", "RAM", True, True),
    (".bss", 64, None, "RAM", False, False),
    (".ram_image", 32, "RAM", "RAM", True, False),         # loaded straight into RAM
]


@pytest.mark.parametrize("facts", [True, False])
def test_flash_copies_follow_the_images_facts_where_it_states_them(facts):
    regions = [MemoryRegion("FLASH", Cat.FLASH, 0, 0x1000), MemoryRegion("RAM", Cat.RAM, 0x2000, 0x1000),
               MemoryRegion("CCM", Cat.TCM, 0x4000, 0x1000)]
    sections = [SectionPlacement(name, size, load, run, None, contents)
                for name, size, load, run, contents, _ in FACT_SECTIONS]
    model = NormalizedBuildModel(memory_regions=regions, sections=sections, load_facts=facts)
    report = assemble_report(model)
    copies = {name for name, use in report.section_usage.items() if use.flash and not use.ram}
    if facts:
        assert {name for name, *_, copy in FACT_SECTIONS if copy} == {
            name for name, use in report.section_usage.items() if use.flash and use.ram}
        assert ".init_array" in copies and report.summary.extra["initialized_ram"]["initialized_ram_bytes"] == 272
        assert report.summary.total_flash == 256 + 8 + 16
    else:
        # Names decide: the core vetoes "stack" and counts .init_array (and .data) as initialised RAM.
        assert not report.section_usage[".ccm_stack_data"].flash
        assert report.summary.extra["initialized_ram"]["initialized_ram_bytes"] == 8 + 16


def test_attribution_counts_a_symbols_flash_copy_like_the_totals():
    from quellmark.domain import PlacedSymbol

    sections = [SectionPlacement(".data", 16, "FLASH", "RAM", 0x2000, True)]
    model = _model(sections, [PlacedSymbol("v", 12, ".data", "v.o", address=0x2000)], load_facts=True)
    report = assemble_report(model)
    a = attribute(model, report.section_usage)
    assert [(r.path, r.flash, r.ram) for r in a.contributors] == [("v.o", 12, 12)]
    assert (a.unattributed_flash, a.unattributed_ram) == (4, 4)
    assert (report.summary.total_flash, report.summary.total_ram) == (16, 16)


# -- the fixtures built with -g, against readelf ----------------------------------

def _without_aranges(path, tmp_path):
    """The image without .debug_aranges: objcopy when there is one for the
    target, else the section renamed so that no reader finds it."""
    out = tmp_path / path.name
    tool = shutil.which("arm-none-eabi-objcopy") if path.name.startswith(("gnu", "lld")) else None
    tool = tool or shutil.which("llvm-objcopy")
    if tool:
        subprocess.run([tool, "--remove-section", ".debug_aranges", str(path), str(out)], check=True)
    else:
        data = path.read_bytes()
        assert data.count(b".debug_aranges\0") == 1
        out.write_bytes(data.replace(b".debug_aranges\0", b".removed_arang\0"))
    return out


def _oracle_sources(path):
    """Per (section index, address, size) of each function and object, its
    source file as readelf's compile units (code) and variables (data) say."""
    units, variables = dwarf_facts(path)
    paths = [posixpath.normpath(posixpath.join(u.comp_dir or "", u.name)) if u.name else None for u in units]
    at = {}
    for _name, address, unit in variables:
        at.setdefault(address, paths[unit])
    out = {}
    for y in readelf_symbols(path):
        if y.type not in ("FUNC", "OBJECT") or not y.size or not y.ndx.isdigit():
            continue
        address = y.value & ~1 if y.type == "FUNC" else y.value
        if y.type == "FUNC":
            source = next((p for u, p in zip(units, paths) if any(a <= address < b for a, b in u.aranges)), None)
        else:
            source = at.get(address)
        out[(int(y.ndx), address, y.size)] = (y.name, source)
    return out


OWN = ("src/",)


@needs_readelf
@pytest.mark.parametrize("build", ["gnu-c.elf", "gnu-a.elf", "lld-b.elf"])
@pytest.mark.parametrize("aranges", [True, False])
def test_own_functions_and_objects_name_readelfs_compile_unit(build, aranges, tmp_path):
    path = FIXTURES / build
    image = path if aranges else _without_aranges(path, tmp_path)
    oracle = _oracle_sources(path)
    doc = report_document(assemble_report(toolchains.load(image)))
    index = {s.name: s.index for s in readelf_sections(path)}
    costs = {s["name"]: (s["flash"], s["ram"]) for s in doc["sections"]}
    files: dict[str, list[int]] = {}
    for (ndx, address, size), (name, source) in oracle.items():
        if source is None or not source.startswith(OWN):
            continue
        section = next(s for s, i in index.items() if i == ndx)
        flash, ram = costs[section]
        row = files.setdefault(source, [0, 0])
        row[0] += size if flash else 0
        row[1] += size if ram else 0
        shown = next(s for s in doc["symbols"] if s["address"] == address and s["section"] == section
                     and s["size"] == size)
        assert shown["source"] == source, name
    assert len(files) >= 5
    rows = {r["path"]: [r["flash"], r["ram"]] for r in doc["sources"] if r["path"] and r["path"].startswith(OWN)}
    assert rows == files
    folders: dict[str, list[int]] = {}
    for source, (flash, ram) in files.items():
        row = folders.setdefault(posixpath.dirname(source), [0, 0])
        row[0] += flash
        row[1] += ram
    assert {r["path"]: [r["flash"], r["ram"]] for r in doc["directories"]
            if r["path"] and r["path"].startswith(OWN[0][:-1])} == folders


def test_a_unit_without_aranges_holds_its_code_by_its_own_ranges():
    """be64 (LLVM, big-endian AArch64): no .debug_aranges; its one unit's
    low and high pc give every function, its variables every object."""
    doc = report_document(assemble_report(toolchains.load(FIXTURES / "be64.elf")))
    assert {s["source"] for s in doc["symbols"]} == {"be64/sample.ll"} and len(doc["symbols"]) == 7


@needs_readelf
def test_initialised_ram_is_what_loads_from_flash_and_runs_elsewhere():
    """gnu-c: .ccm_stack_data (PROGBITS in CCM, loaded from flash) keeps its
    flash copy; .init_array runs from flash and is no initialised RAM."""
    path = FIXTURES / "gnu-c.elf"
    doc = report_document(assemble_report(toolchains.load(path, map=FIXTURES / "gnu-c.map")))
    sections = {s["name"]: s for s in doc["sections"]}
    assert sections[".ccm_stack_data"]["flash"] and sections[".ccm_stack_data"]["ram"]
    assert sections[".ccm_stack_data"]["regions"] == ["CCMRAM", "FLASH"]
    assert sections[".init_array"]["regions"] == ["FLASH"] and not sections[".init_array"]["ram"]
    copied = sum(p.size for p in placed_sections(path) if p.lma is not None and p.lma != p.vma)
    assert doc["totals"]["initialized_ram"] == copied > 256


def test_alias_groups_of_our_sources_count_once():
    doc = report_document(assemble_report(toolchains.load(FIXTURES / "gnu-c.elf", map=FIXTURES / "gnu-c.map")))
    by_name = {s["name"]: s for s in doc["symbols"]}
    assert by_name["counters"]["aliases"] == ["shared_counters", "board_counters"]
    assert by_name["checksum"]["aliases"] == ["checksum_words", "checksum_fallback"]
    row = next(r for r in doc["sources"] if r["path"] == "src/app/aliases.c")
    assert (row["flash"], row["ram"], row["symbols"]) == (
        by_name["checksum"]["size"] + by_name["counters"]["size"], by_name["counters"]["size"], 2)
    ranked = [c["name"] for c in doc["components"] if c["kind"] == "symbol"]
    assert not {"shared_counters", "board_counters", "checksum_words", "checksum_fallback"} & set(ranked)
