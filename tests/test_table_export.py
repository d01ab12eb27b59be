import csv
import inspect
import io
import pathlib
from decimal import Decimal
from types import SimpleNamespace as NS

import pytest

import leakcheck
from recording import Recorder, dotted

import quellmark.domain as domain
import quellmark.outputs.pathing as pathing
import quellmark.outputs.table_export as m
import reference.table_export as ref_model
from core_modules import native_and_model
from quellmark.domain import (
    AnalysisReport,
    Component,
    Issue,
    IssueCategory,
    MemoryRegionCategory,
    RegionUsage,
    ReportMetadata,
    ReportSummary,
    SectionPlacement,
    Severity,
    SymbolEntry,
)

HEADER = "kind,name,metric_1,metric_2,metric_3,notes\r\n"


impl = native_and_model(m, ref_model)  # the behaviour tables run over both


def comment(version="1.0", schema="1", generated="t0"):
    return f"# Quellmark CSV export \u2014 version={version} schema={schema} generated={generated}\n"


def make_report(regions=(), sections=(), components=(), issues=(), utilization=None,
                metadata=None):
    return NS(
        metadata=metadata or NS(tool_version="1.0", schema_version="1", analysis_timestamp="t0"),
        summary=NS(utilization_by_region=utilization if utilization is not None else {}),
        regions=list(regions), sections=list(sections), components=list(components),
        issues=list(issues),
    )


def data_rows(text):
    """The data rows of a document without embedded CR LF."""
    head, sep, rest = text.partition(HEADER)
    assert sep and head.endswith("\n")
    assert rest.endswith("\r\n") or rest == ""
    return rest.split("\r\n")[:-1]


def region(name="R", size=1, value="ram"):
    return NS(name=name, size=size, category=NS(value=value))


def section(name=".s", size=1, execution_region="E", load_region="L"):
    return NS(name=name, size=size, execution_region=execution_region, load_region=load_region)


def component(name="c", total_flash=1, total_ram=2, symbols=()):
    return NS(name=name, total_flash=total_flash, total_ram=total_ram, symbols=symbols)


def issue(id="i", severity="error", category="budget", title="t", description="d"):
    return NS(id=id, severity=NS(value=severity), category=NS(value=category), title=title,
              description=description)


class Boom(Exception):
    pass


class Raises:
    def __str__(self):
        raise Boom

    def __format__(self, format_spec):
        raise Boom

    def __bool__(self):
        raise Boom


class Sized:
    """Has a length and nothing else."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n


class Shown:
    """str() and format() give different texts, so the test can tell which was used."""

    def __init__(self, label, truth=True):
        self.label, self.truth = label, truth

    def __str__(self):
        return f"str:{self.label}"

    def __format__(self, format_spec):
        return f"fmt[{format_spec}]:{self.label}"

    def __bool__(self):
        return self.truth


class FmtStr(str):
    def __format__(self, format_spec):
        return f"sub[{format_spec}]"


# -- module shape ---------------------------------------------------------------

def test_module_namespace_in_import_order():
    public = [k for k in vars(m) if not k.startswith("__")]
    assert public == ["csv", "io", "Path", "AnalysisReport", "ensure_parent_dir",
                      "render_csv_report", "write_csv_report"]
    assert m.csv is csv and m.io is io and m.Path is pathlib.Path
    assert m.AnalysisReport is domain.AnalysisReport
    assert m.ensure_parent_dir is pathing.ensure_parent_dir
    assert m.__doc__ is None


@pytest.mark.parametrize("fn, signature", [
    (m.render_csv_report, "(report)"),
    (m.write_csv_report, "(path, report)"),
])
def test_function_shape(fn, signature):
    assert fn.__name__ == fn.__qualname__
    assert fn.__module__ == "quellmark.outputs.table_export"
    assert fn.__doc__ is None
    assert str(inspect.signature(fn)) == signature


# -- the whole document -----------------------------------------------------------

def full_report():
    symbols = [SymbolEntry("memcpy", 100), SymbolEntry("memset", 60), SymbolEntry("strlen", 40)]
    return AnalysisReport(
        metadata=ReportMetadata("board", "gcc", "0.9.1", 2, "2024-05-01T10:00:00Z"),
        summary=ReportSummary(total_flash=3248, total_ram=576, utilization_by_region={
            "FLASH": 0.4321234, "RAM": 1, "EXT,RAM": 12.3456789, "UNUSED": 0.5}),
        regions=[
            RegionUsage("FLASH", 1048576, MemoryRegionCategory.FLASH),
            RegionUsage("RAM", 0, MemoryRegionCategory.RAM),
            RegionUsage("DTCM", None, MemoryRegionCategory.TCM),
            RegionUsage("EXT,RAM", 4096, MemoryRegionCategory.EXTERNAL_RAM),
        ],
        sections=[
            SectionPlacement(".text", 2048, "FLASH", "FLASH"),
            SectionPlacement(".bss", 512, None, "RAM"),
            SectionPlacement(".noinit", None, "", None),
        ],
        components=[
            Component("libc.a", 1200, 64, symbols),
            Component("main.o", 0, 0, []),
        ],
        issues=[
            Issue("budget:flash", Severity.ERROR, IssueCategory.BUDGET, 'Flash over "budget"',
                  "Uses 95%, limit 90%"),
            Issue("x", Severity.WARNING, IssueCategory.PLACEMENT, "two\nlines", "cr\rhere"),
            Issue("none", Severity.INFO, IssueCategory.REGRESSION, None, None),
        ],
    )


FULL_BYTES = (
    b"# Quellmark CSV export \xe2\x80\x94 version=0.9.1 schema=2 generated=2024-05-01T10:00:00Z\n"
    b"kind,name,metric_1,metric_2,metric_3,notes\r\n"
    b"region,FLASH,1048576,0.432123,flash,\r\n"
    b"region,RAM,0,1.000000,ram,\r\n"
    b"region,DTCM,0,0.000000,tcm,\r\n"
    b'region,"EXT,RAM",4096,12.345679,external_ram,\r\n'
    b"section,.text,2048,FLASH,FLASH,\r\n"
    b"section,.bss,512,RAM,,\r\n"
    b"section,.noinit,None,,,\r\n"
    b"component,libc.a,1200,64,3,\r\n"
    b"component,main.o,0,0,0,\r\n"
    b'issue,budget:flash,error,budget,"Flash over ""budget""","Uses 95%, limit 90%"\r\n'
    b'issue,x,warning,placement,"two\nlines","cr\rhere"\r\n'
    b"issue,none,info,regression,,\r\n"
)


