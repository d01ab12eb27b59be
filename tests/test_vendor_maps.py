"""IAR ILINK and Arm armlink maps: counted from their placement and memory-map
rows, checked against the figures each map prints about itself (its summary
tables and closing totals, and oracles.json for the maps of other projects),
alone, with the summaries cut out, beside the ELF image of the same link, and
through the command line and the reports."""

from __future__ import annotations

import json
from collections import defaultdict
from pathlib import Path

import pytest

from quellmark import toolchains
from quellmark.assembler import _measure
from quellmark.cli import main
from quellmark.toolchains import _readers, elf, iar, vendor
from quellmark.toolchains.records import interpret

HERE = Path(__file__).resolve().parent
OURS = HERE / "fixtures" / "armiar"
SHARED = Path(__file__).resolve().parents[1].parent / "shared" / "third-party-maps"
OUR_MAPS = ["iar-v8.map", "iar-v8-grown.map", "iar-v7-packbits.map", "armlink-ac5.map", "armlink-ac6.map"]


def shared_maps() -> list:
    oracles = SHARED / "oracles.json"
    if not oracles.is_file():
        return [pytest.param(None, marks=pytest.mark.skip(reason=f"no third-party maps at {SHARED}"))]
    files = json.loads(oracles.read_text())["files"]
    return [pytest.param(name, id=name) for name, entry in files.items() if entry["format"] in vendor.FORMATS]


def shared_path(name: str) -> Path:
    return SHARED / ("iar" if name.startswith("iar") else "armlink") / name


def load_map(data: bytes, source: str):
    vmap = vendor.read(data, source)
    records = vendor.records(vmap)
    model = interpret(records, regions=records.regions)
    return vmap, model, _measure(model)


def per_object(model, measure) -> dict[tuple[str | None, str | None], list[int]]:
    """(object file, archive) -> [flash, RAM], counted as the reports count symbols."""
    out: dict[tuple[str | None, str | None], list[int]] = defaultdict(lambda: [0, 0])
    for s in model.symbols:
        usage = measure.section_usage[s.section]
        out[s.object_file, s.archive][0] += s.size if usage.flash else 0
        out[s.object_file, s.archive][1] += s.size if usage.ram else 0
    return out


def map_totals(vmap) -> tuple[int, int]:
    """(flash, RAM) as the map's closing lines print them."""
    t = vmap.totals
    if vmap.format == "iar-ilink":
        return (t.get("readonly code memory", 0) + t.get("readonly data memory", 0), t["readwrite data memory"])
    return t["Total ROM Size"], t["Total RW Size"]


def without_summaries(text: str, fmt: str) -> str:
    """The map with its summary tables and closing totals cut out."""
    lines = text.splitlines(keepends=True)
    if fmt == "iar-ilink":
        start = next(i for i, line in enumerate(lines) if line.startswith("*** MODULE SUMMARY"))
        end = next(i for i, line in enumerate(lines) if line.startswith("*** ENTRY LIST"))
        kept = lines[:start - 1] + lines[end - 1:]
        return "".join(line for line in kept if " bytes of " not in line)
    start = next(i for i, line in enumerate(lines) if line.startswith("Image component sizes"))
    return "".join(lines[:start])


# --- totals, regions and contributors against the map's own figures ------------

def check_against_own_figures(data: bytes, source: str) -> None:
    vmap, model, measure = load_map(data, source)
    assert vmap.skipped == 0  # every line of every table understood (armlink's weak references are no rows)
    assert (measure.total_flash, measure.total_ram) == map_totals(vmap)
    # Everything adds up: symbols with an object, those of linker-made rows, and the bytes in no symbol.
    objects = per_object(model, measure)
    attributed = [sum(v[k] for key, v in objects.items() if key[0] is not None) for k in (0, 1)]
    unattributed = [measure.total_flash - attributed[0], measure.total_ram - attributed[1]]
    if vmap.format == "iar-ilink":
        check_iar_modules(vmap, objects, unattributed)
    else:
        check_armlink_components(vmap, objects, unattributed)
    # The regions hold all of it, and every use is within the region.
    for region in measure.region_usage:
        assert region.used <= region.size, region


