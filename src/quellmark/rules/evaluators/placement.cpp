// quellmark.rules.evaluators.placement: the two placement rules.
//
// Each rule runs one host detector over the build model of a rule context and
// hands back its findings as a RuleEvaluation, minus every finding whose id the
// report already lists.  The classes are plain `type(...)` classes whose
// `evaluate` is a native function, so it binds as an ordinary method.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "capi/function.hpp"
#include "capi/module.hpp"
#include "capi/ops.hpp"

namespace {

using capi::ref;

const capi::name n_report{"report"};
const capi::name n_issues{"issues"};
const capi::name n_id{"id"};
const capi::name n_model{"model"};
const capi::name n_rule_id{"rule_id"};
const capi::name n_rule_evaluation{"RuleEvaluation"};
const capi::name n_detect_reserved{"detect_reserved_region_violations"};
const capi::name n_detect_suspicious{"detect_suspicious_section_placement"};

// The ids the report already lists, for `finding.id in existing_ids`.
//
// While every id is an exact str the ids are kept in a native hash table:
// two exact str are equal exactly when their kind, length and code units are,
// and neither hashing nor comparing them can run Python code.  The table is
// laid out for the cache (its misses would also push the host's objects out):
// a small array of 16-bit tags (15 bits of the hash; 0 marks a free place)
// decides most probes on its own, and beside it each place holds the id's
// text inline (or its start, for a long one), so a match rarely needs a look
// at the id object itself.
//
// The first id of any other type (while collecting, or as a finding's id)
// turns the ids into a real set, adding them in first-seen order: that is the
// very set the Python code builds (adding exact str runs no Python code, and
// an id equal to one already added leaves the set as it is), and from then on
// the set decides, through the `in` operator (a set-valued id is retried as a
// frozenset, as Python does).
class id_set {
 public:
  explicit id_set(Py_ssize_t expected) {
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(std::max<Py_ssize_t>(expected, 0)),
                                         max_ids);
    ids_.reserve(n);
    hashes_.reserve(n);
    std::size_t size = 16;
    while (8 * n > 7 * size) size *= 2;
    allocate(size);
  }

  // existing_ids.add(id).  An exact str is entered a few adds later, once
  // the memory of its place has been fetched: adding exact str has no visible
  // effect, and they are entered in the order they came.
  void add(ref id) {
    if (!set_ && PyUnicode_CheckExact(id.get()) && ids_.size() + queued_ < max_ids) {
      if (queued_ == queue_.size()) enter_queued(1);
      const Py_hash_t hash = text_hash(id.get());
      const std::size_t i = static_cast<std::size_t>(hash) & (tags_.size() - 1);
      __builtin_prefetch(&tags_[i], 1);
      __builtin_prefetch(&places_[i], 1);
      queue_[(first_ + queued_) % queue_.size()] = {std::move(id), hash};
      ++queued_;
      return;
    }
    to_set();
    capi::check(PySet_Add(set_.get(), id.get()));
  }

  // id in existing_ids
  bool contains(PyObject* id) {
    enter_queued(queued_);
    if (!set_ && PyUnicode_CheckExact(id)) return find(id, text_hash(id)).second;
    to_set();
    return capi::check(PySequence_Contains(set_.get(), id)) != 0;
  }

 private:
  static constexpr std::size_t inline_bytes = 18;
  static constexpr std::uint8_t long_text = 0xff;
  static constexpr std::size_t max_ids = 0xffffffff;

  // Meaningful only where the tag is set.
  struct place {
    std::uint32_t index;  // into ids_
    std::uint8_t kind;
    std::uint8_t bytes;  // size of the text, or long_text (then `text` is its start)
    char text[inline_bytes];
  };
  static_assert(sizeof(place) == 24);

  static std::uint16_t tag(Py_hash_t hash) {
    return static_cast<std::uint16_t>(0x8000 | (static_cast<std::uint64_t>(hash) >> 49));
  }

  static Py_hash_t text_hash(PyObject* s) {
    const Py_hash_t hash = PyObject_Hash(s);
    if (hash == -1) capi::fail();
    return hash;
  }

