"""The HTML report as written: embedded data that no name can break out of,
nothing fetched, and treemaps whose rectangles add up."""

import base64
import hashlib
import json
import re

import pytest

from quellmark.assembler import assemble_report
from quellmark.outputs.html_report import render_html_report
from quellmark.domain import SymbolEntry
from report_builds import HOSTILE, HOSTILE_NAMES, hostile_build, large_build
from test_assembler import NOW, small_baseline, small_build

DATA = re.compile(r'<script type="application/json" id="qm-data">(.*?)</script>', re.S)


def payload(page):
    return json.loads(DATA.search(page).group(1))


def test_names_cannot_leave_the_data_element():
    model, baseline = hostile_build()
    page = render_html_report(assemble_report(model, baseline=baseline, now=NOW))
    assert len(re.findall("</script", page, flags=re.I)) == 2
    data = DATA.search(page).group(1)
    assert not set(data) & set("<>&\u2028\u2029")
    assert "<!--" not in page
    loaded = json.loads(data)
    assert set(HOSTILE_NAMES) <= set(loaded["symbols"]["name"])
    assert loaded["meta"]["target"] == model.target_name
    assert set(loaded["strings"]) >= {HOSTILE, *(f"{n}.o" for n in HOSTILE_NAMES)}


def test_page_fetches_nothing_and_allows_only_its_own_script():
    page = render_html_report(assemble_report(small_build(), now=NOW))
    assert not re.search(r"\b(src|href)\s*=|url\(|@import|https?:", page, flags=re.I)
    policy = re.search(r'http-equiv="Content-Security-Policy" content="([^"]*)"', page).group(1)
    script = re.search(r"<script>(.*?)</script>", page, flags=re.S).group(1)
    digest = base64.b64encode(hashlib.sha256(script.encode("utf-8")).digest()).decode()
    assert policy.startswith("default-src 'none';") and f"script-src 'sha256-{digest}'" in policy


def simplify(node, names):
    """(label, bytes, kind, change, members): members are child nodes, or the
    names of the symbols a leaf lists."""
    label, size, kind, change, children, syms, _ = node
    if syms is not None:
        return (label, size, kind, change, [names[i] for i in syms])
    return (label, size, kind, change, [simplify(c, names) for c in children]) if children else (label, size, kind, change)


def test_treemaps_show_what_is_used():
    data = payload(render_html_report(assemble_report(small_build(), baseline=small_baseline(), now=NOW)))
    names = data["symbols"]["name"]
    flash = [
        (".text", 300, "section", None, [("main.o", 200, "object", None, ["main"]),
                                         ("libc.a", 100, "archive", None, [("printf.o", 100, "object", None, ["printf"])])]),
        (".data", 40, "section", None, [("main.o", 40, "object", None, ["counter"])]),
        (".ramfunc", 20, "section", None, [("libdsp.a", 20, "archive", None, [("dsp.o", 20, "object", None, ["fast_fn"])])]),
        (".init_array", 8, "section", None, [("crt.o", 8, "object", None, ["ctor"])]),
    ]
    # Sized by the bytes used: no free space in the tree (the page adds it on request, from the regions).
    assert simplify(data["trees"]["flash"], names) == ("all", 368, "root", None, [("FLASH", 368, "region", 70, flash)])
    ram = simplify(data["trees"]["ram"], names)
    assert [(r[0], r[1], r[3], [c[0] for c in r[4]]) for r in ram[4]] == [
        ("RAM", 140, 40, [".bss", ".data"]), ("DTCM", 20, 20, [".ramfunc"])]
    regions = {r["name"]: (r["free"], r["over"], r["treemap"]) for r in data["regions"]}
    assert regions == {"FLASH": (632, None, "flash"), "RAM": (260, None, "ram"), "DTCM": (80, None, "ram"),
                       "BOOT": (40, None, None), "EMPTY": (None, None, None)}
    assert data["meta"]["name"] is None and data["source_trees"] is None and data["sources"] is None
    assert data["contributors"][:2] == [["main.o", "main.o", 240, 40, 2], ["libdrv.a", "libdrv.a", 0, 100, 1]]


def test_section_bytes_outside_symbols_and_symbols_outside_sections():
    model = small_build(symbols=[s for s in small_build().symbols if s.name != "printf"])
    trees = payload(render_html_report(assemble_report(model, now=NOW)))["trees"]
    text = next(c for c in trees["flash"][4][0][4] if c[0] == ".text")
    assert [(c[0], c[1], c[2]) for c in text[4]] == [("main.o", 200, "object"), ("(not in any symbol)", 100, "gap")]
    names = payload(render_html_report(assemble_report(model, now=NOW)))["symbols"]["name"]
    assert "ghost" in names  # no section: only in the table