def check_iar_modules(vmap, objects, unattributed) -> None:
    inited = defaultdict(int)
    for row in vmap.rows:
        if row.kind == "inited":
            inited[iar.split_object(row.object, vmap.legend)] += row.size
    packed = sum(r.size for r in vmap.rows if r.section == "Initializer bytes") if any(
        kind.startswith("Copy/") for kind, *_ in vmap.inits) else 0
    shares = 0
    for row in vmap.summary:
        values = [v or 0 for v in row.values[:3]]
        if row.name in ("Gaps", "Linker created", "Grand Total:"):
            continue
        if row.name == "Total:":
            continue
        index = int(row.group.rsplit("[", 1)[1].rstrip("]:")) if "[" in row.group else None
        where = vmap.legend.get(index) if index is not None else None
        key = (row.name, where if where and where.lower().endswith((".a", ".lib")) else None)
        flash, ram = objects.get(key, [0, 0])
        assert ram == values[2], (row.name, ram, values)
        # A packed initialiser is one unattributed row; ILINK shares it out among the objects it initialises.
        share = values[0] + values[1] - flash
        assert 0 <= share <= inited[key], (row.name, flash, values)
        shares += share
    assert shares == packed
    own = {row.name: [v or 0 for v in row.values[:3]] for row in vmap.summary if not row.group}
    gaps, linker = own.get("Gaps", [0, 0, 0]), own.get("Linker created", [0, 0, 0])
    assert unattributed == [gaps[0] + gaps[1] + linker[0] + linker[1] + packed, gaps[2] + linker[2]]


def check_armlink_components(vmap, objects, unattributed) -> None:
    tables = defaultdict(dict)
    for row in vmap.summary:
        tables[row.group][row.name] = row.values
    for name, v in tables["Object Name"].items():
        if name.startswith("(") or name == "Object Totals":
            continue
        assert objects.get((name, None), [0, 0]) == [v[0] + v[2], v[3] + v[4]], name
    for name, v in tables["Library Name"].items():
        if name.startswith("(") or name == "Library Totals":
            continue
        got = [sum(x[k] for key, x in objects.items() if key[1] == name) for k in (0, 1)]
        assert got == [v[0] + v[2], v[3] + v[4]], name
    # Unattributed: padding and generated content of both tables, and the RW data's load image.
    extra = [tables[t][n] for t in ("Object Name", "Library Member Name") for n in ("(incl. Generated)",
                                                                                    "(incl. Padding)")
             if n in tables[t]]
    rom_rw = tables[""]["ROM Totals"][3]
    assert unattributed == [sum(v[0] + v[2] for v in extra) + rom_rw, sum(v[3] + v[4] for v in extra)]


@pytest.mark.parametrize("name", OUR_MAPS)
@pytest.mark.parametrize("newline, bom", [("\n", ""), ("\r\n", ""), ("\r\n", "\ufeff")],
                         ids=["lf", "crlf", "crlf-bom"])
def test_our_maps_agree_with_their_own_figures(name, newline, bom):
    text = bom + (OURS / name).read_text()
    check_against_own_figures(text.replace("\n", newline).encode(), name)


@pytest.mark.parametrize("name", shared_maps())
def test_third_party_maps_agree_with_their_own_figures_and_the_oracle(name):
    oracle = json.loads((SHARED / "oracles.json").read_text())["files"][name]
    data = shared_path(name).read_bytes()
    check_against_own_figures(data, name)
    vmap, _model, measure = load_map(data, name)
    if oracle["format"] == "armlink":
        assert (measure.total_flash, measure.total_ram) == (oracle["total_rom_size"], oracle["total_rw_size"])
        headers = [(r.name, r.base, r.size, r.max, r.compressed) for r in vmap.regions]
        expected = []
        for load in oracle["load_regions"]:
            expected.append((load["name"], load["base"], load["size"], load["max"], load["compressed_size"]))
            expected += [(e["name"], e["exec_base"], e["size"], e["max"], e["compressed_size"])
                         for e in load["execution_regions"]]
        assert headers == expected
    else:
        lines = oracle["memory_lines"]
        assert (measure.total_flash, measure.total_ram) == (
            lines["readonly code memory"] + lines["readonly data memory"], lines["readwrite data memory"])
        total = {row.name: row.values for row in vmap.summary}["Grand Total:"]
        assert list(total[:3]) == [oracle["module_summary"]["grand_total"][c] for c in ("ro code", "ro data",
                                                                                        "rw data")]


