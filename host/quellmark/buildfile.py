"""Reading and writing a normalised build as JSON (the format is described in
docs/build-format.md).

Loading checks the whole document before anything is built from it: a file
that is not valid JSON, or an entry of the wrong shape, raises BuildFileError,
whose text is one line naming the file, the entry and the fault, e.g.
``build.json: sections[3].size: expected a non-negative integer, got -4``.

A well-formed file is decoded and checked in one typed pass (msgspec, and a
native scanner for the symbol array). Anything that pass does not accept is
read again by the plain reader below, which names the fault; so the fast
pass only ever has to recognise good files, never explain bad ones.
"""

from __future__ import annotations

import json
import re
from os import PathLike
from typing import Any

try:
    from quellmark import fastread
except ImportError:  # the pure-Python host tree alone (no native build, or no msgspec)
    fastread = None  # type: ignore[assignment]
from quellmark.domain import MemoryRegion, MemoryRegionCategory, SectionPlacement, SymbolEntry
from quellmark.inputs import InputError, display_name, read_input
from quellmark.toolchains.base import NormalizedBuildModel

FORMAT_VERSION = 1
MAX_INTEGER = 2**64 - 1

_CATEGORIES = {member.value: member for member in MemoryRegionCategory}
_BOM = b"\xef\xbb\xbf"
_SURROGATE = re.compile("[\ud800-\udfff]")


class BuildFileError(ValueError):
    """A build file that cannot be read or does not follow the format."""

    def __init__(self, source: str, entry: str | None, problem: str) -> None:
        self.source = source
        self.entry = entry
        self.problem = problem
        where = f"{source}: {entry}" if entry else source
        super().__init__(f"{where}: {problem}")


def load_build(path: str | PathLike[str], *, strings: dict[str, str] | None = None) -> NormalizedBuildModel:
    """The build model stored in the JSON file at `path` (for `strings`, see
    parse_build_bytes)."""
    source = display_name(path)
    try:
        data = read_input(path)
    except InputError as exc:
        raise BuildFileError(exc.source, None, exc.problem) from None
    return parse_build_bytes(data, source=source, strings=strings)


def parse_build_bytes(data: bytes, *, source: str = "<build>", strings: dict[str, str] | None = None) -> NormalizedBuildModel:
    """The build model held by the UTF-8 JSON document `data` (a byte-order
    mark is allowed). Strings already in `strings` are shared with it, and the
    new ones are added, so that a build and its baseline share their names."""
    model = None
    if fastread is not None:
        model = fastread.decode(memoryview(data)[3:] if data.startswith(_BOM) else data, strings)
    if model is not None:
        return model
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        raise BuildFileError(source, None, f"not UTF-8 text (byte {exc.start})") from None
    return _parse_slowly(text, source)


def parse_build(text: str, *, source: str = "<build>") -> NormalizedBuildModel:
    """The build model held by the JSON document `text`; `source` names it in errors."""
    try:
        data = text.encode("utf-8")
    except UnicodeEncodeError:  # lone surrogates: only the plain reader can name where
        return _parse_slowly(text, source)
    model = fastread.decode(data, None) if fastread is not None else None
    return model if model is not None else _parse_slowly(text, source)


class _BigInteger(int):
    """An integer literal too long to convert (kept as text, for the message)."""

    digits: str

    def __new__(cls, digits: str) -> _BigInteger:
        self = super().__new__(cls, -MAX_INTEGER - 1 if digits.startswith("-") else MAX_INTEGER + 1)
        self.digits = digits
        return self


def _parse_int(digits: str) -> int:
    # Far beyond the range allowed anywhere, and beyond what int() takes by default.
    return int(digits) if len(digits) <= 24 else _BigInteger(digits)


