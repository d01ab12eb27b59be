"""The HTML report as written: embedded data that no name can break out of,
nothing fetched, and treemaps whose rectangles add up."""

import base64
import hashlib
import json
import re

import pytest

from quellmark.assembler import assemble_report
from quellmark.outputs import html_report
from quellmark.outputs.html_report import render_html_report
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


def simplify(node):
    name, size, kind, change, children = node
    return (name, size, kind, change, [simplify(c) for c in children]) if children else (name, size, kind, change)


def test_treemaps_of_a_small_build():
    trees = payload(render_html_report(assemble_report(small_build(), baseline=small_baseline(), now=NOW)))["trees"]
    flash = [
        ("free", 632, "free", None),
        (".text", 300, "section", None, [("main.o", 200, "group", None, [("main", 200, "symbol", 50)]),
                                         ("libc.a", 100, "group", None, [("printf", 100, "symbol", None)])]),
        (".data", 40, "section", None, [("main.o", 40, "group", None, [("counter", 40, "symbol", None)])]),
        (".ramfunc", 20, "section", None, [("libdsp.a", 20, "group", None, [("fast_fn", 20, "symbol", 20)])]),
        (".init_array", 8, "section", None, [("crt.o", 8, "group", None, [("ctor", 8, "symbol", None)])]),
    ]
    assert simplify(trees["flash"]) == ("all", 1000, "root", None, [("FLASH", 1000, "region", 70, flash)])
    ram = simplify(trees["ram"])
    assert [(r[0], r[1], r[3], [c[0] for c in r[4]]) for r in ram[4]] == [
        ("RAM", 400, 40, ["free", ".bss", ".data"]), ("DTCM", 100, 20, ["free", ".ramfunc"])]
    bss = ram[4][0][4][1]
    assert bss == (".bss", 100, "section", None, [("libdrv.a", 100, "group", None, [("rx_buf", 100, "symbol", 40)])])


def test_section_bytes_outside_symbols_and_symbols_outside_sections():
    model = small_build(symbols=[s for s in small_build().symbols if s.name != "printf"])
    trees = payload(render_html_report(assemble_report(model, now=NOW)))["trees"]
    text = next(c for c in trees["flash"][4][0][4] if c[0] == ".text")
    assert [(c[0], c[1], c[2]) for c in text[4]] == [("main.o", 200, "group"), ("(not in any symbol)", 100, "gap")]
    names = payload(render_html_report(assemble_report(model, now=NOW)))["symbols"]["name"]
    assert "ghost" in names  # no section: only in the table


def walk(node):
    yield node
    for child in node[4]:
        yield from walk(child)


def test_large_treemaps_merge_small_rectangles_and_add_up():
    model, baseline = large_build(100_000)
    report = assemble_report(model, baseline=baseline, now=NOW)
    data = payload(render_html_report(report))
    assert len(data["symbols"]["name"]) == 100_000
    used = {r.name: r for r in report.regions}
    for tree in data["trees"].values():
        nodes = list(walk(tree))
        assert len(nodes) < 30_000
        floor = tree[1] * html_report.MIN_SHARE
        for node in nodes:
            if node[4]:
                assert node[1] == sum(c[1] for c in node[4]), node[0]
                assert len(node[4]) <= html_report.MAX_CHILDREN + 1
                kept = min(floor, node[1] * html_report.PARENT_SHARE)
                assert all(c[1] >= kept for c in node[4] if c[2] not in ("rest", "gap", "free")), node[0]
        assert any(node[2] == "rest" for node in nodes)
        for region in tree[4]:
            assert region[1] == used[region[0]].used + used[region[0]].free
    flash_regions = [r[0] for r in data["trees"]["flash"][4]]
    assert flash_regions == ["FLASH"] and [r[0] for r in data["trees"]["ram"][4]] == ["RAM", "DTCM"]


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
