import csv
import io
from pathlib import Path

from quellmark.domain import AnalysisReport
from quellmark.outputs.pathing import ensure_parent_dir


def render_csv_report(report):
    buffer = io.StringIO()
    metadata = report.metadata
    buffer.write(
        f"# Quellmark CSV export — version={metadata.tool_version}"
        f" schema={metadata.schema_version} generated={metadata.analysis_timestamp}\n"
    )
    writer = csv.writer(buffer)
    writer.writerow(["kind", "name", "metric_1", "metric_2", "metric_3", "notes"])
    for region in report.regions:
        utilization = report.summary.utilization_by_region.get(region.name, 0.0)
        writer.writerow(
            ["region", region.name, str(region.size or 0), f"{utilization:.6f}", region.category.value, ""]
        )
    for section in report.sections:
        writer.writerow(
            [
                "section",
                section.name,
                str(section.size),
                section.execution_region or "",
                section.load_region or "",
                "",
            ]
        )
    for component in report.components:
        writer.writerow(
            [
                "component",
                component.name,
                str(component.total_flash),
                str(component.total_ram),
                str(len(component.symbols)),
                "",
            ]
        )
    for issue in report.issues:
        writer.writerow(
            ["issue", issue.id, issue.severity.value, issue.category.value, issue.title, issue.description]
        )
    return buffer.getvalue()


def write_csv_report(path, report):
    ensure_parent_dir(path)
    text = render_csv_report(report)
    path.write_text(text, encoding="utf-8", newline="")
