"""Reading what the toolchain writes: `load` recognises the input by its
content (an ELF image, a GNU ld, lld, IAR ILINK or Arm armlink map, or a
JSON build file) and returns
the build model.

    from quellmark import toolchains
    model = toolchains.load("fw.elf", map="fw.map", regions="board.toml")

Errors are `LoadError`, whose text is one line: 'FILE: what is wrong'.
"""

from __future__ import annotations

from collections.abc import Callable
from os import PathLike
from typing import Any

from quellmark.toolchains.base import NormalizedBuildModel
from quellmark.toolchains.errors import LoadError

__all__ = ["LoadError", "detect", "load"]

ELF_MAGIC = b"\x7fELF"
UNSUPPORTED = ("which quellmark does not read (it reads ELF images, GNU ld, lld, IAR ILINK and armlink maps, "
               "and JSON build files)")

# Opening lines of other linkers' maps: such a map gets one line naming it,
# rather than a complaint that it is not a map at all.
_FOREIGN_MAPS = ((b"IAR Universal Linker", "an IAR XLINK map"),)


def foreign_map(data: bytes) -> str | None:
    """What other linker wrote the map in `data` ("an IAR ILINK map"), if one we know of did."""
    head = data[:1024]
    for mark, kind in _FOREIGN_MAPS:
        if mark in head:
            return kind
    return None


def text_problem(data: bytes) -> str | None:
    """What keeps `data`, a map by the look of it, from being read: the cause
    to name instead of "not recognised" or a parse error on line 1."""
    from quellmark.toolchains.maps import is_map

    if data.startswith((b"\xff\xfe", b"\xfe\xff")):
        return "UTF-16 text, which quellmark does not read (save the map as UTF-8 or ASCII)"
    head = data[:4096]
    if b"\n" not in head and b"\r" in head and is_map(head.replace(b"\r", b"\n")):
        return "a linker map with CR-only line ends, which quellmark does not read (convert them to LF)"
    return None


def detect(data: bytes) -> str | None:
    """The kind of input `data` holds: "elf", "json", "map", or None."""
    from quellmark.toolchains.maps import is_map

    if data.startswith(ELF_MAGIC):
        return "elf"
    head = data[:64].lstrip(b"\xef\xbb\xbf \t\r\n")
    if head.startswith(b"{"):
        return "json"
    if is_map(data):
        return "map"
    return None


def _read(path: str | PathLike[str]) -> bytes:
    from quellmark.inputs import InputError, read_input

    try:
        return read_input(path)
    except InputError as exc:
        raise LoadError(exc.source, exc.problem) from None


def _attribute_flags(attributes: str | None) -> tuple[frozenset[str], frozenset[str]]:
    """(flags, negated flags) of a region's attributes, however they are spelt
    ("rx" in a script is "xr" in its map, "rw!x" is "rw !x")."""
    text = (attributes or "").replace(" ", "").lower()
    plain, _, negated = text.partition("!")
    return frozenset(plain), frozenset(negated.replace("!", ""))


def _check_script_against_map(given: Any, given_path: Any, linker_map: Any) -> None:
    """A linker script given as the regions must declare what the map's own
    Memory Configuration says: LoadError naming the first region that differs."""
    if not getattr(given, "script", False) or linker_map.regions is None:
        return
    from quellmark.inputs import display_name

    stated = linker_map.regions
    for k in range(max(len(given), len(stated))):
        mine = given[k] if k < len(given) else None
        theirs = stated[k] if k < len(stated) else None
        if mine is None or theirs is None:
            missing = (theirs if mine is None else mine)
            assert missing is not None
            where = "the script" if mine is None else f"the Memory Configuration of {linker_map.source}"
            raise LoadError(display_name(given_path), f"region {missing.name} is not in {where}")
        figures = (mine.name, mine.origin, mine.length, _attribute_flags(mine.attributes))
        if figures != (theirs.name, theirs.origin, theirs.length, _attribute_flags(theirs.attributes)):
            raise LoadError(display_name(given_path),
                            f"region {mine.name} (origin {mine.origin:#x}, length {mine.length:#x}, "
                            f"{mine.attributes or 'no attributes'}) differs from the Memory Configuration of "
                            f"{linker_map.source}: {theirs.name} (origin {theirs.origin:#x}, length "
                            f"{theirs.length:#x}, {theirs.attributes or 'no attributes'})")


