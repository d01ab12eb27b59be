from collections.abc import Iterable
from typing import Any, Protocol, SupportsFloat, SupportsIndex, SupportsInt, TypedDict

from quellmark.diff.model import DiffEntry as DiffEntry

_FloatLike = SupportsFloat | SupportsIndex | str | bytes | bytearray
_IntLike = SupportsInt | SupportsIndex | str | bytes | bytearray

# Any object with these attributes is accepted; DiffEntry qualifies.
class _ChangeEntry(Protocol):
    @property
    def kind(self) -> Any: ...
    @property
    def name(self) -> Any: ...
    @property
    def delta(self) -> _FloatLike: ...
    @property
    def delta_pct(self) -> Any: ...
    @property
    def status(self) -> Any: ...

class _SymbolEntry(Protocol):
    @property
    def kind(self) -> object: ...
    @property
    def name(self) -> Any: ...
    @property
    def status(self) -> object: ...
    # Read only for added symbols, so entries of removed ones may hold None.
    @property
    def current(self) -> _IntLike | None: ...

class _ChangeRecord(TypedDict):
    kind: Any
    name: Any
    delta: Any
    delta_pct: Any
    status: Any

class _AddedSymbolRecord(TypedDict):
    name: Any
    size: int
    min_size_bytes: Any

def rank_top_regressions(entries: Iterable[_ChangeEntry], *, limit: SupportsIndex | None = 10) -> list[_ChangeRecord]: ...
def rank_top_reductions(entries: Iterable[_ChangeEntry], *, limit: SupportsIndex | None = 10) -> list[_ChangeRecord]: ...
def added_large_symbols(
    entries: Iterable[_SymbolEntry], *, min_size_bytes: float = 1024
) -> list[_AddedSymbolRecord]: ...