def test_full_document_exact_bytes(tmp_path):
    report = full_report()
    text = m.render_csv_report(report)
    assert type(text) is str
    assert text.encode("utf-8") == FULL_BYTES
    target = tmp_path / "out" / "nested" / "report.csv"
    assert m.write_csv_report(target, report) is None
    assert target.read_bytes() == FULL_BYTES
    # The standard reader gets the table back, line breaks inside fields included.
    rows = list(csv.reader(io.StringIO(text.partition("\n")[2], newline="")))
    assert rows[0] == ["kind", "name", "metric_1", "metric_2", "metric_3", "notes"]
    assert rows[-2] == ["issue", "x", "warning", "placement", "two\nlines", "cr\rhere"]
    assert all(len(r) == 6 for r in rows)


def test_write_replaces_an_existing_file(tmp_path):
    target = tmp_path / "report.csv"
    target.write_bytes(b"old content that is longer than the new document\n" * 50)
    m.write_csv_report(target, make_report())
    assert target.read_bytes() == (comment() + HEADER).encode("utf-8")


def test_empty_report_is_two_lines(impl):
    text = impl.render_csv_report(make_report())
    assert text == comment() + HEADER


def test_summary_is_read_only_for_region_rows():
    report = make_report(sections=[section()], components=[component()], issues=[issue()])
    del report.summary
    assert len(data_rows(m.render_csv_report(report))) == 3


def test_keyword_arguments(tmp_path):
    report = make_report()
    assert m.render_csv_report(report=report) == comment() + HEADER
    m.write_csv_report(report=report, path=tmp_path / "k.csv")
    assert (tmp_path / "k.csv").read_bytes() == (comment() + HEADER).encode("utf-8")


# -- comment line -----------------------------------------------------------------

@pytest.mark.parametrize("value, text", [
    pytest.param("plain", "plain", id="str"),
    pytest.param(None, "None", id="none"),
    pytest.param(3, "3", id="int"),
    pytest.param(1.5, "1.5", id="float"),
    pytest.param("a,b\nc \"q\"", "a,b\nc \"q\"", id="not-quoted"),
    pytest.param(Shown("x"), "fmt[]:x", id="format-with-empty-format-spec"),
    pytest.param(FmtStr("s"), "sub[]", id="str-subclass-formats-itself"),
    pytest.param("\u00e9\u2014", "\u00e9\u2014", id="non-ascii"),
])
@pytest.mark.parametrize("slot", ["tool_version", "schema_version", "analysis_timestamp"])
def test_comment_line_values(impl, slot, value, text):
    values = {"tool_version": "v", "schema_version": "s", "analysis_timestamp": "g"}
    values[slot] = value
    report = make_report(metadata=NS(**values))
    expected = {**values, slot: text}
    assert impl.render_csv_report(report) == comment(
        expected["tool_version"], expected["schema_version"], expected["analysis_timestamp"]
    ) + HEADER


# -- data rows ------------------------------------------------------------------

@pytest.mark.parametrize("row_region, utilization, expected", [
    pytest.param(region("R", 64, "ram"), {"R": 0.25}, "region,R,64,0.250000,ram,", id="plain"),
    pytest.param(region("R", 64), {}, "region,R,64,0.000000,ram,", id="no-utilisation-entry"),
    pytest.param(region("R", 64), {"r": 0.5}, "region,R,64,0.000000,ram,", id="case-sensitive"),
    pytest.param(region("R", None), {"R": 1}, "region,R,0,1.000000,ram,", id="size-none-int-1"),
    pytest.param(region("R", 0), {"R": 12.3456789}, "region,R,0,12.345679,ram,", id="size-0"),
    pytest.param(region("R", False), {}, "region,R,0,0.000000,ram,", id="size-false"),
    pytest.param(region("R", 0.0), {}, "region,R,0,0.000000,ram,", id="size-0.0"),
    pytest.param(region("R", ""), {}, "region,R,0,0.000000,ram,", id="size-empty-str"),
    pytest.param(region("R", Shown("big")), {}, "region,R,str:big,0.000000,ram,", id="size-str"),
    pytest.param(region("R", Shown("no", truth=False)), {}, "region,R,0,0.000000,ram,",
                 id="size-custom-false"),
    pytest.param(region("R", 1), {"R": Decimal("2.5")}, "region,R,1,2.500000,ram,",
                 id="decimal-utilisation-formatted-not-converted"),
    pytest.param(region("R", 1), {"R": 0.0000005}, f"region,R,1,{0.0000005:.6f},ram,",
                 id="rounding"),
    pytest.param(region("R", 1), {"R": -0.5}, "region,R,1,-0.500000,ram,", id="negative"),
    pytest.param(region("R", 1), {"R": float("inf")}, "region,R,1,inf,ram,", id="inf"),
    pytest.param(region(7, 1, None), {7: 0.5}, "region,7,1,0.500000,,",
                 id="non-str-name-and-none-category"),
    pytest.param(region('a"b', 1, "x,y"), {}, 'region,"a""b",1,0.000000,"x,y",', id="quoting"),
])
def test_region_rows(impl, row_region, utilization, expected):
    report = make_report(regions=[row_region], utilization=utilization)
    assert data_rows(impl.render_csv_report(report)) == [expected]


