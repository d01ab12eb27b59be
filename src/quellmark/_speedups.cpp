// quellmark._speedups: the host's loops over every symbol of a build, done
// natively.  Each function is an exact stand-in for the Python it replaces;
// where the inputs are not the plain built-in types the fast code assumes,
// the function says so (returns None) and the caller takes its Python path.
//
//   decode_symbols(data, cls, strings, plain)
//       The symbol array of a build file (the JSON text of the array, as
//       bytes), as a list of `cls` records, or None when the text is anything
//       but a well-formed array of well-formed symbols (the caller then reads
//       it with the reader that explains faults).  Section, object file and
//       archive names are shared through `strings` (a dict used as a
//       str -> str memo).  With `plain`
//       true the records are made the way a decoder makes a dataclass
//       (allocated, then each field stored), else by calling `cls`.
//
//   sum_sizes(symbols)
//       sizes = {}
//       for s in symbols:
//           name = s.name
//           sizes[name] = sizes.get(name, 0) + s.size
//
//   drop_equal(current, baseline)
//       ({k: v for k, v in current.items() if not (k in baseline and baseline[k] == v)},
//        {k: v for k, v in baseline.items() if not (k in current and current[k] == v)})
//       for dicts (a name whose value is the same on both sides is left out of both).
//
//   cost_totals(symbols, costs)
//       flash = ram = 0
//       for s in symbols:
//           cost = costs.get(s.section or "")
//           if cost is not None:
//               if cost[0]: flash += s.size
//               if cost[1]: ram += s.size
//       return flash, ram
//   with `costs` a dict of (counts towards flash, counts towards RAM) pairs of bools.
//
//   compare_plain(kind, current, baseline, cls)
//       The body of the diff model's compare_named_numeric_values for exact
//       dicts of exact str keys and exact int (within 64 bits) or float
//       values, making each entry the way the frozen dataclass initialiser
//       does (object.__setattr__ per field); None for any other input.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "capi/function.hpp"
#include "capi/module.hpp"
#include "capi/ops.hpp"

