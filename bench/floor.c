/* The floor for a function: a C loop that only iterates its inputs, reads
 * the attributes and makes the host calls the behaviour requires, and builds
 * nothing. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* item.<name>, or item.<a>.<b>... for a tuple of names (a chain of reads) */
static PyObject* read_path(PyObject* item, PyObject* name) {
  if (!PyTuple_Check(name)) return PyObject_GetAttr(item, name);
  PyObject* v = Py_NewRef(item);
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(name); k++) {
    PyObject* next = PyObject_GetAttr(v, PyTuple_GET_ITEM(name, k));
    Py_DECREF(v);
    if (next == NULL) return NULL;
    v = next;
  }
  return v;
}

/* read_attributes(iterable, names): for item in iterable: item.<name> for each name
 * (a name may be a tuple of names: a chain of reads, item.a.b) */
static PyObject* read_attributes(PyObject* self, PyObject* args) {
  PyObject *iterable, *names;
  if (!PyArg_ParseTuple(args, "OO!", &iterable, &PyTuple_Type, &names)) return NULL;
  PyObject* it = PyObject_GetIter(iterable);
  if (it == NULL) return NULL;
  Py_ssize_t n = PyTuple_GET_SIZE(names);
  PyObject* item;
  while ((item = PyIter_Next(it)) != NULL) {
    for (Py_ssize_t i = 0; i < n; i++) {
      PyObject* v = read_path(item, PyTuple_GET_ITEM(names, i));
      if (v == NULL) { Py_DECREF(item); Py_DECREF(it); return NULL; }
      Py_DECREF(v);
    }
    Py_DECREF(item);
  }
  Py_DECREF(it);
  if (PyErr_Occurred()) return NULL;
  Py_RETURN_NONE;
}

/* call_each(fn, iterable, default): for item in iterable: fn(item, default=default) */
static PyObject* call_each(PyObject* self, PyObject* args) {
  PyObject *fn, *iterable, *deflt;
  if (!PyArg_ParseTuple(args, "OOO", &fn, &iterable, &deflt)) return NULL;
  PyObject* kwnames = Py_BuildValue("(s)", "default");
  if (kwnames == NULL) return NULL;
  PyObject* it = PyObject_GetIter(iterable);
  if (it == NULL) { Py_DECREF(kwnames); return NULL; }
  PyObject* item;
  while ((item = PyIter_Next(it)) != NULL) {
    PyObject* argv[] = {item, deflt};
    PyObject* r = PyObject_Vectorcall(fn, argv, 1, kwnames);
    Py_DECREF(item);
    if (r == NULL) { Py_DECREF(it); Py_DECREF(kwnames); return NULL; }
    Py_DECREF(r);
  }
  Py_DECREF(it);
  Py_DECREF(kwnames);
  if (PyErr_Occurred()) return NULL;
  Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
  {"read_attributes", read_attributes, METH_VARARGS, NULL},
  {"call_each", call_each, METH_VARARGS, NULL},
  {NULL, NULL, 0, NULL},
};

static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "_floor", NULL, -1, methods};

PyMODINIT_FUNC PyInit__floor(void) { return PyModule_Create(&def); }
