// Module set-up: multi-phase initialisation with the two loading guards, and
// the import helpers used by the exec steps.
#pragma once

#include <initializer_list>

#include "capi/ref.hpp"

// Where a module keeps what it caches.  Its interned names, the objects bound
// at load that its fast paths compare against and the types it made live in
// one struct of its own, `struct cache`, with one process-wide instance
// `cached` (constant-initialised, so it exists before the exec step runs).
// Process-wide is enough: a module refuses a second interpreter.

namespace capi {

// The exec step of one extension module: imports, constants, functions.
using exec_fn = void (*)(PyObject* module);

// Returns the module definition for PyInit_<short_name>.  The create step
// refuses a second interpreter and hands back the module object made before;
// the exec step runs `exec` once, and refuses a different module object.
PyObject* init_module(const char* short_name, exec_fn exec);

// module.<attr> = value
void bind(PyObject* module, const char* attr, PyObject* value);

// `import <dotted>` as a binding of the leaf module under `as`.
void import_as(PyObject* module, const char* dotted, const char* as);

// `from <dotted> import a, b, ...`: binds each name in order.
void import_from(PyObject* module, const char* dotted, std::initializer_list<const char*> names);

}  // namespace capi

// Defines PyInit_<NAME> for a module whose exec step is EXEC.
#define QUELLMARK_MODULE(NAME, EXEC) \
  PyMODINIT_FUNC PyInit_##NAME(void) { return ::capi::init_module(#NAME, EXEC); }
