// Owned references, the one error style, and interned attribute names.
//
// Error style: right after a failed API call (a Python exception is set) we
// throw `error_already_set`.  The boundary where the interpreter calls us
// (`capi::guard`) turns it into a NULL return; `std::bad_alloc` becomes
// MemoryError.  No C++ exception ever reaches the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include "capi/internals.hpp"

#include <new>
#include <utility>

namespace capi {

// Whether this thread holds the GIL, i.e. has a current thread state.  Not
// so while an exiting interpreter ends a daemon thread that was inside one of
// our calls: the thread is unwound (pthread_exit) while it waits for the GIL,
// and nothing of the interpreter may be touched on the way out.  That
// happens only once finalisation has begun, which is cheaper to ask first.
[[gnu::cold, gnu::noinline]] inline bool has_thread_state() noexcept {
  return internals::current_thread_state() != nullptr;
}
[[gnu::always_inline]] inline bool holds_interpreter() noexcept {
  return __builtin_expect(!internals::maybe_finalizing(), 1) || has_thread_state();
}

// Thrown when a Python exception is set and the current call must unwind.
struct error_already_set {};

[[noreturn]] inline void fail() { throw error_already_set{}; }

// An owned (strong) reference.  Moves, never copies implicitly.
class ref {
 public:
  ref() noexcept = default;
  ref(ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  ref& operator=(ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = p_;
      p_ = other.p_;
      other.p_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }
  ref(const ref&) = delete;
  ref& operator=(const ref&) = delete;
  // Without the GIL (only while a thread is forced to unwind at exit) the
  // reference is left alone: a leak at exit, not a write into objects the
  // finalising interpreter owns.
  [[gnu::always_inline]] ~ref() {
    if (p_ != nullptr && holds_interpreter()) Py_DECREF(p_);
  }

  // Takes ownership of a new reference that may legitimately be NULL (a
  // result that must not be NULL is taken with `check`).
  static ref steal_nullable(PyObject* p) noexcept { return ref(p); }
  // Makes a new strong reference to a borrowed one.
  static ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return ref(p);
  }

  ref copy() const noexcept { return borrow(p_); }
  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset() noexcept { Py_CLEAR(p_); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

// Takes ownership of the new reference an API call returned; NULL means the
// call failed (a Python exception is set).
inline ref check(PyObject* p) {
  if (p == nullptr) fail();
  return ref::steal_nullable(p);
}

// Checks the result of an API call returning -1 on error.
inline int check(int rc) {
  if (rc < 0) fail();
  return rc;
}

// An interned str created on first use and kept for the life of the process.
// A module lives in one interpreter only, so process-wide names are safe.
class name {
 public:
  constexpr explicit name(const char* text) noexcept : text_(text) {}
  name(const name&) = delete;
  name& operator=(const name&) = delete;

  [[gnu::always_inline]] PyObject* get() const {
    if (__builtin_expect(obj_ == nullptr, 0)) intern();
    return obj_;
  }
  const char* c_str() const noexcept { return text_; }

 private:
  [[gnu::noinline, gnu::cold]] void intern() const {
    obj_ = PyUnicode_InternFromString(text_);
    if (obj_ == nullptr) fail();
  }

  const char* text_;
  mutable PyObject* obj_ = nullptr;
};

// Runs `body` at a boundary where the interpreter called us; translates C++
// exceptions into a set Python exception and a NULL (or -1) result.  The
// forced unwind that ends a thread (pthread_exit, as an exiting interpreter
// does to daemon threads) must go on: it is rethrown untouched, which is also
// why this function is not noexcept (a noexcept frame would terminate it).
template <class Result, class Body>
Result guard(Result on_error, Body&& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const error_already_set&) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "native error raised without an exception set");
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in native code");
  }
  return on_error;
}

}  // namespace capi
