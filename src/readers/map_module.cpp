// read_map(data, source): a GNU ld or lld map's records as Python tuples;
// scan_map(data, source): the same scan, counting the records only (for
// measuring the scan apart from building objects); demangle(name): a C++
// name as people read it, for the names a map only shows mangled (in
// input-section names).
#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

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

// One str per distinct object path: a map names the same few files thousands of times.
class str_cache {
 public:
  ref get(std::string_view s) {
    if (s.empty()) return py_none();
    auto it = cache_.find(s);
    if (it != cache_.end()) return it->second.copy();
    ref value = py_str(s);
    ref copy = value.copy();
    cache_.emplace(s, std::move(value));
    return copy;
  }

 private:
  std::unordered_map<std::string_view, ref> cache_;
};

const char* format_name(map_format f) noexcept {
  return f == map_format::lld ? "lld" : "gnu-ld";
}

ref build(const map_records& r) {
  str_cache objects;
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
    return py_tuple(py_str(in.name), objects.get(in.object), py_u64(in.address), py_u64(in.size),
                    py_u64(static_cast<std::uint64_t>(in.kind)), py_u64(in.first_symbol),
                    py_u64(in.end_symbol), py_u64(in.line));
  });
  ref symbols = py_list(r.symbols.size(), [&](std::size_t i) {
    const map_symbol& s = r.symbols[i];
    return py_tuple(py_str(s.name), py_u64(s.address));
  });
  ref discarded = py_list(r.discarded.size(), [&](std::size_t i) {
    const map_discarded& d = r.discarded[i];
    return py_tuple(py_str(d.name), objects.get(d.object), py_u64(d.size));
  });
  ref members = py_list(r.members.size(), [&](std::size_t i) {
    const map_member& m = r.members[i];
    return py_tuple(objects.get(m.member), objects.get(m.referrer), py_opt_str(m.symbol));
  });
  ref commons = py_list(r.commons.size(), [&](std::size_t i) {
    const map_common& c = r.commons[i];
    return py_tuple(py_str(c.name), py_u64(c.size), objects.get(c.object));
  });
  return py_tuple(py_str(format_name(r.format)), py_opt_str(r.target), std::move(regions), std::move(outputs),
                  std::move(inputs), std::move(symbols), std::move(discarded), std::move(members),
                  std::move(commons), py_u64(r.lines), py_u64(r.skipped), py_u64(r.first_skipped));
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

const capi::param map_params[] = {{"data"}, {"source"}};
const capi::param demangle_params[] = {{"name"}};
const capi::function_spec demangle_def{"demangle", nullptr, demangle_params, 1, demangle_impl};
const capi::function_spec read_map_def{"read_map", nullptr, map_params, 2, read_map_impl};
const capi::function_spec scan_map_def{"scan_map", nullptr, map_params, 2, scan_map_impl};

}  // namespace

void add_maps(PyObject* module) {
  capi::add_function(module, read_map_def);
  capi::add_function(module, scan_map_def);
  capi::add_function(module, demangle_def);
}

}  // namespace readers