namespace {

using capi::ref;

const capi::name n_name{"name"};
const capi::name n_size{"size"};
const capi::name n_section{"section"};
const capi::name n_object_file{"object_file"};
const capi::name n_archive{"archive"};
const capi::name n_get{"get"};

const capi::name n_kind{"kind"};
const capi::name n_status{"status"};
const capi::name n_current{"current"};
const capi::name n_baseline{"baseline"};
const capi::name n_delta{"delta"};
const capi::name n_delta_pct{"delta_pct"};
const capi::name s_added{"added"};
const capi::name s_removed{"removed"};
const capi::name s_changed{"changed"};
const capi::name s_unchanged{"unchanged"};

// A buffer view released on every path.
class buffer_view {
 public:
  explicit buffer_view(PyObject* obj) { capi::check(PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE)); }
  ~buffer_view() { PyBuffer_Release(&view_); }
  buffer_view(const buffer_view&) = delete;
  buffer_view& operator=(const buffer_view&) = delete;
  const char* data() const noexcept { return static_cast<const char*>(view_.buf); }
  std::size_t size() const noexcept { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

// Makes a record: allocated and stored field by field, or through the class.
class record_maker {
 public:
  record_maker(PyObject* cls, bool plain) : cls_(cls) {
    plain_ = plain && PyType_Check(cls) &&
             reinterpret_cast<PyTypeObject*>(cls)->tp_new == PyBaseObject_Type.tp_new &&
             reinterpret_cast<PyTypeObject*>(cls)->tp_alloc != nullptr;
  }

  template <std::size_t N>
  ref make(const capi::name* const (&fields)[N], PyObject* const (&values)[N]) const {
    if (!plain_) {
      return capi::check(PyObject_Vectorcall(cls_, values, N, nullptr));
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls_);
    ref obj = capi::check(type->tp_alloc(type, 0));
    for (std::size_t i = 0; i < N; ++i) {
      capi::check(PyObject_GenericSetAttr(obj.get(), fields[i]->get(), values[i]));
    }
    return obj;
  }

 private:
  PyObject* cls_;
  bool plain_ = false;
};

// -- decode_symbols -----------------------------------------------------------

// Signals text that the fast reader does not take (not an error: the caller
// reads the file again with the explaining reader).
struct not_plain {};

class symbol_reader {
 public:
  symbol_reader(const char* begin, std::size_t size, PyObject* strings)
      : p_(begin), end_(begin + size), strings_(strings) {}

  template <class Emit>
  void read_array(Emit&& emit) {
    skip_ws();
    expect('[');
    skip_ws();
    if (peek() == ']') {
      ++p_;
    } else {
      for (;;) {
        read_symbol(emit);
        skip_ws();
        const char c = next();
        if (c == ']') break;
        if (c != ',') throw not_plain{};
        skip_ws();
      }
    }
    skip_ws();
    if (p_ != end_) throw not_plain{};
  }

 private:
  enum field { f_name, f_size, f_section, f_object_file, f_archive, n_fields };

  template <class Emit>
  void read_symbol(Emit&& emit) {
    expect('{');
    ref values[n_fields];
    skip_ws();
    if (peek() == '}') throw not_plain{};  // name and size are required
    for (;;) {
      const int f = read_key();
      if (values[f]) throw not_plain{};  // a repeated key
      skip_ws();
      expect(':');
      skip_ws();
      if (f == f_size) {
        values[f] = read_integer();
      } else if (peek() == 'n' && f != f_name) {
        if (static_cast<std::size_t>(end_ - p_) < 4 || std::memcmp(p_, "null", 4) != 0) throw not_plain{};
        p_ += 4;
        values[f] = ref::borrow(Py_None);
      } else {
        values[f] = read_string(f != f_name);
      }
      skip_ws();
      const char c = next();
      if (c == '}') break;
      if (c != ',') throw not_plain{};
      skip_ws();
    }
    if (!values[f_name] || !values[f_size]) throw not_plain{};
    for (auto& v : values) {
      if (!v) v = ref::borrow(Py_None);
    }
    emit(values);
  }

  int read_key() {
    expect('"');
    const char* start = p_;
    while (p_ < end_ && *p_ != '"' && *p_ != '\\') ++p_;
    if (p_ >= end_ || *p_ != '"') throw not_plain{};
    const auto length = p_ - start;
    ++p_;
    // Told apart by length and first letter, then checked whole.
    auto is = [&](const char* key, std::ptrdiff_t n) {
      return length == n && std::memcmp(start, key, static_cast<std::size_t>(n)) == 0;
    };
    switch (length > 0 ? start[0] : 0) {
      case 'n': if (is("name", 4)) return f_name; break;
      case 's':
        if (is("size", 4)) return f_size;
        if (is("section", 7)) return f_section;
        break;
      case 'o': if (is("object_file", 11)) return f_object_file; break;
      case 'a': if (is("archive", 7)) return f_archive; break;
      default: break;
    }
    throw not_plain{};
  }

  // A non-negative integer literal of at most 2^64-1, without leading zeros.
  ref read_integer() {
    const char* start = p_;
    std::uint64_t value = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      if (value > (UINT64_MAX - digit) / 10) throw not_plain{};
      value = value * 10 + digit;
      ++p_;
    }
    const auto digits = p_ - start;
    if (digits == 0 || (digits > 1 && *start == '0')) throw not_plain{};
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) throw not_plain{};
    return capi::check(PyLong_FromUnsignedLongLong(value));
  }

  // A non-empty string.  Names are nearly all distinct and made as they come;
  // the others (a few hundred distinct ones) are shared: by their bytes within
  // this call, and through `strings` with earlier calls.
  ref read_string(bool shared) {
    expect('"');
    const char* start = p_;
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
    if (p_ >= end_) throw not_plain{};
    std::string_view raw(start, static_cast<std::size_t>(p_ - start));
    bool escaped = false;
    if (*p_ != '"') {
      if (*p_ != '\\') throw not_plain{};  // a control character
      unescape(start);
      raw = std::string_view(scratch_);
      escaped = true;
    }
    ++p_;  // the closing quote
    if (raw.empty()) throw not_plain{};
    if (shared && !escaped) {
      auto found = memo_.find(raw);
      if (found != memo_.end()) return found->second.copy();
    }
    ref text = ref::steal_nullable(
        PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict"));
    if (!text) {
      if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) capi::fail();
      PyErr_Clear();
      throw not_plain{};
    }
    if (!shared) return text;
    PyObject* known = PyDict_SetDefault(strings_, text.get(), text.get());  // borrowed
    if (known == nullptr) capi::fail();
    ref result = ref::borrow(known);
    if (!escaped) memo_.emplace(raw, result.copy());
    return result;
  }

