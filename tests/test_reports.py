"""The JSON, Markdown and HTML reports: what they hold, the shipped schema, the
Markdown budget, and names that try to break out of them."""

import dataclasses
import html
import json
import re

import jsonschema
import pytest
from markdown_it import MarkdownIt

from quellmark.assembler import assemble_report
from quellmark.buildfile import dumps_build
from quellmark.cli import main
from quellmark.domain import Issue, IssueCategory, MemoryRegionCategory, Severity, SymbolEntry
from quellmark.outputs.html_report import render_html_report
from quellmark.outputs.json_report import load_schema, render_json_report
from quellmark.outputs.markdown_report import LIMIT, NAME_CHARS, render_markdown_report
from report_builds import HOSTILE, HOSTILE_NAMES, hostile_build, large_build
from test_assembler import NOW, small_baseline, small_build

VALIDATOR = jsonschema.Draft202012Validator(load_schema())


def json_of(model, baseline=None):
    document = json.loads(render_json_report(assemble_report(model, baseline=baseline, now=NOW)))
    VALIDATOR.validate(document)
    return document


@pytest.fixture(scope="module")
def large():
    model, baseline = large_build(100_000)
    return model, baseline, assemble_report(model, baseline=baseline, now=NOW)


# -- JSON ---------------------------------------------------------------------------


def test_schema_is_valid_and_names_every_category_and_severity():
    schema = load_schema()
    jsonschema.Draft202012Validator.check_schema(schema)
    issue = schema["properties"]["issues"]["items"]["properties"]
    assert schema["$defs"]["category"]["enum"] == [c.value for c in MemoryRegionCategory]
    assert issue["category"]["enum"] == [c.value for c in IssueCategory]
    assert issue["severity"]["enum"] == [s.value for s in Severity]


def test_json_regions_sections_and_symbols():
    doc = json_of(small_build())
    assert doc["schema_version"] == "2" and doc["baseline"] is None
    assert doc["totals"] == {"flash": 368, "ram": 160, "other": 40, "initialized_ram": 68, "flash_init_payload": 68}
    assert [(r["name"], r["used"], r["free"], r["percent"]) for r in doc["regions"]] == [
        ("FLASH", 368, 632, pytest.approx(36.8)), ("RAM", 140, 260, pytest.approx(35.0)),
        ("DTCM", 20, 80, pytest.approx(20.0)), ("BOOT", 10, 40, pytest.approx(20.0)), ("EMPTY", 0, None, None)]
    sections = {s["name"]: (s["regions"], s["flash"], s["ram"]) for s in doc["sections"]}
    assert sections == {
        ".text": (["FLASH"], True, False), ".init_array": (["FLASH"], True, False),
        ".data": (["RAM", "FLASH"], True, True), ".ramfunc": (["DTCM", "FLASH"], True, True),
        ".bss": (["RAM"], False, True), ".boot": (["BOOT"], False, False), ".xram": ([], False, False)}
    assert [tuple(s.values()) for s in doc["symbols"]] == [
        (s.name, s.size, s.section, s.object_file, s.archive) for s in small_build().symbols]
    assert [(c["name"], c["kind"]) for c in doc["components"]][5:7] == [
        ("unknown_object", "contributor"), ("main", "symbol")]
    assert [i["id"] for i in doc["issues"]] == ["reserved_region_violation:.boot:BOOT", "unmapped_region:.xram"]


def test_json_baseline_deltas():
    base = json_of(small_build(), small_baseline())["baseline"]
    assert base["totals"] == {
        "flash": {"current": 368, "baseline": 298, "delta": 70, "delta_pct": pytest.approx(70 / 298 * 100)},
        "ram": {"current": 160, "baseline": 100, "delta": 60, "delta_pct": pytest.approx(60.0)}}
    used = {r["name"]: (r["status"], r["used"]["baseline"], r["used"]["delta"], r["used"]["delta_pct"])
            for r in base["regions"]}
    assert used["FLASH"] == ("changed", 298, 70, pytest.approx(70 / 298 * 100))
    assert used["DTCM"] == ("changed", 0, 20, None) and used["BOOT"][0] == "unchanged"
    assert used["EMPTY"][0] == "unchanged"
    assert {r["name"]: (r["status"], r["baseline"], r["current"], r["delta"]) for r in base["symbols"]} == {
        "main": ("changed", 150, 200, 50), "rx_buf": ("changed", 60, 100, 40),
        "fast_fn": ("added", None, 20, 20), "old_fn": ("removed", 50, None, -50)}
    assert [(r["name"], r["baseline"], r["current"]) for r in base["top_growths"]] == [
        ("main", 150, 200), ("rx_buf", 60, 100), ("fast_fn", None, 20)]
    assert [r["name"] for r in base["top_reductions"]] == ["old_fn"]


