// Field parsers shared by the IAR and armlink scanners: numbers with the
// thousands separators IAR prints (`0x800'0000`, `10'283`, `21 671`), and
// the fields of a row with where each starts.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "readers/map_text.hpp"
#include "readers/vendor_map.hpp"

namespace readers::vendortext {

using namespace maptext;

enum class number { ok, not_number, too_large };

// The padding between columns is a run of a few spaces: these count the
// spaces of eight bytes at once (the first byte that is not a space is the
// lowest, or for the end the highest, nonzero byte after XOR with spaces),
// then finish with the byte loops of lstrip and rstrip, which also take tabs.
// Every load is of eight bytes inside the view.
inline constexpr std::uint64_t eight_spaces = 0x2020202020202020ULL;

// lstrip, counting a run of spaces eight bytes at a time.
inline std::string_view skip_blanks(std::string_view s) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::size_t i = 0;
    while (s.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      const std::uint64_t x = word ^ eight_spaces;
      if (x != 0) {
        i += static_cast<std::size_t>(std::countr_zero(x)) / 8;
        break;
      }
      i += 8;
    }
    if (i < s.size() && !is_blank(s[i])) return s.substr(i);
    return lstrip(s.substr(i));
  } else {
    return lstrip(s);
  }
}

// rstrip for the text before a padded column, counting the spaces at its end
// eight bytes at a time.
inline std::string_view trim_right(std::string_view s) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    while (s.size() >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + s.size() - 8, 8);
      const std::uint64_t x = word ^ eight_spaces;
      if (x != 0) {
        s.remove_suffix(static_cast<std::size_t>(std::countl_zero(x)) / 8);
        break;
      }
      s.remove_suffix(8);
    }
  } else {
    static constexpr char eight[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    while (s.size() >= 8 && std::memcmp(s.data() + s.size() - 8, eight, 8) == 0) s.remove_suffix(8);
  }
  return rstrip(s);
}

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

// split_field, with the blanks after the field counted by skip_blanks.
inline field_split split_word(std::string_view s) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    const std::uint64_t sp = word ^ (ones * ' '), tab = word ^ (ones * '\t');
    if ((((sp - ones) & ~sp) | ((tab - ones) & ~tab)) & highs) break;
  }
  while (i < s.size() && !is_blank(s[i])) ++i;
  return {s.substr(0, i), skip_blanks(s.substr(i))};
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

// Where the first field of `text` after offset `from` that starts with "0x"
// begins (npos when none): rows are found by their first figure.  Looks for
// the rare 'x' rather than the common blank.
inline std::size_t find_hex(std::string_view text, std::size_t from) noexcept {
  // The 'x' is seldom far: test eight bytes at a time (a word holds an 'x' when
  // it has a zero byte after XOR with 'x'), no library call per row.
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  std::size_t i = from + 1;
  while (i < text.size()) {
    if (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      const std::uint64_t x = word ^ (ones * 'x');
      if ((((x - ones) & ~x) & highs) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t stop = std::min(text.size(), i + 8);
    for (; i < stop; ++i) {
      if (text[i] == 'x' && text[i - 1] == '0' && (i < 2 || is_blank(text[i - 2]))) return i - 1;
    }
  }
  return std::string_view::npos;
}

// The `0x` field (with `'` between digit groups) that starts `s`; on success
// `s` moves past it and the blanks after it.  Fails the read on overflow.
inline bool take_hex_field(std::string_view& s, std::uint64_t& out, std::size_t line) {
  // One table lookup per character: a digit's value, or what else it is.
  enum : std::int8_t { other = -1, separator = 16, blank = 17 };
  static constexpr auto classes = [] {
    std::array<std::int8_t, 256> t{};
    for (auto& entry : t) entry = other;
    for (int v = 0; v < 10; ++v) t['0' + v] = static_cast<std::int8_t>(v);
    for (int v = 0; v < 6; ++v) t['a' + v] = t['A' + v] = static_cast<std::int8_t>(10 + v);
    t['\''] = separator;
    t[' '] = t['\t'] = blank;
    return t;
  }();
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
  std::uint64_t v = 0;
  std::size_t i = 2, digits = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    const std::int8_t c = classes[static_cast<unsigned char>(s[i])];
    if (c < separator) {
      if (c < 0) return false;
      overflow |= v > (UINT64_MAX >> 4);
      v = (v << 4) | static_cast<unsigned>(c);
      ++digits;
    } else if (c == blank) {
      break;
    } else if (digits == 0) {
      return false;  // a separator before any digit
    }
  }
  if (digits == 0 || s[i - 1] == '\'') return false;
  if (overflow) too_large(line);
  out = v;
  s = skip_blanks(s.substr(i));
  return true;
}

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
