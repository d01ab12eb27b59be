/*
 * Builds callable Python objects from static tables of native functions. make_function fills a
 * function_object with the module, its namespace, interned names and defaults, and add_function
 * also stores it in the module. A call enters function_vectorcall, where bind sorts the arguments
 * into a fixed array in parameter order, and the table's implementation then receives that array
 * with the namespace. The signature is built through inspect on first request and kept on the
 * object. The helpers at the end resolve a name in a namespace first and in the builtins second.
 */
#include "capi/function.hpp"

#include <cstring>

#include "capi/exact.hpp"

namespace capi {
namespace {

struct function_object {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  // Kept as a pointer, not copied, so the table must outlive every function made from it.
  const function_def* def;
  std::size_t npositional;  // leading positional-or-keyword parameters
  PyObject* module;         // the defining module (keeps its namespace alive)
  PyObject* globals;        // the module's namespace dict
  PyObject* name;
  PyObject* qualname;
  PyObject* module_name;
  PyObject* param_names[max_params];
  PyObject* defaults[max_params];  // nullptr: required
  PyObject* annotations;
  PyObject* signature;  // built on first access
  PyObject* dict;
  PyObject* weakrefs;
};

function_object* as_function(PyObject* self) { return reinterpret_cast<function_object*>(self); }

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'" -- CPython's wording.
ref join_missing(PyObject* const* names, std::size_t n) {
  ref out = check(PyUnicode_FromString(""));
  for (std::size_t i = 0; i < n; ++i) {
    const char* sep = "";
    // With three names the separators are ", " before the second and ", and " before the third;
    // with two, the only separator is " and ".
    if (i > 0) sep = (n == 2) ? " and " : (i + 1 == n ? ", and " : ", ");
    ref piece = check(PyUnicode_FromFormat("%s'%U'", sep, names[i]));
    ref joined = check(PyUnicode_Concat(out.get(), piece.get()));
    out = std::move(joined);
  }
  return out;
}

void raise_missing(function_object* f, PyObject* const* names, std::size_t n, const char* what) {
  ref list = join_missing(names, n);
  PyErr_Format(PyExc_TypeError, "%U() missing %zu required %s argument%s: %U", f->qualname, n,
               what, n == 1 ? "" : "s", list.get());
  fail();
}

// Binds vectorcall arguments to parameters, in the order CPython checks them:
// keyword problems, then surplus positional arguments, then missing ones.
void bind(function_object* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** bound) {
  const std::size_t nparams = f->def->nparams;
  const std::size_t npos = f->npositional;
  // Surplus positional arguments are not stored, which keeps the writes inside bound; they are
  // reported only after the keywords have been checked. The caller must pass bound zeroed, because
  // nullptr means "not given yet" in every later step.
  for (Py_ssize_t i = 0; i < nargs && static_cast<std::size_t>(i) < npos; ++i) bound[i] = args[i];

  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
        fail();
      }
      // Identity is tried first because the parameter names are interned, as keyword names written
      // in source usually are, so the common case needs no comparison.
      std::size_t j = 0;
      for (; j < nparams; ++j) {
        if (f->param_names[j] == key) break;
      }
      if (j == nparams) {
        // The interpreter's slow fallback: equality, so a str subclass's own
        // __eq__ takes part (and may raise).
        for (j = 0; j < nparams; ++j) {
          if (check(PyObject_RichCompareBool(key, f->param_names[j], Py_EQ))) break;
        }
      }
      if (j == nparams) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname,
                     key);
        fail();
      }
      // A filled slot means the parameter was already given, by position or by an earlier keyword
      // that compared equal to the same name.
      if (bound[j] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname,
                     key);
        fail();
      }
      // Vectorcall places keyword values straight after the positional ones: with nargs 1, the
      // first keyword's value is args[1].
      bound[j] = args[nargs + k];
    }
  }

  if (static_cast<std::size_t>(nargs) > npos) {
    PyErr_Format(PyExc_TypeError, "%U() takes exactly %zu positional argument%s (%zd given)",
                 f->qualname, npos, npos == 1 ? "" : "s", nargs);
    fail();
  }

  PyObject* missing[max_params];
  // Positional parameters are settled before keyword-only ones, so a call lacking both kinds
  // reports only the positional ones. With nparams 3 and npos 2, the first pass covers slots 0 and
  // 1 and the second covers slot 2.
  for (int pass = 0; pass < 2; ++pass) {
    const bool keyword_only = pass == 1;
    std::size_t nmissing = 0;
    for (std::size_t j = keyword_only ? npos : 0; j < (keyword_only ? nparams : npos); ++j) {
      if (bound[j] == nullptr) {
        if (f->defaults[j] != nullptr) {
          // Borrowed from the function object, like the caller's arguments; bound owns nothing and
          // needs no cleanup.
          bound[j] = f->defaults[j];
        } else {
          missing[nmissing++] = f->param_names[j];
        }
      }
    }
    if (nmissing > 0) raise_missing(f, missing, nmissing, keyword_only ? "keyword-only" : "positional");
  }
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    function_object* f = as_function(self);
    PyObject* bound[max_params] = {};
    bind(f, args, PyVectorcall_NARGS(nargsf), kwnames, bound);
    // The namespace is held by the module, which this object keeps alive.
    return f->def->impl(f->globals, bound).release();
  });
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  function_object* f = as_function(self);
  // An instance of a heap type owns a reference to its type, so the collector has to be told about
  // it.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->module);
  Py_VISIT(f->globals);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module_name);  // writable: it may hold anything, this function too
  for (std::size_t i = 0; i < max_params; ++i) Py_VISIT(f->param_names[i]);
  for (std::size_t i = 0; i < max_params; ++i) Py_VISIT(f->defaults[i]);
  Py_VISIT(f->annotations);
  Py_VISIT(f->signature);
  Py_VISIT(f->dict);
  return 0;
}

