// Shared by every reader: the input buffer, running the scan without the GIL,
// the one exception type, and small builders that turn records into Python
// objects at the end of a read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "capi/ref.hpp"
#include "readers/bytes.hpp"

namespace readers {

// The bytes of a buffer-protocol object (bytes, bytearray, mmap, memoryview),
// held for the life of this object.
class input_buffer {
 public:
  explicit input_buffer(PyObject* obj) {
    if (PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) < 0) capi::fail();
    held_ = true;
  }
  input_buffer(const input_buffer&) = delete;
  input_buffer& operator=(const input_buffer&) = delete;
  ~input_buffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  byte_view bytes() const noexcept {
    return byte_view(static_cast<const unsigned char*>(view_.buf), static_cast<std::uint64_t>(view_.len));
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// Runs `scan` with the GIL released (it must not touch Python objects).
template <class Scan>
auto without_gil(Scan&& scan) {
  PyThreadState* state = PyEval_SaveThread();
  try {
    auto result = scan();
    PyEval_RestoreThread(state);
    return result;
  } catch (...) {
    PyEval_RestoreThread(state);
    throw;
  }
}

// Holds the cyclic garbage collector off while records become Python objects:
// they hold no cycles, and hundreds of thousands of new tuples would otherwise
// trigger collections that rescan all of them.  Restores the previous state.
class gc_paused {
 public:
  gc_paused() noexcept : was_enabled_(PyGC_Disable() != 0) {}
  gc_paused(const gc_paused&) = delete;
  gc_paused& operator=(const gc_paused&) = delete;
  ~gc_paused() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  bool was_enabled_;
};

// The module's ReadError type (borrowed; set up by the exec step).
PyObject* read_error_type() noexcept;

// Sets ReadError for `err` about the input named `source`, then unwinds.
[[noreturn]] void raise_read_error(PyObject* source, const read_error& err);

// Runs a whole read: `scan` (no GIL) turns the bytes into records, then
// `build` (with the GIL) turns the records into Python objects.
template <class Scan, class Build>
capi::ref read_records(PyObject* data, PyObject* source, Scan&& scan, Build&& build) {
  if (!PyUnicode_Check(source)) {
    PyErr_SetString(PyExc_TypeError, "source must be a str naming the input");
    capi::fail();
  }
  input_buffer input(data);
  const byte_view bytes = input.bytes();
  try {
    auto records = without_gil([&] { return scan(bytes); });
    gc_paused paused;
    return build(records);
  } catch (const read_error& err) {
    raise_read_error(source, err);
  }
}

// --- builders ---------------------------------------------------------------

inline capi::ref py_u64(std::uint64_t v) { return capi::check(PyLong_FromUnsignedLongLong(v)); }
inline capi::ref py_i64(std::int64_t v) { return capi::check(PyLong_FromLongLong(v)); }
inline capi::ref py_bool(bool v) { return capi::ref::borrow(v ? Py_True : Py_False); }
inline capi::ref py_none() { return capi::ref::borrow(Py_None); }

// Text from the file; bytes that are not UTF-8 come back as \x escapes.
inline capi::ref py_str(std::string_view s) {
  return capi::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace"));
}

// A tuple that takes ownership of each element.
template <class... Items>
capi::ref py_tuple(Items&&... items) {
  capi::ref t = capi::check(PyTuple_New(sizeof...(Items)));
  Py_ssize_t i = 0;
  ((PyTuple_SET_ITEM(t.get(), i++, items.release())), ...);
  return t;
}

// A list of `n` items made by `make(i)`, each a new reference.
template <class Make>
capi::ref py_list(std::size_t n, Make&& make) {
  capi::ref list = capi::check(PyList_New(static_cast<Py_ssize_t>(n)));
  for (std::size_t i = 0; i < n; ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make(i).release());
  }
  return list;
}

}  // namespace readers
