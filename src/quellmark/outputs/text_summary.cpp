// quellmark.outputs.text_summary: the plain-text console summary of an
// analysis report.
//
// Everything goes through the Python protocols (attribute reads, `get`,
// `format()`, `int()`, the interpreter's sort) in the order the rendering
// performs them, so host objects with side effects see the same sequence of
// reads a Python implementation would make.

#include <algorithm>
#include <utility>
#include <vector>

#include "capi/function.hpp"
#include "capi/module.hpp"
#include "capi/ops.hpp"

namespace {

using capi::check;
using capi::ref;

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
const capi::name n_comma{", "};
const capi::name n_lf{"\n"};

const capi::kwnames sort_kw{"key", "reverse"};

// operator.itemgetter(1, 0): the (utilisation, name) sort key of a region pair.
PyObject* region_sort_key = nullptr;

constexpr Py_ssize_t max_region_lines = 5;
constexpr Py_ssize_t max_regression_lines = 3;

// format(value, "")
ref format_default(PyObject* value) { return check(PyObject_Format(value, n_empty.get())); }

void append(PyObject* lines, PyObject* line) { check(PyList_Append(lines, line)); }

void append_text(PyObject* lines, const char* text) {
  ref line = check(PyUnicode_FromString(text));
  append(lines, line.get());
}

// `first, second = pair`, with the interpreter's errors for a wrong shape.
std::pair<ref, ref> unpack_pair(PyObject* pair) {
  if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
    return {ref::borrow(PyTuple_GET_ITEM(pair, 0)), ref::borrow(PyTuple_GET_ITEM(pair, 1))};
  }
  ref it = ref::steal_nullable(PyObject_GetIter(pair));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(pair)->tp_iter == nullptr &&
        !PySequence_Check(pair)) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(pair)->tp_name);
    }
    capi::fail();
  }
  ref values[2];
  for (int i = 0; i < 2; ++i) {
    values[i] = ref::steal_nullable(PyIter_Next(it.get()));
    if (!values[i]) {
      if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      }
      capi::fail();
    }
  }
  ref surplus = ref::steal_nullable(PyIter_Next(it.get()));
  if (surplus) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    capi::fail();
  }
  if (PyErr_Occurred()) capi::fail();
  return {std::move(values[0]), std::move(values[1])};
}

// "Cores Detected: N (a, b)" when the summary's extra facts list cores.
void append_cores(PyObject* lines, PyObject* summary) {
  ref extra = capi::getattr(summary, n_extra);
  ref multicore = capi::call_method(extra.get(), n_get, n_multicore.get());
  if (!PyDict_Check(multicore.get())) return;
  ref raw = capi::call_method(multicore.get(), n_get, n_cores.get());
  if (!PyList_Check(raw.get())) return;

  ref names = check(PySet_New(nullptr));
  capi::for_each(raw.get(), [&](PyObject* core) {
    ref text = check(PyObject_Str(core));
    ref stripped = capi::call_method(text.get(), n_strip);
    if (capi::truth(stripped.get())) check(PySet_Add(names.get(), text.get()));
  });
  ref sorted = check(PySequence_List(names.get()));
  check(PyList_Sort(sorted.get()));
  if (PyList_GET_SIZE(sorted.get()) == 0) return;

  ref count = check(PyLong_FromSsize_t(PyList_GET_SIZE(sorted.get())));
  ref count_text = format_default(count.get());
  ref joined = check(PyUnicode_Join(n_comma.get(), sorted.get()));
  ref line = check(PyUnicode_FromFormat("Cores Detected: %U (%U)", count_text.get(), joined.get()));
  append(lines, line.get());
}

// "Top Region Utilization:" and the lines of the module's `_top_regions`.
void append_regions(PyObject* lines, PyObject* globals, PyObject* summary) {
  // Looked up before the argument is read, as a Python call expression does.
  ref top_regions = capi::global(globals, n_top_regions);
  ref utilization = capi::getattr(summary, n_utilization_by_region);
  ref region_lines = capi::call(top_regions.get(), utilization.get());
  if (!capi::truth(region_lines.get())) return;
  append_text(lines, "Top Region Utilization:");
  capi::call_method(lines, n_extend, region_lines.get());
}

