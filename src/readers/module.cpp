// quellmark.toolchains._readers: the exec step and the one exception type.
#include "capi/function.hpp"
#include "capi/module.hpp"
#include "readers/pyout.hpp"
#include "readers/readers.hpp"

namespace readers {
namespace {

// Creates the module's one exception type and turns a scanner's read_error into an instance of it.
// The exec step makes the type first, then binds it and lets each add_* function bind its readers.
// raise_read_error calls the type held in g_read_error, which stays null until exec has run, so it
// must not be reached earlier.
PyObject* g_read_error = nullptr;  // strong, for the life of the process

const char read_error_doc[] =
    "An input file that cannot be read.\n\n"
    "str() is one line: 'SOURCE: problem' (with 'line N: ' before the problem when\n"
    "the reader counts lines).  Attributes: source, problem, offset (byte offset or\n"
    "None), line (line number or None).";

void exec(PyObject* module) {
  // A repeated exec reuses the first type, so code that caught the earlier ReadError still
  // matches.
  if (g_read_error == nullptr) {
    g_read_error = PyErr_NewExceptionWithDoc("quellmark.toolchains._readers.ReadError", read_error_doc,
                                             PyExc_ValueError, nullptr);
    if (g_read_error == nullptr) capi::fail();
  }
  capi::bind(module, "ReadError", g_read_error);
  add_elf(module);
  add_dwarf(module);
  add_maps(module);
  add_vendor_maps(module);
  add_script(module);
  add_stack_usage(module);
}

}  // namespace

PyObject* read_error_type() noexcept { return g_read_error; }

void raise_read_error(PyObject* source, const read_error& err) {
  // Decoding escapes bytes that are not UTF-8, so a problem that quotes raw input cannot fail here
  // with a decoding error.
  capi::ref problem = py_str(err.problem);
  capi::ref message = err.line != 0
      ? capi::check(PyUnicode_FromFormat("%U: line %llu: %U", source, static_cast<unsigned long long>(err.line),
                                         problem.get()))
      : capi::check(PyUnicode_FromFormat("%U: %U", source, problem.get()));
  capi::ref exc = capi::check(PyObject_CallOneArg(g_read_error, message.get()));
  capi::ref offset = err.has_offset ? py_u64(err.offset) : py_none();
  capi::ref line = err.line != 0 ? py_u64(err.line) : py_none();
  capi::check(PyObject_SetAttrString(exc.get(), "source", source));
  capi::check(PyObject_SetAttrString(exc.get(), "problem", problem.get()));
  capi::check(PyObject_SetAttrString(exc.get(), "offset", offset.get()));
  capi::check(PyObject_SetAttrString(exc.get(), "line", line.get()));
  // Set last, because the object calls above need to run with no exception pending.
  PyErr_SetObject(g_read_error, exc.get());
  capi::fail();
}

}  // namespace readers

QUELLMARK_MODULE(_readers, readers::exec)
