"""Domain model: memory regions, sections, symbols and the analysis report."""

from __future__ import annotations

from dataclasses import dataclass, field
from enum import Enum
from typing import Any


class MemoryRegionCategory(Enum):
    FLASH = "flash"
    EXTERNAL_FLASH = "external_flash"
    RAM = "ram"
    TCM = "tcm"
    RETENTION = "retention"
    EXTERNAL_RAM = "external_ram"
    PERIPHERAL = "peripheral"
    RESERVED = "reserved"
    OTHER = "other"


class Severity(Enum):
    ERROR = "error"
    WARNING = "warning"
    INFO = "info"


class IssueCategory(Enum):
    PLACEMENT = "placement"
    RESERVED_REGION = "reserved_region"
    BUDGET = "budget"
    REGRESSION = "regression"
    STACK = "stack"


# The records of a build are slotted: a build holds millions of them, and a
# slotted record is a third of the size of one with a __dict__ and faster to read.
@dataclass(slots=True)
class MemoryRegion:
    name: str
    category: MemoryRegionCategory
    origin: int = 0
    length: int = 0


@dataclass(slots=True)
class SectionPlacement:
    name: str
    size: int
    load_region: str | None = None
    execution_region: str | None = None
    address: int | None = None
    # Whether the image holds its contents (False for NOBITS and zero-filled
    # sections); None when the input does not say.
    has_load_image: bool | None = None


@dataclass(slots=True)
class SymbolEntry:
    name: str
    size: int
    section: str | None = None
    object_file: str | None = None
    archive: str | None = None


@dataclass(slots=True)
class PlacedSymbol(SymbolEntry):
    """A symbol read from an image or map, which says where it lies: its
    address, the source file it came from (the full path, as the debug
    information or the object file names it; None when nothing does) and the
    other names of the same bytes (aliases: same section, address and size)."""

    address: int | None = None
    source: str | None = None
    aliases: tuple[str, ...] = ()


@dataclass
class ReportMetadata:
    target_name: str | None
    toolchain_detected: str | None
    tool_version: str
    schema_version: str
    analysis_timestamp: str
    name: str | None = None  # what the user calls the firmware (--name, else the input's file name)


@dataclass
class ReportSummary:
    total_flash: int
    total_ram: int
    issue_counts: dict[str, int] = field(default_factory=dict)
    utilization_by_region: dict[str, float] = field(default_factory=dict)
    extra: dict[str, Any] = field(default_factory=dict)


@dataclass
class RegionUsage:
    """A memory region as the report lists it: its capacity and category."""

    name: str
    size: int
    category: MemoryRegionCategory
    used: int = 0

    @property
    def free(self) -> int | None:
        """Bytes left in the region (0 when it overflows); None without a known capacity."""
        return max(self.size - self.used, 0) if self.size > 0 else None


@dataclass
class Component:
    """A group of symbols (an archive or an object file) and what it costs."""

    name: str
    total_flash: int
    total_ram: int
    symbols: list[SymbolEntry] = field(default_factory=list)
    kind: str = "contributor"  # or "symbol": one symbol ranked on its own


@dataclass
class SectionUsage:
    """Where one section's bytes count: the regions it occupies, and whether it
    costs flash, RAM or both."""

    regions: list[str]
    flash: bool
    ram: bool


@dataclass
class Rollup:
    """One row of a rollup: the bytes of the symbols of one contributor,
    source file or folder (`path` None: those without one)."""

    path: str | None
    flash: int = 0
    ram: int = 0
    symbols: int = 0


@dataclass
class Attribution:
    """Who fills the memory.  Each rollup's rows plus the unattributed bytes
    (those that lie in no symbol) equal the report's totals, flash and RAM."""

    contributors: list[Rollup] = field(default_factory=list)  # every archive or object file
    sources: list[Rollup] = field(default_factory=list)  # by source file, as shown
    directories: list[Rollup] = field(default_factory=list)  # by the folder of the source file
    unattributed_flash: int = 0
    unattributed_ram: int = 0
    unattributed_by_section: dict[str, int] = field(default_factory=dict)
    shown: dict[str, str] = field(default_factory=dict)  # full source path -> as the reports show it
    debug_info: bool = False  # whether the source files come from debug information


@dataclass
class Issue:
    id: str
    severity: Severity
    category: IssueCategory
    title: str
    description: str


@dataclass
class AnalysisReport:
    metadata: ReportMetadata
    summary: ReportSummary
    regions: list[RegionUsage] = field(default_factory=list)
    sections: list[SectionPlacement] = field(default_factory=list)
    components: list[Component] = field(default_factory=list)
    issues: list[Issue] = field(default_factory=list)
    regressions: dict[str, Any] = field(default_factory=dict)
    symbols: list[SymbolEntry] = field(default_factory=list)  # every symbol of the build
    section_usage: dict[str, SectionUsage] = field(default_factory=dict)  # by section name
    attribution: Attribution | None = None
    stack: Any = None  # quellmark.stack.StackAnalysis, when stack files were given
