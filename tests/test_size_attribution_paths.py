"""The native fast paths of size_attribution against its general path and the
pure-Python model.

The general path is forced by rebinding the module attributes a fast path
checks to equivalent stand-ins (not the objects bound at load), or by giving
str/int subclasses where exact types are expected.  Every case must give the
same result, the same exception, and the same reads.
"""

import gc
import re
import sys
import tracemalloc
from types import SimpleNamespace as NS

import pytest
from hypothesis import given, settings, strategies as st

import quellmark.analysis.size_attribution as m
from section_objects import Recorder, sec, sym
from quellmark.domain import MemoryRegionCategory as Cat
from reference import size_attribution as model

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
    """Rebinds every checked module attribute to an equivalent stand-in."""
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
    assert fast == ("ok", model._identifier_tokens(name))
    assert type(fast[1]) is set


@pytest.mark.parametrize("name", NAMES)
def test_initialized_ram_decision_matches_the_general_path_and_model(name):
    for load in LOADS:
        for exe in REGIONS:
            for size in SIZES:
                case = lambda: m._is_initialized_ram_section(sec(name, size, load, exe))
                fast, general = fast_and_general(case)
                expected = outcome(lambda: model._is_initialized_ram_section(sec(name, size, load, exe)))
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
    expected = [model._is_initialized_ram_section(s) for s in cases]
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
    import subprocess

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
        assert m._is_initialized_ram_section(section) is model._is_initialized_ram_section(section)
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
    assert plain(fast) == plain(general) == plain(outcome(lambda: model.compute_initialized_ram_cost(top)))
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

STD_REGIONS = [NS(name=n, category=c) for n, c in [
    ("FLASH", Cat.FLASH), ("QSPI", Cat.EXTERNAL_FLASH), ("RAM", Cat.RAM), ("DTCM", Cat.TCM),
    ("BKP", Cat.RETENTION), ("PSRAM", Cat.EXTERNAL_RAM), ("PERIPH", Cat.PERIPHERAL),
    ("", Cat.OTHER)]]


@pytest.mark.parametrize(
    "sizes", [[1, 2, 3, 4, 5, 6, 7, 8, 9], [2**63 - 1] * 9, [-(2**63)] * 9, [I(1), 2.5, 3, 4, 5, 6, 7, 8, 9]]
)
def test_flash_ram_attribution_matches(sizes):
    exes = ["FLASH", "QSPI", "RAM", "DTCM", "BKP", "PSRAM", "PERIPH", None, "nowhere"]
    top = NS(memory_regions=STD_REGIONS, sections=[sec("s", z, exe=e) for z, e in zip(sizes, exes)])
    fast, general = fast_and_general(lambda: m.compute_flash_ram_attribution(top))
    assert plain(fast) == plain(general) == plain(outcome(lambda: model.compute_flash_ram_attribution(top)))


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
    expected = outcome(lambda: model.top_symbols_by_size(symbols, limit=limit))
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
    expected = outcome(lambda: model.top_symbols_by_size(symbols, limit=None))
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
    import subprocess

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
        expected = outcome(lambda: model.top_object_archive_contributors(iter(symbols), limit=limit))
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
    assert fast == general == ("ok", run(model.top_object_archive_contributors))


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
        expected = outcome(lambda: model.top_object_archive_contributors(symbols, limit=limit))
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
region = st.one_of(st.none(), st.sampled_from(["", "RAM", "FLASH", "DTCM", "RAM2", "\u212aRAM"]), text)
size = st.one_of(st.integers(-(2**64), 2**64), st.integers(-3, 5),
                 st.sampled_from([1.5, True, I(7), -0.0]))
sections = st.lists(st.builds(sec, st.one_of(text, st.builds(S, text)), size, region, region),
                    max_size=30)


@settings(max_examples=300, deadline=None)
@given(st.lists(text, max_size=5))
def test_random_identifier_tokens(values):
    for value in values:
        assert m._identifier_tokens(value) == model._identifier_tokens(value)


@settings(max_examples=300, deadline=None)
@given(sections)
def test_random_initialized_ram_cost(secs):
    top = NS(sections=secs)
    fast, general = fast_and_general(lambda: m.compute_initialized_ram_cost(top))
    expected = outcome(lambda: model.compute_initialized_ram_cost(top))
    assert plain(fast) == plain(general) == plain(expected)
    assert [m._is_initialized_ram_section(s) for s in secs] == [
        model._is_initialized_ram_section(s) for s in secs]


categories = st.one_of(st.sampled_from(list(Cat)), st.none(), st.just("ram"))


@settings(max_examples=200, deadline=None)
@given(st.lists(st.tuples(region, categories), max_size=8), sections)
def test_random_flash_ram_attribution(regions, secs):
    top = NS(memory_regions=[NS(name=n, category=c) for n, c in regions], sections=secs)
    fast, general = fast_and_general(lambda: m.compute_flash_ram_attribution(top))
    expected = outcome(lambda: model.compute_flash_ram_attribution(top))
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
        expected = outcome(lambda: getattr(model, fn)(iter(syms), limit=limit))
        assert plain(fast) == plain(general) == plain(expected), fn


# ---------------------------------------------------------------------------
# No leaks on the fast paths and their hand-overs to the general path


def _exercise(i):
    s = str(i)
    secs = [sec(".DATA" + s, 2**62, "FLASH", "RAM"), sec(".données" + s, 2**62),
            sec(".bss" + s, 4), sec(S(".data"), I(3)), sec(".data" + s, 1.5, None, "RAM")]
    m.compute_initialized_ram_cost(NS(sections=secs))
    m.compute_flash_ram_attribution(NS(memory_regions=STD_REGIONS, sections=secs))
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
    for i in range(1000):
        _exercise(i)
    gc.collect()
    tracemalloc.start()
    try:
        for i in range(2000):
            _exercise(i)
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for i in range(2000, 12000):
            _exercise(i)
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert after - before < 64 * 1024
