import dataclasses
import inspect
import re
from types import SimpleNamespace as NS

import pytest

import leakcheck

import quellmark.analysis.size_attribution as m
from section_objects import Recorder, sec, sym
from quellmark.domain import MemoryRegionCategory as Cat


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
def test_record_type_shape(type_name, fields):
    cls = getattr(m, type_name)
    assert cls.__name__ == cls.__qualname__ == type_name
    assert cls.__module__ == "quellmark.analysis.size_attribution"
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


def test_record_equality_and_values_unchanged():
    a = m.ItemSize("x", 1)
    assert a != ("x", 1)
    assert m.FlashRamAttribution(1, 2, 3) != m.InitializedRamCost(1, 2)
    value = [1]
    item = m.ItemSize(name=b"raw", size=value)
    assert item.name == b"raw" and item.size is value
    assert repr(m.ItemSize("a", None)) == "ItemSize(name='a', size=None)"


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
def test_identifier_tokens(value, tokens):
    result = m._identifier_tokens(value)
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
def test_identifier_tokens_errors(value, exc):
    with pytest.raises(exc):
        m._identifier_tokens(value)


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
def test_is_initialized_ram_section(section, expected):
    assert m._is_initialized_ram_section(section) is expected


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
def test_is_initialized_ram_section_errors(section, exc):
    with pytest.raises(exc):
        m._is_initialized_ram_section(section)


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
    ],
)
def test_flash_ram_attribution(regions, sections, expected):
    result = m.compute_flash_ram_attribution(model(regions, sections))
    assert type(result) is m.FlashRamAttribution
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
def test_flash_ram_attribution_errors(top, exc):
    with pytest.raises(exc):
        m.compute_flash_ram_attribution(top)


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
def test_initialized_ram_cost(sections, expected):
    result = m.compute_initialized_ram_cost(model([], sections))
    assert type(result) is m.InitializedRamCost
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
def test_initialized_ram_cost_errors(top, exc):
    with pytest.raises(exc):
        m.compute_initialized_ram_cost(top)


def test_initialized_ram_cost_truth_test_errors_propagate(monkeypatch):
    monkeypatch.setattr(m, "_is_initialized_ram_section", lambda s: Falsy())
    with pytest.raises(ZeroDivisionError):
        m.compute_initialized_ram_cost(model([], [sec(".data", 5)]))


# ---------------------------------------------------------------------------
# top_symbols_by_size

THIRTY = [sym(f"s{i:02d}", i + 1) for i in range(30)]
RANKED_THIRTY = [m.ItemSize(f"s{i:02d}", i + 1) for i in reversed(range(30))]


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
def test_top_symbols_limit(kwargs, expected):
    assert m.top_symbols_by_size(list(reversed(THIRTY)), **kwargs) == expected


def test_limit_with_index_method():
    class Two:
        def __index__(self):
            return 2

    assert m.top_symbols_by_size(THIRTY, limit=Two()) == RANKED_THIRTY[:2]
    assert m.top_object_archive_contributors([sym("a", 1, "x"), sym("b", 2, "y")], limit=Two()) == [
        m.ItemSize("y", 2), m.ItemSize("x", 1)]


@pytest.mark.parametrize("limit", ["3", 2.0, [1], object()])
def test_bad_limit(limit):
    with pytest.raises(TypeError):
        m.top_symbols_by_size(THIRTY, limit=limit)
    with pytest.raises(TypeError):
        m.top_object_archive_contributors(THIRTY, limit=limit)


@pytest.mark.parametrize("limit", [None, 0, -1, 5, "bad"])
def test_empty_input(limit):
    if limit == "bad":
        # the cut still applies its rules to the empty list
        with pytest.raises(TypeError):
            m.top_symbols_by_size([], limit=limit)
        return
    assert m.top_symbols_by_size([], limit=limit) == []
    assert m.top_object_archive_contributors(iter([]), limit=limit) == []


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
def test_top_symbols_ranking(symbols, expected):
    result = m.top_symbols_by_size(symbols)
    assert all(type(r) is m.ItemSize for r in result)
    assert [(r.name, r.size) for r in result] == expected


def test_top_symbols_equal_keys_keep_input_order():
    first, second, third = sym("same", 8), sym("same", 8), sym("same", 8)
    first.tag, second.tag, third.tag = 1, 2, 3
    # name and size objects are the symbols' own, so identity tells them apart
    first.name, second.name, third.name = "same", "sa" + "me".lower(), "".join(["sa", "me"])
    result = m.top_symbols_by_size(iter([first, sym("other", 9), second, third]))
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
def test_top_symbols_unorderable_keys(symbols):
    with pytest.raises(TypeError):
        m.top_symbols_by_size(symbols)


def test_top_symbols_missing_attribute():
    with pytest.raises(AttributeError):
        m.top_symbols_by_size([NS(size=1)])
    with pytest.raises(TypeError):
        m.top_symbols_by_size(5)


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
    ],
)
def test_contributors(symbols, expected):
    result = m.top_object_archive_contributors(iter(symbols))
    assert all(type(r) is m.ItemSize for r in result)
    assert [(r.name, r.size) for r in result] == expected


def test_contributors_limit():
    symbols = [sym(f"s{i}", i + 1, f"lib{i:02d}.a") for i in range(30)]
    ranked = [m.ItemSize(f"lib{i:02d}.a", i + 1) for i in reversed(range(30))]
    assert m.top_object_archive_contributors(symbols) == ranked[:25]
    assert m.top_object_archive_contributors(symbols, limit=None) == ranked
    assert m.top_object_archive_contributors(symbols, limit=-5) == ranked[:25]
    assert m.top_object_archive_contributors(symbols, limit=0) == []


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
def test_contributors_errors(symbols, exc):
    with pytest.raises(exc):
        m.top_object_archive_contributors(symbols)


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
