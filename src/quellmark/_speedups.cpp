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
//   size_changes(current, baseline)
//       drop_equal(sum_sizes(current), sum_sizes(baseline)) in one pass over
//       each list, for symbols whose names are exact str and sizes exact int
//       (below 2^62); None, after reading as far as the first other one, for
//       anything else.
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
//   gather(symbols, groups, pending, costs)
//       sizes = {size for _, size in pending}
//       for s in symbols:
//           group = groups.get(s.archive or s.object_file or "unknown_object")
//           if group is not None:
//               group[0].append(s)
//               cost = costs.get(s.section or "")
//               if cost is not None:
//                   if cost[0]: group[1] += s.size
//                   if cost[1]: group[2] += s.size
//           size = s.size
//           if size in sizes:
//               candidates = pending.get((s.name, size))
//               if candidates is not None:
//                   candidates.append(s)
//   with `groups` a dict of [list, int, int] lists, `pending` a dict of
//   lists keyed by (name, size) pairs and `costs` as for cost_totals.
//
//   unknown_sections(symbols, known)
//       orphans = {}
//       for s in symbols:
//           section = s.section
//           if section is not None and section not in known:
//               orphans.setdefault(section, []).append(s)
//       return orphans
//   with `known` a set or frozenset.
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
#include <vector>

#include "capi/exact.hpp"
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
// Stored field by field means what object.__setattr__ does; where every field
// is a plain slot of the class (a member descriptor holding an object), the
// stores go straight into the slots, which is what that descriptor's set does
// on a fresh record.
template <std::size_t N>
class record_maker {
 public:
  record_maker(PyObject* cls, bool plain, const capi::name* const (&fields)[N]) : cls_(cls), fields_(fields) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    plain_ = plain && PyType_Check(cls) && type->tp_new == PyBaseObject_Type.tp_new && type->tp_alloc != nullptr;
    direct_ = plain_ && Py_IS_TYPE(cls, &PyType_Type);
    for (std::size_t i = 0; i < N && direct_; ++i) {
      // The class's own getattr finds the descriptor an instance store uses:
      // the metaclass is type, which has no attribute of these names.
      ref descr = ref::steal_nullable(PyObject_GetAttr(cls, fields[i]->get()));
      if (!descr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) capi::fail();
        PyErr_Clear();
        direct_ = false;
        break;
      }
      if (!Py_IS_TYPE(descr.get(), &PyMemberDescr_Type)) {
        direct_ = false;
        break;
      }
      const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr.get())->d_member;
      direct_ = member->type == Py_T_OBJECT_EX && (member->flags & Py_READONLY) == 0 && member->offset > 0 &&
                static_cast<std::size_t>(member->offset) + sizeof(PyObject*) <=
                    static_cast<std::size_t>(type->tp_basicsize);
      offsets_[i] = member->offset;
    }
  }

  ref make(PyObject* const (&values)[N]) const {
    if (!plain_) {
      return capi::check(PyObject_Vectorcall(cls_, values, N, nullptr));
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls_);
    ref obj = capi::check(type->tp_alloc(type, 0));
    for (std::size_t i = 0; i < N; ++i) {
      if (direct_) {
        auto** slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj.get()) + offsets_[i]);
        Py_XSETREF(*slot, Py_NewRef(values[i]));
      } else {
        capi::check(PyObject_GenericSetAttr(obj.get(), fields_[i]->get(), values[i]));
      }
    }
    return obj;
  }

 private:
  PyObject* cls_;
  const capi::name* const* fields_;
  bool plain_ = false;
  bool direct_ = false;
  Py_ssize_t offsets_[N] = {};
};

// -- decode_symbols -----------------------------------------------------------

// The memo of shared strings, keyed by their bytes: open addressing with the
// hash kept beside each key.  Keys are copied into one arena: a key left where
// it first occurred in the input would cost a cache miss at every later
// lookup, the input being far larger than the cache.
class string_memo {
 public:
  string_memo() : slots_(64) {}

