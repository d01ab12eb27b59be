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
