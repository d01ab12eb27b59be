"""Console summary: render_console_summary and _top_regions."""

import collections.abc
import datetime
import inspect
import pathlib
from decimal import Decimal
from fractions import Fraction
from types import SimpleNamespace as NS

import pytest

import leakcheck
from recording import Recorder, dotted

import quellmark.domain as domain
import quellmark.outputs.text_summary as m
import reference.text_summary as ref_model
from core_modules import native_and_model

FIXED = [
    "Quellmark Analysis Summary",
    "Target: unknown",
    "Toolchain: unknown",
    "Total FLASH: 0 B",
    "Total RAM: 0 B",
    "Issues: error=0 warning=0 info=0",
    "Blocking Policy: no",
]


impl = native_and_model(m, ref_model)  # the behaviour tables run over both

_EMPTY = object()


def make_report(*, target=None, toolchain=None, flash=0, ram=0, counts=_EMPTY, extra=_EMPTY,
                utilization=_EMPTY, regressions=_EMPTY):
    """A duck-typed report; mappings left out are empty dicts."""
    def mapping(value):
        return {} if value is _EMPTY else value

    return NS(
        metadata=NS(target_name=target, toolchain_detected=toolchain),
        summary=NS(
            total_flash=flash,
            total_ram=ram,
            issue_counts=mapping(counts),
            utilization_by_region=mapping(utilization),
            extra=mapping(extra),
        ),
        regressions=mapping(regressions),
    )


def module_lines(module, report=None, **kwargs):
    kwargs.setdefault("blocking", False)
    text = module.render_console_summary(make_report() if report is None else report, **kwargs)
    assert isinstance(text, str)
    return text.split("\n")


def render_lines(report=None, **kwargs):
    return module_lines(m, report, **kwargs)


def module_optional_lines(module, **report_fields):
    """The lines after the fixed block."""
    lines = module_lines(module, make_report(**report_fields))
    return lines[len(FIXED):]


def optional_lines(**report_fields):
    return module_optional_lines(m, **report_fields)


# --- the whole summary ----------------------------------------------------------------------

EXAMPLE = """\
Quellmark Analysis Summary
Target: demo
Toolchain: unknown
Total FLASH: 65536 B
Total RAM: 8192 B
Issues: error=1 warning=2 info=0
Blocking Policy: no
Cores Detected: 2 (m4, m7)
Top Region Utilization:
- FLASH: 50.0%
- DTCM: 50.0%
- RAM: 25.0%
Baseline Diff: ok
- flash_delta_bytes: 128
- ram_delta_bytes: 0
Top Regressions:
- symbol:foo delta=128
Report Outputs:
- csv: out/report.csv"""


def example_report():
    return domain.AnalysisReport(
        metadata=domain.ReportMetadata(
            target_name="demo", toolchain_detected=None, tool_version="1.0",
            schema_version="1", analysis_timestamp="2024-01-01T00:00:00Z"),
        summary=domain.ReportSummary(
            total_flash=65536, total_ram=8192,
            issue_counts={"error": 1, "warning": 2},
            utilization_by_region={"FLASH": 0.5, "RAM": 0.25, "DTCM": 0.5},
            extra={"multicore": {"cores": ["m7", "m4", "m7"]}}),
        regressions={"status": "ok", "flash_delta_bytes": 128,
                     "top_regressions": [{"kind": "symbol", "name": "foo", "delta": 128}]},
    )


def test_worked_example():
    text = m.render_console_summary(
        example_report(), blocking=False,
        output_paths={"csv": "out/report.csv", "json": None})
    assert text == EXAMPLE


def test_empty_report_gives_the_fixed_block_only():
    text = m.render_console_summary(make_report(), blocking=False, output_paths=None)
    assert text == "\n".join(FIXED)
    assert not text.endswith("\n") and "\r" not in text


def test_arguments_are_not_modified():
    report = example_report()
    paths = {"csv": "out/report.csv", "json": None}
    before = (repr(report), repr(paths))
    m.render_console_summary(report, blocking=True, output_paths=paths)
    assert (repr(report), repr(paths)) == before


# --- the fixed block ------------------------------------------------------------------------

class Formatted:
    """A value whose default formatting differs from its str()."""

    def __format__(self, format_spec):
        return f"fmt[{format_spec}]"

    def __str__(self):
        return "str"


@pytest.mark.parametrize(
    "value, shown",
    [
        (None, "unknown"),
        ("", "unknown"),
        (0, "unknown"),
        (False, "unknown"),
        ([], "unknown"),
        ("demo", "demo"),
        (" x ", " x "),
        (7, "7"),
        (Formatted(), "fmt[]"),
    ],
)
def test_target_and_toolchain(impl, value, shown):
    lines = module_lines(impl, make_report(target=value, toolchain=value))
    assert lines[1:3] == [f"Target: {shown}", f"Toolchain: {shown}"]


@pytest.mark.parametrize(
    "total, shown",
    [(65536, "65536"), (-3, "-3"), (1.5, "1.5"), ("64 KiB", "64 KiB"), (None, "None"),
     (True, "True"), (Decimal("1.50"), "1.50"), (Formatted(), "fmt[]")],
)
def test_totals_are_printed_as_held(impl, total, shown):
    lines = module_lines(impl, make_report(flash=total, ram=total))
    assert lines[3:5] == [f"Total FLASH: {shown} B", f"Total RAM: {shown} B"]


class FancyInt(int):
    def __format__(self, format_spec):
        return "fancy"