// "- kind:name delta=N" for one entry of the top regressions.
void append_regression_entry(PyObject* lines, PyObject* entry) {
  ref kind = capi::call_method(entry, n_get, n_kind.get());
  ref kind_text = format_default(kind.get());
  ref name = capi::call_method(entry, n_get, n_name.get());
  ref name_text = format_default(name.get());
  ref delta = capi::call_method(entry, n_get, n_delta.get());
  ref delta_text = format_default(delta.get());
  ref line = check(PyUnicode_FromFormat("- %U:%U delta=%U", kind_text.get(), name_text.get(),
                                        delta_text.get()));
  append(lines, line.get());
}

// The outcome of the comparison with a baseline build.
void append_baseline(PyObject* lines, PyObject* report) {
  ref regressions = capi::getattr(report, n_regressions);
  PyObject* mapping = regressions.get();
  ref status = capi::call_method(mapping, n_get, n_status.get());
  if (!PyUnicode_Check(status.get())) return;
  ref status_text = format_default(status.get());
  ref status_line = check(PyUnicode_FromFormat("Baseline Diff: %U", status_text.get()));
  append(lines, status_line.get());
  if (!capi::equal(status.get(), n_ok.get())) return;

  ref zero = check(PyLong_FromLong(0));
  ref flash = capi::call_method(mapping, n_get, n_flash_delta_bytes.get(), zero.get());
  ref ram = capi::call_method(mapping, n_get, n_ram_delta_bytes.get(), zero.get());
  ref flash_text = format_default(flash.get());
  ref flash_line = check(PyUnicode_FromFormat("- flash_delta_bytes: %U", flash_text.get()));
  append(lines, flash_line.get());
  ref ram_text = format_default(ram.get());
  ref ram_line = check(PyUnicode_FromFormat("- ram_delta_bytes: %U", ram_text.get()));
  append(lines, ram_line.get());

  ref top = capi::call_method(mapping, n_get, n_top_regressions.get());
  if (!PyList_Check(top.get()) || !capi::truth(top.get())) return;
  append_text(lines, "Top Regressions:");
  // top[:3]: the first three positions, before entries that are no dict are skipped.
  ref stop = check(PyLong_FromSsize_t(max_regression_lines));
  ref head_slice = check(PySlice_New(Py_None, stop.get(), Py_None));
  ref head = check(PyObject_GetItem(top.get(), head_slice.get()));
  capi::for_each(head.get(), [&](PyObject* entry) {
    if (PyDict_Check(entry)) append_regression_entry(lines, entry);
  });
}

