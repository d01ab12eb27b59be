"""The pure-Python models checked against the documented worked examples and
edge cases, so that they can serve as the oracle for the differential tests."""

import math
from types import SimpleNamespace as NS

import pytest
from quellmark.diff import model as diff_model
from quellmark.domain import MemoryRegionCategory as Cat

from reference import _ranking, placement, size_attribution as sa, table_export, text_summary, utilization_delta


def section(name, size=16, load=None, execution=None):
    return NS(name=name, size=size, load_region=load, execution_region=execution)


# --- size attribution --------------------------------------------------------


@pytest.mark.parametrize(
    "value, tokens",
    [
        (".data.rel.ro", {"data", "rel", "ro"}),
        ("DTCM_RAM", {"dtcm", "ram"}),
        ("RAM-D1", {"ram", "d1"}),
        ("a__b", {"a", "b"}),
        ("", set()),
        ("....", set()),
        ("x$y z\u00e9w", {"x", "y", "z", "w"}),
    ],
)
def test_identifier_tokens(value, tokens):
    result = sa._identifier_tokens(value)
    assert result == tokens and type(result) is set
    result.add("bss")
    assert "bss" not in sa._INITIALIZED_RAM_DATA_HINT_TOKENS


@pytest.mark.parametrize(
    "sec, expected",
    [
        (section(".data", 0, "FLASH", "RAM"), False),
        (section(".data", -4, "FLASH", "RAM"), False),
        *[(section(n, 8, "FLASH", "RAM"), False) for n in
          [".bss", ".sbss", ".tbss", ".noinit", ".stack", ".heap", "COMMON", ".zeroinit", ".bss.init_array_x"]],
        *[(section(n, 8, r, r), True) for n in [".init_array", ".preinit_array", ".fini_array.00100"]
          for r in ["FLASH", None]],
        (section(".text.fast", 8, "FLASH", "RAM"), True),
        (section(".text.fast", 8, None, "RAM"), False),
        (section(".data", 8, "RAM", "RAM"), True),
        (section(".data", 8, "FLASH", "FLASH"), False),
        *[(section(".data", 8, None, r), True) for r in ["RAM_2", "SRAM"]],
        *[(section(".data", 8, None, r), False) for r in ["RAM2", "SRAM1"]],
        *[(section(n, 8, None, r), True) for n in [".data", ".sdata", ".tdata", ".ramfunc", ".ramcode"]
          for r in [None, ""]],
        *[(section(n, 8), False) for n in [".sdata2", ".rodata", ".data.rodata.str1"]],
    ],
)
def test_is_initialized_ram_section(sec, expected):
    assert sa._is_initialized_ram_section(sec) is expected


@pytest.mark.parametrize(
    "sec, exc",
    [
        (section(None), AttributeError),
        (section(".data", size=None), TypeError),
        (section(".data", execution=5), AttributeError),
    ],
)
def test_is_initialized_ram_section_errors(sec, exc):
    with pytest.raises(exc):
        sa._is_initialized_ram_section(sec)


def test_flash_ram_attribution():
    regions = [NS(name="FLASH", category=Cat.FLASH), NS(name="QSPI", category=Cat.EXTERNAL_FLASH),
               NS(name="TCM", category=Cat.TCM), NS(name="RET", category=Cat.RETENTION),
               NS(name="PSRAM", category=Cat.EXTERNAL_RAM), NS(name="RAM", category=Cat.FLASH),
               NS(name="RAM", category=Cat.RAM), NS(name="PER", category=Cat.PERIPHERAL)]
    sections = [section(".a", 1, execution="FLASH"), section(".b", 2, execution="QSPI"),
                section(".c", 4, execution="TCM"), section(".d", 8, execution="RET"),
                section(".e", 16, execution="PSRAM"), section(".f", 32, execution="RAM"),
                section(".g", 64, execution="PER"), section(".h", 128, execution="ram"),
                section(".i", 256), section(".j", -1, execution="nowhere")]
    result = sa.compute_flash_ram_attribution(NS(memory_regions=regions, sections=sections))
    assert result == sa.FlashRamAttribution(flash_bytes=3, ram_bytes=60, other_bytes=447)
    empty_named = NS(memory_regions=[NS(name="", category=Cat.RAM)], sections=[section(".x", 5, execution=None)])
    assert sa.compute_flash_ram_attribution(empty_named).ram_bytes == 5
    assert sa.compute_flash_ram_attribution(NS(memory_regions=[], sections=[])) == sa.FlashRamAttribution(0, 0, 0)