@pytest.mark.parametrize("name", [pytest.param(n, id=n) for n in OUR_MAPS] + shared_maps())
def test_the_same_totals_with_the_summaries_cut_out(name):
    path = OURS / name if (OURS / name).exists() else shared_path(name)
    data = path.read_bytes()
    vmap, _model, measure = load_map(data, name)
    cut = without_summaries(data.decode("latin-1"), vmap.format).encode("latin-1")
    cut_map, _model, cut_measure = load_map(cut, name)
    assert not cut_map.summary and not cut_map.totals
    assert (cut_measure.total_flash, cut_measure.total_ram) == (measure.total_flash, measure.total_ram)
    assert cut_measure.region_usage == measure.region_usage


# --- what each layout says ----------------------------------------------------

def test_iar_regions_come_from_wrapped_directives_merged_where_they_repeat():
    vmap, model, measure = load_map((OURS / "iar-v8.map").read_bytes(), "iar-v8.map")
    regions = {r.name: (r.category.value, r.origin, r.length) for r in model.memory_regions}
    # P1 wraps onto a second `|` range; P2 wraps after `{`; P3 repeats P2's range; a block
    # definition over two lines places nothing.
    assert regions == {"P1": ("flash", 0x0800_0000, 0x8000), "P1#1": ("flash", 0x0801_0000, 0x1_0000),
                       "P2-P3": ("ram", 0x2000_0000, 0x4000)}
    assert {r.name: r.used for r in measure.region_usage} == {"P1": 5464, "P1#1": 0, "P2-P3": 2601}
    assert vmap.tool == "IAR ELF Linker V8.40.1.212/W32 for ARM"


def test_iar_rows_become_symbols_named_from_the_entry_list():
    _vmap, model, _measure_ = load_map((OURS / "iar-v8.map").read_bytes(), "iar-v8.map")
    symbols = {(s.name, s.size): (s.section, s.object_file, s.archive) for s in model.symbols}
    # A wrapped entry name, a library member, a linker-made row; the plain copy is no symbol of its own.
    assert symbols[("sensor::Channel::sample(unsigned int, bool)", 0x1a4)] == ("P1", "sensor.o", None)
    assert symbols[("__low_level_init", 4)] == ("P1", "low_level_init.o", "dl7M_tln.a")
    assert symbols[("CSTACK", 0x200)][1:] == (None, None)
    assert not any(name.startswith("Initializer bytes") for name, _ in symbols)
    # The initialised data has its flash copy where the map puts the initializer bytes.
    data = next(s for s in model.sections if s.name == "P2 part 1 of 3")
    assert data.has_load_image and data.load_region == "P1"


def test_a_packed_initialiser_counts_once_at_its_packed_size():
    vmap, model, measure = load_map((OURS / "iar-v7-packbits.map").read_bytes(), "v7.map")
    initializer = next(s for s in model.symbols if s.name.startswith("Initializer bytes"))
    assert (initializer.size, initializer.object_file) == (0xc0, None)
    # One V7 group holds initialised and zero-filled rows: neither has a one-to-one copy.
    ram = [s for s in model.sections if s.execution_region == "P2"]
    assert ram and not any(s.has_load_image for s in ram)
    assert measure.total_flash == 0xc0 + 0x1404


def test_armlink_region_headers_of_both_layouts():
    old, _m, old_measure = load_map((OURS / "armlink-ac5.map").read_bytes(), "ac5.map")
    new, model, _measure_ = load_map((OURS / "armlink-ac6.map").read_bytes(), "ac6.map")
    assert [(r.name, r.level, r.base, r.size, r.max, r.load_base, r.compressed) for r in old.regions] == [
        ("LR_IROM1", 0, 0x0800_0000, 0x458, 0x4_0000, None, 0x37c),
        ("ER_IROM1", 1, 0x0800_0000, 0x34c, 0x4_0000, None, None),
        ("RW_IRAM1", 1, 0x2000_0000, 0x70c, 0x5000, None, 0x30)]
    assert [(r.name, r.load_base) for r in new.regions if r.level == 1] == [
        ("ER_IROM1", 0), ("RW_IRAM1", 0x200), ("CFG_AREA", 0xf0_0000)]
    # The compressed RW image counts at its compressed size, as one unattributed row.
    image = next(s for s in _m.symbols if s.name.startswith("RW_IRAM1 initial values"))
    assert (image.size, image.object_file) == (0x30, None)
    assert {r.name: r.used for r in old_measure.region_usage} == {"LR_IROM1": 0x37c, "RW_IRAM1": 0x70c}
    # AC6 names sections after their symbol; C++ names read demangled; a region with nothing in it stays.
    names = {s.name: (s.object_file, s.archive) for s in model.symbols}
    assert names["Lamp::blink(unsigned int)"] == ("lamp.o", None)
    assert names["__main"] == ("__main.o", "c_w.l")
    assert {r.name for r in model.memory_regions} == {"LR_IROM1", "RW_IRAM1", "LR_CFG"}


