import dataclasses
import inspect
import re
import subprocess
import sys
from types import SimpleNamespace as NS

import pytest
from hypothesis import given, settings, strategies as st

import leakcheck
from recording import Recorder
from section_objects import sec, sym

import quellmark.analysis.size_attribution as m
from quellmark.domain import MemoryRegionCategory as Cat
from core_modules import native_and_model
from reference import size_attribution as ref

impl = native_and_model(m, ref)


def region(name, category):
    return NS(name=name, category=category)


def model(regions=(), sections=()):
    return NS(memory_regions=list(regions), sections=list(sections))


# ---------------------------------------------------------------------------
# The module itself


def test_module_attributes_in_load_order():
    names = [k for k in vars(m) if not (k.startswith("__") and k.endswith("__"))]
    assert names == [
        "re",
        "dataclass",
        "MemoryRegionCategory",
        "SectionPlacement",
        "SymbolEntry",
        "NormalizedBuildModel",
        "_INITIALIZED_RAM_DATA_HINT_TOKENS",
        "_UNINITIALIZED_SECTION_HINT_TOKENS",
        "_RAM_REGION_HINT_TOKENS",
        "ItemSize",
        "FlashRamAttribution",
        "InitializedRamCost",
        "top_symbols_by_size",
        "top_object_archive_contributors",
        "compute_flash_ram_attribution",
        "compute_initialized_ram_cost",
        "_is_initialized_ram_section",
        "_identifier_tokens",
    ]


def test_imported_names_are_the_hosts():
    import quellmark.domain as domain
    import quellmark.toolchains.base as base

    assert m.re is re
    assert m.dataclass is dataclasses.dataclass
    assert m.MemoryRegionCategory is domain.MemoryRegionCategory
    assert m.SectionPlacement is domain.SectionPlacement
    assert m.SymbolEntry is domain.SymbolEntry
    assert m.NormalizedBuildModel is base.NormalizedBuildModel


@pytest.mark.parametrize(
    "attr, members",
    [
        ("_INITIALIZED_RAM_DATA_HINT_TOKENS", {"data", "sdata", "tdata", "ramfunc", "ramcode"}),
        (
            "_UNINITIALIZED_SECTION_HINT_TOKENS",
            {"bss", "sbss", "tbss", "noinit", "noload", "stack", "heap", "common", "zeroinit"},
        ),
        (
            "_RAM_REGION_HINT_TOKENS",
            {"ram", "sram", "tcm", "dtcm", "itcm", "xram", "dmem", "retention"},
        ),
    ],
)
def test_token_sets(attr, members):
    value = getattr(m, attr)
    assert type(value) is frozenset
    assert value == members
    assert all(type(t) is str for t in value)


@pytest.mark.parametrize(
    "fn, text",
    [
        (m.top_symbols_by_size, "(symbols, *, limit=25)"),
        (m.top_object_archive_contributors, "(symbols, *, limit=25)"),
        (m.compute_flash_ram_attribution, "(model)"),
        (m.compute_initialized_ram_cost, "(model)"),
        (m._is_initialized_ram_section, "(section)"),
        (m._identifier_tokens, "(value)"),
    ],
)
def test_function_signatures(fn, text):
    assert str(inspect.signature(fn)) == text
    assert fn.__doc__ is None
    assert fn.__module__ == "quellmark.analysis.size_attribution"


@pytest.mark.parametrize(
    "call",
    [
        lambda: m.top_symbols_by_size(),
        lambda: m.top_symbols_by_size([], 5),
        lambda: m.top_symbols_by_size([], lim=5),
        lambda: m.top_symbols_by_size([], symbols=[]),
        lambda: m.top_object_archive_contributors([], 5),
        lambda: m.compute_flash_ram_attribution(),
        lambda: m.compute_flash_ram_attribution(model(), model()),
        lambda: m.compute_initialized_ram_cost(mode=model()),
        lambda: m._is_initialized_ram_section(),
        lambda: m._is_initialized_ram_section(sec(".data"), sec(".data")),
        lambda: m._identifier_tokens("a", "b"),
        lambda: m._identifier_tokens(text="a"),
    ],
)
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_limit_is_keyword_only_with_the_standard_message():
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        m.top_symbols_by_size([], 5)
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        m.top_object_archive_contributors([], 5)


def test_parameters_by_keyword():
    assert m._identifier_tokens(value="A.b") == {"a", "b"}
    assert m._is_initialized_ram_section(section=sec(".data")) is True
    assert m.compute_initialized_ram_cost(model=model()).initialized_ram_bytes == 0
    assert m.compute_flash_ram_attribution(model=model()).flash_bytes == 0
    assert m.top_symbols_by_size(symbols=[sym("a", 1)], limit=None) == [m.ItemSize("a", 1)]


# ---------------------------------------------------------------------------
# Record types

RECORDS = [
    ("ItemSize", {"name": "str", "size": "int"}),
    ("FlashRamAttribution", {"flash_bytes": "int", "ram_bytes": "int", "other_bytes": "int"}),
    (
        "InitializedRamCost",
        {"initialized_ram_bytes": "int", "estimated_flash_init_payload_bytes": "int"},
    ),
]


@pytest.mark.parametrize("type_name, fields", RECORDS)
def test_record_type_shape(impl, type_name, fields):
    cls = getattr(impl, type_name)
    assert cls.__name__ == cls.__qualname__ == type_name
    assert cls.__module__ == impl.__name__
    assert cls.__bases__ == (object,)
    assert dataclasses.is_dataclass(cls)
    assert cls.__annotations__ == fields
    assert [f.name for f in dataclasses.fields(cls)] == list(fields)
    assert all(f.default is dataclasses.MISSING for f in dataclasses.fields(cls))
    assert cls.__slots__ == tuple(fields)
    assert cls.__hash__ is None

    values = list(range(len(fields)))
    by_pos = cls(*values)
    by_kw = cls(**dict(zip(fields, values)))
    assert by_pos == by_kw
    assert repr(by_pos) == f"{type_name}(" + ", ".join(
        f"{k}={v!r}" for k, v in zip(fields, values)
    ) + ")"
    assert not hasattr(by_pos, "__dict__")
    with pytest.raises(TypeError):
        hash(by_pos)
    with pytest.raises(TypeError):
        {by_pos}
    with pytest.raises(TypeError):
        by_pos < by_kw
    with pytest.raises(AttributeError):
        by_pos.extra = 1
    with pytest.raises(TypeError):
        cls(*values[:-1])
    first = next(iter(fields))
    setattr(by_pos, first, "changed")
    assert getattr(by_pos, first) == "changed"
    assert by_pos != by_kw


def test_record_equality_and_values_unchanged(impl):
    a = impl.ItemSize("x", 1)
    assert a != ("x", 1)
    assert impl.FlashRamAttribution(1, 2, 3) != impl.InitializedRamCost(1, 2)
    value = [1]
    item = impl.ItemSize(name=b"raw", size=value)
    assert item.name == b"raw" and item.size is value
    assert repr(impl.ItemSize("a", None)) == "ItemSize(name='a', size=None)"


# ---------------------------------------------------------------------------
# _identifier_tokens


@pytest.mark.parametrize(
    "value, tokens",
    [
        (".data.rel.ro", {"data", "rel", "ro"}),
        ("DTCM_RAM", {"dtcm", "ram"}),
        ("RAM-D1", {"ram", "d1"}),
        ("a__b", {"a", "b"}),
        ("", set()),
        ("...", set()),
        ("$x y-z.0", {"x", "y", "z", "0"}),
        ("caf\u00e9bar", {"caf", "bar"}),  # non-ASCII letters separate
        ("\u212aB", {"kb"}),  # KELVIN SIGN lower-cases to an ASCII k
        ("data.data", {"data"}),
    ],
)
def test_identifier_tokens(impl, value, tokens):
    result = impl._identifier_tokens(value)
    assert type(result) is set
    assert result == tokens


def test_identifier_tokens_uses_the_values_own_lower():
    class Name:
        def lower(self):
            return "from.lower"

    assert m._identifier_tokens(Name()) == {"from", "lower"}


@pytest.mark.parametrize(
    "value, exc",
    [(None, AttributeError), (5, AttributeError), (b"BYTES.x", TypeError)],
)
def test_identifier_tokens_errors(impl, value, exc):
    with pytest.raises(exc):
        impl._identifier_tokens(value)


def test_identifier_tokens_result_is_new_and_mutable():
    first = m._identifier_tokens(".data")
    first.add("bss")
    first.discard("data")
    assert m._identifier_tokens(".data") == {"data"}
    assert m._identifier_tokens(".data") is not m._identifier_tokens(".data")
    assert "bss" in m._UNINITIALIZED_SECTION_HINT_TOKENS
    assert "data" in m._INITIALIZED_RAM_DATA_HINT_TOKENS


def test_identifier_tokens_uses_re_split_from_the_namespace(monkeypatch):
    calls = []

    def split(pattern, text):
        calls.append((pattern, text))
        return ["", "kept", "", "also", ""]

    monkeypatch.setattr(m, "re", NS(split=split))
    assert m._identifier_tokens("ABC") == {"kept", "also"}
    assert calls == [("[^a-z0-9]+", "abc")]

    monkeypatch.setattr(m, "re", NS())
    with pytest.raises(AttributeError):
        m._identifier_tokens("abc")
    monkeypatch.delattr(m, "re")
    with pytest.raises(NameError, match="name 're' is not defined"):
        m._identifier_tokens("abc")


# ---------------------------------------------------------------------------
# _is_initialized_ram_section

