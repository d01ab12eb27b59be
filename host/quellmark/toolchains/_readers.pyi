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
# name, file as printed, object file, archive, address, size alone, kind, symbols (name, address), line
_Input = tuple[str, str | None, str | None, str | None, int, int, int, tuple[tuple[str, int], ...], int]

def read_map(data: Buffer, source: str) -> tuple[
    str, str | None, list[_Region], list[_Output], list[_Input],
    list[tuple[str, str | None, int]], list[tuple[str | None, str | None, str | None]],
    list[tuple[str, int, str | None, str | None]], int, int, int]: ...
def scan_map(data: Buffer, source: str) -> tuple[int, int, int, int]: ...
def demangle(name: str) -> str | None: ...
def locate(starts: list[int], ends: list[int], addresses: list[int]) -> list[int]: ...