  // The shared str for `bytes`, or nullptr (borrowed; the memo owns it).
  PyObject* find(std::string_view bytes, std::size_t hash) const noexcept {
    for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const slot& s = slots_[i];
      if (!s.value) return nullptr;
      if (s.hash == hash && key(s) == bytes) return s.value.get();
    }
  }

  void add(std::string_view bytes, std::size_t hash, ref value) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const std::size_t offset = arena_.size();
    arena_.append(bytes);
    place(slot{hash, offset, bytes.size(), std::move(value)});
    ++used_;
  }

  static std::size_t hash_of(std::string_view bytes) noexcept { return std::hash<std::string_view>{}(bytes); }

 private:
  struct slot {
    std::size_t hash = 0;
    std::size_t offset = 0;
    std::size_t length = 0;
    ref value;
  };

  std::string_view key(const slot& s) const noexcept { return std::string_view(arena_).substr(s.offset, s.length); }

  void place(slot&& item) noexcept {
    std::size_t i = item.hash & (slots_.size() - 1);
    while (slots_[i].value) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = std::move(item);
  }

  void grow() {
    std::vector<slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (slot& s : old) {
      if (s.value) place(std::move(s));
    }
  }

  std::vector<slot> slots_;  // a power of two in size, at most half full
  std::size_t used_ = 0;
  std::string arena_;
};

// The offset of the first byte in [p, end) that ends a plain run of string
// text: a quote, a backslash or a control character.  Eight bytes at a time.
inline const char* plain_run_end(const char* p, const char* end) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t slash = w ^ (ones * '\\');
    // A byte is flagged when it is zero in `quote` or `slash`, or below 0x20
    // in `w` (bytes of 0x80 and more are never flagged by the last test).
    const std::uint64_t flags = ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((w - ones * 0x20) & ~w);
    if (flags & highs) break;
    p += 8;
  }
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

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
    p_ = plain_run_end(p_, end_);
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
    const std::size_t hash = shared && !escaped ? string_memo::hash_of(raw) : 0;
    if (shared && !escaped) {
      if (PyObject* known = memo_.find(raw, hash)) return ref::borrow(known);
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
    if (!escaped) memo_.add(raw, hash, result.copy());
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
  string_memo memo_;  // section, object and archive names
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
  static const capi::name* const fields[] = {&n_name, &n_size, &n_section, &n_object_file, &n_archive};
  const record_maker<5> maker(args[1], plain, fields);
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
      records.push_back(maker.make(argv).release());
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
    PyObject* found = capi::dict_item(sizes.get(), name.get());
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
      PyObject* other = capi::dict_item(theirs, key);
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
    PyObject* found = capi::dict_item(theirs, key.get());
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

// -- size_changes ---------------------------------------------------------------

// Per-name sums of both builds in one table keyed by the str (its cached
// hash, then identity or equal text).
class name_sums {
 public:
  struct entry {
    ref name;
    Py_hash_t hash = 0;
    long long sum[2] = {0, 0};
    bool seen[2] = {false, false};
  };

  name_sums() : index_(1024, -1) {}

  // Adds `size` to `name`'s sum on `side`; false when the sum would overflow.
  bool add(PyObject* name, Py_hash_t hash, long long size, int side) {
    const std::size_t mask = index_.size() - 1;
    std::size_t i = static_cast<std::size_t>(hash) & mask;
    for (;; i = (i + 1) & mask) {
      const long long at = index_[i];
      if (at < 0) break;
      if (entries_[static_cast<std::size_t>(at)].hash == hash &&
          capi::text_equal(entries_[static_cast<std::size_t>(at)].name.get(), name)) {
        return bump(static_cast<std::size_t>(at), size, side);
      }
    }
    entries_.push_back(entry{ref::borrow(name), hash, {0, 0}, {false, false}});
    index_[i] = static_cast<long long>(entries_.size() - 1);
    const std::size_t at = entries_.size() - 1;
    if (entries_.size() * 2 > index_.size()) grow();
    return bump(at, size, side);
  }

  const std::vector<entry>& entries() const noexcept { return entries_; }
  // The entries in the order each side first named them.
  const std::vector<std::size_t>& order(int side) const noexcept { return order_[side]; }

 private:
  bool bump(std::size_t at, long long size, int side) {
    entry& e = entries_[at];
    if (!e.seen[side]) {
      e.seen[side] = true;
      order_[side].push_back(at);
    }
    return !__builtin_add_overflow(e.sum[side], size, &e.sum[side]);
  }

  void grow() {
    std::vector<long long> bigger(index_.size() * 2, -1);
    const std::size_t mask = bigger.size() - 1;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      std::size_t i = static_cast<std::size_t>(entries_[k].hash) & mask;
      while (bigger[i] >= 0) i = (i + 1) & mask;
      bigger[i] = static_cast<long long>(k);
    }
    index_.swap(bigger);
  }

  std::vector<long long> index_;  // a power of two in size, at most half full
  std::vector<entry> entries_;
  std::vector<std::size_t> order_[2];
};

const capi::param changes_params[] = {{"current"}, {"baseline"}};

