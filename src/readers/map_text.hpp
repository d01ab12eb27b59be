// Small text tools shared by the map scanners: lines, fields, hex numbers.
// Everything works on string_views into the map's bytes and never reads past
// the view it is given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "readers/bytes.hpp"
#include "readers/map_records.hpp"
#include "readers/scan.hpp"

namespace readers::maptext {

using scan::starts_with;
inline bool is_blank(char c) noexcept { return scan::is_space(c); }

inline std::string_view rstrip(std::string_view s) noexcept {
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

inline std::string_view lstrip(std::string_view s) noexcept {
  std::size_t i = 0;
  // Maps indent and pad with runs of blanks: step over eight at a time first.
  static constexpr char eight[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  while (s.size() - i >= 8 && std::memcmp(s.data() + i, eight, 8) == 0) i += 8;
  while (i < s.size() && is_blank(s[i])) ++i;
  return s.substr(i);
}

inline std::size_t indent_of(std::string_view s) noexcept { return s.size() - lstrip(s).size(); }

// Splits off the first field (up to a blank) and the rest after the blanks that follow it.
struct field_split {
  std::string_view field, rest;
};
inline field_split split_field(std::string_view s) noexcept {
  // Fields are long (paths, section names): look for a blank eight bytes at a
  // time (a word has a blank when it has a zero byte after XOR with blanks).
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    const std::uint64_t sp = word ^ (ones * ' '), tab = word ^ (ones * '\t');
    if ((((sp - ones) & ~sp) | ((tab - ones) & ~tab)) & highs) break;
  }
  while (i < s.size() && !is_blank(s[i])) ++i;
  return {s.substr(0, i), lstrip(s.substr(i))};
}

enum class hex_result { ok, not_hex, too_large };

// A hex number, with the "0x" prefix when `prefixed` (GNU ld always prints it,
// and a symbol named `add` must not read as a size); the whole field must be
// digits.  Unlike scan::parse_hex this tells "too large" from "not a number":
// a record whose figure overflows is broken, not a line to skip.
inline int hex_digit(char c) noexcept {
  static constexpr auto digits = [] {
    std::array<std::int8_t, 256> t{};
    for (auto& entry : t) entry = -1;
    for (int v = 0; v < 10; ++v) t['0' + v] = static_cast<std::int8_t>(v);
    for (int v = 0; v < 6; ++v) t['a' + v] = t['A' + v] = static_cast<std::int8_t>(10 + v);
    return t;
  }();
  return digits[static_cast<unsigned char>(c)];
}

inline hex_result parse_hex(std::string_view s, bool prefixed, std::uint64_t& out) noexcept {
  if (prefixed) {
    if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return hex_result::not_hex;
    s.remove_prefix(2);
  } else if (s.empty()) {
    return hex_result::not_hex;
  }
  std::uint64_t v = 0;
  std::size_t i = 0;
  while (i < s.size() && s[i] == '0') ++i;  // GNU ld pads to 8 or 16 digits
  if (s.size() - i > 16) {
    for (; i < s.size(); ++i) {
      if (hex_digit(s[i]) < 0) return hex_result::not_hex;
    }
    return hex_result::too_large;
  }
  for (; i < s.size(); ++i) {
    const int d = hex_digit(s[i]);
    if (d < 0) return hex_result::not_hex;
    v = (v << 4) | static_cast<unsigned>(d);
  }
  out = v;
  return hex_result::ok;
}

// The hex number that starts `s` (after blanks), read in the same pass that
// finds its end; on success `s` is advanced past it and the blanks after it.
// The field must end at a blank or the end of `s`.
inline hex_result take_hex(std::string_view& s, bool prefixed, std::uint64_t& out) noexcept {
  std::string_view t = lstrip(s);
  std::size_t i = 0;
  if (prefixed) {
    if (t.size() < 3 || t[0] != '0' || (t[1] != 'x' && t[1] != 'X')) return hex_result::not_hex;
    i = 2;
  }
  const std::size_t digits_at = i;
  std::uint64_t v = 0;
  bool overflow = false;
  for (; i < t.size() && !is_blank(t[i]); ++i) {
    const int d = hex_digit(t[i]);
    if (d < 0) return hex_result::not_hex;
    if (v > (UINT64_MAX >> 4)) overflow = true;
    v = (v << 4) | static_cast<unsigned>(d);
  }
  if (i == digits_at) return hex_result::not_hex;
  if (overflow) return hex_result::too_large;
  out = v;
  s = lstrip(t.substr(i));
  return hex_result::ok;
}

// The lines of a map.  Every map a linker writes ends with a newline: a last
// line without one was cut off, and is an error rather than a short record.
class line_reader {
 public:
  explicit line_reader(std::string_view text) noexcept
      : lines_(byte_view(reinterpret_cast<const unsigned char*>(text.data()), text.size())),
        ends_with_newline_(!text.empty() && text.back() == '\n') {}

  bool next(std::string_view& line) {
    if (!lines_.next(line)) return false;
    if (!ends_with_newline_ && !lines_.peek(peeked_)) {
      fail_line(lines_.number(), "the file ends in the middle of a line (truncated?)");
    }
    return true;
  }
  std::size_t number() const noexcept { return static_cast<std::size_t>(lines_.number()); }

 private:
  scan::lines lines_;
  bool ends_with_newline_;
  std::string_view peeked_;
};

// The size of a record vector as a record index (maps are under 4 GiB, so it fits).
template <class Vector>
std::uint32_t count(const Vector& v) noexcept {
  return static_cast<std::uint32_t>(v.size());
}

// Empty records of `format` for `text`, with room for a map of its size so
// that the vectors seldom grow (a line is 60-70 bytes; at most about half of
// them are input sections, or symbols).  Refuses an empty text, and one too
// large for 32-bit line numbers and record indices.
inline map_records start_records(map_format format, std::string_view text) {
  if (text.empty()) fail_line(1, "the file is empty");
  if (text.size() >= (std::uint64_t{1} << 32)) fail("a linker map of 4 GiB or more is not supported");
  map_records r;
  r.format = format;
  const std::size_t lines = text.size() / 64;
  r.inputs.reserve(lines / 2);
  r.symbols.reserve(lines / 2);
  r.outputs.reserve(64);
  return r;
}

// Appends records in the order a map prints them: an output section, then
// its inputs, each followed by its symbols.  Shared by both scanners.
class record_builder {
 public:
  explicit record_builder(map_records& r) noexcept : r_(r) {}

  void open_output(map_output out) {
    close_output();
    out.first_input = out.end_input = count(r_.inputs);
    r_.outputs.push_back(out);
    open_ = true;
  }
  void close_output() noexcept {
    if (open_) r_.outputs.back().end_input = count(r_.inputs);
    open_ = false;
    symbols_open_ = false;
  }
  bool output_open() const noexcept { return open_; }

  // An input of the open output section; `takes_symbols`: the symbol lines
  // that follow belong to it.
  void add_input(map_input in, bool takes_symbols) {
    in.first_symbol = in.end_symbol = count(r_.symbols);
    r_.inputs.push_back(in);
    r_.outputs.back().end_input = count(r_.inputs);
    symbols_open_ = takes_symbols;
  }
  bool symbols_open() const noexcept { return symbols_open_; }
  void add_symbol(std::string_view name, std::uint64_t address) {
    r_.symbols.push_back({name, address, count(r_.inputs) - 1});
    r_.inputs.back().end_symbol = count(r_.symbols);
  }
  void end_symbols() noexcept { symbols_open_ = false; }

 protected:
  map_records& r_;

 private:
  bool open_ = false;
  bool symbols_open_ = false;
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
  fail_line(line, "a number does not fit in 64 bits");
}

}  // namespace readers::maptext
