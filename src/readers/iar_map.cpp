// IAR ILINK map files (`--map`).
//
// The file is a `#`-boxed header naming the linker, then blocks that open
// with `*** NAME`: PLACEMENT SUMMARY (the placement directives echoed, then
// one table `Section Kind Address Size Object` grouped by placement, each
// group closed by `- end size`), INIT TABLE, MODULE SUMMARY, ENTRY LIST; then
// the `[n] = directory or library` legend and the `N bytes of ... memory`
// lines.  Column widths follow the content, so rows are read by their fields:
// the address and size are the first two hex fields in a row, the kind is the
// words before them, the object everything after.
#include <string_view>

#include "readers/vendor_map.hpp"
#include "readers/vendor_text.hpp"

namespace readers {
namespace {

using namespace vendortext;

// The matcher in table_row first tests the last letter of the text against e, t, d, o and a. A
// kind added here that ends in another letter must be added to that test too, or it will not be
// found.
constexpr std::string_view kinds[] = {"ro code", "rw code", "const", "inited", "zero", "uninit", "ro data",
                                      "rw data"};

// `unused` is entered from inside the placement table, not from a `***` line. Its rows are passed
// over until the next `***` title changes the state.
enum class block { other, placement, table, unused, init, modules, entries };

// Words after the block's `***` line that say which block it is.
block block_named(std::string_view title) noexcept {
  if (starts_with(title, "PLACEMENT SUMMARY")) return block::placement;
  if (starts_with(title, "INIT TABLE")) return block::init;
  if (starts_with(title, "MODULE SUMMARY")) return block::modules;
  if (starts_with(title, "ENTRY LIST")) return block::entries;
  return block::other;
}

bool starts_with_digit(std::string_view text) noexcept {
  const auto t = lstrip(text);
  return !t.empty() && t[0] >= '0' && t[0] <= '9';
}

bool is_rule(std::string_view t) noexcept {  // "-------  ----" under a title row
  if (t.empty()) return false;
  for (char c : t) {
    if (c != '-' && !is_blank(c)) return false;
  }
  return true;
}

// A line-at-a-time state machine: `***` titles and a few marker rows set state_, and line() hands
// each remaining row to the parser for that state. Call line() in file order, then finish() once.
// Some string_views are kept from one call to the next, so the text behind the lines must outlive
// the scan.
class iar_scanner {
 public:
  explicit iar_scanner(vmap_records& r) : r_(r) {}

  void line(std::string_view raw, std::size_t number) {
    const std::string_view text = rstrip(raw);
    number_ = number;
    if (starts_with(text, "***")) {
      // A line of asterisks alone has no blank at index 3, so it leaves the state and any open
      // group as they are.
      if (text.size() > 4 && text[3] == ' ') {
        close_group();
        state_ = block_named(lstrip(text.substr(4)));
        group_name_ = {};
        // Stays true once set, so finish() can tell a map with no placement summary from one whose
        // summary has no table.
        seen_placement_ = seen_placement_ || state_ == block::placement;
      }
      return;
    }
    if (starts_with(text, "#")) {
      header(text);
      return;
    }
    if (text.empty()) {
      // A blank line ends a directory or library group in the module summary. Rows after it get an
      // empty group until another heading comes at the margin.
      if (state_ == block::modules) group_name_ = {};
      return;
    }
    // Legend rows are picked out before the switch because no `***` title announces them; they can
    // follow whichever block came last.
    if (text[0] == '[') {
      legend(text);
      return;
    }
    // The closing "  21 671 bytes of readonly  code memory" lines follow the entry list.
    if ((state_ == block::entries || state_ == block::other) && starts_with_digit(text) &&
        text.find(" bytes of ") != std::string_view::npos && total(text)) {
      return;
    }
    switch (state_) {
      case block::placement: directive(text); break;
      case block::table: table_row(text); break;
      case block::init: init_row(text); break;
      case block::modules: module_row(text); break;
      case block::entries: entry_row(text); break;
      case block::unused:
      case block::other: break;
    }
  }

