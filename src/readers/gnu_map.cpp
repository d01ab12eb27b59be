// GNU ld map files (`-Map=`): one pass over the lines, a state per block.
//
// Shape of the format, as ld prints it:
//   - blocks opened by a column-0 title: "Archive member included ...",
//     "Allocating common symbols", "Discarded input sections",
//     "Memory Configuration", "Linker script and memory map", and at the end,
//     with --cref, "Cross Reference Table";
//   - in the memory map, an output section at column 0 ("name addr size
//     [load address lma]"), its input sections indented by one blank ("name
//     addr size object"), and symbols, assignments and data statements indented
//     further.  A section name too long for its column ends the line; the
//     figures follow on the next.  That pair is joined here.
#include <string_view>

#include "readers/map_records.hpp"
#include "readers/map_text.hpp"

namespace readers {
namespace {

using namespace maptext;

enum class block { prelude, members, common, discarded, memory, script, cref };

// The column-0 title lines that open a block.
bool block_title(std::string_view line, block& out) noexcept {
  struct title {
    std::string_view text;
    block b;
  };
  static constexpr title titles[] = {
      {"Archive member included to satisfy reference by file (symbol)", block::members},
      {"Archive member included because of file (symbol)", block::members},
      {"Allocating common symbols", block::common},
      {"Discarded input sections", block::discarded},
      {"There are no discarded input sections", block::prelude},
      {"Memory Configuration", block::memory},
      {"Linker script and memory map", block::script},
      {"Cross Reference Table", block::cref},
  };
  for (const auto& t : titles) {
    if (line == t.text) {
      out = t.b;
      return true;
    }
  }
  return false;
}

// "0xADDR  0xSIZE  rest": the figures of a section line, or of the line that
// continues a wrapped name.
struct figures {
  std::uint64_t address = 0, size = 0;
  std::string_view rest;
};

bool parse_figures(std::string_view s, std::size_t line, figures& f) {
  const auto ra = take_hex(s, true, f.address);
  if (ra == hex_result::not_hex) return false;
  if (ra == hex_result::too_large) {
    // Still a record only if a size follows: else it is some other line.
    auto rest = split_field(lstrip(s)).rest;
    std::uint64_t size;
    if (take_hex(rest, true, size) == hex_result::not_hex) return false;
    number_too_large(line);
  }
  const auto rb = take_hex(s, true, f.size);
  if (rb == hex_result::not_hex) return false;
  if (rb == hex_result::too_large) number_too_large(line);
  f.rest = rstrip(s);
  return true;
}

// "0xSIZE (size before relaxing)": an input section's size before the linker shrank it.
constexpr std::string_view relaxation_note = "(size before relaxing)";
bool is_relaxation_note(std::string_view text) noexcept {
  auto f = split_field(lstrip(text));
  std::uint64_t size;
  return f.rest == relaxation_note && parse_hex(f.field, true, size) == hex_result::ok;
}

// A data statement's figures: "0xADDR 0xSIZE KEYWORD value".
bool is_data_statement(const figures& f) noexcept {
  return is_data_keyword(split_field(f.rest).field);
}

class gnu_scanner : record_builder {
 public:
  explicit gnu_scanner(map_records& r) : record_builder(r) {}

  void line(std::string_view text, std::size_t number) {
    text = rstrip(text);
    if (pending_ != pend::none && continue_pending(text, number)) return;
    if (text.empty()) return;
    block b;
    if (!is_blank(text[0]) && block_title(text, b)) {
      state_ = b;
      seen_title_ = true;
      if (b == block::script) seen_script_ = true;
      return;
    }
    switch (state_) {
      case block::prelude: skip(r_, number); break;
      case block::members: member_line(text, number); break;
      case block::common: common_line(text, number); break;
      case block::discarded: discarded_line(text, number); break;
      case block::memory: memory_line(text, number); break;
      case block::script: script_line(text, number); break;
      case block::cref: break;
    }
  }

  void finish(std::size_t last_line) {
    flush_pending();
    close_output();
    if (!seen_title_) fail_line(1, "not a GNU ld map (none of its block titles found)");
    if (!seen_script_) {
      fail_line(last_line, "no \"Linker script and memory map\" block (truncated?)");
    }
  }

 private:
  enum class pend { none, output, input, common, member };

  // A wrapped name waits for the figures on the next line.
  bool continue_pending(std::string_view text, std::size_t number) {
    const pend kind = pending_;
    if (kind == pend::member) {
      pending_ = pend::none;
      if (!text.empty() && is_blank(text[0])) {
        add_member(pending_name_, lstrip(text));
        return true;
      }
      return false;
    }
    if (kind == pend::common) {
      pending_ = pend::none;
      if (!text.empty() && is_blank(text[0])) {
        add_common(pending_name_, lstrip(text), number);
        return true;
      }
      return false;
    }
    figures f;
    if (text.empty() || !is_blank(text[0]) || !parse_figures(lstrip(text), number, f) ||
        is_data_statement(f)) {
      flush_pending();
      return false;
    }
    pending_ = pend::none;
    if (kind == pend::output) {
      add_output(pending_name_, &f, pending_line_, number);
    } else if (state_ == block::discarded) {
      r_.discarded.push_back({pending_name_, f.rest, f.size, static_cast<std::uint32_t>(pending_line_)});
    } else {
      add_input(pending_name_, f, pending_line_);
    }
    return true;
  }

