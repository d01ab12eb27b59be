// quellmark._symbol_loops: the report assembler's loops over every symbol of
// a build, done natively.  Each function does exactly what the Python it
// replaces does; where the inputs are not the plain built-in types the fast
// code assumes, the function says so (returns None) and the caller takes its
// Python path.
//
//   sum_sizes(symbols)
//       sizes = {}
//       for s in symbols:
//           name = s.name
//           sizes[name] = sizes.get(name, 0) + s.size
//
//   drop_equal(current, baseline)
//       ({k: v for k, v in current.items() if not (k in baseline and baseline[k] == v)},
//        {k: v for k, v in baseline.items() if not (k in current and current[k] == v)})
//       for dicts (a name whose value is the same on both sides is left out of both).
//
//   size_changes(current, baseline)
//       drop_equal(sum_sizes(current), sum_sizes(baseline)) in one pass over
//       each list, for symbols whose names are exact str and sizes exact int
//       (below 2^62); None, after reading as far as the first other one, for
//       anything else.
//
//   cost_totals(symbols, costs)
//       flash = ram = 0
//       for s in symbols:
//           cost = costs.get(s.section or "")
//           if cost is not None:
//               if cost[0]: flash += s.size
//               if cost[1]: ram += s.size
//       return flash, ram
//   with `costs` a dict of (counts towards flash, counts towards RAM) pairs of bools.
//
//   gather(symbols, groups, pending, costs)
//       sizes = {size for _, size in pending}
//       for s in symbols:
//           group = groups.get(s.archive or s.object_file or "unknown_object")
//           if group is not None:
//               group[0].append(s)
//               cost = costs.get(s.section or "")
//               if cost is not None:
//                   if cost[0]: group[1] += s.size
//                   if cost[1]: group[2] += s.size
//           size = s.size
//           if size in sizes:
//               candidates = pending.get((s.name, size))
//               if candidates is not None:
//                   candidates.append(s)
//   with `groups` a dict of [list, int, int] lists, `pending` a dict of
//   lists keyed by (name, size) pairs and `costs` as for cost_totals.
//
//   unknown_sections(symbols, known)
//       orphans = {}
//       for s in symbols:
//           section = s.section
//           if section is not None and section not in known:
//               orphans.setdefault(section, []).append(s)
//       return orphans
//   with `known` a set or frozenset.
//
//   compare_plain(kind, current, baseline, cls)
//       The body of the diff model's compare_named_numeric_values for exact
//       dicts of exact str keys and exact int (within 64 bits) or float
//       values, making each entry the way the frozen dataclass initialiser
//       does (object.__setattr__ per field); None for any other input.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "capi/exact.hpp"
#include "capi/function.hpp"
#include "capi/module.hpp"
#include "capi/ops.hpp"
#include "quellmark/record_maker.hpp"

namespace {

using capi::ref;
using quellmark_records::record_maker;

const capi::name n_name{"name"};
const capi::name n_size{"size"};
const capi::name n_section{"section"};
const capi::name n_object_file{"object_file"};
const capi::name n_archive{"archive"};
const capi::name n_get{"get"};

const capi::name n_kind{"kind"};
const capi::name n_status{"status"};
const capi::name n_current{"current"};
const capi::name n_baseline{"baseline"};
const capi::name n_delta{"delta"};
const capi::name n_delta_pct{"delta_pct"};
const capi::name s_added{"added"};
const capi::name s_removed{"removed"};
const capi::name s_changed{"changed"};
const capi::name s_unchanged{"unchanged"};

// -- sum_sizes ----------------------------------------------------------------

const capi::param sum_params[] = {{"symbols"}};

ref sum_sizes(PyObject*, PyObject* const* args) {
  ref sizes = capi::check(PyDict_New());
  ref zero = capi::check(PyLong_FromLong(0));
  capi::for_each(args[0], [&](PyObject* symbol) {
    ref name = capi::getattr(symbol, n_name);
    // sizes.get(name, 0) on our own dict (a key's __eq__ may run host code,
    // so the value found is owned at once).
    PyObject* found = capi::dict_item(sizes.get(), name.get());
    ref before = ref::borrow(found != nullptr ? found : zero.get());
    ref size = capi::getattr(symbol, n_size);
    ref total = capi::check(PyNumber_Add(before.get(), size.get()));
    capi::check(PyDict_SetItem(sizes.get(), name.get(), total.get()));
  });
  return sizes;
}

// -- drop_equal ---------------------------------------------------------------

// Exact str keys and exact int values: lookups and == run no host code.
bool str_to_int(PyObject* d) {
  if (!PyDict_CheckExact(d)) return false;
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(d, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key) || !PyLong_CheckExact(value)) return false;
  }
  return true;
}

