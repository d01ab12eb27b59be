// Small text tools shared by the map scanners: lines, fields, hex numbers.
// Everything works on string_views into the map's bytes and never reads past
// the view it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "readers/map_records.hpp"

namespace readers::maptext {

inline bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

inline std::string_view rstrip(std::string_view s) noexcept {
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

inline std::string_view lstrip(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  return s.substr(i);
}

inline std::size_t indent_of(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

inline bool starts_with(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// Splits off the first field (up to a blank) and the rest after the blanks that follow it.
struct field_split {
  std::string_view field, rest;
};
inline field_split split_field(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size() && !is_blank(s[i])) ++i;
  return {s.substr(0, i), lstrip(s.substr(i))};
}

enum class hex_result { ok, not_hex, too_large };

// A hex number, with the "0x" prefix when `prefixed`; the whole field must be digits.
inline hex_result parse_hex(std::string_view s, bool prefixed, std::uint64_t& out) noexcept {
  if (prefixed) {
    if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return hex_result::not_hex;
    s.remove_prefix(2);
  } else if (s.empty()) {
    return hex_result::not_hex;
  }
  std::uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return hex_result::not_hex;
    if (v > (UINT64_MAX >> 4)) overflow = true;
    v = (v << 4) | d;
  }
  if (overflow) return hex_result::too_large;
  out = v;
  return hex_result::ok;
}

// Walks the lines of a text; a line excludes its "\n" and a "\r" before it.
class line_reader {
 public:
  explicit line_reader(std::string_view text) noexcept : p_(text.data()), end_(text.data() + text.size()) {}

  bool next(std::string_view& line) {
    if (p_ == end_) return false;
    const void* nl = std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_));
    const char* stop = nl ? static_cast<const char*>(nl) : end_;
    line = std::string_view(p_, static_cast<std::size_t>(stop - p_));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number_;
    if (!nl) {
      // Every map a linker writes ends with a newline: a last line without one was cut off.
      throw map_error{number_, "the file ends in the middle of a line (truncated?)"};
    }
    p_ = stop + 1;
    return true;
  }
  std::size_t number() const noexcept { return number_; }

 private:
  const char* p_;
  const char* end_;
  std::size_t number_ = 0;
};

// Counts a line the scanner does not understand.
inline void skip(map_records& r, std::size_t line) noexcept {
  if (r.skipped++ == 0) r.first_skipped = line;
}

// BYTE/SHORT/LONG/QUAD/SQUAD/ASCIZ: a linker-script data statement keyword.
inline bool is_data_keyword(std::string_view w) noexcept {
  return w == "BYTE" || w == "SHORT" || w == "LONG" || w == "QUAD" || w == "SQUAD" || w == "ASCIZ";
}

[[noreturn]] inline void number_too_large(std::size_t line) {
  throw map_error{line, "a number does not fit in 64 bits"};
}

}  // namespace readers::maptext
