// Arm armlink map files (`--map`, with `--symbols`, `--info sizes,totals`).
//
// After the `Component: ... Tool: armlink` line come blocks under titles at
// the margin: Section Cross References, Removing Unused input sections, Image
// Symbol Table (Local, then Global Symbols), Memory Map of the image (load
// regions, each with its execution regions and their rows), Image component
// sizes (per object, per library member, per library, then the image totals),
// and the `Total RO/RW/ROM Size` lines.  Region headers come in two layouts:
// `(Base: .., Size: .., Max: ..)` up to ARM Compiler 5.06 update 4, and
// `(Exec base: .., Load base: .., Size: .., Max: ..)` after it, whose rows
// carry a Load Addr column.
#include <string_view>

#include "readers/vendor_map.hpp"
#include "readers/vendor_text.hpp"

namespace readers {
namespace {

using namespace vendortext;

// The block decides which row parser gets a line. Lines under `other` are dropped without touching
// the skip count, so a block that is not read on purpose does not look like unreadable input.
enum class block { other, symbols, memory, components, totals };

bool is_rule(std::string_view t) noexcept {
  if (t.empty()) return false;
  for (char c : t) {
    if (c != '-' && c != '=' && !is_blank(c)) return false;
  }
  return true;
}

// Line-driven state machine: call `line` for the lines in file order, then `finish` once. A row is
// read according to what came before it: the block title, the last column header and the region
// group still open.
class armlink_scanner {
 public:
  explicit armlink_scanner(vmap_records& r) : r_(r) {}

  void line(std::string_view raw, std::size_t number) {
    const std::string_view text = rstrip(raw);
    number_ = number;
    if (text.empty()) return;
    const std::string_view t = lstrip(text);
    if (is_rule(t)) return;
    // `t` is `text` without its leading blanks, so equal sizes mean the line is not indented. An
    // indented line with the same words is left to the row parser of the current block.
    if (t.size() == text.size()) {  // block titles sit at the margin
      if (starts_with(t, "Component:")) {
        if (r_.tool.empty()) r_.tool = t.substr(10).empty() ? t : lstrip(t.substr(10));
        return;
      }
      if (t == "Image Symbol Table") return set(block::symbols);
      if (t == "Memory Map of the image") return set(block::memory), void(seen_memory_ = true);
      if (t == "Image component sizes") return set(block::components);
      if (t == "Section Cross References" || starts_with(t, "Removing Unused input sections") ||
          starts_with(t, "Image Entry point")) {
        return set(block::other);
      }
    }
    // Tried in whatever block is current. When `total` rejects the line it falls through to the
    // row parser, so a row that merely begins with these letters is not lost.
    if (starts_with(t, "Total R") && total(t)) return;
    switch (state_) {
      case block::symbols: symbol_row(text, t); break;
      case block::memory: memory_row(text, t); break;
      case block::components: component_row(text, t); break;
      case block::totals:
      case block::other: break;
    }
  }

  // The last execution region has no following header to close it, so its row range is ended here.
  // A text in which the memory map title never appeared is an error, even if symbols or totals
  // were read.
  void finish() {
    close_group();
    if (!seen_memory_) fail_line(number_, "no \"Memory Map of the image\" (not a complete armlink map)");
  }

 private:
  void set(block b) {
    close_group();
    state_ = b;
  }
  // Only the first skipped line has its number kept; later ones just raise the count.
  void count_skip() noexcept {
    if (r_.skipped++ == 0) r_.first_skipped = number_;
  }

  // "Total RO  Size (Code + RO Data)     13352 (  13.04kB)"
  bool total(std::string_view t) {
    const auto open = t.find('(');
    const auto close = t.find(')');
    // The label is the text before the parenthesis and the number is the first field after it. For
    // the sample line above, the label becomes "Total RO  Size" and the value 13352; the kB figure
    // behind it is ignored.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    std::uint64_t v = 0;
    const auto n = split_field(lstrip(t.substr(close + 1))).field;
    const auto res = dec_text(n, v);
    if (res == number::too_large) too_large(number_);
    if (res != number::ok) return false;
    r_.totals.push_back({rstrip(t.substr(0, open)), v, static_cast<std::uint32_t>(number_)});
    return true;
  }

