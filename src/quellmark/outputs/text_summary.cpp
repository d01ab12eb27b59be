// quellmark.outputs.text_summary: the plain-text console summary of an
// analysis report.
//
// Everything goes through the Python protocols (attribute reads, `get`,
// `format()`, `int()`, the interpreter's sort) in the order the rendering
// performs them, so host objects with side effects see the same sequence of
// reads a Python implementation would make.
//
// Fast paths, each taken only where it is the same operation:
// - the summary is written into one native text instead of a list of line
//   strings joined at the end;
// - `get` on an exact dict is a direct lookup (dict.get does exactly that
//   lookup, and an exact dict's methods cannot be replaced);
// - format() of an exact str is the str, of an exact int its decimal text;
// - while `_top_regions` is the function bound at load it is run directly,
//   and the regions are ranked natively when the table is an exact dict of
//   exact str names and exact float (not NaN) or small exact int values;
// - core names and output names that are all exact str are put in order
//   natively (code-point order, which is str's own).

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "capi/exact.hpp"
#include "capi/function.hpp"
#include "capi/module.hpp"
#include "capi/ops.hpp"
#include "capi/text.hpp"

namespace {

using capi::check;
using capi::ref;

// What this module caches (see capi/module.hpp): interned names and texts,
// and the objects bound at load.
struct cache {
  // Attribute and method names.
  const capi::name n_summary{"summary"};
  const capi::name n_metadata{"metadata"};
  const capi::name n_regressions{"regressions"};
  const capi::name n_issue_counts{"issue_counts"};
  const capi::name n_target_name{"target_name"};
  const capi::name n_toolchain_detected{"toolchain_detected"};
  const capi::name n_total_flash{"total_flash"};
  const capi::name n_total_ram{"total_ram"};
  const capi::name n_extra{"extra"};
  const capi::name n_utilization_by_region{"utilization_by_region"};
  const capi::name n_get{"get"};
  const capi::name n_items{"items"};
  const capi::name n_strip{"strip"};
  const capi::name n_sort{"sort"};
  const capi::name n_extend{"extend"};
  const capi::name n_top_regions{"_top_regions"};

  // Keys and texts.
  const capi::name n_error{"error"};
  const capi::name n_warning{"warning"};
  const capi::name n_info{"info"};
  const capi::name n_multicore{"multicore"};
  const capi::name n_cores{"cores"};
  const capi::name n_status{"status"};
  const capi::name n_ok{"ok"};
  const capi::name n_flash_delta_bytes{"flash_delta_bytes"};
  const capi::name n_ram_delta_bytes{"ram_delta_bytes"};
  const capi::name n_top_regressions{"top_regressions"};
  const capi::name n_kind{"kind"};
  const capi::name n_name{"name"};
  const capi::name n_delta{"delta"};
  const capi::name n_unknown{"unknown"};
  const capi::name n_empty{""};
  const capi::name n_fixed1{".1f"};
  const capi::name n_lf{"\n"};

  const capi::kwnames<2> sort_kw{"key", "reverse"};

  // operator.itemgetter(1, 0): the (utilisation, name) sort key of a region pair.
  PyObject* region_sort_key = nullptr;
  // The `_top_regions` function bound at load.
  PyObject* original_top_regions = nullptr;
};
cache cached;

constexpr Py_ssize_t max_region_lines = 5;
constexpr Py_ssize_t max_regression_lines = 3;

// -- small operations, each with its exact-type shortcut ---------------------------

// mapping.get(key), or mapping.get(key, deflt) when a default is given.
ref get(PyObject* mapping, const capi::name& key, PyObject* deflt = nullptr) {
  if (PyDict_CheckExact(mapping)) {
    if (PyObject* found = capi::dict_item(mapping, key.get())) return ref::borrow(found);
    return ref::borrow(deflt != nullptr ? deflt : Py_None);
  }
  if (deflt == nullptr) return capi::call_method(mapping, cached.n_get, key.get());
  return capi::call_method(mapping, cached.n_get, key.get(), deflt);
}

// out += format(value, "")
void put(capi::text_builder& out, PyObject* value) {
  if (PyUnicode_CheckExact(value)) {
    out.str(value);
    return;
  }
  if (auto n = capi::small_int(value)) {  // str() of an int is its decimal text
    out.decimal(*n);
    return;
  }
  ref text = check(PyObject_Format(value, cached.n_empty.get()));
  out.str(text.get());
}

// Whether str.strip() of an exact str leaves anything.
bool has_non_space(PyObject* s) {
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(s); ++i) {
    if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return true;
  }
  return false;
}

