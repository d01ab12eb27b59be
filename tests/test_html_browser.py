"""The HTML report in a real browser (Debian's Chromium, driven by Playwright),
under the page's own content security policy: treemaps show what is used,
every aggregate opens down to single symbols, the source tree appears when
the build names source files, every table sorts, the keyboard reaches the
search box and the zoom path, and a hostile name runs no script. Screenshots
are saved under build/test-artifacts/ and checked with Pillow."""

import io
import os
import re
from pathlib import Path

import pytest

from browser import ARTIFACTS, CHROMIUM, chromium, open_page
from quellmark import toolchains
from quellmark.assembler import assemble_report
from quellmark.outputs.html_report import render_html_report
from quellmark.toolchains.base import NormalizedBuildModel
from report_builds import HOSTILE, hostile_build, large_build
from test_assembler import NOW
from test_html_report import Sourced

if CHROMIUM is None and os.environ.get("CI"):
    raise RuntimeError("CI must install chromium for the browser tests")  # .ci/run installs it
pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="needs chromium")

FIRMWARE = Path(__file__).parent / "fixtures" / "firmware"


@pytest.fixture(scope="module")
def browser():
    with chromium() as browser:
        yield browser


def write(tmp_path, report, name="report.html"):
    path = tmp_path / name
    path.write_text(render_html_report(report), encoding="utf-8")
    return path


@pytest.fixture(scope="module")
def fixture_report():
    """The fixture firmware (about 1 % of flash and 3 % of RAM used) against its baseline."""
    regions = FIRMWARE / "regions.toml"
    model = toolchains.load(FIRMWARE / "gnu-b.elf", map=FIRMWARE / "gnu-b.map", regions=regions)
    baseline = toolchains.load(FIRMWARE / "gnu-a.elf", map=FIRMWARE / "gnu-a.map", regions=regions)
    return assemble_report(model, baseline=baseline, now=NOW, name="gnu-b")


@pytest.fixture(scope="module")
def large_report():
    model, baseline = large_build(100_000)
    return assemble_report(model, baseline=baseline, now=NOW)


FREE_SHARE = """title => {
  const area = document.querySelector(`.treemap[data-treemap="${title}"]`).getBoundingClientRect();
  let free = 0;
  document.querySelectorAll(`.treemap[data-treemap="${title}"] .node.kind-free`).forEach(n => {
    const b = n.getBoundingClientRect(); free += b.width * b.height; });
  return free / (area.width * area.height);
}"""

KINDS = """title => Array.from(document.querySelectorAll(`.treemap[data-treemap="${title}"] .node`),
                       n => n.className.match(/kind-(\\w+)/)[1])"""


def colours(png, step=4):
    """The pixels of a screenshot, every `step`-th in each direction."""
    from PIL import Image

    image = Image.open(io.BytesIO(png)).convert("RGB")
    return image.size, [image.getpixel((x, y)) for y in range(0, image.height, step) for x in range(0, image.width, step)]


STRIPES = {(0xF4, 0xF4, 0xF4), (0xEA, 0xEA, 0xEA)}  # the free-space pattern's two greys


def treemap_pixels(page, title, name):
    """The treemap's screenshot (saved as a test artefact) as pixels."""
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    png = page.locator(f'.treemap[data-treemap="{title}"]').screenshot(path=str(ARTIFACTS / name))
    return colours(png)[1]


def zoom(page, selector):
    """Click the first rectangle matching `selector` on its label, not on a member drawn inside it."""
    page.locator(selector).first.click(position={"x": 3, "y": 3})


def crumbs(page):
    """The zoom path of the flash treemap."""
    return page.locator(".crumbs").first.locator("button").all_inner_texts()


def test_fixture_treemaps_show_what_is_used(tmp_path, browser, fixture_report):
    page = open_page(browser, write(tmp_path, fixture_report))
    used = {r.name: r.used / r.size for r in fixture_report.regions if r.size}
    assert used["FLASH"] < 0.02 and used["RAM"] < 0.05
    for title in ("Flash", "RAM"):
        assert page.evaluate(FREE_SHARE, title) < 0.5
        assert "symbol" in page.evaluate(KINDS, title)
    legend = page.locator(".legend").first.inner_text()
    assert "FLASH" in legend and "B free" in legend
    pixels = treemap_pixels(page, "Flash", "fixture-flash.png")
    assert sum(p in STRIPES for p in pixels) < 0.1 * len(pixels) and len(set(pixels)) > 10
    page.screenshot(path=str(ARTIFACTS / "fixture.png"), full_page=True)
    # Free space to scale, on request: then it fills nearly all of the picture.
    page.check(".show-free input")
    assert page.evaluate(FREE_SHARE, "Flash") > 0.9
    assert page.qm_errors == []