  void symbol_row(std::string_view text, std::string_view t) {
    if (t == "Local Symbols") return void(local_ = true);
    if (t == "Global Symbols") return void(local_ = false);
    if (starts_with(t, "Symbol Name")) return;
    // Both views share one buffer, so the pointer difference is the indent. The search for the
    // value starts one character after the name begins, which keeps a match from starting at the
    // name itself.
    const std::size_t name_at = static_cast<std::size_t>(t.data() - text.data());
    const std::size_t at = find_hex(text, name_at + 1);
    if (at == std::string_view::npos) {
      // "name   - Undefined Weak Reference": no value, nothing placed.
      if (t.find(" - Undefined ") == std::string_view::npos) count_skip();
      return;
    }
    vmap_symbol s;
    s.name = trim_right(text.substr(name_at, at - name_at));
    std::string_view rest = text.substr(at);
    if (s.name.empty() || !take_hex_field(rest, s.value, number_)) return count_skip();
    // The type is one or two words ("Thumb Code"), up to the size.
    const std::string_view type_at = rest;
    // Fields are taken until one parses as decimal, and that one is the size. With "Thumb Code 24
    // main.o(.text)" the words "Thumb" and "Code" are passed over, 24 is the size and the
    // remainder is the object.
    auto word = split_field(rest);
    while (!word.field.empty() && !scan::parse_dec(word.field, s.size)) word = split_field(word.rest);
    // Either no number was found, or the number came first and there is no type. Both rows are
    // counted as skipped, and nothing has been stored yet.
    if (word.field.empty() || word.field.data() == type_at.data()) return count_skip();
    s.type = rstrip(type_at.substr(0, static_cast<std::size_t>(word.field.data() - type_at.data())));
    s.has_size = true;
    s.object = word.rest;
    s.local = local_;
    s.line = static_cast<std::uint32_t>(number_);
    r_.symbols.push_back(s);
  }

  // "Load Region LR_1 (Base: 0x0, Size: 0x10, Max: 0x100, ABSOLUTE, COMPRESSED[0x8])"
  bool region_header(std::string_view t, std::uint8_t level) {
    // The offsets are the lengths of "Load Region " (12) and "Execution Region " (17), which the
    // caller has already matched; level 0 is a load region, level 1 an execution region.
    const auto name = split_field(t.substr(level == 0 ? 12 : 17));
    const auto open = name.rest.find('(');
    const auto close = name.rest.rfind(')');
    if (name.field.empty() || open != 0 || close == std::string_view::npos) return false;
    vmap_region g;
    g.name = name.field;
    g.level = level;
    g.line = static_cast<std::uint32_t>(number_);
    std::string_view items = name.rest.substr(1, close - 1);
    // Items without a colon are flags. The attributes become one slice from the start of the first
    // flag to the end of the last, so "ABSOLUTE, COMPRESSED[0x8]" stays one piece, comma included.
    const char* flags_begin = nullptr;
    const char* flags_end = nullptr;
    while (!items.empty()) {
      const auto comma = items.find(',');
      const std::string_view item = rstrip(lstrip(items.substr(0, comma)));
      items = comma == std::string_view::npos ? std::string_view{} : items.substr(comma + 1);
      const auto colon = item.find(':');
      if (colon == std::string_view::npos) {
        // The bracketed size is stored on its own, and the item still counts as a flag below.
        if (starts_with(item, "COMPRESSED[")) {
          std::string_view n = item.substr(11);
          if (!n.empty() && n.back() == ']') n.remove_suffix(1);
          if (!hex_or_fail(n, g.compressed, number_)) return false;
          g.has_compressed = true;
        }
        if (flags_begin == nullptr) flags_begin = item.data();
        flags_end = item.data() + item.size();
        continue;
      }
      const std::string_view key = item.substr(0, colon);
      std::uint64_t v = 0;
      if (!hex_or_fail(lstrip(item.substr(colon + 1)), v, number_)) return false;
      if (key == "Base" || key == "Exec base") {
        g.base = v;
      } else if (key == "Load base") {
        g.load_base = v;
        g.has_load = true;
      } else if (key == "Size") {
        g.size = v;
        g.has_size = true;
      } else if (key == "Max") {
        g.max = v;
      }
    }
    if (flags_begin != nullptr) g.attributes = std::string_view(flags_begin, static_cast<std::size_t>(flags_end - flags_begin));
    r_.regions.push_back(g);
    // An execution region also opens a group for its rows. The previous group must be closed
    // before the new one is pushed, because `close_group` writes to the last element. The group
    // starts empty, with both row indexes at the current row count.
    if (level == 1) {
      close_group();
      vmap_group e;
      e.name = g.name;
      e.size = g.size;
      e.has_size = g.has_size;
      e.region = count(r_.regions) - 1;
      e.line = g.line;
      e.first_row = e.end_row = count(r_.rows);
      r_.groups.push_back(e);
      open_ = true;
    }
    return true;
  }

  // Sets the exclusive end of the open group's rows. If rows 10, 11 and 12 were added, the range
  // is 10 to 13. Without an open group this does nothing, so it may be called repeatedly.
  void close_group() {
    if (open_) r_.groups.back().end_row = count(r_.rows);
    open_ = false;
  }