ref size_changes(PyObject*, PyObject* const* args) {
  name_sums sums;
  bool plain = true;
  for (int side = 0; side < 2 && plain; ++side) {
    capi::for_each(args[side], [&](PyObject* symbol) {
      if (!plain) return;
      ref name = capi::getattr(symbol, n_name);
      ref size = capi::getattr(symbol, n_size);
      const auto small = capi::small_int(size.get());
      if (!PyUnicode_CheckExact(name.get()) || !small) {
        plain = false;
        return;
      }
      const long long value = *small;
      if (value < 0 || value >= (1LL << 62)) {
        plain = false;
        return;
      }
      const Py_hash_t hash = PyObject_Hash(name.get());  // an exact str: no host code
      if (hash == -1) capi::fail();
      if (!sums.add(name.get(), hash, value, side)) plain = false;
    });
  }
  if (!plain) return ref::borrow(Py_None);
  ref result[2] = {capi::check(PyDict_New()), capi::check(PyDict_New())};
  for (int side = 0; side < 2; ++side) {
    for (const std::size_t at : sums.order(side)) {
      const auto& e = sums.entries()[at];
      if (e.seen[0] && e.seen[1] && e.sum[0] == e.sum[1]) continue;
      ref total = capi::check(PyLong_FromLongLong(e.sum[side]));
      capi::check(PyDict_SetItem(result[side].get(), e.name.get(), total.get()));
    }
  }
  return capi::check(PyTuple_Pack(2, result[0].get(), result[1].get()));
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
    PyObject* found = capi::dict_item(costs, key);
    if (found == nullptr) return;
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

// -- gather -------------------------------------------------------------------

const capi::name n_unknown_object{"unknown_object"};

// `a or b` of two attribute values, as a condition's value.
ref either(ref a, PyObject* symbol, const capi::name& other) {
  if (capi::truth(a.get())) return a;
  return capi::getattr(symbol, other);
}

PyObject* list_item(PyObject* list, Py_ssize_t i, const char* what) {
  if (!PyList_CheckExact(list) || PyList_GET_SIZE(list) <= i) {
    PyErr_Format(PyExc_TypeError, "%s must be a list of at least %zd items", what, i + 1);
    capi::fail();
  }
  return PyList_GET_ITEM(list, i);
}

// group[i] += size
void add_into(PyObject* group, Py_ssize_t i, PyObject* size) {
  ref before = ref::borrow(list_item(group, i, "a group"));
  ref after = capi::check(PyNumber_InPlaceAdd(before.get(), size));
  // The group may have been changed by host code in the add: check again.
  list_item(group, i, "a group");
  capi::check(PyList_SetItem(group, i, after.release()));
}

const capi::param gather_params[] = {{"symbols"}, {"groups"}, {"pending"}, {"costs"}};

ref gather(PyObject*, PyObject* const* args) {
  PyObject* groups = args[1];
  PyObject* pending = args[2];
  PyObject* costs = args[3];
  if (!PyDict_CheckExact(groups) || !PyDict_CheckExact(pending) || !PyDict_CheckExact(costs)) {
    PyErr_SetString(PyExc_TypeError, "gather() takes dicts for groups, pending and costs");
    capi::fail();
  }
  ref sizes = capi::check(PySet_New(nullptr));
  {
    ref keys = capi::check(PyDict_Keys(pending));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
      PyObject* key = PyList_GET_ITEM(keys.get(), i);  // the snapshot is ours alone
      if (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 2) {
        PyErr_SetString(PyExc_TypeError, "pending must be keyed by (name, size) pairs");
        capi::fail();
      }
      capi::check(PySet_Add(sizes.get(), PyTuple_GET_ITEM(key, 1)));
    }
  }
  ref empty = capi::check(PyUnicode_FromStringAndSize("", 0));
  capi::for_each(args[0], [&](PyObject* symbol) {
    ref archive = capi::getattr(symbol, n_archive);
    ref contributor = either(std::move(archive), symbol, n_object_file);
    if (!capi::truth(contributor.get())) contributor = ref::borrow(n_unknown_object.get());
    PyObject* found = capi::dict_item(groups, contributor.get());
    if (found != nullptr) {
      ref group = ref::borrow(found);
      capi::check(PyList_Append(list_item(group.get(), 0, "a group"), symbol));
      ref section = capi::getattr(symbol, n_section);
      PyObject* key = capi::truth(section.get()) ? section.get() : empty.get();
      PyObject* cost_found = capi::dict_item(costs, key);
      if (cost_found != nullptr) {
        ref cost = ref::borrow(cost_found);
        if (!PyTuple_CheckExact(cost.get()) || PyTuple_GET_SIZE(cost.get()) != 2) {
          PyErr_SetString(PyExc_TypeError, "costs must map to pairs");
          capi::fail();
        }
        for (Py_ssize_t i = 0; i < 2; ++i) {
          ref counts = ref::borrow(PyTuple_GET_ITEM(cost.get(), i));
          if (capi::truth(counts.get())) {
            ref size = capi::getattr(symbol, n_size);
            add_into(group.get(), i + 1, size.get());
          }
        }
      }
    }
    ref size = capi::getattr(symbol, n_size);
    if (capi::check(PySet_Contains(sizes.get(), size.get()))) {
      ref name = capi::getattr(symbol, n_name);
      ref key = capi::check(PyTuple_Pack(2, name.get(), size.get()));
      PyObject* candidates = capi::dict_item(pending, key.get());
      if (candidates != nullptr) {
        ref owned = ref::borrow(candidates);
        if (!PyList_CheckExact(owned.get())) {
          PyErr_SetString(PyExc_TypeError, "pending must map to lists");
          capi::fail();
        }
        capi::check(PyList_Append(owned.get(), symbol));
      }
    }
  });
  return ref::borrow(Py_None);
}