def test_large_build_is_mostly_symbols(tmp_path, browser, large_report):
    page = open_page(browser, write(tmp_path, large_report), 1280, 900)
    for title in ("Flash", "RAM"):
        kinds = page.evaluate(KINDS, title)
        assert kinds.count("symbol") > 200 and page.evaluate(FREE_SHARE, title) < 0.5
    pixels = treemap_pixels(page, "Flash", "large-100k-flash.png")
    page.screenshot(path=str(ARTIFACTS / "large-100k.png"))
    white = sum(p == (255, 255, 255) for p in pixels)
    assert sum(p in STRIPES for p in pixels) < 0.05 * len(pixels) and white < 0.2 * len(pixels)
    assert len(set(pixels)) > 20
    assert "Rows 1–100 of 100,000" in page.inner_text("body")


# Opens every aggregate drawn in the treemap's current view, and the
# aggregates inside each in turn, by clicking it as a person would; says
# what each click showed.
OPEN_EVERY_AGGREGATE = """title => {
  const area = document.querySelector(`.treemap[data-treemap="${title}"]`);
  const crumbs = area.parentElement.querySelector(".crumbs");
  const found = {opened: 0, symbolsReached: 0, stuck: [], ms: 0};
  // Every aggregate drawn in the view; below the first view, those directly
  // inside the opened one (the rest of the rest).
  function visit(depth) {
    const back = crumbs.children.length - 1;
    const rests = Array.from(area.querySelectorAll(".node.kind-rest"), n => n.qmNode && n.qmPath.length > back + 1 &&
      (depth === 0 || n.qmPath.length === back + 2) ? n.qmNode : null).filter(n => n);
    for (const node of rests) {
      const div = Array.from(area.querySelectorAll(".node.kind-rest")).find(n => n.qmNode === node);
      if (!div) continue;
      const depthOf = div.qmPath.length;
      const start = performance.now();
      div.click();
      found.ms = Math.max(found.ms, performance.now() - start);
      found.opened++;
      if (crumbs.children.length !== depthOf || crumbs.lastChild.textContent !== node[0] ||
          area.querySelectorAll(".node").length < 2) found.stuck.push(node[0]);
      if (area.querySelector(".node.kind-symbol")) found.symbolsReached++;
      if (depth < 100) visit(depth + 1);
      crumbs.children[back].click();
    }
  }
  visit(0);
  return found;
}"""


def test_every_aggregate_opens_down_to_single_symbols(tmp_path, browser, large_report):
    page = open_page(browser, write(tmp_path, large_report), 1280, 900)
    zoom(page, '.treemap[data-treemap="Flash"] .node.kind-region')
    assert crumbs(page)[-1] == "FLASH"
    found = page.evaluate(OPEN_EVERY_AGGREGATE, "Flash")
    assert found["opened"] > 20 and found["stuck"] == []
    assert found["symbolsReached"] == found["opened"]
    # Inside an aggregate: its members, the largest first, and another aggregate for the rest.
    rest = page.locator('.treemap[data-treemap="Flash"] .node.kind-rest').first
    label = rest.get_attribute("title").split("\n")
    rest.click(position={"x": 3, "y": 3})
    assert crumbs(page)[-1] == label[0] and re.fullmatch(r"[\d,]+ smaller", label[0])
    assert page.qm_errors == []


def test_directory_tree_for_a_build_with_source_files(tmp_path, browser, fixture_report):
    report = assemble_report(toolchains.load(FIRMWARE / "gnu-b.elf", map=FIRMWARE / "gnu-b.map",
                                             regions=FIRMWARE / "regions.toml"), now=NOW)
    # What debug information gives: each symbol's source file (the object file's, here).
    report.symbols = [Sourced(s.name, s.size, s.section, s.object_file, s.archive,
                              source=f"/src/fw/{'lib' if s.archive else 'app'}/{Path(s.object_file).stem}.c"
                              if s.object_file else None) for s in report.symbols]
    report.sources = [{"path": "/src/fw/app/main.c", "flash": 10, "ram": 2, "symbols": 3}]
    page = open_page(browser, write(tmp_path, report))
    assert "Treemaps by:" in page.inner_text(".controls")
    assert "dir" not in page.evaluate(KINDS, "Flash")
    page.select_option(".hierarchy select", "source")
    kinds = page.evaluate(KINDS, "Flash")
    assert "dir" in kinds and "file" in kinds and "symbol" in kinds
    labels = page.locator('.treemap[data-treemap="Flash"] .node.kind-dir .label').all_inner_texts()
    assert {"app", "lib"} <= set(labels)
    zoom(page, '.treemap[data-treemap="Flash"] .node.kind-dir:has(> .label:text-is("app"))')
    assert crumbs(page) == ["all flash", "app"]
    assert "Source files" in page.inner_text("body") and "main.c" in page.inner_text("body")
    assert page.qm_errors == []


SORTED = """() => Array.from(document.querySelectorAll("table.data"), table => {
  const heads = Array.from(table.querySelectorAll("th"));
  return heads.map((th, column) => {
    const read = () => Array.from(table.querySelectorAll("tbody tr"), tr => tr.children[column].textContent);
    th.click();
    const first = [th.getAttribute("aria-sort"), read()];
    th.click();
    return [th.textContent, first, [th.getAttribute("aria-sort"), read()]];
  });
})"""