// "Report Outputs:" and one line per written output, ordered by name.
void append_outputs(PyObject* lines, PyObject* output_paths) {
  if (!capi::truth(output_paths)) return;
  ref items = capi::call_method(output_paths, n_items);
  ref pairs = check(PySequence_List(items.get()));
  check(PyList_Sort(pairs.get()));

  std::vector<std::pair<ref, ref>> written;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
    ref pair = ref::borrow(PyList_GET_ITEM(pairs.get(), i));
    auto [key, path] = unpack_pair(pair.get());
    if (path.get() != Py_None) written.emplace_back(std::move(key), std::move(path));
  }
  if (written.empty()) return;

  append_text(lines, "Report Outputs:");
  for (const auto& [key, path] : written) {
    ref key_text = format_default(key.get());
    ref path_text = format_default(path.get());
    ref line = check(PyUnicode_FromFormat("- %U: %U", key_text.get(), path_text.get()));
    append(lines, line.get());
  }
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

  ref summary = capi::getattr(report, n_summary);

  // Issue counts: `issue_counts` is read anew for each severity.
  const capi::name* severities[] = {&n_error, &n_warning, &n_info};
  ref zero = check(PyLong_FromLong(0));
  ref counts[3];
  for (int i = 0; i < 3; ++i) {
    ref issue_counts = capi::getattr(summary.get(), n_issue_counts);
    ref raw = capi::call_method(issue_counts.get(), n_get, severities[i]->get(), zero.get());
    counts[i] = check(PyNumber_Long(raw.get()));
  }

  ref lines = check(PyList_New(0));
  PyObject* out = lines.get();
  append_text(out, "Quellmark Analysis Summary");
  {
    ref metadata = capi::getattr(report, n_metadata);
    ref target = capi::getattr(metadata.get(), n_target_name);
    ref text = format_default(capi::truth(target.get()) ? target.get() : n_unknown.get());
    ref line = check(PyUnicode_FromFormat("Target: %U", text.get()));
    append(out, line.get());
  }
  {
    ref metadata = capi::getattr(report, n_metadata);
    ref toolchain = capi::getattr(metadata.get(), n_toolchain_detected);
    ref text = format_default(capi::truth(toolchain.get()) ? toolchain.get() : n_unknown.get());
    ref line = check(PyUnicode_FromFormat("Toolchain: %U", text.get()));
    append(out, line.get());
  }
  {
    ref total = capi::getattr(summary.get(), n_total_flash);
    ref text = format_default(total.get());
    ref line = check(PyUnicode_FromFormat("Total FLASH: %U B", text.get()));
    append(out, line.get());
  }
  {
    ref total = capi::getattr(summary.get(), n_total_ram);
    ref text = format_default(total.get());
    ref line = check(PyUnicode_FromFormat("Total RAM: %U B", text.get()));
    append(out, line.get());
  }
  {
    ref e = format_default(counts[0].get());
    ref w = format_default(counts[1].get());
    ref n = format_default(counts[2].get());
    ref line = check(
        PyUnicode_FromFormat("Issues: error=%U warning=%U info=%U", e.get(), w.get(), n.get()));
    append(out, line.get());
  }
  append_text(out, capi::truth(blocking) ? "Blocking Policy: yes" : "Blocking Policy: no");

  append_cores(out, summary.get());
  append_regions(out, globals, summary.get());
  append_baseline(out, report);
  append_outputs(out, output_paths);

  return check(PyUnicode_Join(n_lf.get(), out));
}

const capi::function_spec render_def{"render_console_summary", nullptr, render_params, 4,
                                      render_console_summary};

// _top_regions(utilization_by_region)
const capi::param top_regions_params[] = {{"utilization_by_region"}};

ref top_regions(PyObject*, PyObject* const* args) {
  ref items = capi::call_method(args[0], n_items);
  ref pairs = check(PySequence_List(items.get()));
  // Most utilised first; equal utilisations in descending name order.
  ref sort = capi::getattr(pairs.get(), n_sort);
  capi::call_kw(sort.get(), sort_kw, region_sort_key, Py_True);

  ref hundred = check(PyLong_FromLong(100));
  ref result = check(PyList_New(0));
  const Py_ssize_t n = std::min(PyList_GET_SIZE(pairs.get()), max_region_lines);
  for (Py_ssize_t i = 0; i < n; ++i) {
    ref pair = ref::borrow(PyList_GET_ITEM(pairs.get(), i));
    auto [region, utilization] = unpack_pair(pair.get());
    ref region_text = format_default(region.get());
    ref percent = check(PyNumber_Multiply(utilization.get(), hundred.get()));
    ref percent_text = check(PyObject_Format(percent.get(), n_fixed1.get()));
    ref line = check(PyUnicode_FromFormat("- %U: %U%%", region_text.get(), percent_text.get()));
    append(result.get(), line.get());
  }
  return result;
}

const capi::function_spec top_regions_def{"_top_regions", nullptr, top_regions_params, 1,
                                           top_regions};

void exec(PyObject* module) {
  capi::import_from(module, "collections.abc", {"Mapping"});
  capi::import_from(module, "datetime", {"datetime"});
  capi::import_from(module, "quellmark.domain", {"AnalysisReport"});

  if (region_sort_key == nullptr) {
    ref operator_module = check(PyImport_ImportModule("operator"));
    ref itemgetter = check(PyObject_GetAttrString(operator_module.get(), "itemgetter"));
    ref one = check(PyLong_FromLong(1));
    ref zero = check(PyLong_FromLong(0));
    region_sort_key = capi::call(itemgetter.get(), one.get(), zero.get()).release();
  }

  capi::add_function(module, render_def, {nullptr, nullptr, Py_None, Py_None});
  capi::add_function(module, top_regions_def);
}

}  // namespace

QUELLMARK_MODULE(text_summary, exec)