def test_initialized_ram_cost():
    model = NS(sections=[section(".data", 100, None, "RAM"), section(".bss", 50, "FLASH", "RAM"),
                         section(".text", 400, "FLASH", "FLASH")])
    result = sa.compute_initialized_ram_cost(model)
    assert result == sa.InitializedRamCost(100, 100)
    assert result.initialized_ram_bytes is result.estimated_flash_init_payload_bytes
    assert sa.compute_initialized_ram_cost(NS(sections=[])) == sa.InitializedRamCost(0, 0)


def symbol(name, size, archive=None, object_file=None):
    return NS(name=name, size=size, archive=archive, object_file=object_file)


@pytest.mark.parametrize("kwargs, count", [({}, 25), ({"limit": None}, 30), ({"limit": 0}, 0),
                                           ({"limit": -5}, 25), ({"limit": 100}, 30)])
def test_top_symbols_limits(kwargs, count):
    symbols = [symbol(f"s{i:02}", i) for i in range(30)]
    result = sa.top_symbols_by_size(iter(symbols), **kwargs)
    assert [item.size for item in result] == list(range(29, 29 - count, -1))


def test_top_symbols_ties_and_errors():
    first, second = symbol("same", 64), symbol("same", 64)
    result = sa.top_symbols_by_size([symbol("alpha", 64), first, symbol("beta", 64), second])
    assert [item.name for item in result] == ["same", "same", "beta", "alpha"]
    with pytest.raises(TypeError):
        sa.top_symbols_by_size([], 5)
    with pytest.raises(TypeError):
        sa.top_symbols_by_size([symbol("a", None), symbol("b", 1)])


def test_top_contributors():
    symbols = [symbol("a", 10, "libm.a", "x.o"), symbol("b", 20, "libm.a"), symbol("c", 40, "", "main.o"),
               symbol("d", 5, "libm.a"), symbol("e", 3), symbol("f", 4, "", "")]
    result = sa.top_object_archive_contributors(symbols)
    assert result == [sa.ItemSize("main.o", 40), sa.ItemSize("libm.a", 35), sa.ItemSize("unknown_object", 7)]
    assert sa.top_object_archive_contributors(iter([]), limit=3) == []


def test_record_types():
    item = sa.ItemSize("a", 1)
    assert item == sa.ItemSize(name="a", size=1) and item != ("a", 1)
    assert repr(item) == "ItemSize(name='a', size=1)"
    assert sa.ItemSize.__annotations__ == {"name": "str", "size": "int"}
    with pytest.raises(TypeError):
        hash(item)
    with pytest.raises(AttributeError):
        item.other = 1
    item.size = 2
    assert item.size == 2


# --- utilisation delta -------------------------------------------------------


def test_utilization_delta_wiring(monkeypatch):
    calls = []
    monkeypatch.setattr(utilization_delta, "compare_named_numeric_values", lambda **kw: calls.append(kw) or "r")
    current = {"summary": {"utilization_by_region": {"RAM": 512, "ram": "12.5", "X": "50%"}}}
    baseline = {"summary": {}}
    assert utilization_delta.utilization_delta(current, baseline) == "r"
    assert utilization_delta.utilization_delta(baseline_payload=baseline, current_payload=current) == "r"
    assert calls[0] == calls[1] == {"kind": "region", "current": {"RAM": 512.0, "ram": 12.5, "X": 0.5},
                                    "baseline": {}}
    assert type(calls[0]["current"]["RAM"]) is float


def test_utilization_delta_failures(monkeypatch):
    compared = []
    monkeypatch.setattr(utilization_delta, "compare_named_numeric_values", lambda **kw: compared.append(kw))
    monkeypatch.setattr(utilization_delta, "extract_number", lambda value, default: value)
    with pytest.raises(ValueError):
        utilization_delta.utilization_delta({"summary": {"utilization_by_region": {"R": "abc"}}}, {})
    assert compared == []

    class Unread:
        def get(self, key):
            raise AssertionError("baseline read")

    with pytest.raises(AttributeError):
        utilization_delta.utilization_delta(None, Unread())


def test_utilization_delta_with_host_model():
    current = {"summary": {"utilization_by_region": {"RAM": 0.5, "FLASH": 0.75}}}
    baseline = {"summary": {"utilization_by_region": {"RAM": 0.25}}}
    result = utilization_delta.utilization_delta(current, baseline)
    assert [(e.name, e.status, e.delta) for e in result] == [("FLASH", "added", 0.75), ("RAM", "changed", 0.25)]


# --- ranking -----------------------------------------------------------------


def entry(kind="symbol", name="n", delta=1, status="changed", delta_pct=None, current=None):
    return NS(kind=kind, name=name, delta=delta, status=status, delta_pct=delta_pct, current=current)