def test_json_keys_come_in_schema_order(large):
    _, _, report = large
    text = render_json_report(report)
    assert text == render_json_report(report)
    doc = json.loads(text)
    schema = load_schema()
    assert list(doc) == list(schema["properties"]) == schema["required"]
    for key in ("regions", "sections", "symbols", "components"):
        assert list(doc[key][0]) == list(schema["properties"][key]["items"]["properties"])
    assert list(doc["baseline"]) == list(schema["properties"]["baseline"]["oneOf"][1]["properties"])


def test_json_large_build_holds_every_symbol_and_change(large):
    model, baseline, report = large
    doc = json.loads(render_json_report(report))
    # Every symbol and change is written by one expression: the schema is
    # checked on a slice of them (the whole list takes jsonschema seconds).
    VALIDATOR.validate({**doc, "symbols": doc["symbols"][::50],
                        "baseline": {**doc["baseline"], "symbols": doc["baseline"]["symbols"][::50]}})
    assert len(doc["symbols"]) == 100_000
    assert [(s["name"], s["size"]) for s in doc["symbols"]] == [(s.name, s.size) for s in model.symbols]
    current = {s.name: s.size for s in model.symbols}
    before = {s.name: s.size for s in baseline.symbols}
    changed = {n for n in current.keys() | before.keys() if current.get(n) != before.get(n)}
    assert {s["name"] for s in doc["baseline"]["symbols"]} == changed
    assert all(s["delta"] == (s["current"] or 0) - (s["baseline"] or 0) for s in doc["baseline"]["symbols"])


@pytest.mark.parametrize("name", HOSTILE_NAMES + ["lone \udc80 surrogate", "nul\x00byte", "emoji 🚀"])
def test_json_keeps_any_name(name):
    model = small_build(symbols=[SymbolEntry(name, 4, ".text", name, name)], target_name=name)
    doc = json_of(model)
    assert doc["symbols"][0]["name"] == name and doc["metadata"]["target_name"] == name


def test_json_to_stdout_holds_only_json(tmp_path, capsys):
    paths = []
    for name, model in (("build", small_build()), ("base", small_baseline())):
        paths.append(tmp_path / f"{name}.json")
        paths[-1].write_text(dumps_build(model), encoding="utf-8")
    assert main(["analyze", str(paths[0]), "--baseline", str(paths[1]), "--json", "-"]) == 0
    out, err = capsys.readouterr()
    VALIDATOR.validate(json.loads(out))
    assert json.loads(out)["baseline"]["totals"]["flash"]["delta"] == 70
    assert "Quellmark Analysis Summary" in err and "- json: <stdout>" in err


def test_every_report_from_the_command_line(tmp_path, capsys):
    model, baseline = hostile_build()
    build, base = tmp_path / "build.json", tmp_path / "base.json"
    build.write_text(dumps_build(model), encoding="utf-8")
    base.write_text(dumps_build(baseline), encoding="utf-8")
    out = {kind: tmp_path / "out" / f"report.{kind}" for kind in ("json", "markdown", "html")}
    argv = ["analyze", str(build), "--baseline", str(base)]
    for kind, path in out.items():
        argv += [f"--{kind}", str(path)]
    assert main(argv) == 0
    err = capsys.readouterr().err
    assert err == ""
    assert {s["name"] for s in json.loads(out["json"].read_text(encoding="utf-8"))["symbols"]} >= set(HOSTILE_NAMES)
    assert out["markdown"].read_text(encoding="utf-8").startswith("<!-- quellmark report -->\n")
    assert out["html"].read_text(encoding="utf-8").count("</script>") == 2


@pytest.mark.parametrize("flags, settings, name", [
    ([], None, "app-v2"),  # the build's file name without its extension, not the CPU
    (["--name", "Sensor hub"], None, "Sensor hub"),
    ([], 'name = "from settings"\n', "from settings"),
    (["--name", "flag wins"], 'name = "from settings"\n', "flag wins"),
])
def test_the_firmware_is_named_in_every_title(tmp_path, capsys, flags, settings, name):
    build = tmp_path / "app-v2.json"
    build.write_text(dumps_build(small_build(target_name="ARM 7E-M")), encoding="utf-8")
    if settings is not None:
        (tmp_path / "quellmark.toml").write_text(settings, encoding="utf-8")
    out = {kind: tmp_path / f"r.{kind}" for kind in ("json", "markdown", "html")}
    argv = ["analyze", str(build), *flags]
    for kind, path in out.items():
        argv += [f"--{kind}", str(path)]
    assert main(argv) == 0
    console = capsys.readouterr().out
    doc = json.loads(out["json"].read_text(encoding="utf-8"))
    VALIDATOR.validate(doc)
    assert doc["metadata"]["name"] == name and doc["metadata"]["target_name"] == "ARM 7E-M"
    assert f"### Memory footprint of {name}\n" in out["markdown"].read_text(encoding="utf-8")
    assert json.dumps(name) in out["html"].read_text(encoding="utf-8")
    assert "Target: ARM 7E-M" in console


