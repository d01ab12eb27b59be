"""Build-to-build comparison: entries and the generic numeric comparison."""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any


@dataclass(frozen=True, slots=True)
class DiffEntry:
    kind: str
    name: str
    status: str  # "added", "removed", "changed" or "unchanged"
    current: float | None
    baseline: float | None
    delta: float
    delta_pct: float | None


def as_mapping(value: Any) -> Mapping:
    """The value itself when it is a mapping, else an empty mapping."""
    return value if isinstance(value, Mapping) else {}


def extract_number(value: Any, default: float = 0.0) -> float:
    """A number from a raw table value: a number, a numeric or percent text,
    or a mapping holding one under "utilization", "value" or "used_fraction"."""
    if isinstance(value, bool):
        return float(value)
    if isinstance(value, (int, float)):
        return value
    if isinstance(value, str):
        text = value.strip()
        scale = 1.0
        if text.endswith("%"):
            text, scale = text[:-1].strip(), 0.01
        try:
            return float(text) * scale
        except ValueError:
            return default
    if isinstance(value, Mapping):
        for key in ("utilization", "value", "used_fraction"):
            if key in value:
                return extract_number(value[key], default=default)
    return default


def compare_named_numeric_values(
    *, kind: str, current: Mapping[str, float], baseline: Mapping[str, float]
) -> list[DiffEntry]:
    """One entry per name of either side, in name order."""
    entries = []
    for name in sorted(set(current) | set(baseline)):
        cur = current.get(name)
        base = baseline.get(name)
        if base is None:
            status, delta = "added", cur
        elif cur is None:
            status, delta = "removed", -base
        else:
            delta = cur - base
            status = "unchanged" if delta == 0 else "changed"
        if base and cur is not None and math.isfinite(base):
            pct = delta / base * 100.0
        else:
            pct = None
        entries.append(DiffEntry(kind, name, status, cur, base, delta, pct))
    return entries

