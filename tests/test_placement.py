import inspect
from types import SimpleNamespace as NS

import pytest

import leakcheck
from recording import Recorder, dotted

import quellmark.analysis.reserved_region_checks as checks
import quellmark.rules.base as base
import quellmark.rules.evaluators.placement as m
import reference.placement as ref_model
from core_modules import native_and_model
from quellmark.domain import (
    AnalysisReport,
    Issue,
    IssueCategory,
    MemoryRegion,
    MemoryRegionCategory,
    ReportMetadata,
    ReportSummary,
    SectionPlacement,
    Severity,
)

impl = native_and_model(m, ref_model)  # the behaviour tables run over both

RULES = [
    pytest.param(m.ReservedRegionViolationRule, "reserved_region_violation",
                 "Detects placements in reserved memory regions.",
                 "detect_reserved_region_violations", id="reserved"),
    pytest.param(m.UnexpectedSectionLocationRule, "unexpected_section_location",
                 "Detects suspicious section locations and unmapped regions.",
                 "detect_suspicious_section_placement", id="unexpected"),
]
RULE_CLASSES = [pytest.param(r.values[0], id=r.id) for r in RULES]


def finding(id_):
    return NS(id=id_)


def context(report_ids=(), model=None):
    return NS(model=model if model is not None else object(),
              report=NS(issues=[finding(i) for i in report_ids]))