  // Decodes the string starting at `start` into scratch_, leaving p_ on the closing quote.
  void unescape(const char* start) {
    scratch_.assign(start, static_cast<std::size_t>(p_ - start));
    while (p_ < end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20) throw not_plain{};
      if (c != '\\') {
        scratch_.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      ++p_;
      if (p_ >= end_) throw not_plain{};
      const char e = *p_++;
      switch (e) {
        case '"': scratch_.push_back('"'); break;
        case '\\': scratch_.push_back('\\'); break;
        case '/': scratch_.push_back('/'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) throw not_plain{};  // a lone low surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') throw not_plain{};
            p_ += 2;
            const std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) throw not_plain{};
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8(cp);
          break;
        }
        default: throw not_plain{};
      }
    }
    if (p_ >= end_) throw not_plain{};
  }

  std::uint32_t hex4() {
    if (end_ - p_ < 4) throw not_plain{};
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else throw not_plain{};
    }
    return v;
  }

  void utf8(std::uint32_t cp) {
    if (cp < 0x80) {
      scratch_.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      scratch_.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      scratch_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      scratch_.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      scratch_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      scratch_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      scratch_.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      scratch_.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      scratch_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      scratch_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  void skip_ws() noexcept {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  char peek() const {
    if (p_ >= end_) throw not_plain{};
    return *p_;
  }
  char next() {
    if (p_ >= end_) throw not_plain{};
    return *p_++;
  }
  void expect(char c) {
    if (next() != c) throw not_plain{};
  }

  const char* p_;
  const char* end_;
  PyObject* strings_;
  std::unordered_map<std::string_view, ref> memo_;  // section, object and archive names
  std::string scratch_;
};

const capi::param decode_params[] = {{"data"}, {"cls"}, {"strings"}, {"plain"}};

ref decode_symbols(PyObject*, PyObject* const* args) {
  if (!PyDict_CheckExact(args[2])) {
    PyErr_SetString(PyExc_TypeError, "strings must be a dict");
    capi::fail();
  }
  const bool plain = capi::truth(args[3]);
  buffer_view view(args[0]);
  const record_maker maker(args[1], plain);
  static const capi::name* const fields[] = {&n_name, &n_size, &n_section, &n_object_file, &n_archive};
  std::vector<PyObject*> records;  // owned; handed to the list at the end
  struct release_all {
    std::vector<PyObject*>& items;
    ~release_all() {
      for (PyObject* p : items) Py_DECREF(p);
    }
  } cleanup{records};
  records.reserve(view.size() / 160 + 16);
  symbol_reader reader(view.data(), view.size(), args[2]);
  // The records hold only strings and ints: no cycles for a collection to
  // find while they are made (it would walk every record made so far).
  struct gc_paused {
    int was_enabled = PyGC_Disable();
    ~gc_paused() {
      if (was_enabled) PyGC_Enable();
    }
  } pause;
  try {
    reader.read_array([&](ref (&values)[5]) {
      PyObject* const argv[] = {values[0].get(), values[1].get(), values[2].get(), values[3].get(),
                                values[4].get()};
      records.push_back(maker.make(fields, argv).release());
    });
  } catch (const not_plain&) {
    return ref::borrow(Py_None);
  }
  ref list = capi::check(PyList_New(static_cast<Py_ssize_t>(records.size())));
  for (std::size_t i = 0; i < records.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), records[i]);
  }
  records.clear();
  return list;
}

// -- sum_sizes ----------------------------------------------------------------

const capi::param sum_params[] = {{"symbols"}};

ref sum_sizes(PyObject*, PyObject* const* args) {
  ref sizes = capi::check(PyDict_New());
  ref zero = capi::check(PyLong_FromLong(0));
  capi::for_each(args[0], [&](PyObject* symbol) {
    ref name = capi::getattr(symbol, n_name);
    // sizes.get(name, 0) on our own dict (a key's __eq__ may run host code,
    // so the value found is owned at once).
    PyObject* found = PyDict_GetItemWithError(sizes.get(), name.get());
    if (found == nullptr && PyErr_Occurred()) capi::fail();
    ref before = ref::borrow(found != nullptr ? found : zero.get());
    ref size = capi::getattr(symbol, n_size);
    ref total = capi::check(PyNumber_Add(before.get(), size.get()));
    capi::check(PyDict_SetItem(sizes.get(), name.get(), total.get()));
  });
  return sizes;
}

