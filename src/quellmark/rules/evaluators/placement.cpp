// quellmark.rules.evaluators.placement: the two placement rules.
//
// Each rule runs one host detector over the build model of a rule context and
// hands back its findings as a RuleEvaluation, minus every finding whose id the
// report already lists.  The classes are plain `type(...)` classes whose
// `evaluate` is a native function, so it binds as an ordinary method.
#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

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

// The ids the report already lists, for `finding.id in existing_ids`.
//
// While every id is an exact str the ids live in a native hash table: two
// exact str are equal exactly when their kind, length and code units are, and
// neither hashing nor comparing them runs Python code, so no one can tell when
// a membership test happens.  That freedom is where the speed comes from: for
// a large report the table and the ids outgrow the caches, and a probe would
// wait for memory twice (its slot, then the listed id's text).  So each add
// and each probe is carried out a few ids after it was asked for, its memory
// fetched in the meantime, and the waits overlap.  Kept findings still come
// out in order.
//
// The first id of any other type (while collecting, or as a finding's id)
// turns the ids into a real set, adding them in first-seen order: that is the
// very set the Python code builds (adding an exact str runs no Python code,
// and an id equal to one already added leaves the set as it is), and from
// then on the set decides, through the `in` operator.
class id_set {
 public:
  explicit id_set(Py_ssize_t expected) {
    const auto n = static_cast<std::size_t>(std::max<Py_ssize_t>(expected, 0));
    ids_.reserve(n);
    std::size_t size = 16;
    while (2 * n > size) size *= 2;
    slots_.assign(size, slot{});
  }

  id_set(const id_set&) = delete;
  id_set& operator=(const id_set&) = delete;

  // existing_ids.add(id)
  void add(ref id) {
    if (set_ || !PyUnicode_CheckExact(id.get())) {
      to_set();
      capi::check(PySet_Add(set_.get(), id.get()));
      return;
    }
    const Py_hash_t hash = text_hash(id.get());
    __builtin_prefetch(&slots_[index(hash)]);
    if (adds_.full()) insert(adds_.pop());
    adds_.push({std::move(id), hash});
  }

  // if finding.id not in existing_ids: keep(finding), for every finding in
  // order; keep() runs no Python code.
  template <class Keep>
  void filter(PyObject* finding, ref id, Keep&& keep) {
    if (set_ || !PyUnicode_CheckExact(id.get())) {
      finish(keep);
      to_set();
      const int in = capi::check(PySequence_Contains(set_.get(), id.get()));
      if (!in) keep(finding);
      return;
    }
    flush_adds();
    const Py_hash_t hash = text_hash(id.get());
    const std::size_t at = index(hash);
    __builtin_prefetch(&slots_[at]);
    if (probes_.full()) retire(probes_.pop(), keep);
    probes_.push({ref::borrow(finding), std::move(id), hash, at, nullptr});
    // The probe pushed half a queue ago has its slot by now: find the
    // candidate there and fetch its text for the compare at retirement.
    if (probes_.size() > lag) advance(probes_.at(probes_.size() - 1 - lag));
  }

  // Decides the probes still queued.
  template <class Keep>
  void finish(Keep&& keep) {
    while (!probes_.empty()) retire(probes_.pop(), keep);
  }

 private:
  struct slot {
    Py_hash_t hash = 0;
    PyObject* id = nullptr;  // owned by ids_
  };
  struct add_entry {
    ref id;
    Py_hash_t hash = 0;
  };
  struct probe {
    ref finding;
    ref id;
    Py_hash_t hash = 0;
    std::size_t at = 0;           // next slot to look at
    PyObject* candidate = nullptr;  // an id in slots_[at] with the same hash
  };
  static constexpr std::size_t depth = 16;
  static constexpr std::size_t lag = depth / 2;

  // A fixed ring, oldest first.
  template <class T>
  class ring {
   public:
    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == depth; }
    std::size_t size() const { return size_; }
    T& at(std::size_t i) { return items_[(first_ + i) % depth]; }
    void push(T item) { items_[(first_ + size_++) % depth] = std::move(item); }
    T pop() {
      T item = std::move(items_[first_]);
      first_ = (first_ + 1) % depth;
      --size_;
      return item;
    }

