/* The sys.monitoring state of CPython 3.12, which has no C API to read it.
   Only C can include the interpreter's internal headers; see internals.hpp. */
#include <patchlevel.h>

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
#define Py_BUILD_CORE_MODULE 1
#include <Python.h>
#include <internal/pycore_interp.h>
#include <internal/pycore_runtime.h>

/* The runtime's "finalizing" word: the thread state that finalises the
   runtime, or 0 before Py_Finalize starts. */
const void* const quellmark_runtime_finalizing = &_PyRuntime._finalizing;

int quellmark_monitoring_active(PyObject* code) {
  /* The interpreter's table of tools per event (global events), and the
     code object's own table (local events), as sys.monitoring sets them. */
  const PyInterpreterState* interp = PyInterpreterState_Get();
  for (int e = 0; e < _PY_MONITORING_UNGROUPED_EVENTS; ++e) {
    if (interp->monitors.tools[e] != 0) return 1;
  }
  const _PyCoMonitoringData* local = ((PyCodeObject*)code)->_co_monitoring;
  if (local != NULL) {
    for (int e = 0; e < _PY_MONITORING_UNGROUPED_EVENTS; ++e) {
      if (local->local_monitors.tools[e] != 0) return 1;
    }
  }
  return 0;
}
#else
#include <Python.h>

const void* const quellmark_runtime_finalizing = NULL;

int quellmark_monitoring_active(PyObject* code) {
  (void)code;
  return 1;
}
#endif