ref without_equal(PyObject* mine, PyObject* theirs, bool plain) {
  ref out = capi::check(PyDict_New());
  if (plain) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(mine, &pos, &key, &value)) {
      PyObject* other = capi::dict_item(theirs, key);
      if (other != nullptr && capi::check(PyObject_RichCompareBool(other, value, Py_EQ)) == 1) continue;
      capi::check(PyDict_SetItem(out.get(), key, value));
    }
    return out;
  }
  // Walked over a snapshot of the items: comparisons may run host code.
  ref items = capi::check(PyDict_Items(mine));
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);  // the snapshot is ours alone
    ref key = ref::borrow(PyTuple_GET_ITEM(pair, 0));
    ref value = ref::borrow(PyTuple_GET_ITEM(pair, 1));
    PyObject* found = capi::dict_item(theirs, key.get());
    ref other = ref::borrow(found);
    if (other && capi::equal(other.get(), value.get())) continue;
    capi::check(PyDict_SetItem(out.get(), key.get(), value.get()));
  }
  return out;
}

const capi::param drop_params[] = {{"current"}, {"baseline"}};

ref drop_equal(PyObject*, PyObject* const* args) {
  for (int i = 0; i < 2; ++i) {
    if (!PyDict_Check(args[i])) {
      PyErr_SetString(PyExc_TypeError, "drop_equal() takes two dicts");
      capi::fail();
    }
  }
  const bool plain = str_to_int(args[0]) && str_to_int(args[1]);
  ref current = without_equal(args[0], args[1], plain);
  ref baseline = without_equal(args[1], args[0], plain);
  return capi::check(PyTuple_Pack(2, current.get(), baseline.get()));
}

// -- size_changes ---------------------------------------------------------------

// Per-name sums of both builds in one table keyed by the str (its cached
// hash, then identity or equal text).
class name_sums {
 public:
  struct entry {
    ref name;
    Py_hash_t hash = 0;
    long long sum[2] = {0, 0};
    bool seen[2] = {false, false};
  };

  name_sums() : index_(1024, -1) {}

  // Adds `size` to `name`'s sum on `side`; false when the sum would overflow.
  bool add(PyObject* name, Py_hash_t hash, long long size, int side) {
    const std::size_t mask = index_.size() - 1;
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    for (;; i = (i + 1) & mask) {
      const long long at = index_[i];
      if (at < 0) break;
      if (entries_[static_cast<std::size_t>(at)].hash == hash &&
          capi::text_equal(entries_[static_cast<std::size_t>(at)].name.get(), name)) {
        return bump(static_cast<std::size_t>(at), size, side);
      }
    }
    entries_.push_back(entry{ref::borrow(name), hash, {0, 0}, {false, false}});
    index_[i] = static_cast<long long>(entries_.size() - 1);
    const std::size_t at = entries_.size() - 1;
    if (entries_.size() * 2 > index_.size()) grow();
    return bump(at, size, side);
  }

  const std::vector<entry>& entries() const noexcept { return entries_; }
  // The entries in the order each side first named them.
  const std::vector<std::size_t>& order(int side) const noexcept { return order_[side]; }

 private:
  bool bump(std::size_t at, long long size, int side) {
    entry& e = entries_[at];
    if (!e.seen[side]) {
      e.seen[side] = true;
      order_[side].push_back(at);
    }
    return !__builtin_add_overflow(e.sum[side], size, &e.sum[side]);
  }

  void grow() {
    std::vector<long long> bigger(index_.size() * 2, -1);
    const std::size_t mask = bigger.size() - 1;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      std::size_t i = static_cast<std::size_t>(entries_[k].hash) & mask;
      while (bigger[i] >= 0) i = (i + 1) & mask;
      bigger[i] = static_cast<long long>(k);
    }
    index_.swap(bigger);
  }

  std::vector<long long> index_;  // a power of two in size, at most half full
  std::vector<entry> entries_;
  std::vector<std::size_t> order_[2];
};

const capi::param changes_params[] = {{"current"}, {"baseline"}};