// The first eight characters of a one-byte-per-character str as one
// big-endian number, padded with zero bytes.  Two such numbers that differ
// are in the order of their texts (a zero byte from the padding sorts below
// any real character that differs there).
std::uint64_t leading_bytes(PyObject* s) {
  const auto* bytes = static_cast<const unsigned char*>(PyUnicode_DATA(s));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  std::uint64_t v = 0;
  if (n >= 8) {
    std::memcpy(&v, bytes, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }
  for (Py_ssize_t i = 0; i < 8; ++i) v = (v << 8) | (i < n ? bytes[i] : 0u);
  return v;
}

bool text_less(PyObject* a, PyObject* b) { return capi::text_order(a, b) < 0; }

// Puts `items` in the order of their exact str `text(item)` (str's own
// order).  For one-byte texts the leading bytes are sorted as numbers beside
// the items, so most comparisons do not look at the str objects at all.
template <class T, class Text>
void sort_by_text(std::pmr::vector<T>& items, Text text) {
  const bool one_byte = std::all_of(items.begin(), items.end(), [&](const T& item) {
    return PyUnicode_KIND(text(item)) == PyUnicode_1BYTE_KIND;
  });
  if (!one_byte) {
    std::sort(items.begin(), items.end(),
              [&](const T& a, const T& b) { return text_less(text(a), text(b)); });
    return;
  }
  struct keyed {
    std::uint64_t leading;
    std::size_t index;
  };
  std::pmr::vector<keyed> keys(items.get_allocator());
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys.push_back({leading_bytes(text(items[i])), i});
  std::sort(keys.begin(), keys.end(), [&](const keyed& a, const keyed& b) {
    if (a.leading != b.leading) return a.leading < b.leading;
    return text_less(text(items[a.index]), text(items[b.index]));
  });
  std::pmr::vector<T> sorted(items.get_allocator());
  sorted.reserve(items.size());
  for (const keyed& k : keys) sorted.push_back(std::move(items[k.index]));
  items.swap(sorted);
}

// The (key, value) pairs of an exact dict, in its order (what list(d.items())
// holds); reading them runs no Python code.
using pair_list = std::pmr::vector<std::pair<ref, ref>>;

pair_list dict_pairs(PyObject* dict, std::pmr::memory_resource* arena) {
  pair_list pairs(arena);
  pairs.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
  Py_ssize_t pos = 0;
  PyObject* key;
  PyObject* value;
  while (PyDict_Next(dict, &pos, &key, &value)) pairs.emplace_back(ref::borrow(key), ref::borrow(value));
  return pairs;
}

// -- the summary's lines -----------------------------------------------------------

// The summary as lines joined with LF, written as they come.  A line that is
// not a str (only from a replaced `_top_regions`) fails the join at the end,
// with the error str.join gives, as the list of lines would.
class summary_text {
 public:
  capi::text_builder& line() {
    if (lines_++ > 0) out_.ascii('\n');
    return out_;
  }
  void line(std::string_view text) { line().ascii(text); }
  void reserve(Py_ssize_t chars) { out_.reserve(chars); }

  void line(PyObject* any) {
    if (PyUnicode_Check(any)) {
      line().str(any);
    } else {
      if (!not_text_) {
        not_text_ = ref::borrow(any);
        not_text_at_ = lines_;
      }
      line();
    }
  }

  ref finish() {
    if (not_text_) {
      // The same join over lines up to the first one that is not a str.
      ref lines = check(PyList_New(not_text_at_ + 1));
      for (Py_ssize_t i = 0; i < not_text_at_; ++i) {
        PyList_SET_ITEM(lines.get(), i, ref::borrow(cached.n_empty.get()).release());
      }
      PyList_SET_ITEM(lines.get(), not_text_at_, not_text_.release());
      check(PyUnicode_Join(cached.n_lf.get(), lines.get()));
      PyErr_SetString(PyExc_SystemError, "a line that is not a str was joined");
      capi::fail();
    }
    return out_.finish();
  }

 private:
  capi::text_builder out_;
  Py_ssize_t lines_ = 0;
  ref not_text_;
  Py_ssize_t not_text_at_ = 0;
};

// -- region utilisation ----------------------------------------------------------------

// One line of `_top_regions`: "- " + format(name, "") + ": " + percent + "%".
struct region_line {
  ref name;            // format(name, "")
  ref percent_text;    // format(utilisation * 100, ".1f"), or null:
  double percent = 0;  // the product, to be formatted natively
};

void put_region_line(capi::text_builder& out, const region_line& r) {
  out.ascii("- ");
  out.str(r.name.get());
  out.ascii(": ");
  if (r.percent_text) {
    out.str(r.percent_text.get());
  } else {
    out.fixed(r.percent, 1);
  }
  out.ascii('%');
}

// Exact dict, exact str names, and values that are exact floats other than
// NaN or exact ints small enough that they and their product by 100 are exact
// doubles: then the keys (utilisation, name) are totally ordered, no two are
// equal, and sorting them natively gives the interpreter's order.
using region_lines = std::pmr::vector<region_line>;

bool rank_natively(PyObject* table, region_lines& lines) {
  if (!PyDict_CheckExact(table)) return false;
  struct ranked {
    double value;
    double percent;
    PyObject* name;
  };
  std::pmr::vector<ranked> regions(lines.get_allocator());
  regions.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(table)));
  constexpr long long exact_limit = (1LL << 53) / 100;
  Py_ssize_t pos = 0;
  PyObject* name;
  PyObject* value;
  while (PyDict_Next(table, &pos, &name, &value)) {
    if (!PyUnicode_CheckExact(name)) return false;
    if (PyFloat_CheckExact(value)) {
      const double v = PyFloat_AS_DOUBLE(value);
      if (std::isnan(v)) return false;
      regions.push_back({v, v * 100.0, name});
    } else if (auto n = capi::small_int(value); n && *n >= -exact_limit && *n <= exact_limit) {
      regions.push_back({static_cast<double>(*n), static_cast<double>(*n * 100), name});
    } else {
      return false;
    }
  }
  const std::size_t kept = std::min(regions.size(), static_cast<std::size_t>(max_region_lines));
  std::partial_sort(regions.begin(), regions.begin() + static_cast<std::ptrdiff_t>(kept),
                    regions.end(), [](const ranked& a, const ranked& b) {
                      if (a.value != b.value) return a.value > b.value;
                      return text_less(b.name, a.name);
                    });
  for (std::size_t i = 0; i < kept; ++i) {
    lines.push_back({ref::borrow(regions[i].name), ref(), regions[i].percent});
  }
  return true;
}

