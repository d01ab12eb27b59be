// Work on exact built-in types, done natively because the result is provably
// what the interpreter would give, and the few protocol steps every module
// repeats (slice bounds, pair unpacking, sorting on keys read beforehand).
//
// What "exact" buys: an exact str, int or dict has behaviour no host code can
// replace, so reading it natively runs no Python code and cannot fail.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "capi/ops.hpp"

namespace capi {

// a == b for two exact str.  A str is stored in the narrowest kind that holds
// its text, so equal texts have equal kinds and equal code units.
inline bool text_equal(PyObject* a, PyObject* b) noexcept {
  if (a == b) return true;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                     static_cast<std::size_t>(n) * PyUnicode_KIND(a)) == 0;
}

// The order of two exact str as str compares them (code points): negative,
// zero or positive.
inline int text_order(PyObject* a, PyObject* b) noexcept {
  if (a == b) return 0;
  if (PyUnicode_KIND(a) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND) {
    // One byte per code point: unsigned byte order is code-point order.
    const Py_ssize_t na = PyUnicode_GET_LENGTH(a);
    const Py_ssize_t nb = PyUnicode_GET_LENGTH(b);
    const int c = std::memcmp(PyUnicode_1BYTE_DATA(a), PyUnicode_1BYTE_DATA(b),
                              static_cast<std::size_t>(std::min(na, nb)));
    if (c != 0) return c;
    return na < nb ? -1 : (na > nb ? 1 : 0);
  }
  return PyUnicode_Compare(a, b);  // cannot fail for two str
}

// The value of v when it is an exact int that fits in a long long; nothing
// otherwise.  Never fails and runs no code.
inline std::optional<long long> small_int(PyObject* v) noexcept {
  if (!PyLong_CheckExact(v)) return std::nullopt;
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);  // cannot fail for an int
  if (overflow != 0) return std::nullopt;
  return n;
}

// d[key] from a dict's own table, borrowed; nullptr when absent.  The lookup
// hashes and compares the key (host code for a key of a host type); the
// value is valid only until host code next runs.
inline PyObject* dict_item(PyObject* dict, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr && PyErr_Occurred()) fail();
  return value;
}

// len(seq[:limit]) for a sequence of n items, with the slice rules a list
// applies to limit: None, an int, or an object with __index__ (which may run
// host code); TypeError for anything else.
inline Py_ssize_t head_length(PyObject* limit, Py_ssize_t n) {
  ref cut = check(PySlice_New(nullptr, limit, nullptr));
  Py_ssize_t start = 0;
  Py_ssize_t stop = 0;
  Py_ssize_t step = 0;
  check(PySlice_Unpack(cut.get(), &start, &stop, &step));
  return PySlice_AdjustIndices(n, &start, &stop, step);  // start is 0, step 1
}

// seq[:limit]
inline ref head(PyObject* seq, PyObject* limit) {
  ref cut = check(PySlice_New(nullptr, limit, nullptr));
  return check(PyObject_GetItem(seq, cut.get()));
}

// `first, second = pair`, with the interpreter's rules and messages.
inline std::pair<ref, ref> unpack_pair(PyObject* pair) {
  if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
    return {ref::borrow(PyTuple_GET_ITEM(pair, 0)), ref::borrow(PyTuple_GET_ITEM(pair, 1))};
  }
  ref it = ref::steal_nullable(PyObject_GetIter(pair));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(pair)->tp_iter == nullptr &&
        !PySequence_Check(pair)) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(pair)->tp_name);
    }
    fail();
  }
  ref values[2];
  for (int i = 0; i < 2; ++i) {
    values[i] = ref::steal_nullable(PyIter_Next(it.get()));
    if (!values[i]) {
      if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      }
      fail();
    }
  }
  ref surplus = ref::steal_nullable(PyIter_Next(it.get()));
  if (surplus) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    fail();
  }
  if (PyErr_Occurred()) fail();
  return {std::move(values[0]), std::move(values[1])};
}

namespace detail {
// The key function handed to list.sort: it ignores the item and returns the
// next key read beforehand.
inline PyObject* next_precomputed_key(PyObject* keys, PyObject* /*item*/) {
  PyObject* key = PyIter_Next(keys);
  if (key == nullptr && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "sort asked for more keys than it has items");
  }
  return key;
}
inline PyMethodDef precomputed_key_def = {"precomputed_key", next_precomputed_key, METH_O,
                                          nullptr};
}  // namespace detail

// list.sort(key=..., reverse=reverse) where item i's key is keys[i] (nullptr:
// no key function).  list.sort calls its key once per item, first to last,
// before it compares anything, so the interpreter's own stable sort compares
// exactly the keys a key function would have returned, with the same ties
// and the same exceptions.
inline void sort_list(PyObject* list, PyObject* keys, bool reverse) {
  static const name n_sort{"sort"};
  static const kwnames kw_key_reverse{"key", "reverse"};
  static const kwnames kw_reverse{"reverse"};
  PyObject* flag = reverse ? Py_True : Py_False;
  if (keys != nullptr) {
    ref it = check(PyObject_GetIter(keys));
    ref key = check(PyCFunction_New(&detail::precomputed_key_def, it.get()));
    PyObject* argv[] = {list, key.get(), flag};
    check(PyObject_VectorcallMethod(n_sort.get(), argv, 1, kw_key_reverse.get()));  // None
  } else {
    PyObject* argv[] = {list, flag};
    check(PyObject_VectorcallMethod(n_sort.get(), argv, 1, kw_reverse.get()));  // None
  }
}

}  // namespace capi