@pytest.mark.parametrize("argv, settings, message", [
    (["--name", " "], None, "--name: empty name"),
    ([], "name = 3\n", "name: expected a non-empty string"),
])
def test_a_bad_name_is_one_line(tmp_path, capsys, argv, settings, message):
    build = tmp_path / "b.json"
    build.write_text(dumps_build(small_build()), encoding="utf-8")
    if settings is not None:
        (tmp_path / "quellmark.toml").write_text(settings, encoding="utf-8")
    assert main(["analyze", str(build), *argv]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err


@pytest.mark.parametrize("render, shown", [
    # Markdown shows the replacement character; the HTML page's data keeps
    # the code point as a JSON escape, which its script reads back.
    (render_markdown_report, ["| lone \ufffd surrogate |", "of t\ufffd"]),
    (render_html_report, ['"lone \\udc80 surrogate"', '"target":"t\\ud800"']),
], ids=["markdown", "html"])
def test_text_reports_can_be_written_whatever_the_names(render, shown):
    # A name that is not Unicode text (a lone surrogate) must not make the
    # report unwritable as UTF-8, nor drop the name.
    model = small_build(symbols=[SymbolEntry("lone \udc80 surrogate", 4, ".text", "x.o")], target_name="t\ud800")
    text = render(assemble_report(model, baseline=small_baseline(), now=NOW))
    text.encode("utf-8")
    for fragment in shown:
        assert fragment in text


# -- Markdown -------------------------------------------------------------------------

MD = MarkdownIt("commonmark").enable(["table", "strikethrough"])


def tables(markdown):
    """The rendered tables: a list of rows, each a list of cell texts."""
    rendered = MD.render(markdown)
    found = []
    for table in re.findall(r"<table>(.*?)</table>", rendered, flags=re.S):
        rows = re.findall(r"<tr>(.*?)</tr>", table, flags=re.S)
        found.append([[html.unescape(cell) for cell in re.findall(r"<t[dh][^>]*>(.*?)</t[dh]>", row, flags=re.S)]
                      for row in rows])
    return rendered, found


def blocks(rendered):
    """The top-level blocks of rendered Markdown, in order: (tag, text)."""
    return [(tag, html.unescape(re.sub(r"<[^>]+>", "", text)).strip())
            for tag, text in re.findall(r"^<(h3|h4|p|details)>(.*?)$", rendered, flags=re.M)]


def test_markdown_leads_with_the_headline_and_the_issues():
    text = render_markdown_report(assemble_report(small_build(), baseline=small_baseline(), now=NOW))
    rendered, (issues, totals, regions, growths, reductions, contributors, symbols) = tables(text)
    order = blocks(rendered)
    assert order[0] == ("h3", "Memory footprint of board")
    assert order[1] == ("p", "Flash 368 B (+70 B) · RAM 160 B (+60 B) · 🔴 error: .boot placed in reserved "
                             "region BOOT (+1 more)")
    assert [text for tag, text in order if tag == "h4"] == [
        "Issues", "Totals", "Regions", "Largest growths", "Largest reductions"]
    assert [row[:2] for row in issues[1:]] == [["error", "reserved_region_violation:.boot:BOOT"],
                                               ["warning", "unmapped_region:.xram"]]
    assert totals[1:] == [["Flash", "368", "298", "+70", "+23.49 %"], ["RAM", "160", "100", "+60", "+60.00 %"]]
    # The region with nothing in it is one line, not a row.
    assert [row[0] for row in regions[1:]] == ["FLASH", "RAM", "DTCM", "BOOT"]
    assert regions[1] == ["FLASH", "flash", "368", "632", "1,000", "36.8 %", "+70"]
    assert ("p", "No bytes used in EMPTY.") in order
    assert growths[0] == ["Symbol", "From", "Before", "After", "Change", "Change %"]
    assert growths[1:] == [["main", "main.o", "150", "200", "+50", "+33.33 %"],
                           ["rx_buf", "libdrv.a(uart.o)", "60", "100", "+40", "+66.67 %"],
                           ["fast_fn", "libdsp.a(dsp.o)", "–", "20", "+20", "–"]]
    assert reductions[1:] == [["old_fn", "–", "50", "–", "-50", "–"]]  # gone from the build: no origin
    # The rest is folded, each table in its own <details>, closed.
    assert re.findall(r"<summary>(.*?)</summary>", text) == ["Largest contributors (6)", "Largest symbols (7)"]
    assert text.count("<details>") == text.count("</details>") == 2
    assert contributors[1] == ["main.o", "240", "40", "2"] and symbols[2] == ["rx_buf", "libdrv.a(uart.o)", "100"]


def test_markdown_without_baseline():
    text = render_markdown_report(assemble_report(small_build(), now=NOW))
    rendered, found = tables(text)
    assert blocks(rendered)[1][1].endswith(" · no baseline to compare with")
    assert [t[0] for t in found][:3] == [["Severity", "Id", "Title"], ["", "Bytes"],
                                         ["Region", "Category", "Used", "Free", "Size", "Used %"]]
    assert "Largest growths" not in text


def test_markdown_names_overflow_and_writes_every_number_grouped():
    report = assemble_report(small_build(), now=NOW)
    report.regions[0].size = 300  # FLASH holds 368
    report.issues = [Issue("i", Severity.WARNING, IssueCategory.BUDGET,
                           "FLASH holds 4941770 B at 0x08001000 in sym12345, up 1234.5 B from 1,000", "")]
    text = render_markdown_report(report)
    rendered, found = tables(text)
    assert found[0][1][2] == "FLASH holds 4,941,770 B at 0x08001000 in sym12345, up 1234.5 B from 1,000"
    assert found[2][1][:4] == ["FLASH", "flash", "368", "over by 68"]
    assert "4941770" not in text and report.issues[0].title.startswith("FLASH holds 4941770 B")


def test_markdown_hostile_names_stay_text_in_their_cells():
    model, baseline = hostile_build()
    text = render_markdown_report(assemble_report(model, baseline=baseline, now=NOW))
    rendered, found = tables(text)
    # No markup from a name: only the tags of the headings, paragraphs and tables.
    assert set(re.findall(r"<([a-z0-9]+)", rendered)) == {"h3", "h4", "p", "table", "thead", "tbody", "tr", "th", "td",
                                                          "details", "summary", "strong"}
    assert html.unescape(re.search(r"<h3>(.*?)</h3>", rendered).group(1)) == f"Memory footprint of {HOSTILE}"
    growths = found[3]
    assert all(len(row) == 6 for row in growths)
    assert sorted(row[0] for row in growths[1:]) == sorted(re.sub("[\n\u2028\u2029]", "\ufffd", name)
                                                           for name in HOSTILE_NAMES)
    assert [row[1] for row in found[0][1:]] == [f"reserved_region_violation:{HOSTILE}:BOOT"]


def test_markdown_of_a_large_run_stays_within_its_budget(large):
    long_name = "n" * 10_000
    report = dataclasses.replace(large[2], issues=[
        Issue(f"unmapped_region:{long_name}{i}", Severity.WARNING, IssueCategory.PLACEMENT,
              f"{long_name} runs from unmapped region", "") for i in range(1_999)])
    report.issues.append(Issue("budget:FLASH", Severity.ERROR, IssueCategory.BUDGET, "FLASH over budget", ""))
    for limit in (LIMIT, 8_000):
        text = render_markdown_report(report, limit=limit)
        assert len(text) < limit
        _, found = tables(text)
        # The issues come first but leave room for the totals, regions, growths and reductions.
        assert [len(t) - 1 for t in found][1:5] == [2, 3, 10, 10]
        shown = len(found[0]) - 1
        assert 0 < shown < 2_000 and all(len(row) == 3 for row in found[0])
        assert found[0][1] == ["error", "budget:FLASH", "FLASH over budget"]
        assert f"… and {2_000 - shown:,} more issues not shown" in text


def test_markdown_shortens_long_names():
    model = small_build(symbols=[SymbolEntry("|" * 5_000, 4, ".text")], target_name="t" * 5_000)
    text = render_markdown_report(assemble_report(model, baseline=small_baseline(), now=NOW))
    _, found = tables(text)
    grown = [row[0] for row in found[3][1:] if row[0].startswith("|")]
    assert grown == ["|" * (NAME_CHARS - 1) + "…"]
