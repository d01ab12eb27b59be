// Field parsers shared by the IAR and armlink scanners: numbers with the
// thousands separators IAR prints (`0x800'0000`, `10'283`, `21 671`), and
// the fields of a row with where each starts.
#pragma once

#include <cstdint>
#include <string_view>

#include "readers/map_text.hpp"
#include "readers/vendor_map.hpp"

namespace readers::vendortext {

using namespace maptext;

enum class number { ok, not_number, too_large };

// `0x` and hex digits, with `'` between digit groups; the whole field.
inline number hex_field(std::string_view s, std::uint64_t& out) noexcept {
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return number::not_number;
  std::uint64_t v = 0;
  bool digits = false;
  for (std::size_t i = 2; i < s.size(); ++i) {
    if (s[i] == '\'' && digits) continue;
    const int d = hex_digit(s[i]);
    if (d < 0) return number::not_number;
    if (v > (UINT64_MAX >> 4)) return number::too_large;
    v = (v << 4) | static_cast<unsigned>(d);
    digits = true;
  }
  if (!digits || s.back() == '\'') return number::not_number;
  out = v;
  return number::ok;
}

// Decimal digits, with `'` or single blanks between groups of three; the whole
// (trimmed) text.  Empty text is not a number.
inline number dec_text(std::string_view s, std::uint64_t& out) noexcept {
  s = rstrip(lstrip(s));
  if (s.empty()) return number::not_number;
  std::uint64_t v = 0;
  std::size_t group = 0;
  bool after_separator = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\'' || c == ' ') {
      if (group == 0 || (after_separator && group != 3)) return number::not_number;
      after_separator = true;
      group = 0;
      continue;
    }
    if (c < '0' || c > '9') return number::not_number;
    std::uint64_t next;
    if (!mul_ok(v, 10, next) || !add_ok(next, static_cast<std::uint64_t>(c - '0'), next)) return number::too_large;
    v = next;
    ++group;
  }
  if (after_separator && group != 3) return number::not_number;
  out = v;
  return number::ok;
}

// The blank-separated fields of a line with their offsets, up to `max`.
struct fields {
  static constexpr std::size_t max = 16;
  std::string_view text[max];
  std::size_t at[max] = {};
  std::size_t n = 0;

  explicit fields(std::string_view line) noexcept {
    std::size_t pos = 0;
    while (n < max) {
      std::string_view rest = lstrip(line.substr(pos));
      if (rest.empty()) break;
      const std::size_t start = static_cast<std::size_t>(rest.data() - line.data());
      const auto f = split_field(rest).field;
      text[n] = f;
      at[n] = start;
      ++n;
      pos = start + f.size();
    }
  }
};

[[noreturn]] inline void too_large(std::size_t line) { number_too_large(line); }

// hex_field, failing the read when the number overflows.
inline bool hex_or_fail(std::string_view s, std::uint64_t& out, std::size_t line) {
  const auto r = hex_field(s, out);
  if (r == number::too_large) too_large(line);
  return r == number::ok;
}

inline std::string_view after(std::string_view line, std::size_t at) noexcept {
  return at >= line.size() ? std::string_view{} : rstrip(lstrip(line.substr(at)));
}

}  // namespace readers::vendortext
