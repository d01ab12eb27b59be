/* The runtime state of CPython 3.12 that has no C API to read it.  Only C
   can include the interpreter's internal headers; see internals.hpp. */
#include <patchlevel.h>

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
#define Py_BUILD_CORE_MODULE 1
#include <Python.h>
#include <internal/pycore_runtime.h>

/* The runtime's "finalizing" word: the thread state that finalises the
   runtime, or 0 before Py_Finalize starts. */
const void* const quellmark_runtime_finalizing = &_PyRuntime._finalizing;
#else
#include <Python.h>

const void* const quellmark_runtime_finalizing = NULL;
#endif
