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
//
// Speed.  The reads are required; the rest is made cheap without changing
// what can be observed:
// - conversions and comparisons of exact floats, ints and strs are done
//   natively (they run no host code and give the same values and errors);
// - every key is computed first, in kept order, as sorted() does; when all
//   keys are made of exact floats or ints and strs, they are ordered natively
//   with the input position as the last tie-break, which is exactly the
//   stable sort's order; otherwise the interpreter's own sort runs on the
//   very key tuples sorted() would compare;
// - the walks over large entry lists prefetch the objects they are about to
//   read (a hint to the memory system, nothing more).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "capi/exact.hpp"
#include "capi/function.hpp"
#include "capi/module.hpp"
#include "capi/ops.hpp"

namespace {

using capi::ref;

// What this module caches (see capi/module.hpp): interned names and texts,
// and the objects bound at load.
struct cache {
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
};
cache cached;

// Tells the memory system that `object` (a live object we hold) is about to
// be read: its header and the line before it, where the interpreter keeps an
// object's bookkeeping.  A prefetch changes nothing but timing.
inline void prefetch(PyObject* object) noexcept {
  __builtin_prefetch(object);
  __builtin_prefetch(reinterpret_cast<const char*>(object) - 32);
}
constexpr std::size_t prefetch_ahead = 8;

// ---- Exact built-ins, natively --------------------------------------------

// An exact str as a sort key.  When all its code points are below 256, its
// first eight, big-endian and zero-padded, also form a number: two such
// numbers that differ order their strs as str does (at the first differing
// byte either both strs have a code point, or the shorter one has ended and
// the other's is not 0), so most comparisons need not touch the strs.
struct text_key {
  PyObject* text;
  std::uint64_t prefix = 0;
  bool narrow = false;  // the prefix is valid
};

text_key text_key_of(PyObject* text) noexcept {
  text_key key{text};
  if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) {
    const Py_UCS1* data = PyUnicode_1BYTE_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < 8; ++i) key.prefix = (key.prefix << 8) | (i < length ? data[i] : 0);
    key.narrow = true;
  }
  return key;
}