  // Closes a group still open at the end of the text, then reports what is missing. The tool check
  // comes first because a file from another linker would most likely lack the table as well, and
  // the header is the more useful message.
  void finish() {
    close_group();
    if (r_.tool.empty()) fail_line(1, "not an IAR ILINK map (no \"IAR ELF Linker\" header)");
    if (!seen_table_) {
      fail_line(number_, seen_placement_ ? "the placement summary has no Section/Kind/Address/Size/Object table"
                                         : "no PLACEMENT SUMMARY (not a complete IAR ILINK map)");
    }
  }

 private:
  void header(std::string_view text) {
    const auto at = text.find("IAR ELF Linker");
    // The first match wins; later `#` lines do not replace it. The trailing blanks and `#` of the
    // box's right edge are then cut off.
    if (at != std::string_view::npos && r_.tool.empty()) {
      std::string_view t = text.substr(at);
      while (!t.empty() && (t.back() == '#' || is_blank(t.back()))) t.remove_suffix(1);
      r_.tool = t;
    }
  }

  void count_skip() noexcept {
    // Unreadable rows are counted rather than fatal, and the line number of the first is kept so
    // that a reader can find it.
    if (r_.skipped++ == 0) r_.first_skipped = number_;
  }

  // "[n] = name"
  void legend(std::string_view text) {
    // For "[12] = lib" the match is at 3, so the index is the two characters from 1 and the name
    // starts at 7. A bracketed line that does not fit counts as skipped only in the module summary
    // and the entry list.
    const auto close = text.find("] = ");
    std::uint64_t index = 0;
    if (close == std::string_view::npos || !scan::parse_dec(text.substr(1, close - 1), index)) {
      if (state_ == block::entries || state_ == block::modules) count_skip();
      return;
    }
    r_.legend.push_back({index, text.substr(close + 4)});
  }

  // "  21 671 bytes of readonly  code memory"
  bool total(std::string_view text) {
    // The marker is 10 characters long, so the sample line gives "21 671" to dec_text and
    // "readonly  code memory" as the label.
    const auto at = text.find(" bytes of ");
    std::uint64_t value = 0;
    const auto res = dec_text(text.substr(0, at), value);
    if (res == number::too_large) too_large(number_);
    if (res != number::ok) return false;
    r_.totals.push_back({lstrip(text.substr(at + 10)), value, static_cast<std::uint32_t>(number_)});
    return true;
  }

  // The placement directives, until the table's title row.
  void directive(std::string_view text) {
    const std::string_view t = lstrip(text);
    if (starts_with(t, "Section") && t.find("Kind") != std::string_view::npos &&
        t.find("Address") != std::string_view::npos && t.find("Object") != std::string_view::npos) {
      title(t);
      // From here rows go to table_row. title() has to run first, because table_row relies on its
      // alignment flags to find the size.
      state_ = block::table;
      seen_table_ = true;
      return;
    }
    // Indented lines continue the directive above and keep its name, so ranges on them are
    // credited to it. A margin line without a quoted name clears directive_, and its ranges are
    // then ignored.
    if (t.size() == text.size()) {  // a new directive starts at the margin
      directive_ = {};
      if (t[0] == '"') {
        const auto close = t.find("\":", 1);
        if (close != std::string_view::npos) directive_ = t.substr(1, close - 1);
      }
    }
    // Ranges are read before the `;` test, so a directive that opens and closes on one line still
    // yields its regions.
    if (!directive_.empty()) ranges(t);
    if (t.back() == ';') directive_ = {};
  }