// The lines of `_top_regions(table)`, in order.
region_lines top_region_lines(PyObject* table, std::pmr::memory_resource* arena) {
  region_lines lines(arena);
  if (rank_natively(table, lines)) return lines;

  ref items = capi::call_method(table, cached.n_items);
  ref pairs = check(PySequence_List(items.get()));
  // Most utilised first; equal utilisations in descending name order.
  ref sort = capi::getattr(pairs.get(), cached.n_sort);
  capi::call_kw(sort.get(), cached.sort_kw, cached.region_sort_key, Py_True);

  ref hundred = check(PyLong_FromLong(100));
  // ranked[:5]; host code run by one line can reach `pairs` and empty it,
  // so its length is read again before each step.
  for (Py_ssize_t i = 0; i < max_region_lines && i < PyList_GET_SIZE(pairs.get()); ++i) {
    ref pair = ref::borrow(PyList_GET_ITEM(pairs.get(), i));
    auto [region, utilization] = capi::unpack_pair(pair.get());
    region_line line;
    line.name = check(PyObject_Format(region.get(), cached.n_empty.get()));
    ref percent = check(PyNumber_Multiply(utilization.get(), hundred.get()));
    line.percent_text = check(PyObject_Format(percent.get(), cached.n_fixed1.get()));
    lines.push_back(std::move(line));
  }
  return lines;
}

