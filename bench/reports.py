"""Report rendering on large builds, and the HTML page's time in headless Chromium.

    .venv/bin/python bench/reports.py [SYMBOLS ...]     (default: 100000 1000000)

For each size: the time to assemble the report; to render the JSON report, and
of that the encoding (orjson) against the standard library's json.dumps of the
same document; to render the Markdown and HTML reports; and,
for the HTML page, the time from navigation start until its script has drawn
everything (the page records it in <body data-render-ms>), best of three.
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

from report_builds import large_build  # noqa: E402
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


def main(sizes: list[int]) -> None:
    print(f"{'symbols':>9} {'assemble':>9} {'json':>7} {'encode':>7} {'stdlib':>7} {'ratio':>6} {'markdown':>9} {'html':>7}"
          f" {'html MB':>8} {'page ms':>8}")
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
        del document
        print(f"{n:>9,} {assembled:>8.2f}s {whole:>6.2f}s {fast:>6.2f}s {slow:>6.2f}s {slow / fast:>5.1f}x {markdown * 1000:>7.1f}ms"
              f" {html:>6.2f}s {len(page) / 1e6:>8.1f} {ms if ms is not None else '-':>8}")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [100_000, 1_000_000])