ref size_changes(PyObject*, PyObject* const* args) {
  name_sums sums;
  bool plain = true;
  for (int side = 0; side < 2 && plain; ++side) {
    capi::for_each(args[side], [&](PyObject* symbol) {
      if (!plain) return;
      ref name = capi::getattr(symbol, n_name);
      ref size = capi::getattr(symbol, n_size);
      const auto small = capi::small_int(size.get());
      if (!PyUnicode_CheckExact(name.get()) || !small) {
        plain = false;
        return;
      }
      const long long value = *small;
      if (value < 0 || value >= (1LL << 62)) {
        plain = false;
        return;
      }
      const Py_hash_t hash = PyObject_Hash(name.get());  // an exact str: no host code
      if (hash == -1) capi::fail();
      if (!sums.add(name.get(), hash, value, side)) plain = false;
    });
  }
  if (!plain) return ref::borrow(Py_None);
  ref result[2] = {capi::check(PyDict_New()), capi::check(PyDict_New())};
  for (int side = 0; side < 2; ++side) {
    for (const std::size_t at : sums.order(side)) {
      const auto& e = sums.entries()[at];
      if (e.seen[0] && e.seen[1] && e.sum[0] == e.sum[1]) continue;
      ref total = capi::check(PyLong_FromLongLong(e.sum[side]));
      capi::check(PyDict_SetItem(result[side].get(), e.name.get(), total.get()));
    }
  }
  return capi::check(PyTuple_Pack(2, result[0].get(), result[1].get()));
}

// -- cost_totals ----------------------------------------------------------------

const capi::param cost_params[] = {{"symbols"}, {"costs"}};

ref cost_totals(PyObject*, PyObject* const* args) {
  PyObject* costs = args[1];
  if (!PyDict_CheckExact(costs)) {
    PyErr_SetString(PyExc_TypeError, "costs must be a dict");
    capi::fail();
  }
  ref empty = capi::check(PyUnicode_FromStringAndSize("", 0));
  ref flash = capi::check(PyLong_FromLong(0));
  ref ram = capi::check(PyLong_FromLong(0));
  capi::for_each(args[0], [&](PyObject* symbol) {
    ref section = capi::getattr(symbol, n_section);
    PyObject* key = capi::truth(section.get()) ? section.get() : empty.get();
    PyObject* found = capi::dict_item(costs, key);
    if (found == nullptr) return;
    ref cost = ref::borrow(found);
    if (!PyTuple_CheckExact(cost.get()) || PyTuple_GET_SIZE(cost.get()) != 2) {
      PyErr_SetString(PyExc_TypeError, "costs must map to pairs");
      capi::fail();
    }
    ref to_flash = ref::borrow(PyTuple_GET_ITEM(cost.get(), 0));
    ref to_ram = ref::borrow(PyTuple_GET_ITEM(cost.get(), 1));
    if (capi::truth(to_flash.get())) {
      ref size = capi::getattr(symbol, n_size);
      flash = capi::check(PyNumber_InPlaceAdd(flash.get(), size.get()));
    }
    if (capi::truth(to_ram.get())) {
      ref size = capi::getattr(symbol, n_size);
      ram = capi::check(PyNumber_InPlaceAdd(ram.get(), size.get()));
    }
  });
  return capi::check(PyTuple_Pack(2, flash.get(), ram.get()));
}

// -- gather -------------------------------------------------------------------

const capi::name n_unknown_object{"unknown_object"};

// `a or b` of two attribute values, as a condition's value.
ref either(ref a, PyObject* symbol, const capi::name& other) {
  if (capi::truth(a.get())) return a;
  return capi::getattr(symbol, other);
}

PyObject* list_item(PyObject* list, Py_ssize_t i, const char* what) {
  if (!PyList_CheckExact(list) || PyList_GET_SIZE(list) <= i) {
    PyErr_Format(PyExc_TypeError, "%s must be a list of at least %zd items", what, i + 1);
    capi::fail();
  }
  return PyList_GET_ITEM(list, i);
}

// group[i] += size
void add_into(PyObject* group, Py_ssize_t i, PyObject* size) {
  ref before = ref::borrow(list_item(group, i, "a group"));
  ref after = capi::check(PyNumber_InPlaceAdd(before.get(), size));
  // The group may have been changed by host code in the add: check again.
  list_item(group, i, "a group");
  capi::check(PyList_SetItem(group, i, after.release()));
}