INIT_RAM_CASES = [
    # step 1: size
    (sec(".data", 0, "FLASH", "RAM"), False),
    (sec(".data", -4, "FLASH", "RAM"), False),
    (sec(".data", 1), True),
    # step 3: uninitialised names win, even over distinct regions and init_array
    *[
        (sec(n, 100, "FLASH", "RAM"), False)
        for n in [".bss", ".sbss", ".tbss", ".noinit", ".stack", ".heap", "COMMON", ".zeroinit"]
    ],
    (sec(".noload", 100, "FLASH", "RAM"), False),
    (sec(".bss.init_array_x", 100, "FLASH", "RAM"), False),
    # step 4: init/fini arrays, whatever the regions
    *[
        (sec(n, 8, *regs), True)
        for n in [".init_array", ".preinit_array", ".fini_array", ".fini_array.00100"]
        for regs in [(None, None), ("FLASH", "FLASH"), (None, "FLASH")]
    ],
    (sec("MY_INIT_ARRAY", 8, "ROM", "ROM"), True),
    # step 5: runs away from its load image
    (sec(".text.fast", 100, "FLASH", "RAM"), True),
    (sec(".text.fast", 100, None, "RAM"), False),
    (sec(".text.fast", 100, "FLASH", None), False),
    (sec(".text", 100, "ram", "RAM"), True),  # case-sensitive comparison
    (sec(".rodata", 100, "FLASH", "FLASH"), False),
    # steps 6-7: data names judged by the execution region
    (sec(".data", 100, "RAM", "RAM"), True),
    (sec(".data", 100, "FLASH", "FLASH"), False),
    (sec(".data", 100, None, "RAM_2"), True),
    (sec(".data", 100, None, "SRAM"), True),
    (sec(".data", 100, None, "RAM2"), False),
    (sec(".data", 100, None, "SRAM1"), False),
    (sec(".data", 100, None, "DTCM"), True),
    (sec(".data.rodata", 100, None, "RAM"), True),  # a RAM region decides before step 8
    (sec(".data", 100, None, "..."), True),  # region name without tokens: step 8
    # step 8: no usable region name
    *[(sec(n, 100, None, exe), True) for n in [".data", ".sdata", ".tdata", ".ramfunc", ".ramcode"] for exe in [None, ""]],
    (sec(".sdata2", 100), False),
    (sec(".rodata", 100), False),
    (sec(".data.rodata.str1", 100), False),
    (sec(".DATA", 100), True),
]


@pytest.mark.parametrize("section, expected", INIT_RAM_CASES)
def test_is_initialized_ram_section(impl, section, expected):
    assert impl._is_initialized_ram_section(section) is expected


@pytest.mark.parametrize(
    "section, exc",
    [
        (sec(None), AttributeError),  # name None cannot be lower-cased
        (sec(".data", "x"), TypeError),  # size not comparable with 0
        (sec(".data", None), TypeError),
        (sec(".data", 10, None, 5), AttributeError),  # true region without lower()
        (NS(name=".data", size=1), AttributeError),  # no load_region
        (NS(size=1), AttributeError),
    ],
)
def test_is_initialized_ram_section_errors(impl, section, exc):
    with pytest.raises(exc):
        impl._is_initialized_ram_section(section)


@pytest.mark.parametrize(
    "attrs, reads",
    [
        (dict(size=0), ["size"]),
        (dict(size=1, name=".bss"), ["size", "name"]),
        (dict(size=1, name=".init_array"), ["size", "name"]),
        (
            dict(size=1, name=".text", load_region="FLASH", execution_region="RAM"),
            ["size", "name", "load_region", "execution_region"],
        ),
        (
            dict(size=1, name=".text", load_region=None, execution_region="RAM"),
            ["size", "name", "load_region"],
        ),
        (
            dict(size=1, name=".data", load_region=None, execution_region="RAM"),
            ["size", "name", "load_region", "execution_region"],
        ),
        (
            dict(size=1, name=".data", load_region="RAM", execution_region="RAM"),
            ["size", "name", "load_region", "execution_region"],
        ),
    ],
)
def test_is_initialized_ram_section_reads(attrs, reads):
    log = []
    m._is_initialized_ram_section(Recorder(log, "s", **attrs))
    assert [a for _, a in log] == reads


def test_region_comparison_is_the_hosts_not_equal():
    class Region(str):
        def __ne__(self, other):
            return False  # claims to be equal to anything

        def lower(self):
            return "flash"

    same = Region("FLASH")
    # != says "equal", so step 5 does not decide; the region tokens do.
    assert m._is_initialized_ram_section(sec(".text", 1, same, "RAM")) is False
    assert m._is_initialized_ram_section(sec(".data", 1, same, Region("X"))) is False


def test_tokeniser_and_token_sets_are_late_bound(monkeypatch):
    calls = []
    original = m._identifier_tokens

    def spy(value):
        calls.append(value)
        return original(value)

    monkeypatch.setattr(m, "_identifier_tokens", spy)
    assert m._is_initialized_ram_section(sec(".DATA", 1, None, "Main_RAM")) is True
    assert calls == [".data", "main_ram"]

    calls.clear()
    assert m._is_initialized_ram_section(sec(".data", 1, None, None)) is True
    assert calls == [".data", ""]

    monkeypatch.setattr(m, "_INITIALIZED_RAM_DATA_HINT_TOKENS", frozenset({"text"}))
    assert m._is_initialized_ram_section(sec(".text", 1, None, "RAM")) is True
    assert m._is_initialized_ram_section(sec(".data", 1, None, "RAM")) is False

    monkeypatch.setattr(m, "_RAM_REGION_HINT_TOKENS", frozenset({"flash"}))
    assert m._is_initialized_ram_section(sec(".text", 1, None, "FLASH")) is True

    monkeypatch.setattr(m, "_UNINITIALIZED_SECTION_HINT_TOKENS", frozenset({"text"}))
    assert m._is_initialized_ram_section(sec(".text", 1, "A", "B")) is False

    monkeypatch.undo()
    # The decision follows whatever the bound tokeniser says, not the name itself.
    monkeypatch.setattr(m, "_identifier_tokens", lambda value: {"data", "ram"})
    assert m._is_initialized_ram_section(sec(".bss", 1)) is True
    monkeypatch.undo()

    monkeypatch.delattr(m, "_RAM_REGION_HINT_TOKENS")
    assert m._is_initialized_ram_section(sec(".text", 1, None, "RAM")) is False  # not needed
    with pytest.raises(NameError, match="_RAM_REGION_HINT_TOKENS"):
        m._is_initialized_ram_section(sec(".data", 1, None, "RAM"))

    monkeypatch.delattr(m, "_identifier_tokens")
    with pytest.raises(NameError, match="_identifier_tokens"):
        m._is_initialized_ram_section(sec(".data", 1))


def test_tokens_that_are_no_set_fail_in_the_intersection(monkeypatch):
    monkeypatch.setattr(m, "_identifier_tokens", lambda value: ["data"])
    with pytest.raises(TypeError):
        m._is_initialized_ram_section(sec(".data", 1))


# ---------------------------------------------------------------------------
# compute_flash_ram_attribution

STD_REGIONS = [
    region("FLASH", Cat.FLASH),
    region("QSPI", Cat.EXTERNAL_FLASH),
    region("RAM", Cat.RAM),
    region("DTCM", Cat.TCM),
    region("BKP", Cat.RETENTION),
    region("PSRAM", Cat.EXTERNAL_RAM),
    region("PERIPH", Cat.PERIPHERAL),
    region("RES", Cat.RESERVED),
]


@pytest.mark.parametrize(
    "regions, sections, expected",
    [
        (STD_REGIONS, [], (0, 0, 0)),
        ([], [sec(".text", 10, exe="FLASH"), sec(".data", 5, exe="RAM")], (0, 0, 15)),
        (STD_REGIONS, [sec("a", 10, exe="FLASH"), sec("b", 20, exe="QSPI")], (30, 0, 0)),
        (
            STD_REGIONS,
            [sec(n, 1, exe=r) for n, r in [("a", "RAM"), ("b", "DTCM"), ("c", "BKP"), ("d", "PSRAM")]],
            (0, 4, 0),
        ),
        (STD_REGIONS, [sec("a", 7, exe="PERIPH"), sec("b", 8, exe="RES")], (0, 0, 15)),
        (STD_REGIONS, [sec("a", 7, exe="NOWHERE"), sec("b", 8, exe="ram")], (0, 0, 15)),
        (STD_REGIONS, [sec("a", 7, exe=None), sec("b", 8, exe="")], (0, 0, 15)),
        ([region("", Cat.RAM)], [sec("a", 7, exe=None), sec("b", 8, exe="")], (0, 15, 0)),
        ([region("", Cat.RAM)], [sec("a", 7, exe=0)], (0, 7, 0)),  # a false name counts as ""
        ([region("X", Cat.RAM), region("X", Cat.FLASH)], [sec("a", 3, exe="X")], (3, 0, 0)),
        (STD_REGIONS, [sec("a", 10, exe="RAM"), sec("b", -4, exe="RAM")], (0, 6, 0)),
        ([region("X", "not a category")], [sec("a", 3, exe="X")], (0, 0, 3)),
        (  # every category once; a name listed twice counts with its last category
            [region("FLASH", Cat.FLASH), region("QSPI", Cat.EXTERNAL_FLASH), region("TCM", Cat.TCM),
             region("RET", Cat.RETENTION), region("PSRAM", Cat.EXTERNAL_RAM), region("RAM", Cat.FLASH),
             region("RAM", Cat.RAM), region("PER", Cat.PERIPHERAL)],
            [sec(n, s, exe=r) for n, s, r in [(".a", 1, "FLASH"), (".b", 2, "QSPI"), (".c", 4, "TCM"),
                                              (".d", 8, "RET"), (".e", 16, "PSRAM"), (".f", 32, "RAM"),
                                              (".g", 64, "PER"), (".h", 128, "ram"), (".i", 256, None),
                                              (".j", -1, "nowhere")]],
            (3, 60, 447),
        ),
    ],
)
def test_flash_ram_attribution(impl, regions, sections, expected):
    result = impl.compute_flash_ram_attribution(model(regions, sections))
    assert type(result) is impl.FlashRamAttribution
    assert (result.flash_bytes, result.ram_bytes, result.other_bytes) == expected
    assert all(type(v) is int for v in expected)
    assert sum(expected) == sum(s.size for s in sections)