@pytest.mark.parametrize(
    "counts, shown",
    [
        ({}, "error=0 warning=0 info=0"),
        ({"error": True, "warning": 2.9, "info": "3"}, "error=1 warning=2 info=3"),
        ({"error": -2.5, "warning": " 4 ", "info": False}, "error=-2 warning=4 info=0"),
        ({"error": FancyInt(5)}, "error=5 warning=0 info=0"),  # int() gives a plain int
        ({"ERROR": 9, "critical": 4, "info": 1}, "error=0 warning=0 info=1"),
        ({"error": Decimal("7.9"), "warning": Fraction(7, 2)}, "error=7 warning=3 info=0"),
    ],
)
def test_issue_counts(impl, counts, shown):
    assert module_lines(impl, make_report(counts=counts))[5] == f"Issues: {shown}"


@pytest.mark.parametrize(
    "value, error",
    [(None, TypeError), ("x", ValueError), ("2.5", ValueError), ([1], TypeError)],
)
def test_unconvertible_issue_count(impl, value, error):
    with pytest.raises(error):
        impl.render_console_summary(make_report(counts={"warning": value}), blocking=False)


@pytest.mark.parametrize(
    "blocking, shown",
    [(True, "yes"), ([0], "yes"), (5, "yes"), ("no", "yes"),
     (False, "no"), (None, "no"), (0, "no"), ([], "no")],
)
def test_blocking_policy(impl, blocking, shown):
    assert module_lines(impl, blocking=blocking)[6] == f"Blocking Policy: {shown}"


def test_blocking_truth_error_propagates():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        m.render_console_summary(make_report(), blocking=Bad())


# --- cores ----------------------------------------------------------------------------------

class DictSub(dict):
    pass


class ListSub(list):
    pass


class Core:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


@pytest.mark.parametrize(
    "extra, line",
    [
        ({"multicore": {"cores": ["b", "a", "b", "  ", 7]}}, "Cores Detected: 3 (7, a, b)"),
        ({"multicore": {"cores": ["m7", "m4", "m7"]}}, "Cores Detected: 2 (m4, m7)"),
        ({"multicore": {"cores": ["a", " a"]}}, "Cores Detected: 2 ( a, a)"),
        ({"multicore": {"cores": ["Z", "a", "_", "é"]}}, "Cores Detected: 4 (Z, _, a, é)"),
        ({"multicore": {"cores": [1, "1", Core("1"), None]}}, "Cores Detected: 2 (1, None)"),
        ({"multicore": {"cores": ["", "\t\n", "\u3000", Core(" "), "x"]}}, "Cores Detected: 1 (x)"),
        ({"multicore": DictSub(cores=ListSub(["c1"]))}, "Cores Detected: 1 (c1)"),
        ({"multicore": {"cores": ["", " "]}}, None),
        ({"multicore": {"cores": []}}, None),
        ({"multicore": {"cores": ("a", "b")}}, None),
        ({"multicore": {"cores": "ab"}}, None),
        ({"multicore": {"cores": None}}, None),
        ({"multicore": {}}, None),
        ({"multicore": [["cores", ["a"]]]}, None),
        ({"multicore": NS(get=lambda key: ["a"])}, None),
        ({"multicore": None}, None),
        ({"cores": ["a"]}, None),
        ({}, None),
    ],
)
def test_cores(impl, extra, line):
    assert module_optional_lines(impl, extra=extra) == ([] if line is None else [line])


def test_core_str_error_propagates():
    class Bad:
        def __str__(self):
            raise KeyError("core")

    with pytest.raises(KeyError):
        m.render_console_summary(make_report(extra={"multicore": {"cores": ["a", Bad()]}}),
                                 blocking=False)


def test_cores_list_cleared_while_walking():
    cores = ["a"]

    class Clearing:
        def __str__(self):
            cores.clear()
            return "b"

    cores += [Clearing(), "c"]
    report = make_report(extra={"multicore": {"cores": cores}})
    # Walking stops where the list now ends, as a for loop over it would.
    assert render_lines(report)[7] == "Cores Detected: 2 (a, b)"


# --- region utilisation ---------------------------------------------------------------------

@pytest.mark.parametrize(
    "table, lines",
    [
        ({}, []),
        ({"FLASH": 0.5, "RAM": 0.25, "DTCM": 0.5},
         ["- FLASH: 50.0%", "- DTCM: 50.0%", "- RAM: 25.0%"]),
        ({"FLASH": 0.5, "RAM": 0.5}, ["- RAM: 50.0%", "- FLASH: 50.0%"]),
        ({"a": 1, "b": 1.5, "c": 0}, ["- b: 150.0%", "- a: 100.0%", "- c: 0.0%"]),
        ({f"R{i}": i / 10 for i in range(7)},
         ["- R6: 60.0%", "- R5: 50.0%", "- R4: 40.0%", "- R3: 30.0%", "- R2: 20.0%"]),
        ({"x": 0.123456, "y": -0.5, "z": 0.99999}, ["- z: 100.0%", "- x: 12.3%", "- y: -50.0%"]),
        # .1f rounds the exact binary value: 0.00125 * 100 is 0.125 exactly, 0.0035 * 100 is
        # a little above 0.35.
        ({"a": 0.00125, "b": 0.0035}, ["- b: 0.4%", "- a: 0.1%"]),
        ({"d": Decimal("0.5"), "f": Fraction(1, 3), "t": True},
         ["- t: 100.0%", "- d: 50.0%", "- f: 33.3%"]),
        ({3: 0.5, 10: 0.5, (1, 2): 0.1}, ["- 10: 50.0%", "- 3: 50.0%", "- (1, 2): 10.0%"]),
        ({"big": 10**20}, ["- big: 10000000000000000000000.0%"]),
        # nan compares neither above nor below: the stable sort keeps the input order.
        ({"inf": float("inf"), "nan": float("nan")}, ["- inf: inf%", "- nan: nan%"]),
    ],
)
def test_top_regions(impl, table, lines):
    assert impl._top_regions(table) == lines
    assert impl._top_regions(utilization_by_region=table) == lines
    expected = ["Top Region Utilization:", *lines] if lines else []
    assert module_optional_lines(impl, utilization=table) == expected