def test_scanner_reads_the_other_tables():
    vmap = vendor.read((OURS / "iar-v8.map").read_bytes(), "iar-v8.map")
    assert vmap.legend == {1: r"C:\work\sensor\Debug\Obj", 2: "dl7M_tln.a", 3: "rt7M_tl.a"}
    assert [(kind, source, dest) for kind, source, dest, _line in vmap.inits] == [
        ("Zero", None, 0x819), ("Copy", 0x10, 0x10)]
    entries = {s.name: (s.value, s.size, s.type, s.object, s.local) for s in vmap.symbols}
    assert entries["?main"] == (0x0800_1535, None, "Code", "cmain.o [3]", False)
    assert entries["filter_gain"] == (0x2000_000c, 4, "Data", "filter.o [1]", True)
    armlink = vendor.read((OURS / "armlink-ac5.map").read_bytes(), "ac5.map")
    symbols = {s.name: (s.value, s.type, s.size, s.local) for s in armlink.symbols}
    assert symbols["pump_run"] == (0x0800_010d, "Thumb Code", 384, False)
    assert symbols["pump_history"] == (0x2000_010c, "Data", 512, True)
    assert armlink.entry == 0x0800_00c1


IAR_HEAD = ("#####\n# IAR ELF Linker V8.20.2.14835/W32 for ARM\n#####\n\n*** PLACEMENT SUMMARY\n***\n\n"
            "  Section   Kind        Address    Size  Object\n  -------   ----        -------    ----  ------\n")


def test_iar_group_headers_of_every_form():
    text = IAR_HEAD + (
        '"A0":                               0x40\n'
        "  .intvec   const    0x00000000    0x40  vectors.o [1]\n"
        "                   - 0x00000040    0x40\n\n"
        '"P3-P4", part 2 of 2:               0x10\n'
        "  .bss      zero     0x20000000    0x10  main.o [1]\n"
        "                   - 0x20000010    0x10\n\n"
        "Absolute sections, part 1 of 1:      0x4\n"
        "  .noinit   uninit   0x40001000     0x4  main.o [1]\n"
        "                   - 0x40001004     0x4\n")
    vmap = vendor.read(text.encode(), "groups.map")
    assert [(g.name, g.part, g.parts, g.size, g.end, g.end_row - g.first) for g in vmap.groups] == [
        ("A0", 0, 0, 0x40, 0x40, 1), ("P3-P4", 2, 2, 0x10, 0x2000_0010, 1),
        ("Absolute sections", 1, 1, 4, 0x4000_1004, 1)]
    assert vmap.skipped == 0


# --- beside the ELF image ---------------------------------------------------------

@pytest.mark.parametrize("map_name", ["app-iar.map", "app-armlink.map"])
def test_elf_with_its_map_takes_sizes_from_the_elf_and_objects_from_the_map(map_name):
    image = OURS / "app.elf"
    joined = toolchains.load(image, map=OURS / map_name)
    alone = toolchains.load(OURS / map_name)
    owners = {s.name: s.object_file for s in joined.symbols}
    assert owners == {"reset_handler": "startup.o", "filter_step": "filter.o", "gain_table": "filter.o",
                      "sample_count": "filter.o", "rx_buffer": "filter.o"}
    elf_sizes = {s.name: s.size for s in elf.records(image.read_bytes(), "app.elf").symbols}
    assert {s.name: s.size for s in joined.symbols} == elf_sizes
    measure, alone_measure = _measure(joined), _measure(alone)
    assert (measure.total_flash, measure.total_ram) == (alone_measure.total_flash, alone_measure.total_ram) == (
        0x74, 0x64)