// -- drop_equal ---------------------------------------------------------------

// Exact str keys and exact int values: lookups and == run no host code.
bool str_to_int(PyObject* d) {
  if (!PyDict_CheckExact(d)) return false;
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(d, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key) || !PyLong_CheckExact(value)) return false;
  }
  return true;
}

ref without_equal(PyObject* mine, PyObject* theirs, bool plain) {
  ref out = capi::check(PyDict_New());
  if (plain) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(mine, &pos, &key, &value)) {
      PyObject* other = PyDict_GetItemWithError(theirs, key);
      if (other == nullptr && PyErr_Occurred()) capi::fail();
      if (other != nullptr && capi::check(PyObject_RichCompareBool(other, value, Py_EQ)) == 1) continue;
      capi::check(PyDict_SetItem(out.get(), key, value));
    }
    return out;
  }
  // Walked over a snapshot of the items: comparisons may run host code.
  ref items = capi::check(PyDict_Items(mine));
  const Py_ssize_t n = PyList_GET_SIZE(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);  // the snapshot is ours alone
    ref key = ref::borrow(PyTuple_GET_ITEM(pair, 0));
    ref value = ref::borrow(PyTuple_GET_ITEM(pair, 1));
    PyObject* found = PyDict_GetItemWithError(theirs, key.get());
    if (found == nullptr && PyErr_Occurred()) capi::fail();
    ref other = ref::borrow(found);
    if (other && capi::equal(other.get(), value.get())) continue;
    capi::check(PyDict_SetItem(out.get(), key.get(), value.get()));
  }
  return out;
}

const capi::param drop_params[] = {{"current"}, {"baseline"}};

ref drop_equal(PyObject*, PyObject* const* args) {
  for (int i = 0; i < 2; ++i) {
    if (!PyDict_Check(args[i])) {
      PyErr_SetString(PyExc_TypeError, "drop_equal() takes two dicts");
      capi::fail();
    }
  }
  const bool plain = str_to_int(args[0]) && str_to_int(args[1]);
  ref current = without_equal(args[0], args[1], plain);
  ref baseline = without_equal(args[1], args[0], plain);
  return capi::check(PyTuple_Pack(2, current.get(), baseline.get()));
}

// -- cost_totals ----------------------------------------------------------------

const capi::param cost_params[] = {{"symbols"}, {"costs"}};

ref cost_totals(PyObject*, PyObject* const* args) {
  PyObject* costs = args[1];
  if (!PyDict_CheckExact(costs)) {
    PyErr_SetString(PyExc_TypeError, "costs must be a dict");
    capi::fail();
  }
  ref empty = capi::check(PyUnicode_FromStringAndSize("", 0));
  ref flash = capi::check(PyLong_FromLong(0));
  ref ram = capi::check(PyLong_FromLong(0));
  capi::for_each(args[0], [&](PyObject* symbol) {
    ref section = capi::getattr(symbol, n_section);
    PyObject* key = capi::truth(section.get()) ? section.get() : empty.get();
    PyObject* found = PyDict_GetItemWithError(costs, key);
    if (found == nullptr) {
      if (PyErr_Occurred()) capi::fail();
      return;
    }
    ref cost = ref::borrow(found);
    if (!PyTuple_CheckExact(cost.get()) || PyTuple_GET_SIZE(cost.get()) != 2) {
      PyErr_SetString(PyExc_TypeError, "costs must map to pairs");
      capi::fail();
    }
    ref to_flash = ref::borrow(PyTuple_GET_ITEM(cost.get(), 0));
    ref to_ram = ref::borrow(PyTuple_GET_ITEM(cost.get(), 1));
    if (capi::truth(to_flash.get())) {
      ref size = capi::getattr(symbol, n_size);
      flash = capi::check(PyNumber_InPlaceAdd(flash.get(), size.get()));
    }
    if (capi::truth(to_ram.get())) {
      ref size = capi::getattr(symbol, n_size);
      ram = capi::check(PyNumber_InPlaceAdd(ram.get(), size.get()));
    }
  });
  return capi::check(PyTuple_Pack(2, flash.get(), ram.get()));
}

// -- compare_plain --------------------------------------------------------------