def _parse_slowly(text: str, source: str) -> NormalizedBuildModel:
    try:
        document = json.loads(text, parse_int=_parse_int)
    except json.JSONDecodeError as exc:
        raise BuildFileError(source, None, f"invalid JSON at line {exc.lineno} column {exc.colno}: {exc.msg}") from None
    except RecursionError:
        raise BuildFileError(source, None, "invalid JSON: nested too deeply") from None
    return _Reader(source).build(document)


class _Reader:
    def __init__(self, source: str) -> None:
        self.source = source

    def fail(self, entry: str | None, problem: str) -> BuildFileError:
        return BuildFileError(self.source, entry, problem)

    # -- field checks -------------------------------------------------------

    def check_keys(self, obj: Any, where: str | None, required: tuple[str, ...], optional: tuple[str, ...]) -> dict[str, Any]:
        if not isinstance(obj, dict):
            raise self.fail(where, f"expected an object, got {_describe(obj)}")
        for key in required:
            if key not in obj:
                raise self.fail(_join(where, key), "missing")
        for key in obj:
            if key not in required and key not in optional:
                raise self.fail(_join(where, key), "unknown key")
        return obj

    def text(self, obj: dict[str, Any], key: str, where: str | None) -> str:
        value = obj.get(key)
        if not isinstance(value, str) or not value:
            raise self.fail(_join(where, key), f"expected a non-empty string, got {_describe(value)}")
        if not value.isascii() and _SURROGATE.search(value):
            # JSON lets a \ud800-\udfff escape stand alone; no output could hold it.
            raise self.fail(_join(where, key), "not Unicode text: holds a lone surrogate escape")
        return value

    def optional_text(self, obj: dict[str, Any], key: str, where: str | None) -> str | None:
        return None if obj.get(key) is None else self.text(obj, key, where)

    def count(self, obj: dict[str, Any], key: str, where: str | None) -> int:
        value = obj.get(key)
        if not isinstance(value, int) or isinstance(value, bool) or value < 0:
            raise self.fail(_join(where, key), f"expected a non-negative integer, got {_describe(value)}")
        if value > MAX_INTEGER:
            raise self.fail(_join(where, key), f"integer out of range (at most 2^64-1), got {_describe(value)}")
        return value

    def optional_count(self, obj: dict[str, Any], key: str, where: str | None) -> int | None:
        return None if obj.get(key) is None else self.count(obj, key, where)

    def array(self, obj: dict[str, Any], key: str) -> list[Any]:
        value = obj[key]
        if not isinstance(value, list):
            raise self.fail(key, f"expected an array, got {_describe(value)}")
        return value

    # -- the document ---------------------------------------------------------

    def build(self, document: Any) -> NormalizedBuildModel:
        doc = self.check_keys(document, None, ("format_version", "memory_regions", "sections", "symbols"),
                              ("target_name", "toolchain", "cores"))
        version = doc["format_version"]
        if type(version) is not int or version != FORMAT_VERSION:
            raise self.fail("format_version", f"expected {FORMAT_VERSION}, got {_describe(version)}")
        target_name = self.optional_text(doc, "target_name", None)
        toolchain = self.optional_text(doc, "toolchain", None)
        cores = None
        if doc.get("cores") is not None:
            cores = [self.core(core, i) for i, core in enumerate(self.array(doc, "cores"))]
        regions = [self.region(item, f"memory_regions[{i}]") for i, item in enumerate(self.array(doc, "memory_regions"))]
        self.unique(regions, "memory_regions")
        sections = [self.section(item, f"sections[{i}]") for i, item in enumerate(self.array(doc, "sections"))]
        self.unique(sections, "sections")
        symbols = [self.symbol(item, f"symbols[{i}]") for i, item in enumerate(self.array(doc, "symbols"))]
        return NormalizedBuildModel(memory_regions=regions, sections=sections, symbols=symbols,
                                    target_name=target_name, toolchain=toolchain, cores=cores)

    def core(self, value: Any, index: int) -> str:
        if not isinstance(value, str) or not value.strip():
            raise self.fail(f"cores[{index}]", f"expected a non-empty string, got {_describe(value)}")
        if _SURROGATE.search(value):
            raise self.fail(f"cores[{index}]", "not Unicode text: holds a lone surrogate escape")
        return value

    def unique(self, items: list[Any], where: str) -> None:
        seen: dict[str, int] = {}
        for i, item in enumerate(items):
            if item.name in seen:
                raise self.fail(f"{where}[{i}].name", f"duplicate name {item.name!r} (first at {where}[{seen[item.name]}])")
            seen[item.name] = i

    def region(self, item: Any, where: str) -> MemoryRegion:
        obj = self.check_keys(item, where, ("name", "category", "origin", "length"), ())
        name = self.text(obj, "name", where)
        category = obj["category"]
        if not isinstance(category, str) or category not in _CATEGORIES:
            raise self.fail(f"{where}.category", f"expected one of {', '.join(_CATEGORIES)}, got {_describe(category)}")
        origin = self.count(obj, "origin", where)
        length = self.count(obj, "length", where)
        return MemoryRegion(name=name, category=_CATEGORIES[category], origin=origin, length=length)

    def section(self, item: Any, where: str) -> SectionPlacement:
        obj = self.check_keys(item, where, ("name", "size"), ("load_region", "execution_region", "address"))
        return SectionPlacement(
            name=self.text(obj, "name", where),
            size=self.count(obj, "size", where),
            load_region=self.optional_text(obj, "load_region", where),
            execution_region=self.optional_text(obj, "execution_region", where),
            address=self.optional_count(obj, "address", where),
        )

    def symbol(self, item: Any, where: str) -> SymbolEntry:
        obj = self.check_keys(item, where, ("name", "size"), ("section", "object_file", "archive"))
        return SymbolEntry(
            name=self.text(obj, "name", where),
            size=self.count(obj, "size", where),
            section=self.optional_text(obj, "section", where),
            object_file=self.optional_text(obj, "object_file", where),
            archive=self.optional_text(obj, "archive", where),
        )


