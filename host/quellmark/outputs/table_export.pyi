import csv as csv
import io as io
from pathlib import Path as Path

from quellmark.domain import AnalysisReport as AnalysisReport
from quellmark.outputs.pathing import ensure_parent_dir as ensure_parent_dir

def render_csv_report(report: AnalysisReport) -> str: ...
def write_csv_report(path: Path, report: AnalysisReport) -> None: ...