def test_an_overflowing_region_says_by_how_much():
    report = assemble_report(small_build(), now=NOW)
    report.regions[0].size = 300
    assert payload(render_html_report(report))["regions"][0]["over"] == 68


def walk(node):
    yield node
    for child in node[4]:
        yield from walk(child)


def test_large_treemaps_hold_every_symbol_once_per_region_and_add_up():
    model, baseline = large_build(100_000)
    report = assemble_report(model, baseline=baseline, now=NOW)
    data = payload(render_html_report(report))
    sizes = data["symbols"]["size"]
    assert len(sizes) == 100_000
    used = {r.name: r.used for r in report.regions}
    for key, tree in data["trees"].items():
        listed = []
        for node in walk(tree):
            if node[5] is not None:
                assert not node[4] and node[1] == sum(sizes[i] for i in node[5]), node[0]
                assert [sizes[i] for i in node[5]] == sorted((sizes[i] for i in node[5]), reverse=True)
                listed += node[5]
            elif node[4]:
                assert node[1] == sum(c[1] for c in node[4]), node[0]
                assert [c[1] for c in node[4]] == sorted((c[1] for c in node[4]), reverse=True)
        for region in tree[4]:
            assert region[1] == used[region[0]]
        # .data is in both FLASH (its load image) and RAM: every other symbol is listed once.
        in_tree = {s.section for s in model.symbols if s.section in {".text", ".rodata", ".data"}} if key == "flash" \
            else {".data", ".bss", ".dtcm_bss"}
        assert sorted(listed) == [i for i, s in enumerate(model.symbols) if s.section in in_tree]
    assert [r[0] for r in data["trees"]["flash"][4]] == ["FLASH"] and [r[0] for r in data["trees"]["ram"][4]] == ["RAM", "DTCM"]


class Sourced(SymbolEntry):
    """A symbol with the source file its debug information names."""

    def __init__(self, *args, source=None):
        super().__init__(*args)
        self.source = source


def test_source_tree_when_the_build_names_source_files():
    report = assemble_report(small_build(), now=NOW)
    files = {"main": "/src/app/main.c", "counter": "/src/app/main.c", "printf": "/newlib/printf.c",
             "rx_buf": "/src/drivers/uart.c", "fast_fn": "/src/dsp/fir.c"}
    report.symbols = [Sourced(s.name, s.size, s.section, s.object_file, s.archive, source=files.get(s.name))
                      for s in report.symbols]
    report.sources = [{"path": "/src/app/main.c", "flash": 240, "ram": 40, "symbols": 2},
                      {"path": None, "flash": 8, "ram": 0, "symbols": 2}]
    data = payload(render_html_report(report))
    names = data["symbols"]["name"]
    flash = simplify(data["source_trees"]["flash"], names)
    assert flash == ("all", 368, "root", None, [
        ("app", 240, "dir", None, [("main.c", 240, "file", None, ["main", "counter"])]),
        ("newlib", 100, "dir", None, [("printf.c", 100, "file", None, ["printf"])]),
        ("dsp", 20, "dir", None, [("fir.c", 20, "file", None, ["fast_fn"])]),
        ("(no compile unit)", 8, "file", None, ["ctor"])])
    assert [c[0] for c in simplify(data["source_trees"]["ram"], names)[4]] == ["drivers", "app", "dsp"]
    assert data["sources"] == [["/src/app/main.c", 240, 40, 2], [None, 8, 0, 2]] and data["directories"] is None
    assert [data["strings"][i] if i >= 0 else None for i in data["symbols"]["source"]][:2] == \
        ["/src/app/main.c", "/newlib/printf.c"]


@pytest.mark.parametrize("compared", [False, True])
def test_symbol_table_and_changes(compared):
    report = assemble_report(small_build(), baseline=small_baseline() if compared else None, now=NOW)
    data = payload(render_html_report(report))
    table, strings = data["symbols"], data["strings"]
    rows = [(table["name"][i], table["size"][i], *(strings[table[k][i]] if table[k][i] >= 0 else None
                                                    for k in ("section", "object", "archive")))
            for i in range(len(table["name"]))]
    assert rows == [(s.name, s.size, s.section, s.object_file, s.archive) for s in small_build().symbols]
    if compared:
        assert table["change"] == [50, None, None, None, 20, 40, None]
        assert sorted(c[0] for c in data["changes"]) == ["fast_fn", "main", "old_fn", "rx_buf"]
        assert data["totals"]["change"] == {"flash": 70, "ram": 60}
    else:
        assert table["change"] is None and data["changes"] is None and data["totals"]["change"] is None