  // Every "[from A to B]" (or "[from A size N]") in the text, for the current directive.
  void ranges(std::string_view t) {
    std::string_view rest = t;
    while (!rest.empty()) {
      const auto at = rest.find("from ");
      if (at == std::string_view::npos) return;
      // rest moves past "from " before anything is checked, so each `continue` below makes
      // progress and the loop ends.
      rest = rest.substr(at + 5);
      auto a = split_field(rest);
      auto b = split_field(a.rest);
      auto c = split_field(b.rest);
      std::string_view last = c.field;
      while (!last.empty() && (last.back() == ']' || last.back() == ',' || last.back() == ';')) last.remove_suffix(1);
      std::uint64_t from = 0, to = 0;
      if (!hex_or_fail(a.field, from, number_) || !hex_or_fail(last, to, number_)) continue;
      vmap_region g;
      g.name = directive_;
      g.base = from;
      if (b.field == "to") {
        // The end address is inclusive: 0x1000 to 0x1fff gives 0x1000 bytes. A reversed range
        // would make the subtraction wrap, and 0 to UINT64_MAX would make the +1 wrap to 0.
        if (to < from || to == UINT64_MAX) continue;
        g.max = to - from + 1;
      } else if (b.field == "size") {
        // In the "size" form the second number is already a length, so it is stored without the
        // +1.
        g.max = to;
      } else {
        continue;
      }
      g.line = static_cast<std::uint32_t>(number_);
      r_.regions.push_back(g);
      rest = c.rest;
    }
  }

  void title(std::string_view t) {
    // A column may sit between Address and Size, or after Size (V9: "Alignment").
    const auto align = t.find("Align");
    const auto size = t.find("Size");
    const auto address = t.find("Address");
    // npos is the largest value, so a title without "Align" must be ruled out explicitly or it
    // would compare as lying after Size.
    align_before_size_ = align != std::string_view::npos && align > address && align < size;
    align_after_size_ = align != std::string_view::npos && align > size;
  }

  void close_group() {
    // A group owns the half-open row range from first_row to end_row. The open_ test makes
    // repeated calls harmless and keeps back() off an empty vector.
    if (open_) r_.groups.back().end_row = count(r_.rows);
    open_ = false;
  }

  void open_group(std::string_view name, std::uint32_t part, std::uint32_t parts, std::string_view rest) {
    // Ends the previous group if it had no `- end size` line, before the new group takes its first
    // row index.
    close_group();
    vmap_group g;
    g.name = name;
    g.part = part;
    g.parts = parts;
    g.line = static_cast<std::uint32_t>(number_);
    g.first_row = g.end_row = count(r_.rows);
    const auto f = split_field(lstrip(rest)).field;
    // The size is optional: "Absolute sections, part 1 of 2:" has nothing after the colon, so
    // has_size is not set by this line.
    if (!f.empty()) g.has_size = hex_or_fail(f, g.size, number_);
    r_.groups.push_back(g);
    open_ = true;
  }

  // `"P2", part 1 of 3:   0x38`, `"A0":   0x198`, `Absolute sections, part 1 of 2:`
  void group_header(std::string_view t) {
    std::string_view name, rest;
    if (t[0] == '"') {
      const auto close = t.find('"', 1);
      if (close == std::string_view::npos) return count_skip();
      name = t.substr(1, close - 1);
      rest = t.substr(close + 1);
    } else {
      const auto comma = t.find(',');
      const auto colon = t.find(':');
      // An absent comma or colon is npos and loses to the one that was found; stop is npos only
      // when both are absent.
      const auto stop = std::min(comma, colon);
      if (stop == std::string_view::npos) return count_skip();
      name = t.substr(0, stop);
      rest = t.substr(stop);
    }
    std::uint32_t part = 0, parts = 0;
    if (starts_with(rest, ", part ")) {
      // ", part " is 7 characters. For `"P2", part 1 of 3:   0x38` the fields are "1", "of" and
      // "3:"; the colon is dropped before parsing, and the size is left in b.rest.
      std::string_view p = rest.substr(7);
      const auto a = split_field(p), of = split_field(a.rest), b = split_field(of.rest);
      std::string_view n = b.field;
      if (!n.empty() && n.back() == ':') n.remove_suffix(1);
      std::uint64_t x = 0, y = 0;
      if (of.field != "of" || !scan::parse_dec(a.field, x) || !scan::parse_dec(n, y) || x > UINT32_MAX ||
          y > UINT32_MAX) {
        return count_skip();
      }
      part = static_cast<std::uint32_t>(x);
      parts = static_cast<std::uint32_t>(y);
      rest = b.rest;
      // If the colon is not attached to the part count, it is looked for further on. With no colon
      // at all, the group is kept without a size.
      if (b.field.empty() || b.field.back() != ':') {
        const auto colon = rest.find(':');
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      }
    } else {
      const auto colon = rest.find(':');
      if (colon == std::string_view::npos) return count_skip();
      rest = rest.substr(colon + 1);
    }
    open_group(name, part, parts, rest);
  }