def test_rank_regressions_and_reductions():
    tie_a, tie_b = entry(name="t", delta=5), entry(name="t", delta=5)
    entries = [entry(name="b", delta=5), entry(name="str", delta=" 250 "), entry(name="zero", delta=0),
               entry(name="nan", delta=float("nan")), tie_a, entry(kind="region", name="z", delta=5.0),
               tie_b, entry(name="neg", delta=-3), entry(name="neg2", delta="-7")]
    result = _ranking.rank_top_regressions(entries)
    assert [(r["kind"], r["name"]) for r in result] == [
        ("symbol", "str"), ("region", "z"), ("symbol", "b"), ("symbol", "t"), ("symbol", "t")]
    assert result[0]["delta"] == " 250 " and list(result[0]) == ["kind", "name", "delta", "delta_pct", "status"]
    assert result[3]["delta"] is tie_a.delta
    assert [r["name"] for r in _ranking.rank_top_reductions(entries)] == ["neg2", "neg"]
    assert _ranking.rank_top_regressions(entries, limit=-1)[-1]["name"] == "t"
    assert len(_ranking.rank_top_regressions(entries, limit=-1)) == 4
    assert _ranking.rank_top_regressions(entries, limit=0) == []
    assert len(_ranking.rank_top_regressions(entries, limit=None)) == 5
    assert len(_ranking.rank_top_regressions([entry(delta=i) for i in range(1, 13)])) == 10
    with pytest.raises(TypeError):
        _ranking.rank_top_regressions(entries, limit=2.0)
    with pytest.raises(TypeError):
        _ranking.rank_top_regressions(entries, 2)


def test_added_large_symbols():
    entries = [entry(name="a", status="added", current=1024), entry(name="b", status="added", current=1023),
               entry(name="c", status="added", current=1023.9), entry(name="d", status="added", current="2048"),
               entry(name="e", status="changed", current=None), entry(kind="region", status="added", current=None),
               entry(name="Z", status="added", current=1024)]
    result = _ranking.added_large_symbols(iter(entries))
    assert result == [{"name": "d", "size": 2048, "min_size_bytes": 1024},
                      {"name": "Z", "size": 1024, "min_size_bytes": 1024},
                      {"name": "a", "size": 1024, "min_size_bytes": 1024}]
    threshold = 0.5
    assert [r["min_size_bytes"] for r in _ranking.added_large_symbols(entries, min_size_bytes=threshold)] == [0.5] * 5
    with pytest.raises(TypeError):
        _ranking.added_large_symbols(entries, min_size_bytes=None)
    assert _ranking.added_large_symbols([entry(status="gone")], min_size_bytes=None) == []


# --- placement ---------------------------------------------------------------


@pytest.mark.parametrize(
    "rule, detector",
    [(placement.ReservedRegionViolationRule, "detect_reserved_region_violations"),
     (placement.UnexpectedSectionLocationRule, "detect_suspicious_section_placement")],
)
def test_placement_rule_filters_known_ids(monkeypatch, rule, detector):
    findings = [NS(id="a"), NS(id="b"), NS(id="b"), NS(id="c")]
    seen = []
    monkeypatch.setattr(placement, detector, lambda model: seen.append(model) or iter(findings))
    context = NS(report=NS(issues=[NS(id="a"), NS(id="c")]), model="model")
    result = rule().evaluate(context)
    assert result.rule_id == rule.rule_id and result.issues == findings[1:3] and seen == ["model"]
    assert rule.evaluate(rule(), context=context).issues == findings[1:3]
    assert rule().evaluate(NS(report=NS(issues=[]), model=None)).issues == findings
    with pytest.raises(TypeError):
        rule().evaluate(NS(report=NS(issues=[NS(id=[])]), model=None))


# --- console summary ---------------------------------------------------------


def report(**overrides):
    summary = NS(total_flash=65536, total_ram=8192, issue_counts={}, utilization_by_region={}, extra={})
    metadata = NS(target_name=None, toolchain_detected=None, tool_version="1.0", schema_version=2,
                  analysis_timestamp="2024-01-01T00:00:00")
    base = dict(summary=summary, metadata=metadata, regressions={}, regions=[], sections=[], components=[],
                issues=[])
    base.update(overrides)
    return NS(**base)