OTHER_LINKS = [
    ("iar-v8.map", lambda t: t),
    ("armlink-ac6.map", lambda t: t),
    # The same layout with the zero-filled data four bytes longer: a near miss is still another link.
    ("app-armlink.map", lambda t: t.replace("0x00000060   Zero", "0x00000064   Zero")),
    ("app-iar.map", lambda t: t.replace("0x2000'0064    0x60", "0x2000'0068    0x64").replace(
        "0x2000'0004    0x60  filter.o", "0x2000'0004    0x64  filter.o")),
]


@pytest.mark.parametrize("map_name, change", OTHER_LINKS)
def test_a_map_of_another_link_is_refused_in_one_line(tmp_path, capsys, map_name, change):
    path = tmp_path / map_name
    path.write_text(change((OURS / map_name).read_text()))
    assert path.read_bytes() != (OURS / map_name).read_bytes() or not map_name.startswith("app-")
    assert main(["analyze", str(OURS / "app.elf"), "--map", str(path)]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and f"{map_name}: does not describe the link of " in err and "app.elf: " in err


# --- bad input, the command line and the reports ---------------------------------

BAD = [
    ("iar-v8.map", lambda t: t[:t.index("\"P2\", part 2")] + "  .bss  zero  0x2000'0010", 69,
     "ends in the middle of a line"),
    ("iar-v8.map", lambda t: t.replace("0x800'1500    0x24", "0x800'1500    0x1234567890abcdef12"), 56,
     "does not fit in 64 bits"),
    ("iar-v8.map", lambda t: t[:t.index("*** PLACEMENT")] + "\n", 28, "no PLACEMENT SUMMARY"),
    ("armlink-ac5.map", lambda t: t[:t.index("    0x2000010c   0x00000200")] + "    0x2000010c   0x00000", 86,
     "ends in the middle of a line"),
    ("armlink-ac6.map", lambda t: t[:t.index("Memory Map")], 29, "no \"Memory Map of the image\""),
]


@pytest.mark.parametrize("name, damage, line, problem", BAD)
def test_a_bad_map_is_one_line_with_its_file_and_line(tmp_path, capsys, name, damage, line, problem):
    path = tmp_path / name
    path.write_text(damage((OURS / name).read_text()))
    assert main(["analyze", str(path)]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and f"{name}: line {line}: " in err and problem in err, err
    with pytest.raises(_readers.ReadError):
        _readers.read_vendor_map(path.read_bytes(), name)


@pytest.mark.parametrize("name", ["iar-v7-packbits.map", "armlink-ac5.map"])
def test_reports_render_from_a_map(tmp_path, capsys, name):
    out = {fmt: tmp_path / f"report.{fmt}" for fmt in ("json", "markdown", "html", "csv")}
    argv = ["analyze", str(OURS / name)] + [a for fmt, p in out.items() for a in (f"--{fmt}", str(p))]
    assert main(argv) == 0
    console = capsys.readouterr().out
    _vmap, _model, measure = load_map((OURS / name).read_bytes(), name)
    assert f"Total FLASH: {measure.total_flash} B" in console and f"Total RAM: {measure.total_ram} B" in console
    report = json.loads(out["json"].read_text())
    assert (report["totals"]["flash"], report["totals"]["ram"]) == (measure.total_flash, measure.total_ram)
    for fmt in ("markdown", "html"):
        text = out[fmt].read_text()
        for region in measure.region_usage:  # each region with its use, as the format writes names and figures
            assert region.name in text or region.name.replace("_", "\\_") in text, (fmt, region.name)
            assert f"{region.used:,}" in text or str(region.used) in text, (fmt, region)


def test_baseline_diff_between_two_iar_maps_lists_the_growths(capsys):
    argv = ["analyze", str(OURS / "iar-v8-grown.map"), "--baseline", str(OURS / "iar-v8.map")]
    assert main(argv) == 0
    out = capsys.readouterr().out
    growths = out.split("Largest growths since the baseline:\n", 1)[1].split("\n\n", 1)[0].splitlines()[1:]
    rows = {fields[-1]: fields[:4] for fields in map(str.split, growths)}
    assert rows["rx_history"] == ["2048", "2560", "+512", "sensor.o"]
    assert rows["__low_level_init"] == ["4", "36", "+32", "dl7M_tln.a(low_level_init.o)"]
