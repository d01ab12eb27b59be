// Native function objects that look and behave like Python functions.
//
// Each function is described by a static table (name, parameters, the
// implementation).  Calls go through vectorcall; arguments are bound the way
// CPython binds them for a `def` (positional-or-keyword, then keyword-only
// parameters, defaults filled in) and reach the implementation in parameter
// order.  The object carries `__name__`, `__qualname__`, `__module__`,
// `__doc__` (None), `__annotations__` and a lazily built `__signature__`, and
// binds as a method when stored in a class.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "capi/ref.hpp"

namespace capi {

enum class param_kind { positional_or_keyword, keyword_only };

struct param {
  const char* name;
  param_kind kind = param_kind::positional_or_keyword;
};

// The implementation: `globals` is the module namespace (borrowed; alive for
// the call), `args` the bound arguments in parameter order, never NULL.
// Returns a new reference or throws.
using impl_fn = ref (*)(PyObject* globals, PyObject* const* args);

inline constexpr std::size_t max_params = 4;

struct function_def {
  const char* name;
  const char* qualname;  // nullptr: same as name
  const param* params;   // positional-or-keyword parameters first
  std::size_t nparams;
  impl_fn impl;
};

// A default value per parameter, in parameter order; nullptr = required.
using defaults_list = std::initializer_list<PyObject*>;

// Creates a function object bound to `module` (whose namespace it reads).
// `annotations` may be nullptr for an empty annotations dict.
ref make_function(PyObject* module, const function_def& def, defaults_list defaults = {},
                  PyObject* annotations = nullptr);

// Creates the function and binds it in the module under its name.
void add_function(PyObject* module, const function_def& def, defaults_list defaults = {},
                  PyObject* annotations = nullptr);

}  // namespace capi