def test_console_summary_worked_example():
    rep = report(
        summary=NS(total_flash=65536, total_ram=8192, issue_counts={"error": 1, "warning": 2},
                   utilization_by_region={"FLASH": 0.5, "RAM": 0.25, "DTCM": 0.5},
                   extra={"multicore": {"cores": ["m7", "m4", "m7"]}}),
        metadata=NS(target_name="demo", toolchain_detected=None),
        regressions={"status": "ok", "flash_delta_bytes": 128,
                     "top_regressions": [{"kind": "symbol", "name": "foo", "delta": 128}]},
    )
    text = text_summary.render_console_summary(
        rep, blocking=False, output_paths={"csv": "out/report.csv", "json": None}, now=object())
    assert text == (
        "Quellmark Analysis Summary\nTarget: demo\nToolchain: unknown\nTotal FLASH: 65536 B\n"
        "Total RAM: 8192 B\nIssues: error=1 warning=2 info=0\nBlocking Policy: no\nCores Detected: 2 (m4, m7)\n"
        "Top Region Utilization:\n- FLASH: 50.0%\n- DTCM: 50.0%\n- RAM: 25.0%\nBaseline Diff: ok\n"
        "- flash_delta_bytes: 128\n- ram_delta_bytes: 0\nTop Regressions:\n- symbol:foo delta=128\n"
        "Report Outputs:\n- csv: out/report.csv"
    )


def test_console_summary_optional_sections():
    minimal = text_summary.render_console_summary(report(), blocking=None)
    assert minimal.split("\n") == [
        "Quellmark Analysis Summary", "Target: unknown", "Toolchain: unknown", "Total FLASH: 65536 B",
        "Total RAM: 8192 B", "Issues: error=0 warning=0 info=0", "Blocking Policy: no"]
    summary = NS(total_flash=1, total_ram=2, issue_counts={"error": True, "warning": 2.9, "info": "3"},
                 utilization_by_region={f"R{i}": i / 10 for i in range(7)} | {"RAM": 1, "FLASH": 1},
                 extra={"multicore": {"cores": ["b", "a", "b", "  ", 7, " a"]}})
    regressions = {"status": "ok", "ram_delta_bytes": None,
                   "top_regressions": [1, {"kind": "k"}, (), {"name": "n", "delta": -5}]}
    lines = text_summary.render_console_summary(
        report(summary=summary, regressions=regressions), blocking=[0], output_paths={"a": None}).split("\n")
    assert lines[5:] == [
        "Issues: error=1 warning=2 info=3", "Blocking Policy: yes", "Cores Detected: 4 ( a, 7, a, b)",
        "Top Region Utilization:", "- RAM: 100.0%", "- FLASH: 100.0%", "- R6: 60.0%", "- R5: 50.0%", "- R4: 40.0%",
        "Baseline Diff: ok", "- flash_delta_bytes: 0", "- ram_delta_bytes: None", "Top Regressions:",
        "- k:None delta=None"]
    not_ok = text_summary.render_console_summary(report(regressions={"status": "OK", "flash_delta_bytes": 1}),
                                                 blocking=5)
    assert not_ok.endswith("Blocking Policy: yes\nBaseline Diff: OK")
    with pytest.raises(TypeError):
        text_summary.render_console_summary(report(), False)


# --- CSV report --------------------------------------------------------------


def test_csv_report_rows():
    region = NS(name="RAM", size=None, category=NS(value="ram"))
    rep = report(
        summary=NS(utilization_by_region={"FLASH": 12.3456789}),
        metadata=NS(tool_version="1,2\n3", schema_version=None, analysis_timestamp=5),
        regions=[region, NS(name="FLASH", size=1024, category=NS(value="flash"))],
        sections=[NS(name=".data", size=None, execution_region="", load_region="FLASH")],
        components=[NS(name="libc", total_flash=10, total_ram=0, symbols=[1, 2, 3])],
        issues=[NS(id=7, severity=NS(value="error"), category=NS(value="placement"), title='say "hi", ok',
                   description="two\nlines")],
    )
    assert table_export.render_csv_report(rep) == (
        "# Quellmark CSV export \u2014 version=1,2\n3 schema=None generated=5\n"
        "kind,name,metric_1,metric_2,metric_3,notes\r\n"
        "region,RAM,0,0.000000,ram,\r\n"
        "region,FLASH,1024,12.345679,flash,\r\n"
        "section,.data,None,,FLASH,\r\n"
        "component,libc,10,0,3,\r\n"
        'issue,7,error,placement,"say ""hi"", ok","two\nlines"\r\n'
    )
    no_summary = NS(metadata=report().metadata, regions=[], sections=[], components=[], issues=[])
    assert table_export.render_csv_report(no_summary) == (
        "# Quellmark CSV export \u2014 version=1.0 schema=2 generated=2024-01-01T00:00:00\n"
        "kind,name,metric_1,metric_2,metric_3,notes\r\n")


def test_write_csv_report(tmp_path):
    rep = report()
    target = tmp_path / "deep" / "dir" / "out.csv"
    assert table_export.write_csv_report(target, rep) is None
    assert target.read_bytes() == table_export.render_csv_report(rep).encode("utf-8")
    assert b"\xe2\x80\x94" in target.read_bytes() and target.read_bytes().endswith(b"notes\r\n")
