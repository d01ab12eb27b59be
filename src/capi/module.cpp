#include "capi/module.hpp"

#include "capi/ops.hpp"

namespace capi {
namespace {

// One extension module per shared library, so these are per module.
const char* g_short_name = nullptr;
exec_fn g_exec = nullptr;
// Stays -1 until the first create call claims the process for its interpreter.
int64_t g_interpreter_id = -1;
PyObject* g_created = nullptr;      // strong: the module object handed out by create
// Held without a reference, as only its address is compared; g_created keeps the module alive.
PyObject* g_initialised = nullptr;  // the module object whose exec step completed

PyObject* module_create(PyObject* spec, PyModuleDef*) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) fail();
    if (g_interpreter_id == -1) {
      g_interpreter_id = id;
    } else if (g_interpreter_id != id) {
      PyErr_SetString(PyExc_ImportError,
                      "Interpreter change detected - this module can only be loaded into one "
                      "interpreter per process.");
      fail();
    }
    // A repeated import, for instance after the entry was removed from sys.modules, gets the same
    // object back. module_exec then recognises it and does not fill it twice.
    if (g_created != nullptr) return Py_NewRef(g_created);
    static const name n_name{"name"};
    ref mod_name = getattr(spec, n_name);
    ref module = check(PyModule_NewObject(mod_name.get()));
    g_created = Py_NewRef(module.get());
    return module.release();
  });
}

int module_exec(PyObject* module) {
  return guard<int>(-1, [&]() -> int {
    if (g_initialised == module) return 0;  // reload, or re-import of the same object
    if (g_initialised != nullptr) {
      PyErr_Format(PyExc_RuntimeError,
                   "Module '%s' has already been imported. Re-initialisation is not supported.",
                   g_short_name);
      fail();
    }
    g_exec(module);
    // Set only after g_exec succeeds. If that throws, a later import runs it again on the same
    // module object, which may already hold some of its names.
    g_initialised = module;
    return 0;
  });
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_multiple_interpreters
    // Declared only so that the module's own refusal runs: no module here
    // works in a second interpreter.  Without the slot, an import into an
    // isolated sub-interpreter is refused by the import machinery, with its
    // message, before create runs; with it, create is reached and refuses
    // every interpreter but the first with the ImportError text the modules
    // promise.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

// Multi-phase initialisation requires a state size of zero or more. It is 0 because the state
// lives in the globals above.
PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT,
    nullptr,  // m_name, set by init_module
    nullptr,  // no docstring
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Returning the definition instead of a finished module is what selects multi-phase
// initialisation. short_name is kept by pointer and must outlive the module.
PyObject* init_module(const char* short_name, exec_fn exec) {
  g_short_name = short_name;
  g_exec = exec;
  g_def.m_name = short_name;
  return PyModuleDef_Init(&g_def);
}

void bind(PyObject* module, const char* attr, PyObject* value) {
  check(PyModule_AddObjectRef(module, attr, value));
}

// Binds the innermost module, as `import a.b as c` does: c becomes a.b, not the package a.
void import_as(PyObject* module, const char* dotted, const char* as) {
  ref imported = check(PyImport_ImportModule(dotted));
  bind(module, as, imported.get());
}

void import_from(PyObject* module, const char* dotted, std::initializer_list<const char*> names) {
  ref fromlist = check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  Py_ssize_t i = 0;
  for (const char* n : names) {
    PyObject* s = PyUnicode_InternFromString(n);
    if (s == nullptr) fail();
    // The tuple takes over the reference to s, so s is not released here, even if a later step
    // fails.
    PyTuple_SET_ITEM(fromlist.get(), i++, s);
  }
  ref mod_name = check(PyUnicode_FromString(dotted));
  // A non-empty fromlist makes this return the module a.b itself and not the package a. Level 0
  // means an absolute import.
  ref source = check(PyImport_ImportModuleLevelObject(mod_name.get(), PyModule_GetDict(module),
                                                      nullptr, fromlist.get(), 0));
  for (i = 0; i < PyTuple_GET_SIZE(fromlist.get()); ++i) {
    PyObject* attr = PyTuple_GET_ITEM(fromlist.get(), i);
    ref value = ref::steal_nullable(PyObject_GetAttr(source.get(), attr));
    if (!value) {
      // Only a missing attribute leads to the submodule lookup; an error of another type, such as
      // one raised by a module's __getattr__, is passed on.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
      PyErr_Clear();
      // As the interpreter does: a submodule already imported counts.
      ref full = check(PyUnicode_FromFormat("%U.%U", mod_name.get(), attr));
      PyObject* sub = PyImport_GetModule(full.get());
      if (sub == nullptr && PyErr_Occurred()) fail();
      value = ref::steal_nullable(sub);
      if (!value) {
        ref path = ref::steal_nullable(PyModule_GetFilenameObject(source.get()));
        // A module without a file is no error here; it only changes the message to "unknown
        // location" and the exception's path to None.
        if (!path) PyErr_Clear();
        ref msg = path ? check(PyUnicode_FromFormat("cannot import name %R from %R (%S)", attr,
                                                    mod_name.get(), path.get()))
                       : check(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                                    attr, mod_name.get()));
        PyErr_SetImportError(msg.get(), mod_name.get(), path ? path.get() : Py_None);
        fail();
      }
    }
    // Names are bound one at a time, so if the third is missing, the first two are already set in
    // the module.
    check(PyObject_SetAttr(module, attr, value.get()));
  }
}

}  // namespace capi
