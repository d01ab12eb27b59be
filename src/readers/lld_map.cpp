// LLVM lld map files (`--Map`), and telling the two formats apart.
//
// lld prints one table: a title row ("VMA LMA Size Align Out In Symbol"; lld
// before 8 has "Address Size Align Out In Symbol"), then one row per output
// section, input section and symbol.  The numbers are unprefixed hex in
// fixed-width columns; the depth of a row is the column its text starts in,
// which the title row gives.
#include <string_view>

#include "readers/map_records.hpp"
#include "readers/map_text.hpp"
#include "readers/vendor_map.hpp"

namespace readers {
namespace {

using namespace maptext;

struct lld_columns {
  std::size_t numbers = 0;  // 4 with an LMA column, else 3
  std::size_t in = 0, symbol = 0;
};

// The title row, or false when the line is not one.
bool title_row(std::string_view line, lld_columns& c) noexcept {
  const auto out = line.find(" Out ");
  const auto in = line.find(" In ");
  const auto sym = line.find(" Symbol");
  if (out == std::string_view::npos || in == std::string_view::npos || sym == std::string_view::npos ||
      !(out < in && in < sym) || line.find("Size") == std::string_view::npos ||
      line.find("Align") == std::string_view::npos) {
    return false;
  }
  auto first = split_field(lstrip(line)).field;
  if (first == "VMA" && line.find(" LMA ") != std::string_view::npos) c.numbers = 4;
  else if (first == "Address") c.numbers = 3;
  else return false;
  c.in = in + 1;
  c.symbol = sym + 1;
  return true;
}

bool is_mapping_symbol(std::string_view name) noexcept {
  // $a, $t, $d, $x and their "$d.N" forms mark code/data runs for disassemblers.
  return name.size() >= 2 && name[0] == '$' &&
         (name[1] == 'a' || name[1] == 't' || name[1] == 'd' || name[1] == 'x') &&
         (name.size() == 2 || name[2] == '.');
}

bool is_assignment(std::string_view text) noexcept {
  return text.find(" = ") != std::string_view::npos || starts_with(text, "PROVIDE") ||
         starts_with(text, "ASSERT");
}

class lld_scanner : record_builder {
 public:
  lld_scanner(map_records& r, lld_columns c) : record_builder(r), c_(c) {}

  void line(std::string_view text, std::size_t number) {
    text = rstrip(text);
    if (text.empty()) return;
    std::uint64_t v[4] = {0, 0, 0, 0};
    std::string_view rest = text;
    for (std::size_t i = 0; i < c_.numbers; ++i) {
      const auto res = take_hex(rest, false, v[i]);
      if (res == hex_result::too_large) number_too_large(number);
      if (res != hex_result::ok) {
        skip(r_, number);
        return;
      }
    }
    if (rest.empty()) {
      skip(r_, number);
      return;
    }
    const std::size_t column = static_cast<std::size_t>(rest.data() - text.data());
    const std::uint64_t address = v[0];
    const std::uint64_t lma = c_.numbers == 4 ? v[1] : v[0];
    const std::uint64_t size = v[c_.numbers - 2];
    if (column < c_.in) {
      if (is_assignment(rest)) {
        close_output();  // a script assignment between output sections
        return;
      }
      output_row(rest, address, lma, size, number);
    } else if (column < c_.symbol) {
      input_row(rest, address, size, number);
    } else {
      symbol_row(rest, address, number);
    }
  }

  void finish() { close_output(); }

 private:
  void output_row(std::string_view name, std::uint64_t address, std::uint64_t lma,
                  std::uint64_t size, std::size_t number) {
    map_output out;
    out.name = name;
    out.address = address;
    out.size = size;
    out.load_address = lma;
    out.placed = true;
    out.has_load = c_.numbers == 4;
    out.line = static_cast<std::uint32_t>(number);
    open_output(out);
  }

  void input_row(std::string_view text, std::uint64_t address, std::uint64_t size,
                 std::size_t number) {
    if (!output_open()) {
      skip(r_, number);
      return;
    }
    end_symbols();
    map_input in;
    in.address = address;
    in.size = size;
    in.line = static_cast<std::uint32_t>(number);
    bool takes_symbols = false;
    // file:(section), archive(member):(section), <internal>:(section)
    const auto colon = text.rfind(":(");
    if (colon != std::string_view::npos && text.back() == ')') {
      in.object = text.substr(0, colon);
      in.name = text.substr(colon + 2, text.size() - colon - 3);
      takes_symbols = true;
    } else if (is_data_keyword(split_field(text).field)) {
      in.name = split_field(text).field;
      in.kind = input_kind::data;
    } else if (is_assignment(text)) {
      // An assignment; one that moves the location counter reserves space.
      if (size == 0) return;
      in.name = text;
      in.kind = input_kind::fill;
    } else {
      skip(r_, number);
      return;
    }
    add_input(in, takes_symbols);
  }

  void symbol_row(std::string_view name, std::uint64_t address, std::size_t number) {
    if (!symbols_open()) {
      skip(r_, number);
      return;
    }
    if (is_mapping_symbol(name)) return;
    add_symbol(name, address);
  }

  lld_columns c_;
};

// The first line that is not blank, with its number.
std::string_view first_text_line(std::string_view text, std::size_t limit) noexcept {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) {
    auto nl = text.find('\n', pos);
    auto line = rstrip(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (!line.empty()) return line;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {};
}

}  // namespace

map_records scan_lld_map(std::string_view text) {
  map_records r = maptext::start_records(map_format::lld, text);
  maptext::line_reader lines(text);
  std::string_view line;
  lld_columns columns;
  bool titled = false;
  while (!titled && lines.next(line)) {
    if (rstrip(line).empty()) continue;
    if (!title_row(line, columns)) {
      fail_line(lines.number(), "not an lld map (no \"VMA LMA Size Align Out In Symbol\" title)");
    }
    titled = true;
  }
  if (!titled) fail_line(lines.number(), "not an lld map (no title row)");
  lld_scanner scanner(r, columns);
  while (lines.next(line)) scanner.line(line, lines.number());
  scanner.finish();
  r.lines = lines.number();
  return r;
}

map_format sniff_map(std::string_view text) noexcept {
  // A GNU ld map opens with one of its block titles; only a few blank lines come first.
  if (sniff_iar(text)) return map_format::iar;
  if (sniff_armlink(text)) return map_format::armlink;
  const auto first = first_text_line(text.substr(0, 4096), 8);
  if (first.empty()) return map_format::unknown;
  lld_columns columns;
  if (title_row(first, columns)) return map_format::lld;
  if (!is_blank(first[0])) {
    static constexpr std::string_view gnu_titles[] = {
        "Archive member included", "Allocating common symbols", "Discarded input sections",
        "There are no discarded input sections", "Memory Configuration",
        "Linker script and memory map"};
    for (auto t : gnu_titles) {
      if (starts_with(first, t)) return map_format::gnu_ld;
    }
  }
  return map_format::unknown;
}

map_records scan_map(std::string_view text) {
  switch (sniff_map(text)) {
    case map_format::gnu_ld: return scan_gnu_map(text);
    case map_format::lld: return scan_lld_map(text);
    case map_format::iar:
    case map_format::armlink:
    case map_format::unknown: break;
  }
  if (text.empty()) fail_line(1, "the file is empty");
  fail_line(1, "not a GNU ld or lld map file");
}

}  // namespace readers
