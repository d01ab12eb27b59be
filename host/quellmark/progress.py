"""What a long command is doing, on a terminal: one status line on stderr
("quellmark: reading build.json"), shown once the run has taken about a
second and cleared when it ends. Nothing is written when stderr is not a
terminal, when CI is set, or with --quiet, so logs and pipes stay clean."""

from __future__ import annotations

import os
import sys
import threading
import time
from typing import TextIO

DELAY = 1.0  # seconds before the first status line
_CLEAR = "\r\x1b[K"


def wanted(stream: TextIO, quiet: bool) -> bool:
    """Whether a status line belongs on `stream`."""
    if quiet or os.environ.get("CI", "").strip().lower() not in ("", "0", "false", "no"):
        return False
    try:
        return stream.isatty()
    except (AttributeError, ValueError, OSError):  # closed or not a real stream
        return False


class Progress:
    """Shows the latest stage once `delay` seconds have passed since start.

    The line is drawn by a helper thread, so a stage that runs long inside
    one native call is shown as soon as that call lets other threads run."""

    def __init__(self, stream: TextIO | None = None, *, enabled: bool, delay: float = DELAY) -> None:
        self._stream = stream if stream is not None else sys.stderr
        self._enabled = enabled
        self._delay = delay
        self._stage = ""
        self._shown = ""
        self._changed = threading.Event()
        self._done = False
        self._lock = threading.Lock()
        self._thread: threading.Thread | None = None

    def __enter__(self) -> Progress:
        if self._enabled:
            self._thread = threading.Thread(target=self._run, name="quellmark-progress", daemon=True)
            self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def stage(self, text: str) -> None:
        """What the command is doing from now on."""
        self._stage = text
        self._changed.set()

    def close(self) -> None:
        """Stops showing; clears the line if one was drawn."""
        if self._thread is None:
            return
        with self._lock:
            self._done = True
        self._changed.set()
        self._thread.join()
        self._thread = None
        if self._shown:
            self._write(_CLEAR)

    def _run(self) -> None:
        deadline = time.monotonic() + self._delay
        while True:
            remaining = deadline - time.monotonic()
            if remaining > 0:
                self._changed.wait(remaining)
            else:
                self._changed.wait()
            self._changed.clear()
            with self._lock:
                if self._done or not self._enabled:
                    return
                if time.monotonic() >= deadline and self._stage != self._shown:
                    self._shown = self._stage
                    self._write(f"{_CLEAR}quellmark: {self._shown}")

    def _write(self, text: str) -> None:
        try:
            self._stream.write(text)
            self._stream.flush()
        except (OSError, ValueError):  # the terminal went away: stop trying
            self._enabled = False
