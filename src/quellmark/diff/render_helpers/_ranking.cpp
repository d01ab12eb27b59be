// quellmark.diff.render_helpers._ranking: the ranked lists of a comparison
// report -- largest growths, largest shrinkages, newly added large symbols.
//
// Each function behaves like this Python code, read for read (shown for
// rank_top_regressions; the others differ in the filter and the key):
//
//   def rank_top_regressions(entries, *, limit=10):
//       kept = [e for e in entries if float(e.delta) > 0]
//       ranked = sorted(kept, key=lambda e: (-float(e.delta), e.kind, e.name))
//       return [{"kind": e.kind, "name": e.name, "delta": e.delta,
//                "delta_pct": e.delta_pct, "status": e.status}
//               for e in ranked[:limit]]
//
// Attributes are read only where that code reads them, so a dropped entry is
// asked for nothing but what its filter needs.

#include "capi/function.hpp"
#include "capi/module.hpp"
#include "capi/ops.hpp"

namespace {

using capi::ref;

const capi::name n_kind{"kind"};
const capi::name n_name{"name"};
const capi::name n_delta{"delta"};
const capi::name n_delta_pct{"delta_pct"};
const capi::name n_status{"status"};
const capi::name n_current{"current"};
const capi::name n_size{"size"};
const capi::name n_min_size_bytes{"min_size_bytes"};
const capi::name n_symbol{"symbol"};
const capi::name n_added{"added"};
const capi::name n_sort{"sort"};
const capi::kwnames kw_key{"key"};

// for entry in entries: body(entry).  A plain list or tuple is walked by
// index (re-reading the length each step, as the list iterator does); any
// other object through its iterator.
template <class Body>
void walk(PyObject* entries, Body&& body) {
  if (PyList_CheckExact(entries)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries); ++i) {
      ref entry = ref::borrow(PyList_GET_ITEM(entries, i));  // host code may shrink the list
      body(entry.get());
    }
  } else if (PyTuple_CheckExact(entries)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(entries); ++i) {
      ref entry = ref::borrow(PyTuple_GET_ITEM(entries, i));
      body(entry.get());
    }
  } else {
    capi::for_each(entries, body);
  }
}

// float(entry.delta)
ref delta_of(PyObject* entry) {
  ref delta = capi::getattr(entry, n_delta);
  return capi::check(PyNumber_Float(delta.get()));
}

// (-float(e.delta), e.kind, e.name) or (float(e.delta), e.kind, e.name)
ref delta_key(PyObject* entry, bool negate) {
  ref value = delta_of(entry);
  if (negate) value = capi::check(PyFloat_FromDouble(-PyFloat_AS_DOUBLE(value.get())));
  ref kind = capi::getattr(entry, n_kind);
  ref name = capi::getattr(entry, n_name);
  return capi::check(PyTuple_Pack(3, value.get(), kind.get(), name.get()));
}

// (-int(e.current), e.name)
ref symbol_key(PyObject* entry) {
  ref current = capi::getattr(entry, n_current);
  ref size = capi::check(PyNumber_Long(current.get()));
  ref negated = capi::check(PyNumber_Negative(size.get()));
  ref name = capi::getattr(entry, n_name);
  return capi::check(PyTuple_Pack(2, negated.get(), name.get()));
}

PyObject* growth_key(PyObject*, PyObject* entry) {
  return capi::guard<PyObject*>(nullptr, [&] { return delta_key(entry, true).release(); });
}
PyObject* shrinkage_key(PyObject*, PyObject* entry) {
  return capi::guard<PyObject*>(nullptr, [&] { return delta_key(entry, false).release(); });
}
PyObject* size_key(PyObject*, PyObject* entry) {
  return capi::guard<PyObject*>(nullptr, [&] { return symbol_key(entry).release(); });
}

PyMethodDef growth_key_def{"growth_key", growth_key, METH_O, nullptr};
PyMethodDef shrinkage_key_def{"shrinkage_key", shrinkage_key, METH_O, nullptr};
PyMethodDef size_key_def{"size_key", size_key, METH_O, nullptr};

// list.sort(key=...) on our own list of kept entries.  Handing the key to the
// interpreter's sort keeps everything as sorted() does it: each key computed
// once, in kept order, before any comparison; the same comparisons between
// the key tuples (so unorderable kinds or names raise the sort's TypeError
// exactly when Python would); equal keys in input order.  A tie-breaking
// index in the key would add comparisons and change that.
void sort_by_key(PyObject* list, PyMethodDef* key_def) {
  ref key = capi::check(PyCFunction_New(key_def, nullptr));
  PyObject* argv[] = {nullptr, list, key.get()};
  capi::check(PyObject_VectorcallMethod(n_sort.get(), argv + 1,
                                        1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_key.get()));
}

void set_item(PyObject* dict, const capi::name& key, PyObject* value) {
  capi::check(PyDict_SetItem(dict, key.get(), value));
}