class CallRecorder:
    """Stands in for RuleEvaluation and the detectors: records every call."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result if self.result is not None else NS(args=args, kwargs=kwargs)


@pytest.fixture
def evaluation(monkeypatch, impl):
    """RuleEvaluation of the native module or the model (`impl`), recorded."""
    rec = CallRecorder()
    monkeypatch.setattr(impl, "RuleEvaluation", rec)
    return rec


def use_findings(monkeypatch, detector_name, findings, module=m):
    det = CallRecorder(result=findings)
    monkeypatch.setattr(module, detector_name, det)
    return det


# -- module and class shape ---------------------------------------------------

def test_module_namespace_in_import_order():
    public = [k for k in vars(m) if not k.startswith("__")]
    assert public == ["detect_reserved_region_violations", "detect_suspicious_section_placement",
                      "RuleContext", "RuleEvaluation",
                      "ReservedRegionViolationRule", "UnexpectedSectionLocationRule"]
    assert m.detect_reserved_region_violations is checks.detect_reserved_region_violations
    assert m.detect_suspicious_section_placement is checks.detect_suspicious_section_placement
    assert m.RuleContext is base.RuleContext
    assert m.RuleEvaluation is base.RuleEvaluation
    assert m.__doc__ is None


@pytest.mark.parametrize("cls, rule_id, description, detector", RULES)
def test_class_shape(cls, rule_id, description, detector):
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__mro__ == (cls, object)
    assert {k for k in vars(cls) if not k.startswith("__")} == {"rule_id", "description", "evaluate"}
    assert cls.rule_id == rule_id and type(cls.rule_id) is str
    assert cls.description == description and type(cls.description) is str
    assert cls.__doc__ is None
    assert "__init__" not in vars(cls)
    assert cls.__name__ == cls.__qualname__
    assert cls.__module__ == "quellmark.rules.evaluators.placement"
    assert vars(m)[cls.__name__] is cls
    assert vars(cls()) == {}


@pytest.mark.parametrize("cls", RULE_CLASSES)
def test_evaluate_looks_like_a_method(cls):
    ev = vars(cls)["evaluate"]
    assert ev.__name__ == "evaluate"
    assert ev.__qualname__ == f"{cls.__name__}.evaluate"
    assert ev.__module__ == "quellmark.rules.evaluators.placement"
    assert ev.__doc__ is None
    assert ev.__annotations__ == {"context": base.RuleContext, "return": base.RuleEvaluation}
    assert ev.__annotations__["context"] is base.RuleContext
    assert ev.__annotations__["return"] is base.RuleEvaluation
    sig = inspect.signature(cls.evaluate)
    assert list(sig.parameters) == ["self", "context"]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD and p.default is p.empty
               for p in sig.parameters.values())
    assert sig.parameters["context"].annotation is base.RuleContext
    assert sig.return_annotation is base.RuleEvaluation
    assert str(inspect.signature(cls().evaluate)).startswith("(context:")
    assert cls().evaluate.__self__ is not None


def test_each_method_has_its_own_annotations():
    a = m.ReservedRegionViolationRule.evaluate.__annotations__
    b = m.UnexpectedSectionLocationRule.evaluate.__annotations__
    assert a == b and a is not b


# -- filtering ------------------------------------------------------------------

FILTER_CASES = [
    # report ids, finding ids, indices of the findings that are kept
    pytest.param([], ["a", "b", "c"], [0, 1, 2], id="report-without-issues-keeps-all-in-order"),
    pytest.param(["a", "b"], ["b", "a"], [], id="all-listed"),
    pytest.param(["a"], [], [], id="detector-finds-nothing"),
    pytest.param(["x"], ["d", "d"], [0, 1], id="duplicate-unlisted-ids-both-kept"),
    pytest.param(["a", "a"], ["a", "b", "a", "c"], [1, 3], id="order-kept-around-dropped"),
    pytest.param([1], [1.0, True, 2], [2], id="equal-ids-of-other-types-dropped"),
    pytest.param([("t", 1)], [("t", 1), ("t", 2)], [1], id="tuple-ids"),
    pytest.param([frozenset({1})], [{1}, {2}], [1], id="set-id-tested-as-frozenset"),
    pytest.param([None], [None, ""], [1], id="none-id"),
]


@pytest.mark.parametrize("cls, rule_id, description, detector", RULES)
@pytest.mark.parametrize("report_ids, finding_ids, kept", FILTER_CASES)
def test_filters_findings_listed_in_report(impl, monkeypatch, evaluation, cls, rule_id, description,
                                           detector, report_ids, finding_ids, kept):
    cls = getattr(impl, cls.__name__)
    findings = [finding(i) for i in finding_ids]
    det = use_findings(monkeypatch, detector, iter(findings), module=impl)
    ctx = context(report_ids)
    result = cls().evaluate(ctx)
    assert det.calls == [((ctx.model,), {})]
    assert len(evaluation.calls) == 1
    args, kwargs = evaluation.calls[0]
    assert args == ()
    assert list(kwargs) == ["rule_id", "issues"]
    assert kwargs["rule_id"] == rule_id
    assert type(kwargs["issues"]) is list
    assert [id(f) for f in kwargs["issues"]] == [id(findings[i]) for i in kept]
    assert result.kwargs is kwargs


def test_equal_id_of_a_different_object_is_dropped(impl, monkeypatch, evaluation):
    listed = "id-" + "one"
    found = "".join(["id-", "one"])
    assert listed is not found
    use_findings(monkeypatch, "detect_reserved_region_violations", [finding(found)], module=impl)
    impl.ReservedRegionViolationRule().evaluate(context([listed]))
    assert evaluation.calls[0][1]["issues"] == []


def test_result_is_returned_unchanged(monkeypatch):
    use_findings(monkeypatch, "detect_suspicious_section_placement", [])
    sentinel = object()
    monkeypatch.setattr(m, "RuleEvaluation", lambda **kw: sentinel)
    assert m.UnexpectedSectionLocationRule().evaluate(context()) is sentinel


def test_issues_list_is_new_even_when_detector_returns_a_list(impl, monkeypatch, evaluation):
    findings = [finding("a")]
    use_findings(monkeypatch, "detect_reserved_region_violations", findings, module=impl)
    impl.ReservedRegionViolationRule().evaluate(context())
    issues = evaluation.calls[0][1]["issues"]
    assert issues == findings and issues is not findings


def test_detector_result_may_be_any_iterable(impl, monkeypatch, evaluation):
    findings = [finding("a"), finding("b")]
    use_findings(monkeypatch, "detect_reserved_region_violations", (f for f in findings), module=impl)
    ctx = context(["b"])
    ctx.report.issues = (f for f in ctx.report.issues)
    impl.ReservedRegionViolationRule().evaluate(ctx)
    assert evaluation.calls[0][1]["issues"] == [findings[0]]


# -- call forms and rule_id at call time ----------------------------------------

@pytest.mark.parametrize("cls", RULE_CLASSES)
def test_call_forms_agree(impl, monkeypatch, evaluation, cls):
    cls = getattr(impl, cls.__name__)
    for name in ("detect_reserved_region_violations", "detect_suspicious_section_placement"):
        use_findings(monkeypatch, name, [finding("n")], module=impl)
    rule, ctx = cls(), context()
    results = [
        rule.evaluate(ctx),
        rule.evaluate(context=ctx),
        cls.evaluate(rule, ctx),
        cls.evaluate(rule, context=ctx),
        cls.evaluate(self=rule, context=ctx),
        cls.evaluate(context=ctx, self=rule),
    ]
    assert all(r.kwargs["rule_id"] == cls.rule_id for r in results)
    assert all([f.id for f in r.kwargs["issues"]] == ["n"] for r in results)


def test_rule_id_read_from_self_at_call_time(impl, monkeypatch, evaluation):
    use_findings(monkeypatch, "detect_reserved_region_violations", [], module=impl)

    class Custom(impl.ReservedRegionViolationRule):
        rule_id = "custom"

    rule = impl.ReservedRegionViolationRule()
    assert rule.evaluate(context()).kwargs["rule_id"] == "reserved_region_violation"
    rule.rule_id = "instance"
    assert rule.evaluate(context()).kwargs["rule_id"] == "instance"
    assert Custom().evaluate(context()).kwargs["rule_id"] == "custom"
    # Any object will do as self; the method only reads rule_id from it.
    anyself = NS(rule_id=42)
    assert impl.ReservedRegionViolationRule.evaluate(anyself, context()).kwargs["rule_id"] == 42


# -- late binding ---------------------------------------------------------------

@pytest.mark.parametrize("cls, rule_id, description, detector", RULES)
def test_detector_looked_up_at_call_time(impl, monkeypatch, evaluation, cls, rule_id, description,
                                         detector):
    cls = getattr(impl, cls.__name__)
    other = ({"detect_reserved_region_violations", "detect_suspicious_section_placement"}
             - {detector}).pop()
    mine = use_findings(monkeypatch, detector, [finding("mine")], module=impl)
    theirs = use_findings(monkeypatch, other, [finding("theirs")], module=impl)
    result = cls().evaluate(context())
    assert [f.id for f in result.kwargs["issues"]] == ["mine"]
    assert len(mine.calls) == 1 and theirs.calls == []
    monkeypatch.delattr(impl, detector)
    with pytest.raises(NameError, match=detector):
        cls().evaluate(context())


def test_rule_evaluation_looked_up_at_call_time(monkeypatch):
    use_findings(monkeypatch, "detect_reserved_region_violations", [])
    real = m.ReservedRegionViolationRule().evaluate(context())
    assert type(real) is base.RuleEvaluation
    assert real == base.RuleEvaluation(rule_id="reserved_region_violation", issues=[])
    monkeypatch.setattr(m, "RuleEvaluation", lambda **kw: ("swapped", kw))
    assert m.ReservedRegionViolationRule().evaluate(context())[0] == "swapped"
    monkeypatch.delattr(m, "RuleEvaluation")
    with pytest.raises(NameError, match="RuleEvaluation"):
        m.ReservedRegionViolationRule().evaluate(context())


def test_rebinding_during_the_call_takes_effect_only_for_later_lookups(monkeypatch):
    # The detector rebinds RuleEvaluation; the rule must use the new binding.
    def detector(model):
        monkeypatch.setattr(m, "RuleEvaluation", lambda **kw: "rebound")
        return []

    monkeypatch.setattr(m, "detect_reserved_region_violations", detector)
    assert m.ReservedRegionViolationRule().evaluate(context()) == "rebound"


# -- read order -----------------------------------------------------------------

def test_reads_and_calls_in_order(monkeypatch):
    log = []

    def issues():
        log.append("issues:start")
        yield Recorder(log, "issue0", id="a")
        yield Recorder(log, "issue1", id="b")
        log.append("issues:end")

    def findings():
        yield Recorder(log, "finding0", id="a")
        yield Recorder(log, "finding1", id="c")
        log.append("findings:end")

    def detector(model):
        log.append(f"detector({model})")
        return findings()

    def evaluation(**kw):
        log.append(f"RuleEvaluation({kw['rule_id']}, {[f._attrs['id'] for f in kw['issues']]})")
        return "done"

    monkeypatch.setattr(m, "detect_suspicious_section_placement", detector)
    monkeypatch.setattr(m, "RuleEvaluation", evaluation)
    report = Recorder(log, "report", issues=issues())
    ctx = Recorder(log, "context", report=report, model="model")
    rule = Recorder(log, "self", rule_id="rid")
    assert m.UnexpectedSectionLocationRule.evaluate(rule, ctx) == "done"
    assert dotted(log) == [
        "context.report", "report.issues", "issues:start", "issue0.id", "issue1.id", "issues:end",
        "context.model", "detector(model)", "finding0.id", "finding1.id", "findings:end",
        "self.rule_id", "RuleEvaluation(rid, ['c'])",
    ]


# -- errors ---------------------------------------------------------------------

class Boom(Exception):
    pass


def raises_boom(*args, **kwargs):
    raise Boom


def broken_iter(n):
    for i in range(n):
        yield finding(f"f{i}")
    raise Boom


ERROR_CASES = [
    # context, detector result or callable, expected exception
    pytest.param(NS(model=None), [], AttributeError, id="context-without-report"),
    pytest.param(NS(report=NS(issues=[])), [], AttributeError, id="context-without-model"),
    pytest.param(NS(model=None, report=NS()), [], AttributeError, id="report-without-issues"),
    pytest.param(NS(model=None, report=NS(issues=[NS()])), [], AttributeError,
                 id="issue-without-id"),
    pytest.param(NS(model=None, report=NS(issues=5)), [], TypeError, id="issues-not-iterable"),
    pytest.param(NS(model=None, report=NS(issues=[finding([1])])), [], TypeError,
                 id="unhashable-report-id"),
    pytest.param(context(["a"]), [finding({"a": 1})], TypeError, id="unhashable-finding-id"),
    pytest.param(context(), [NS()], AttributeError, id="finding-without-id"),
    pytest.param(context(), 7, TypeError, id="detector-result-not-iterable"),
    pytest.param(context(), raises_boom, Boom, id="detector-raises"),
    pytest.param(context(), lambda model: broken_iter(2), Boom, id="detector-result-raises"),
]


@pytest.mark.parametrize("ctx, found, exc", ERROR_CASES)
def test_errors_propagate_and_nothing_is_returned(impl, monkeypatch, evaluation, ctx, found, exc):
    det = found if callable(found) else (lambda model: found)
    monkeypatch.setattr(impl, "detect_reserved_region_violations", det)
    with pytest.raises(exc):
        impl.ReservedRegionViolationRule().evaluate(ctx)
    assert evaluation.calls == []


def test_errors_from_rule_evaluation_and_rule_id_propagate(monkeypatch):
    use_findings(monkeypatch, "detect_reserved_region_violations", [])
    with pytest.raises(AttributeError, match="rule_id"):
        m.ReservedRegionViolationRule.evaluate(NS(), context())
    monkeypatch.setattr(m, "RuleEvaluation", raises_boom)
    with pytest.raises(Boom):
        m.ReservedRegionViolationRule().evaluate(context())


@pytest.mark.parametrize("call", [
    pytest.param(lambda r, c: r.evaluate(), id="missing-context"),
    pytest.param(lambda r, c: type(r).evaluate(), id="missing-both"),
    pytest.param(lambda r, c: type(r).evaluate(context=c), id="missing-self"),
    pytest.param(lambda r, c: r.evaluate(c, c), id="surplus-positional"),
    pytest.param(lambda r, c: r.evaluate(c, model=c), id="unknown-keyword"),
    pytest.param(lambda r, c: r.evaluate(c, context=c), id="duplicate-context"),
    pytest.param(lambda r, c: r.evaluate(context=c, self=r), id="duplicate-self"),
])
@pytest.mark.parametrize("cls", RULE_CLASSES)
def test_argument_errors(impl, monkeypatch, evaluation, cls, call):
    cls = getattr(impl, cls.__name__)
    det = CallRecorder(result=[])
    monkeypatch.setattr(impl, "detect_reserved_region_violations", det)
    monkeypatch.setattr(impl, "detect_suspicious_section_placement", det)
    with pytest.raises(TypeError, match=rf"{cls.__name__}\.evaluate\(\)"):
        call(cls(), context())
    assert det.calls == [] and evaluation.calls == []


# -- with the host's own detectors ----------------------------------------------

def build_model():
    regions = [MemoryRegion("FLASH", MemoryRegionCategory.FLASH),
               MemoryRegion("RAM", MemoryRegionCategory.RAM),
               MemoryRegion("BOOT", MemoryRegionCategory.RESERVED)]
    sections = [SectionPlacement(".text", 100, "FLASH", "FLASH"),
                SectionPlacement(".boot_patch", 16, "BOOT", "BOOT"),
                SectionPlacement(".cfg", 8, "BOOT", "RAM"),
                SectionPlacement(".data", 32, "FLASH", "FLASH"),
                SectionPlacement(".ovl", 4, "FLASH", "OVERLAY")]
    return NS(memory_regions=regions, sections=sections)


def host_report(issues):
    return AnalysisReport(metadata=ReportMetadata(None, None, "1", "1", "t"),
                          summary=ReportSummary(0, 0), issues=issues)


def test_with_host_detectors_and_types():
    model = build_model()
    listed = Issue("reserved_region_violation:.cfg:BOOT", Severity.ERROR,
                   IssueCategory.RESERVED_REGION, "t", "d")
    ctx = base.RuleContext(model=model, report=host_report([listed]))

    reserved = m.ReservedRegionViolationRule().evaluate(ctx)
    assert type(reserved) is base.RuleEvaluation
    assert reserved.rule_id == "reserved_region_violation"
    assert [i.id for i in reserved.issues] == ["reserved_region_violation:.boot_patch:BOOT"]

    suspicious = m.UnexpectedSectionLocationRule().evaluate(ctx)
    assert suspicious.rule_id == "unexpected_section_location"
    assert [i.id for i in suspicious.issues] == ["unexpected_section_location:.data",
                                                 "unmapped_region:.ovl"]


# -- the native id table against Python's set -------------------------------------------
#
# Exact str ids are kept natively; the first id of another type hands everything to a
# real set.  Each case runs with exact str ids, with str-subclass ids (the set from the
# start) and through the pure-Python model, and all must agree.

from hypothesis import given, settings, strategies as st  # noqa: E402

import reference.placement as model  # noqa: E402
from core_modules import native_and_model  # noqa: E402


class S(str):
    """Hashes and compares as str does, but is not an exact str."""


def run_rule(module, issues, findings, detector="detect_reserved_region_violations"):
    saved = (getattr(module, detector), module.RuleEvaluation)
    setattr(module, detector, lambda model_: findings())
    module.RuleEvaluation = lambda **kw: kw["issues"]
    try:
        ctx = NS(model=None, report=NS(issues=issues()))
        return "ok", module.ReservedRegionViolationRule().evaluate(ctx)
    except Exception as exc:  # noqa: BLE001 - the type is what is compared
        return "raised", type(exc)
    finally:
        setattr(module, detector, saved[0])
        module.RuleEvaluation = saved[1]


def as_subclass(value):
    return S(value) if type(value) is str else value


def assert_paths_agree(issue_ids, finding_ids, shape=list):
    issues = [finding(i) for i in issue_ids]
    findings = [finding(i) for i in finding_ids]
    sub_issues = [finding(as_subclass(i)) for i in issue_ids]
    sub_findings = [finding(as_subclass(i)) for i in finding_ids]
    native = run_rule(m, lambda: shape(issues), lambda: shape(findings))
    assert run_rule(model, lambda: shape(issues), lambda: shape(findings)) == native
    via_set = run_rule(m, lambda: shape(sub_issues), lambda: shape(sub_findings))
    if native[0] == "ok":
        # The same findings are kept, position for position.
        assert via_set[0] == "ok"
        assert [findings.index(f) for f in native[1]] == [sub_findings.index(f)
                                                          for f in via_set[1]]
    else:
        assert via_set == native
    return native


ID_TEXTS = ["", "a", "b", "finding:1", "finding:12", "x" * 18, "x" * 19, "y" * 40,
            "y" * 39 + "z", "\u00e9", "\u00e9t\u00e9", "\u2014", "\u2014" * 9, "\u2014" * 10,
            "\U0001f600", "\U0001f600" * 5, "\ud800", "a\x00", "a\x00\x00",
            "long id sharing its first bytes 1", "long id sharing its first bytes 2"]
text_ids = st.one_of(st.sampled_from(ID_TEXTS),
                     st.text(st.characters(exclude_categories=[]), max_size=25))
other_ids = st.sampled_from([0, 1, True, 1.0, -1, (1, "a"), frozenset({"a"}), None, S("a")])


@settings(max_examples=300, deadline=None)
@given(st.lists(text_ids, max_size=60), st.lists(text_ids, max_size=60),
       st.sampled_from([list, tuple, iter]))
def test_text_ids_agree_with_the_set(issue_ids, finding_ids, shape):
    assert_paths_agree(issue_ids, finding_ids + issue_ids[::3], shape)


@settings(max_examples=300, deadline=None)
@given(st.lists(st.one_of(text_ids, other_ids), max_size=40),
       st.lists(st.one_of(text_ids, other_ids, st.just({"a"}), st.just([1])), max_size=40),
       st.sampled_from([list, iter]))
def test_mixed_ids_agree_with_the_set(issue_ids, finding_ids, shape):
    assert_paths_agree(issue_ids, finding_ids + issue_ids[::2], shape)


@pytest.mark.parametrize("shape", [list, iter])
def test_many_ids(shape):
    issue_ids = [f"issue:{i % 3000}" for i in range(5000)]
    finding_ids = [f"issue:{i}" for i in range(0, 6000, 7)]
    status, kept = assert_paths_agree(issue_ids, finding_ids, shape)
    assert [f.id for f in kept] == [f"issue:{i}" for i in range(3003, 6000, 7)]


RUN = [f"id {i}" for i in range(50)]


@pytest.mark.parametrize("finding_ids", [
    pytest.param(RUN + [7] + RUN[::-1], id="other-type-after-a-run"),
    pytest.param(RUN[:3] + [S("id 1")] + RUN, id="str-subclass-early"),
    pytest.param(RUN + [S("id 40"), "id 2"] * 3, id="alternating-at-the-end"),
    pytest.param(RUN * 3, id="repeated-runs"),
])
def test_kept_order_around_the_hand_over_to_a_set(finding_ids):
    # Findings with exact-str ids are decided a few findings late; the kept
    # ones must still come out in order, also when an id of another type
    # makes the ids a set mid-way.
    issue_ids = RUN[::3]
    assert_paths_agree(issue_ids, finding_ids)
    issues = [finding(i) for i in issue_ids]
    findings = [finding(i) for i in finding_ids]
    status, kept = run_rule(m, lambda: issues, lambda: findings)
    listed = set(issue_ids)
    assert status == "ok"
    assert [id(f) for f in kept] == [id(f) for f in findings if f.id not in listed]


@pytest.mark.parametrize("pattern", ["s{:07d}", "a long identifier with number {:07d}",
                                     "\u2014{:07d}", "\U0001f600{:07d}"])
def test_many_ids_of_one_shape(pattern):
    # Ids of equal length and kind, and (for the long ones) equal first bytes: with so
    # many of them, short hash tags coincide and the texts themselves must decide.
    listed = {pattern.format(i) for i in range(0, 120_000, 2)}
    ctx = NS(model=None, report=NS(issues=[finding(i) for i in sorted(listed)]))
    found = [finding(pattern.format(i)) for i in range(0, 120_000, 3)]
    saved = m.detect_reserved_region_violations, m.RuleEvaluation
    try:
        m.detect_reserved_region_violations = lambda model_: found
        m.RuleEvaluation = lambda **kw: kw["issues"]
        kept = m.ReservedRegionViolationRule().evaluate(ctx)
    finally:
        m.detect_reserved_region_violations, m.RuleEvaluation = saved
    assert kept == [f for f in found if f.id not in listed]


def test_hashing_of_other_ids_happens_in_order():
    log = []

    class Loud:
        def __init__(self, label):
            self.label = label

        def __hash__(self):
            log.append(f"hash {self.label}")
            return hash(self.label)

        def __eq__(self, other):
            log.append(f"eq {self.label}")
            return isinstance(other, Loud) and other.label == self.label

    def make():
        issues = [Recorder(log, "i0", id="a"), Recorder(log, "i1", id="b"),
                  Recorder(log, "i2", id=Loud("c")), Recorder(log, "i3", id="d")]
        findings = [Recorder(log, "f0", id="b"), Recorder(log, "f1", id="x"),
                    Recorder(log, "f2", id=Loud("c")), Recorder(log, "f3", id=Loud("e")),
                    Recorder(log, "f4", id="d")]
        return (lambda: issues), (lambda: findings)

    logs = []
    for module in (m, model):
        log.clear()
        status, kept = run_rule(module, *make())
        logs.append((dotted(log), [getattr(f._attrs["id"], "label", f._attrs["id"]) for f in kept]))
    assert logs[0] == logs[1]
    assert logs[0][0][:4] == ["i0.id", "i1.id", "i2.id", "hash c"]
    assert logs[0][1] == ["x", "e"]


def test_lists_mutated_while_read_are_walked_like_python():
    def make():
        issues, findings = [], []

        class Grows:
            """Reading its id changes both lists."""

            def __init__(self, id_, action):
                self._id, self.action = id_, action

            @property
            def id(self):
                action, self.action = self.action, lambda i, f: None
                action(issues, findings)
                return self._id

        issues += [finding("a"), Grows("b", lambda i, f: i.append(finding("late"))),
                   Grows("c", lambda i, f: i.pop(0))]
        findings += [finding("late"), Grows("x", lambda i, f: f.append(finding("a"))),
                     Grows("y", lambda i, f: f.insert(0, finding("z"))),
                     Grows("w", lambda i, f: f.pop())]
        return (lambda: issues), (lambda: findings)

    native = run_rule(m, *make())
    assert native[0] == "ok"
    assert [f.id if type(f) is NS else f._id for f in native[1]] == \
        [f.id if type(f) is NS else f._id for f in run_rule(model, *make())[1]]


# -- memory ---------------------------------------------------------------------

def traced_growth(fn, rounds=4000):
    return leakcheck.traced_growth(lambda i: fn(), rounds)


SCENARIOS = [
    # detector result factory, report ids, expected exception (None: success)
    pytest.param(lambda: [finding(f"f{i}") for i in range(6)], ["f1", "f3"], None, id="ok"),
    pytest.param(lambda: broken_iter(3), ["f1"], Boom, id="detector-result-raises"),
    pytest.param(lambda: broken_iter(100), [f"f{i}" for i in range(0, 100, 3)], Boom,
                 id="raises-with-many-undecided"),
    pytest.param(lambda: [finding(f"f{i}") for i in range(50)] + [finding([1])],
                 [f"f{i}" for i in range(0, 100, 3)], TypeError, id="unhashable-after-many"),
    pytest.param(lambda: [finding("a"), finding([1])], ["a"], TypeError, id="unhashable-id"),
    pytest.param(lambda: [finding("a")], [[1]], TypeError, id="unhashable-report-id"),
]


@pytest.mark.parametrize("make_findings, report_ids, exc", SCENARIOS)
def test_no_leak(monkeypatch, make_findings, report_ids, exc):
    monkeypatch.setattr(m, "detect_reserved_region_violations", lambda model: make_findings())
    rule = m.ReservedRegionViolationRule()

    def once():
        ctx = NS(model=object(), report=NS(issues=[finding(i) for i in report_ids]))
        if exc is None:
            rule.evaluate(ctx)
        else:
            with pytest.raises(exc):
                rule.evaluate(ctx)

    assert traced_growth(once) < 64 * 1024


def test_no_leak_on_argument_errors():
    rule = m.ReservedRegionViolationRule()

    def once():
        with pytest.raises(TypeError):
            rule.evaluate(context(), extra=1)

    assert traced_growth(once) < 64 * 1024


# ---------------------------------------------------------------------------
# Worked examples, on the native module and on the model alike



@pytest.mark.parametrize(
    "rule, detector",
    [("ReservedRegionViolationRule", "detect_reserved_region_violations"),
     ("UnexpectedSectionLocationRule", "detect_suspicious_section_placement")],
)
def test_worked_example_filters_known_ids(impl, monkeypatch, rule, detector):
    rule = getattr(impl, rule)
    findings = [NS(id="a"), NS(id="b"), NS(id="b"), NS(id="c")]
    seen = []
    monkeypatch.setattr(impl, detector, lambda model: seen.append(model) or iter(findings))
    context = NS(report=NS(issues=[NS(id="a"), NS(id="c")]), model="model")
    result = rule().evaluate(context)
    assert result.rule_id == rule.rule_id and result.issues == findings[1:3] and seen == ["model"]
    assert rule.evaluate(rule(), context=context).issues == findings[1:3]
    assert rule().evaluate(NS(report=NS(issues=[]), model=None)).issues == findings
    with pytest.raises(TypeError):
        rule().evaluate(NS(report=NS(issues=[NS(id=[])]), model=None))
