"""The HTML report in a real browser: headless Chromium opens the file, the
treemaps draw their rectangles, the screenshot is not blank, search and sort
work, and a hostile name runs no script."""

import json
import os
import re
import shutil
import struct
import subprocess
import zlib

import pytest

from quellmark.assembler import assemble_report
from quellmark.outputs.html_report import render_html_report
from report_builds import hostile_build, large_build
from test_assembler import NOW
from quellmark.toolchains.base import NormalizedBuildModel

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")

if CHROMIUM is None and os.environ.get("CI"):
    raise RuntimeError("CI must install chromium for the browser tests")  # .ci/run installs it
pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="needs chromium")


def chromium(tmp_path, page, *args):
    command = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
               "--hide-scrollbars", f"--user-data-dir={tmp_path / 'profile'}", "--virtual-time-budget=4000",
               *args, page.as_uri()]
    # The sanitizer run preloads its runtimes; the browser must not inherit them.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    result = subprocess.run(command, capture_output=True, timeout=180, env=env)
    assert result.returncode == 0, result.stderr.decode(errors="replace")[-2000:]
    return result.stdout.decode("utf-8")


def open_report(tmp_path, report, driver=None):
    """The DOM of the report after its script ran (and `driver`, when given)."""
    page = render_html_report(report)
    if driver is not None:
        # The driver is ours: let it past the page's script policy.
        page = re.sub(r'<meta http-equiv="Content-Security-Policy"[^>]*>', "", page)
        page = page.replace("</body>", f"<script>{driver}</script>\n</body>")
    path = tmp_path / "report.html"
    path.write_text(page, encoding="utf-8")
    return path, chromium(tmp_path, path, "--dump-dom")