def test_top_regions_uses_only_items():
    class ItemsOnly:
        def items(self):
            return iter([("RAM", 0.25), ("FLASH", 0.75)])

    assert m._top_regions(ItemsOnly()) == ["- FLASH: 75.0%", "- RAM: 25.0%"]


@pytest.mark.parametrize(
    "table, error",
    [
        ({"a": 1, "b": "x"}, TypeError),          # utilisations that cannot be compared
        ({"a": 0.5, 1: 0.5}, TypeError),          # equal utilisations, names not comparable
        ({"a": None}, TypeError),                 # cannot be multiplied by 100
        ({"a": "x"}, ValueError),                 # "x" * 100 cannot be formatted with .1f
        ({"a": [1]}, TypeError),                  # a list product: no .1f either
        (None, AttributeError),
        ([("a", 1)], AttributeError),
    ],
)
def test_top_regions_errors(impl, table, error):
    with pytest.raises(error):
        impl._top_regions(table)
    with pytest.raises(error):
        impl.render_console_summary(make_report(utilization=table), blocking=False)


@pytest.mark.parametrize(
    "pairs, error, message",
    [
        ([("a", 1, 2)], ValueError, "too many values to unpack (expected 2)"),
        ([("a",)], IndexError, "tuple index out of range"),  # the sort key reads pair[1]
        ([5], TypeError, "'int' object is not subscriptable"),
    ],
)
def test_top_regions_odd_pairs(impl, pairs, error, message):
    class Odd:
        def items(self):
            return pairs

    with pytest.raises(error) as caught:
        impl._top_regions(Odd())
    assert str(caught.value) == message


def test_top_regions_pairs_need_not_be_tuples():
    class Lists:
        def items(self):
            return [["RAM", 0.5], ["FLASH", 0.75]]

    assert m._top_regions(Lists()) == ["- FLASH: 75.0%", "- RAM: 50.0%"]


def test_top_regions_argument_errors():
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        m._top_regions()
    with pytest.raises(TypeError, match="takes exactly 1 positional argument"):
        m._top_regions({}, {})
    with pytest.raises(TypeError, match="unexpected keyword argument 'table'"):
        m._top_regions(table={})


def test_top_regions_is_late_bound(monkeypatch):
    seen = []

    def fake(table):
        seen.append(table)
        return ["- custom"]

    report = make_report(utilization={"RAM": 0.5})
    monkeypatch.setattr(m, "_top_regions", fake)
    assert optional_lines(utilization=report.summary.utilization_by_region) == [
        "Top Region Utilization:", "- custom"]
    m.render_console_summary(report, blocking=False)
    assert seen[-1] is report.summary.utilization_by_region

    monkeypatch.setattr(m, "_top_regions", lambda table: [])
    assert render_lines(report) == FIXED
    monkeypatch.setattr(m, "_top_regions", lambda table: ("- a", "- b"))
    assert render_lines(report)[7:] == ["Top Region Utilization:", "- a", "- b"]
    monkeypatch.setattr(m, "_top_regions", lambda table: [1])
    with pytest.raises(TypeError):
        m.render_console_summary(report, blocking=False)
    monkeypatch.delattr(m, "_top_regions")
    with pytest.raises(NameError, match="name '_top_regions' is not defined"):
        m.render_console_summary(report, blocking=False)


def test_top_regions_looked_up_before_the_table_is_read(monkeypatch):
    original = m._top_regions
    replacement = lambda table: ["- replaced"]  # noqa: E731

    class Summary:
        total_flash = total_ram = 0
        issue_counts = extra = {}

        @property
        def utilization_by_region(self):
            m._top_regions = replacement
            return {"RAM": 0.5}

    monkeypatch.setattr(m, "_top_regions", original)
    report = NS(metadata=NS(target_name=None, toolchain_detected=None), summary=Summary(),
                regressions={})
    assert render_lines(report)[8:] == ["- RAM: 50.0%"]
    assert render_lines(report)[8:] == ["- replaced"]


# --- baseline comparison --------------------------------------------------------------------

class StrSub(str):
    pass


def entry(kind="symbol", name="foo", delta=128):
    return {"kind": kind, "name": name, "delta": delta}


@pytest.mark.parametrize(
    "regressions, lines",
    [
        ({}, []),
        ({"status": None, "flash_delta_bytes": 1, "ram_delta_bytes": 2}, []),
        ({"status": 1, "flash_delta_bytes": 1}, []),
        ({"status": b"ok", "flash_delta_bytes": 1}, []),
        ({"flash_delta_bytes": 1, "top_regressions": [entry()]}, []),
        ({"status": "no baseline", "flash_delta_bytes": 1, "top_regressions": [entry()]},
         ["Baseline Diff: no baseline"]),
        ({"status": "OK"}, ["Baseline Diff: OK"]),
        ({"status": "ok "}, ["Baseline Diff: ok "]),
        ({"status": ""}, ["Baseline Diff: "]),
        ({"status": "ok"},
         ["Baseline Diff: ok", "- flash_delta_bytes: 0", "- ram_delta_bytes: 0"]),
        ({"status": StrSub("ok"), "flash_delta_bytes": None, "ram_delta_bytes": -64},
         ["Baseline Diff: ok", "- flash_delta_bytes: None", "- ram_delta_bytes: -64"]),
        ({"status": "ok", "flash_delta_bytes": 64, "ram_delta_bytes": 1.25},
         ["Baseline Diff: ok", "- flash_delta_bytes: 64", "- ram_delta_bytes: 1.25"]),
    ],
)
def test_baseline(impl, regressions, lines):
    assert module_optional_lines(impl, regressions=regressions) == lines


