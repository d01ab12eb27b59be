"""Report rendering on large builds, and the HTML page's time in headless Chromium.

    .venv/bin/python bench/reports.py [SYMBOLS ...]     (default: 100000 1000000)
    .venv/bin/python bench/reports.py --aggregates N    (the bench/buildpair.py build of N symbols)

For each size: the time to assemble the report; to render the JSON report, and
of that the encoding (orjson) against the standard library's json.dumps of the
same document; to render the Markdown and HTML reports; and,
for the HTML page, the time from navigation start until its script has drawn
everything (the page records it in <body data-render-ms>), best of three; and
the time to open an aggregate ("N smaller") of the flash treemap, from the
click until the page has drawn its members: the slowest and the median of
every aggregate drawn in the FLASH region's view.

--aggregates opens every aggregate of the FLASH region of the buildpair build,
and those inside each in turn, as the browser tests do, and says how many
opened, how many reached single symbols and how many did not open.
Nothing here is pass/fail.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

from browser import CHROMIUM, chromium, open_page  # noqa: E402
from buildpair import generate  # noqa: E402
from report_builds import large_build  # noqa: E402
from test_html_browser import OPEN_EVERY_AGGREGATE  # noqa: E402
from test_bench import best_of  # noqa: E402

from quellmark.assembler import assemble_report  # noqa: E402
from quellmark.outputs.html_report import render_html_report  # noqa: E402
from quellmark.outputs.json_report import dumps, render_json_report, report_document  # noqa: E402
from quellmark.outputs.markdown_report import render_markdown_report  # noqa: E402


def page_ms(page: str) -> float | None:
    chromium = shutil.which("chromium")
    if chromium is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "report.html"
        path.write_text(page, encoding="utf-8")
        times = []
        for _ in range(3):
            out = subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                                  f"--user-data-dir={tmp}/profile", "--window-size=1280,900", "--dump-dom",
                                  path.as_uri()], capture_output=True, timeout=300, env={
                                      k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}).stdout.decode()
            found = re.search(r'data-render-ms="(\d+)"', out)
            if found:
                times.append(float(found.group(1)))
        return min(times) if times else None


# Clicks each aggregate of the current view once and goes back; the time of
# each click is the page's own work (the click handler draws synchronously).
# Clicks each aggregate of the current view once and goes back. Each time runs
# from the click until the next frame after it (the page drawn), and the
# script's own part of it (the click handler draws synchronously).
OPEN_EACH = """async title => {
  const area = document.querySelector(`.treemap[data-treemap="${title}"]`);
  const crumbs = area.parentElement.querySelector(".crumbs");
  const back = crumbs.children.length - 1;
  const frame = () => new Promise(done => requestAnimationFrame(() => setTimeout(done, 0)));
  const nodes = Array.from(area.querySelectorAll(".node.kind-rest"), n => n.qmPath.length > back + 1 ? n.qmNode : null)
    .filter(n => n);
  const times = [];
  for (const node of nodes) {
    const div = Array.from(area.querySelectorAll(".node.kind-rest")).find(n => n.qmNode === node);
    const start = performance.now();
    div.click();
    const script = performance.now() - start;
    await frame();
    times.push([performance.now() - start, script]);
    crumbs.children[back].click();
    await frame();
  }
  return times;
}"""


def aggregate_ms(page: str) -> str:
    """Milliseconds to open the aggregates in the FLASH region's view: median
    and slowest until drawn, and median and slowest of the script's part."""
    if CHROMIUM is None:
        return "-"
    with tempfile.TemporaryDirectory() as tmp, chromium() as browser:
        path = Path(tmp) / "report.html"
        path.write_text(page, encoding="utf-8")
        tab = open_page(browser, path)
        tab.locator('.treemap[data-treemap="Flash"] .node.kind-region').first.click(position={"x": 3, "y": 3})
        times = tab.evaluate(OPEN_EACH, "Flash")
    if not times:
        return "-"
    drawn, script = sorted(t[0] for t in times), sorted(t[1] for t in times)
    return (f"{drawn[len(drawn) // 2]:.0f}/{drawn[-1]:.0f} drawn, {script[len(script) // 2]:.0f}/{script[-1]:.0f} "
            f"script, of {len(times)}")


def every_aggregate(n: int) -> None:
    model, baseline = generate(n)
    page = render_html_report(assemble_report(model, baseline=baseline))
    with tempfile.TemporaryDirectory() as tmp, chromium() as browser:
        path = Path(tmp) / "report.html"
        path.write_text(page, encoding="utf-8")
        tab = open_page(browser, path)
        flash = tab.locator('.treemap[data-treemap="Flash"] .node.kind-region', has_text="FLASH").first
        flash.click(position={"x": 3, "y": 3})
        found = tab.evaluate(OPEN_EVERY_AGGREGATE, "Flash")
    print(f"{n:,} symbols: {found['opened']} aggregates of FLASH opened, {found['symbolsReached']} showed single "
          f"symbols, {len(found['stuck'])} did not open; slowest {found['ms']:.1f} ms")


def main(sizes: list[int]) -> None:
    print(f"{'symbols':>9} {'assemble':>9} {'json':>7} {'encode':>7} {'stdlib':>7} {'ratio':>6} {'markdown':>9} {'html':>7}"
          f" {'html MB':>8} {'page ms':>8}  open ms (median/slowest)")
    for n in sizes:
        model, baseline = large_build(n)
        start = time.perf_counter()
        report = assemble_report(model, baseline=baseline)
        assembled = time.perf_counter() - start
        document = report_document(report)
        whole = best_of(lambda: render_json_report(report))
        fast = best_of(lambda: dumps(document))
        slow = best_of(lambda: json.dumps(document, ensure_ascii=False, separators=(",", ":")))
        markdown = best_of(lambda: render_markdown_report(report))
        page = render_html_report(report)
        html = best_of(lambda: render_html_report(report))
        ms = page_ms(page)
        opened = aggregate_ms(page)
        del document
        print(f"{n:>9,} {assembled:>8.2f}s {whole:>6.2f}s {fast:>6.2f}s {slow:>6.2f}s {slow / fast:>5.1f}x {markdown * 1000:>7.1f}ms"
              f" {html:>6.2f}s {len(page) / 1e6:>8.1f} {ms if ms is not None else '-':>8}  {opened}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--aggregates"]:
        every_aggregate(int(sys.argv[2]) if len(sys.argv) > 2 else 200_000)
    else:
        main([int(a) for a in sys.argv[1:]] or [100_000, 1_000_000])