@pytest.mark.parametrize("row_section, expected", [
    pytest.param(section(".text", 10, "FLASH", "ROM"), "section,.text,10,FLASH,ROM,", id="plain"),
    pytest.param(section(".x", None), "section,.x,None,E,L,", id="size-none-not-substituted"),
    pytest.param(section(".x", 0), "section,.x,0,E,L,", id="size-0"),
    pytest.param(section(".x", False), "section,.x,False,E,L,", id="size-false-is-str"),
    pytest.param(section(".x", Shown("s")), "section,.x,str:s,E,L,", id="size-via-str"),
    pytest.param(section(".x", 1, None, None), "section,.x,1,,,", id="regions-none"),
    pytest.param(section(".x", 1, "", ""), "section,.x,1,,,", id="regions-empty"),
    pytest.param(section(".x", 1, 0, Shown("z", truth=False)), "section,.x,1,,,",
                 id="regions-other-false"),
    pytest.param(section(".x", 1, 5, Shown("z")), "section,.x,1,5,str:z,",
                 id="regions-non-str-passed-to-writer"),
    pytest.param(section(None, 1), "section,,1,E,L,", id="name-none"),
    pytest.param(section("a,b", 1, "x\ny"), 'section,"a,b",1,"x\ny",L,', id="quoting"),
])
def test_section_rows(impl, row_section, expected):
    report = make_report(sections=[row_section])
    del report.summary
    text = impl.render_csv_report(report)
    assert text == comment() + HEADER + expected + "\r\n"


@pytest.mark.parametrize("row_component, expected", [
    pytest.param(component("libc.a", 10, 20, ["a", "b", "c"]), "component,libc.a,10,20,3,",
                 id="three-symbols"),
    pytest.param(component("x", 0, 0, []), "component,x,0,0,0,", id="no-symbols"),
    pytest.param(component("x", None, Shown("r"), Sized(12)), "component,x,None,str:r,12,",
                 id="only-len-of-symbols"),
    pytest.param(component("x", 1, 2, {"k": 1, "j": 2}), "component,x,1,2,2,", id="mapping"),
    pytest.param(component("a\"b", 1, 2, "abcd"), 'component,"a""b",1,2,4,', id="quoting"),
])
def test_component_rows(impl, row_component, expected):
    assert data_rows(impl.render_csv_report(make_report(components=[row_component]))) == [expected]


@pytest.mark.parametrize("row_issue, expected", [
    pytest.param(issue("i1", "error", "budget", "Title", "Desc"),
                 "issue,i1,error,budget,Title,Desc", id="plain"),
    pytest.param(issue("i", "e", "c", "a, b", 'say "hi"'), 'issue,i,e,c,"a, b","say ""hi"""',
                 id="comma-and-quotes"),
    pytest.param(issue(None, None, None, None, None), "issue,,,,,", id="all-none"),
    pytest.param(issue(7, 1, 2.5, Shown("t"), ""), "issue,7,1,2.5,str:t,", id="non-str"),
    pytest.param(issue("i", "e", "c", '"', "x"), 'issue,i,e,c,"""",x', id="lone-quote"),
])
def test_issue_rows(impl, row_issue, expected):
    assert data_rows(impl.render_csv_report(make_report(issues=[row_issue]))) == [expected]


def test_line_breaks_stay_inside_quoted_fields(impl):
    report = make_report(issues=[issue(title="a\r\nb", description="c\nd")])
    assert impl.render_csv_report(report) == comment() + HEADER + 'issue,i,error,budget,"a\r\nb","c\nd"\r\n'


def test_blocks_in_order_and_rows_in_sequence_order(impl):
    report = make_report(
        regions=[region("R2"), region("R1")], sections=[section(".b"), section(".a")],
        components=[component("c2"), component("c1")], issues=[issue("i2"), issue("i1")])
    rows = data_rows(impl.render_csv_report(report))
    assert [r.split(",")[:2] for r in rows] == [
        ["region", "R2"], ["region", "R1"], ["section", ".b"], ["section", ".a"],
        ["component", "c2"], ["component", "c1"], ["issue", "i2"], ["issue", "i1"]]


# -- reads in order -----------------------------------------------------------------

