// quellmark.outputs.table_export: the CSV document of an analysis report.
//
// The document is a verbatim comment line followed by one flat six-column
// table written through the standard `csv` writer (default dialect) into an
// `io.StringIO` buffer.  `io`, `csv`, `ensure_parent_dir` and
// `render_csv_report` are looked up in the module namespace on every call, and
// every read follows the order of the equivalent Python expressions (a method
// is looked up before its arguments are evaluated).
#include "capi/function.hpp"
#include "capi/module.hpp"
#include "capi/ops.hpp"

namespace {

using capi::ref;

// Module globals and methods.
const capi::name n_io{"io"};
const capi::name n_csv{"csv"};
const capi::name n_string_io{"StringIO"};
const capi::name n_writer{"writer"};
const capi::name n_write{"write"};
const capi::name n_writerow{"writerow"};
const capi::name n_getvalue{"getvalue"};
const capi::name n_get{"get"};
const capi::name n_write_text{"write_text"};
const capi::name n_ensure_parent_dir{"ensure_parent_dir"};
const capi::name n_render_csv_report{"render_csv_report"};

// Report attributes.
const capi::name n_metadata{"metadata"};
const capi::name n_tool_version{"tool_version"};
const capi::name n_schema_version{"schema_version"};
const capi::name n_analysis_timestamp{"analysis_timestamp"};
const capi::name n_summary{"summary"};
const capi::name n_utilization_by_region{"utilization_by_region"};
const capi::name n_regions{"regions"};
const capi::name n_sections{"sections"};
const capi::name n_components{"components"};
const capi::name n_issues{"issues"};
const capi::name n_name{"name"};
const capi::name n_size{"size"};
const capi::name n_category{"category"};
const capi::name n_value{"value"};
const capi::name n_execution_region{"execution_region"};
const capi::name n_load_region{"load_region"};
const capi::name n_total_flash{"total_flash"};
const capi::name n_total_ram{"total_ram"};
const capi::name n_symbols{"symbols"};
const capi::name n_id{"id"};
const capi::name n_severity{"severity"};
const capi::name n_title{"title"};
const capi::name n_description{"description"};

// Constant texts (interned str objects, kept for the process).
const capi::name t_empty{""};
const capi::name t_zero{"0"};
const capi::name t_fixed6{".6f"};
const capi::name t_utf8{"utf-8"};
const capi::name t_kind{"kind"};
const capi::name t_metric_1{"metric_1"};
const capi::name t_metric_2{"metric_2"};
const capi::name t_metric_3{"metric_3"};
const capi::name t_notes{"notes"};
const capi::name t_region{"region"};
const capi::name t_section{"section"};
const capi::name t_component{"component"};
const capi::name t_issue{"issue"};
const capi::name t_comment_head{"# Quellmark CSV export \u2014 version="};
const capi::name t_comment_schema{" schema="};
const capi::name t_comment_generated{" generated="};
const capi::name t_lf{"\n"};

ref text(const capi::name& t) { return ref::borrow(t.get()); }

// format(value, "") -- what an f-string does with a plain `{value}`.
ref format_plain(PyObject* value) { return capi::check(PyObject_Format(value, t_empty.get())); }

// A fresh six-field row list; takes the six fields.
ref row(ref f1, ref f2, ref f3, ref f4, ref f5, ref f6) {
  ref list = capi::check(PyList_New(6));
  ref* fields[] = {&f1, &f2, &f3, &f4, &f5, &f6};
  for (Py_ssize_t i = 0; i < 6; ++i) PyList_SET_ITEM(list.get(), i, fields[i]->release());
  return list;
}

// `value or ""`
ref or_empty(ref value) {
  if (capi::truth(value.get())) return value;
  return text(t_empty);
}

// report.metadata.<attr>, formatted with an empty specification.
ref metadata_text(PyObject* report, const capi::name& attr) {
  ref metadata = capi::getattr(report, n_metadata);
  ref value = capi::getattr(metadata.get(), attr);
  return format_plain(value.get());
}

ref comment_line(PyObject* report) {
  ref pieces = capi::check(PyList_New(7));
  ref parts[] = {
      text(t_comment_head),        metadata_text(report, n_tool_version),
      text(t_comment_schema),      metadata_text(report, n_schema_version),
      text(t_comment_generated),   metadata_text(report, n_analysis_timestamp),
      text(t_lf),
  };
  for (Py_ssize_t i = 0; i < 7; ++i) PyList_SET_ITEM(pieces.get(), i, parts[i].release());
  return capi::check(PyUnicode_Join(t_empty.get(), pieces.get()));
}

// writer.writerow(fields()): the method is looked up before the fields are read.
template <class Fields>
void write_row(PyObject* writer, Fields&& fields) {
  ref writerow = capi::getattr(writer, n_writerow);
  ref r = fields();
  capi::call(writerow.get(), r.get());
}

void write_region(PyObject* writer, PyObject* report, PyObject* region) {
  // report.summary.utilization_by_region.get(region.name, 0.0), read anew per row.
  ref utilization;
  {
    ref summary = capi::getattr(report, n_summary);
    ref table = capi::getattr(summary.get(), n_utilization_by_region);
    ref get = capi::getattr(table.get(), n_get);
    ref region_name = capi::getattr(region, n_name);
    ref zero = capi::check(PyFloat_FromDouble(0.0));
    utilization = capi::call(get.get(), region_name.get(), zero.get());
  }
  write_row(writer, [&] {
    ref name = capi::getattr(region, n_name);
    ref size = capi::getattr(region, n_size);
    ref size_text = capi::truth(size.get()) ? capi::check(PyObject_Str(size.get())) : text(t_zero);
    ref utilization_text = capi::check(PyObject_Format(utilization.get(), t_fixed6.get()));
    ref category = capi::getattr(region, n_category);
    ref category_value = capi::getattr(category.get(), n_value);
    return row(text(t_region), std::move(name), std::move(size_text), std::move(utilization_text),
               std::move(category_value), text(t_empty));
  });
}

void write_section(PyObject* writer, PyObject* section) {
  write_row(writer, [&] {
    ref name = capi::getattr(section, n_name);
    ref size = capi::getattr(section, n_size);
    ref size_text = capi::check(PyObject_Str(size.get()));
    ref execution = or_empty(capi::getattr(section, n_execution_region));
    ref load = or_empty(capi::getattr(section, n_load_region));
    return row(text(t_section), std::move(name), std::move(size_text), std::move(execution),
               std::move(load), text(t_empty));
  });
}

void write_component(PyObject* writer, PyObject* component) {
  write_row(writer, [&] {
    ref name = capi::getattr(component, n_name);
    ref flash = capi::getattr(component, n_total_flash);
    ref flash_text = capi::check(PyObject_Str(flash.get()));
    ref ram = capi::getattr(component, n_total_ram);
    ref ram_text = capi::check(PyObject_Str(ram.get()));
    ref symbols = capi::getattr(component, n_symbols);
    const Py_ssize_t count = PyObject_Length(symbols.get());
    if (count < 0) capi::fail();
    ref count_text = capi::check(PyUnicode_FromFormat("%zd", count));
    return row(text(t_component), std::move(name), std::move(flash_text), std::move(ram_text),
               std::move(count_text), text(t_empty));
  });
}

void write_issue(PyObject* writer, PyObject* issue) {
  write_row(writer, [&] {
    ref id = capi::getattr(issue, n_id);
    ref severity = capi::getattr(issue, n_severity);
    ref severity_value = capi::getattr(severity.get(), n_value);
    ref category = capi::getattr(issue, n_category);
    ref category_value = capi::getattr(category.get(), n_value);
    ref title = capi::getattr(issue, n_title);
    ref description = capi::getattr(issue, n_description);
    return row(text(t_issue), std::move(id), std::move(severity_value), std::move(category_value),
               std::move(title), std::move(description));
  });
}

// for item in report.<attr>: body(item)
template <class Body>
void for_each_in(PyObject* report, const capi::name& attr, Body&& body) {
  ref sequence = capi::getattr(report, attr);
  capi::for_each(sequence.get(), body);
}

ref render_csv_report(PyObject* globals, PyObject* const* args) {
  PyObject* report = args[0];

  ref io = capi::global(globals, n_io);
  ref string_io = capi::getattr(io.get(), n_string_io);
  ref buffer = capi::call(string_io.get());
  {
    ref write = capi::getattr(buffer.get(), n_write);
    ref line = comment_line(report);
    capi::call(write.get(), line.get());
  }

  ref csv = capi::global(globals, n_csv);
  ref make_writer = capi::getattr(csv.get(), n_writer);
  ref writer = capi::call(make_writer.get(), buffer.get());
  write_row(writer.get(), [] {
    return row(text(t_kind), text(n_name), text(t_metric_1), text(t_metric_2), text(t_metric_3),
               text(t_notes));
  });

  for_each_in(report, n_regions,
              [&](PyObject* region) { write_region(writer.get(), report, region); });
  for_each_in(report, n_sections, [&](PyObject* section) { write_section(writer.get(), section); });
  for_each_in(report, n_components,
              [&](PyObject* component) { write_component(writer.get(), component); });
  for_each_in(report, n_issues, [&](PyObject* issue) { write_issue(writer.get(), issue); });

  return capi::call_method(buffer.get(), n_getvalue);
}

ref write_csv_report(PyObject* globals, PyObject* const* args) {
  PyObject* path = args[0];
  PyObject* report = args[1];

  ref ensure_parent_dir = capi::global(globals, n_ensure_parent_dir);
  capi::call(ensure_parent_dir.get(), path);

  ref render = capi::global(globals, n_render_csv_report);
  ref document = capi::call(render.get(), report);

  // No newline translation: the stored bytes are exactly the document's UTF-8.
  static const capi::kwnames write_kw{"encoding", "newline"};
  ref write_text = capi::getattr(path, n_write_text);
  capi::call_kw(write_text.get(), write_kw, document.get(), t_utf8.get(), t_empty.get());
  return ref::borrow(Py_None);
}

const capi::param render_params[] = {{"report"}};
const capi::function_spec render_spec{"render_csv_report", nullptr, render_params, 1,
                                      render_csv_report};
const capi::param write_params[] = {{"path"}, {"report"}};
const capi::function_spec write_spec{"write_csv_report", nullptr, write_params, 2,
                                     write_csv_report};

void exec_table_export(PyObject* module) {
  capi::import_as(module, "csv", "csv");
  capi::import_as(module, "io", "io");
  capi::import_from(module, "pathlib", {"Path"});
  capi::import_from(module, "quellmark.domain", {"AnalysisReport"});
  capi::import_from(module, "quellmark.outputs.pathing", {"ensure_parent_dir"});
  capi::add_function(module, render_spec);
  capi::add_function(module, write_spec);
}

}  // namespace

QUELLMARK_MODULE(table_export, exec_table_export)
