from collections.abc import Mapping as Mapping
from datetime import datetime as datetime
from os import PathLike

from quellmark.domain import AnalysisReport as AnalysisReport

def render_console_summary(
    report: AnalysisReport,
    *,
    blocking: object,
    output_paths: Mapping[str, str | PathLike[str] | None] | None = None,
    now: datetime | None = None,
) -> str: ...
def _top_regions(utilization_by_region: Mapping[str, float]) -> list[str]: ...
