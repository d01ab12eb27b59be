// read_map(data, source): a GNU ld or lld map's records as Python tuples;
// scan_map(data, source): the same scan, counting the records only (for
// measuring the scan apart from building objects); demangle(name): a C++
// name as people read it, for the names a map only shows mangled (in
// input-section names).
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "capi/function.hpp"
#include "readers/map_records.hpp"
#include "readers/pyout.hpp"
#include "readers/readers.hpp"

namespace readers {
namespace {

using capi::ref;

std::string_view text_of(const byte_view& bytes) noexcept {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
}

ref py_opt_str(std::string_view s) { return s.empty() ? py_none() : py_str(s); }

// One str per distinct object path: a map names the same few files thousands
// of times.  Each path also splits once into (object file, archive):
// "lib.a(member.o)" names both; linker-made inputs ("<internal>", "linker
// stubs") neither.
class object_cache {
 public:
  ref path(std::string_view s) {
    if (s.empty()) return py_none();
    return entry(s).path.copy();
  }
  // (object file, archive), both new references.
  std::pair<ref, ref> split(std::string_view s) {
    if (s.empty()) return {py_none(), py_none()};
    const auto& e = entry(s);
    return {e.object.copy(), e.archive.copy()};
  }

 private:
  struct parts {
    ref path, object, archive;
  };
  const parts& entry(std::string_view s) {
    auto it = cache_.find(s);
    if (it != cache_.end()) return it->second;
    parts p{py_str(s), py_none(), py_none()};
    if (s.front() == '<' || s == "linker stubs") {
      // nothing to attribute to
    } else if (s.back() == ')' && s.rfind('(') != std::string_view::npos && s.rfind('(') > 0) {
      const auto open = s.rfind('(');
      p.object = py_str(s.substr(open + 1, s.size() - open - 2));
      p.archive = py_str(s.substr(0, open));
    } else {
      p.object = p.path.copy();
    }
    return cache_.emplace(s, std::move(p)).first->second;
  }
  std::unordered_map<std::string_view, parts> cache_;
};

// The bytes each input of `out` occupies alone.  Merged sections (strings,
// build attributes) list every input at its own size although later ones
// overlap earlier ones, and a size may run past the section: each byte of the
// section counts once, for the first input that covers it.
void sizes_alone(const map_output& out, const map_records& r, std::vector<std::uint64_t>& alone) {
  const std::uint64_t start = out.address;
  const std::uint64_t stop = out.address + out.size < out.address ? UINT64_MAX : out.address + out.size;
  std::uint64_t covered = start;
  for (std::uint32_t i = out.first_input; i < out.end_input; ++i) {
    const map_input& in = r.inputs[i];
    if (!out.placed) {
      alone[i] = in.size;
      continue;
    }
    const std::uint64_t begin = std::max(in.address, covered);
    const std::uint64_t end = std::min(in.address + in.size < in.address ? UINT64_MAX : in.address + in.size, stop);
    alone[i] = end > begin ? end - begin : 0;
    covered = std::max(covered, begin + alone[i]);
  }
}

const char* format_name(map_format f) noexcept {
  return f == map_format::lld ? "lld" : "gnu-ld";
}

ref build(const map_records& r) {
  object_cache objects;
  std::vector<std::uint64_t> alone(r.inputs.size(), 0);
  for (const map_output& out : r.outputs) sizes_alone(out, r, alone);
  ref regions = py_list(r.regions.size(), [&](std::size_t i) {
    const map_region& g = r.regions[i];
    return py_tuple(py_str(g.name), py_u64(g.origin), py_u64(g.length), py_str(g.attributes));
  });
  ref outputs = py_list(r.outputs.size(), [&](std::size_t i) {
    const map_output& o = r.outputs[i];
    return py_tuple(py_str(o.name), o.placed ? py_u64(o.address) : py_none(), py_u64(o.size),
                    o.has_load ? py_u64(o.load_address) : py_none(), py_u64(o.first_input),
                    py_u64(o.end_input), py_u64(o.line));
  });
  ref inputs = py_list(r.inputs.size(), [&](std::size_t i) {
    const map_input& in = r.inputs[i];
    auto [object, archive] = objects.split(in.object);
    ref symbols = capi::check(PyTuple_New(static_cast<Py_ssize_t>(in.end_symbol - in.first_symbol)));
    for (std::uint32_t k = in.first_symbol; k < in.end_symbol; ++k) {
      const map_symbol& s = r.symbols[k];
      PyTuple_SET_ITEM(symbols.get(), k - in.first_symbol, py_tuple(py_str(s.name), py_u64(s.address)).release());
    }
    return py_tuple(py_str(in.name), objects.path(in.object), std::move(object), std::move(archive),
                    py_u64(in.address), py_u64(alone[i]), py_u64(static_cast<std::uint64_t>(in.kind)),
                    std::move(symbols), py_u64(in.line));
  });
  ref discarded = py_list(r.discarded.size(), [&](std::size_t i) {
    const map_discarded& d = r.discarded[i];
    return py_tuple(py_str(d.name), objects.path(d.object), py_u64(d.size));
  });
  ref members = py_list(r.members.size(), [&](std::size_t i) {
    const map_member& m = r.members[i];
    return py_tuple(objects.path(m.member), objects.path(m.referrer), py_opt_str(m.symbol));
  });
  ref commons = py_list(r.commons.size(), [&](std::size_t i) {
    const map_common& c = r.commons[i];
    auto [object, archive] = objects.split(c.object);
    return py_tuple(py_str(c.name), py_u64(c.size), std::move(object), std::move(archive));
  });
  return py_tuple(py_str(format_name(r.format)), py_opt_str(r.target), std::move(regions), std::move(outputs),
                  std::move(inputs), std::move(discarded), std::move(members), std::move(commons),
                  py_u64(r.lines), py_u64(r.skipped), py_u64(r.first_skipped));
}

ref read_map_impl(PyObject*, PyObject* const* args) {
  return read_records(args[0], args[1], [](const byte_view& bytes) { return scan_map(text_of(bytes)); },
                      [](const map_records& r) { return build(r); });
}

ref scan_map_impl(PyObject*, PyObject* const* args) {
  return read_records(args[0], args[1], [](const byte_view& bytes) { return scan_map(text_of(bytes)); },
                      [](const map_records& r) {
                        return py_tuple(py_u64(r.lines), py_u64(r.outputs.size()), py_u64(r.inputs.size()),
                                        py_u64(r.symbols.size()));
                      });
}

// Long names are left alone: the demangler's work grows with the length.
constexpr std::size_t max_demangle_length = 4096;

ref demangle_impl(PyObject*, PyObject* const* args) {
  if (!PyUnicode_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "demangle() expects a str");
    capi::fail();
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(args[0], &size);
  if (text == nullptr) capi::fail();
  const std::string name(text, static_cast<std::size_t>(size));  // NUL-terminated, no NUL inside for a real name
  if (name.size() < 3 || name.compare(0, 2, "_Z") != 0 || name.size() > max_demangle_length ||
      name.find('\0') != std::string::npos) {
    return py_none();
  }
  int status = 0;
  char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (out == nullptr) {
    if (status == -1) throw std::bad_alloc();
    return py_none();
  }
  ref result = capi::ref::steal_nullable(PyUnicode_DecodeUTF8(out, static_cast<Py_ssize_t>(std::strlen(out)), "backslashreplace"));
  std::free(out);
  if (!result) capi::fail();
  return result;
}

// The ints of a list, as unsigned 64-bit numbers.
std::vector<std::uint64_t> u64_list(PyObject* list, const char* what) {
  if (!PyList_Check(list)) {
    PyErr_Format(PyExc_TypeError, "locate() expects a list for %s", what);
    capi::fail();
  }
  const Py_ssize_t n = PyList_GET_SIZE(list);
  std::vector<std::uint64_t> out(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);  // borrowed; nothing here runs Python code
    if (!PyLong_Check(item)) {
      PyErr_Format(PyExc_TypeError, "locate() expects ints in %s", what);
      capi::fail();
    }
    out[static_cast<std::size_t>(i)] = PyLong_AsUnsignedLongLong(item);
    if (PyErr_Occurred()) capi::fail();
  }
  return out;
}

// locate(starts, ends, addresses): for each address, the index i of the range
// starts[i] <= address < ends[i] (starts ascending, ranges apart), else -1.
// The join of ELF symbols with a map's input sections, without a Python step per symbol.
ref locate_impl(PyObject*, PyObject* const* args) {
  const auto starts = u64_list(args[0], "starts");
  const auto ends = u64_list(args[1], "ends");
  const auto addresses = u64_list(args[2], "addresses");
  if (starts.size() != ends.size()) {
    PyErr_SetString(PyExc_ValueError, "locate() needs as many ends as starts");
    capi::fail();
  }
  return py_list(addresses.size(), [&](std::size_t i) {
    const std::uint64_t a = addresses[i];
    auto it = std::upper_bound(starts.begin(), starts.end(), a);
    if (it == starts.begin()) return py_i64(-1);
    const std::size_t at = static_cast<std::size_t>(it - starts.begin()) - 1;
    return a < ends[at] ? py_u64(at) : py_i64(-1);
  });
}

const capi::param map_params[] = {{"data"}, {"source"}};
const capi::param locate_params[] = {{"starts"}, {"ends"}, {"addresses"}};
const capi::function_spec locate_def{"locate", nullptr, locate_params, 3, locate_impl};
const capi::param demangle_params[] = {{"name"}};
const capi::function_spec demangle_def{"demangle", nullptr, demangle_params, 1, demangle_impl};
const capi::function_spec read_map_def{"read_map", nullptr, map_params, 2, read_map_impl};
const capi::function_spec scan_map_def{"scan_map", nullptr, map_params, 2, scan_map_impl};

}  // namespace

void add_maps(PyObject* module) {
  capi::add_function(module, read_map_def);
  capi::add_function(module, scan_map_def);
  capi::add_function(module, demangle_def);
  capi::add_function(module, locate_def);
}

}  // namespace readers