// "Top Region Utilization:" and the lines of the module's `_top_regions`.
void append_regions(summary_text& out, PyObject* globals, PyObject* summary,
                    std::pmr::memory_resource* arena) {
  // Looked up before the argument is read, as a Python call expression does.
  ref top_regions = capi::global(globals, cached.n_top_regions);
  ref utilization = capi::getattr(summary, cached.n_utilization_by_region);
  if (top_regions.get() == cached.original_top_regions) {
    const region_lines lines = top_region_lines(utilization.get(), arena);
    if (lines.empty()) return;
    out.line("Top Region Utilization:");
    for (const region_line& r : lines) put_region_line(out.line(), r);
    return;
  }
  ref returned = capi::call(top_regions.get(), utilization.get());
  if (!capi::truth(returned.get())) return;
  out.line("Top Region Utilization:");
  // lines.extend(region_lines), into a list of our own first.
  ref extended = check(PyList_New(0));
  capi::call_method(extended.get(), cached.n_extend, returned.get());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(extended.get()); ++i) {
    out.line(PyList_GET_ITEM(extended.get(), i));
  }
}

// -- the other sections ----------------------------------------------------------------

// "Cores Detected: N (a, b)" when the summary's extra facts list cores.
void append_cores(summary_text& out, PyObject* summary, std::pmr::memory_resource* arena) {
  ref extra = capi::getattr(summary, cached.n_extra);
  ref multicore = get(extra.get(), cached.n_multicore);
  if (!PyDict_Check(multicore.get())) return;
  ref raw = get(multicore.get(), cached.n_cores);
  if (!PyList_Check(raw.get())) return;

  // The names are kept natively while every one is an exact str (equal exact
  // str are equal texts, and the set the names go into is only put in order).
  // The first name of another type turns them into the set itself, added in
  // the same order, before its own hash is taken.
  std::pmr::vector<ref> texts(arena);
  ref names;
  capi::for_each(raw.get(), [&](PyObject* core) {
    ref text = check(PyObject_Str(core));
    const bool kept = PyUnicode_CheckExact(text.get())
                          ? has_non_space(text.get())
                          : capi::truth(capi::call_method(text.get(), cached.n_strip).get());
    if (!kept) return;
    if (!names && PyUnicode_CheckExact(text.get())) {
      texts.push_back(std::move(text));
      return;
    }
    if (!names) {
      names = check(PySet_New(nullptr));
      for (const ref& t : texts) check(PySet_Add(names.get(), t.get()));
    }
    check(PySet_Add(names.get(), text.get()));
  });

  std::pmr::vector<PyObject*> ordered(arena);
  ref sorted;
  if (!names) {
    for (const ref& t : texts) ordered.push_back(t.get());
    sort_by_text(ordered, [](PyObject* t) { return t; });
    ordered.erase(std::unique(ordered.begin(), ordered.end(),
                              [](PyObject* a, PyObject* b) { return capi::text_equal(a, b); }),
                  ordered.end());
  } else {
    sorted = check(PySequence_List(names.get()));
    check(PyList_Sort(sorted.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sorted.get()); ++i) {
      ordered.push_back(PyList_GET_ITEM(sorted.get(), i));
    }
  }
  if (ordered.empty()) return;

  capi::text_builder& line = out.line();
  line.ascii("Cores Detected: ");
  line.decimal(static_cast<long long>(ordered.size()));
  line.ascii(" (");
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    if (i > 0) line.ascii(", ");
    line.str(ordered[i]);
  }
  line.ascii(')');
}

// "- kind:name delta=N" for one entry of the top regressions.
void append_regression_entry(summary_text& out, PyObject* entry) {
  ref kind = get(entry, cached.n_kind);
  capi::text_builder& line = out.line();
  line.ascii("- ");
  put(line, kind.get());
  ref name = get(entry, cached.n_name);
  line.ascii(":");
  put(line, name.get());
  ref delta = get(entry, cached.n_delta);
  line.ascii(" delta=");
  put(line, delta.get());
}