def test_reads_in_order():
    log = []

    def once(label, items):
        # A one-shot iterable: a second pass would see nothing.
        log.append(f"iter {label}")
        yield from items

    def get(key, default):
        log.append(f"get({key!r}, {default!r}:{type(default).__name__})")
        return {"R1": 0.5}.get(key, default)

    table = Recorder(log, "table", get=get)
    summary = Recorder(log, "summary", utilization_by_region=table)
    metadata = Recorder(log, "metadata", tool_version="v", schema_version="s",
                      analysis_timestamp="g")
    regions = [Recorder(log, f"region{i}", name=f"R{i}", size=i,
                      category=Recorder(log, f"rcat{i}", value="ram")) for i in (1, 2)]
    sec = Recorder(log, "section", name=".s", size=3, execution_region="E", load_region=None)
    comp = Recorder(log, "component", name="c", total_flash=1, total_ram=2, symbols=[1])
    iss = Recorder(log, "issue", id="i", severity=Recorder(log, "sev", value="error"),
                 category=Recorder(log, "icat", value="budget"), title="t", description="d")
    report = Recorder(log, "report", metadata=metadata, summary=summary,
                    regions=once("regions", regions), sections=once("sections", [sec]),
                    components=once("components", [comp]), issues=once("issues", [iss]))

    text = m.render_csv_report(report)
    assert data_rows(text) == ["region,R1,1,0.500000,ram,", "region,R2,2,0.000000,ram,",
                               "section,.s,3,E,,", "component,c,1,2,1,",
                               "issue,i,error,budget,t,d"]
    region_reads = lambda i: [  # noqa: E731
        "report.summary", "summary.utilization_by_region", "table.get", f"region{i}.name",
        f"get('R{i}', 0.0:float)", f"region{i}.name", f"region{i}.size", f"region{i}.category",
        f"rcat{i}.value"]
    assert dotted(log) == [
        "report.metadata", "metadata.tool_version",
        "report.metadata", "metadata.schema_version",
        "report.metadata", "metadata.analysis_timestamp",
        "report.regions", "iter regions", *region_reads(1), *region_reads(2),
        "report.sections", "iter sections",
        "section.name", "section.size", "section.execution_region", "section.load_region",
        "report.components", "iter components",
        "component.name", "component.total_flash", "component.total_ram", "component.symbols",
        "report.issues", "iter issues",
        "issue.id", "issue.severity", "sev.value", "issue.category", "icat.value",
        "issue.title", "issue.description",
    ]


# -- the buffer and the writer, late-bound ---------------------------------------

class FakeBuffer:
    def __init__(self, log, *args, **kwargs):
        log.append(("StringIO", args, kwargs))
        self.log = log

    def write(self, s):
        self.log.append(("write", s))

    def getvalue(self):
        self.log.append(("getvalue",))
        return self.log  # any object: returned as it is


def test_io_and_csv_are_looked_up_at_call_time(monkeypatch):
    log = []
    name_obj = Shown("name")

    def writer(*args, **kwargs):
        log.append(("writer", args, kwargs))
        return NS(writerow=lambda row: log.append(("row", type(row), list(row))))

    monkeypatch.setattr(m, "io", NS(StringIO=lambda *a, **k: FakeBuffer(log, *a, **k)))
    monkeypatch.setattr(m, "csv", NS(writer=writer))
    report = make_report(regions=[region(name_obj, 5)], utilization={name_obj: 0.5},
                         sections=[section(".s", None, None, 4)],
                         components=[component("c", 1, 2, [0, 0])],
                         issues=[issue(None, 1, "c", "t", "d")])
    result = m.render_csv_report(report)
    assert result is log
    buffer = log[2][1][0]
    assert isinstance(buffer, FakeBuffer)
    assert log == [
        ("StringIO", (), {}),
        ("write", comment()),
        ("writer", (buffer,), {}),
        ("row", list, ["kind", "name", "metric_1", "metric_2", "metric_3", "notes"]),
        ("row", list, ["region", name_obj, "5", "0.500000", "ram", ""]),
        ("row", list, ["section", ".s", "None", "", 4, ""]),
        ("row", list, ["component", "c", "1", "2", "2", ""]),
        ("row", list, ["issue", None, 1, "c", "t", "d"]),
        ("getvalue",),
    ]
    # The region name reaches the writer as the very object.
    assert log[4][2][1] is name_obj


@pytest.mark.parametrize("name", ["io", "csv"])
def test_missing_io_or_csv_is_a_name_error(monkeypatch, name):
    monkeypatch.delattr(m, name)
    with pytest.raises(NameError, match=f"'{name}'"):
        m.render_csv_report(make_report())


def test_path_and_analysis_report_are_only_bound(monkeypatch, tmp_path):
    monkeypatch.delattr(m, "Path")
    monkeypatch.delattr(m, "AnalysisReport")
    m.write_csv_report(tmp_path / "r.csv", full_report())
    assert (tmp_path / "r.csv").read_bytes() == FULL_BYTES


# -- write_csv_report ------------------------------------------------------------

class FakePath:
    def __init__(self, log, result=None):
        self.log, self.result = log, result

    def write_text(self, *args, **kwargs):
        self.log.append(("write_text", args, kwargs))
        return self.result


