"""Opening HTML reports in Debian's Chromium through Playwright, for the
browser tests and the report benchmark. Nothing is downloaded: Playwright
drives the system browser."""

from __future__ import annotations

import os
import shutil
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
ARTIFACTS = Path(__file__).resolve().parents[1] / "build" / "test-artifacts"
# The sanitizer run preloads its runtimes into the interpreter: the browser
# and Playwright's driver must not inherit them.
_SANITIZER_ENV = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


@contextmanager
def chromium() -> Iterator[object]:
    """A headless Chromium browser (a Playwright Browser)."""
    from playwright.sync_api import sync_playwright

    saved = {name: os.environ.pop(name) for name in _SANITIZER_ENV if name in os.environ}
    try:
        with sync_playwright() as playwright:
            browser = playwright.chromium.launch(
                executable_path=CHROMIUM, args=["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"])
            try:
                yield browser
            finally:
                browser.close()
    finally:
        os.environ.update(saved)


def open_page(browser, path: Path, width: int = 1280, height: int = 900):
    """The report at `path` in a new page, once its script has drawn it;
    the page's console errors are collected in `page.qm_errors`."""
    page = browser.new_page(viewport={"width": width, "height": height})
    errors: list[str] = []
    page.on("console", lambda message: errors.append(message.text) if message.type == "error" else None)
    page.on("pageerror", lambda error: errors.append(str(error)))
    page.qm_errors = errors
    page.goto(path.as_uri())
    page.wait_for_selector("body[data-ready=true]", timeout=120_000)
    return page
