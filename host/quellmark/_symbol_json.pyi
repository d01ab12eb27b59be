from collections.abc import Buffer
from typing import Any

def decode_symbols(data: Buffer, cls: type, strings: dict[str, str], plain: bool) -> list[Any] | None: ...