OK_HEAD = ["Baseline Diff: ok", "- flash_delta_bytes: 0", "- ram_delta_bytes: 0"]


@pytest.mark.parametrize(
    "top, lines",
    [
        (None, []),
        ([], []),
        ((entry(),), []),
        ({"kind": "x"}, []),
        ([entry(name=f"s{i}", delta=i) for i in range(5)],
         ["Top Regressions:", "- symbol:s0 delta=0", "- symbol:s1 delta=1",
          "- symbol:s2 delta=2"]),
        (["x", entry(name="a"), entry(name="b"), entry(name="c")],
         ["Top Regressions:", "- symbol:a delta=128", "- symbol:b delta=128"]),
        ([1, None, ("kind", "x"), entry()], ["Top Regressions:"]),
        ([NS(get=lambda k: "x")], ["Top Regressions:"]),
        ([{"kind": "region", "delta": -5}], ["Top Regressions:", "- region:None delta=-5"]),
        ([{}], ["Top Regressions:", "- None:None delta=None"]),
        ([DictSub(kind=Formatted(), name="n", delta=1.5)],
         ["Top Regressions:", "- fmt[]:n delta=1.5"]),
        (ListSub([entry()]), ["Top Regressions:", "- symbol:foo delta=128"]),
    ],
)
def test_top_regressions(impl, top, lines):
    regressions = {"status": "ok"}
    if top is not None:
        regressions["top_regressions"] = top
    assert module_optional_lines(impl, regressions=regressions) == OK_HEAD + lines


def test_top_regression_entries_may_mutate_the_list():
    top = []

    class Shrinking(dict):
        def get(self, key, default=None):
            top.clear()
            return super().get(key, default)

    top += [Shrinking(entry(name="a")), entry(name="b"), entry(name="c"), entry(name="d")]
    lines = optional_lines(regressions={"status": "ok", "top_regressions": top})
    # The first three positions are taken before any entry is read.
    assert lines[3:] == ["Top Regressions:", "- symbol:a delta=128", "- symbol:b delta=128",
                         "- symbol:c delta=128"]


# --- report outputs -------------------------------------------------------------------------

@pytest.mark.parametrize(
    "paths, lines",
    [
        (None, []),
        ({}, []),
        ({"csv": None, "json": None}, []),
        ({"b": "out/b.txt", "a": None}, ["Report Outputs:", "- b: out/b.txt"]),
        ({"json": "r.json", "csv": pathlib.PurePosixPath("out/r.csv"), "html": ""},
         ["Report Outputs:", "- csv: out/r.csv", "- html: ", "- json: r.json"]),
        ({"b": 1, "B": 2, "a": Formatted()}, ["Report Outputs:", "- B: 2", "- a: fmt[]", "- b: 1"]),
        ({2: "two", 10: "ten"}, ["Report Outputs:", "- 2: two", "- 10: ten"]),
    ],
)
def test_report_outputs(impl, paths, lines):
    assert module_lines(impl, output_paths=paths)[len(FIXED):] == lines


def test_report_outputs_use_truth_and_items_only():
    calls = []

    class Paths:
        def __len__(self):
            calls.append("len")
            return 1

        def items(self):
            calls.append("items")
            return [("z", "z.csv"), ("a", None), ("m", "m.csv")]

    assert render_lines(output_paths=Paths())[7:] == ["Report Outputs:", "- m: m.csv",
                                                     "- z: z.csv"]
    assert calls == ["len", "items"]


def test_report_outputs_sort_pairs_including_values():
    class Pairs:
        def __bool__(self):
            return True

        def items(self):
            return [("k", "b"), ("k", "a"), ("j", None)]

    assert render_lines(output_paths=Pairs())[7:] == ["Report Outputs:", "- k: a", "- k: b"]


@pytest.mark.parametrize(
    "paths, error",
    [
        (["a.csv"], AttributeError),             # true, but no items()
        ("out", AttributeError),
        ({1: "a", "b": "c"}, TypeError),         # names that cannot be ordered
        ({"a": "x", "b": 1, "c": None}, None),   # values are never compared: keys differ
    ],
)
def test_report_outputs_errors(impl, paths, error):
    if error is None:
        assert module_lines(impl, output_paths=paths)[7:] == ["Report Outputs:", "- a: x", "- b: 1"]
    else:
        with pytest.raises(error):
            impl.render_console_summary(make_report(), blocking=False, output_paths=paths)


@pytest.mark.parametrize("pair", [("a", "b", "c"), ("a",), (), 5, "ab", ["k", "v"]])
def test_report_outputs_odd_pairs_fail_like_unpacking(impl, pair):
    class Odd:
        def items(self):
            return [pair]

    try:
        [(k, v) for k, v in [pair]]  # noqa: C416
    except Exception as python:
        with pytest.raises(type(python)) as native:
            impl.render_console_summary(make_report(), blocking=False, output_paths=Odd())
        assert str(native.value) == str(python)
    else:
        lines = module_lines(impl, output_paths=Odd())[7:]
        assert lines == ["Report Outputs:", f"- {pair[0]}: {pair[1]}"]


# --- reads: which, how often, in which order ------------------------------------------------

class Map:
    """Logs get() and items() calls; has nothing else."""

    def __init__(self, log, label, data):
        self.log, self.label, self.data = log, label, data

    def get(self, key, *default):
        self.log.append(f"{self.label}.get({key!r}{''.join(f', {d!r}' for d in default)})")
        return self.data.get(key, *default)

    def items(self):
        self.log.append(f"{self.label}.items()")
        return self.data.items()

    def __len__(self):
        self.log.append(f"len({self.label})")
        return len(self.data)