  // The name had no figures after it: an output section with nothing placed,
  // or (one blank in) a script statement such as `*(.text*)`.
  void flush_pending() {
    if (pending_ == pend::output) add_output(pending_name_, nullptr, pending_line_, pending_line_);
    pending_ = pend::none;
  }

  // "name  0xADDR  0xSIZE  rest", or a name that ends its line (its figures
  // are on the next: wait for them), or something else.
  enum class named { figures, wrapped, other };
  named name_and_figures(std::string_view text, pend kind, std::size_t number, std::string_view& name,
                         figures& f) {
    auto s = split_field(text);
    name = s.field;
    if (s.rest.empty()) {
      wait_for(kind, s.field, number);
      return named::wrapped;
    }
    return parse_figures(s.rest, number, f) ? named::figures : named::other;
  }

  void wait_for(pend kind, std::string_view name, std::size_t number) {
    pending_ = kind;
    pending_name_ = name;
    pending_line_ = number;
  }

  // libfoo.a(bar.o)  referrer (symbol): the member is padded to column 30, or
  // ends its line when it is too long for that.
  void member_line(std::string_view text, std::size_t number) {
    if (is_blank(text[0])) {
      skip(r_, number);
      return;
    }
    constexpr std::size_t column = 30;
    if (text.size() > column && is_blank(text[column - 1]) && !is_blank(text[column])) {
      add_member(rstrip(text.substr(0, column)), text.substr(column));
    } else {
      wait_for(pend::member, text, number);
    }
  }

  void add_member(std::string_view member, std::string_view reference) {
    std::string_view referrer = reference, symbol;
    const auto open = reference.rfind(" (");
    if (open != std::string_view::npos && reference.back() == ')') {
      referrer = rstrip(reference.substr(0, open));
      symbol = reference.substr(open + 2, reference.size() - open - 3);
    }
    r_.members.push_back({member, referrer, symbol});
  }

  // name  0xSIZE  file; a long name ends its line.
  void common_line(std::string_view text, std::size_t number) {
    if (is_blank(text[0])) {
      skip(r_, number);
      return;
    }
    auto s = split_field(text);
    if (s.field == "Common" && starts_with(s.rest, "symbol")) return;  // the column titles
    if (s.rest.empty()) {
      wait_for(pend::common, s.field, number);
      return;
    }
    add_common(s.field, s.rest, number);
  }

  void add_common(std::string_view name, std::string_view rest, std::size_t number) {
    auto s = split_field(rest);
    std::uint64_t size = 0;
    const auto res = parse_hex(s.field, true, size);
    if (res == hex_result::too_large) number_too_large(number);
    if (res != hex_result::ok) {
      skip(r_, number);
      return;
    }
    r_.commons.push_back({name, size, s.rest});
  }

  void discarded_line(std::string_view text, std::size_t number) {
    if (is_relaxation_note(text)) return;
    if (!is_blank(text[0]) || indent_of(text) != 1) {
      skip(r_, number);
      return;
    }
    std::string_view name;
    figures f;
    const auto got = name_and_figures(lstrip(text), pend::input, number, name, f);
    if (got == named::other) skip(r_, number);
    if (got == named::figures) r_.discarded.push_back({name, f.rest, f.size, static_cast<std::uint32_t>(number)});
  }

  // NAME  0xORIGIN  0xLENGTH  [attributes]
  void memory_line(std::string_view text, std::size_t number) {
    auto name = split_field(text);
    if (name.field == "Name" && starts_with(name.rest, "Origin")) return;  // the column titles
    auto origin = split_field(name.rest);
    auto length = split_field(origin.rest);
    map_region region;
    const auto ro = parse_hex(origin.field, true, region.origin);
    const auto rl = parse_hex(length.field, true, region.length);
    if (is_blank(text[0]) || ro == hex_result::not_hex || rl == hex_result::not_hex) {
      skip(r_, number);
      return;
    }
    if (ro == hex_result::too_large || rl == hex_result::too_large) number_too_large(number);
    if (name.field == "*default*") return;
    region.name = name.field;
    region.attributes = length.rest;
    region.line = static_cast<std::uint32_t>(number);
    r_.regions.push_back(region);
  }

  void script_line(std::string_view text, std::size_t number) {
    const std::size_t indent = indent_of(text);
    if (indent == 0) {
      top_level_line(text, number);
    } else if (indent == 1) {
      input_line(text.substr(1), number);
    } else {
      nested_line(text.substr(indent), number);
    }
  }

