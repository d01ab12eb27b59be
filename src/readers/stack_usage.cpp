// GCC's stack files, read into plain records:
//   read_su(data, source)  the lines of a -fstack-usage file (.su):
//                          "file:line:col:function<TAB>bytes<TAB>qualifier"
//   read_ci(data, source)  a -fcallgraph-info file (.ci): a VCG graph of
//                          "node: { ... }" and "edge: { ... }" blocks.
// One pass each, no regex.  What the records mean (matching the two files,
// the image's symbols, the call graph) is decided in quellmark.stack.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capi/function.hpp"
#include "readers/pyout.hpp"
#include "readers/readers.hpp"
#include "readers/scan.hpp"

namespace readers {
namespace {

using capi::ref;

// Scans the two GCC text formats into plain structs, then builds Python tuples from them.
// read_records runs the scan with the GIL released and the build step with it held, keeping the
// input buffer alive across both. That matters for su_line, whose text is views into that buffer,
// while the graph structs own their strings. Both formats share the location and qualifier checks,
// and malformed input ends the whole read through fail_line instead of yielding partial records.
std::string_view text_of(const byte_view& bytes) noexcept {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
}

// "file:line:col" at the start of `s` ends where ":<digits>:<digits>" is
// followed by ':' (a .su line) or by the end (a location).  The file may hold
// colons itself (a drive letter), the function after it too (C++ scopes).
struct location {
  std::string_view file;
  std::uint64_t line = 0, column = 0;
};

// Moves `at` past the digits even when it returns false, so callers must drop the position on
// failure. False means no digit at all or a value above 64 bits.
bool digits(std::string_view s, std::size_t& at, std::uint64_t& out) noexcept {
  const std::size_t start = at;
  while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
  return at > start && scan::parse_dec(s.substr(start, at - start), out);
}

// The location that starts `s`; `rest` gets what follows its ':' (or empty at the end).
bool split_location(std::string_view s, bool then_colon, location& loc, std::string_view& rest) noexcept {
  for (std::size_t colon = s.find(':'); colon != std::string_view::npos; colon = s.find(':', colon + 1)) {
    // A colon at 0 would give an empty file name, which node_label and build_ci take to mean "no
    // location".
    if (colon == 0) continue;
    std::size_t at = colon + 1;
    std::uint64_t line, column;
    if (!digits(s, at, line) || at >= s.size() || s[at] != ':') continue;
    ++at;
    if (!digits(s, at, column)) continue;
    if (then_colon ? (at < s.size() && s[at] == ':') : at == s.size()) {
      loc.file = s.substr(0, colon);
      loc.line = line;
      loc.column = column;
      rest = then_colon ? s.substr(at + 1) : std::string_view();
      return true;
    }
  }
  return false;
}

// Both formats are checked against this list. The error texts in scan_su and node_label spell it
// out again, so a new qualifier has to be added there too.
bool known_qualifier(std::string_view q) noexcept {
  return q == "static" || q == "dynamic" || q == "dynamic,bounded";
}

// The views point into the input buffer, so a record must not outlive it; build_su copies them
// into Python strings while the buffer is still held.
struct su_line {
  location loc;
  std::string_view function;
  std::uint64_t bytes;
  std::string_view qualifier;
  std::uint64_t number;
};

// Keeps records in file order, duplicates included. Empty text gives an empty vector, not an
// error.
std::vector<su_line> scan_su(std::string_view text) {
  std::vector<su_line> out;
  scan::lines lines(byte_view(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  std::string_view line;
  while (lines.next(line)) {
    const std::uint64_t n = lines.number();
    // Blank lines yield no record but are still counted, so later line numbers match the file.
    if (scan::trim(line).empty()) continue;
    const auto tab1 = line.find('\t');
    // A missing first tab makes tab2 npos as well, so the one test below covers both.
    const auto tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) {
      fail_line(n, "expected 'file:line:column:function', the bytes and the qualifier, separated by tabs");
    }
    su_line rec{};
    rec.number = n;
    std::string_view function;
    // Only the text before the first tab is searched, and a location with no function name after
    // it is refused.
    if (!split_location(line.substr(0, tab1), true, rec.loc, function) || function.empty()) {
      fail_line(n, "expected 'file:line:column:function' before the first tab");
    }
    rec.function = function;
    // The field must be digits alone: blanks around the number, or nothing between the tabs, fail.
    if (!scan::parse_dec(line.substr(tab1 + 1, tab2 - tab1 - 1), rec.bytes)) {
      fail_line(n, "the frame size is not a decimal number of bytes");
    }
    rec.qualifier = scan::trim(line.substr(tab2 + 1));
    if (!known_qualifier(rec.qualifier)) {
      // Cut to 40 bytes to keep the message short. The cut may split a UTF-8 character, which
      // py_str later shows as escapes.
      fail_line(n, "unknown qualifier '" + std::string(rec.qualifier.substr(0, 40)) +
                       "' (expected static, dynamic or dynamic,bounded)");
    }
    out.push_back(rec);
  }
  return out;
}

// --- VCG ---------------------------------------------------------------------

enum class token { word, string, colon, open, close, end };

// Hands out one token at a time with no way to step back, so the parser decides on each token as
// it arrives.
class vcg_tokens {
 public:
  explicit vcg_tokens(std::string_view text) noexcept : s_(text) {}

  // The next token; a string's text (escapes undone) goes to `text`.
  token next(std::string& text) {
    skip_blanks();
    // Taken after the blanks and before the token, so an error about a string spanning several
    // lines names the line where it starts.
    token_line_ = line_;
    if (at_ >= s_.size()) return token::end;
    const char c = s_[at_];
    if (c == ':') return ++at_, token::colon;
    if (c == '{') return ++at_, token::open;
    if (c == '}') return ++at_, token::close;
    // Only words and strings reach this point; punctuation and the end leave the caller's `text`
    // as it was.
    text.clear();
    if (c == '"') {
      ++at_;
      for (;;) {
        if (at_ >= s_.size()) fail_line(token_line_, "a string is not closed");
        const char d = s_[at_++];
        if (d == '"') return token::string;
        if (d == '\n') ++line_;
        // An escaped n becomes a real newline, which is what node_label splits on; any other
        // escaped byte stands for itself. A backslash as the very last byte takes the else branch,
        // and the next turn reports the unclosed string.
        if (d == '\\' && at_ < s_.size()) {
          const char e = s_[at_++];
          if (e == 'n') text.push_back('\n');
          else if (e == '\n') ++line_, text.push_back('\n');
          else text.push_back(e);
        } else {
          text.push_back(d);
        }
      }
    }
    const std::size_t start = at_;
    while (at_ < s_.size() && !is_delimiter(s_[at_])) ++at_;
    if (at_ == start) fail_line(line_, "unexpected character");
    text.assign(s_.substr(start, at_ - start));
    return token::word;
  }

  std::uint64_t line() const noexcept { return token_line_; }

 private:
  // A byte added here must also be consumed by skip_blanks or handled in next(), or a token
  // starting with it would be an empty word and fail as an unexpected character.
  static bool is_delimiter(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ':' || c == '{' || c == '}' || c == '"';
  }
  // Together with the string loop this is where lines are counted; words stop before a newline, so
  // none is missed.
  void skip_blanks() noexcept {
    while (at_ < s_.size()) {
      const char c = s_[at_];
      if (c == '\n') ++line_;
      else if (c != ' ' && c != '\t' && c != '\r') break;
      ++at_;
    }
  }

  std::string_view s_;
  std::size_t at_ = 0;
  std::uint64_t line_ = 1, token_line_ = 1;
};

// Strings are owned because the parser reuses its token buffer and escapes have already been
// undone.
struct ci_node {
  std::string title, name;
  std::string file;  // empty when the label names no location
  std::uint64_t line = 0, column = 0;
  // Tells a frame of 0 bytes from no frame at all; `frame` and `qualifier` count only when this is
  // set.
  bool has_frame = false;
  std::uint64_t frame = 0;
  std::string qualifier;
  bool ellipse = false;
  std::uint64_t number = 0;
};

// Source and target are kept as written; nothing here checks that a node with that title exists.
struct ci_edge {
  std::string source, target;
  std::uint64_t number = 0;
};

struct ci_graph {
  std::string title;
  std::vector<ci_node> nodes;
  std::vector<ci_edge> edges;
};

// "N bytes (qualifier)", the frame line of a node label.
bool frame_line(std::string_view s, std::uint64_t& bytes, std::string_view& qualifier) noexcept {
  // For "16 bytes (static)" the space is at 2, giving 16, and the rest is the 14 characters "bytes
  // (static)". Dropping the 7 of "bytes (" and the final ')' leaves 14 - 8 = 6, "static". A rest
  // of just "bytes (" fails the ')' test, so the subtraction cannot wrap.
  const auto space = s.find(' ');
  if (space == std::string_view::npos || !scan::parse_dec(s.substr(0, space), bytes)) return false;
  std::string_view rest = s.substr(space + 1);
  if (!scan::starts_with(rest, "bytes (") || rest.back() != ')') return false;
  qualifier = rest.substr(7, rest.size() - 8);
  return known_qualifier(qualifier);
}

// A node label: the name, then (for a function) its location, then (with
// -fcallgraph-info=su) the frame line; placeholders have the name alone.
void node_label(ci_node& node, std::string_view label, std::uint64_t n) {
  // Three lines are meaningful; the fourth slot only reveals that there are too many. A trailing
  // newline counts as one more, empty line, so "f\na.c:1:2\n" fails as a bad frame line.
  std::string_view parts[4];
  std::size_t count = 0;
  while (count < 4) {
    const auto nl = label.find('\n');
    parts[count++] = label.substr(0, nl);
    if (nl == std::string_view::npos) break;
    label.remove_prefix(nl + 1);
  }
  node.name.assign(parts[0]);
  if (count >= 2) {
    location loc;
    std::string_view rest;
    // A second line in angle brackets, such as "<built-in>", is accepted too and leaves the file
    // empty.
    if (split_location(parts[1], false, loc, rest)) {
      node.file.assign(loc.file);
      node.line = loc.line;
      node.column = loc.column;
    } else if (!(parts[1].size() > 1 && parts[1].front() == '<' && parts[1].back() == '>')) {
      fail_line(n, "a node label's second line is not 'file:line:column'");
    }
  }
  if (count >= 3) {
    std::string_view qualifier;
    if (!frame_line(parts[2], node.frame, qualifier)) {
      fail_line(n, "a node label's frame line is not 'N bytes (static|dynamic|dynamic,bounded)'");
    }
    // Keeps the rule that a node with a frame also has a file, so a frame under a bracketed
    // placeholder is refused.
    if (node.file.empty()) fail_line(n, "a node with a frame names no 'file:line:column'");
    node.has_frame = true;
    node.qualifier.assign(qualifier);
  }
  if (count == 4) fail_line(n, "a node label has more lines than name, location and frame");
}

// Reads two levels, the graph and the blocks directly in it; a block nested in a block is an
// error. Keys it does not use are skipped, but their syntax is still checked. An object is good
// for one run, which consumes the tokens and moves the graph out.
class vcg_parser {
 public:
  explicit vcg_parser(std::string_view text) : tokens_(text) {}

  ci_graph run() {
    std::string text;
    if (tokens_.next(text) != token::word || text != "graph") fail_line(tokens_.line(), "expected 'graph: {'");
    expect(token::colon, "expected ':' after 'graph'");
    expect(token::open, "expected '{' after 'graph:'");
    for (;;) {
      const token t = tokens_.next(text);
      if (t == token::close) break;
      if (t != token::word) fail_line(tokens_.line(), t == token::end ? "the graph is not closed (truncated?)"
                                                                      : "expected a key inside the graph");
      // Copied because reading the value overwrites `text`; the line is saved likewise and becomes
      // the record's number.
      const std::string key = text;
      const std::uint64_t n = tokens_.line();
      expect(token::colon, "expected ':' after '" + key.substr(0, 40) + "'");
      const token value = tokens_.next(text);
      if (value == token::open) {
        // Consumes everything up to and including the block's own '}', so the next '}' seen here
        // closes the graph.
        block(key, n);
      } else if (value == token::word || value == token::string) {
        if (key == "title") graph_.title = text;
      } else {
        fail_line(tokens_.line(), "expected a value after '" + key.substr(0, 40) + ":'");
      }
    }
    // Only blanks may follow the closing brace, so a second graph in the same input is refused.
    if (tokens_.next(text) != token::end) fail_line(tokens_.line(), "text after the end of the graph");
    return std::move(graph_);
  }

 private:
  // Reads into its own string, so the caller's `text` survives the call.
  void expect(token want, const std::string& problem) {
    std::string text;
    if (tokens_.next(text) != want) fail_line(tokens_.line(), problem);
  }

  // The attributes of one `key: { ... }` block.
  void block(const std::string& kind, std::uint64_t n) {
    // Both records are filled side by side, and `kind` picks the one to keep once the block is
    // closed.
    ci_node node;
    ci_edge edge;
    // The flags tell a missing key from an empty value: an empty sourcename passes, while an empty
    // title is refused below.
    bool has_title = false, has_source = false, has_target = false;
    std::string label, text;
    bool has_label = false;
    node.number = edge.number = n;
    for (;;) {
      const token t = tokens_.next(text);
      if (t == token::close) break;
      if (t != token::word) fail_line(tokens_.line(), t == token::end ? "a block is not closed (truncated?)"
                                                                      : "expected a key inside a block");
      const std::string key = text;
      expect(token::colon, "expected ':' after '" + key.substr(0, 40) + "'");
      const token value = tokens_.next(text);
      if (value != token::word && value != token::string) {
        fail_line(tokens_.line(), "expected a value after '" + key.substr(0, 40) + ":'");
      }
      // A repeated key overwrites the earlier value, so the last one wins; an unknown key matches
      // no branch and is dropped.
      if (key == "title") node.title = text, has_title = true;
      else if (key == "label") label = text, has_label = true;
      else if (key == "shape") node.ellipse = text == "ellipse";
      else if (key == "sourcename") edge.source = text, has_source = true;
      else if (key == "targetname") edge.target = text, has_target = true;
    }
    // Blocks of any other kind add nothing to the graph.
    if (kind == "node") {
      if (!has_title || node.title.empty()) fail_line(n, "a node has no title");
      // The label is split only now, since its errors should carry the block's line `n`. With no
      // label the title serves as the name, but an empty label gives an empty name.
      if (has_label) node_label(node, label, n);
      else node.name = node.title;
      graph_.nodes.push_back(std::move(node));
    } else if (kind == "edge" || kind == "nearedge" || kind == "backedge") {
      if (!has_source || !has_target) fail_line(n, "an edge lacks its sourcename or targetname");
      graph_.edges.push_back(std::move(edge));
    }
  }

  vcg_tokens tokens_;
  ci_graph graph_;
};

// The position of each item in the tuple is what Python callers see, so reordering or inserting
// one changes the interface.
ref build_su(const std::vector<su_line>& lines) {
  return py_list(lines.size(), [&](std::size_t i) {
    const su_line& l = lines[i];
    return py_tuple(py_str(l.loc.file), py_u64(l.loc.line), py_u64(l.loc.column), py_str(l.function),
                    py_u64(l.bytes), py_str(l.qualifier), py_u64(l.number));
  });
}

ref build_ci(const ci_graph& g) {
  ref nodes = py_list(g.nodes.size(), [&](std::size_t i) {
    const ci_node& v = g.nodes[i];
    // A node without a location gets None for its file but 0 for line and column; one without a
    // frame gets None for both frame and qualifier.
    return py_tuple(py_str(v.title), py_str(v.name), v.file.empty() ? py_none() : py_str(v.file),
                    py_u64(v.line), py_u64(v.column), v.has_frame ? py_u64(v.frame) : py_none(),
                    v.has_frame ? py_str(v.qualifier) : py_none(), py_bool(v.ellipse), py_u64(v.number));
  });
  ref edges = py_list(g.edges.size(), [&](std::size_t i) {
    const ci_edge& e = g.edges[i];
    return py_tuple(py_str(e.source), py_str(e.target), py_u64(e.number));
  });
  return py_tuple(py_str(g.title), std::move(nodes), std::move(edges));
}

// A .ci file always holds its graph (a unit without functions too): an
// empty one was cut off.  An empty .su file is a unit without functions.
void refuse_empty(std::string_view text) {
  // The same four blanks that skip_blanks passes over. Without this test such input would be
  // reported as lacking 'graph: {'.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) fail_line(1, "the file is empty");
}

ref read_su_impl(PyObject*, PyObject* const* args) {
  return read_records(args[0], args[1], [](const byte_view& bytes) { return scan_su(text_of(bytes)); },
                      [](const std::vector<su_line>& lines) { return build_su(lines); });
}

ref read_ci_impl(PyObject*, PyObject* const* args) {
  return read_records(args[0], args[1],
                      [](const byte_view& bytes) {
                        const std::string_view text = text_of(bytes);
                        refuse_empty(text);
                        // The parser is a temporary, which is fine because the returned graph owns
                        // its text.
                        return vcg_parser(text).run();
                      },
                      [](const ci_graph& g) { return build_ci(g); });
}

// Both functions share this order: args[0] is the data and args[1] the source name used in error
// messages.
const capi::param params[] = {{"data"}, {"source"}};
const capi::function_def read_su_def{"read_su", nullptr, params, 2, read_su_impl};
const capi::function_def read_ci_def{"read_ci", nullptr, params, 2, read_ci_impl};

}  // namespace

void add_stack_usage(PyObject* module) {
  capi::add_function(module, read_su_def);
  capi::add_function(module, read_ci_def);
}

}  // namespace readers