int text_order(const text_key& a, const text_key& b) noexcept {
  if (a.narrow && b.narrow && a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
  return capi::text_order(a.text, b.text);
}

// `value == text` as a condition, for one of our interned texts: natively
// when value is an exact str (whose equality no one can override), else with
// value's own equality.
bool equals_text(PyObject* value, const capi::name& text) {
  if (PyUnicode_CheckExact(value)) return capi::text_equal(value, text.get());
  return capi::equal(value, text.get());
}

// float(x) as a C double.  An exact float is its own value; an exact int is
// converted by PyLong_AsDouble, which is what float() uses for it (so an int
// too large raises the same OverflowError); anything else goes through float().
double float_value(PyObject* x) {
  if (PyFloat_CheckExact(x)) return PyFloat_AS_DOUBLE(x);
  if (PyLong_CheckExact(x)) {
    const double value = PyLong_AsDouble(x);
    if (value == -1.0 && PyErr_Occurred()) capi::fail();
    return value;
  }
  ref f = capi::check(PyNumber_Float(x));
  return PyFloat_AS_DOUBLE(f.get());
}

// int(x): int() returns an exact int itself; anything else is converted.
ref int_value(PyObject* x) {
  if (PyLong_CheckExact(x)) return ref::borrow(x);
  return capi::check(PyNumber_Long(x));
}

bool exact_number(PyObject* x) noexcept { return PyFloat_CheckExact(x) || PyLong_CheckExact(x); }

// ---- Common steps ---------------------------------------------------------

// An entry the filter kept, and the value object the filter last read from
// it when that is an exact float or int: the key pass prefetches it, as it
// is most likely what the key's read returns.  Such objects are immutable and
// have no finalizer or weak references, so holding one a little longer
// changes nothing.
struct kept_entry {
  ref entry;
  ref hint;
};

void keep(std::vector<kept_entry>& kept, PyObject* entry, ref& value) {
  kept.push_back({ref::borrow(entry), exact_number(value.get()) ? std::move(value) : ref{}});
}

// Prefetches what the key pass will read from kept[i].
void prefetch_kept(const std::vector<kept_entry>& kept, std::size_t i) noexcept {
  if (i >= kept.size()) return;
  prefetch(kept[i].entry.get());
  if (kept[i].hint) __builtin_prefetch(kept[i].hint.get());
}

// The kept entries as a new list, sorted by the interpreter on keys[i] for
// entry i: the same comparisons between the same key tuples as sorted() with
// the key function makes (so unorderable kinds or names raise the sort's
// TypeError exactly when Python would), equal keys in input order.
ref sorted_by_keys(const std::vector<kept_entry>& kept, PyObject* keys) {
  ref list = capi::check(PyList_New(0));
  for (const kept_entry& k : kept) capi::check(PyList_Append(list.get(), k.entry.get()));
  capi::sort_list(list.get(), keys, false);
  return list;
}

void set_item(PyObject* dict, const capi::name& key, PyObject* value) {
  capi::check(PyDict_SetItem(dict, key.get(), value));
}

// ---- rank_top_regressions, rank_top_reductions ----------------------------

// The sort key of a kept entry: (-float(e.delta), e.kind, e.name) for the
// growths, (float(e.delta), e.kind, e.name) for the shrinkages.
struct change_key {
  double value;  // the first element
  ref number;    // the float object float() gave, unless it was made from the value alone
  ref kind;
  ref name;
  text_key order_name{nullptr};  // name as a native sort key, when it is an exact str
};

change_key change_key_of(PyObject* entry, bool negate) {
  change_key key;
  ref delta = capi::getattr(entry, cached.n_delta);
  if (PyFloat_CheckExact(delta.get())) {
    key.value = PyFloat_AS_DOUBLE(delta.get());
    key.number = std::move(delta);  // float() returns the float itself
  } else if (PyLong_CheckExact(delta.get())) {
    key.value = float_value(delta.get());  // float() makes a fresh float
  } else {
    key.number = capi::check(PyNumber_Float(delta.get()));
    key.value = PyFloat_AS_DOUBLE(key.number.get());
  }
  if (negate) key.value = -key.value;
  key.kind = capi::getattr(entry, cached.n_kind);
  key.name = capi::getattr(entry, cached.n_name);
  // Taken while the name is fresh in the cache.
  if (PyUnicode_CheckExact(key.name.get())) key.order_name = text_key_of(key.name.get());
  return key;
}

// The key tuple sorted() would compare.
ref change_key_tuple(const change_key& key, bool negate) {
  ref number = (negate || !key.number) ? capi::check(PyFloat_FromDouble(key.value))
                                       : key.number.copy();
  return capi::check(PyTuple_Pack(3, number.get(), key.kind.get(), key.name.get()));
}

// A key that orders natively: a first element that is not NaN (NaN compares
// in ways a native order cannot copy; the filter drops it, but a second read
// of delta may bring it), exact str kind and name.
bool orders_natively(const change_key& key) {
  return !std::isnan(key.value) && PyUnicode_CheckExact(key.kind.get()) &&
         PyUnicode_CheckExact(key.name.get());
}

struct change_order {
  double value;
  PyObject* kind;
  text_key name;
  std::size_t position;
};

// Tuple order on (value, kind, name), then the input position.
bool change_before(const change_order& a, const change_order& b) noexcept {
  if (a.value < b.value) return true;
  if (b.value < a.value) return false;
  if (const int c = capi::text_order(a.kind, b.kind); c != 0) return c < 0;
  if (const int c = text_order(a.name, b.name); c != 0) return c < 0;
  return a.position < b.position;
}

// {"kind": e.kind, "name": e.name, "delta": e.delta, "delta_pct": ..., "status": ...}
ref change_record(PyObject* entry) {
  ref kind = capi::getattr(entry, cached.n_kind);
  ref name = capi::getattr(entry, cached.n_name);
  ref delta = capi::getattr(entry, cached.n_delta);
  ref delta_pct = capi::getattr(entry, cached.n_delta_pct);
  ref status = capi::getattr(entry, cached.n_status);
  ref record = capi::check(PyDict_New());
  set_item(record.get(), cached.n_kind, kind.get());
  set_item(record.get(), cached.n_name, name.get());
  set_item(record.get(), cached.n_delta, delta.get());
  set_item(record.get(), cached.n_delta_pct, delta_pct.get());
  set_item(record.get(), cached.n_status, status.get());
  return record;
}

// [change_record(entry_at(i)) for i in range(count)], ending early where
// entry_at gives nullptr (a list that host code emptied meanwhile).
template <class EntryAt>
ref change_records(Py_ssize_t count, EntryAt&& entry_at) {
  ref out = capi::check(PyList_New(0));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* at = entry_at(i);
    if (at == nullptr) break;
    ref entry = ref::borrow(at);  // owned before the record's reads run host code
    ref record = change_record(entry.get());
    capi::check(PyList_Append(out.get(), record.get()));
  }
  return out;
}

