// quellmark.rules.evaluators.placement: the two placement rules.
//
// Each rule runs one host detector over the build model of a rule context and
// hands back its findings as a RuleEvaluation, minus every finding whose id the
// report already lists.  The classes are plain `type(...)` classes whose
// `evaluate` is a native function, so it binds as an ordinary method.
#include "capi/exact.hpp"
#include "capi/function.hpp"
#include "capi/module.hpp"
#include "capi/ops.hpp"

namespace {

using capi::ref;

// What the module keeps across calls.
struct cache {
  capi::name report{"report"};
  capi::name issues{"issues"};
  capi::name id{"id"};
  capi::name model{"model"};
  capi::name rule_id{"rule_id"};
  capi::name rule_evaluation{"RuleEvaluation"};
  capi::name detect_reserved{"detect_reserved_region_violations"};
  capi::name detect_suspicious{"detect_suspicious_section_placement"};
  capi::kwnames<2> result_kw{"rule_id", "issues"};
};
constinit cache cached;

// Reads follow the Python expression order: the ids the report lists first,
// then the detector (looked up anew) over the model, then the result type
// (looked up anew) and the rule's id.
ref evaluate_with(PyObject* globals, PyObject* self, PyObject* context,
                  const capi::name& detector_name) {
  // existing_ids = {issue.id for issue in context.report.issues}
  ref existing_ids = capi::check(PySet_New(nullptr));
  {
    ref report = capi::getattr(context, cached.report);
    ref issues = capi::getattr(report.get(), cached.issues);
    capi::for_each(issues.get(), [&](PyObject* issue) {
      ref id = capi::getattr(issue, cached.id);
      capi::check(PySet_Add(existing_ids.get(), id.get()));
    });
  }

  ref detector = capi::global(globals, detector_name);
  ref model = capi::getattr(context, cached.model);
  ref findings = capi::call(detector.get(), model.get());

  // [finding for finding in findings if finding.id not in existing_ids]; the
  // `in` operator (not PySet_Contains) so that a set id is looked up as a
  // frozenset, as Python does.
  ref kept = capi::check(PyList_New(0));
  capi::for_each(findings.get(), [&](PyObject* finding) {
    ref id = capi::getattr(finding, cached.id);
    if (!capi::check(PySequence_Contains(existing_ids.get(), id.get()))) {
      capi::check(PyList_Append(kept.get(), finding));
    }
  });

  ref result_type = capi::global(globals, cached.rule_evaluation);
  ref rule_id = capi::getattr(self, cached.rule_id);
  return capi::call_kw(result_type.get(), cached.result_kw, rule_id.get(), kept.get());
}

ref reserved_evaluate(PyObject* globals, PyObject* const* args) {
  return evaluate_with(globals, args[0], args[1], cached.detect_reserved);
}

ref suspicious_evaluate(PyObject* globals, PyObject* const* args) {
  return evaluate_with(globals, args[0], args[1], cached.detect_suspicious);
}

const capi::param evaluate_params[] = {{"self"}, {"context"}};

const capi::function_def reserved_evaluate_def{
    "evaluate", "ReservedRegionViolationRule.evaluate", evaluate_params, 2, reserved_evaluate};
const capi::function_def suspicious_evaluate_def{
    "evaluate", "UnexpectedSectionLocationRule.evaluate", evaluate_params, 2,
    suspicious_evaluate};

// The module dict's current value of an imported name (bound by the imports).
ref imported(PyObject* module, const char* attr) {
  return capi::check(PyObject_GetAttrString(module, attr));
}

// type(class_name, (object,), {...}) with the same namespace a class
// statement would give: __module__, __qualname__, the two attributes, evaluate.
void define_rule(PyObject* module, const char* class_name, const char* rule_id,
                 const char* description, const capi::function_def& evaluate_def) {
  // Each method gets its own annotations dict, as each `def` would.
  ref annotations = capi::check(PyDict_New());
  ref context_type = imported(module, "RuleContext");
  ref result_type = imported(module, "RuleEvaluation");
  capi::check(PyDict_SetItemString(annotations.get(), "context", context_type.get()));
  capi::check(PyDict_SetItemString(annotations.get(), "return", result_type.get()));

  ref ns = capi::check(PyDict_New());
  ref module_name = capi::check(PyModule_GetNameObject(module));
  ref qualname = capi::check(PyUnicode_FromString(class_name));
  ref id_text = capi::check(PyUnicode_FromString(rule_id));
  ref description_text = capi::check(PyUnicode_FromString(description));
  ref evaluate = capi::make_function(module, evaluate_def, {}, annotations.get());
  capi::check(PyDict_SetItemString(ns.get(), "__module__", module_name.get()));
  capi::check(PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()));
  capi::check(PyDict_SetItemString(ns.get(), "rule_id", id_text.get()));
  capi::check(PyDict_SetItemString(ns.get(), "description", description_text.get()));
  capi::check(PyDict_SetItemString(ns.get(), "evaluate", evaluate.get()));

  ref bases = capi::check(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  ref cls = capi::call(reinterpret_cast<PyObject*>(&PyType_Type), qualname.get(), bases.get(),
                       ns.get());
  capi::bind(module, class_name, cls.get());
}

void exec_placement(PyObject* module) {
  capi::import_from(module, "quellmark.analysis.reserved_region_checks",
                    {"detect_reserved_region_violations", "detect_suspicious_section_placement"});
  capi::import_from(module, "quellmark.rules.base", {"RuleContext", "RuleEvaluation"});

  define_rule(module, "ReservedRegionViolationRule", "reserved_region_violation",
              "Detects placements in reserved memory regions.", reserved_evaluate_def);
  define_rule(module, "UnexpectedSectionLocationRule", "unexpected_section_location",
              "Detects suspicious section locations and unmapped regions.",
              suspicious_evaluate_def);
}

}  // namespace

QUELLMARK_MODULE(placement, exec_placement)