  void table_row(std::string_view text) {
    const std::string_view t = skip_blanks(text);
    if (t[0] == '-' && is_rule(t)) return;
    // This line must be caught before the margin test below, which would treat it as a group
    // header.
    if (t[0] == 'U' && starts_with(t, "Unused ranges")) {
      close_group();
      state_ = block::unused;
      return;
    }
    if (t.size() == text.size()) {  // at the margin: a group header
      group_header(t);
      return;
    }
    if (t[0] == '-' && starts_with(t, "- ")) {  // "- 0x800'0198   0x198": the end of the group
      const auto a = split_field(t.substr(2)), b = split_field(a.rest);
      std::uint64_t end = 0, size = 0;
      // The end line needs an open group, since it writes to the last one. Both numbers must parse
      // before anything is stored.
      if (!open_ || !hex_or_fail(a.field, end, number_) || !hex_or_fail(b.field, size, number_)) {
        return count_skip();
      }
      vmap_group& g = r_.groups.back();
      g.end = end;
      g.end_size = size;
      g.has_end = true;
      close_group();
      return;
    }
    // A row records the index of its group, so one that comes outside an open group has nothing to
    // refer to and is counted as skipped.
    if (!open_) return count_skip();
    // The address and size are the first two hex fields; the kind is the words before them.
    const std::size_t indent = static_cast<std::size_t>(t.data() - text.data());
    // Hex inside a section name can look like the address. If no second hex field follows where
    // the size belongs, the search resumes two characters on with a fresh row, so a failed try
    // leaves nothing behind.
    for (std::size_t at = find_hex(text, indent); at != std::string_view::npos; at = find_hex(text, at + 2)) {
      std::string_view rest = text.substr(at);
      vmap_row row;
      if (!take_hex_field(rest, row.address, number_)) continue;
      // Drops the alignment value, which would otherwise be read as the size.
      if (align_before_size_) rest = split_word(rest).rest;
      if (!take_hex_field(rest, row.size, number_)) continue;
      if (align_after_size_) rest = split_word(rest).rest;
      std::string_view left = trim_right(text.substr(indent, at - indent));
      const char last = left.empty() ? '\0' : left.back();
      if (last == 'e' || last == 't' || last == 'd' || last == 'o' || last == 'a') {
        for (auto kind : kinds) {
          // The kind must have a blank and some text before it. ".text  ro code" splits into
          // ".text" and "ro code", while a lone "const" stays the section name. An unlisted kind
          // is left at the end of the section text.
          if (left.size() > kind.size() && last == kind.back() &&
              left.compare(left.size() - kind.size(), kind.size(), kind) == 0 &&
              is_blank(left[left.size() - kind.size() - 1])) {
            row.kind = kind;
            left = trim_right(left.substr(0, left.size() - kind.size()));
            break;
          }
        }
      }
      row.section = left;
      row.object = rest;
      row.indent = static_cast<std::uint32_t>(indent);
      row.group = count(r_.groups) - 1;
      row.line = static_cast<std::uint32_t>(number_);
      r_.rows.push_back(row);
      return;
    }
    count_skip();
  }