// [{"kind": ..., "status": ...} for e in ranked[:limit]]
ref project_changes(PyObject* ranked, PyObject* limit) {
  // The slice rule of ranked[:limit]: None, negative, __index__, and the
  // TypeError for anything else.
  ref bound = capi::check(PySlice_New(nullptr, limit, nullptr));
  Py_ssize_t start, stop, step;
  capi::check(PySlice_Unpack(bound.get(), &start, &stop, &step));
  const Py_ssize_t count = PySlice_AdjustIndices(PyList_GET_SIZE(ranked), &start, &stop, step);

  ref out = capi::check(PyList_New(0));
  for (Py_ssize_t i = start; i < start + count; ++i) {
    ref entry = ref::borrow(PyList_GET_ITEM(ranked, i));
    ref kind = capi::getattr(entry.get(), n_kind);
    ref name = capi::getattr(entry.get(), n_name);
    ref delta = capi::getattr(entry.get(), n_delta);
    ref delta_pct = capi::getattr(entry.get(), n_delta_pct);
    ref status = capi::getattr(entry.get(), n_status);
    ref record = capi::check(PyDict_New());
    set_item(record.get(), n_kind, kind.get());
    set_item(record.get(), n_name, name.get());
    set_item(record.get(), n_delta, delta.get());
    set_item(record.get(), n_delta_pct, delta_pct.get());
    set_item(record.get(), n_status, status.get());
    capi::check(PyList_Append(out.get(), record.get()));
  }
  return out;
}

// The growths (float(delta) > 0) or the shrinkages (< 0); NaN is neither.
ref rank_changes(PyObject* entries, PyObject* limit, bool growth) {
  ref kept = capi::check(PyList_New(0));
  walk(entries, [&](PyObject* entry) {
    const double delta = PyFloat_AS_DOUBLE(delta_of(entry).get());
    if (growth ? delta > 0.0 : delta < 0.0) capi::check(PyList_Append(kept.get(), entry));
  });
  sort_by_key(kept.get(), growth ? &growth_key_def : &shrinkage_key_def);
  return project_changes(kept.get(), limit);
}

const capi::param rank_params[] = {{"entries"}, {"limit", capi::param_kind::keyword_only}};

ref rank_top_regressions(PyObject*, PyObject* const* args) {
  return rank_changes(args[0], args[1], true);
}

ref rank_top_reductions(PyObject*, PyObject* const* args) {
  return rank_changes(args[0], args[1], false);
}

const capi::param added_params[] = {{"entries"},
                                    {"min_size_bytes", capi::param_kind::keyword_only}};

//   kept = [e for e in entries
//           if e.kind == "symbol" and e.status == "added"
//           and int(e.current) >= min_size_bytes]
//   ranked = sorted(kept, key=lambda e: (-int(e.current), e.name))
//   return [{"name": e.name, "size": int(e.current),
//            "min_size_bytes": min_size_bytes} for e in ranked]
ref added_large_symbols(PyObject*, PyObject* const* args) {
  PyObject* entries = args[0];
  PyObject* min_size_bytes = args[1];
  ref kept = capi::check(PyList_New(0));
  walk(entries, [&](PyObject* entry) {
    ref kind = capi::getattr(entry, n_kind);
    if (!capi::equal(kind.get(), n_symbol.get())) return;
    ref status = capi::getattr(entry, n_status);
    if (!capi::equal(status.get(), n_added.get())) return;
    ref current = capi::getattr(entry, n_current);
    ref size = capi::check(PyNumber_Long(current.get()));
    if (capi::check(PyObject_RichCompareBool(size.get(), min_size_bytes, Py_GE)) == 0) return;
    capi::check(PyList_Append(kept.get(), entry));
  });
  sort_by_key(kept.get(), &size_key_def);

  ref out = capi::check(PyList_New(0));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kept.get()); ++i) {
    ref entry = ref::borrow(PyList_GET_ITEM(kept.get(), i));
    ref name = capi::getattr(entry.get(), n_name);
    ref current = capi::getattr(entry.get(), n_current);
    ref size = capi::check(PyNumber_Long(current.get()));
    ref record = capi::check(PyDict_New());
    set_item(record.get(), n_name, name.get());
    set_item(record.get(), n_size, size.get());
    set_item(record.get(), n_min_size_bytes, min_size_bytes);
    capi::check(PyList_Append(out.get(), record.get()));
  }
  return out;
}

const capi::function_spec regressions_spec{"rank_top_regressions", nullptr, rank_params, 2,
                                           rank_top_regressions};
const capi::function_spec reductions_spec{"rank_top_reductions", nullptr, rank_params, 2,
                                          rank_top_reductions};
const capi::function_spec added_spec{"added_large_symbols", nullptr, added_params, 2,
                                     added_large_symbols};

void exec(PyObject* module) {
  capi::import_from(module, "quellmark.diff.model", {"DiffEntry"});
  ref default_limit = capi::check(PyLong_FromLong(10));
  ref default_min_size = capi::check(PyLong_FromLong(1024));
  capi::add_function(module, regressions_spec, {nullptr, default_limit.get()});
  capi::add_function(module, reductions_spec, {nullptr, default_limit.get()});
  capi::add_function(module, added_spec, {nullptr, default_min_size.get()});
}

}  // namespace

QUELLMARK_MODULE(_ranking, exec)