  // An output section, or a script command ld echoes (LOAD, OUTPUT, groups).
  void top_level_line(std::string_view text, std::size_t number) {
    if (starts_with(text, "LOAD ") || text == "START GROUP" || text == "END GROUP" ||
        starts_with(text, "INPUT(") || starts_with(text, "GROUP(") || starts_with(text, "TARGET(")) {
      return;
    }
    if (starts_with(text, "OUTPUT(")) {
      // OUTPUT(file target): the target is the last word.  What ld prints
      // after it are orphans it placed late, often not allocated at all.
      close_output();
      if (r_.output_line == 0) r_.output_line = number;
      if (text.back() == ')') {
        auto inner = text.substr(7, text.size() - 8);
        const auto sp = inner.find_last_of(" \t");
        if (sp != std::string_view::npos) r_.target = inner.substr(sp + 1);
      }
      return;
    }
    std::string_view name;
    figures f;
    const auto got = name_and_figures(text, pend::output, number, name, f);
    if (got == named::other) skip(r_, number);  // e.g. "Address of section .data set to 0x802800"
    if (got == named::figures) add_output(name, &f, number, number);
  }

  void add_output(std::string_view name, const figures* f, std::size_t header_line,
                  std::size_t figures_line) {
    map_output out;
    out.name = name;
    out.line = static_cast<std::uint32_t>(header_line);
    if (f != nullptr) {
      out.placed = true;
      out.address = f->address;
      out.size = f->size;
      // "load address 0xLMA"; ld may print more after it in future, so only the prefix counts.
      constexpr std::string_view load = "load address";
      if (starts_with(f->rest, load)) {
        auto lma = split_field(lstrip(f->rest.substr(load.size()))).field;
        const auto res = parse_hex(lma, true, out.load_address);
        if (res == hex_result::too_large) number_too_large(figures_line);
        out.has_load = res == hex_result::ok;
      }
    }
    open_output(out);
  }

  // One blank in: an input section, `*fill*`, or a script statement
  // (`*(.text*)`, `KEEP (...)`, `FILL mask 0xff`) that places nothing itself.
  void input_line(std::string_view text, std::size_t number) {
    std::string_view name;
    figures f;
    const auto got = name_and_figures(text, pend::input, number, name, f);
    if (got == named::other && !looks_like_statement(text)) skip(r_, number);
    if (got == named::figures) add_input(name, f, number);
  }

  static bool looks_like_statement(std::string_view text) noexcept {
    return text.find('(') != std::string_view::npos || text[0] == '*' || starts_with(text, "FILL ");
  }

  void add_input(std::string_view name, const figures& f, std::size_t number) {
    if (!output_open()) {
      skip(r_, number);  // nothing to put it in
      return;
    }
    map_input in;
    in.name = name;
    in.address = f.address;
    in.size = f.size;
    in.line = static_cast<std::uint32_t>(number);
    if (name == "*fill*") {
      in.kind = input_kind::fill;  // the rest is the fill pattern, not a file
    } else {
      in.object = f.rest;
    }
    record_builder::add_input(in, in.kind == input_kind::section);
  }

  // Deeper in: a symbol of the input section above, an assignment, a data
  // statement, or the "(size before relaxing)" note.
  void nested_line(std::string_view text, std::size_t number) {
    if (text[0] == '[') return;  // "[0x...]  name = expr" and "[!provide]  PROVIDE (...)"
    std::string_view rest = text;
    std::uint64_t address = 0;
    const auto ra = take_hex(rest, true, address);
    if (ra == hex_result::too_large) number_too_large(number);
    if (ra != hex_result::ok || rest.empty()) {
      skip(r_, number);
      return;
    }
    const std::string_view after_address = rest;
    std::uint64_t size = 0;
    const auto rb = take_hex(rest, true, size);
    if (rb == hex_result::too_large) number_too_large(number);
    if (rb == hex_result::ok) {
      const auto word = split_field(rest).field;
      if (is_data_keyword(word) && output_open()) {
        map_input in;
        in.name = word;
        in.address = address;
        in.size = size;
        in.kind = input_kind::data;
        in.line = static_cast<std::uint32_t>(number);
        record_builder::add_input(in, false);
      } else {
        skip(r_, number);
      }
      return;
    }
    const std::string_view name = after_address;
    if (name == relaxation_note) return;  // "0xSIZE (size before relaxing)"
    if (name.find(" = ") != std::string_view::npos || starts_with(name, "PROVIDE") ||
        starts_with(name, "ASSERT") || starts_with(name, "HIDDEN")) {
      return;  // an assignment
    }
    if (symbols_open()) add_symbol(name, address);
  }

  block state_ = block::prelude;
  bool seen_title_ = false, seen_script_ = false;
  pend pending_ = pend::none;
  std::string_view pending_name_;
  std::size_t pending_line_ = 0;
};

}  // namespace

map_records scan_gnu_map(std::string_view text) {
  map_records r = maptext::start_records(map_format::gnu_ld, text);
  gnu_scanner scanner(r);
  maptext::line_reader lines(text);
  std::string_view line;
  while (lines.next(line)) scanner.line(line, lines.number());
  r.lines = lines.number();
  scanner.finish(lines.number());
  return r;
}

}  // namespace readers
