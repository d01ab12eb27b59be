// The map functions of quellmark.toolchains._readers:
//   read_map(data, source)   a GNU ld or lld map's records: tuples, and the
//                            inputs and symbols as columns;
//   scan_map(data, source)   the same scan, counting the records only (to
//                            measure the scan apart from building objects);
//   map_format(data)         "gnu-ld", "lld", "iar-ilink", "armlink" or None,
//                            from the first lines;
//   locate(inputs, ...)      the input section holding each of some addresses;
//   demangle(name)           a C++ name as people read it, for the names a
//                            map only shows mangled (in input-section names).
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
#include "readers/map_text.hpp"
#include "readers/pyout.hpp"
#include "readers/readers.hpp"

namespace readers {
namespace {

using capi::ref;
using maptext::count;

// The text of a map; a UTF-8 byte-order mark (some editors and build wrappers
// write one) is not part of its first line.
std::string_view text_of(const byte_view& bytes) noexcept {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// A map is nearly all ASCII: test eight bytes at a time and copy, which is
// quicker than the general decoder; anything else goes through py_str.
ref map_str(std::string_view s) {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    high |= word;
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  if ((high & 0x8080808080808080ULL) != 0) return py_str(s);
  ref text = capi::check(PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127));
  std::memcpy(PyUnicode_1BYTE_DATA(text.get()), s.data(), s.size());
  return text;
}

ref py_opt_str(std::string_view s) { return s.empty() ? py_none() : map_str(s); }

// One str per distinct object path: a map names the same few files thousands
// of times.  Each path also splits once into (object file, archive):
// "lib.a(member.o)" names both; linker-made inputs ("<internal>", "linker
// stubs") neither.
class object_cache {
 public:
  struct parts {
    ref path, object, archive;  // None, None, None for an empty path
  };

  ref path(std::string_view s) { return entry(s).path.copy(); }
  // (object file, archive), both new references.
  std::pair<ref, ref> split(std::string_view s) {
    const auto& e = entry(s);
    return {e.object.copy(), e.archive.copy()};
  }

  const parts& entry(std::string_view s) {
    // Inputs of one file mostly come one after another: try the last one first.
    if (last_ != nullptr && last_key_ == s) return *last_;
    auto it = cache_.find(s);
    if (it == cache_.end()) it = cache_.emplace(s, make(s)).first;
    last_key_ = s;
    last_ = &it->second;
    return *last_;
  }

 private:
  static parts make(std::string_view s) {
    if (s.empty()) return {py_none(), py_none(), py_none()};
    parts p{map_str(s), py_none(), py_none()};
    const auto open = member_open(s);
    if (s.front() == '<' || s == "linker stubs") {
      // nothing to attribute to
    } else if (s.back() == ')' && open != std::string_view::npos && open > 0) {
      p.object = map_str(s.substr(open + 1, s.size() - open - 2));
      p.archive = map_str(s.substr(0, open));
    } else {
      p.object = p.path.copy();
    }
    return p;
  }
  // Where the member's parenthesis opens in "archive(member)": right after the
  // archive's own suffix (".a(", ".lib("), so that parentheses inside either
  // name survive ("obj/lib(x).a(m(1).o)"); the last '(' when there is no such
  // suffix.
  static std::size_t member_open(std::string_view s) noexcept {
    std::size_t best = std::string_view::npos;
    for (std::string_view suffix : {".a(", ".A(", ".lib(", ".LIB(", ".rlib("}) {
      const auto at = s.rfind(suffix);
      if (at != std::string_view::npos) {
        const auto open = at + suffix.size() - 1;
        if (best == std::string_view::npos || open > best) best = open;
      }
    }
    return best != std::string_view::npos ? best : s.rfind('(');
  }
  std::unordered_map<std::string_view, parts> cache_;  // node-based: entries stay put
  std::string_view last_key_;
  const parts* last_ = nullptr;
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

template <class T>
ref packed(const std::vector<T>& values) {
  return capi::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                               static_cast<Py_ssize_t>(values.size() * sizeof(T))));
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
  // The inputs and symbols as columns: a list of str per text field, and
  // the numbers packed in native byte order (memoryview.cast reads them), so
  // that no Python int is made for a number nobody reads.
  std::vector<std::uint64_t> addresses(r.inputs.size()), symbol_addresses(r.symbols.size());
  std::vector<std::uint8_t> kinds(r.inputs.size());
  std::vector<std::uint32_t> symbol_starts(r.inputs.size() + 1, 0);
  for (std::size_t i = 0; i < r.inputs.size(); ++i) {
    addresses[i] = r.inputs[i].address;
    kinds[i] = static_cast<std::uint8_t>(r.inputs[i].kind);
    symbol_starts[i] = r.inputs[i].first_symbol;
  }
  symbol_starts[r.inputs.size()] = count(r.symbols);
  for (std::size_t i = 0; i < r.symbols.size(); ++i) symbol_addresses[i] = r.symbols[i].address;
  ref names = py_list(r.inputs.size(), [&](std::size_t i) { return map_str(r.inputs[i].name); });
  const auto n = static_cast<Py_ssize_t>(r.inputs.size());
  ref files = capi::check(PyList_New(n)), object_files = capi::check(PyList_New(n)),
      archives = capi::check(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const auto& parts = objects.entry(r.inputs[static_cast<std::size_t>(i)].object);
    PyList_SET_ITEM(files.get(), i, parts.path.copy().release());
    PyList_SET_ITEM(object_files.get(), i, parts.object.copy().release());
    PyList_SET_ITEM(archives.get(), i, parts.archive.copy().release());
  }
  ref inputs = py_tuple(std::move(names), std::move(files), std::move(object_files), std::move(archives),
                        packed(addresses), packed(alone), packed(kinds), packed(symbol_starts));
  ref symbol_names = py_list(r.symbols.size(), [&](std::size_t i) { return map_str(r.symbols[i].name); });
  ref symbols = py_tuple(std::move(symbol_names), packed(symbol_addresses));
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
                  std::move(inputs), std::move(symbols), std::move(discarded), std::move(members),
                  std::move(commons),
                  py_u64(r.lines), py_u64(r.skipped), py_u64(r.first_skipped), py_u64(r.output_line));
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
std::vector<std::uint64_t> u64_list(PyObject* list) {
  if (!PyList_Check(list)) {
    PyErr_SetString(PyExc_TypeError, "locate() expects a list of addresses");
    capi::fail();
  }
  const Py_ssize_t n = PyList_GET_SIZE(list);
  std::vector<std::uint64_t> out(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);  // borrowed; nothing here runs Python code
    if (!PyLong_Check(item)) {
      PyErr_SetString(PyExc_TypeError, "locate() expects int addresses");
      capi::fail();
    }
    out[static_cast<std::size_t>(i)] = PyLong_AsUnsignedLongLong(item);
    if (PyErr_Occurred()) capi::fail();
  }
  return out;
}

