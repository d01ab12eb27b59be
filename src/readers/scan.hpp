// A line scanner for the text formats (linker maps): one pass over the
// bytes, no regex engine.  Lines end at '\n'; a '\r' before it is dropped.
// The format readers keep their own state machine and ask this for lines and
// for the small field parsers every map needs.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "readers/bytes.hpp"

namespace readers::scan {

class lines {
 public:
  explicit lines(const byte_view& bytes) noexcept
      : p_(reinterpret_cast<const char*>(bytes.data())), end_(p_ + bytes.size()) {}

  // The next line, without its terminator; false at the end of the input.
  bool next(std::string_view& line) noexcept {
    if (p_ == end_) return false;
    const char* nl = static_cast<const char*>(std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_)));
    const char* stop = nl ? nl : end_;
    const char* cut = (stop != p_ && stop[-1] == '\r') ? stop - 1 : stop;
    line = std::string_view(p_, static_cast<std::size_t>(cut - p_));
    p_ = nl ? nl + 1 : end_;
    ++number_;
    return true;
  }

  // The next line without consuming it.
  bool peek(std::string_view& line) const noexcept {
    lines copy = *this;
    return copy.next(line);
  }

  std::uint64_t number() const noexcept { return number_; }  // of the line last returned

 private:
  const char* p_;
  const char* end_;
  std::uint64_t number_ = 0;
};

inline bool is_space(char c) noexcept { return c == ' ' || c == '\t'; }

inline std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

inline bool starts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Number of leading blanks.
inline std::size_t indent(std::string_view s) noexcept {
  std::size_t n = 0;
  while (n < s.size() && is_space(s[n])) ++n;
  return n;
}

// The next blank-separated field of `s`, which is advanced past it; empty at the end.
inline std::string_view field(std::string_view& s) noexcept {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  std::size_t j = i;
  while (j < s.size() && !is_space(s[j])) ++j;
  std::string_view f = s.substr(i, j - i);
  s.remove_prefix(j);
  return f;
}

// Hexadecimal digits, with or without 0x; false unless all of `s` is a number
// that fits 64 bits.
inline bool parse_hex(std::string_view s, std::uint64_t& out) noexcept {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty() || s.size() > 16) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    v = (v << 4) | d;
  }
  out = v;
  return true;
}

// Decimal digits; false unless all of `s` is a number that fits 64 bits.
inline bool parse_dec(std::string_view s, std::uint64_t& out) noexcept {
  if (s.empty() || s.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    std::uint64_t next;
    if (!mul_ok(v, 10, next) || !add_ok(next, static_cast<std::uint64_t>(c - '0'), next)) return false;
    v = next;
  }
  out = v;
  return true;
}

}  // namespace readers::scan
