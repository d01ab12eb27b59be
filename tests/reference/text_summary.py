from collections.abc import Mapping
from datetime import datetime

from quellmark.domain import AnalysisReport


def render_console_summary(report, *, blocking, output_paths=None, now=None):
    summary = report.summary
    error_count = int(summary.issue_counts.get("error", 0))
    warning_count = int(summary.issue_counts.get("warning", 0))
    info_count = int(summary.issue_counts.get("info", 0))

    lines = [
        "Quellmark Analysis Summary",
        f"Target: {report.metadata.target_name or 'unknown'}",
        f"Toolchain: {report.metadata.toolchain_detected or 'unknown'}",
        f"Total FLASH: {summary.total_flash} B",
        f"Total RAM: {summary.total_ram} B",
        f"Issues: error={error_count} warning={warning_count} info={info_count}",
        f"Blocking Policy: {'yes' if blocking else 'no'}",
    ]

    multicore = summary.extra.get("multicore")
    if isinstance(multicore, dict):
        cores = multicore.get("cores")
        if isinstance(cores, list):
            names = set()
            for core in cores:
                text = str(core)
                if text.strip():
                    names.add(text)
            ordered = sorted(names)
            if ordered:
                lines.append(f"Cores Detected: {len(ordered)} ({', '.join(ordered)})")

    region_lines = _top_regions(summary.utilization_by_region)
    if region_lines:
        lines.append("Top Region Utilization:")
        lines.extend(region_lines)

    regressions = report.regressions
    status = regressions.get("status")
    if isinstance(status, str):
        lines.append(f"Baseline Diff: {status}")
        if status == "ok":
            flash_delta = regressions.get("flash_delta_bytes", 0)
            ram_delta = regressions.get("ram_delta_bytes", 0)
            lines.append(f"- flash_delta_bytes: {flash_delta}")
            lines.append(f"- ram_delta_bytes: {ram_delta}")
            top = regressions.get("top_regressions")
            if isinstance(top, list) and top:
                lines.append("Top Regressions:")
                for entry in top[:3]:
                    if isinstance(entry, dict):
                        lines.append(
                            f"- {entry.get('kind')}:{entry.get('name')} delta={entry.get('delta')}"
                        )

    if output_paths:
        written = [(key, value) for key, value in sorted(output_paths.items()) if value is not None]
        if written:
            lines.append("Report Outputs:")
            for key, value in written:
                lines.append(f"- {key}: {value}")

    return "\n".join(lines)


def _top_regions(utilization_by_region):
    ranked = sorted(utilization_by_region.items(), key=lambda item: (item[1], item[0]), reverse=True)
    return [f"- {name}: {utilization * 100:.1f}%" for name, utilization in ranked[:5]]