def test_write_steps_in_order(monkeypatch):
    log = []
    report = make_report()
    path = FakePath(log, result="ignored")
    monkeypatch.setattr(m, "ensure_parent_dir", lambda *a, **k: log.append(("ensure", a, k)) or 1)
    monkeypatch.setattr(m, "render_csv_report",
                        lambda *a, **k: log.append(("render", a, k)) or "TEXT")
    assert m.write_csv_report(path, report) is None
    assert log == [
        ("ensure", (path,), {}),
        ("render", (report,), {}),
        ("write_text", ("TEXT",), {"encoding": "utf-8", "newline": ""}),
    ]


def test_write_passes_what_render_returns(monkeypatch):
    log = []
    text = object()
    monkeypatch.setattr(m, "ensure_parent_dir", lambda p: None)
    monkeypatch.setattr(m, "render_csv_report", lambda r: text)
    m.write_csv_report(FakePath(log), make_report())
    assert log[0][1][0] is text


def test_write_uses_the_module_renderer(monkeypatch, tmp_path):
    monkeypatch.setattr(m, "ensure_parent_dir", lambda p: None)
    log = []
    m.write_csv_report(FakePath(log), full_report())
    assert log == [("write_text", (FULL_BYTES.decode("utf-8"),),
                    {"encoding": "utf-8", "newline": ""})]


@pytest.mark.parametrize("name", ["ensure_parent_dir", "render_csv_report"])
def test_write_lookups_are_late_bound(monkeypatch, name):
    log = []
    monkeypatch.setattr(m, "ensure_parent_dir", lambda p: None)
    monkeypatch.delattr(m, name)
    with pytest.raises(NameError, match=name):
        m.write_csv_report(FakePath(log), make_report())
    assert log == []


def test_render_failure_leaves_existing_file_and_may_leave_directory(tmp_path):
    bad = make_report(regions=[region("R")], utilization={"R": "not a number"})
    existing = tmp_path / "existing.csv"
    existing.write_bytes(b"keep me\r\n")
    with pytest.raises(ValueError):
        m.write_csv_report(existing, bad)
    assert existing.read_bytes() == b"keep me\r\n"

    fresh = tmp_path / "new_dir" / "report.csv"
    with pytest.raises(ValueError):
        m.write_csv_report(fresh, bad)
    assert fresh.parent.is_dir() and not fresh.exists()


def test_ensure_parent_dir_failure_stops_everything(monkeypatch):
    log = []
    monkeypatch.setattr(m, "ensure_parent_dir", lambda p: (_ for _ in ()).throw(Boom()))
    monkeypatch.setattr(m, "render_csv_report", lambda r: log.append("render"))
    with pytest.raises(Boom):
        m.write_csv_report(FakePath(log), make_report())
    assert log == []


def test_write_text_failure_propagates(tmp_path):
    class Failing:
        def __fspath__(self):
            return str(tmp_path / "sub" / "x.csv")

        def write_text(self, *a, **k):
            raise PermissionError("read-only")

    with pytest.raises(PermissionError, match="read-only"):
        m.write_csv_report(Failing(), make_report())
    with pytest.raises(IsADirectoryError):
        m.write_csv_report(tmp_path, make_report())
    with pytest.raises(AttributeError):
        m.write_csv_report(str(tmp_path / "as_text.csv"), make_report())
    assert not (tmp_path / "as_text.csv").exists()


# -- errors -------------------------------------------------------------------

def report_with(**changes):
    report = make_report(regions=[region()], sections=[section()], components=[component()],
                         issues=[issue()], utilization={"R": 0.5})
    for key, value in changes.items():
        obj = report
        *path, attr = key.split("__")
        for p in path:
            obj = getattr(obj, p)
        if value is AttributeError:
            delattr(obj, attr)
        else:
            setattr(obj, attr, value)
    return report


RENDER_ERRORS = [
    pytest.param(report_with(metadata=AttributeError), AttributeError, id="no-metadata"),
    pytest.param(report_with(metadata=NS(tool_version=1, analysis_timestamp=2)), AttributeError,
                 id="metadata-without-schema"),
    pytest.param(report_with(metadata=NS(tool_version=Raises(), schema_version=1,
                                         analysis_timestamp=2)), Boom, id="format-raises"),
    pytest.param(report_with(summary=AttributeError), AttributeError, id="regions-without-summary"),
    pytest.param(report_with(summary=NS(utilization_by_region=[])), AttributeError,
                 id="utilisation-without-get"),
    pytest.param(report_with(summary=NS(utilization_by_region={"R": "x"})), ValueError,
                 id="utilisation-text"),
    pytest.param(report_with(summary=NS(utilization_by_region={"R": None})), TypeError,
                 id="utilisation-none"),
    pytest.param(report_with(summary=NS(utilization_by_region=NS(get=lambda k, d: 1 / 0))),
                 ZeroDivisionError, id="utilisation-get-raises"),
    pytest.param(report_with(regions=[region(name=[1])]), TypeError,
                 id="unhashable-region-name"),
    pytest.param(report_with(regions=[NS(name="R", size=1, category="ram")]), AttributeError,
                 id="category-without-value"),
    pytest.param(report_with(regions=[region(size=Raises())]), Boom, id="region-size-truth"),
    pytest.param(report_with(regions=5), TypeError, id="regions-not-iterable"),
    pytest.param(report_with(sections=[section(size=Raises())]), Boom, id="section-size-str"),
    pytest.param(report_with(sections=[section(execution_region=Raises())]), Boom,
                 id="section-region-truth"),
    pytest.param(report_with(sections=[NS(name="s", size=1, execution_region="e")]),
                 AttributeError, id="section-without-load-region"),
    pytest.param(report_with(components=[component(symbols=None)]), TypeError,
                 id="symbols-without-len"),
    pytest.param(report_with(components=[component(total_ram=Raises())]), Boom,
                 id="component-total-str"),
    pytest.param(report_with(issues=[NS(id="i")]), AttributeError, id="issue-without-severity"),
    pytest.param(report_with(issues=[issue(title=Raises())]), Boom, id="writer-str-raises"),
    pytest.param(report_with(issues=None), TypeError, id="issues-none"),
]


