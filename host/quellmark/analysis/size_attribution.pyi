import re as re
from collections.abc import Iterable
from dataclasses import dataclass as dataclass
from typing import ClassVar, Protocol, SupportsIndex

from quellmark.domain import MemoryRegionCategory as MemoryRegionCategory
from quellmark.domain import SectionPlacement as SectionPlacement
from quellmark.domain import SymbolEntry as SymbolEntry
from quellmark.toolchains.base import NormalizedBuildModel as NormalizedBuildModel

# Any object with these attributes is accepted; the host's own types qualify.
class _Lowerable(Protocol):
    def lower(self) -> str: ...

class _Region(Protocol):
    @property
    def name(self) -> str: ...
    @property
    def category(self) -> MemoryRegionCategory: ...

class _Section(Protocol):
    @property
    def name(self) -> str: ...
    @property
    def size(self) -> int: ...
    @property
    def load_region(self) -> str | None: ...
    @property
    def execution_region(self) -> str | None: ...

class _Symbol(Protocol):
    @property
    def name(self) -> str: ...
    @property
    def size(self) -> int: ...
    @property
    def archive(self) -> str | None: ...
    @property
    def object_file(self) -> str | None: ...

class _SectionsModel(Protocol):
    @property
    def sections(self) -> Iterable[_Section]: ...

class _BuildModel(Protocol):
    @property
    def memory_regions(self) -> Iterable[_Region]: ...
    @property
    def sections(self) -> Iterable[_Section]: ...

_INITIALIZED_RAM_DATA_HINT_TOKENS: frozenset[str]
_UNINITIALIZED_SECTION_HINT_TOKENS: frozenset[str]
_RAM_REGION_HINT_TOKENS: frozenset[str]

@dataclass(slots=True)
class ItemSize:
    name: str
    size: int
    __hash__: ClassVar[None]  # type: ignore[assignment]

@dataclass(slots=True)
class FlashRamAttribution:
    flash_bytes: int
    ram_bytes: int
    other_bytes: int
    __hash__: ClassVar[None]  # type: ignore[assignment]

@dataclass(slots=True)
class InitializedRamCost:
    initialized_ram_bytes: int
    estimated_flash_init_payload_bytes: int
    __hash__: ClassVar[None]  # type: ignore[assignment]

def _identifier_tokens(value: _Lowerable) -> set[str]: ...
def _is_initialized_ram_section(section: _Section) -> bool: ...
def compute_flash_ram_attribution(model: _BuildModel) -> FlashRamAttribution: ...
def compute_initialized_ram_cost(model: _SectionsModel) -> InitializedRamCost: ...
def top_symbols_by_size(symbols: Iterable[_Symbol], *, limit: SupportsIndex | None = 25) -> list[ItemSize]: ...
def top_object_archive_contributors(
    symbols: Iterable[_Symbol], *, limit: SupportsIndex | None = 25
) -> list[ItemSize]: ...
