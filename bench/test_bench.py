"""Native vs peers on large inputs (see conftest.py for how to run)."""

from __future__ import annotations

import pytest

import inputs
from conftest import GROWTH_N, record

IMPLS = ["native", "model", "cython"]


def measure(benchmark, group, impl, fn, rounds=3):
    benchmark.group = group
    benchmark.pedantic(fn, rounds=rounds, iterations=1, warmup_rounds=1)
    record(group, impl, benchmark.stats.stats.min)


def best_of(fn, rounds=3):
    import time
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def growth(group, n_small, make_call):
    """Native time at n and at 10n."""
    GROWTH_N[group] = n_small
    small = best_of(make_call(1))
    large = best_of(make_call(10))
    from conftest import RESULTS
    RESULTS[(group, "growth")] = (small, large)


@pytest.fixture(scope="module")
def model():
    return inputs.build_model(200_000, 32)


@pytest.fixture(scope="module")
def symbols():
    return inputs.symbols(1_000_000, 500)


@pytest.fixture(scope="module")
def entries():
    return inputs.diff_entries(200_000)


@pytest.fixture(scope="module")
def report():
    return inputs.report(50_000)


# ---- size attribution -------------------------------------------------------

@pytest.mark.parametrize("impl", IMPLS)
def test_compute_initialized_ram_cost(benchmark, implementations, impl, model):
    m = implementations[impl]["size_attribution"]
    measure(benchmark, "compute_initialized_ram_cost", impl,
            lambda: m.compute_initialized_ram_cost(model))


@pytest.mark.parametrize("impl", IMPLS)
def test_compute_flash_ram_attribution(benchmark, implementations, impl, model):
    m = implementations[impl]["size_attribution"]
    measure(benchmark, "compute_flash_ram_attribution", impl,
            lambda: m.compute_flash_ram_attribution(model))


@pytest.mark.parametrize("impl", IMPLS)
def test_top_symbols_by_size(benchmark, implementations, impl, symbols):
    m = implementations[impl]["size_attribution"]
    measure(benchmark, "top_symbols_by_size", impl, lambda: m.top_symbols_by_size(symbols))


@pytest.mark.parametrize("impl", IMPLS)
def test_top_symbols_by_size_unlimited(benchmark, implementations, impl, symbols):
    m = implementations[impl]["size_attribution"]
    measure(benchmark, "top_symbols_by_size(limit=None)", impl,
            lambda: m.top_symbols_by_size(symbols, limit=None))


@pytest.mark.parametrize("impl", IMPLS)
def test_top_object_archive_contributors(benchmark, implementations, impl, symbols):
    m = implementations[impl]["size_attribution"]
    measure(benchmark, "top_object_archive_contributors", impl,
            lambda: m.top_object_archive_contributors(symbols))


def test_size_attribution_floor_and_growth(peers, model, symbols, implementations):
    _, floor = peers
    sections, regions = model.sections, model.memory_regions
    record("compute_initialized_ram_cost", "floor", best_of(
        lambda: floor.read_attributes(sections, ("size", "name", "load_region", "execution_region"))))
    record("compute_flash_ram_attribution", "floor", best_of(lambda: (
        floor.read_attributes(regions, ("name", "category")),
        floor.read_attributes(sections, ("execution_region", "size")))))
    symbol_floor = best_of(lambda: floor.read_attributes(symbols, ("size", "name")))
    record("top_symbols_by_size", "floor", symbol_floor)
    record("top_symbols_by_size(limit=None)", "floor", symbol_floor)
    record("top_object_archive_contributors", "floor", best_of(
        lambda: floor.read_attributes(symbols, ("archive", "size"))))

    m = implementations["native"]["size_attribution"]
    small_model = inputs.build_model(20_000, 32)
    big_model = inputs.build_model(200_000, 32)
    pick = {1: small_model, 10: big_model}
    growth("compute_initialized_ram_cost", 20_000,
           lambda k: lambda: m.compute_initialized_ram_cost(pick[k]))
    growth("compute_flash_ram_attribution", 20_000,
           lambda k: lambda: m.compute_flash_ram_attribution(pick[k]))
    syms = {1: symbols[:100_000], 10: symbols}
    growth("top_symbols_by_size", 100_000, lambda k: lambda: m.top_symbols_by_size(syms[k]))
    growth("top_symbols_by_size(limit=None)", 100_000,
           lambda k: lambda: m.top_symbols_by_size(syms[k], limit=None))
    growth("top_object_archive_contributors", 100_000,
           lambda k: lambda: m.top_object_archive_contributors(syms[k]))


