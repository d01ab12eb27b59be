// quellmark._symbol_json: the symbol array of a build file, read natively.
// Where the text is not the plain form this reader takes, it says so
// (returns None) and the caller reads the file with its Python reader.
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
#include "quellmark/record_maker.hpp"

namespace {

using capi::ref;
using quellmark_records::record_maker;

const capi::name n_name{"name"};
const capi::name n_size{"size"};
const capi::name n_section{"section"};
const capi::name n_object_file{"object_file"};
const capi::name n_archive{"archive"};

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

const capi::function_def decode_def{"decode_symbols", nullptr, decode_params, 4, decode_symbols};

void exec(PyObject* module) { capi::add_function(module, decode_def); }

}  // namespace

QUELLMARK_MODULE(_symbol_json, exec)
