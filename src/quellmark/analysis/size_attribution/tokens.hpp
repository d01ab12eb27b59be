// The native tokeniser: what `_identifier_tokens` and the token-set tests
// compute for an exact str, without building Python objects.  Used by
// size_attribution.cpp.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "capi/ref.hpp"

namespace quellmark::size_attribution {

using capi::check;
using capi::ref;

// Members of the three token sets.  The sets are built from these tables at
// load, and the native membership tests read the same tables.
constexpr std::string_view initialized_data_members[] = {"data", "sdata", "tdata", "ramfunc",
                                                         "ramcode"};
constexpr std::string_view uninitialized_members[] = {
    "bss", "sbss", "tbss", "noinit", "noload", "stack", "heap", "common", "zeroinit"};
constexpr std::string_view ram_region_members[] = {"ram",  "sram", "tcm",  "dtcm",
                                                   "itcm", "xram", "dmem", "retention"};


// A str's code points as bytes for the tokeniser and the substring tests:
// ASCII as it is (A-Z folded to a-z when asked), every other code point as
// 0x80, which is no token character and occurs in no text searched for.
class byte_text {
 public:
  byte_text() = default;
  byte_text(const byte_text&) = delete;
  byte_text& operator=(const byte_text&) = delete;
  byte_text(byte_text&&) noexcept = default;

  void assign(PyObject* str, bool fold) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(str);
    char* out = reserve(static_cast<std::size_t>(n));
    const int kind = PyUnicode_KIND(str);
    const void* data = PyUnicode_DATA(str);
    if (PyUnicode_IS_ASCII(str)) {
      const auto* in = static_cast<const Py_UCS1*>(data);
      if (fold) {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = static_cast<char>(fold_ascii(in[i]));
      } else {
        std::memcpy(out, in, static_cast<std::size_t>(n));
      }
    } else if (kind == PyUnicode_1BYTE_KIND) {
      const auto* in = static_cast<const Py_UCS1*>(data);
      for (Py_ssize_t i = 0; i < n; ++i) out[i] = to_byte(in[i], fold);
    } else {
      for (Py_ssize_t i = 0; i < n; ++i) out[i] = to_byte(PyUnicode_READ(kind, data, i), fold);
    }
    size_ = static_cast<std::size_t>(n);
  }
  std::string_view view() const { return {heap_ ? heap_.get() : inline_, size_}; }

 private:
  // A-Z to a-z, other ASCII unchanged.
  static unsigned fold_ascii(unsigned c) { return c | (static_cast<unsigned>(c - 'A' < 26u) << 5); }
  static char to_byte(Py_UCS4 c, bool fold) {
    if (c >= 0x80) return static_cast<char>(0x80);
    return static_cast<char>(fold ? fold_ascii(c) : c);
  }
  char* reserve(std::size_t n) {
    if (n <= sizeof inline_) {
      heap_.reset();
      return inline_;
    }
    heap_ = std::make_unique<char[]>(n);
    return heap_.get();
  }

  char inline_[120];
  std::unique_ptr<char[]> heap_;
  std::size_t size_ = 0;
};

inline bool is_token_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The non-empty runs of a-z and 0-9: what re.split("[^a-z0-9]+", text) keeps
// after dropping empty pieces.
template <class Body>
inline void for_each_token(std::string_view text, Body&& body) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && !is_token_char(text[i])) ++i;
    const std::size_t start = i;
    while (i < n && is_token_char(text[i])) ++i;
    if (i > start) body(text.substr(start, i - start));
  }
}

// What the predicate asks of a token set, answered for the original sets.
struct token_summary {
  bool any = false;
  bool uninitialized = false;
  bool initialized_data = false;
  bool ram_region = false;
  bool rodata = false;
};

// The members of all three sets, and "rodata", by length: each packed into
// two little-endian words with the sets it belongs to as flags.
enum : std::uint8_t { in_uninitialized = 1, in_initialized_data = 2, in_ram_region = 4, is_rodata = 8 };
constexpr std::size_t longest_packed = 16;  // the longest member has 9

struct member_entry {
  std::uint64_t word[2] = {0, 0};
  std::uint8_t flags = 0;
};

struct member_table {
  std::array<std::array<member_entry, 12>, longest_packed + 1> by_size{};
  std::array<std::size_t, longest_packed + 1> count{};
};

constexpr void pack(std::string_view t, std::uint64_t (&word)[2]) {
  word[0] = word[1] = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    word[i / 8] |= std::uint64_t{static_cast<unsigned char>(t[i])} << (8 * (i % 8));
  }
}

template <std::size_t N>
constexpr void add_members(member_table& table, const std::string_view (&members)[N],
                           std::uint8_t flag) {
  for (std::string_view m : members) {
    auto& row = table.by_size[m.size()];
    std::size_t& count = table.count[m.size()];
    std::size_t i = 0;
    std::uint64_t word[2] = {0, 0};
    pack(m, word);
    while (i < count && (row[i].word[0] != word[0] || row[i].word[1] != word[1])) ++i;
    if (i == count) {
      row[count].word[0] = word[0];
      row[count].word[1] = word[1];
      ++count;
    }
    row[i].flags |= flag;
  }
}

constexpr member_table make_member_table() {
  member_table table;
  add_members(table, uninitialized_members, in_uninitialized);
  add_members(table, initialized_data_members, in_initialized_data);
  add_members(table, ram_region_members, in_ram_region);
  constexpr std::string_view rodata[] = {"rodata"};
  add_members(table, rodata, is_rodata);
  return table;
}

constexpr member_table members_by_size = make_member_table();

// The flags of a token: which sets (and whether "rodata") it is a member of.
inline std::uint8_t member_flags(std::string_view token) {
  if (token.size() > longest_packed) return 0;
  std::uint64_t word[2] = {0, 0};
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(word, token.data(), token.size());  // the layout `pack` computes
  } else {
    pack(token, word);
  }
  const auto& row = members_by_size.by_size[token.size()];
  const std::size_t count = members_by_size.count[token.size()];
  for (std::size_t i = 0; i < count; ++i) {
    if (row[i].word[0] == word[0] && row[i].word[1] == word[1]) return row[i].flags;
  }
  return 0;
}

inline token_summary summarise(std::string_view text) {
  token_summary s;
  std::uint8_t flags = 0;
  for_each_token(text, [&](std::string_view t) {
    s.any = true;
    flags |= member_flags(t);
  });
  s.uninitialized = (flags & in_uninitialized) != 0;
  s.initialized_data = (flags & in_initialized_data) != 0;
  s.ram_region = (flags & in_ram_region) != 0;
  s.rodata = (flags & is_rodata) != 0;
  return s;
}

// The set of the tokens as str, as the tokeniser builds it.
inline ref token_set(std::string_view text) {
  ref set = check(PySet_New(nullptr));
  for_each_token(text, [&](std::string_view t) {
    ref s = check(PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size())));
    check(PySet_Add(set.get(), s.get()));
  });
  return set;
}

}  // namespace quellmark::size_attribution