def test_flash_ram_attribution_accepts_iterators_and_host_model():
    from quellmark.domain import MemoryRegion, SectionPlacement
    from quellmark.toolchains.base import NormalizedBuildModel

    host = NormalizedBuildModel(
        memory_regions=[MemoryRegion("FLASH", Cat.FLASH), MemoryRegion("RAM", Cat.RAM)],
        sections=[
            SectionPlacement(".text", 100, "FLASH", "FLASH"),
            SectionPlacement(".data", 10, "FLASH", "RAM"),
            SectionPlacement(".comment", 3),
        ],
    )
    assert m.compute_flash_ram_attribution(host) == m.FlashRamAttribution(100, 10, 3)
    once = NS(memory_regions=iter(host.memory_regions), sections=iter(host.sections))
    assert m.compute_flash_ram_attribution(once) == m.FlashRamAttribution(100, 10, 3)


def test_flash_ram_attribution_read_order():
    log = []
    regions = [Recorder(log, "r0", name="FLASH", category=Cat.FLASH),
               Recorder(log, "r1", name="RAM", category=Cat.RAM)]
    sections = [Recorder(log, "s0", execution_region="RAM", size=1),
                Recorder(log, "s1", execution_region=None, size=2)]
    top = Recorder(log, "m", memory_regions=regions, sections=sections)
    assert m.compute_flash_ram_attribution(top) == m.FlashRamAttribution(0, 1, 2)
    assert log == [
        ("m", "memory_regions"),
        ("r0", "name"), ("r0", "category"),
        ("r1", "name"), ("r1", "category"),
        ("m", "sections"),
        ("s0", "execution_region"), ("s0", "size"),
        ("s1", "execution_region"), ("s1", "size"),
    ]


def test_category_members_read_from_the_namespace_at_each_test(monkeypatch):
    reads = []

    class Categories:
        def __getattr__(self, member):
            reads.append(member)
            return getattr(Cat, member)

    monkeypatch.setattr(m, "MemoryRegionCategory", Categories())
    regions = [region("A", Cat.FLASH), region("B", Cat.EXTERNAL_RAM), region("C", Cat.OTHER)]
    for exe, expected in [
        ("A", ["FLASH"]),
        ("B", ["FLASH", "EXTERNAL_FLASH", "RAM", "TCM", "RETENTION", "EXTERNAL_RAM"]),
        ("C", ["FLASH", "EXTERNAL_FLASH", "RAM", "TCM", "RETENTION", "EXTERNAL_RAM"]),
    ]:
        reads.clear()
        m.compute_flash_ram_attribution(model(regions, [sec("s", 1, exe=exe)]))
        assert reads == expected

    monkeypatch.setattr(m, "MemoryRegionCategory", NS(
        FLASH="f", EXTERNAL_FLASH="ef", RAM="r", TCM="t", RETENTION="ret", EXTERNAL_RAM="er"))
    result = m.compute_flash_ram_attribution(
        model([region("A", "ef"), region("B", "ret"), region("C", Cat.FLASH)],
              [sec("a", 1, exe="A"), sec("b", 2, exe="B"), sec("c", 4, exe="C")]))
    assert result == m.FlashRamAttribution(1, 2, 4)

    monkeypatch.delattr(m, "MemoryRegionCategory")
    with pytest.raises(NameError):
        m.compute_flash_ram_attribution(model([], [sec("a", 1)]))
    # no section, no test, no lookup
    assert m.compute_flash_ram_attribution(model()) == m.FlashRamAttribution(0, 0, 0)


def test_category_equality_is_the_hosts_operator(monkeypatch):
    class Never:
        def __eq__(self, other):
            return False

        __hash__ = object.__hash__

    never = Never()
    monkeypatch.setattr(m, "MemoryRegionCategory", NS(
        FLASH=never, EXTERNAL_FLASH=never, RAM=never, TCM=never, RETENTION=never,
        EXTERNAL_RAM=never))
    # The very member object, but == says no: it is not flash.
    result = m.compute_flash_ram_attribution(model([region("A", never)], [sec("a", 5, exe="A")]))
    assert result == m.FlashRamAttribution(0, 0, 5)


def test_totals_use_in_place_addition():
    class Acc:
        def __init__(self, parts):
            self.parts = parts

        def __iadd__(self, other):
            self.parts.append(("iadd", other))
            return self

    class Size:
        def __radd__(self, other):
            return Acc([("radd", other)])

    result = m.compute_flash_ram_attribution(model([], [sec("a", Size()), sec("b", 7)]))
    assert result.other_bytes.parts == [("radd", 0), ("iadd", 7)]
    assert result.flash_bytes == 0 and result.ram_bytes == 0


@pytest.mark.parametrize(
    "top, exc",
    [
        (NS(sections=[]), AttributeError),
        (NS(memory_regions=[]), AttributeError),
        (NS(memory_regions=None, sections=[]), TypeError),
        (NS(memory_regions=[], sections=5), TypeError),
        (model([region(["unhashable"], Cat.RAM)]), TypeError),
        (model([], [sec("a", 1, exe=["unhashable"])]), TypeError),
        (model([], [sec("a", None)]), TypeError),
        (model([], [sec("a", "12")]), TypeError),
        (model([NS(name="X")]), AttributeError),
        (model([], [NS(execution_region="X")]), AttributeError),
    ],
)
def test_flash_ram_attribution_errors(impl, top, exc):
    with pytest.raises(exc):
        impl.compute_flash_ram_attribution(top)


def test_flash_ram_attribution_record_is_late_bound(monkeypatch):
    monkeypatch.setattr(m, "FlashRamAttribution", lambda **kw: ("made", kw))
    assert m.compute_flash_ram_attribution(model()) == (
        "made", {"flash_bytes": 0, "ram_bytes": 0, "other_bytes": 0})


# ---------------------------------------------------------------------------
# compute_initialized_ram_cost


@pytest.mark.parametrize(
    "sections, expected",
    [
        ([], 0),
        ([sec(".bss", 50, None, "RAM"), sec(".noinit", 20, "FLASH", "RAM")], 0),
        (
            [sec(".data", 100, None, "RAM"), sec(".bss", 50, None, "RAM"),
             sec(".text", 400, "FLASH", "FLASH")],
            100,
        ),
        ([sec(".data", 100, "FLASH", "RAM"), sec(".init_array", 8), sec(".rodata", 30)], 108),
        ([sec(".data", 100, "FLASH", "RAM"), sec(".ramfunc", -1, "FLASH", "RAM")], 100),
    ],
)
def test_initialized_ram_cost(impl, sections, expected):
    result = impl.compute_initialized_ram_cost(model([], sections))
    assert type(result) is impl.InitializedRamCost
    assert result.initialized_ram_bytes == expected
    assert result.initialized_ram_bytes is result.estimated_flash_init_payload_bytes


def test_initialized_ram_cost_calls_the_predicate_through_the_namespace(monkeypatch):
    calls = []

    def first(section):
        calls.append(("first", section.name))
        monkeypatch.setattr(m, "_is_initialized_ram_section", second)
        return 1

    def second(section):
        calls.append(("second", section.name))
        return ""

    monkeypatch.setattr(m, "_is_initialized_ram_section", first)
    result = m.compute_initialized_ram_cost(model([], [sec(".a", 3), sec(".b", 5), sec(".c", 7)]))
    assert calls == [("first", ".a"), ("second", ".b"), ("second", ".c")]
    assert result == m.InitializedRamCost(3, 3)

    monkeypatch.delattr(m, "_is_initialized_ram_section")
    with pytest.raises(NameError):
        m.compute_initialized_ram_cost(model([], [sec(".a", 3)]))
    assert m.compute_initialized_ram_cost(model()) == m.InitializedRamCost(0, 0)


def test_initialized_ram_cost_reads_size_again_after_the_predicate(monkeypatch):
    log = []
    monkeypatch.setattr(m, "_is_initialized_ram_section",
                        lambda s: log.append("predicate") or s.keep)
    top = Recorder(log, "m", sections=[Recorder(log, "a", keep=True, size=4),
                                       Recorder(log, "b", keep=False, size=9)])
    assert m.compute_initialized_ram_cost(top) == m.InitializedRamCost(4, 4)
    assert log == [("m", "sections"), "predicate", ("a", "keep"), ("a", "size"),
                   "predicate", ("b", "keep")]


def test_initialized_ram_cost_late_bound_record(monkeypatch):
    monkeypatch.setattr(m, "InitializedRamCost", lambda **kw: kw)
    assert m.compute_initialized_ram_cost(model([], [sec(".data", 5)])) == {
        "initialized_ram_bytes": 5, "estimated_flash_init_payload_bytes": 5}


class Falsy:
    def __bool__(self):
        raise ZeroDivisionError


