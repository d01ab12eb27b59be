"""Filesystem helpers for report outputs."""

from __future__ import annotations

from pathlib import Path


def ensure_parent_dir(path) -> Path:
    """Make sure the directory that is to hold `path` exists."""
    parent = Path(path).parent
    parent.mkdir(parents=True, exist_ok=True)
    return parent