# ---- comparison helpers -----------------------------------------------------

RANKING = ["rank_top_regressions", "rank_top_reductions", "added_large_symbols"]


@pytest.mark.parametrize("impl", IMPLS)
@pytest.mark.parametrize("function", RANKING)
def test_ranking(benchmark, implementations, impl, function, entries):
    fn = getattr(implementations[impl]["_ranking"], function)
    measure(benchmark, function, impl, lambda: fn(entries))


@pytest.mark.parametrize("impl", IMPLS)
def test_utilization_delta(benchmark, implementations, impl):
    current, baseline = inputs.utilization_payloads(10_000)
    m = implementations[impl]["utilization_delta"]
    measure(benchmark, "utilization_delta", impl, lambda: m.utilization_delta(current, baseline))


def test_comparison_floor_and_growth(peers, entries, implementations):
    _, floor = peers
    read = floor.read_attributes
    # Every read the behaviour requires, in its order: the filter's on every
    # entry, the key's on each kept one, the record's on each listed one in
    # ranked order (the lists are made beforehand, untimed).
    for function, sign in (("rank_top_regressions", 1), ("rank_top_reductions", -1)):
        kept = [e for e in entries if sign * float(e.delta) > 0]
        listed = sorted(kept, key=lambda e: (-sign * float(e.delta), e.kind, e.name))[:10]
        record(function, "floor", best_of(lambda: (
            read(entries, ("delta",)), read(kept, ("delta", "kind", "name")),
            read(listed, ("kind", "name", "delta", "delta_pct", "status")))))
    symbols = [e for e in entries if e.kind == "symbol"]
    added = [e for e in symbols if e.status == "added"]
    kept = [e for e in added if int(e.current) >= 1024]
    listed = sorted(kept, key=lambda e: (-int(e.current), e.name))
    record("added_large_symbols", "floor", best_of(lambda: (
        read(entries, ("kind",)), read(symbols, ("status",)), read(added, ("current",)),
        read(kept, ("current", "name")), read(listed, ("name", "current")))))
    # The required host calls: extract_number for every value, one comparison.
    from quellmark.diff import model as diff_model
    current, baseline = inputs.utilization_payloads(10_000)
    tables = [p["summary"]["utilization_by_region"] for p in (current, baseline)]
    numbers = [{k: float(diff_model.extract_number(v, default=0.0)) for k, v in t.items()}
               for t in tables]
    record("utilization_delta", "floor", best_of(lambda: (
        [floor.call_each(diff_model.extract_number, t.values(), 0.0) for t in tables],
        diff_model.compare_named_numeric_values(kind="region", current=numbers[0],
                                                baseline=numbers[1]))))

    m = implementations["native"]["_ranking"]
    part = {1: entries[:20_000], 10: entries}
    for function in RANKING:
        fn = getattr(m, function)
        growth(function, 20_000, lambda k, fn=fn: lambda: fn(part[k]))
    u = implementations["native"]["utilization_delta"]
    payloads = {1: inputs.utilization_payloads(1_000), 10: inputs.utilization_payloads(10_000)}
    growth("utilization_delta", 1_000, lambda k: lambda: u.utilization_delta(*payloads[k]))


# ---- placement, reports -----------------------------------------------------

@pytest.fixture(scope="module")
def placement_inputs():
    return inputs.placement_context(100_000, 100_000)


@pytest.fixture(scope="module")
def rule_id_inputs():
    return inputs.placement_rule_ids(100_000, 100_000)


EVALUATE_INPUTS = {"evaluate": "placement_inputs", "evaluate (rule ids)": "rule_id_inputs"}


@pytest.mark.parametrize("impl", IMPLS)
@pytest.mark.parametrize("group", list(EVALUATE_INPUTS))
def test_evaluate(benchmark, implementations, impl, group, request, monkeypatch):
    context, findings = request.getfixturevalue(EVALUATE_INPUTS[group])
    m = implementations[impl]["placement"]
    monkeypatch.setattr(m, "detect_reserved_region_violations", lambda model: findings)
    rule = m.ReservedRegionViolationRule()
    measure(benchmark, group, impl, lambda: rule.evaluate(context))