// Breaks reference cycles. The name, qualified name and parameter names stay until dealloc: they
// are plain str and cannot be part of a cycle, and repr and the name getters use them without a
// null check.
int function_clear(PyObject* self) {
  function_object* f = as_function(self);
  Py_CLEAR(f->module);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->module_name);
  for (std::size_t i = 0; i < max_params; ++i) Py_CLEAR(f->defaults[i]);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->signature);
  Py_CLEAR(f->dict);
  return 0;
}

void function_dealloc(PyObject* self) {
  function_object* f = as_function(self);
  // Untracked first, so that a collection triggered by the releases below cannot traverse a
  // half-cleared object.
  PyObject_GC_UnTrack(self);
  if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module_name);
  for (std::size_t i = 0; i < max_params; ++i) Py_CLEAR(f->param_names[i]);
  // The type must be read before the memory is freed, and its reference dropped only afterwards.
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_Del(self);
  Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Method binding, as for a Python function.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // obj is nullptr when the attribute is read through the class, which yields the function itself;
  // an instance yields a bound method.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
PyObject* get_doc(PyObject*, void*) { Py_RETURN_NONE; }
// Hands out the live dict. Changes to it show up in a signature built later, but not in one
// already cached.
PyObject* get_annotations(PyObject* self, void*) {
  return Py_NewRef(as_function(self)->annotations);
}

// inspect.Signature built from the parameter table, defaults and annotations.
ref build_signature(function_object* f) {
  static const name n_parameter{"Parameter"};
  static const name n_signature{"Signature"};
  static const name n_pok{"POSITIONAL_OR_KEYWORD"};
  static const name n_kwonly{"KEYWORD_ONLY"};
  static const name n_empty{"empty"};
  static const kwnames param_kw{"default", "annotation"};
  static const kwnames sig_kw{"return_annotation"};

  ref inspect = check(PyImport_ImportModule("inspect"));
  ref parameter = getattr(inspect.get(), n_parameter);
  ref signature = getattr(inspect.get(), n_signature);
  ref empty = getattr(parameter.get(), n_empty);
  ref params = check(PyList_New(0));
  for (std::size_t i = 0; i < f->def->nparams; ++i) {
    const bool kwonly = f->def->params[i].kind == param_kind::keyword_only;
    ref kind = getattr(parameter.get(), kwonly ? n_kwonly : n_pok);
    PyObject* deflt = f->defaults[i] != nullptr ? f->defaults[i] : empty.get();
    PyObject* ann = dict_item(f->annotations, f->param_names[i]);
    // dict_item returns a borrowed value, and the call below runs Python code that could change
    // the dict, so a reference is held across it.
    ref ann_owned = ref::borrow(ann != nullptr ? ann : empty.get());
    ref p = call_kw(parameter.get(), param_kw, f->param_names[i], kind.get(), deflt,
                    ann_owned.get());
    check(PyList_Append(params.get(), p.get()));
  }
  static const name n_return{"return"};
  PyObject* ret = dict_item(f->annotations, n_return.get());
  // inspect uses the same marker for Parameter.empty and Signature.empty, so the one fetched above
  // also serves as a missing return annotation.
  ref ret_owned = ref::borrow(ret != nullptr ? ret : empty.get());
  return call_kw(signature.get(), sig_kw, params.get(), ret_owned.get());
}

PyObject* get_signature(PyObject* self, void*) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    function_object* f = as_function(self);
    if (f->signature == nullptr) {
      ref sig = build_signature(f);
      // build_signature runs Python code that may ask for this signature again and fill the field.
      // The first stored object then wins, and this one is dropped.
      if (f->signature == nullptr) f->signature = sig.release();
    }
    return Py_NewRef(f->signature);
  });
}