const capi::param gather_params[] = {{"symbols"}, {"groups"}, {"pending"}, {"costs"}};

ref gather(PyObject*, PyObject* const* args) {
  PyObject* groups = args[1];
  PyObject* pending = args[2];
  PyObject* costs = args[3];
  if (!PyDict_CheckExact(groups) || !PyDict_CheckExact(pending) || !PyDict_CheckExact(costs)) {
    PyErr_SetString(PyExc_TypeError, "gather() takes dicts for groups, pending and costs");
    capi::fail();
  }
  ref sizes = capi::check(PySet_New(nullptr));
  {
    ref keys = capi::check(PyDict_Keys(pending));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
      PyObject* key = PyList_GET_ITEM(keys.get(), i);  // the snapshot is ours alone
      if (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 2) {
        PyErr_SetString(PyExc_TypeError, "pending must be keyed by (name, size) pairs");
        capi::fail();
      }
      capi::check(PySet_Add(sizes.get(), PyTuple_GET_ITEM(key, 1)));
    }
  }
  ref empty = capi::check(PyUnicode_FromStringAndSize("", 0));
  capi::for_each(args[0], [&](PyObject* symbol) {
    ref archive = capi::getattr(symbol, n_archive);
    ref contributor = either(std::move(archive), symbol, n_object_file);
    if (!capi::truth(contributor.get())) contributor = ref::borrow(n_unknown_object.get());
    PyObject* found = capi::dict_item(groups, contributor.get());
    if (found != nullptr) {
      ref group = ref::borrow(found);
      capi::check(PyList_Append(list_item(group.get(), 0, "a group"), symbol));
      ref section = capi::getattr(symbol, n_section);
      PyObject* key = capi::truth(section.get()) ? section.get() : empty.get();
      PyObject* cost_found = capi::dict_item(costs, key);
      if (cost_found != nullptr) {
        ref cost = ref::borrow(cost_found);
        if (!PyTuple_CheckExact(cost.get()) || PyTuple_GET_SIZE(cost.get()) != 2) {
          PyErr_SetString(PyExc_TypeError, "costs must map to pairs");
          capi::fail();
        }
        for (Py_ssize_t i = 0; i < 2; ++i) {
          ref counts = ref::borrow(PyTuple_GET_ITEM(cost.get(), i));
          if (capi::truth(counts.get())) {
            ref size = capi::getattr(symbol, n_size);
            add_into(group.get(), i + 1, size.get());
          }
        }
      }
    }
    ref size = capi::getattr(symbol, n_size);
    if (capi::check(PySet_Contains(sizes.get(), size.get()))) {
      ref name = capi::getattr(symbol, n_name);
      ref key = capi::check(PyTuple_Pack(2, name.get(), size.get()));
      PyObject* candidates = capi::dict_item(pending, key.get());
      if (candidates != nullptr) {
        ref owned = ref::borrow(candidates);
        if (!PyList_CheckExact(owned.get())) {
          PyErr_SetString(PyExc_TypeError, "pending must map to lists");
          capi::fail();
        }
        capi::check(PyList_Append(owned.get(), symbol));
      }
    }
  });
  return ref::borrow(Py_None);
}

// -- unknown_sections -----------------------------------------------------------

const capi::param unknown_params[] = {{"symbols"}, {"known"}};

ref unknown_sections(PyObject*, PyObject* const* args) {
  PyObject* known = args[1];
  if (!PyAnySet_Check(known)) {
    PyErr_SetString(PyExc_TypeError, "known must be a set");
    capi::fail();
  }
  ref orphans = capi::check(PyDict_New());
  capi::for_each(args[0], [&](PyObject* symbol) {
    ref section = capi::getattr(symbol, n_section);
    if (section.get() == Py_None || capi::check(PySet_Contains(known, section.get()))) return;
    PyObject* found = capi::dict_item(orphans.get(), section.get());
    ref members = ref::borrow(found);
    if (!members) {
      members = capi::check(PyList_New(0));
      capi::check(PyDict_SetItem(orphans.get(), section.get(), members.get()));
    }
    capi::check(PyList_Append(members.get(), symbol));
  });
  return orphans;
}

// -- compare_plain --------------------------------------------------------------

// An exact int within 64 bits or an exact float: arithmetic on these runs no
// host code and cannot overflow to an error in the steps below.
bool plain_number(PyObject* v) {
  if (PyFloat_CheckExact(v)) return true;
  return capi::small_int(v).has_value();
}