@pytest.mark.parametrize(
    "top, exc",
    [
        (NS(), AttributeError),
        (NS(sections=None), TypeError),
        (model([], [sec(None)]), AttributeError),
        (model([], [sec(".data", "x")]), TypeError),
        (model([], [sec(".data", 5), sec(".data", None, "A", "B")]), TypeError),
    ],
)
def test_initialized_ram_cost_errors(impl, top, exc):
    with pytest.raises(exc):
        impl.compute_initialized_ram_cost(top)


def test_initialized_ram_cost_truth_test_errors_propagate(monkeypatch):
    monkeypatch.setattr(m, "_is_initialized_ram_section", lambda s: Falsy())
    with pytest.raises(ZeroDivisionError):
        m.compute_initialized_ram_cost(model([], [sec(".data", 5)]))


# ---------------------------------------------------------------------------
# top_symbols_by_size

THIRTY = [sym(f"s{i:02d}", i + 1) for i in range(30)]
RANKED_THIRTY = [(f"s{i:02d}", i + 1) for i in reversed(range(30))]


def pairs(items, impl):
    assert all(type(r) is impl.ItemSize for r in items)
    return [(r.name, r.size) for r in items]


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, RANKED_THIRTY[:25]),
        ({"limit": None}, RANKED_THIRTY),
        ({"limit": 0}, []),
        ({"limit": -5}, RANKED_THIRTY[:25]),
        ({"limit": 100}, RANKED_THIRTY),
        ({"limit": 3}, RANKED_THIRTY[:3]),
        ({"limit": True}, RANKED_THIRTY[:1]),
        ({"limit": -100}, []),
    ],
)
def test_top_symbols_limit(impl, kwargs, expected):
    assert pairs(impl.top_symbols_by_size(list(reversed(THIRTY)), **kwargs), impl) == expected


def test_limit_with_index_method(impl):
    class Two:
        def __index__(self):
            return 2

    assert pairs(impl.top_symbols_by_size(THIRTY, limit=Two()), impl) == RANKED_THIRTY[:2]
    assert impl.top_object_archive_contributors([sym("a", 1, "x"), sym("b", 2, "y")], limit=Two()) == [
        impl.ItemSize("y", 2), impl.ItemSize("x", 1)]


@pytest.mark.parametrize("limit", ["3", 2.0, [1], object()])
def test_bad_limit(impl, limit):
    with pytest.raises(TypeError):
        impl.top_symbols_by_size(THIRTY, limit=limit)
    with pytest.raises(TypeError):
        impl.top_object_archive_contributors(THIRTY, limit=limit)


@pytest.mark.parametrize("limit", [None, 0, -1, 5, "bad"])
def test_empty_input(impl, limit):
    if limit == "bad":
        # the cut still applies its rules to the empty list
        with pytest.raises(TypeError):
            impl.top_symbols_by_size([], limit=limit)
        return
    assert impl.top_symbols_by_size([], limit=limit) == []
    assert impl.top_object_archive_contributors(iter([]), limit=limit) == []


@pytest.mark.parametrize(
    "symbols, expected",
    [
        ([sym("alpha", 64), sym("beta", 64)], [("beta", 64), ("alpha", 64)]),
        ([sym("a", 1), sym("b", 1), sym("B", 1)], [("b", 1), ("a", 1), ("B", 1)]),
        ([sym("small", 1), sym("big", 1000), sym("mid", 50)],
         [("big", 1000), ("mid", 50), ("small", 1)]),
        ([sym("n", -3), sym("z", 0)], [("z", 0), ("n", -3)]),
        ([sym("f", 1.5), sym("i", 2)], [("i", 2), ("f", 1.5)]),
    ],
)
def test_top_symbols_ranking(impl, symbols, expected):
    result = impl.top_symbols_by_size(symbols)
    assert all(type(r) is impl.ItemSize for r in result)
    assert [(r.name, r.size) for r in result] == expected


def test_top_symbols_equal_keys_keep_input_order(impl):
    first, second, third = sym("same", 8), sym("same", 8), sym("same", 8)
    first.tag, second.tag, third.tag = 1, 2, 3
    # name and size objects are the symbols' own, so identity tells them apart
    first.name, second.name, third.name = "same", "sa" + "me".lower(), "".join(["sa", "me"])
    result = impl.top_symbols_by_size(iter([first, sym("other", 9), second, third]))
    assert [r.name for r in result] == ["other", "same", "same", "same"]
    assert [r.name is s.name for r, s in zip(result[1:], [first, second, third])] == [True] * 3


@pytest.mark.parametrize(
    "symbols",
    [
        [sym("a", None), sym("b", 1)],
        [sym(None, 5), sym("b", 5)],
        [sym("a", "5"), sym("b", 5)],
    ],
)
def test_top_symbols_unorderable_keys(impl, symbols):
    with pytest.raises(TypeError):
        impl.top_symbols_by_size(symbols)


def test_top_symbols_missing_attribute(impl):
    with pytest.raises(AttributeError):
        impl.top_symbols_by_size([NS(size=1)])
    with pytest.raises(TypeError):
        impl.top_symbols_by_size(5)


def test_top_symbols_reads():
    log = []
    symbols = [Recorder(log, t, name=t, size=s) for t, s in [("a", 1), ("b", 3), ("c", 2)]]
    result = m.top_symbols_by_size(iter(symbols), limit=2)
    assert result == [m.ItemSize("b", 3), m.ItemSize("c", 2)]
    assert log == [
        ("a", "size"), ("a", "name"),
        ("b", "size"), ("b", "name"),
        ("c", "size"), ("c", "name"),
        ("b", "name"), ("b", "size"),
        ("c", "name"), ("c", "size"),
    ]


def test_top_symbols_projection_reads_fresh_values():
    class Drifting:
        def __init__(self):
            self.reads = 0

        @property
        def size(self):
            self.reads += 1
            return 10 * self.reads

        name = "d"

    assert m.top_symbols_by_size([Drifting()]) == [m.ItemSize("d", 20)]


def test_top_symbols_record_is_late_bound(monkeypatch):
    made = []

    def factory(**kw):
        made.append(kw)
        if len(made) == 1:
            monkeypatch.setattr(m, "ItemSize", lambda **kw: ("second", kw["name"]))
        return ("first", kw["name"])

    monkeypatch.setattr(m, "ItemSize", factory)
    assert m.top_symbols_by_size([sym("a", 2), sym("b", 1)]) == [("first", "a"), ("second", "b")]
    assert made == [{"name": "a", "size": 2}]

    monkeypatch.delattr(m, "ItemSize")
    with pytest.raises(NameError):
        m.top_symbols_by_size([sym("a", 2)])
    assert m.top_symbols_by_size([]) == []


def test_input_not_modified():
    symbols = [sym("a", 1), sym("b", 2)]
    copy = list(symbols)
    m.top_symbols_by_size(symbols)
    m.top_object_archive_contributors(symbols)
    assert symbols == copy


# ---------------------------------------------------------------------------
# top_object_archive_contributors


@pytest.mark.parametrize(
    "symbols, expected",
    [
        (
            [sym("a", 10, "libm.a"), sym("b", 20, "libm.a"), sym("c", 5, "libm.a"),
             sym("d", 40, None, "main.o")],
            [("main.o", 40), ("libm.a", 35)],
        ),
        ([sym("a", 10, "lib.a", "x.o"), sym("b", 1, None, "x.o")], [("lib.a", 10), ("x.o", 1)]),
        (
            [sym("a", 3), sym("b", 4, "", ""), sym("c", 1, None, "", ), sym("d", 2, "", "z.o")],
            [("unknown_object", 8), ("z.o", 2)],
        ),
        ([sym("a", 5, "b.a"), sym("b", 5, "a.a"), sym("c", 5, "c.a")],
         [("c.a", 5), ("b.a", 5), ("a.a", 5)]),
        ([sym("a", 5, None, "/long/path/to/obj.o")], [("/long/path/to/obj.o", 5)]),
        ([sym("a", 5, "x.a"), sym("b", -5, "x.a"), sym("c", 1, "y.a")],
         [("y.a", 1), ("x.a", 0)]),
        ([sym("a", 1), sym("b", 2, "zzz")], [("zzz", 2), ("unknown_object", 1)]),
        ([sym("a", 10, "libm.a", "x.o"), sym("b", 20, "libm.a"), sym("c", 40, "", "main.o"), sym("d", 5, "libm.a"),
          sym("e", 3), sym("f", 4, "", "")], [("main.o", 40), ("libm.a", 35), ("unknown_object", 7)]),
    ],
)
def test_contributors(impl, symbols, expected):
    result = impl.top_object_archive_contributors(iter(symbols))
    assert all(type(r) is impl.ItemSize for r in result)
    assert [(r.name, r.size) for r in result] == expected


def test_contributors_limit(impl):
    symbols = [sym(f"s{i}", i + 1, f"lib{i:02d}.a") for i in range(30)]
    ranked = [impl.ItemSize(f"lib{i:02d}.a", i + 1) for i in reversed(range(30))]
    assert impl.top_object_archive_contributors(symbols) == ranked[:25]
    assert impl.top_object_archive_contributors(symbols, limit=None) == ranked
    assert impl.top_object_archive_contributors(symbols, limit=-5) == ranked[:25]
    assert impl.top_object_archive_contributors(symbols, limit=0) == []


def test_contributors_reads():
    log = []
    symbols = [
        Recorder(log, "a", archive="lib.a", object_file="x.o", size=1),
        Recorder(log, "b", archive="", object_file="y.o", size=2),
        Recorder(log, "c", archive=None, object_file=None, size=3),
    ]
    m.top_object_archive_contributors(symbols)
    assert log == [
        ("a", "archive"), ("a", "size"),
        ("b", "archive"), ("b", "object_file"), ("b", "size"),
        ("c", "archive"), ("c", "object_file"), ("c", "size"),
    ]