def _join(where: str | None, key: str) -> str:
    return f"{where}.{key}" if where else key


def _describe(value: Any) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (dict, list)):
        return "an object" if isinstance(value, dict) else "an array"
    if isinstance(value, _BigInteger):
        return f"{value.digits[:20]}... ({len(value.digits.lstrip('-'))} digits)"
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:37] + "..."


def dumps_build(model: NormalizedBuildModel) -> str:
    """`model` as a build file: one region, section or symbol per line, so that
    files diff well and regenerate byte for byte."""
    def line(entry: dict[str, Any]) -> str:
        return "    " + json.dumps(entry, ensure_ascii=False)

    def block(key: str, entries: list[dict[str, Any]]) -> str:
        if not entries:
            return f'  "{key}": []'
        return f'  "{key}": [\n' + ",\n".join(line(e) for e in entries) + "\n  ]"

    head: dict[str, Any] = {"format_version": FORMAT_VERSION, "target_name": model.target_name, "toolchain": model.toolchain}
    if model.cores is not None:
        head["cores"] = list(model.cores)
    parts = [f"  {json.dumps(key)}: {json.dumps(value, ensure_ascii=False)}" for key, value in head.items()]
    parts.append(block("memory_regions", [
        {"name": r.name, "category": r.category.value, "origin": r.origin, "length": r.length}
        for r in model.memory_regions]))
    parts.append(block("sections", [
        {"name": s.name, "size": s.size, "load_region": s.load_region, "execution_region": s.execution_region,
         **({"address": s.address} if s.address is not None else {})}
        for s in model.sections]))
    parts.append(block("symbols", [
        {"name": s.name, "size": s.size, "section": s.section, "object_file": s.object_file, "archive": s.archive}
        for s in model.symbols]))
    return "{\n" + ",\n".join(parts) + "\n}\n"