bool plain_table(PyObject* d) {
  if (!PyDict_CheckExact(d)) return false;
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(d, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key) || !plain_number(value)) return false;
  }
  return true;
}

const capi::param compare_params[] = {{"kind"}, {"current"}, {"baseline"}, {"cls"}};

ref compare_plain(PyObject*, PyObject* const* args) {
  PyObject* kind = args[0];
  PyObject* current = args[1];
  PyObject* baseline = args[2];
  if (!plain_table(current) || !plain_table(baseline)) return ref::borrow(Py_None);
  // sorted(set(current) | set(baseline)): the keys are distinct exact str,
  // so the order is the one the interpreter's sort gives.
  ref names = capi::check(PyList_New(0));
  {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(current, &pos, &key, &value)) capi::check(PyList_Append(names.get(), key));
    pos = 0;
    while (PyDict_Next(baseline, &pos, &key, &value)) {
      const int in_current = capi::check(PyDict_Contains(current, key));
      if (!in_current) capi::check(PyList_Append(names.get(), key));
    }
  }
  capi::check(PyList_Sort(names.get()));

  static const capi::name* const fields[] = {&n_kind, &n_name, &n_status, &n_current,
                                             &n_baseline, &n_delta, &n_delta_pct};
  const record_maker<7> maker(args[3], true, fields);
  ref zero = capi::check(PyLong_FromLong(0));
  ref hundred = capi::check(PyFloat_FromDouble(100.0));
  const Py_ssize_t n = PyList_GET_SIZE(names.get());
  ref entries = capi::check(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Owned: a collection (and so gc.callbacks) can run while entries are made.
    ref name_ref = ref::borrow(PyList_GET_ITEM(names.get(), i));
    PyObject* name = name_ref.get();
    PyObject* found = capi::dict_item(current, name);
    ref cur_ref = ref::borrow(found);
    found = capi::dict_item(baseline, name);
    ref base_ref = ref::borrow(found);
    PyObject* cur = cur_ref.get();
    PyObject* base = base_ref.get();
    ref delta;
    PyObject* status;
    if (base == nullptr) {
      status = s_added.get();
      delta = ref::borrow(cur);
    } else if (cur == nullptr) {
      status = s_removed.get();
      delta = capi::check(PyNumber_Negative(base));
    } else {
      delta = capi::check(PyNumber_Subtract(cur, base));
      status = capi::compare(delta.get(), zero.get(), Py_EQ) ? s_unchanged.get() : s_changed.get();
    }
    ref pct = ref::borrow(Py_None);
    if (base != nullptr && cur != nullptr && capi::truth(base) &&
        (!PyFloat_CheckExact(base) || std::isfinite(PyFloat_AS_DOUBLE(base)))) {
      ref ratio = capi::check(PyNumber_TrueDivide(delta.get(), base));
      pct = capi::check(PyNumber_Multiply(ratio.get(), hundred.get()));
    }
    PyObject* const argv[] = {kind, name, status, cur != nullptr ? cur : Py_None,
                              base != nullptr ? base : Py_None, delta.get(), pct.get()};
    PyList_SET_ITEM(entries.get(), i, maker.make(argv).release());
  }
  return entries;
}

const capi::function_def sum_def{"sum_sizes", nullptr, sum_params, 1, sum_sizes};
const capi::function_def compare_def{"compare_plain", nullptr, compare_params, 4, compare_plain};
const capi::function_def drop_def{"drop_equal", nullptr, drop_params, 2, drop_equal};
const capi::function_def cost_def{"cost_totals", nullptr, cost_params, 2, cost_totals};
const capi::function_def gather_def{"gather", nullptr, gather_params, 4, gather};
const capi::function_def unknown_def{"unknown_sections", nullptr, unknown_params, 2, unknown_sections};
const capi::function_def changes_def{"size_changes", nullptr, changes_params, 2, size_changes};

void exec(PyObject* module) {
  capi::add_function(module, sum_def);
  capi::add_function(module, compare_def);
  capi::add_function(module, drop_def);
  capi::add_function(module, cost_def);
  capi::add_function(module, gather_def);
  capi::add_function(module, changes_def);
  capi::add_function(module, unknown_def);
}

}  // namespace

QUELLMARK_MODULE(_symbol_loops, exec)
