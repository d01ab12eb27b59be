"""The report timestamp: now, or SOURCE_DATE_EPOCH when it is set, so that
two runs over the same builds give byte-identical outputs."""

from __future__ import annotations

import os
from datetime import datetime, timezone


def report_time() -> datetime:
    """SOURCE_DATE_EPOCH (whole seconds since 1970, UTC) when set, else now.

    Raises ValueError, naming the variable, when it is set but not such a number."""
    raw = os.environ.get("SOURCE_DATE_EPOCH")
    if raw is None or raw == "":
        return datetime.now(timezone.utc)
    text = raw.strip()
    if not (text.isascii() and text.isdigit()):
        raise ValueError(f"SOURCE_DATE_EPOCH: expected whole seconds since 1970-01-01 UTC, got {raw!r}")
    try:
        return datetime.fromtimestamp(int(text), timezone.utc)
    except (OverflowError, OSError, ValueError):
        raise ValueError(f"SOURCE_DATE_EPOCH: out of range, got {raw!r}") from None
