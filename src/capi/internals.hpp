// Every CPython internal a fast path reads, in one place.
//
// These are layouts and behaviours of CPython 3.12 that no API promises.
// Each is read only when QUELLMARK_CPYTHON_312 is 1 (the headers we build
// against are 3.12's, and an extension built for 3.12 loads only into 3.12).
// On any other version every predicate here answers so that its caller takes
// the general path through the Python protocols, which holds everywhere.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
#define QUELLMARK_CPYTHON_312 1
#else
#define QUELLMARK_CPYTHON_312 0
#endif

extern "C" {
// The address of the runtime's "finalizing" word (internals.c); NULL on
// other versions.
extern const void* const quellmark_runtime_finalizing;
}

namespace capi::internals {

// Whether the fast paths resting on these internals are built in at all.
inline constexpr bool available = QUELLMARK_CPYTHON_312 != 0;

// Whether the runtime may be finalising: false only when it certainly is
// not.  Read for every reference dropped, so it is one load on 3.12.
// Relies on: Py_Finalize sets the word before it ends any daemon thread, and
// no thread is ended earlier.  On other versions the public Py_IsFinalizing
// (3.13) or a plain "maybe".
[[gnu::always_inline]] inline bool maybe_finalizing() noexcept {
#if QUELLMARK_CPYTHON_312
  return __atomic_load_n(static_cast<const std::uintptr_t*>(quellmark_runtime_finalizing),
                         __ATOMIC_RELAXED) != 0;
#elif PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return true;
#endif
}

// This thread's current thread state, or nullptr when it has none, without
// the fatal error PyThreadState_Get gives then.  3.13 made this public
// (PyThreadState_GetUnchecked); 3.12 has only the private
// _PyThreadState_UncheckedGet, the same read.
inline PyThreadState* current_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked();
#else
  return _PyThreadState_UncheckedGet();
#endif
}

// The offset of the object slot that storing through member descriptor
// `descr` writes, or -1: for anything but a writable object member
// (Py_T_OBJECT_EX), and on other versions.  Relies on: 3.12's member
// descriptor keeps its PyMemberDef as d_member, and its set on such a member
// is a plain store of the pointer at that offset of the instance.
inline Py_ssize_t object_member_offset(PyObject* descr) noexcept {
#if QUELLMARK_CPYTHON_312
  if (!Py_IS_TYPE(descr, &PyMemberDescr_Type)) return -1;
  const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
  if (member->type != Py_T_OBJECT_EX || (member->flags & Py_READONLY) != 0) return -1;
  return member->offset;
#else
  (void)descr;
  return -1;
#endif
}

// A type's version tag, or 0 when it has none (and on other versions).
// Relies on: CPython gives a type a new tag whenever a dict along its MRO
// (or its bases) changes, and never hands out a tag twice; its own attribute
// cache rests on the same rule.
inline unsigned int version_tag(PyTypeObject* type) noexcept {
#if QUELLMARK_CPYTHON_312
  return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#else
  (void)type;
  return 0;
#endif
}

// `name` along type's MRO, borrowed, as type's own attribute lookup finds it
// before any descriptor runs: no host code runs and no error is set.
// Relies on: _PyType_Lookup only reads the MRO's dicts (str keys, compared
// natively).  Call only when `available`; elsewhere it finds nothing.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept {
#if QUELLMARK_CPYTHON_312
  return _PyType_Lookup(type, name);
#else
  (void)type;
  (void)name;
  return nullptr;
#endif
}

// A dict's version, or 0 when unknown (and on other versions).  Relies on:
// 3.12 changes a dict's ma_version_tag whenever the dict changes and never
// hands the same value out twice (PEP 509; deprecated there, still kept).
inline std::uint64_t dict_version(PyObject* dict) noexcept {
#if QUELLMARK_CPYTHON_312
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#pragma GCC diagnostic pop
#else
  (void)dict;
  return 0;
#endif
}

}  // namespace capi::internals