class LogDict(dict):
    def __init__(self, log, label, data):
        super().__init__(data)
        self.log, self.label = log, label

    def get(self, key, *default):
        self.log.append(f"{self.label}.get({key!r})")
        return super().get(key, *default)


class Val:
    """Logs its truth test and its formatting."""

    def __init__(self, log, text):
        self.log, self.text = log, text

    def __bool__(self):
        self.log.append(f"bool({self.text})")
        return True

    def __format__(self, format_spec):
        self.log.append(f"format({self.text})")
        return self.text


def recorded_report(log):
    v = lambda text: Val(log, text)  # noqa: E731
    counts = Map(log, "counts", {"error": 1, "warning": 2, "info": 3})
    summary = Recorder(
        log, "summary",
        issue_counts=counts,
        total_flash=v("F"),
        total_ram=v("R"),
        extra=Map(log, "extra", {"multicore": LogDict(log, "multicore", {"cores": ["c"]})}),
        utilization_by_region=Map(log, "util", {"RAM": 0.5}),
    )
    entries = [LogDict(log, "e0", {"kind": v("K"), "name": v("N"), "delta": v("D")}), "skip"]
    regressions = Map(log, "regressions", {"status": "ok", "flash_delta_bytes": v("FD"),
                                           "ram_delta_bytes": v("RD"),
                                           "top_regressions": entries})
    metadata = Recorder(log, "metadata", target_name=v("T"), toolchain_detected=v("C"))
    return Recorder(log, "report", summary=summary, metadata=metadata, regressions=regressions)


def test_reads_in_order_and_count():
    log = []
    report = recorded_report(log)
    paths = Map(log, "paths", {"csv": Val(log, "P")})
    text = m.render_console_summary(report, blocking=Val(log, "B"), output_paths=paths,
                                    now=Val(log, "now"))
    assert dotted(log) == [
        "report.summary",
        "summary.issue_counts", "counts.get('error', 0)",
        "summary.issue_counts", "counts.get('warning', 0)",
        "summary.issue_counts", "counts.get('info', 0)",
        "report.metadata", "metadata.target_name", "bool(T)", "format(T)",
        "report.metadata", "metadata.toolchain_detected", "bool(C)", "format(C)",
        "summary.total_flash", "format(F)",
        "summary.total_ram", "format(R)",
        "bool(B)",
        "summary.extra", "extra.get('multicore')", "multicore.get('cores')",
        "summary.utilization_by_region", "util.items()",
        "report.regressions", "regressions.get('status')",
        "regressions.get('flash_delta_bytes', 0)", "regressions.get('ram_delta_bytes', 0)",
        "format(FD)", "format(RD)",
        "regressions.get('top_regressions')",
        "e0.get('kind')", "format(K)", "e0.get('name')", "format(N)",
        "e0.get('delta')", "format(D)",
        "len(paths)", "paths.items()", "format(P)",
    ]
    assert text.split("\n") == [
        "Quellmark Analysis Summary", "Target: T", "Toolchain: C", "Total FLASH: F B",
        "Total RAM: R B", "Issues: error=1 warning=2 info=3", "Blocking Policy: yes",
        "Cores Detected: 1 (c)", "Top Region Utilization:", "- RAM: 50.0%",
        "Baseline Diff: ok", "- flash_delta_bytes: FD", "- ram_delta_bytes: RD",
        "Top Regressions:", "- K:N delta=D", "Report Outputs:", "- csv: P",
    ]


def test_non_ok_status_reads_nothing_more():
    log = []
    regressions = Map(log, "regressions", {"status": "stale", "flash_delta_bytes": 1,
                                           "top_regressions": [entry()]})
    report = make_report(regressions=regressions)
    assert render_lines(report)[7:] == ["Baseline Diff: stale"]
    assert log == ["regressions.get('status')"]


class Boom(Exception):
    pass


def failing_at(attr):
    report = make_report(target="t", toolchain="c")
    obj, _, name = attr.rpartition(".")
    holder = {"report": report, "summary": report.summary, "metadata": report.metadata}[obj]
    delattr(holder, name)
    return report


@pytest.mark.parametrize(
    "missing",
    ["report.summary", "report.metadata", "report.regressions", "summary.issue_counts",
     "summary.total_flash", "summary.total_ram", "summary.extra",
     "summary.utilization_by_region", "metadata.target_name", "metadata.toolchain_detected"],
)
def test_missing_attribute_raises_attribute_error(impl, missing):
    with pytest.raises(AttributeError, match=missing.rpartition(".")[2]):
        impl.render_console_summary(failing_at(missing), blocking=False)


@pytest.mark.parametrize("field", ["counts", "extra", "utilization", "regressions"])
def test_none_in_place_of_a_mapping_raises_attribute_error(impl, field):
    report = make_report()
    if field == "regressions":
        report.regressions = None
    else:
        setattr(report.summary, {"counts": "issue_counts", "extra": "extra",
                                 "utilization": "utilization_by_region"}[field], None)
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'get'|items"):
        impl.render_console_summary(report, blocking=False)


def test_first_error_in_work_order():
    # An unusable issue count surfaces before a broken metadata, which surfaces before broken
    # optional sections.
    report = make_report(counts={"info": "x"}, extra=None, regressions=None)
    del report.metadata
    with pytest.raises(ValueError):
        m.render_console_summary(report, blocking=False)
    report.summary.issue_counts = {}
    with pytest.raises(AttributeError, match="metadata"):
        m.render_console_summary(report, blocking=False)
    report.metadata = NS(target_name=None, toolchain_detected=None)
    with pytest.raises(AttributeError, match="get"):  # extra is None
        m.render_console_summary(report, blocking=False)