// A packed column of read_map, checked to hold at least `n` values of T.
template <class T>
const T* column(const input_buffer& buffer, std::size_t n) {
  const byte_view bytes = buffer.bytes();
  if (bytes.size() / sizeof(T) < n) {
    PyErr_SetString(PyExc_ValueError, "locate() got a column shorter than the range");
    capi::fail();
  }
  return reinterpret_cast<const T*>(bytes.data());
}

std::size_t index_arg(PyObject* obj) {
  const std::size_t v = PyLong_AsSize_t(obj);
  if (v == static_cast<std::size_t>(-1) && PyErr_Occurred()) capi::fail();
  return v;
}

// locate(inputs, first, end, wanted): for each wanted address, the index of
// the input section among inputs first..end (`inputs`: the columns read_map
// returns) whose range holds it, or -1.  The join of ELF symbols with a map,
// without a Python step per input or per symbol.
ref locate_impl(PyObject*, PyObject* const* args) {
  if (!PyTuple_Check(args[0]) || PyTuple_GET_SIZE(args[0]) != 8) {
    PyErr_SetString(PyExc_TypeError, "locate() expects the input columns of read_map()");
    capi::fail();
  }
  const std::size_t first = index_arg(args[1]), end = index_arg(args[2]);
  const auto wanted = u64_list(args[3]);
  if (first > end) {
    PyErr_SetString(PyExc_ValueError, "locate() needs first <= end");
    capi::fail();
  }
  // The tuple holds its items for the call; reading buffers runs no Python code.
  input_buffer address_buffer(PyTuple_GET_ITEM(args[0], 4)), size_buffer(PyTuple_GET_ITEM(args[0], 5)),
      kind_buffer(PyTuple_GET_ITEM(args[0], 6));
  const auto* addresses = column<std::uint64_t>(address_buffer, end);
  const auto* sizes = column<std::uint64_t>(size_buffer, end);
  const auto* kinds = column<std::uint8_t>(kind_buffer, end);
  std::vector<std::size_t> order;
  for (std::size_t i = first; i < end; ++i) {
    if (kinds[i] == static_cast<std::uint8_t>(input_kind::section) && sizes[i] != 0) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return addresses[a] < addresses[b]; });
  return py_list(wanted.size(), [&](std::size_t k) {
    const std::uint64_t a = wanted[k];
    auto it = std::upper_bound(order.begin(), order.end(), a,
                               [&](std::uint64_t v, std::size_t i) { return v < addresses[i]; });
    if (it == order.begin()) return py_i64(-1);
    const std::size_t at = *(it - 1);
    return a - addresses[at] < sizes[at] ? py_u64(at) : py_i64(-1);
  });
}

// map_format(data): "gnu-ld", "lld", "iar-ilink", "armlink" or None, from the first lines, as read_map decides.
ref map_format_impl(PyObject*, PyObject* const* args) {
  input_buffer input(args[0]);
  switch (sniff_map(text_of(input.bytes()))) {
    case map_format::gnu_ld: return py_str("gnu-ld");
    case map_format::lld: return py_str("lld");
    case map_format::iar: return py_str("iar-ilink");
    case map_format::armlink: return py_str("armlink");
    case map_format::unknown: break;
  }
  return py_none();
}

const capi::param map_params[] = {{"data"}, {"source"}};
const capi::param format_params[] = {{"data"}};
const capi::function_def map_format_def{"map_format", nullptr, format_params, 1, map_format_impl};
const capi::param locate_params[] = {{"inputs"}, {"first"}, {"end"}, {"wanted"}};
const capi::function_def locate_def{"locate", nullptr, locate_params, 4, locate_impl};
const capi::param demangle_params[] = {{"name"}};
const capi::function_def demangle_def{"demangle", nullptr, demangle_params, 1, demangle_impl};
const capi::function_def read_map_def{"read_map", nullptr, map_params, 2, read_map_impl};
const capi::function_def scan_map_def{"scan_map", nullptr, map_params, 2, scan_map_impl};

}  // namespace

void add_maps(PyObject* module) {
  capi::add_function(module, read_map_def);
  capi::add_function(module, scan_map_def);
  capi::add_function(module, demangle_def);
  capi::add_function(module, locate_def);
  capi::add_function(module, map_format_def);
}

}  // namespace readers
