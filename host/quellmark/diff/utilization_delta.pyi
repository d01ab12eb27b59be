from collections.abc import Mapping as Mapping
from typing import Any, Protocol

from quellmark.diff.model import DiffEntry as DiffEntry
from quellmark.diff.model import as_mapping as as_mapping
from quellmark.diff.model import compare_named_numeric_values as compare_named_numeric_values
from quellmark.diff.model import extract_number as extract_number

# An analysis payload: anything with a one-argument get (a dict, any mapping).
class _Payload(Protocol):
    def get(self, key: str, /) -> Any: ...

# The result is what quellmark.diff.model.compare_named_numeric_values returns.
def utilization_delta(current_payload: _Payload, baseline_payload: _Payload) -> list[DiffEntry]: ...