def test_host_exceptions_propagate_unchanged():
    error = Boom("from get")

    class Raising:
        def get(self, *args):
            raise error

    report = make_report(regressions=Raising())
    with pytest.raises(Boom) as caught:
        m.render_console_summary(report, blocking=False)
    assert caught.value is error


# --- arguments and the module ---------------------------------------------------------------

def test_arguments():
    report = make_report()
    expected = "\n".join(FIXED)
    assert m.render_console_summary(report=report, blocking=0) == expected
    assert m.render_console_summary(report, blocking=0, output_paths=None, now=None) == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda r: m.render_console_summary(r, False),
         "render_console_summary() takes exactly 1 positional argument (2 given)"),
        (lambda r: m.render_console_summary(r),
         "render_console_summary() missing 1 required keyword-only argument: 'blocking'"),
        (lambda r: m.render_console_summary(blocking=False),
         "render_console_summary() missing 1 required positional argument: 'report'"),
        (lambda r: m.render_console_summary(r, blocking=False, paths=None),
         "render_console_summary() got an unexpected keyword argument 'paths'"),
        (lambda r: m.render_console_summary(r, blocking=False, report=r),
         "render_console_summary() got multiple values for argument 'report'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call(make_report())
    assert str(caught.value) == message


class Untouchable:
    def __bool__(self):
        raise AssertionError("now was tested")

    def __format__(self, format_spec):
        raise AssertionError("now was formatted")

    __str__ = __repr__ = __format__


@pytest.mark.parametrize(
    "now", [None, datetime.datetime(2024, 1, 2, 3, 4, 5), "yesterday", 0, Untouchable()])
def test_now_has_no_effect(impl, now):
    report = example_report()
    paths = {"csv": "out/report.csv"}
    assert (impl.render_console_summary(report, blocking=False, output_paths=paths, now=now)
            == impl.render_console_summary(report, blocking=False, output_paths=paths)
            == EXAMPLE)


def test_module_namespace():
    names = [n for n in vars(m) if not n.startswith("__")]
    assert names == ["Mapping", "datetime", "AnalysisReport", "render_console_summary",
                     "_top_regions"]
    assert m.Mapping is collections.abc.Mapping
    assert m.datetime is datetime.datetime
    assert m.AnalysisReport is domain.AnalysisReport
    assert m.__doc__ is None


def test_function_objects():
    for f, signature in [(m.render_console_summary,
                          "(report, *, blocking, output_paths=None, now=None)"),
                         (m._top_regions, "(utilization_by_region)")]:
        assert str(inspect.signature(f)) == signature
        assert f.__doc__ is None
        assert f.__module__ == "quellmark.outputs.text_summary"


# --- the native paths against the protocols ---------------------------------------------
#
# Exact dicts, str and ints take native shortcuts; the same report built from dict and
# str subclasses (and with `_top_regions` wrapped) goes through the protocols, and the
# pure-Python model is the oracle for both.

from hypothesis import given, settings, strategies as st  # noqa: E402

import reference.text_summary as model  # noqa: E402
from core_modules import native_and_model  # noqa: E402


class Named:
    """str() gives a str subclass, so the set of core names is a real set."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return StrSub(self.text)


def deep(value, flavour):
    """The value with every dict (and dict key or value that is a str) as a subclass."""
    if flavour == "exact":
        return value
    if type(value) is dict:
        return DictSub({deep(k, flavour): deep(v, flavour) for k, v in value.items()})
    if type(value) is list:
        return [deep(v, flavour) for v in value]
    if type(value) is str:
        return StrSub(value)
    return value


def summary_outcome(module, case, flavour):
    counts, target, toolchain, flash, ram, extra, table, regressions, paths, blocking = case
    report = make_report(target=deep(target, flavour), toolchain=toolchain, flash=flash, ram=ram,
                         counts=deep(counts, flavour), extra=deep(extra, flavour),
                         utilization=deep(table, flavour),
                         regressions=deep(regressions, flavour))
    try:
        return "ok", module.render_console_summary(report, blocking=blocking,
                                                   output_paths=deep(paths, flavour))
    except Exception as exc:  # noqa: BLE001 - the type is what is compared
        return "raised", type(exc)


SAMPLE_TEXTS = ["", " ", "a", "b", "RAM", "FLASH", "m4", "m7", " m7", "\u00a0", "\x1c", "\x85",
                "\u2003x", "\u00e9", "\u2014", "\U0001f600", "x,y", "ok"]
texts = st.one_of(st.sampled_from(SAMPLE_TEXTS),
                  st.text(st.characters(exclude_categories=[]), max_size=6))
ints = st.one_of(st.integers(-10**6, 10**6), st.integers(-2**70, 2**70))
values = st.one_of(texts, ints, st.floats(allow_nan=True), st.booleans(), st.none())
limit = 2**53 // 100
utilisations = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.integers(-10**4, 10**4),
                         st.integers(limit - 2, limit + 2), st.integers(-limit - 2, -limit + 2),
                         st.integers(2**60, 2**64), st.booleans())
cores = st.lists(st.one_of(texts, ints, st.none(), texts.map(Named)), max_size=6)
entries = st.one_of(st.fixed_dictionaries({}, optional={"kind": values, "name": values,
                                                        "delta": values}),
                    values)


@st.composite
def summary_cases(draw):
    counts = draw(st.dictionaries(st.sampled_from(["error", "warning", "info", "other"]),
                                  st.one_of(ints, st.booleans(), st.sampled_from(["3", 2.5])),
                                  max_size=3))
    extra = draw(st.one_of(st.just({}), st.builds(lambda c: {"multicore": {"cores": c}}, cores),
                           st.just({"multicore": ["a"]}), st.just({"multicore": {"cores": ("a",)}})))
    table = draw(st.dictionaries(texts, utilisations, max_size=8))
    regressions = draw(st.fixed_dictionaries({}, optional={
        "status": st.sampled_from(["ok", "stale", None, 1, ""]),
        "flash_delta_bytes": values, "ram_delta_bytes": values,
        "top_regressions": st.one_of(st.lists(entries, max_size=5), st.just(("x",)))}))
    paths = draw(st.one_of(st.none(), st.dictionaries(texts, st.one_of(texts, st.none()),
                                                      max_size=4),
                           st.just({1: "a", 2: None})))
    return (counts, draw(values), draw(values), draw(values), draw(values), extra, table,
            regressions, paths, draw(st.booleans()))


def with_wrapped_top_regions(fn):
    original = m._top_regions
    m._top_regions = lambda table: original(table)
    try:
        return fn()
    finally:
        m._top_regions = original


@settings(max_examples=400, deadline=None)
@given(summary_cases())
def test_native_and_protocol_paths_agree(case):
    expected = summary_outcome(model, case, "exact")
    assert summary_outcome(m, case, "exact") == expected
    assert summary_outcome(m, case, "subclass") == expected
    assert with_wrapped_top_regions(lambda: summary_outcome(m, case, "exact")) == expected


@settings(max_examples=400, deadline=None)
@given(st.dictionaries(texts, utilisations, max_size=12))
def test_top_regions_native_ranking_agrees(table):
    def outcome(fn, t):
        try:
            return "ok", fn(t)
        except Exception as exc:  # noqa: BLE001
            return "raised", type(exc)

    expected = outcome(model._top_regions, table)
    assert outcome(m._top_regions, table) == expected
    assert outcome(m._top_regions, deep(table, "subclass")) == expected


@pytest.mark.parametrize("value", [
    0.0, -0.0, 0.5, 0.25, 0.125, 0.0005, 0.00049999999999999999, 1 / 3, 2 / 3, 0.995, 1e-300,
    1e16, 1.7976931348623157e306, float("inf"), float("-inf"), 5e-324, 0.05, 0.15, 0.35,
    7, -7, 0, limit, -limit, limit + 1, 2**60,
])
def test_region_percent_text_matches_format(impl, value):
    assert impl._top_regions({"R": value}) == [f"- R: {value * 100:.1f}%"]


@pytest.mark.parametrize("table", [
    {"a": 2**53 + 1, "b": 2**53},          # equal as doubles, not as ints
    {"a": 2**53, "b": 2.0**53, "c": 2**53 - 1},
    {"a": 10**17 + 1, "b": 10**17},
    {"a": -(2**53) - 1, "b": -(2**53)},
    {"a": 1, "b": 1.0, "c": True, "d": 0.9999999999999999},
])
def test_close_large_numbers_rank_exactly(impl, table):
    assert impl._top_regions(table) == model._top_regions(table)


def test_dense_sample_of_doubles_formats_like_python():
    import random
    import struct
    rng = random.Random(7)
    table_values = [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
                    for _ in range(20_000)]
    table_values += [rng.uniform(-2, 2) for _ in range(20_000)]
    table_values += [round(rng.uniform(0, 10), 3) for _ in range(20_000)]
    for chunk in range(0, len(table_values), 5):
        table = {f"r{i}": v for i, v in enumerate(table_values[chunk:chunk + 5]) if v == v}
        assert m._top_regions(table) == model._top_regions(table)


def test_lines_that_are_not_text_fail_the_join_like_python(monkeypatch):
    report = example_report()
    for lines in ([1], ["- ok", None, 2.5], (b"x",)):
        monkeypatch.setattr(m, "_top_regions", lambda table, lines=lines: lines)
        monkeypatch.setattr(model, "_top_regions", lambda table, lines=lines: lines)
        with pytest.raises(TypeError) as native:
            m.render_console_summary(report, blocking=False, output_paths={"csv": "x"})
        with pytest.raises(TypeError) as python:
            model.render_console_summary(report, blocking=False, output_paths={"csv": "x"})
        assert str(native.value) == str(python.value)


TRICKY_ORDER = ["a", "ab", "ab\x00", "ab\x00\x00", "ab\x01", "abcdefg", "abcdefg\x00",
                "abcdefgh", "abcdefgh\x00", "abcdefghi", "abcdefgi", "\x7f", "\x80", "\xff",
                "\xff\xff", "\xe9t\xe9", "B", " a", "a ", "\u0100", "\u2014", "\U0001f600",
                "\x00", "\x00\x00"]


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("one_byte_only", [True, False])
def test_core_and_output_names_sort_by_code_point(impl, seed, one_byte_only):
    import random
    names = [n for n in TRICKY_ORDER if not one_byte_only or max(map(ord, n)) < 256]
    names = names * 2
    random.Random(seed).shuffle(names)
    report = make_report(extra={"multicore": {"cores": names}})
    paths = {n: f"p{i}" for i, n in enumerate(names)}
    ours = impl.render_console_summary(report, blocking=False, output_paths=paths)
    assert ours == model.render_console_summary(report, blocking=False, output_paths=paths)


def test_core_names_of_other_types_join_the_set_in_order():
    log = []

    class Loud(str):
        def __hash__(self):
            log.append(f"hash {str.__str__(self)}")
            return str.__hash__(self)

    class Core:
        def __init__(self, text, loud=False):
            self.text, self.loud = text, loud

        def __str__(self):
            log.append(f"str {self.text}")
            return Loud(self.text) if self.loud else self.text

    def run(module):
        log.clear()
        cores = [Core("b"), Core("a"), Core("b"), Core("c", loud=True), Core("a", loud=True),
                 Core("d")]
        text = module.render_console_summary(
            make_report(extra={"multicore": {"cores": cores}}), blocking=False)
        return text.split("\n")[7], list(log)

    assert run(m) == run(model)
    assert run(m)[0] == "Cores Detected: 4 (a, b, c, d)"


# --- memory ---------------------------------------------------------------------------------

def _full_call(i):
    report = make_report(
        target=f"t{i}", toolchain=None, flash=i, ram=float(i),
        counts={"error": str(i), "warning": 2.5},
        extra={"multicore": {"cores": [f"c{i}", "x", " ", i]}},
        utilization={f"R{j}{i}": j / 7 for j in range(7)},
        regressions={"status": "ok", "flash_delta_bytes": -i,
                     "top_regressions": [entry(name=f"s{i}"), 3, {}, entry()]},
    )
    return m.render_console_summary(report, blocking=i % 2,
                                    output_paths={f"o{i}": f"p{i}", "n": None})


def _failing_calls(i):
    failures = [
        lambda: m.render_console_summary(make_report(counts={"error": f"x{i}"}), blocking=1),
        lambda: m.render_console_summary(make_report(utilization={f"a{i}": 1, "b": "x"}),
                                         blocking=1),
        lambda: m.render_console_summary(make_report(), blocking=1, output_paths={i: 1, "a": 2}),
        lambda: m.render_console_summary(make_report(), [i]),
        lambda: m._top_regions({f"r{i}": None}),
        lambda: m.render_console_summary(make_report(), blocking=1,
                                         output_paths=NS(items=lambda: [(f"k{i}",)])),
    ]
    for fail in failures:
        try:
            fail()
        except (TypeError, ValueError):
            pass
        else:
            raise AssertionError("expected a failure")


@pytest.mark.parametrize("work", [_full_call, _failing_calls])
def test_no_memory_growth(work):
    growth = leakcheck.traced_growth(work, 3000, warmup=600)
    # One leaked object per call would be well over 100 kB here.
    assert growth < 32 * 1024, growth


# ---------------------------------------------------------------------------
# Worked examples, on the native module and on the model alike



def worked_report(**overrides):
    summary = NS(total_flash=65536, total_ram=8192, issue_counts={}, utilization_by_region={}, extra={})
    metadata = NS(target_name=None, toolchain_detected=None, tool_version="1.0", schema_version=2,
                  analysis_timestamp="2024-01-01T00:00:00")
    base = dict(summary=summary, metadata=metadata, regressions={}, regions=[], sections=[], components=[],
                issues=[])
    base.update(overrides)
    return NS(**base)


def test_worked_example(impl):
    rep = worked_report(
        summary=NS(total_flash=65536, total_ram=8192, issue_counts={"error": 1, "warning": 2},
                   utilization_by_region={"FLASH": 0.5, "RAM": 0.25, "DTCM": 0.5},
                   extra={"multicore": {"cores": ["m7", "m4", "m7"]}}),
        metadata=NS(target_name="demo", toolchain_detected=None),
        regressions={"status": "ok", "flash_delta_bytes": 128,
                     "top_regressions": [{"kind": "symbol", "name": "foo", "delta": 128}]},
    )
    text = impl.render_console_summary(
        rep, blocking=False, output_paths={"csv": "out/report.csv", "json": None}, now=object())
    assert text == (
        "Quellmark Analysis Summary\nTarget: demo\nToolchain: unknown\nTotal FLASH: 65536 B\n"
        "Total RAM: 8192 B\nIssues: error=1 warning=2 info=0\nBlocking Policy: no\nCores Detected: 2 (m4, m7)\n"
        "Top Region Utilization:\n- FLASH: 50.0%\n- DTCM: 50.0%\n- RAM: 25.0%\nBaseline Diff: ok\n"
        "- flash_delta_bytes: 128\n- ram_delta_bytes: 0\nTop Regressions:\n- symbol:foo delta=128\n"
        "Report Outputs:\n- csv: out/report.csv"
    )


def test_worked_example_optional_sections(impl):
    minimal = impl.render_console_summary(worked_report(), blocking=None)
    assert minimal.split("\n") == [
        "Quellmark Analysis Summary", "Target: unknown", "Toolchain: unknown", "Total FLASH: 65536 B",
        "Total RAM: 8192 B", "Issues: error=0 warning=0 info=0", "Blocking Policy: no"]
    summary = NS(total_flash=1, total_ram=2, issue_counts={"error": True, "warning": 2.9, "info": "3"},
                 utilization_by_region={f"R{i}": i / 10 for i in range(7)} | {"RAM": 1, "FLASH": 1},
                 extra={"multicore": {"cores": ["b", "a", "b", "  ", 7, " a"]}})
    regressions = {"status": "ok", "ram_delta_bytes": None,
                   "top_regressions": [1, {"kind": "k"}, (), {"name": "n", "delta": -5}]}
    lines = impl.render_console_summary(
        worked_report(summary=summary, regressions=regressions), blocking=[0], output_paths={"a": None}).split("\n")
    assert lines[5:] == [
        "Issues: error=1 warning=2 info=3", "Blocking Policy: yes", "Cores Detected: 4 ( a, 7, a, b)",
        "Top Region Utilization:", "- RAM: 100.0%", "- FLASH: 100.0%", "- R6: 60.0%", "- R5: 50.0%", "- R4: 40.0%",
        "Baseline Diff: ok", "- flash_delta_bytes: 0", "- ram_delta_bytes: None", "Top Regressions:",
        "- k:None delta=None"]
    not_ok = impl.render_console_summary(worked_report(regressions={"status": "OK", "flash_delta_bytes": 1}),
                                                 blocking=5)
    assert not_ok.endswith("Blocking Policy: yes\nBaseline Diff: OK")
    with pytest.raises(TypeError):
        impl.render_console_summary(worked_report(), False)