def png_pixels(data):
    """(width, height, rows of bytes per pixel) of an 8-bit, non-interlaced PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and interlace == 0
            channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up, corner = previous[x], previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


@pytest.fixture(scope="module")
def hostile_report():
    model, baseline = hostile_build()
    return assemble_report(model, baseline=baseline, now=NOW)


@pytest.fixture(scope="module")
def large_report():
    model, baseline = large_build(100_000)
    return assemble_report(model, baseline=baseline, now=NOW)


def boxes(dom, title):
    return int(re.search(rf'data-treemap="{title}"[^>]*data-boxes="(\d+)"', dom).group(1))


def test_hostile_names_render_as_text_and_run_nothing(tmp_path, hostile_report):
    _, dom = open_report(tmp_path, hostile_report)
    body = re.search(r"<body[^>]*>", dom).group(0)
    assert 'data-ready="true"' in body and "data-pwned" not in body
    assert "<img" not in dom
    shown = "&lt;/script&gt;&lt;img src=x onerror=\"document.body.setAttribute('data-pwned','1')\"&gt;"
    assert f"<h1>Memory footprint of {shown}</h1>" in dom
    assert f"<td>{shown}</td>" in dom and f'<span class="label">{shown}</span>' in dom
    assert boxes(dom, "Flash") >= 10 and boxes(dom, "RAM") >= 3


def test_large_report_draws_and_is_not_blank(tmp_path, large_report):
    path, dom = open_report(tmp_path, large_report)
    assert re.search(r'<body[^>]*data-ready="true"', dom)
    assert boxes(dom, "Flash") > 200 and boxes(dom, "RAM") > 200
    assert "Rows 1–100 of 100,000" in dom
    chromium(tmp_path, path, "--window-size=800,700", f"--screenshot={tmp_path / 'shot.png'}")
    width, height, channels, rows = png_pixels((tmp_path / "shot.png").read_bytes())
    assert (width, height) == (800, 700)
    pixels = [row[i:i + 3] for row in rows[::4] for i in range(0, len(row), channels * 4)]
    colours = set(pixels)
    white = sum(1 for p in pixels if p == b"\xff\xff\xff")
    assert len(colours) > 20 and white < 0.8 * len(pixels)


def test_an_empty_build_still_renders(tmp_path):
    _, dom = open_report(tmp_path, assemble_report(NormalizedBuildModel(), now=NOW))
    assert re.search(r'<body[^>]*data-ready="true"', dom)
    assert "Nothing in flash regions." in dom and "No rows of 0" in dom


def test_without_a_baseline(tmp_path):
    _, dom = open_report(tmp_path, assemble_report(hostile_build()[0], now=NOW))
    assert re.search(r'<body[^>]*data-ready="true"', dom) and boxes(dom, "Flash") >= 10
    assert "no baseline to compare with" in dom and "<th class=\"num\">Change</th>" not in dom
    assert "<h2>Changes since the baseline</h2>" not in dom and "<label class=\"colour\"" not in dom
    # What can block the build comes before the regions, treemaps and tables.
    assert -1 < dom.index("<h2>Issues</h2>") < dom.index("<h2>Regions</h2>")


DRIVER = """
setTimeout(function () {
  var out = {};
  var search = document.querySelector("input.search");
  search.value = "SYM_7";
  search.dispatchEvent(new Event("input"));
  setTimeout(function () {
    var table = document.querySelectorAll("table.data")[0];
    out.searched = Array.prototype.map.call(table.querySelectorAll("tbody tr td:first-child"),
                                            function (td) { return td.textContent; });
    out.info = table.previousElementSibling.textContent;
    out.hits = document.querySelectorAll(".treemap .node.hit").length;
    search.value = "";
    search.dispatchEvent(new Event("input"));
    setTimeout(function () {
      var size = table.querySelectorAll("th")[1];
      size.click();  // largest first already: this turns it to smallest first
      out.ascending = Array.prototype.map.call(table.querySelectorAll("tbody tr td:nth-child(2)"),
                                               function (td) { return td.textContent; }).slice(0, 5);
      out.sort = size.getAttribute("aria-sort");
      var change = document.querySelectorAll("table.data")[1].querySelectorAll("th")[4];
      out.growth = Array.prototype.map.call(document.querySelectorAll("table.data")[1]
        .querySelectorAll("tbody tr td:nth-child(5)"), function (td) { return td.className; }).slice(0, 3);
      function colours() {
        var seen = {};
        document.querySelectorAll(".treemap .node.kind-symbol").forEach(function (n) { seen[n.style.background] = 1; });
        return Object.keys(seen).sort();
      }
      out.byChange = colours();
      var choice = document.querySelector("label.colour select");
      choice.value = "archive";
      choice.dispatchEvent(new Event("change"));
      out.byArchive = colours();
      var region = document.querySelector('.treemap .node.kind-region');
      out.region = region.title.split("\\n")[0];
      region.click();
      out.crumbs = Array.prototype.map.call(document.querySelectorAll(".crumbs")[0].children,
                                            function (b) { return b.textContent; });
      var pre = document.createElement("pre");
      pre.id = "results";
      pre.textContent = JSON.stringify(out);
      document.body.appendChild(pre);
    }, 300);
  }, 300);
}, 50);
"""


def test_search_sort_and_zoom(tmp_path, large_report):
    _, dom = open_report(tmp_path, large_report, DRIVER)
    result = json.loads(re.search(r'<pre id="results">(.*?)</pre>', dom, re.S).group(1).replace("&amp;", "&")
                        .replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", '"'))
    names = [s.name for s in large_report.symbols]
    matching = [n for n in names if "sym_7" in n.lower()]
    assert result["searched"] and all("sym_7" in n for n in result["searched"])
    assert result["info"].endswith(f"of {len(matching):,} (of 100,000)")
    assert result["hits"] > 0
    smallest = sorted(s.size for s in large_report.symbols)[:5]
    assert result["ascending"] == [f"{n:,}" for n in smallest] and result["sort"] == "ascending"
    assert result["growth"] == ["num grow"] * 3  # the changes table opens with the largest growths
    assert result["crumbs"] == ["all regions", result["region"]]
    red, green, unchanged = "rgb(215, 48, 39)", "rgb(26, 152, 80)", "rgb(198, 212, 225)"
    assert {red, green, unchanged} <= set(result["byChange"])
    assert not {red, green, unchanged} & set(result["byArchive"]) and len(result["byArchive"]) > 3