// The outcome of the comparison with a baseline build.
void append_baseline(summary_text& out, PyObject* report) {
  ref regressions = capi::getattr(report, cached.n_regressions);
  PyObject* mapping = regressions.get();
  ref status = get(mapping, cached.n_status);
  if (!PyUnicode_Check(status.get())) return;
  capi::text_builder& status_line = out.line();
  status_line.ascii("Baseline Diff: ");
  put(status_line, status.get());
  const bool ok = PyUnicode_CheckExact(status.get())
                      ? PyUnicode_CompareWithASCIIString(status.get(), "ok") == 0
                      : capi::equal(status.get(), cached.n_ok.get());
  if (!ok) return;

  static PyObject* const zero = check(PyLong_FromLong(0)).release();
  ref flash = get(mapping, cached.n_flash_delta_bytes, zero);
  ref ram = get(mapping, cached.n_ram_delta_bytes, zero);
  capi::text_builder& flash_line = out.line();
  flash_line.ascii("- flash_delta_bytes: ");
  put(flash_line, flash.get());
  capi::text_builder& ram_line = out.line();
  ram_line.ascii("- ram_delta_bytes: ");
  put(ram_line, ram.get());

  ref top = get(mapping, cached.n_top_regressions);
  if (!PyList_Check(top.get())) return;
  if (PyList_CheckExact(top.get()) ? PyList_GET_SIZE(top.get()) == 0 : !capi::truth(top.get())) {
    return;
  }
  out.line("Top Regressions:");
  // top[:3]: the first three positions, before entries that are no dict are skipped.
  ref head;
  if (PyList_CheckExact(top.get())) {
    head = check(PyList_GetSlice(top.get(), 0, max_regression_lines));
  } else {
    ref stop = check(PyLong_FromSsize_t(max_regression_lines));
    ref head_slice = check(PySlice_New(Py_None, stop.get(), Py_None));
    head = check(PyObject_GetItem(top.get(), head_slice.get()));
  }
  capi::for_each(head.get(), [&](PyObject* entry) {
    if (PyDict_Check(entry)) append_regression_entry(out, entry);
  });
}

