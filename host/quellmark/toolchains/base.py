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
    # How the build was read: "elf" (an image, with or without its map), "map"
    # (a map alone), or None (a build file, which does not say).
    input_kind: str | None = None
    # Whether debug information named the symbols' source files (None: not known).
    debug_info: bool | None = None
    # The folder the build's own sources lie in, as the debug information
    # suggests ("" for paths relative to the compilation folder); None without it.
    source_root: str | None = None
    # Whether each section's has_load_image is a fact the file states (an ELF
    # section type) rather than a guess from names.
    load_facts: bool = False
    # The sections whose has_load_image is such a fact when not all are (a map
    # read alone, where its structure settles them), by name.
    load_fact_sections: frozenset[str] = frozenset()