// The growths (float(delta) > 0) or the shrinkages (< 0); NaN is neither.
ref rank_changes(PyObject* entries, PyObject* limit, bool growth) {
  std::vector<kept_entry> kept;
  capi::for_each(entries, [&](PyObject* entry) {
    ref delta = capi::getattr(entry, cached.n_delta);
    const double value = float_value(delta.get());
    if (growth ? value > 0.0 : value < 0.0) keep(kept, entry, delta);
  });

  std::vector<change_key> keys;
  keys.reserve(kept.size());
  bool native = true;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    prefetch_kept(kept, i + prefetch_ahead);
    keys.push_back(change_key_of(kept[i].entry.get(), growth));
    kept[i].hint.reset();
    native = native && orders_natively(keys.back());
  }
  const auto n = static_cast<Py_ssize_t>(kept.size());

  if (native) {
    // Nothing can observe the native order, so the bound of ranked[:limit]
    // may be taken before it, and only that many entries put in order.
    const Py_ssize_t count = capi::head_length(limit, n);
    std::vector<change_order> order;
    order.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      order.push_back({keys[i].value, keys[i].kind.get(), keys[i].order_name, i});
    }
    if (count > 0 && count < n / 8) {
      std::partial_sort(order.begin(), order.begin() + count, order.end(), change_before);
    } else if (count > 0) {
      std::sort(order.begin(), order.end(), change_before);
    }
    return change_records(count,
                          [&](Py_ssize_t i) { return kept[order[i].position].entry.get(); });
  }

  ref key_tuples = capi::check(PyList_New(0));
  for (const change_key& key : keys) {
    ref tuple = change_key_tuple(key, growth);
    capi::check(PyList_Append(key_tuples.get(), tuple.get()));
  }
  keys.clear();
  ref ranked = sorted_by_keys(kept, key_tuples.get());
  const Py_ssize_t count = capi::head_length(limit, n);
  // `ranked` is a list, which host code can reach and empty: its length is read at every step.
  return change_records(count, [&](Py_ssize_t i) -> PyObject* {
    return i < PyList_GET_SIZE(ranked.get()) ? PyList_GET_ITEM(ranked.get(), i) : nullptr;
  });
}

const capi::param rank_params[] = {{"entries"}, {"limit", capi::param_kind::keyword_only}};

ref rank_top_regressions(PyObject*, PyObject* const* args) {
  return rank_changes(args[0], args[1], true);
}

ref rank_top_reductions(PyObject*, PyObject* const* args) {
  return rank_changes(args[0], args[1], false);
}

// ---- added_large_symbols --------------------------------------------------

// `size >= min_size_bytes` for the int size: natively when the threshold is
// an exact int or float and the size an exact int that fits in a long long
// (int-float comparison is exact in Python, and a double holds every int up
// to 2**53 exactly), else with the host comparison.
class threshold {
 public:
  explicit threshold(PyObject* min_size_bytes) : object_(min_size_bytes) {
    if (const auto n = capi::small_int(min_size_bytes)) {
      int_ = *n;
      kind_ = kind::integer;
    } else if (PyFloat_CheckExact(min_size_bytes)) {
      kind_ = kind::real;
      real_ = PyFloat_AS_DOUBLE(min_size_bytes);
    }
  }

  bool reached_by(PyObject* size) const {
    const auto small = kind_ != kind::other ? capi::small_int(size) : std::nullopt;
    if (small) {
      const long long value = *small;
      if (kind_ == kind::integer) return value >= int_;
      constexpr long long exact = 1LL << 53;
      if (-exact <= value && value <= exact) return static_cast<double>(value) >= real_;
    }
    return capi::compare(size, object_, Py_GE);
  }

 private:
  enum class kind { integer, real, other };
  PyObject* object_;
  kind kind_ = kind::other;
  long long int_ = 0;
  double real_ = 0.0;
};

// The sort key of a kept symbol, (-int(e.current), e.name).
struct size_key {
  ref size;  // int(e.current)
  ref name;
  long long value = 0;
  bool small = false;  // size is an exact int held in `value`
  text_key order_name{nullptr};  // name as a native sort key, when it is an exact str
};

struct size_order {
  long long value;
  text_key name;
  std::size_t position;
};

