import re
from dataclasses import dataclass

from quellmark.domain import MemoryRegionCategory, SectionPlacement, SymbolEntry
from quellmark.toolchains.base import NormalizedBuildModel

_INITIALIZED_RAM_DATA_HINT_TOKENS = frozenset({"data", "sdata", "tdata", "ramfunc", "ramcode"})
_UNINITIALIZED_SECTION_HINT_TOKENS = frozenset(
    {"bss", "sbss", "tbss", "noinit", "noload", "stack", "heap", "common", "zeroinit"}
)
_RAM_REGION_HINT_TOKENS = frozenset({"ram", "sram", "tcm", "dtcm", "itcm", "xram", "dmem", "retention"})


@dataclass(slots=True)
class ItemSize:
    name: "str"
    size: "int"


@dataclass(slots=True)
class FlashRamAttribution:
    flash_bytes: "int"
    ram_bytes: "int"
    other_bytes: "int"


@dataclass(slots=True)
class InitializedRamCost:
    initialized_ram_bytes: "int"
    estimated_flash_init_payload_bytes: "int"


def top_symbols_by_size(symbols, *, limit=25):
    # sorted() materialises the iterable first, then computes every key once.
    ranked = sorted(symbols, key=lambda symbol: (symbol.size, symbol.name), reverse=True)
    return [ItemSize(name=symbol.name, size=symbol.size) for symbol in ranked[:limit]]


def top_object_archive_contributors(symbols, *, limit=25):
    totals = {}
    for symbol in symbols:
        contributor = symbol.archive or symbol.object_file or "unknown_object"
        totals[contributor] = totals.get(contributor, 0) + symbol.size
    ranked = sorted(totals.items(), key=lambda item: (item[1], item[0]), reverse=True)
    return [ItemSize(name=name, size=size) for name, size in ranked[:limit]]


def compute_flash_ram_attribution(model):
    categories = {}
    for region in model.memory_regions:
        # name first, then category (a subscript assignment would read the
        # value before the key)
        name = region.name
        categories[name] = region.category
    flash = 0
    ram = 0
    other = 0
    for section in model.sections:
        category = categories.get(section.execution_region or "")
        if category == MemoryRegionCategory.FLASH or category == MemoryRegionCategory.EXTERNAL_FLASH:
            flash += section.size
        elif (
            category == MemoryRegionCategory.RAM
            or category == MemoryRegionCategory.TCM
            or category == MemoryRegionCategory.RETENTION
            or category == MemoryRegionCategory.EXTERNAL_RAM
        ):
            ram += section.size
        else:
            other += section.size
    return FlashRamAttribution(flash_bytes=flash, ram_bytes=ram, other_bytes=other)


def compute_initialized_ram_cost(model):
    total = 0
    for section in model.sections:
        if _is_initialized_ram_section(section):
            total += section.size
    return InitializedRamCost(initialized_ram_bytes=total, estimated_flash_init_payload_bytes=total)


def _is_initialized_ram_section(section):
    if section.size <= 0:
        return False
    name = section.name.lower()
    tokens = _identifier_tokens(name)
    if tokens & _UNINITIALIZED_SECTION_HINT_TOKENS:
        return False
    if "init_array" in name or "fini_array" in name:
        return True
    # Each region attribute is read once, by the first step that needs it.
    load_region = section.load_region
    if load_region is not None:
        execution_region = section.execution_region
        if execution_region is not None and load_region != execution_region:
            return True
    if not (tokens & _INITIALIZED_RAM_DATA_HINT_TOKENS):
        return False
    if load_region is None:
        execution_region = section.execution_region
    region_tokens = _identifier_tokens((execution_region or "").lower())
    if region_tokens:
        return bool(region_tokens & _RAM_REGION_HINT_TOKENS)
    return "rodata" not in tokens


def _identifier_tokens(value):
    return {token for token in re.split(r"[^a-z0-9]+", value.lower()) if token}
