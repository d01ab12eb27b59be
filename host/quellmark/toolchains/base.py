"""The normalised build model that every toolchain reader produces."""

from __future__ import annotations

from dataclasses import dataclass, field

from quellmark.domain import MemoryRegion, SectionPlacement, SymbolEntry


@dataclass
class NormalizedBuildModel:
    memory_regions: list[MemoryRegion] = field(default_factory=list)
    sections: list[SectionPlacement] = field(default_factory=list)
    symbols: list[SymbolEntry] = field(default_factory=list)
    target_name: str | None = None
    toolchain: str | None = None
    cores: list[str] | None = None  # core names when the build targets several cores