@pytest.mark.parametrize("impl", IMPLS)
def test_render_csv_report(benchmark, implementations, impl, report):
    m = implementations[impl]["table_export"]
    measure(benchmark, "render_csv_report", impl, lambda: m.render_csv_report(report))


@pytest.mark.parametrize("impl", IMPLS)
def test_render_console_summary(benchmark, implementations, impl):
    small = inputs.small_report()
    m = implementations[impl]["text_summary"]
    paths = {"csv": "out/report.csv", "json": None}
    def many():
        for _ in range(2_000):
            m.render_console_summary(small, blocking=False, output_paths=paths)
    measure(benchmark, "render_console_summary (x2000)", impl, many)


@pytest.mark.parametrize("impl", IMPLS)
def test_render_console_summary_large(benchmark, implementations, impl):
    big, paths = inputs.large_summary_report(20_000)
    m = implementations[impl]["text_summary"]
    measure(benchmark, "render_console_summary (large)", impl,
            lambda: m.render_console_summary(big, blocking=True, output_paths=paths))


def summary_floor(floor, reports):
    """The attribute reads of one summary per report (summary read once, metadata twice)."""
    floor.read_attributes(reports, ("summary", ("metadata", "target_name"),
                                    ("metadata", "toolchain_detected"), "regressions"))
    floor.read_attributes([r.summary for r in reports],
                          ("issue_counts", "issue_counts", "issue_counts", "total_flash",
                           "total_ram", "extra", "utilization_by_region"))


def test_reports_floor_and_growth(peers, placement_inputs, rule_id_inputs, report, implementations,
                                  monkeypatch):
    _, floor = peers
    for group, (context, findings) in (("evaluate", placement_inputs),
                                       ("evaluate (rule ids)", rule_id_inputs)):
        record(group, "floor", best_of(lambda: (
            floor.read_attributes(context.report.issues, ("id",)),
            floor.read_attributes(findings, ("id",)))))
    # Per region the report's summary table and its `get` are read anew; the
    # enumeration values are reads too (a property on Enum members).
    region_reports = [report] * len(report.regions)
    record("render_csv_report", "floor", best_of(lambda: (
        floor.read_attributes(region_reports, (("summary", "utilization_by_region", "get"),)),
        floor.read_attributes(report.regions, ("name", "name", "size", ("category", "value"))),
        floor.read_attributes(report.sections, ("name", "size", "execution_region", "load_region")),
        floor.read_attributes(report.components, ("name", "total_flash", "total_ram", "symbols")),
        floor.read_attributes(report.issues, ("id", ("severity", "value"), ("category", "value"),
                                              "title", "description")))))

    small_reports = [inputs.small_report()] * 2_000
    record("render_console_summary (x2000)", "floor",
           best_of(lambda: summary_floor(floor, small_reports)))
    big, paths = inputs.large_summary_report(20_000)
    record("render_console_summary (large)", "floor", best_of(lambda: (
        summary_floor(floor, [big]),
        floor.read_attributes(big.summary.extra["multicore"]["cores"], ()),
        floor.read_attributes(big.summary.utilization_by_region.items(), ()),
        floor.read_attributes(paths.items(), ()))))

    p = implementations["native"]["placement"]
    ctx = {1: inputs.placement_context(10_000, 10_000), 10: placement_inputs}
    rule = p.ReservedRegionViolationRule()
    def evaluate_call(k):
        c, f = ctx[k]
        def run():
            monkeypatch.setattr(p, "detect_reserved_region_violations", lambda model: f)
            rule.evaluate(c)
        return run
    growth("evaluate", 10_000, evaluate_call)
    ctx = {1: inputs.placement_rule_ids(10_000, 10_000), 10: rule_id_inputs}
    growth("evaluate (rule ids)", 10_000, evaluate_call)
    t = implementations["native"]["table_export"]
    reports = {1: inputs.report(5_000), 10: report}
    growth("render_csv_report", 5_000, lambda k: lambda: t.render_csv_report(reports[k]))
    ts = implementations["native"]["text_summary"]
    summaries = {1: inputs.large_summary_report(2_000), 10: (big, paths)}
    growth("render_console_summary (large)", 2_000, lambda k: lambda: ts.render_console_summary(
        summaries[k][0], blocking=True, output_paths=summaries[k][1]))
