// read_dwarf(data, source): the DWARF reader's records as Python tuples.
#include <optional>
#include <string_view>

#include "capi/function.hpp"
#include "readers/dwarf.hpp"
#include "readers/pyout.hpp"
#include "readers/readers.hpp"

namespace readers {
namespace {

using capi::ref;

// A missing value becomes None, which keeps it distinct from a name that is present but empty.
ref py_text(const std::optional<std::string_view>& s) { return s ? py_str(*s) : py_none(); }

// Names may be views into `info.storage`, so `info` has to stay alive at least until this returns.
ref build(const dwarf::info& info) {
  ref units = py_list(info.units.size(), [&](std::size_t i) {
    const dwarf::unit& u = info.units[i];
    ref ranges = py_list(u.ranges.size(), [&](std::size_t k) {
      return py_tuple(py_u64(u.ranges[k].low), py_u64(u.ranges[k].high));
    });
    return py_tuple(py_text(u.name), py_text(u.comp_dir), std::move(ranges));
  });
  ref variables = py_list(info.variables.size(), [&](std::size_t i) {
    const dwarf::variable& v = info.variables[i];
    // The unit goes out as an index, so `units` must keep the order of `info.units` for it to
    // point at the right tuple.
    return py_tuple(py_text(v.name), py_u64(v.address), py_u64(v.unit));
  });
  ref notes = py_list(info.notes.size(), [&](std::size_t i) { return py_str(info.notes[i]); });
  return py_tuple(std::move(units), std::move(variables), std::move(notes));
}

// Parsing and building are passed as separate steps: the first yields plain records, and only the
// second creates Python objects.
ref read_dwarf_impl(PyObject*, PyObject* const* args) {
  return read_records(args[0], args[1], [](const byte_view& bytes) { return dwarf::read(bytes); },
                      [](const dwarf::info& info) { return build(info); });
}

const capi::param read_dwarf_params[] = {{"data"}, {"source"}};
// The 2 must match the entries in read_dwarf_params, as the implementation reads args[0] and
// args[1].
const capi::function_def read_dwarf_def{"read_dwarf", nullptr, read_dwarf_params, 2, read_dwarf_impl};

}  // namespace

void add_dwarf(PyObject* module) { capi::add_function(module, read_dwarf_def); }

}  // namespace readers