@pytest.mark.parametrize("report, exc", RENDER_ERRORS)
def test_render_errors_propagate(impl, report, exc):
    with pytest.raises(exc):
        impl.render_csv_report(report)


@pytest.mark.parametrize("call", [
    pytest.param(lambda r, p: m.render_csv_report(), id="render-missing"),
    pytest.param(lambda r, p: m.render_csv_report(r, r), id="render-surplus"),
    pytest.param(lambda r, p: m.render_csv_report(rep=r), id="render-unknown-keyword"),
    pytest.param(lambda r, p: m.render_csv_report(r, report=r), id="render-duplicate"),
    pytest.param(lambda r, p: m.write_csv_report(p), id="write-missing-report"),
    pytest.param(lambda r, p: m.write_csv_report(report=r), id="write-missing-path"),
    pytest.param(lambda r, p: m.write_csv_report(p, r, r), id="write-surplus"),
    pytest.param(lambda r, p: m.write_csv_report(p, r, mode="w"), id="write-unknown-keyword"),
    pytest.param(lambda r, p: m.write_csv_report(p, path=p), id="write-duplicate"),
])
def test_argument_errors(monkeypatch, call):
    log = []
    monkeypatch.setattr(m, "ensure_parent_dir", lambda p: log.append("ensure"))
    with pytest.raises(TypeError, match=r"(render|write)_csv_report\(\)"):
        call(make_report(), FakePath(log))
    assert log == []


# -- the native writer against the interpreter's buffer and writer ---------------------
#
# While `io`, `io.StringIO`, `csv` and `csv.writer` are the ones bound at load the
# document is written natively; any replacement (even one that hands out the very same
# class and function) takes the general path through the interpreter's objects.

from hypothesis import given, settings, strategies as st  # noqa: E402

import reference.table_export as model  # noqa: E402
from core_modules import native_and_model  # noqa: E402

PATHS = {
    "native": {},
    "io-wrapped": {"io": lambda: NS(StringIO=io.StringIO)},
    "string-io-wrapped": {"io": lambda: NS(StringIO=lambda: io.StringIO())},
    "csv-wrapped": {"csv": lambda: NS(writer=csv.writer)},
    "both-wrapped": {"io": lambda: NS(StringIO=io.StringIO), "csv": lambda: NS(writer=csv.writer)},
}


def outcome(fn, *args):
    try:
        return "ok", fn(*args)
    except Exception as exc:  # noqa: BLE001 - the type is what is compared
        return "raised", type(exc)


def render_on(path, make):
    """Renders a fresh report from `make()` with the module's io/csv as `path` says."""
    saved = {name: getattr(m, name) for name in ("io", "csv")}
    try:
        for name, replacement in PATHS[path].items():
            setattr(m, name, replacement())
        return outcome(m.render_csv_report, make())
    finally:
        for name, value in saved.items():
            setattr(m, name, value)


def assert_same_on_every_path(make):
    results = {path: render_on(path, make) for path in PATHS}
    results["model"] = outcome(model.render_csv_report, make())
    first = results["native"]
    assert all(r == first for r in results.values()), results
    return first


def test_general_path_is_taken_when_only_csv_is_replaced(monkeypatch):
    seen = []

    def writer(buffer):
        seen.append((type(buffer), buffer.getvalue()))
        return csv.writer(buffer)

    monkeypatch.setattr(m, "csv", NS(writer=writer))
    assert m.render_csv_report(full_report()).encode("utf-8") == FULL_BYTES
    # A real StringIO that already holds the comment line, as csv.writer would see it.
    assert seen == [(io.StringIO, FULL_BYTES.decode().partition("\n")[0] + "\n")]


def test_general_path_is_taken_when_io_string_io_is_replaced(monkeypatch):
    made = []

    class Buffer(io.StringIO):
        def __init__(self):
            super().__init__()
            made.append(self)

    monkeypatch.setattr(io, "StringIO", Buffer)
    assert m.render_csv_report(full_report()).encode("utf-8") == FULL_BYTES
    assert len(made) == 1


class Sub(str):
    pass


class Num(int):
    pass


class Real(float):
    pass