   private:
    std::array<T, depth> items_;
    std::size_t first_ = 0;
    std::size_t size_ = 0;
  };

  static Py_hash_t text_hash(PyObject* s) {
    const Py_hash_t hash = PyObject_Hash(s);
    if (hash == -1) capi::fail();
    return hash;
  }

  std::size_t index(Py_hash_t hash) const {
    return static_cast<std::size_t>(hash) & (slots_.size() - 1);
  }
  std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }

  // Walks p.at on to the first slot that is free or holds an id with p's
  // hash; prefetches that id.
  void advance(probe& p) {
    if (p.candidate != nullptr) return;
    for (;; p.at = next(p.at)) {
      const slot& s = slots_[p.at];
      if (s.id == nullptr) return;
      if (s.hash == p.hash) {
        p.candidate = s.id;
        // Its header and the text after it, without waiting for the header
        // to find the text.
        __builtin_prefetch(s.id);
        __builtin_prefetch(reinterpret_cast<const char*>(s.id) + 64);
        return;
      }
    }
  }

  template <class Keep>
  void retire(probe p, Keep&& keep) {
    for (;;) {
      advance(p);
      if (p.candidate == nullptr) break;
      if (capi::text_equal(p.candidate, p.id.get())) return;
      p.candidate = nullptr;
      p.at = next(p.at);
    }
    keep(p.finding.get());
  }

  // Keeps a new distinct id; an equal one already kept leaves the table as it is.
  void insert(add_entry e) {
    std::size_t i = index(e.hash);
    for (; slots_[i].id != nullptr; i = next(i)) {
      if (slots_[i].hash == e.hash && capi::text_equal(slots_[i].id, e.id.get())) return;
    }
    if (2 * (ids_.size() + 1) > slots_.size()) {
      grow();
      for (i = index(e.hash); slots_[i].id != nullptr;) i = next(i);
    }
    slots_[i] = {e.hash, e.id.get()};
    ids_.push_back(std::move(e.id));
  }

  void flush_adds() {
    while (!adds_.empty()) insert(adds_.pop());
  }

  void grow() {
    std::vector<slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const slot& s : old) {
      if (s.id == nullptr) continue;
      std::size_t i = index(s.hash);
      while (slots_[i].id != nullptr) i = next(i);
      slots_[i] = s;
    }
  }

  void to_set() {
    if (set_) return;
    flush_adds();
    ref set = capi::check(PySet_New(nullptr));
    for (const ref& id : ids_) capi::check(PySet_Add(set.get(), id.get()));
    set_ = std::move(set);
    std::vector<slot>().swap(slots_);
  }

  ring<add_entry> adds_;   // exact str ids not entered yet
  ring<probe> probes_;     // findings not decided yet
  std::vector<ref> ids_;   // the distinct ids, first-seen order
  std::vector<slot> slots_;
  ref set_;
};

// Reads follow the Python expression order: the ids the report lists first,
// then the detector (looked up anew) over the model, then the result type
// (looked up anew) and the rule's id.
ref evaluate_with(PyObject* globals, PyObject* self, PyObject* context,
                  const capi::name& detector_name) {
  std::optional<id_set> existing_ids;
  {
    ref report = capi::getattr(context, cached.report);
    ref issues = capi::getattr(report.get(), cached.issues);
    existing_ids.emplace(PyList_CheckExact(issues.get()) || PyTuple_CheckExact(issues.get())
                             ? Py_SIZE(issues.get())
                             : 0);
    capi::for_each(issues.get(),
                   [&](PyObject* issue) { existing_ids->add(capi::getattr(issue, cached.id)); });
  }

  ref detector = capi::global(globals, detector_name);
  ref model = capi::getattr(context, cached.model);
  ref findings = capi::call(detector.get(), model.get());

  ref kept = capi::check(PyList_New(0));
  const auto keep = [&](PyObject* finding) { capi::check(PyList_Append(kept.get(), finding)); };
  capi::for_each(findings.get(), [&](PyObject* finding) {
    existing_ids->filter(finding, capi::getattr(finding, cached.id), keep);
  });
  existing_ids->finish(keep);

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