def test_contributor_totals_add_with_the_total_on_the_left():
    class Size:
        def __init__(self, log):
            self.log = log

        def __radd__(self, other):
            self.log.append(other)
            return other + 1

    log = []
    result = m.top_object_archive_contributors([sym("a", Size(log), "x"), sym("b", Size(log), "x")])
    assert log == [0, 1]
    assert result == [m.ItemSize("x", 2)]


def test_contributor_keeps_the_name_object():
    class Name(str):
        pass

    lib = Name("lib.a")
    result = m.top_object_archive_contributors([sym("a", 1, lib)])
    assert result[0].name is lib


@pytest.mark.parametrize(
    "symbols, exc",
    [
        ([sym("a", 1, ["unhashable"])], TypeError),
        ([sym("a", None, "x.a"), sym("b", 1, "y.a")], TypeError),  # 0 + None
        ([sym("a", "1", "x.a")], TypeError),
        ([sym("a", 2, 5), sym("b", 2, "y.a")], TypeError),  # equal totals, 5 vs str
        ([NS(name="a", size=1, archive=None)], AttributeError),
        ([NS(name="a", archive="x.a")], AttributeError),
        ([NS(name="a", size=1, archive=Falsy())], ZeroDivisionError),
    ],
)
def test_contributors_errors(impl, symbols, exc):
    with pytest.raises(exc):
        impl.top_object_archive_contributors(symbols)


def test_contributors_record_is_late_bound(monkeypatch):
    monkeypatch.setattr(m, "ItemSize", lambda **kw: (kw["name"], kw["size"]))
    assert m.top_object_archive_contributors([sym("a", 2, "x"), sym("b", 3, "y")]) == [
        ("y", 3), ("x", 2)]


# ---------------------------------------------------------------------------
# No leaks


def _exercise(i):
    s = f"{i}"
    secs = [sec(".data" + s, i + 1, "FLASH", "RAM"), sec(".bss" + s, 4, None, "RAM"),
            sec(".rodata" + s, 3), sec(".text" + s, 5, None, "FLASH_" + s)]
    top = model([region("FLASH", Cat.FLASH), region("RAM", Cat.RAM), region("X" + s, Cat.OTHER)],
                secs)
    syms = [sym("f" + s, i, "lib" + s, None), sym("g" + s, 2, None, "o" + s), sym("h" + s, 1)]
    m.compute_flash_ram_attribution(top)
    m.compute_initialized_ram_cost(top)
    m.top_symbols_by_size(syms, limit=2)
    m.top_object_archive_contributors(iter(syms), limit=None)
    m._identifier_tokens("A.b-" + s)
    for call in (
        lambda: m.top_symbols_by_size([sym("a" + s, None), sym("b", 1)]),
        lambda: m.top_symbols_by_size(syms, limit="x" + s),
        lambda: m.top_object_archive_contributors([sym("a", 1, [s])]),
        lambda: m.compute_flash_ram_attribution(model([], [sec("a", None)])),
        lambda: m.compute_initialized_ram_cost(model([], [sec(None)])),
        lambda: m._is_initialized_ram_section(sec(".data", 1, None, 5)),
        lambda: m.top_symbols_by_size(syms, i),
    ):
        try:
            call()
        except (TypeError, AttributeError):
            pass
        else:
            raise AssertionError("expected an error")


def test_no_memory_growth():
    # 20,000 rounds of several calls each: even one leaked small object per
    # round would show as hundreds of kilobytes.
    assert leakcheck.traced_growth(_exercise, 20000, warmup=5000) < 64 * 1024


# ============================================================================
# Fast paths against the general path and the pure-Python model.
#
# The general path is forced by rebinding the module attributes a fast path
# checks to equivalent replacements (not the objects bound at load), or by giving
# str/int subclasses where exact types are expected.  Every case must give the
# same result, the same exception, and the same reads.


TOKEN_SETS = (
    "_INITIALIZED_RAM_DATA_HINT_TOKENS",
    "_UNINITIALIZED_SECTION_HINT_TOKENS",
    "_RAM_REGION_HINT_TOKENS",
)


class S(str):
    pass


class I(int):
    pass


def force_general(mp):
    """Rebinds every checked module attribute to an equivalent replacement."""
    tokens, predicate, record = m._identifier_tokens, m._is_initialized_ram_section, m.ItemSize
    mp.setattr(m, "_identifier_tokens", lambda value: tokens(value))
    mp.setattr(m, "re", NS(split=lambda pattern, text: re.split(pattern, text)))
    for name in TOKEN_SETS:
        mp.setattr(m, name, frozenset(set(getattr(m, name))))
    mp.setattr(m, "_is_initialized_ram_section", lambda section: predicate(section))
    mp.setattr(m, "ItemSize", lambda **kw: record(**kw))
    mp.setattr(m, "MemoryRegionCategory", NS(**{c.name: c for c in Cat}))


def outcome(call):
    try:
        return ("ok", call())
    except Exception as exc:  # the exception itself is the result under test
        return ("raised", type(exc), str(exc))


def fast_and_general(call):
    fast = outcome(call)
    with pytest.MonkeyPatch.context() as mp:
        force_general(mp)
        general = outcome(call)
    return fast, general


def plain(result, same_names=True):
    """Record lists of either module as comparable tuples: values and types,
    and (for runs on the same inputs) the identity of the name objects, which
    tells equal keys apart."""
    if result[0] != "ok":
        return result
    value = result[1]
    if isinstance(value, list):
        return ("ok", [(r.name, id(r.name) if same_names else None, r.size, type(r.size))
                       for r in value])
    if hasattr(value, "flash_bytes"):
        return ("ok", (value.flash_bytes, value.ram_bytes, value.other_bytes))
    if hasattr(value, "initialized_ram_bytes"):
        return ("ok", (value.initialized_ram_bytes, value.estimated_flash_init_payload_bytes))
    return result


# ---------------------------------------------------------------------------
# Tokens and the initialised-RAM decision

NAMES = [
    ".data", ".DATA", ".DaTa.RoData", ".ZEROINIT", "Z.DATA.Z", ".zdata", ".data.rodata.str1", "COMMON", ".bss.init_array_x",
    ".init_array", ".FINI_ARRAY.00100", "init_arrayx", ".sdata2", ".text.fast", "",
    "...", "a\x00data", "x" * 150 + ".data", ".data." + "\u00e9" * 150,
    "verylongtokenwithoutanyseparator.data",
    "\u212aDATA",  # KELVIN SIGN: lower-cases to ASCII k, one token "kdata"
    "\u212a.DATA",
    ".\u0130NIT_ARRAY",  # lower() puts a combining dot between i and nit
    "\u0130",
    ".donn\u00e9es", ".Data\u00c4x", "\u00dfdata", "\u03a3DATA", ".ramfunc\u00e9",
    "\U0001f600.data", ".DATA\ud800", S(".DATA"), S(".bss"),
]
REGIONS = [None, "", "RAM", "ram", "Main_RAM", "SRAM1", "RAM_D1", "FLASH", "\u212aRAM",
           "RAM\u00c9", "RETENTION_RAM", "...", 0, S("DTCM")]
LOADS = [None, "FLASH", "RAM", S("RAM")]
SIZES = [0, -1, 1, 2**70, -(2**70), I(5), True]


@pytest.mark.parametrize("name", NAMES)
def test_identifier_tokens_match_the_general_path_and_model(name):
    fast, general = fast_and_general(lambda: m._identifier_tokens(name))
    assert fast == general
    assert fast == ("ok", ref._identifier_tokens(name))
    assert type(fast[1]) is set


@pytest.mark.parametrize("name", NAMES)
def test_initialized_ram_decision_matches_the_general_path_and_model(name):
    for load in LOADS:
        for exe in REGIONS:
            for size in SIZES:
                case = lambda: m._is_initialized_ram_section(sec(name, size, load, exe))
                fast, general = fast_and_general(case)
                expected = outcome(lambda: ref._is_initialized_ram_section(sec(name, size, load, exe)))
                assert fast == general == expected, (name, load, exe, size)


@pytest.mark.parametrize(
    "section",
    [sec(None), sec(".data", "x"), sec(".data", None), sec(".data", 10, None, 5),
     sec(5, 1), sec(b".DATA", 1), NS(name=".data", size=1), NS(size=1)],
)
def test_initialized_ram_errors_match(section):
    fast, general = fast_and_general(lambda: m._is_initialized_ram_section(section))
    assert fast[0] == "raised"
    assert fast == general


def test_only_the_replaced_part_takes_the_general_path(monkeypatch):
    # One rebinding at a time: each mix of native and general steps must agree.
    cases = [sec(n, 8, load, exe) for n in NAMES[:14] for load in LOADS[:3] for exe in REGIONS[:9]]
    expected = [ref._is_initialized_ram_section(s) for s in cases]
    tokens = m._identifier_tokens
    rebinds = [("_identifier_tokens", lambda value: tokens(value)),
               ("re", NS(split=lambda pattern, text: re.split(pattern, text))),
               ("re", NS(split=re.split))]  # the standard split, reached through another object
    rebinds += [(name, frozenset(set(getattr(m, name)))) for name in TOKEN_SETS]
    for attr, value in rebinds:
        with monkeypatch.context() as mp:
            mp.setattr(m, attr, value)
            assert [m._is_initialized_ram_section(s) for s in cases] == expected, attr