// An exact int within 64 bits or an exact float: arithmetic on these runs no
// host code and cannot overflow to an error in the steps below.
bool plain_number(PyObject* v) {
  if (PyFloat_CheckExact(v)) return true;
  if (!PyLong_CheckExact(v)) return false;
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (x == -1 && PyErr_Occurred()) capi::fail();
  return overflow == 0;
}

bool plain_table(PyObject* d) {
  if (!PyDict_CheckExact(d)) return false;
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(d, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key) || !plain_number(value)) return false;
  }
  return true;
}

const capi::param compare_params[] = {{"kind"}, {"current"}, {"baseline"}, {"cls"}};

ref compare_plain(PyObject*, PyObject* const* args) {
  PyObject* kind = args[0];
  PyObject* current = args[1];
  PyObject* baseline = args[2];
  if (!plain_table(current) || !plain_table(baseline)) return ref::borrow(Py_None);
  // sorted(set(current) | set(baseline)): the keys are distinct exact str,
  // so the order is the one the interpreter's sort gives.
  ref names = capi::check(PyList_New(0));
  {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(current, &pos, &key, &value)) capi::check(PyList_Append(names.get(), key));
    pos = 0;
    while (PyDict_Next(baseline, &pos, &key, &value)) {
      const int in_current = capi::check(PyDict_Contains(current, key));
      if (!in_current) capi::check(PyList_Append(names.get(), key));
    }
  }
  capi::check(PyList_Sort(names.get()));

  const record_maker maker(args[3], true);
  static const capi::name* const fields[] = {&n_kind, &n_name, &n_status, &n_current,
                                             &n_baseline, &n_delta, &n_delta_pct};
  ref zero = capi::check(PyLong_FromLong(0));
  ref hundred = capi::check(PyFloat_FromDouble(100.0));
  const Py_ssize_t n = PyList_GET_SIZE(names.get());
  ref entries = capi::check(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Owned: a collection (and so gc.callbacks) can run while entries are made.
    ref name_ref = ref::borrow(PyList_GET_ITEM(names.get(), i));
    PyObject* name = name_ref.get();
    PyObject* found = PyDict_GetItemWithError(current, name);
    if (found == nullptr && PyErr_Occurred()) capi::fail();
    ref cur_ref = ref::borrow(found);
    found = PyDict_GetItemWithError(baseline, name);
    if (found == nullptr && PyErr_Occurred()) capi::fail();
    ref base_ref = ref::borrow(found);
    PyObject* cur = cur_ref.get();
    PyObject* base = base_ref.get();
    ref delta;
    PyObject* status;
    if (base == nullptr) {
      status = s_added.get();
      delta = ref::borrow(cur);
    } else if (cur == nullptr) {
      status = s_removed.get();
      delta = capi::check(PyNumber_Negative(base));
    } else {
      delta = capi::check(PyNumber_Subtract(cur, base));
      status = capi::compare(delta.get(), zero.get(), Py_EQ) ? s_unchanged.get() : s_changed.get();
    }
    ref pct = ref::borrow(Py_None);
    if (base != nullptr && cur != nullptr && capi::truth(base) &&
        (!PyFloat_CheckExact(base) || std::isfinite(PyFloat_AS_DOUBLE(base)))) {
      ref ratio = capi::check(PyNumber_TrueDivide(delta.get(), base));
      pct = capi::check(PyNumber_Multiply(ratio.get(), hundred.get()));
    }
    PyObject* const argv[] = {kind, name, status, cur != nullptr ? cur : Py_None,
                              base != nullptr ? base : Py_None, delta.get(), pct.get()};
    PyList_SET_ITEM(entries.get(), i, maker.make(fields, argv).release());
  }
  return entries;
}

const capi::function_spec decode_spec{"decode_symbols", nullptr, decode_params, 4, decode_symbols};
const capi::function_spec sum_spec{"sum_sizes", nullptr, sum_params, 1, sum_sizes};
const capi::function_spec compare_spec{"compare_plain", nullptr, compare_params, 4, compare_plain};
const capi::function_spec drop_spec{"drop_equal", nullptr, drop_params, 2, drop_equal};
const capi::function_spec cost_spec{"cost_totals", nullptr, cost_params, 2, cost_totals};

void exec(PyObject* module) {
  capi::add_function(module, decode_spec);
  capi::add_function(module, sum_spec);
  capi::add_function(module, compare_spec);
  capi::add_function(module, drop_spec);
  capi::add_function(module, cost_spec);
}

}  // namespace

QUELLMARK_MODULE(_speedups, exec)
