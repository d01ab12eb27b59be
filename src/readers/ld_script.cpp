// GNU ld linker scripts, as tokens: quellmark.toolchains._readers.script_tokens.
//
//   script_tokens(data, source) -> [(kind, text, line), ...]
//
// One pass over the bytes: blanks and /* comments */ are dropped, and what
// remains comes out as names, numbers (their text, suffix included: "512K"),
// quoted strings (without the quotes), operators ("<<", ">=", "+=", ...) and
// single punctuation characters.  A name after INCLUDE is taken whole, up to
// a blank or ';', since file names hold '/', '-' and the like.  What the
// tokens mean (MEMORY, expressions, INCLUDE) is decided in
// quellmark.toolchains.ldscript; a comment or string left open is a ReadError
// with the line it opened on.
#include <cstdint>
#include <string_view>
#include <vector>

#include "capi/function.hpp"
#include "readers/pyout.hpp"
#include "readers/readers.hpp"

namespace readers {
namespace {

using capi::ref;

enum class token_kind : std::uint8_t { name = 0, number = 1, string = 2, op = 3, file = 4 };

struct token {
  token_kind kind;
  std::string_view text;
  std::uint32_t line;
};

bool is_name_start(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' || c == '$';
}
bool is_name_char(unsigned char c) noexcept { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
bool is_blank(unsigned char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Scripts are small, but their line numbers must fit the records.
constexpr std::uint64_t max_script_size = 1ULL << 31;

std::vector<token> tokenize(const byte_view& bytes) {
  if (bytes.size() >= max_script_size) fail("a linker script of 2 GiB or more is not read");
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
  std::vector<token> out;
  std::uint32_t line = 1;
  std::size_t i = 0;
  const std::size_t n = text.size();
  bool file_next = false;  // the token after INCLUDE is a file name
  auto at = [&](std::size_t k) -> unsigned char { return k < n ? static_cast<unsigned char>(text[k]) : 0; };
  while (i < n) {
    const unsigned char c = at(i);
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (is_blank(c)) {
      ++i;
      continue;
    }
    if (c == '/' && at(i + 1) == '*') {
      const std::uint32_t opened = line;
      const std::size_t close = text.find("*/", i + 2);
      if (close == std::string_view::npos) fail_line(opened, "a comment opened here is never closed");
      for (std::size_t k = i; k < close; ++k) line += text[k] == '\n';
      i = close + 2;
      continue;
    }
    const std::size_t start = i;
    if (c == '"') {
      const std::size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) fail_line(line, "a string opened here is never closed");
      const std::uint32_t opened = line;
      for (std::size_t k = i; k < close; ++k) line += text[k] == '\n';
      out.push_back({file_next ? token_kind::file : token_kind::string, text.substr(i + 1, close - i - 1), opened});
      file_next = false;
      i = close + 1;
      continue;
    }
    if (file_next) {
      while (i < n && !is_blank(at(i)) && at(i) != ';') ++i;
      out.push_back({token_kind::file, text.substr(start, i - start), line});
      file_next = false;
      continue;
    }
    if (is_name_start(c)) {
      while (i < n && is_name_char(at(i))) ++i;
      const std::string_view word = text.substr(start, i - start);
      out.push_back({token_kind::name, word, line});
      file_next = word == "INCLUDE";
      continue;
    }
    if (is_digit(c)) {
      // Digits, hex letters and a K or M suffix: the evaluator reads the number.
      while (i < n && (is_name_char(at(i)) && at(i) != '.' && at(i) != '$')) ++i;
      out.push_back({token_kind::number, text.substr(start, i - start), line});
      continue;
    }
    static constexpr std::string_view ops[] = {"<<=", ">>=", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||",
                                               "+=",  "-=",  "*=", "/=", "&=", "|="};
    std::size_t length = 1;
    for (std::string_view op : ops) {
      if (text.compare(i, op.size(), op) == 0) {
        length = op.size();
        break;
      }
    }
    out.push_back({token_kind::op, text.substr(i, length), line});
    i += length;
  }
  if (file_next) fail_line(line, "INCLUDE names no file");
  return out;
}

ref script_tokens_impl(PyObject*, PyObject* const* args) {
  return read_records(args[0], args[1], [](const byte_view& bytes) { return tokenize(bytes); },
                      [](const std::vector<token>& tokens) {
                        return py_list(tokens.size(), [&](std::size_t k) {
                          const token& t = tokens[k];
                          return py_tuple(py_u64(static_cast<std::uint64_t>(t.kind)), py_str(t.text),
                                          py_u64(t.line));
                        });
                      });
}

const capi::param params[] = {{"data"}, {"source"}};
const capi::function_def script_tokens_def{"script_tokens", nullptr, params, 2, script_tokens_impl};

}  // namespace

void add_script(PyObject* module) { capi::add_function(module, script_tokens_def); }

}  // namespace readers
