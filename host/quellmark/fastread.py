"""The one-pass reader of well-formed build files: msgspec decodes and checks
the document against typed structures, a native scanner reads the symbol
array straight into SymbolEntry records, and every string is shared through
one memo (a build's thousands of symbols name a few hundred object files,
archives and sections; a baseline repeats the build's names).

`decode` returns None for anything it does not accept; the caller then reads
the file with the reader that names the fault. So every check here may be
stricter than the format (integers of 2^63 and more, say, go the slow way),
never looser.
"""

from __future__ import annotations

from typing import Annotated, Literal

import msgspec
from msgspec import Meta

from quellmark import _symbol_json
from quellmark.domain import MemoryRegion, MemoryRegionCategory, SectionPlacement, SymbolEntry
from quellmark.toolchains.base import NormalizedBuildModel

_Text = Annotated[str, Meta(min_length=1)]
_Count = Annotated[int, Meta(ge=0, le=2**63 - 1)]
_CATEGORIES = {member.value: member for member in MemoryRegionCategory}


class _Region(msgspec.Struct, forbid_unknown_fields=True):
    name: _Text
    category: str
    origin: _Count
    length: _Count


class _Section(msgspec.Struct, forbid_unknown_fields=True):
    name: _Text
    size: _Count
    load_region: _Text | None = None
    execution_region: _Text | None = None
    address: _Count | None = None
    has_load_image: bool | None = None


class _Document(msgspec.Struct, forbid_unknown_fields=True):
    format_version: Literal[1]
    memory_regions: list[_Region]
    sections: list[_Section]
    symbols: msgspec.Raw
    target_name: _Text | None = None
    toolchain: _Text | None = None
    cores: list[_Text] | None = None


_DECODER = msgspec.json.Decoder(_Document)
_PLAIN_INIT = SymbolEntry.__init__


def _records_are_plain() -> bool:
    # Records may be made without calling __init__ (as a decoder makes a
    # dataclass) while it is still the generated one storing each field.
    return SymbolEntry.__init__ is _PLAIN_INIT and SymbolEntry.__setattr__ is object.__setattr__


def decode(data: bytes | memoryview, strings: dict[str, str] | None) -> NormalizedBuildModel | None:
    """The build held by `data` (UTF-8 JSON without a byte-order mark), or
    None when it is not a well-formed build file."""
    try:
        doc = _DECODER.decode(data)
    except (msgspec.DecodeError, msgspec.ValidationError):
        return None
    memo: dict[str, str] = {} if strings is None else strings
    share = memo.setdefault

    regions = []
    for r in doc.memory_regions:
        category = _CATEGORIES.get(r.category)
        if category is None:
            return None
        regions.append(MemoryRegion(share(r.name, r.name), category, r.origin, r.length))
    sections = [SectionPlacement(share(s.name, s.name), s.size,
                                 None if s.load_region is None else share(s.load_region, s.load_region),
                                 None if s.execution_region is None else share(s.execution_region, s.execution_region),
                                 s.address, s.has_load_image)
                for s in doc.sections]
    if len({r.name for r in regions}) != len(regions) or len({s.name for s in sections}) != len(sections):
        return None
    if doc.cores is not None and not all(core.strip() for core in doc.cores):
        return None
    symbols = _symbol_json.decode_symbols(doc.symbols, SymbolEntry, memo, _records_are_plain())
    if symbols is None:
        return None
    return NormalizedBuildModel(memory_regions=regions, sections=sections, symbols=symbols,
                                target_name=doc.target_name, toolchain=doc.toolchain, cores=doc.cores)
