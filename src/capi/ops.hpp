// Python-level operations with checked results, in the terms Python code uses.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "capi/ref.hpp"

namespace capi {

// obj.<attr>
inline ref getattr(PyObject* obj, const name& attr) {
  return check(PyObject_GetAttr(obj, attr.get()));
}

// bool(obj)
inline bool truth(PyObject* obj) { return check(PyObject_IsTrue(obj)) != 0; }

// `a <op> b` used as a condition: the rich comparison as the operator runs it
// (no identity shortcut, unlike PyObject_RichCompareBool), then a truth test.
inline bool compare(PyObject* a, PyObject* b, int op) {
  ref result = check(PyObject_RichCompare(a, b, op));
  return truth(result.get());
}

// `a == b` used as a condition.
inline bool equal(PyObject* a, PyObject* b) { return compare(a, b, Py_EQ); }

// A name looked up the way a Python function finds a global at call time:
// the module namespace, then the builtins; NameError when neither has it.
ref global(PyObject* globals, const name& n);

// The same lookup, borrowed: valid only until host code next runs (which
// could rebind or delete the name); make it owned before that.
PyObject* global_borrowed(PyObject* globals, const name& n);

// A tuple of interned keyword names, created on first use.
template <std::size_t N>
class kwnames {
 public:
  template <class... S>
  constexpr explicit kwnames(S... names) noexcept : names_{names...} {}
  kwnames(const kwnames&) = delete;
  kwnames& operator=(const kwnames&) = delete;

  PyObject* get() const {
    if (tuple_ == nullptr) {
      ref t = check(PyTuple_New(N));
      for (std::size_t i = 0; i < N; ++i) {
        PyObject* s = PyUnicode_InternFromString(names_[i]);
        if (s == nullptr) fail();
        PyTuple_SET_ITEM(t.get(), i, s);
      }
      tuple_ = t.release();
    }
    return tuple_;
  }

 private:
  std::array<const char*, N> names_;
  mutable PyObject* tuple_ = nullptr;
};
template <class... S>
kwnames(S...) -> kwnames<sizeof...(S)>;

// f(*args)
template <class... A>
ref call(PyObject* f, A... args) {
  PyObject* argv[] = {nullptr, args...};
  return check(PyObject_Vectorcall(f, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr));
}

// f(*positional, **dict(zip(names, keyword_values))): the last len(names)
// arguments are the keyword values.
template <std::size_t N, class... A>
ref call_kw(PyObject* f, const kwnames<N>& names, A... args) {
  static_assert(sizeof...(A) >= N, "fewer values than keyword names");
  PyObject* argv[] = {nullptr, args...};
  return check(PyObject_Vectorcall(f, argv + 1,
                                   (sizeof...(A) - N) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   names.get()));
}

// obj.method(*args)
template <class... A>
ref call_method(PyObject* obj, const name& method, A... args) {
  PyObject* argv[] = {nullptr, obj, args...};
  return check(PyObject_VectorcallMethod(method.get(), argv + 1,
                                         (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                         nullptr));
}

// for item in iterable: body(item) -- the item is owned for the whole body.
template <class Body>
void for_each(PyObject* iterable, Body&& body) {
  // An exact list or tuple is walked by index, as its own iterator walks it
  // (the list's length is read again before each step, so a body that grows
  // or shrinks the list sees what a Python for-loop sees).
  if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
    ref sequence = ref::borrow(iterable);
    const bool list = PyList_CheckExact(iterable);
    for (Py_ssize_t i = 0; i < Py_SIZE(iterable); ++i) {
      ref item = ref::borrow(list ? PyList_GET_ITEM(iterable, i) : PyTuple_GET_ITEM(iterable, i));
      body(item.get());
    }
    return;
  }
  ref it = check(PyObject_GetIter(iterable));
  for (;;) {
    ref item = ref::steal_nullable(PyIter_Next(it.get()));
    if (!item) {
      if (PyErr_Occurred()) fail();
      return;
    }
    body(item.get());
  }
}

// list(iterable), held natively: host code that runs later (and can reach
// every list through the garbage collector) cannot empty or change it.
inline std::vector<ref> materialize(PyObject* iterable) {
  if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
    // What list() copies, without a list in between (no host code runs).
    std::vector<ref> items;
    items.reserve(static_cast<std::size_t>(Py_SIZE(iterable)));
    PyObject** data = PySequence_Fast_ITEMS(iterable);  // a list's or a tuple's items
    for (Py_ssize_t i = 0; i < Py_SIZE(iterable); ++i) items.push_back(ref::borrow(data[i]));
    return items;
  }
  ref list = check(PySequence_List(iterable));
  std::vector<ref> items;
  items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list.get())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    items.push_back(ref::borrow(PyList_GET_ITEM(list.get(), i)));  // no host code runs here
  }
  return items;
}

// A new list of the given items, in order.
inline ref list_of(const std::vector<ref>& items) {
  ref list = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items[i].copy().release());
  }
  return list;
}

}  // namespace capi