  void init_row(std::string_view text) {
    const std::string_view t = lstrip(text);
    if (is_rule(t)) return;
    // A margin line opens a new init entry; the indented lines below it fill in that entry.
    // Clearing range_source_ keeps the previous entry's direction from leaking into this one.
    if (t.size() == text.size()) {  // "Copy/packbits (__iar_packbits_init3 | ...)"
      const auto open = t.find(" (");
      vmap_init e;
      e.kind = open == std::string_view::npos ? t : t.substr(0, open);
      e.line = static_cast<std::uint32_t>(number_);
      r_.inits.push_back(e);
      range_source_ = false;
      return;
    }
    if (r_.inits.empty()) return;
    vmap_init& e = r_.inits.back();
    const auto total = t.find("total size ");
    if (total != std::string_view::npos) {
      std::string_view n = split_field(t.substr(total + 11)).field;
      while (!n.empty() && (n.back() == ':' || n.back() == ',')) n.remove_suffix(1);
      std::uint64_t v = 0;
      if (!hex_or_fail(n, v, number_)) return count_skip();
      // This flag outlives the row: the address and size rows that follow are marked as source or
      // destination by it. "1 source range, total size 0x7:" stores 7 in e.source and marks later
      // ranges as source.
      range_source_ = t.find(" source range") != std::string_view::npos;
      (range_source_ ? e.source : e.destination) = v;
      (range_source_ ? e.has_source : e.has_destination) = true;
      return;
    }
    const auto a = split_field(t), b = split_field(a.rest);
    vmap_range g;
    if (!hex_or_fail(a.field, g.address, number_) || !hex_or_fail(b.field, g.size, number_)) return;  // the title
    g.init = count(r_.inits) - 1;
    g.source = range_source_;
    r_.ranges.push_back(g);
  }

  void module_row(std::string_view text) {
    const std::string_view t = lstrip(text);
    if (is_rule(t)) return;
    if (starts_with(t, "Module")) {  // the title: each column's label ends where its numbers do
      columns_ = 0;
      // The 6 is the length of "Module", so the search for column labels starts just after it.
      std::size_t pos = static_cast<std::size_t>(t.data() - text.data()) + 6;
      while (columns_ < 6) {
        const std::string_view rest = lstrip(text.substr(pos));
        if (rest.empty()) break;
        std::size_t end = static_cast<std::size_t>(rest.data() - text.data());
        // A label ends at two blanks in a row or at the end of the line, which keeps "ro code"
        // whole. In "    Module  ro code  rw data" the recorded ends are 19 and 28.
        while (end < text.size() && !(is_blank(text[end]) && (end + 1 >= text.size() || is_blank(text[end + 1])))) {
          ++end;
        }
        ends_[columns_++] = end;
        pos = end;
      }
      return;
    }
    if (t.size() == text.size()) {  // "dir: [1]", "lib.a: [2]", "command line/config:"
      group_name_ = t;
      return;
    }
    // Without a title row there are no column positions, so the numbers cannot be assigned to
    // columns.
    if (columns_ == 0) return count_skip();
    // The name runs to the first two blanks in a row ("Linker created" has one).
    std::size_t name_end = static_cast<std::size_t>(t.data() - text.data());
    while (name_end < text.size() &&
           !(is_blank(text[name_end]) && name_end + 1 < text.size() && is_blank(text[name_end + 1]))) {
      ++name_end;
    }
    vmap_summary s;
    s.group = group_name_;
    s.name = trim_right(text.substr(static_cast<std::size_t>(t.data() - text.data()),
                                name_end - static_cast<std::size_t>(t.data() - text.data())));
    s.line = static_cast<std::uint32_t>(number_);
    std::size_t from = name_end;
    for (std::size_t k = 0; k < columns_; ++k) {
      // Numbers are cut out by column position rather than by field, because a cell may be blank
      // and a number may hold a blank between digit groups. The max keeps the slice from going
      // negative when a long name runs past a column's end; the last column takes the rest of the
      // line.
      const std::size_t to = k + 1 == columns_ ? text.size() : std::max(ends_[k], from);
      if (from < text.size()) {
        std::uint64_t v = 0;
        const auto res = dec_text(text.substr(from, to - from), v);
        if (res == number::too_large) too_large(number_);
        if (res == number::ok) {
          s.values[k] = v;
          // One bit per column tells a blank cell from a printed 0: values in the first and third
          // columns alone give 1 + 4 = 5. There are at most six columns, so the bits fit in eight.
          s.present |= static_cast<std::uint8_t>(1u << k);
        } else if (!rstrip(lstrip(text.substr(from, to - from))).empty()) {
          // Text that is not a number discards the whole row; s has not been stored yet, so no
          // partial summary remains.
          return count_skip();
        }
      }
      from = to;
    }
    r_.summary.push_back(s);
  }

