from collections.abc import Mapping

from quellmark.diff.model import DiffEntry, as_mapping, compare_named_numeric_values, extract_number


def utilization_delta(current_payload, baseline_payload):
    current_summary = as_mapping(current_payload.get("summary"))
    baseline_summary = as_mapping(baseline_payload.get("summary"))
    current_table = as_mapping(current_summary.get("utilization_by_region"))
    baseline_table = as_mapping(baseline_summary.get("utilization_by_region"))

    # An exact dict is walked in its own order (what .items() gives it); any
    # other table has its items() called once and each element unpacked.
    current = {}
    for name, value in current_table.items():
        current[name] = float(extract_number(value, default=0.0))
    baseline = {}
    for name, value in baseline_table.items():
        baseline[name] = float(extract_number(value, default=0.0))

    return compare_named_numeric_values(kind="region", current=current, baseline=baseline)