  void memory_row(std::string_view text, std::string_view t) {
    if (starts_with(t, "Image Entry point")) {
      const auto colon = t.find(':');
      if (colon != std::string_view::npos) {
        r_.has_entry = hex_or_fail(split_field(lstrip(t.substr(colon + 1))).field, r_.entry, number_);
      }
      return;
    }
    if (starts_with(t, "Load Region ")) {
      close_group();
      if (!region_header(t, 0)) count_skip();
      return;
    }
    if (starts_with(t, "Execution Region ")) {
      if (!region_header(t, 1)) count_skip();
      return;
    }
    if (starts_with(t, "Exec Addr") || starts_with(t, "Base Addr")) {
      // Remembered for the following rows until the next column header, since a row alone does not
      // tell whether its second field is a load address or a size.
      load_column_ = t.find("Load Addr") != std::string_view::npos;
      return;
    }
    if (starts_with(t, "****")) return;  // "**** No section assigned to this execution region ****"
    vmap_row row;
    std::string_view rest = t;
    if (!take_hex_field(rest, row.address, number_)) return count_skip();
    if (load_column_) {
      // With a load column the field may be an address, "COMPRESSED" or "-". The two words must be
      // stepped over by hand so that the size is read from the right place.
      if (take_hex_field(rest, row.load_address, number_)) {
        row.has_load = true;
      } else {
        const auto load = split_field(rest);
        if (load.field == "COMPRESSED") row.compressed = true;
        else if (load.field != "-") return count_skip();
        rest = load.rest;
      }
    }
    if (!take_hex_field(rest, row.size, number_)) return count_skip();
    auto kind = split_field(rest);
    if (kind.field.empty()) return count_skip();
    row.kind = kind.field;
    rest = kind.rest;
    // Padding has no attribute, section or object, so its row ends after the kind.
    if (row.kind != "PAD") {
      auto attr = split_field(rest);
      if (attr.field.empty()) return count_skip();
      row.attr = attr.field;
      auto next = split_field(attr.rest);
      std::uint64_t idx = 0;
      // The index and the "*" or "!" mark are both optional and are dropped. In "Code RO 12 *
      // .text main.o" the section is therefore ".text" and the object "main.o".
      if (scan::parse_dec(next.field, idx)) next = split_field(next.rest);
      if (next.field == "*" || next.field == "!") next = split_field(next.rest);
      row.section = next.field;
      row.object = next.rest;
    }
    // A row needs an execution region to belong to; one that appears before the first, or right
    // after a load region header, is counted as skipped.
    if (!open_) return count_skip();
    row.group = count(r_.groups) - 1;
    row.line = static_cast<std::uint32_t>(number_);
    r_.rows.push_back(row);
  }

  void component_row(std::string_view text, std::string_view t) {
    if (starts_with(t, "Code (inc. data)")) {
      const auto debug = t.find("Debug");
      // The text after "Debug" in the column header, such as "Object Name", tells which table the
      // next rows belong to.
      table_ = debug == std::string_view::npos ? std::string_view{} : after(t, debug + 5);
      return;
    }
    const fields f(text);
    vmap_summary s;
    std::size_t k = 0;
    for (; k < 6 && k < f.n; ++k) {
      const auto res = dec_text(f.text[k], s.values[k]);
      if (res == number::too_large) too_large(number_);
      if (res != number::ok) break;
      s.present |= static_cast<std::uint8_t>(1u << k);
    }
    // A row must start with six numbers to be kept. Headings and notes in this block fail here and
    // count as skipped; a row of exactly six numbers is kept with an empty name.
    if (k != 6) return count_skip();
    s.group = table_;
    s.name = f.n > 6 ? after(text, f.at[6]) : std::string_view{};
    s.line = static_cast<std::uint32_t>(number_);
    r_.summary.push_back(s);
  }

  vmap_records& r_;
  std::size_t number_ = 0;
  block state_ = block::other;
  bool local_ = false, load_column_ = false, open_ = false, seen_memory_ = false;
  // A view into an earlier line, so the scanned text has to stay alive while later rows are read.
  std::string_view table_;
};

std::string_view first_line(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && (is_blank(text[i]) || text[i] == '\r' || text[i] == '\n')) ++i;
  const auto nl = text.find('\n', i);
  return rstrip(text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i));
}

}  // namespace

bool sniff_armlink(std::string_view text) noexcept {
  const std::string_view first = first_line(text.substr(0, 4096));
  if (starts_with(first, "Component:")) return first.find("armlink") != std::string_view::npos;
  return first == "Section Cross References" || starts_with(first, "Removing Unused input sections") ||
         first == "Image Symbol Table" || first == "Memory Map of the image";
}

vmap_records scan_armlink_map(std::string_view text) {
  if (text.empty()) fail_line(1, "the file is empty");
  // Line numbers are stored in 32 bits. A text below 4 GiB cannot have more lines than that holds,
  // so the casts above lose nothing.
  if (text.size() >= (std::uint64_t{1} << 32)) fail("a linker map of 4 GiB or more is not supported");
  vmap_records r;
  r.format = map_format::armlink;
  // First guesses from the text size to avoid repeated growth; they limit nothing.
  r.rows.reserve(text.size() / 256);
  r.symbols.reserve(text.size() / 128);
  line_reader lines(text);
  armlink_scanner scanner(r);
  std::string_view line;
  while (lines.next(line)) scanner.line(line, lines.number());
  r.lines = lines.number();
  scanner.finish();
  return r;
}

}  // namespace readers