  void entry_row(std::string_view text) {
    const std::string_view t = is_blank(text[0]) ? skip_blanks(text) : text;
    if (t[0] == '-' && is_rule(t)) return;
    if (t[0] == 'E' && (starts_with(t, "Entry ") || starts_with(t, "Errors:"))) return;
    if (t[0] == 'W' && starts_with(t, "Warnings:")) return;
    const std::size_t at = find_hex(text, 0);
    if (at == std::string_view::npos) {  // a name too long for its column: the rest follows on the next line
      // Kept until a row with a hex field arrives. That row uses it if its own name column is
      // blank, and clears it either way, so an old name cannot attach to a later symbol.
      pending_ = t;
      return;
    }
    // The symbol is built in place in the vector, so the failure path below has to pop it again.
    vmap_symbol& s = r_.symbols.emplace_back();
    s.name = trim_right(text.substr(0, at));
    if (s.name.empty()) s.name = pending_;
    pending_ = {};
    std::string_view rest = text.substr(at);
    if (s.name.empty() || !take_hex_field(rest, s.value, number_)) {
      r_.symbols.pop_back();
      return count_skip();
    }
    s.has_size = take_hex_field(rest, s.size, number_);
    auto type = split_word(rest);
    s.type = type.field;
    auto scope = split_word(type.rest);
    // The scope word is optional. If the next word is none of these three, it belongs to the
    // object, so rest goes back to just after the type. Gb and Wk both leave the symbol non-local.
    if (scope.field == "Gb" || scope.field == "Lc" || scope.field == "Wk") {
      s.local = scope.field == "Lc";
      rest = scope.rest;
    } else {
      rest = type.rest;
    }
    s.object = rest;
    s.line = static_cast<std::uint32_t>(number_);
  }

  vmap_records& r_;
  std::size_t number_ = 0;
  block state_ = block::other;
  bool seen_placement_ = false, seen_table_ = false, open_ = false;
  bool align_before_size_ = false, align_after_size_ = false, range_source_ = false;
  std::string_view directive_, group_name_, pending_;
  // End offset of each column in the latest module title row; the first columns_ entries are
  // valid.
  std::size_t ends_[6] = {};
  std::size_t columns_ = 0;
};

}  // namespace

// A cheap test on the first 2048 characters: the first character that is not blank or a line end
// must be `#`, and the linker's name must appear in that window. It does not check that the map is
// complete; finish() does that for a scan.
bool sniff_iar(std::string_view text) noexcept {
  // The header box: a line of `#`, then "IAR ELF Linker V..." in the first lines.
  const std::string_view head = text.substr(0, 2048);
  std::size_t i = 0;
  while (i < head.size() && (is_blank(head[i]) || head[i] == '\r' || head[i] == '\n')) ++i;
  if (i >= head.size() || head[i] != '#') return false;
  return head.find("IAR ELF Linker") != std::string_view::npos;
}

vmap_records scan_iar_map(std::string_view text) {
  if (text.empty()) fail_line(1, "the file is empty");
  // Line numbers are stored in 32 bits. Since a line break takes at least one byte, this limit
  // keeps the casts in the scanner from losing digits.
  if (text.size() >= (std::uint64_t{1} << 32)) fail("a linker map of 4 GiB or more is not supported");
  vmap_records r;
  r.format = map_format::iar;
  // An estimate to cut down on reallocation, not a limit: a 1 MiB map reserves 8192 rows and as
  // many symbols.
  r.rows.reserve(text.size() / 128);
  r.symbols.reserve(text.size() / 128);
  line_reader lines(text);
  iar_scanner scanner(r);
  std::string_view line;
  while (lines.next(line)) scanner.line(line, lines.number());
  r.lines = lines.number();
  // Must follow the last line: it sets end_row for a group still open and rejects a map without
  // the header or the table.
  scanner.finish();
  return r;
}

}  // namespace readers