  static std::size_t text_size(PyObject* s) {
    return static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)) * PyUnicode_KIND(s);
  }

  void allocate(std::size_t size) {
    tags_.assign(size, 0);
    places_.reset(new place[size]);
  }

  // Where `s` is, or the free place where it would go, and whether it is there.
  std::pair<std::size_t, bool> find(PyObject* s, Py_hash_t hash) const {
    const std::size_t size = text_size(s);
    const unsigned kind = PyUnicode_KIND(s);
    const char* data = static_cast<const char*>(PyUnicode_DATA(s));
    const std::uint16_t t = tag(hash);
    const std::size_t mask = tags_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
      const std::uint16_t c = tags_[i];
      if (c == 0) return {i, false};
      if (c != t) continue;
      const place& e = places_[i];
      if (e.kind != kind) continue;
      if (size <= inline_bytes) {
        if (e.bytes == size && std::memcmp(e.text, data, size) == 0) return {i, true};
      } else if (e.bytes == long_text && std::memcmp(e.text, data, inline_bytes) == 0) {
        PyObject* other = ids_[e.index].get();
        if (text_size(other) == size && std::memcmp(PyUnicode_DATA(other), data, size) == 0) {
          return {i, true};
        }
      }
    }
  }

  // Enters the n oldest queued ids.
  void enter_queued(std::size_t n) {
    for (; n > 0; --n) {
      queued& q = queue_[first_];
      first_ = (first_ + 1) % queue_.size();
      --queued_;
      insert(std::move(q.id), q.hash);
    }
  }

  // Keeps a new distinct id; an equal one already kept leaves the table as it is.
  void insert(ref id, Py_hash_t hash) {
    PyObject* s = id.get();
    auto [i, found] = find(s, hash);
    if (found) return;
    if (8 * (ids_.size() + 1) > 7 * tags_.size()) {
      grow();
      i = free_place(hash);
    }
    const std::size_t size = text_size(s);
    place& e = places_[i];
    e.index = static_cast<std::uint32_t>(ids_.size());
    e.kind = static_cast<std::uint8_t>(PyUnicode_KIND(s));
    e.bytes = size <= inline_bytes ? static_cast<std::uint8_t>(size) : long_text;
    std::memcpy(e.text, PyUnicode_DATA(s), std::min(size, inline_bytes));
    tags_[i] = tag(hash);
    ids_.push_back(std::move(id));
    hashes_.push_back(hash);
  }

  std::size_t free_place(Py_hash_t hash) const {
    const std::size_t mask = tags_.size() - 1;
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    while (tags_[i] != 0) i = (i + 1) & mask;
    return i;
  }

  void grow() {
    std::vector<std::uint16_t> old_tags = std::move(tags_);
    std::unique_ptr<place[]> old_places = std::move(places_);
    allocate(old_tags.size() * 2);
    for (std::size_t j = 0; j < old_tags.size(); ++j) {
      if (old_tags[j] == 0) continue;
      const std::size_t i = free_place(hashes_[old_places[j].index]);
      places_[i] = old_places[j];
      tags_[i] = old_tags[j];
    }
  }

  void to_set() {
    if (set_) return;
    enter_queued(queued_);
    ref set = capi::check(PySet_New(nullptr));
    for (const ref& id : ids_) capi::check(PySet_Add(set.get(), id.get()));
    set_ = std::move(set);
    ids_.clear();
    hashes_.clear();
  }

  struct queued {
    ref id;
    Py_hash_t hash = 0;
  };
  std::array<queued, 8> queue_;  // exact str ids not entered yet, oldest at first_
  std::size_t first_ = 0;
  std::size_t queued_ = 0;

  std::vector<ref> ids_;           // the distinct ids, first-seen order
  std::vector<Py_hash_t> hashes_;  // their hashes, same order
  std::vector<std::uint16_t> tags_;
  std::unique_ptr<place[]> places_;
  ref set_;
};

// Reads follow the Python expression order: the ids the report lists first,
// then the detector (looked up anew) over the model, then the result type
// (looked up anew) and the rule's id.
ref evaluate_with(PyObject* globals, PyObject* self, PyObject* context,
                  const capi::name& detector_name) {
  std::optional<id_set> existing_ids;
  {
    ref report = capi::getattr(context, n_report);
    ref issues = capi::getattr(report.get(), n_issues);
    existing_ids.emplace(PyList_CheckExact(issues.get()) || PyTuple_CheckExact(issues.get())
                             ? Py_SIZE(issues.get())
                             : 0);
    capi::for_each(issues.get(),
                   [&](PyObject* issue) { existing_ids->add(capi::getattr(issue, n_id)); });
  }

  ref detector = capi::global(globals, detector_name);
  ref model = capi::getattr(context, n_model);
  ref findings = capi::call(detector.get(), model.get());

  ref kept = capi::check(PyList_New(0));
  capi::for_each(findings.get(), [&](PyObject* finding) {
    ref id = capi::getattr(finding, n_id);
    if (!existing_ids->contains(id.get())) capi::check(PyList_Append(kept.get(), finding));
  });

  static const capi::kwnames result_kw{"rule_id", "issues"};
  ref result_type = capi::global(globals, n_rule_evaluation);
  ref rule_id = capi::getattr(self, n_rule_id);
  return capi::call_kw(result_type.get(), result_kw, rule_id.get(), kept.get());
}

ref reserved_evaluate(PyObject* globals, PyObject* const* args) {
  return evaluate_with(globals, args[0], args[1], n_detect_reserved);
}

ref suspicious_evaluate(PyObject* globals, PyObject* const* args) {
  return evaluate_with(globals, args[0], args[1], n_detect_suspicious);
}

const capi::param evaluate_params[] = {{"self"}, {"context"}};

const capi::function_spec reserved_evaluate_spec{
    "evaluate", "ReservedRegionViolationRule.evaluate", evaluate_params, 2, reserved_evaluate};
const capi::function_spec suspicious_evaluate_spec{
    "evaluate", "UnexpectedSectionLocationRule.evaluate", evaluate_params, 2,
    suspicious_evaluate};

// The module dict's current value of an imported name (bound by the imports).
ref imported(PyObject* module, const char* attr) {
  return capi::check(PyObject_GetAttrString(module, attr));
}

// type(class_name, (object,), {...}) with the same namespace a class
// statement would give: __module__, __qualname__, the two attributes, evaluate.
void define_rule(PyObject* module, const char* class_name, const char* rule_id,
                 const char* description, const capi::function_spec& evaluate_spec) {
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
  ref evaluate = capi::make_function(module, evaluate_spec, {}, annotations.get());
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
              "Detects placements in reserved memory regions.", reserved_evaluate_spec);
  define_rule(module, "UnexpectedSectionLocationRule", "unexpected_section_location",
              "Detects suspicious section locations and unmapped regions.",
              suspicious_evaluate_spec);
}

}  // namespace

QUELLMARK_MODULE(placement, exec_placement)