def test_re_of_a_module_subclass_is_read_through_its_own_lookup(monkeypatch):
    import types

    reads = []

    class Module(types.ModuleType):
        def __getattribute__(self, name):
            reads.append(name)
            return super().__getattribute__(name)

    stand_in = Module("re_stand_in")
    stand_in.split = re.split
    monkeypatch.setattr(m, "re", stand_in)
    assert m._identifier_tokens("A.b") == {"a", "b"}
    assert reads == ["split"]


def test_a_split_replaced_before_loading_is_never_taken_for_the_standard_one():

    code = (
        "import re\n"
        "re.split = lambda pattern, text: ['patched']\n"
        "import quellmark.analysis.size_attribution as m\n"
        "assert m._identifier_tokens('A.b') == {'patched'}, m._identifier_tokens('A.b')\n"
        "assert m._is_initialized_ram_section(type('S', (), dict(name='.data', size=1,"
        " load_region=None, execution_region=None))()) is False\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_a_replaced_token_set_sees_the_scanned_tokens(monkeypatch):
    seen = []

    class Spy:  # no set: `tokens & spy` asks the spy
        def __rand__(self, other):
            seen.append(other)
            return other & {"bss"}

    monkeypatch.setattr(m, "_UNINITIALIZED_SECTION_HINT_TOKENS", Spy())
    assert m._is_initialized_ram_section(sec(".Data.x-1", 4)) is True
    assert seen == [{"data", "x", "1"}] and type(seen[0]) is set


def test_the_tokeniser_lower_cases_the_lowered_name_once_more():
    class Shrinking(str):  # every lower() drops the first character
        def lower(self):
            return Shrinking(str(self)[1:])

    # Once lowered: "bss.data"; tokenised from "ss.data": no uninitialised token.
    for name in [Shrinking("Xbss.data"), Shrinking("Y.data.rodata")]:
        section = sec(name, 4)
        assert m._is_initialized_ram_section(section) is ref._is_initialized_ram_section(section)
    assert m._is_initialized_ram_section(sec(Shrinking("Xbss.data"), 4)) is True


def test_a_replaced_split_decides_the_tokens(monkeypatch):
    monkeypatch.setattr(m, "re", NS(split=lambda pattern, text: ["", "data", "ram"]))
    assert m._is_initialized_ram_section(sec(".bss", 4)) is True
    assert m._is_initialized_ram_section(sec(".bss", 4, None, "FLASH")) is True
    monkeypatch.setattr(m, "re", NS(split=lambda pattern, text: ["bss"]))
    assert m._is_initialized_ram_section(sec(".data", 4)) is False
    assert m._identifier_tokens("X") == {"bss"}


def test_initialized_ram_reads_are_the_same_on_both_paths():
    def run():
        log = []
        sections = [
            Recorder(log, "a", size=1, name=".data", load_region="FLASH", execution_region="RAM"),
            Recorder(log, "b", size=1, name=".text", load_region=None, execution_region="RAM"),
            Recorder(log, "c", size=0, name=".data"),
            Recorder(log, "d", size=3, name=".bss"),
            Recorder(log, "e", size=5, name=".data", load_region="RAM", execution_region="RAM"),
        ]
        result = m.compute_initialized_ram_cost(Recorder(log, "m", sections=sections))
        return result, log

    fast, general = fast_and_general(run)
    assert fast == general
    assert fast[1][0] == m.InitializedRamCost(6, 6)


@pytest.mark.parametrize(
    "sizes",
    [[2**62, 2**62, 2**62], [-(2**63), -1, 5], [2**63 - 1, 1, -5], [I(5), 7], [5, 1.5, 2],
     [10**30, -(10**30), 3], [True, 4]],
)
def test_initialized_ram_totals_past_64_bits_and_odd_sizes(sizes):
    top = NS(sections=[sec(".data", s) for s in sizes])
    fast, general = fast_and_general(lambda: m.compute_initialized_ram_cost(top))
    assert plain(fast) == plain(general) == plain(outcome(lambda: ref.compute_initialized_ram_cost(top)))
    value = fast[1].initialized_ram_bytes
    assert value is fast[1].estimated_flash_init_payload_bytes


def test_initialized_ram_total_handed_to_radd_is_the_running_int():
    class Size:
        def __le__(self, other):
            return False

        def __radd__(self, other):
            seen.append(other)
            return other + 1

    seen = []
    top = NS(sections=[sec(".data", 2**62), sec(".data", 2**62), sec(".data", Size())])
    assert m.compute_initialized_ram_cost(top).initialized_ram_bytes == 2**63 + 1
    assert seen == [2**63] and type(seen[0]) is int


# ---------------------------------------------------------------------------
# Flash/RAM attribution

PATH_REGIONS = [NS(name=n, category=c) for n, c in [
    ("FLASH", Cat.FLASH), ("QSPI", Cat.EXTERNAL_FLASH), ("RAM", Cat.RAM), ("DTCM", Cat.TCM),
    ("BKP", Cat.RETENTION), ("PSRAM", Cat.EXTERNAL_RAM), ("PERIPH", Cat.PERIPHERAL),
    ("", Cat.OTHER)]]


@pytest.mark.parametrize(
    "sizes", [[1, 2, 3, 4, 5, 6, 7, 8, 9], [2**63 - 1] * 9, [-(2**63)] * 9, [I(1), 2.5, 3, 4, 5, 6, 7, 8, 9]]
)
def test_flash_ram_attribution_matches(sizes):
    exes = ["FLASH", "QSPI", "RAM", "DTCM", "BKP", "PSRAM", "PERIPH", None, "nowhere"]
    top = NS(memory_regions=PATH_REGIONS, sections=[sec("s", z, exe=e) for z, e in zip(sizes, exes)])
    fast, general = fast_and_general(lambda: m.compute_flash_ram_attribution(top))
    assert plain(fast) == plain(general) == plain(outcome(lambda: ref.compute_flash_ram_attribution(top)))


def test_categories_with_their_own_equality_take_the_operator():
    class Loose:
        def __eq__(self, other):
            return other is Cat.RAM

        __hash__ = object.__hash__

    class Plain:
        pass

    top = NS(memory_regions=[NS(name="A", category=Loose()), NS(name="B", category=Plain())],
             sections=[sec("a", 3, exe="A"), sec("b", 4, exe="B")])
    assert m.compute_flash_ram_attribution(top) == m.FlashRamAttribution(0, 3, 4)


class Rebinding:
    """A section whose size read runs `change` first."""

    def __init__(self, exe, size, change=None):
        self.execution_region, self._size, self._change = exe, size, change

    @property
    def size(self):
        if self._change:
            self._change()
        return self._size


def test_member_reads_follow_changes_to_the_category_class(monkeypatch):
    class Cats:
        FLASH, EXTERNAL_FLASH, RAM, TCM, RETENTION, EXTERNAL_RAM = "f", "ef", "r", "t", "ret", "er"

    monkeypatch.setattr(m, "MemoryRegionCategory", Cats)
    regions = [NS(name="A", category="r"), NS(name="B", category="x"), NS(name="C", category="f")]
    sections = [
        Rebinding("A", 1, lambda: setattr(Cats, "RAM", "x")),  # settled as RAM before the change
        Rebinding("A", 2),  # "r" is no member any more
        Rebinding("B", 4, lambda: setattr(Cats, "FLASH", "r")),  # "x" is RAM now
        Rebinding("A", 8),  # and "r" flash
        Rebinding("C", 16, lambda: delattr(Cats, "FLASH")),
    ]
    got = m.compute_flash_ram_attribution(NS(memory_regions=regions, sections=sections))
    assert got == m.FlashRamAttribution(8, 1 + 4, 2 + 16)
    with pytest.raises(AttributeError, match="FLASH"):
        m.compute_flash_ram_attribution(NS(memory_regions=regions, sections=[Rebinding("C", 1)]))

    class Meta(type):
        pass

    class Cats2(metaclass=Meta):
        FLASH, EXTERNAL_FLASH, RAM, TCM, RETENTION, EXTERNAL_RAM = "f", "ef", "r", "t", "ret", "er"

    def shadow():
        Meta.RAM = property(lambda cls: "f")  # a data descriptor on the metaclass wins

    monkeypatch.setattr(m, "MemoryRegionCategory", Cats2)
    sections = [Rebinding("A", 1, shadow), Rebinding("A", 2), Rebinding("C", 4)]
    got = m.compute_flash_ram_attribution(NS(memory_regions=regions, sections=sections))
    assert got == m.FlashRamAttribution(4, 1, 2)

    # Rebinding the name itself mid-call is seen at the next test.
    monkeypatch.setattr(m, "MemoryRegionCategory", Cat)
    swap = lambda: setattr(m, "MemoryRegionCategory", NS(**({c.name: c for c in Cat} | {"RAM": Cat.OTHER})))
    regions = [NS(name="R", category=Cat.RAM), NS(name="O", category=Cat.OTHER)]
    sections = [Rebinding("R", 1, swap), Rebinding("R", 2), Rebinding("O", 4)]
    got = m.compute_flash_ram_attribution(NS(memory_regions=regions, sections=sections))
    assert got == m.FlashRamAttribution(0, 1 + 4, 2)


def _moved_member(Member, Cats):  # RAM's object becomes FLASH too
    setattr(Cats, "FLASH", Cats.RAM)


def _own_equality(Member, Cats):  # members now compare with the host's __eq__
    Member.__eq__ = lambda self, other: other is Cats.RAM


def _member_changes_class(Member, Cats):  # the RAM member turns into one with its own __eq__
    class Loose(Member):
        __hash__ = object.__hash__

        def __eq__(self, other):
            return other is Cats.FLASH

    Cats.RAM.__class__ = Loose


@pytest.mark.parametrize("change, expected", [
    (_moved_member, (4 + 8, 2, 1 + 16 + 32)),
    (_own_equality, (4, 2 + 8 + 16 + 32, 1)),
    (_member_changes_class, (4 + 8 + 16, 2, 1 + 32)),
], ids=lambda v: getattr(v, "__name__", ""))
def test_identity_members_follow_changes_mid_call(monkeypatch, change, expected):
    # Members that compare by identity, as Enum members do, once every one has
    # been read, settle all six tests at once; a change made mid-call must
    # still be seen from the next section on.
    def attribution(module):
        Member = type("Member", (), {})
        names = ["FLASH", "EXTERNAL_FLASH", "RAM", "TCM", "RETENTION", "EXTERNAL_RAM"]
        Cats = type("Cats", (), {n: Member() for n in names})
        monkeypatch.setattr(module, "MemoryRegionCategory", Cats)
        regions = [NS(name="R", category=Cats.RAM), NS(name="F", category=Cats.FLASH),
                   NS(name="O", category=Member())]
        sections = [Rebinding("O", 1), Rebinding("R", 2),
                    Rebinding("F", 4, lambda: change(Member, Cats)),
                    Rebinding("R", 8), Rebinding("F", 16), Rebinding("O", 32)]
        got = module.compute_flash_ram_attribution(NS(memory_regions=regions, sections=sections))
        return got.flash_bytes, got.ram_bytes, got.other_bytes

    assert attribution(m) == attribution(ref) == expected


def test_a_member_that_becomes_a_descriptor_is_read_through_it(monkeypatch):
    class Member:
        pass

    member = Member()

    class Cats:
        FLASH, EXTERNAL_FLASH, RAM, TCM, RETENTION, EXTERNAL_RAM = "f", "ef", member, "t", "ret", "er"

    monkeypatch.setattr(m, "MemoryRegionCategory", Cats)
    regions = [NS(name="A", category=member), NS(name="C", category="f")]
    # Member gains __get__: Cats.RAM now gives "f", though Cats itself is unchanged.
    sections = [Rebinding("A", 1, lambda: setattr(Member, "__get__", lambda self, obj, cls: "f")),
                Rebinding("A", 2), Rebinding("C", 4)]
    got = m.compute_flash_ram_attribution(NS(memory_regions=regions, sections=sections))
    assert got == m.FlashRamAttribution(4, 1, 2)


def test_sections_added_while_walking_are_seen_as_a_list_iterator_sees_them():
    sections = []

    class Growing:
        def __init__(self, name, size):
            self.name, self._size, self.load_region, self.execution_region = name, size, None, None

        @property
        def size(self):
            if len(sections) < 4:
                sections.append(Growing(".data", 10))
            return self._size

    sections.append(Growing(".data", 1))
    assert m.compute_initialized_ram_cost(NS(sections=sections)) == m.InitializedRamCost(31, 31)
    del sections[1:]
    # size is read once per section here; each read appends until there are 4
    assert m.compute_flash_ram_attribution(NS(memory_regions=[], sections=sections)) == \
        m.FlashRamAttribution(0, 0, 31)


# ---------------------------------------------------------------------------
# Largest symbols


class Two:
    def __index__(self):
        return 2


class BadIndex:
    def __index__(self):
        raise ZeroDivisionError


LIMITS = [None, 0, 1, 3, 25, 499, 500, 10**30, -1, -499, -500, -(10**30), True, False, Two(),
          BadIndex(), 2.0, "3"]


def symbols_with_ties(n=500):
    # Many equal sizes, names sharing long prefixes, NUL characters, wide
    # characters and equal (size, name) keys in distinct objects.
    stems = ["sensor_poll_handler_", "sensor_poll_handler_x", "a", "a\x00", "b", "\u0100b", "B",
             "\U0001f600", "", "z" * 20]
    out = []
    for i in range(n):
        name = "".join([stems[i % len(stems)], str(i % 7)])
        out.append(sym(name, (i % 70 * 7919) % 13 - 3))  # each key seven times
    return out


@pytest.mark.parametrize("limit", LIMITS)
def test_top_symbols_fast_and_general_sorts_agree(limit):
    symbols = symbols_with_ties()
    # One symbol with a str-subclass name sends the whole ranking down the
    # general path without changing any key.
    mixed = symbols[:-1] + [sym(S(symbols[-1].name), symbols[-1].size)]
    fast = outcome(lambda: m.top_symbols_by_size(symbols, limit=limit))
    general = outcome(lambda: m.top_symbols_by_size(mixed, limit=limit))
    expected = outcome(lambda: ref.top_symbols_by_size(symbols, limit=limit))
    # Equal keys keep their input order: the very name objects come back.
    assert plain(fast) == plain(expected)
    assert plain(fast, same_names=False) == plain(general, same_names=False)
    if fast[0] == "ok":
        position = {id(s.name): i for i, s in enumerate(symbols)}
        assert [position.get(id(r.name), len(symbols) - 1) for r in fast[1]] == [
            position.get(id(r.name), len(symbols) - 1) for r in general[1]]


@pytest.mark.parametrize(
    "sizes",
    [[2**63, 1, 2**63], [-(2**63) - 1, 0], [1.5, 1, 2], [I(3), 3, 2], [True, 1, 0]],
)
def test_top_symbols_keys_outside_the_native_range(sizes):
    symbols = [sym(f"s{i % 2}", s) for i, s in enumerate(sizes)]
    fast, general = fast_and_general(lambda: m.top_symbols_by_size(symbols, limit=None))
    expected = outcome(lambda: ref.top_symbols_by_size(symbols, limit=None))
    assert plain(fast) == plain(general) == plain(expected)


def test_limit_is_converted_after_every_key_is_read():
    def run(limit_cls):
        log = []

        class Limit(limit_cls):
            def __index__(self):
                log.append("limit")
                return super().__index__()

        symbols = [Recorder(log, t, name=t, size=s) for t, s in [("a", 1), ("b", 3), ("c", 2)]]
        return outcome(lambda: m.top_symbols_by_size(iter(symbols), limit=Limit())), log

    for limit_cls in (Two, BadIndex):
        fast, general = fast_and_general(lambda: run(limit_cls))
        assert fast == general
        reads = fast[1][1]
        assert reads[:7] == [("a", "size"), ("a", "name"), ("b", "size"), ("b", "name"),
                             ("c", "size"), ("c", "name"), "limit"]


def test_unorderable_keys_fail_before_a_bad_limit():
    with pytest.raises(TypeError, match="not supported"):
        m.top_symbols_by_size([sym("a", None), sym("b", 1)], limit=2.0)
    with pytest.raises(TypeError, match="slice indices"):
        m.top_symbols_by_size([sym("a", 2), sym("b", 1)], limit=2.0)


def test_item_size_construction_follows_changes_to_the_class(monkeypatch):
    symbols = [sym("a", 1), sym("b", 2)]
    cls = m.ItemSize
    stores = []

    def logging_setattr(self, attr, value):
        stores.append(attr)
        object.__setattr__(self, attr, value)

    with monkeypatch.context() as mp:
        mp.setattr(cls, "__setattr__", logging_setattr)
        assert m.top_symbols_by_size(symbols) == [cls("b", 2), cls("a", 1)]
    assert stores[:4] == ["name", "size", "name", "size"]

    original_init = cls.__init__

    def upper_init(self, name, size):
        original_init(self, name.upper(), size)

    with monkeypatch.context() as mp:
        mp.setattr(cls, "__init__", upper_init)
        assert [r.name for r in m.top_symbols_by_size(symbols)] == ["B", "A"]
        assert [r.name for r in m.top_object_archive_contributors(symbols)] == ["UNKNOWN_OBJECT"]

    def shout(self, name, size):
        self.name = name + "!"
        self.size = size

    with monkeypatch.context() as mp:
        mp.setattr(original_init, "__code__", shout.__code__)
        assert [r.name for r in m.top_symbols_by_size(symbols)] == ["b!", "a!"]
    assert m.top_symbols_by_size(symbols) == [cls("b", 2), cls("a", 1)]


def test_a_record_initialiser_replaced_mid_call_is_used_from_then_on(monkeypatch):
    cls = m.ItemSize
    original_init = cls.__init__

    def upper_init(self, name, size):
        original_init(self, name.upper(), size)

    class Switching:
        size = 5

        @property
        def name(self):
            reads.append("name")
            if len(reads) == 5:  # read again for the second record
                monkeypatch.setattr(cls, "__init__", upper_init)
            return self._name

    reads = []
    symbols = []
    for n in ["c", "b", "a"]:
        s = Switching()
        s._name = n
        symbols.append(s)
    assert [r.name for r in m.top_symbols_by_size(symbols, limit=None)] == ["c", "B", "A"]


def test_a_record_initialiser_of_another_making_is_always_called():

    # A host dataclass whose __init__ does more than store the fields.
    code = (
        "import dataclasses\n"
        "plain = dataclasses.dataclass\n"
        "def dataclass(cls=None, **kw):\n"
        "    made = plain(cls, **kw)\n"
        "    init = made.__init__\n"
        "    def __init__(self, *a, **k):\n"
        "        init(self, *a, **k)\n"
        "        if hasattr(self, 'name'):\n"
        "            self.name = self.name.upper()\n"
        "    made.__init__ = __init__\n"
        "    return made\n"
        "dataclasses.dataclass = dataclass\n"
        "import quellmark.analysis.size_attribution as m\n"
        "from types import SimpleNamespace as NS\n"
        "got = [r.name for r in m.top_symbols_by_size([NS(name='a', size=1), NS(name='b', size=2)])]\n"
        "assert got == ['B', 'A'], got\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_a_profiler_sees_every_record_initialiser():
    calls = []
    code = m.ItemSize.__init__.__code__

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is code:
            calls.append(frame.f_locals["name"])

    sys.setprofile(profile)
    try:
        m.top_symbols_by_size([sym("a", 1), sym("b", 2)])
    finally:
        sys.setprofile(None)
    assert calls == ["b", "a"]


# ---------------------------------------------------------------------------
# Contributors


@pytest.mark.parametrize(
    "symbols",
    [
        # exact str contributors throughout
        [sym("a", 10, "libm.a"), sym("b", 20, "libm.a"), sym("c", 5, None, "main.o"), sym("d", 1)],
        # a str subclass equal to an earlier exact key adds to that key
        [sym("a", 10, "lib.a"), sym("b", 5, S("lib.a")), sym("c", 4, "x.a")],
        # a contributor of another type part-way through
        [sym("a", 10, "lib.a"), sym("b", 3, ("t", 1)), sym("c", 4, "lib.a")],
        [sym("a", 10, "lib.a"), sym("b", 3, ["unhashable"])],
        # totals past 64 bits, negative totals, non-int sizes
        [sym("a", 2**62, "x"), sym("b", 2**62, "x"), sym("c", 2**62, "x"), sym("d", 1, "y")],
        [sym("a", -(2**63), "x"), sym("b", -1, "x"), sym("c", 0, "y")],
        [sym("a", 1.5, "x"), sym("b", 2, "x"), sym("c", 3, "y")],
        [sym("a", I(2), "x"), sym("b", 2, "y")],
        [sym("a", 2, 5), sym("b", 2, "y")],  # equal totals, an int beside a str
        [sym("a", 1, "\u0100"), sym("b", 1, "\x00"), sym("c", 1, ""), sym("d", 1, "zzz")],
    ],
)
def test_contributors_match(symbols):
    for limit in [None, 25, 1, -1, Two(), 2.0]:
        fast, general = fast_and_general(
            lambda: m.top_object_archive_contributors(iter(symbols), limit=limit))
        expected = outcome(lambda: ref.top_object_archive_contributors(iter(symbols), limit=limit))
        assert plain(fast) == plain(general) == plain(expected), limit


def test_contributor_hashing_and_equality_as_in_a_dict():
    def run(fn):
        log = []

        class Loud(str):
            def __hash__(self):
                log.append(("hash", str(self)))
                return hash(str(self))

            def __eq__(self, other):
                log.append(("eq", str(self), str(other)))
                return str(self) == str(other)

        symbols = [sym("a", 1, "lib.a"), sym("b", 2, Loud("lib.a")), sym("c", 3, Loud("x.a")),
                   sym("d", 4, "x.a"), sym("e", 5, Loud("x.a"))]
        ranked = [(str(r.name), type(r.name).__name__, r.size) for r in fn(symbols)]
        return ranked, list(log)  # compared later without further calls into Loud

    fast, general = fast_and_general(lambda: run(m.top_object_archive_contributors))
    assert fast == general == ("ok", run(ref.top_object_archive_contributors))


def test_symbols_added_while_walking_are_counted():
    symbols = []

    class Growing:
        archive = "lib.a"

        @property
        def size(self):
            if len(symbols) < 3:
                symbols.append(Growing())
            return 2

    symbols.append(Growing())
    assert m.top_object_archive_contributors(symbols) == [m.ItemSize("lib.a", 6)]


def test_many_contributors_rank_natively_like_the_model():
    symbols = [sym(f"s{i}", (i * 31) % 17, f"lib{i % 300:03d}.a" if i % 5 else None,
                   f"obj{i % 7}.o") for i in range(3000)]
    for limit in [None, 5, 100, -10]:
        fast, general = fast_and_general(lambda: m.top_object_archive_contributors(symbols, limit=limit))
        expected = outcome(lambda: ref.top_object_archive_contributors(symbols, limit=limit))
        assert plain(fast) == plain(general) == plain(expected)


def test_contributor_reads_are_the_same_on_both_paths():
    def run():
        log = []
        symbols = [
            Recorder(log, "a", archive="lib.a", object_file="x.o", size=1),
            Recorder(log, "b", archive="", object_file="y.o", size=2),
            Recorder(log, "c", archive=None, object_file=None, size=3),
            Recorder(log, "d", archive=("odd",), size=4),
            Recorder(log, "e", archive="lib.a", size=5),
        ]
        return m.top_object_archive_contributors(symbols), log

    fast, general = fast_and_general(run)
    assert fast == general


# ---------------------------------------------------------------------------
# Random inputs against the model

text = st.one_of(
    st.text(alphabet=st.sampled_from(list("aAbBdDsStTrRmMiInNzZoO_.-$09 \u00e9\u00c4\u212a\u0130\u00df\u03a3")),
            max_size=24),
    st.sampled_from([".data", ".bss", ".sdata.x", ".init_array.1", "RAM", "SRAM1", "RAM_D1",
                     ".ramfunc", ".data.rodata", "COMMON", ".fini_array", "\u212aDATA"]),
    st.text(max_size=8),
)
region_name = st.one_of(st.none(), st.sampled_from(["", "RAM", "FLASH", "DTCM", "RAM2", "\u212aRAM"]), text)
size = st.one_of(st.integers(-(2**64), 2**64), st.integers(-3, 5),
                 st.sampled_from([1.5, True, I(7), -0.0]))
sections = st.lists(st.builds(sec, st.one_of(text, st.builds(S, text)), size, region_name, region_name),
                    max_size=30)


@settings(max_examples=300, deadline=None)
@given(st.lists(text, max_size=5))
def test_random_identifier_tokens(values):
    for value in values:
        assert m._identifier_tokens(value) == ref._identifier_tokens(value)


@settings(max_examples=300, deadline=None)
@given(sections)
def test_random_initialized_ram_cost(secs):
    top = NS(sections=secs)
    fast, general = fast_and_general(lambda: m.compute_initialized_ram_cost(top))
    expected = outcome(lambda: ref.compute_initialized_ram_cost(top))
    assert plain(fast) == plain(general) == plain(expected)
    assert [m._is_initialized_ram_section(s) for s in secs] == [
        ref._is_initialized_ram_section(s) for s in secs]


categories = st.one_of(st.sampled_from(list(Cat)), st.none(), st.just("ram"))


@settings(max_examples=200, deadline=None)
@given(st.lists(st.tuples(region_name, categories), max_size=8), sections)
def test_random_flash_ram_attribution(regions, secs):
    top = NS(memory_regions=[NS(name=n, category=c) for n, c in regions], sections=secs)
    fast, general = fast_and_general(lambda: m.compute_flash_ram_attribution(top))
    expected = outcome(lambda: ref.compute_flash_ram_attribution(top))
    assert plain(fast) == plain(general) == plain(expected)


symbol_name = st.one_of(text, st.sampled_from(["x", "x\x00", "sensor_poll_handler_17", "sensor_poll_handler_1"]),
                        st.builds(S, text))
contributor = st.one_of(st.none(), st.sampled_from(["", "liba.a", "libb.a", "\u0100.a"]),
                        st.builds(S, st.sampled_from(["liba.a", "libc.a"])))
symbols = st.lists(st.builds(sym, symbol_name, st.one_of(st.integers(-5, 5), size), contributor,
                             contributor), max_size=60)
limits = st.one_of(st.none(), st.integers(-70, 70), st.booleans(), st.just(Two()))


@settings(max_examples=300, deadline=None)
@given(symbols, limits)
def test_random_rankings(syms, limit):
    for fn in ("top_symbols_by_size", "top_object_archive_contributors"):
        native = lambda: getattr(m, fn)(iter(syms), limit=limit)
        fast, general = fast_and_general(native)
        expected = outcome(lambda: getattr(ref, fn)(iter(syms), limit=limit))
        assert plain(fast) == plain(general) == plain(expected), fn


# ---------------------------------------------------------------------------
# No leaks on the fast paths and their hand-overs to the general path


def _exercise_fast_paths(i):
    s = str(i)
    secs = [sec(".DATA" + s, 2**62, "FLASH", "RAM"), sec(".données" + s, 2**62),
            sec(".bss" + s, 4), sec(S(".data"), I(3)), sec(".data" + s, 1.5, None, "RAM")]
    m.compute_initialized_ram_cost(NS(sections=secs))
    m.compute_flash_ram_attribution(NS(memory_regions=PATH_REGIONS, sections=secs))
    syms = [sym("f" + s, 2**63 if i % 2 else i, "lib" + s), sym("g" + s, 2, ("t", s)),
            sym("h" + s, 1, "lib" + s)]
    m.top_symbols_by_size(syms, limit=None)
    m.top_symbols_by_size(syms[1:], limit=1)
    m.top_object_archive_contributors(syms)
    m.top_object_archive_contributors(syms[2:])
    with pytest.raises(TypeError):
        m.top_object_archive_contributors([sym("a", 1, "x"), sym("b", 1, [s])])
    with pytest.raises(ZeroDivisionError):
        m.top_symbols_by_size(syms[1:], limit=BadIndex())


def test_no_memory_growth_on_the_fast_paths(monkeypatch):
    monkeypatch.setattr(m, "_UNINITIALIZED_SECTION_HINT_TOKENS",
                        frozenset(m._UNINITIALIZED_SECTION_HINT_TOKENS))  # materialises token sets
    assert leakcheck.traced_growth(_exercise_fast_paths, 10000, warmup=3000) < 64 * 1024