def value(text):
    """A cell as the table orders it: numbers by value (a dash is none), text as text."""
    cleaned = text.replace(",", "").replace("−", "-").replace(" %", "").replace("+", "")
    if re.fullmatch(r"-?\d+(\.\d+)?", cleaned):
        return float(cleaned)
    return None if text in ("–", "") else text


def test_every_table_sorts_both_ways(tmp_path, browser, fixture_report):
    page = open_page(browser, write(tmp_path, fixture_report))
    tables = page.evaluate(SORTED)
    assert len(tables) == 3  # symbols, contributors, changes
    checked = 0
    for table in tables:
        for title, *orders in table:
            for direction, cells in orders:
                values = [value(c) for c in cells]
                present = [v for v in values if v is not None]
                assert values[:len(present)] == present, title  # rows without a value go last
                expected = sorted(present, reverse=direction == "descending")
                assert present == expected, (title, direction)
                checked += len(present) > 1
            assert {orders[0][0], orders[1][0]} == {"ascending", "descending"}, title
    assert checked > 10


def test_search_box_and_zoom_path_by_keyboard(tmp_path, browser, large_report):
    page = open_page(browser, write(tmp_path, large_report))
    page.keyboard.press("/")
    assert page.evaluate("document.activeElement.className") == "search"
    page.keyboard.type("SYM_7")
    page.keyboard.press("Enter")
    table = page.locator("table.data").first
    names = table.locator("tbody tr td:first-child").all_inner_texts()
    matching = [s.name for s in large_report.symbols if "sym_7" in s.name.lower()]
    assert names and all("sym_7" in n for n in names)
    assert page.locator("p.info").nth(2).inner_text().endswith(f"of {len(matching):,} (of 100,000)") or \
        f"of {len(matching):,} (of 100,000)" in page.inner_text("body")
    assert page.locator(".treemap .node.hit").count() > 0
    page.keyboard.press("Escape")
    assert page.locator(".treemap .node.hit").count() == 0
    # Zoom in twice, then walk back along the path with Tab and Enter.
    zoom(page, '.treemap[data-treemap="Flash"] .node.kind-region')
    zoom(page, '.treemap[data-treemap="Flash"] .node.kind-section')
    crumbs = page.locator(".crumbs").first.locator("button")
    assert crumbs.count() == 3
    crumbs.nth(0).focus()
    page.keyboard.press("Tab")
    assert page.evaluate("document.activeElement.textContent") == "FLASH"
    page.keyboard.press("Enter")
    assert crumbs.count() == 2
    page.locator('.treemap[data-treemap="Flash"]').focus()
    page.keyboard.press("Escape")
    assert crumbs.count() == 1
    # A column sorts from the keyboard too.
    size = page.locator("table.data").first.locator("th").nth(1)
    size.focus()
    page.keyboard.press("Enter")
    assert size.get_attribute("aria-sort") == "ascending"


def test_colours_by_change_or_archive(tmp_path, browser, large_report):
    page = open_page(browser, write(tmp_path, large_report))
    script = """() => Array.from(new Set(Array.from(document.querySelectorAll(".treemap .node.kind-symbol"),
                                                    n => n.style.background))).sort()"""
    by_change = page.evaluate(script)
    page.select_option("label.colour select", "archive")
    by_archive = page.evaluate(script)
    red, green, unchanged = "rgb(215, 48, 39)", "rgb(26, 152, 80)", "rgb(169, 194, 218)"
    assert {red, green, unchanged} <= set(by_change)
    assert not {red, green, unchanged} & set(by_archive) and len(by_archive) > 3


def test_hostile_names_render_as_text_and_run_nothing(tmp_path, browser):
    model, baseline = hostile_build()
    report = assemble_report(model, baseline=baseline, now=NOW)
    page = open_page(browser, write(tmp_path, report))
    assert page.get_attribute("body", "data-pwned") is None
    assert page.locator("img").count() == 0
    assert page.inner_text("h1") == f"Memory footprint of {HOSTILE}"
    assert page.locator("td", has_text=HOSTILE).count() > 0
    assert page.locator(".treemap .node .label", has_text=HOSTILE).count() > 0
    # Open everything that opens: the names stay text wherever they are drawn.
    zoom(page, '.treemap[data-treemap="Flash"] .node.kind-region')
    page.evaluate(OPEN_EVERY_AGGREGATE, "Flash")
    assert page.get_attribute("body", "data-pwned") is None and page.locator("img").count() == 0
    assert page.qm_errors == []  # nothing refused by the policy, nothing thrown


def test_an_empty_build_and_one_without_a_baseline(tmp_path, browser):
    page = open_page(browser, write(tmp_path, assemble_report(NormalizedBuildModel(), now=NOW)))
    text = page.inner_text("body")
    assert "Nothing in flash regions." in text and "No rows of 0" in text
    page = open_page(browser, write(tmp_path, assemble_report(hostile_build()[0], now=NOW), "plain.html"))
    text = page.inner_text("body")
    assert "no baseline to compare with" in text and "Changes since the baseline" not in text
    assert page.locator("label.colour").count() == 0
    headings = page.locator("h2").all_inner_texts()
    assert headings.index("Issues") < headings.index("Regions") < headings.index("Flash")
    assert page.qm_errors == []