def load(path: str | PathLike[str], *, map: str | PathLike[str] | None = None,
         regions: str | PathLike[str] | None = None,
         note: Callable[[str], None] | None = None,
         strings: dict[str, str] | None = None) -> NormalizedBuildModel:
    """The build model of the file at `path`.

    `map` names the linker map of an ELF input, which attributes its symbols
    to object files and archives (and gives the memory regions, for GNU ld);
    `path` may also be a map alone.  `regions` names a regions file (TOML)
    that gives the memory map of an ELF or map input; a JSON build file
    carries its own regions and ignores it.  `note` receives one-line remarks
    for the user (such as inferred regions); `strings` lets a build file
    share its names with another one read before.
    """
    from quellmark.buildfile import BuildFileError, parse_build_bytes
    from quellmark.toolchains import _readers, elf, maps, vendor
    from quellmark.toolchains._readers import ReadError
    from quellmark.toolchains.crosscheck import same_link
    from quellmark.toolchains.records import interpret
    from quellmark.toolchains.regions import load_regions

    from quellmark.inputs import display_name

    source = display_name(path)
    data = _read(path)
    kind = detect(data)
    if map is not None and kind != "elf":
        raise LoadError(display_name(map), f"a linker map goes with an ELF image, and {source} is not one")
    if kind == "json":
        try:
            return parse_build_bytes(data, source=source, strings=strings)
        except BuildFileError as exc:
            raise LoadError(source, str(exc).removeprefix(f"{source}: ")) from None
    if kind is None:
        foreign = foreign_map(data)
        if foreign is not None:
            raise LoadError(source, f"{foreign}, {UNSUPPORTED}")
        problem = text_problem(data)
        if problem is not None:
            raise LoadError(source, problem)
        raise LoadError(source, "not a recognised input "
                                "(expected an ELF image, a GNU ld, lld, IAR ILINK or armlink map, or a JSON build file)")
    region_records = load_regions(regions) if regions is not None else None

    def read_map(map_path: str | PathLike[str], map_data: bytes) -> maps.LinkerMap | vendor.VendorMap:
        name = display_name(map_path)
        problem = text_problem(map_data)
        if problem is not None:
            raise LoadError(name, problem)
        if not maps.is_map(map_data):
            foreign = foreign_map(map_data)
            if foreign is not None:
                raise LoadError(name, f"{foreign}, which quellmark does not read "
                                      "(--map takes a GNU ld, lld, IAR ILINK or armlink map)")
        try:
            if _readers.map_format(map_data) in vendor.FORMATS:
                linker_map: maps.LinkerMap | vendor.VendorMap = vendor.read(map_data, name)
            else:
                linker_map = maps.read(map_data, name)
        except ReadError as exc:
            raise LoadError(name, exc.problem if exc.line is None else f"line {exc.line}: {exc.problem}") from None
        if linker_map.skipped and note is not None:
            note(f"{name}: {linker_map.skipped} line(s) not understood and skipped "
                 f"(the first is line {linker_map.first_skipped})")
        return linker_map

    if kind == "map":
        linker_map = read_map(path, data)
        if isinstance(linker_map, vendor.VendorMap):
            records = vendor.records(linker_map)
        else:
            _check_script_against_map(region_records, regions, linker_map)
            records = maps.records(linker_map, regions=region_records, note=note)
        return interpret(records, regions=region_records, note=note)
    try:
        records = elf.records(data, source)
    except ReadError as exc:
        raise LoadError(source, exc.problem) from None
    if map is not None:
        linker_map = read_map(map, _read(map))
        thumb = records.facts.get("machine") == "ARM"
        if isinstance(linker_map, vendor.VendorMap):
            same_link([(s.name, s.address, s.size) for s in records.sections], vendor.spans(linker_map),
                      map_source=linker_map.source, elf_source=source, ignore=vendor.ignored_ranges(linker_map))
            vendor.attribute(records, linker_map, thumb=thumb)
            if records.regions is None:
                records.regions = vendor.records(linker_map).regions
        else:
            _check_script_against_map(region_records, regions, linker_map)
            maps.attribute(records, linker_map, thumb=thumb)
            if records.regions is None:
                records.regions = linker_map.regions
    return interpret(records, regions=region_records, note=note)