// -- unknown_sections -----------------------------------------------------------

const capi::param unknown_params[] = {{"symbols"}, {"known"}};

ref unknown_sections(PyObject*, PyObject* const* args) {
  PyObject* known = args[1];
  if (!PyAnySet_Check(known)) {
    PyErr_SetString(PyExc_TypeError, "known must be a set");
    capi::fail();
  }
  ref orphans = capi::check(PyDict_New());
  capi::for_each(args[0], [&](PyObject* symbol) {
    ref section = capi::getattr(symbol, n_section);
    if (section.get() == Py_None || capi::check(PySet_Contains(known, section.get()))) return;
    PyObject* found = capi::dict_item(orphans.get(), section.get());
    ref members = ref::borrow(found);
    if (!members) {
      members = capi::check(PyList_New(0));
      capi::check(PyDict_SetItem(orphans.get(), section.get(), members.get()));
    }
    capi::check(PyList_Append(members.get(), symbol));
  });
  return orphans;
}

// -- compare_plain --------------------------------------------------------------

// An exact int within 64 bits or an exact float: arithmetic on these runs no
// host code and cannot overflow to an error in the steps below.
bool plain_number(PyObject* v) {
  if (PyFloat_CheckExact(v)) return true;
  return capi::small_int(v).has_value();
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

  static const capi::name* const fields[] = {&n_kind, &n_name, &n_status, &n_current,
                                             &n_baseline, &n_delta, &n_delta_pct};
  const record_maker<7> maker(args[3], true, fields);
  ref zero = capi::check(PyLong_FromLong(0));
  ref hundred = capi::check(PyFloat_FromDouble(100.0));
  const Py_ssize_t n = PyList_GET_SIZE(names.get());
  ref entries = capi::check(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Owned: a collection (and so gc.callbacks) can run while entries are made.
    ref name_ref = ref::borrow(PyList_GET_ITEM(names.get(), i));
    PyObject* name = name_ref.get();
    PyObject* found = capi::dict_item(current, name);
    ref cur_ref = ref::borrow(found);
    found = capi::dict_item(baseline, name);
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
    PyList_SET_ITEM(entries.get(), i, maker.make(argv).release());
  }
  return entries;
}

const capi::function_def decode_def{"decode_symbols", nullptr, decode_params, 4, decode_symbols};
const capi::function_def sum_def{"sum_sizes", nullptr, sum_params, 1, sum_sizes};
const capi::function_def compare_def{"compare_plain", nullptr, compare_params, 4, compare_plain};
const capi::function_def drop_def{"drop_equal", nullptr, drop_params, 2, drop_equal};
const capi::function_def cost_def{"cost_totals", nullptr, cost_params, 2, cost_totals};
const capi::function_def gather_def{"gather", nullptr, gather_params, 4, gather};
const capi::function_def unknown_def{"unknown_sections", nullptr, unknown_params, 2, unknown_sections};
const capi::function_def changes_def{"size_changes", nullptr, changes_params, 2, size_changes};

void exec(PyObject* module) {
  capi::add_function(module, decode_def);
  capi::add_function(module, sum_def);
  capi::add_function(module, compare_def);
  capi::add_function(module, drop_def);
  capi::add_function(module, cost_def);
  capi::add_function(module, gather_def);
  capi::add_function(module, changes_def);
  capi::add_function(module, unknown_def);
}

}  // namespace

QUELLMARK_MODULE(_speedups, exec)
