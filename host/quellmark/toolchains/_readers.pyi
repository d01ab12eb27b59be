from collections.abc import Buffer

class ReadError(ValueError):
    source: str
    problem: str
    offset: int | None
    line: int | None

_Section = tuple[str, int, int, int, int, int, int, int, int, int]
_Segment = tuple[int, int, int, int, int, int, int, int]
_Symbol = tuple[str, str | None, int, int, int, int, int, int, int, str | None]

def read_elf(data: Buffer, source: str) -> tuple[
    int, bool, int, int, int, int, int, list[_Section], list[_Segment], list[_Symbol], str, list[str],
    list[tuple[int, int | str]]]: ...

_Region = tuple[str, int, int, str]
_Output = tuple[str, int | None, int, int | None, int, int, int]
# Columns: names, files as printed, object files, archives, then packed native-order
# addresses (u64), sizes alone (u64), kinds (u8) and each input's first symbol (u32, one more).
_Inputs = tuple[list[str], list[str | None], list[str | None], list[str | None], bytes, bytes, bytes, bytes]
_Symbols = tuple[list[str], bytes]  # names, packed addresses (u64)

def read_map(data: Buffer, source: str) -> tuple[
    str, str | None, list[_Region], list[_Output], _Inputs, _Symbols,
    list[tuple[str, str | None, int]], list[tuple[str | None, str | None, str | None]],
    list[tuple[str, int, str | None, str | None]], int, int, int, int]: ...
def scan_map(data: Buffer, source: str) -> tuple[int, int, int, int]: ...
def demangle(name: str) -> str | None: ...
def locate(inputs: _Inputs, first: int, end: int, wanted: list[int]) -> list[int]: ...
def map_format(data: Buffer) -> str | None: ...

# A compile unit: name, compilation directory (None when the unit states none),
# and its address ranges: half-open (low, high), sorted and merged.
_DwarfUnit = tuple[str | None, str | None, list[tuple[int, int]]]
# A variable at a fixed address: linkage name if any, else its name (None when
# it has neither), the address, and the index of its unit in the units list.
_DwarfVariable = tuple[str | None, int, int]

def read_dwarf(data: Buffer, source: str) -> tuple[list[_DwarfUnit], list[_DwarfVariable], list[str]]: ...

# (kind, text, line): kind 0 name, 1 number, 2 string, 3 operator or punctuation, 4 file name after INCLUDE
def script_tokens(data: Buffer, source: str) -> list[tuple[int, str, int]]: ...
# IAR ILINK and armlink maps: format, tool, entry point, then the records as tuples
# (see quellmark.toolchains.vendor for their fields), then lines read, skipped, first skipped.
def read_vendor_map(data: Buffer, source: str) -> tuple[
    str, str, int | None, list[tuple[str, int, int, int | None, int, int | None, int | None, str, int]],
    list[tuple[str, int, int, int | None, int | None, int | None, int, int, int, int]],
    list[tuple[str, str, str, str, int, int, int | None, bool, int, int, int]],
    list[tuple[str, str, str, int, int | None, bool, int]],
    list[tuple[str, str, tuple[int | None, ...], int]],
    list[tuple[str, int | None, int | None, int]], list[tuple[int, bool, int, int]],
    list[tuple[int, str]], list[tuple[str, int, int]], int, int, int]: ...
def scan_vendor_map(data: Buffer, source: str) -> tuple[int, int, int, int]: ...

# file, line, column, function, bytes, qualifier, line number in the .su file
_SuLine = tuple[str, int, int, str, int, str, int]
# title, name, file, line, column, frame, qualifier, shape is ellipse, line number in the .ci file
_CiNode = tuple[str, str, str | None, int, int, int | None, str | None, bool, int]
_CiEdge = tuple[str, str, int]  # source title, target title, line number

def read_su(data: Buffer, source: str) -> list[_SuLine]: ...
def read_ci(data: Buffer, source: str) -> tuple[str, list[_CiNode], list[_CiEdge]]: ...
