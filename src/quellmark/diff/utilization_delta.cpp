// quellmark.diff.utilization_delta: compares the per-region utilisation of a
// current and a baseline analysis payload through the diff model's generic
// numeric comparison.
//
// The function behaves like this Python code, read for read:
//
//   def utilization_delta(current_payload, baseline_payload):
//       current_summary = as_mapping(current_payload.get("summary"))
//       baseline_summary = as_mapping(baseline_payload.get("summary"))
//       current_util = as_mapping(current_summary.get("utilization_by_region"))
//       baseline_util = as_mapping(baseline_summary.get("utilization_by_region"))
//       current = {}
//       for name, value in current_util.items():
//           current[name] = float(extract_number(value, default=0.0))
//       baseline = ... the same over baseline_util ...
//       return compare_named_numeric_values(kind="region", current=current,
//                                           baseline=baseline)
//
// The diff model's names are looked up in the module namespace on every call,
// before the arguments of their call are evaluated, as Python does.

#include "capi/exact.hpp"
#include "capi/function.hpp"
#include "capi/module.hpp"
#include "capi/ops.hpp"

namespace {

using capi::ref;

// What the module keeps across calls.
struct cache {
  capi::name as_mapping{"as_mapping"};
  capi::name extract_number{"extract_number"};
  capi::name compare{"compare_named_numeric_values"};
  capi::name get{"get"};
  capi::name items{"items"};
  capi::name summary{"summary"};
  capi::name utilization_by_region{"utilization_by_region"};
  capi::name region{"region"};
  capi::kwnames<1> kw_default{"default"};
  capi::kwnames<3> kw_compare{"kind", "current", "baseline"};
  // The float 0.0 passed as `default`; one object, like a code constant.
  PyObject* zero = nullptr;
};
constinit cache cached;

// as_mapping(source.get(key))
ref mapping_at(PyObject* globals, PyObject* source, const capi::name& key) {
  ref as_mapping = capi::global(globals, cached.as_mapping);
  ref raw = capi::call_method(source, cached.get, key.get());
  return capi::call(as_mapping.get(), raw.get());
}

[[noreturn]] void raise_runtime(const char* message) {
  PyErr_SetString(PyExc_RuntimeError, message);
  capi::fail();
}

// for key, value in d.items(), for an exact dict, walked in place.  The
// checks and messages are those of the dict's own items iterator.
template <class Body>
void walk_dict(PyObject* d, Body&& body) {
  const Py_ssize_t used = PyDict_GET_SIZE(d);
  Py_ssize_t remaining = used;
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  for (;;) {
    if (PyDict_GET_SIZE(d) != used) raise_runtime("dictionary changed size during iteration");
    if (!PyDict_Next(d, &pos, &key, &value)) return;
    if (remaining == 0) raise_runtime("dictionary keys changed during iteration");
    --remaining;
    // The body runs host code that may change the dict: own both first.
    ref k = ref::borrow(key);
    ref v = ref::borrow(value);
    body(k.get(), v.get());
  }
}

// {name: float(extract_number(value, default=0.0)) for name, value in table.items()}
ref region_table(PyObject* globals, PyObject* table) {
  ref result = capi::check(PyDict_New());
  auto store = [&](PyObject* name, PyObject* raw) {
    ref extract_number = capi::global(globals, cached.extract_number);
    ref number = capi::call_kw(extract_number.get(), cached.kw_default, raw, cached.zero);
    ref value = capi::check(PyNumber_Float(number.get()));
    capi::check(PyDict_SetItem(result.get(), name, value.get()));
  };
  if (PyDict_CheckExact(table)) {
    // A plain dict's items() cannot be overridden, so walking it in place
    // is the same as iterating its items view.  Subclasses (OrderedDict,
    // say) keep their own items() and order, so they take the general path.
    walk_dict(table, store);
  } else {
    ref items = capi::call_method(table, cached.items);
    capi::for_each(items.get(), [&](PyObject* item) {
      auto [name, raw] = capi::unpack_pair(item);
      store(name.get(), raw.get());
    });
  }
  return result;
}

const capi::param params[] = {{"current_payload"}, {"baseline_payload"}};

ref utilization_delta(PyObject* globals, PyObject* const* args) {
  ref current_summary = mapping_at(globals, args[0], cached.summary);
  ref baseline_summary = mapping_at(globals, args[1], cached.summary);
  ref current_util = mapping_at(globals, current_summary.get(), cached.utilization_by_region);
  ref baseline_util = mapping_at(globals, baseline_summary.get(), cached.utilization_by_region);
  ref current = region_table(globals, current_util.get());
  ref baseline = region_table(globals, baseline_util.get());
  ref compare = capi::global(globals, cached.compare);
  return capi::call_kw(compare.get(), cached.kw_compare, cached.region.get(), current.get(),
                       baseline.get());
}

const capi::function_def def{"utilization_delta", nullptr, params, 2, utilization_delta};

void exec(PyObject* module) {
  capi::import_from(module, "collections.abc", {"Mapping"});
  capi::import_from(module, "quellmark.diff.model",
                    {"DiffEntry", "as_mapping", "compare_named_numeric_values", "extract_number"});
  if (cached.zero == nullptr) cached.zero = capi::check(PyFloat_FromDouble(0.0)).release();
  capi::add_function(module, def);
}

}  // namespace

QUELLMARK_MODULE(utilization_delta, exec)
