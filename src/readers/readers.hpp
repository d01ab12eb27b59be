// The native toolchain readers: one extension module, one source file per
// format.  Each format file defines an add_* function that binds its read
// functions in the module; module.cpp calls them all from the exec step.
#pragma once

#include "capi/ref.hpp"

namespace readers {

void add_elf(PyObject* module);
void add_dwarf(PyObject* module);
void add_maps(PyObject* module);
void add_vendor_maps(PyObject* module);
void add_script(PyObject* module);
void add_stack_usage(PyObject* module);

}  // namespace readers
