// The IAR and armlink map functions of quellmark.toolchains._readers:
//   read_vendor_map(data, source)  the records of an IAR ILINK or armlink map
//                                  (chosen by content), as tuples;
//   scan_vendor_map(data, source)  the same scan, counting the records only.
#include <string_view>

#include "capi/function.hpp"
#include "readers/map_records.hpp"
#include "readers/pyout.hpp"
#include "readers/readers.hpp"
#include "readers/vendor_map.hpp"

namespace readers {
namespace {

using capi::ref;

// Tries the IAR test first and the armlink test only when that one declines, so a text both would
// accept is read as IAR. The records hold views into `bytes`, so the buffer has to outlive the
// returned value.
vmap_records scan_vendor(const byte_view& bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a UTF-8 byte-order mark is not text
  if (sniff_iar(text)) return scan_iar_map(text);
  if (sniff_armlink(text)) return scan_armlink_map(text);
  // A file holding nothing but a byte-order mark also ends here, since the mark was removed above.
  // The function has no return after this point and relies on fail_line not coming back.
  if (text.empty()) fail_line(1, "the file is empty");
  fail_line(1, "not an IAR ILINK or Arm armlink map");
}

// None keeps a figure that was not printed apart from a printed 0, which the bare number could not
// do.
ref opt_u64(bool present, std::uint64_t v) { return present ? py_u64(v) : py_none(); }

// Turns each vector into a list of plain tuples in the same order. Rows, groups and ranges refer
// to other records by index, so dropping or reordering entries here would break those links. The
// tuples have no field names, so a field's position is its meaning to the caller.
ref build(const vmap_records& r) {
  ref regions = py_list(r.regions.size(), [&](std::size_t i) {
    const vmap_region& g = r.regions[i];
    return py_tuple(py_str(g.name), py_u64(g.level), py_u64(g.base), opt_u64(g.has_size, g.size), py_u64(g.max),
                    opt_u64(g.has_load, g.load_base), opt_u64(g.has_compressed, g.compressed), py_str(g.attributes),
                    py_u64(g.line));
  });
  ref groups = py_list(r.groups.size(), [&](std::size_t i) {
    const vmap_group& g = r.groups[i];
    // One flag covers both `end` and `end_size`, as they come from the same closing line. The
    // region index has a meaning for armlink only.
    return py_tuple(py_str(g.name), py_u64(g.part), py_u64(g.parts), opt_u64(g.has_size, g.size),
                    opt_u64(g.has_end, g.end), opt_u64(g.has_end, g.end_size), py_u64(g.region),
                    py_u64(g.first_row), py_u64(g.end_row), py_u64(g.line));
  });
  ref rows = py_list(r.rows.size(), [&](std::size_t i) {
    const vmap_row& w = r.rows[i];
    // The compressed flag is passed separately because a load column reading COMPRESSED gives no
    // address to report.
    return py_tuple(py_str(w.section), py_str(w.kind), py_str(w.attr), py_str(w.object), py_u64(w.address),
                    py_u64(w.size), opt_u64(w.has_load, w.load_address), py_bool(w.compressed), py_u64(w.indent),
                    py_u64(w.group), py_u64(w.line));
  });
  ref symbols = py_list(r.symbols.size(), [&](std::size_t i) {
    const vmap_symbol& s = r.symbols[i];
    return py_tuple(py_str(s.name), py_str(s.type), py_str(s.object), py_u64(s.value), opt_u64(s.has_size, s.size),
                    py_bool(s.local), py_u64(s.line));
  });
  ref summary = py_list(r.summary.size(), [&](std::size_t i) {
    const vmap_summary& s = r.summary[i];
    // Always six entries, whatever was printed: with `present` 5 (bits 0 and 2) the tuple is
    // values[0], None, values[2], None, None, None.
    ref values = py_tuple(opt_u64(s.present & 1, s.values[0]), opt_u64(s.present & 2, s.values[1]),
                          opt_u64(s.present & 4, s.values[2]), opt_u64(s.present & 8, s.values[3]),
                          opt_u64(s.present & 16, s.values[4]), opt_u64(s.present & 32, s.values[5]));
    return py_tuple(py_str(s.group), py_str(s.name), std::move(values), py_u64(s.line));
  });
  ref inits = py_list(r.inits.size(), [&](std::size_t i) {
    const vmap_init& e = r.inits[i];
    return py_tuple(py_str(e.kind), opt_u64(e.has_source, e.source), opt_u64(e.has_destination, e.destination),
                    py_u64(e.line));
  });
  ref ranges = py_list(r.ranges.size(), [&](std::size_t i) {
    const vmap_range& g = r.ranges[i];
    return py_tuple(py_u64(g.init), py_bool(g.source), py_u64(g.address), py_u64(g.size));
  });
  ref legend = py_list(r.legend.size(), [&](std::size_t i) {
    return py_tuple(py_u64(r.legend[i].index), py_str(r.legend[i].name));
  });
  ref totals = py_list(r.totals.size(), [&](std::size_t i) {
    const vmap_total& t = r.totals[i];
    return py_tuple(py_str(t.name), py_u64(t.value), py_u64(t.line));
  });
  // Any format other than iar is named armlink, so a third scanner in scan_vendor would need its
  // own name here.
  return py_tuple(py_str(r.format == map_format::iar ? "iar-ilink" : "armlink"), py_str(r.tool),
                  opt_u64(r.has_entry, r.entry), std::move(regions), std::move(groups), std::move(rows),
                  std::move(symbols), std::move(summary), std::move(inits), std::move(ranges), std::move(legend),
                  std::move(totals), py_u64(r.lines), py_u64(r.skipped), py_u64(r.first_skipped));
}

ref read_impl(PyObject*, PyObject* const* args) {
  return read_records(args[0], args[1], scan_vendor, [](const vmap_records& r) { return build(r); });
}

// Runs the same scan as read_impl but builds no lists, returning just four counts: lines, groups,
// rows and symbols.
ref scan_impl(PyObject*, PyObject* const* args) {
  return read_records(args[0], args[1], scan_vendor, [](const vmap_records& r) {
    return py_tuple(py_u64(r.lines), py_u64(r.groups.size()), py_u64(r.rows.size()), py_u64(r.symbols.size()));
  });
}

// Both functions share this list; its order and the count of 2 below must match the args[0] and
// args[1] they read.
const capi::param params[] = {{"data"}, {"source"}};
const capi::function_def read_def{"read_vendor_map", nullptr, params, 2, read_impl};
const capi::function_def scan_def{"scan_vendor_map", nullptr, params, 2, scan_impl};

}  // namespace

void add_vendor_maps(PyObject* module) {
  capi::add_function(module, read_def);
  capi::add_function(module, scan_def);
}

}  // namespace readers