// Pickled by reference, as Python functions are: the qualified name, looked up
// in the module named by __module__.
PyObject* function_reduce(PyObject* self, PyObject*) {
  return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// __module__ as a Python function has it: any object may be stored, and a
// deleted one reads as None.
PyObject* get_module(PyObject* self, void*) {
  PyObject* m = as_function(self)->module_name;
  return Py_NewRef(m != nullptr ? m : Py_None);
}
int set_module(PyObject* self, PyObject* value, void*) {
  // value is nullptr on deletion. The macro stores the new value before releasing the old one, so
  // code run by that release never sees a dangling field.
  Py_XSETREF(as_function(self)->module_name, Py_XNewRef(value));
  return 0;
}

// Entries with no setter are read-only; only __module__ and __dict__ can be assigned.
PyGetSetDef function_getset[] = {
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec recognises these special names and takes the type's vectorcall, weak reference
// and dict offsets from them.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(function_object, vectorcall), Py_READONLY,
     nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(function_object, weakrefs), Py_READONLY,
     nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(function_object, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {0, nullptr},
};

// The method-descriptor flag lets the interpreter call obj.f(x) as f(obj, x) without creating a
// bound method, so function_descr_get must keep binding obj as the first argument. Direct
// instantiation is disallowed because only make_function sets up the fields.
PyType_Spec function_type_spec = {
    "quellmark.native_function",
    sizeof(function_object),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// One type per extension module, made on first use and kept for the process:
// a module lives in one interpreter only.
PyTypeObject* function_type() {
  static PyObject* type = nullptr;
  // If creation fails, check leaves before the assignment, so type stays null and the next call
  // tries again.
  if (type == nullptr) type = check(PyType_FromSpec(&function_type_spec)).release();
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

ref make_function(PyObject* module, const function_def& def, defaults_list defaults,
                  PyObject* annotations) {
  // The arrays in function_object and in the call path hold max_params entries, so a larger table
  // is refused before anything is written.
  if (def.nparams > max_params || defaults.size() > def.nparams) {
    PyErr_SetString(PyExc_SystemError, "bad native function table");
    fail();
  }
  ref obj = check(reinterpret_cast<PyObject*>(PyObject_GC_New(function_object, function_type())));
  function_object* f = as_function(obj.get());
  // Zero every field after the header so that dealloc is safe at any point.
  std::memset(reinterpret_cast<char*>(f) + sizeof(PyObject), 0,
              sizeof(function_object) - sizeof(PyObject));
  f->vectorcall = function_vectorcall;
  f->def = &def;
  f->module = Py_NewRef(module);
  PyObject* globals = PyModule_GetDict(module);  // borrowed
  if (globals == nullptr) fail();
  f->globals = Py_NewRef(globals);
  f->name = check(PyUnicode_InternFromString(def.name)).release();
  f->qualname =
      check(PyUnicode_InternFromString(def.qualname ? def.qualname : def.name)).release();
  f->module_name = check(PyModule_GetNameObject(module)).release();
  std::size_t i = 0;
  for (; i < def.nparams; ++i) {
    // npositional ends one past the last positional-or-keyword parameter: for a, b and
    // keyword-only c it becomes 2. This is a correct count only if the table lists the
    // keyword-only parameters last.
    f->param_names[i] = check(PyUnicode_InternFromString(def.params[i].name)).release();
    if (def.params[i].kind == param_kind::positional_or_keyword) f->npositional = i + 1;
  }
  i = 0;
  // Defaults line up from the first parameter, so a required one before a default needs an
  // explicit nullptr. For three parameters, {nullptr, Py_None} gives only the second a default;
  // the third stays required.
  for (PyObject* d : defaults) f->defaults[i++] = Py_XNewRef(d);
  // A dict passed in is shared, not copied.
  f->annotations = annotations ? Py_NewRef(annotations) : check(PyDict_New()).release();
  // Tracking comes last, so the collector never visits a partly built object.
  PyObject_GC_Track(obj.get());
  return obj;
}

void add_function(PyObject* module, const function_def& def, defaults_list defaults,
                  PyObject* annotations) {
  ref f = make_function(module, def, defaults, annotations);
  // The module takes its own reference, and the local one is released on return. The key is
  // def.name, even when a separate qualified name is set.
  check(PyModule_AddObjectRef(module, def.name, f.get()));
}

// The result is borrowed from the dict that held it, so use it before any code that could rebind
// the name; global returns an owned reference instead.
PyObject* global_borrowed(PyObject* globals, const name& n) {
  PyObject* v = dict_item(globals, n.get());
  if (v == nullptr) {
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins != nullptr) v = dict_item(builtins, n.get());
  }
  if (v == nullptr) {
    ref msg = check(PyUnicode_FromFormat("name '%U' is not defined", n.get()));
    // The exception is created by hand so that its name attribute can be set, as the interpreter
    // does for an undefined global.
    ref exc = check(PyObject_CallOneArg(PyExc_NameError, msg.get()));
    check(PyObject_SetAttrString(exc.get(), "name", n.get()));
    PyErr_SetObject(PyExc_NameError, exc.get());
    fail();
  }
  return v;
}

ref global(PyObject* globals, const name& n) { return ref::borrow(global_borrowed(globals, n)); }

}  // namespace capi