// Largest size first, then name, then the input position.
bool size_before(const size_order& a, const size_order& b) noexcept {
  if (a.value != b.value) return a.value > b.value;
  if (const int c = text_order(a.name, b.name); c != 0) return c < 0;
  return a.position < b.position;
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
  const threshold at_least{min_size_bytes};
  std::vector<kept_entry> kept;
  capi::for_each(entries, [&](PyObject* entry) {
    ref kind = capi::getattr(entry, cached.n_kind);
    if (!equals_text(kind.get(), cached.n_symbol)) return;
    ref status = capi::getattr(entry, cached.n_status);
    if (!equals_text(status.get(), cached.n_added)) return;
    ref current = capi::getattr(entry, cached.n_current);
    ref size = int_value(current.get());
    if (at_least.reached_by(size.get())) keep(kept, entry, current);
  });

  std::vector<size_key> keys;
  keys.reserve(kept.size());
  bool native = true;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    prefetch_kept(kept, i + prefetch_ahead);
    size_key key;
    ref current = capi::getattr(kept[i].entry.get(), cached.n_current);
    key.size = int_value(current.get());
    key.name = capi::getattr(kept[i].entry.get(), cached.n_name);
    if (PyUnicode_CheckExact(key.name.get())) key.order_name = text_key_of(key.name.get());
    kept[i].hint.reset();
    const auto small = capi::small_int(key.size.get());
    key.small = small.has_value();
    key.value = small.value_or(0);
    native = native && key.small && PyUnicode_CheckExact(key.name.get());
    keys.push_back(std::move(key));
  }

  ref out = capi::check(PyList_New(0));
  auto append_record = [&](PyObject* borrowed) {
    ref entry = ref::borrow(borrowed);
    ref name = capi::getattr(entry.get(), cached.n_name);
    ref current = capi::getattr(entry.get(), cached.n_current);
    ref size = int_value(current.get());
    ref record = capi::check(PyDict_New());
    set_item(record.get(), cached.n_name, name.get());
    set_item(record.get(), cached.n_size, size.get());
    set_item(record.get(), cached.n_min_size_bytes, min_size_bytes);
    capi::check(PyList_Append(out.get(), record.get()));
  };

  if (native) {
    std::vector<size_order> order;
    order.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      order.push_back({keys[i].value, keys[i].order_name, i});
    }
    std::sort(order.begin(), order.end(), size_before);
    // The records are read in sorted order, all over memory: prefetch each
    // entry, and the name and size its reads most likely return (the key's,
    // exact strs and ints, held by `keys`).
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i + prefetch_ahead < order.size()) {
        const std::size_t ahead = order[i + prefetch_ahead].position;
        prefetch(kept[ahead].entry.get());
        __builtin_prefetch(keys[ahead].name.get());
        __builtin_prefetch(keys[ahead].size.get());
      }
      append_record(kept[order[i].position].entry.get());
    }
    return out;
  }

  ref key_tuples = capi::check(PyList_New(0));
  for (const size_key& key : keys) {
    ref negated = capi::check(PyNumber_Negative(key.size.get()));
    ref tuple = capi::check(PyTuple_Pack(2, negated.get(), key.name.get()));
    capi::check(PyList_Append(key_tuples.get(), tuple.get()));
  }
  keys.clear();
  ref ranked = sorted_by_keys(kept, key_tuples.get());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ranked.get()); ++i) {
    append_record(PyList_GET_ITEM(ranked.get(), i));
  }
  return out;
}

const capi::function_def regressions_def{"rank_top_regressions", nullptr, rank_params, 2,
                                           rank_top_regressions};
const capi::function_def reductions_def{"rank_top_reductions", nullptr, rank_params, 2,
                                          rank_top_reductions};
const capi::function_def added_def{"added_large_symbols", nullptr, added_params, 2,
                                     added_large_symbols};

void exec(PyObject* module) {
  capi::import_from(module, "quellmark.diff.model", {"DiffEntry"});
  ref default_limit = capi::check(PyLong_FromLong(10));
  ref default_min_size = capi::check(PyLong_FromLong(1024));
  capi::add_function(module, regressions_def, {nullptr, default_limit.get()});
  capi::add_function(module, reductions_def, {nullptr, default_limit.get()});
  capi::add_function(module, added_def, {nullptr, default_min_size.get()});
}

}  // namespace

QUELLMARK_MODULE(_ranking, exec)