class Text:
    """str() gives a chosen text; no __format__ of its own."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    def __repr__(self):
        return f"Text({self.text!r})"


SPECIAL = ',"\r\n a\u00e9\u2014\U0001f600\ud800\x00'
texts = st.one_of(st.text(st.sampled_from(SPECIAL), max_size=6),
                  st.text(st.characters(exclude_categories=[]), max_size=8))
ints = st.one_of(st.integers(-10**6, 10**6), st.integers(2**63 - 3, 2**63 + 3),
                 st.integers(-2**63 - 3, -2**63 + 3), st.integers(-10**30, 10**30))
floats = st.floats(allow_nan=True, allow_infinity=True)
fields = st.one_of(texts, texts.map(Sub), st.none(), ints, ints.map(Num), floats,
                   floats.map(Real), st.booleans(), texts.map(Text))
numbers = st.one_of(ints, ints.map(Num), floats, floats.map(Real), st.booleans(), st.none(),
                    texts.map(Text), st.just(""))
hashable_names = st.one_of(texts, texts.map(Sub), st.none(), ints, st.booleans())
utilisations = st.one_of(floats, floats.map(Real), ints, st.booleans(),
                         st.sampled_from([None, "x", Decimal("2.5")]))


@st.composite
def report_cases(draw):
    regions = draw(st.lists(st.tuples(hashable_names, numbers, fields), max_size=4))
    table = {name: draw(utilisations) for name, _, _ in regions if draw(st.booleans())}
    table_kind = draw(st.sampled_from(["dict", "dict-subclass", "mapping"]))
    sections = draw(st.lists(st.tuples(fields, numbers, fields, fields), max_size=4))
    components = draw(st.lists(st.tuples(fields, numbers, numbers, st.integers(0, 3)), max_size=3))
    issues = draw(st.lists(st.tuples(*[fields] * 5), max_size=4))
    metadata = draw(st.tuples(fields, fields, fields))
    shape = draw(st.sampled_from([list, tuple, iter]))
    return regions, table, table_kind, sections, components, issues, metadata, shape


class D(dict):
    pass


def build(case):
    regions, table, table_kind, sections, components, issues, metadata, shape = case
    if table_kind == "dict-subclass":
        table = D(table)
    elif table_kind == "mapping":
        table = NS(get=dict(table).get)
    return NS(
        metadata=NS(tool_version=metadata[0], schema_version=metadata[1],
                    analysis_timestamp=metadata[2]),
        summary=NS(utilization_by_region=table),
        regions=shape([region(n, s, v) for n, s, v in regions]),
        sections=shape([section(*fields_) for fields_ in sections]),
        components=shape([component(n, f, r, [0] * k) for n, f, r, k in components]),
        issues=shape([issue(*fields_) for fields_ in issues]),
    )


@settings(max_examples=300, deadline=None)
@given(report_cases())
def test_every_path_renders_the_same(case):
    assert_same_on_every_path(lambda: build(case))


@pytest.mark.parametrize("text", [
    "", "plain", "a,b", 'q"q', '"', '""', "\r", "\n", "\r\n", " lead", "tab\there", "nul\x00",
    "\u2028", "caf\u00e9,", "\u2014\"", "\U0001f600,x", "\ud800", "\x85", ",\u00e9\u2014\U0001f600\"",
])
def test_quoting_matches_the_interpreters_writer(impl, text):
    buffer = io.StringIO()
    csv.writer(buffer).writerow(["issue", text, Sub(text), Text(text), None, text * 3])
    report = make_report(issues=[issue(text, Sub(text), Text(text), None, text * 3)])
    assert data_rows_raw(impl.render_csv_report(report)) == buffer.getvalue()


def data_rows_raw(text):
    return text.partition(HEADER)[2]


@pytest.mark.parametrize("value", [0, -1, 7, 2**63 - 1, -2**63, 2**63, -2**63 - 1, 10**40,
                                   True, Num(5)])
def test_integer_text_matches_str(impl, value):
    report = make_report(regions=[region("R", value)], sections=[section(".s", value)],
                         components=[component("c", value, value)])
    assert_same_on_every_path(lambda: report)
    size = str(value) if value else "0"
    assert data_rows(impl.render_csv_report(report)) == [
        f"region,R,{size},0.000000,ram,", f"section,.s,{value},E,L,",
        f"component,c,{value},{value},0,"]


@pytest.mark.parametrize("value", [0.0, -0.0, 0.5, 1e-7, 5e-7, 2.5e-7, 123456789.123456789,
                                   1e22, 1.7976931348623157e308, float("inf"), float("-inf"),
                                   float("nan"), -float("nan"), Real(0.25)])
def test_utilisation_text_matches_format(value):
    report = make_report(regions=[region("R")], utilization={"R": value})
    assert data_rows(m.render_csv_report(report)) == [f"region,R,1,{value:.6f},ram,"]
    assert_same_on_every_path(lambda: report)


def test_dense_sample_of_utilisations_formats_like_python():
    import random
    import struct
    rng = random.Random(11)
    values = [struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
              for _ in range(20_000)]
    values += [rng.uniform(-1, 2) for _ in range(20_000)] + [round(rng.random(), 7)
                                                            for _ in range(20_000)]
    names = [f"R{i}" for i in range(len(values))]
    report = make_report(regions=[region(n) for n in names], utilization=dict(zip(names, values)))
    assert m.render_csv_report(report) == model.render_csv_report(report)


def test_integer_too_long_for_str_fails_where_it_is_read():
    log = []
    big = 10**5000
    rep = make_report(components=[Recorder(log, "c", name="c", total_flash=big, total_ram=1,
                                         symbols=[])])
    for path in PATHS:
        log.clear()
        assert render_on(path, lambda: rep) == ("raised", ValueError)
        # str() of the flash total fails before the RAM total is read.
        assert dotted(log) == ["c.name", "c.total_flash"], path


def test_writer_conversion_fails_after_the_rows_reads_on_every_path():
    log = []

    class Loud:
        def __str__(self):
            log.append("str")
            raise Boom

    def make():
        return make_report(issues=[Recorder(log, "i", id="i", severity=NS(value=Loud()),
                                          category=NS(value="c"), title="t", description="d"),
                                   Recorder(log, "never", id="x")])

    for path in PATHS:
        log.clear()
        assert render_on(path, make) == ("raised", Boom)
        assert dotted(log) == ["i.id", "i.severity", "i.category", "i.title", "i.description", "str"], path


def test_utilisation_lookup_hashes_and_compares_like_dict_get():
    log = []

    class Key:
        def __init__(self, label):
            self.label = label

        def __hash__(self):
            log.append(f"hash {self.label}")
            return 1

        def __eq__(self, other):
            log.append(f"eq {self.label}")
            return self is other

        def __str__(self):
            return self.label

    a, b = Key("a"), Key("b")
    tables = {"dict": {a: 0.5}, "dict-subclass": D({a: 0.5})}
    for kind, table in tables.items():
        log.clear()
        rep = make_report(regions=[region(b, 1), region(a, 2)], utilization=table)
        assert data_rows(m.render_csv_report(rep)) == ["region,b,1,0.000000,ram,",
                                                       "region,a,2,0.500000,ram,"], kind
        # b collides with the stored a and is compared with it; a is found by identity.
        assert log == ["hash b", "eq a", "hash a"], kind


# -- memory -------------------------------------------------------------------

def traced_growth(fn, rounds=3000):
    return leakcheck.traced_growth(lambda i: fn(), rounds)


LEAK_CASES = [
    pytest.param(lambda: full_report(), None, id="full-report"),
    pytest.param(lambda: report_with(summary=NS(utilization_by_region={"R": "x"})), ValueError,
                 id="format-error"),
    pytest.param(lambda: report_with(issues=[issue(), issue(title=Raises())]), Boom,
                 id="late-writer-error"),
    pytest.param(lambda: report_with(components=[component(symbols=None)]), TypeError,
                 id="len-error"),
]


@pytest.mark.parametrize("make, exc", LEAK_CASES)
def test_no_leak(monkeypatch, make, exc):
    monkeypatch.setattr(m, "ensure_parent_dir", lambda p: None)
    path = FakePath([])

    def once():
        path.log.clear()
        if exc is None:
            m.write_csv_report(path, make())
        else:
            with pytest.raises(exc):
                m.write_csv_report(path, make())

    assert traced_growth(once) < 64 * 1024


def test_no_leak_on_argument_errors():
    def once():
        with pytest.raises(TypeError):
            m.write_csv_report(1, 2, 3)

    assert traced_growth(once) < 64 * 1024


# ---------------------------------------------------------------------------
# Worked examples, on the native module and on the model alike



def example_report(**overrides):
    summary = NS(total_flash=65536, total_ram=8192, issue_counts={}, utilization_by_region={}, extra={})
    metadata = NS(target_name=None, toolchain_detected=None, tool_version="1.0", schema_version=2,
                  analysis_timestamp="2024-01-01T00:00:00")
    base = dict(summary=summary, metadata=metadata, regressions={}, regions=[], sections=[], components=[],
                issues=[])
    base.update(overrides)
    return NS(**base)


def test_worked_example_rows(impl):
    region = NS(name="RAM", size=None, category=NS(value="ram"))
    rep = example_report(
        summary=NS(utilization_by_region={"FLASH": 12.3456789}),
        metadata=NS(tool_version="1,2\n3", schema_version=None, analysis_timestamp=5),
        regions=[region, NS(name="FLASH", size=1024, category=NS(value="flash"))],
        sections=[NS(name=".data", size=None, execution_region="", load_region="FLASH")],
        components=[NS(name="libc", total_flash=10, total_ram=0, symbols=[1, 2, 3])],
        issues=[NS(id=7, severity=NS(value="error"), category=NS(value="placement"), title='say "hi", ok',
                   description="two\nlines")],
    )
    assert impl.render_csv_report(rep) == (
        "# Quellmark CSV export \u2014 version=1,2\n3 schema=None generated=5\n"
        "kind,name,metric_1,metric_2,metric_3,notes\r\n"
        "region,RAM,0,0.000000,ram,\r\n"
        "region,FLASH,1024,12.345679,flash,\r\n"
        "section,.data,None,,FLASH,\r\n"
        "component,libc,10,0,3,\r\n"
        'issue,7,error,placement,"say ""hi"", ok","two\nlines"\r\n'
    )
    no_summary = NS(metadata=example_report().metadata, regions=[], sections=[], components=[], issues=[])
    assert impl.render_csv_report(no_summary) == (
        "# Quellmark CSV export \u2014 version=1.0 schema=2 generated=2024-01-01T00:00:00\n"
        "kind,name,metric_1,metric_2,metric_3,notes\r\n")


def test_worked_example_written(impl, tmp_path):
    rep = example_report()
    target = tmp_path / "deep" / "dir" / "out.csv"
    assert impl.write_csv_report(target, rep) is None
    assert target.read_bytes() == impl.render_csv_report(rep).encode("utf-8")
    assert b"\xe2\x80\x94" in target.read_bytes() and target.read_bytes().endswith(b"notes\r\n")