// "Report Outputs:" and one line per written output, ordered by name.
void append_outputs(summary_text& out, PyObject* output_paths,
                    std::pmr::memory_resource* arena) {
  if (!capi::truth(output_paths)) return;
  pair_list written(arena);
  bool sorted_natively = false;
  if (PyDict_CheckExact(output_paths)) {
    // Distinct exact str keys: the pairs are ordered by key alone, and the
    // values are never compared.
    pair_list pairs = dict_pairs(output_paths, arena);
    if (std::all_of(pairs.begin(), pairs.end(),
                    [](const auto& p) { return PyUnicode_CheckExact(p.first.get()); })) {
      sort_by_text(pairs, [](const std::pair<ref, ref>& p) { return p.first.get(); });
      for (auto& p : pairs) {
        if (p.second.get() != Py_None) written.push_back(std::move(p));
      }
      sorted_natively = true;
    }
  }
  if (!sorted_natively) {
    ref items = capi::call_method(output_paths, cached.n_items);
    ref pairs = check(PySequence_List(items.get()));
    check(PyList_Sort(pairs.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
      ref pair = ref::borrow(PyList_GET_ITEM(pairs.get(), i));
      auto [key, path] = capi::unpack_pair(pair.get());
      if (path.get() != Py_None) written.emplace_back(std::move(key), std::move(path));
    }
  }
  if (written.empty()) return;

  out.line("Report Outputs:");
  for (const auto& [key, path] : written) {
    capi::text_builder& line = out.line();
    line.ascii("- ");
    put(line, key.get());
    line.ascii(": ");
    put(line, path.get());
  }
}

// "Target: ..." / "Toolchain: ...": report.metadata.<attr>, or "unknown" when false.
void append_metadata_line(summary_text& out, PyObject* report, std::string_view label,
                          const capi::name& attr) {
  ref metadata = capi::getattr(report, cached.n_metadata);
  ref value = capi::getattr(metadata.get(), attr);
  const bool known = capi::truth(value.get());
  capi::text_builder& line = out.line();
  line.ascii(label);
  if (known) {
    put(line, value.get());
  } else {
    line.ascii("unknown");
  }
}

// "<label><value> B"
void append_total_line(summary_text& out, PyObject* summary, std::string_view label,
                       const capi::name& attr) {
  ref total = capi::getattr(summary, attr);
  capi::text_builder& line = out.line();
  line.ascii(label);
  put(line, total.get());
  line.ascii(" B");
}

// render_console_summary(report, *, blocking, output_paths=None, now=None)
const capi::param render_params[] = {
    {"report"},
    {"blocking", capi::param_kind::keyword_only},
    {"output_paths", capi::param_kind::keyword_only},
    {"now", capi::param_kind::keyword_only},
};

ref render_console_summary(PyObject* globals, PyObject* const* args) {
  PyObject* report = args[0];
  PyObject* blocking = args[1];
  PyObject* output_paths = args[2];
  // args[3] (`now`) is accepted for the caller's convenience and not used.

  // Scratch memory for the call's small lists (on the heap only when large).
  std::array<std::byte, 4096> scratch;
  std::pmr::monotonic_buffer_resource arena(scratch.data(), scratch.size());

  ref summary = capi::getattr(report, cached.n_summary);

  // Issue counts: `issue_counts` is read anew for each severity.
  const capi::name* severities[] = {&cached.n_error, &cached.n_warning, &cached.n_info};
  static PyObject* const zero = check(PyLong_FromLong(0)).release();
  ref counts[3];
  for (int i = 0; i < 3; ++i) {
    ref issue_counts = capi::getattr(summary.get(), cached.n_issue_counts);
    ref raw = get(issue_counts.get(), *severities[i], zero);
    counts[i] = check(PyNumber_Long(raw.get()));
  }

  summary_text out;
  out.reserve(1024);
  out.line("Quellmark Analysis Summary");
  append_metadata_line(out, report, "Target: ", cached.n_target_name);
  append_metadata_line(out, report, "Toolchain: ", cached.n_toolchain_detected);
  append_total_line(out, summary.get(), "Total FLASH: ", cached.n_total_flash);
  append_total_line(out, summary.get(), "Total RAM: ", cached.n_total_ram);
  {
    capi::text_builder& line = out.line();
    line.ascii("Issues: error=");
    put(line, counts[0].get());
    line.ascii(" warning=");
    put(line, counts[1].get());
    line.ascii(" info=");
    put(line, counts[2].get());
  }
  out.line(capi::truth(blocking) ? "Blocking Policy: yes" : "Blocking Policy: no");

  append_cores(out, summary.get(), &arena);
  append_regions(out, globals, summary.get(), &arena);
  append_baseline(out, report);
  append_outputs(out, output_paths, &arena);

  return out.finish();
}

const capi::function_def render_def{"render_console_summary", nullptr, render_params, 4,
                                      render_console_summary};

// _top_regions(utilization_by_region)
const capi::param top_regions_params[] = {{"utilization_by_region"}};

ref top_regions(PyObject*, PyObject* const* args) {
  std::array<std::byte, 1024> scratch;
  std::pmr::monotonic_buffer_resource arena(scratch.data(), scratch.size());
  const region_lines lines = top_region_lines(args[0], &arena);
  ref result = check(PyList_New(static_cast<Py_ssize_t>(lines.size())));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    capi::text_builder line;
    put_region_line(line, lines[i]);
    PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), line.finish().release());
  }
  return result;
}

const capi::function_def top_regions_def{"_top_regions", nullptr, top_regions_params, 1,
                                           top_regions};

void exec(PyObject* module) {
  capi::import_from(module, "collections.abc", {"Mapping"});
  capi::import_from(module, "datetime", {"datetime"});
  capi::import_from(module, "quellmark.domain", {"AnalysisReport"});

  if (cached.region_sort_key == nullptr) {
    ref operator_module = check(PyImport_ImportModule("operator"));
    ref itemgetter = check(PyObject_GetAttrString(operator_module.get(), "itemgetter"));
    ref one = check(PyLong_FromLong(1));
    ref zero = check(PyLong_FromLong(0));
    cached.region_sort_key = capi::call(itemgetter.get(), one.get(), zero.get()).release();
  }

  capi::add_function(module, render_def, {nullptr, nullptr, Py_None, Py_None});
  capi::add_function(module, top_regions_def);
  if (cached.original_top_regions == nullptr) {
    cached.original_top_regions = check(PyObject_GetAttrString(module, "_top_regions")).release();
  }
}

}  // namespace

QUELLMARK_MODULE(text_summary, exec)
