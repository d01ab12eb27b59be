// quellmark.outputs.table_export: the CSV document of an analysis report.
//
// The document is a verbatim comment line followed by one flat six-column
// table written through the standard `csv` writer (default dialect) into an
// `io.StringIO` buffer.  `io`, `csv`, `ensure_parent_dir` and
// `render_csv_report` are looked up in the module namespace on every call, and
// every read follows the order of the equivalent Python expressions (a method
// is looked up before its arguments are evaluated).
//
// Fast path: while `io`, `io.StringIO`, `csv` and `csv.writer` are still the
// objects bound at load, the buffer and the writer are the interpreter's own C
// types, which run no Python code and whose output is fixed: the document is
// then written straight into a native text buffer with the writer's rules.
// The report is read by the same code on both paths.
#include <algorithm>
#include <array>
#include <string_view>

#include "capi/exact.hpp"
#include "capi/function.hpp"
#include "capi/module.hpp"
#include "capi/ops.hpp"
#include "capi/text.hpp"

namespace {

using capi::ref;

// What this module caches (see capi/module.hpp): interned names and texts,
// and the objects bound at load.
struct cache {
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

  // The objects bound at load (process-wide: a module lives in one interpreter).
  PyObject* original_io = nullptr;
  PyObject* original_string_io = nullptr;
  PyObject* original_csv = nullptr;
  PyObject* original_writer = nullptr;
};
cache cached;

ref text(const capi::name& t) { return ref::borrow(t.get()); }

// format(value, "") -- what an f-string does with a plain `{value}`.
ref format_plain(PyObject* value) { return capi::check(PyObject_Format(value, cached.t_empty.get())); }

// One field of a data row, as the report gave it.  `str()` of an exact int and
// the ".6f" text of an exact float are kept pending: both are pure and cannot
// fail, so making them when the row is written is the same as making them
// where the row is read.
struct cell {
  enum class form { value, decimal, fixed6 };
  form how = form::value;
  ref value;             // value: the field the writer gets; fixed6: an exact float
  long long number = 0;  // decimal: the number whose text is the field
};
using row = std::array<cell, 6>;

cell value(ref v) { return cell{cell::form::value, std::move(v), 0}; }
cell value(const capi::name& t) { return value(text(t)); }
cell decimal(long long n) { return cell{cell::form::decimal, ref(), n}; }

// str(v)
cell str_of(ref v) {
  if (const auto n = capi::small_int(v.get())) return decimal(*n);
  return value(capi::check(PyObject_Str(v.get())));
}

// format(v, ".6f")
cell fixed6_of(ref v) {
  if (PyFloat_CheckExact(v.get())) return cell{cell::form::fixed6, std::move(v), 0};
  return value(capi::check(PyObject_Format(v.get(), cached.t_fixed6.get())));
}

// `value or ""`
cell or_empty(ref v) {
  if (capi::truth(v.get())) return value(std::move(v));
  return value(cached.t_empty);
}

// -- reading the report (one code path for both writers) ---------------------------

// report.metadata.<attr>, formatted as by format(value, "").
ref metadata_text(PyObject* report, const capi::name& attr) {
  ref metadata = capi::getattr(report, cached.n_metadata);
  ref v = capi::getattr(metadata.get(), attr);
  return format_plain(v.get());
}

ref comment_line(PyObject* report) {
  ref pieces = capi::check(PyList_New(7));
  ref parts[] = {
      text(cached.t_comment_head),        metadata_text(report, cached.n_tool_version),
      text(cached.t_comment_schema),      metadata_text(report, cached.n_schema_version),
      text(cached.t_comment_generated),   metadata_text(report, cached.n_analysis_timestamp),
      text(cached.t_lf),
  };
  for (Py_ssize_t i = 0; i < 7; ++i) PyList_SET_ITEM(pieces.get(), i, parts[i].release());
  return capi::check(PyUnicode_Join(cached.t_empty.get(), pieces.get()));
}

// report.summary.utilization_by_region.get(region.name, 0.0), read anew per row.
ref region_utilization(PyObject* report, PyObject* region) {
  ref summary = capi::getattr(report, cached.n_summary);
  ref table = capi::getattr(summary.get(), cached.n_utilization_by_region);
  if (PyDict_CheckExact(table.get())) {
    // An exact dict's `get` is the built-in one (looking it up has no effect),
    // and dict.get is exactly this lookup (same hashing and comparisons).  The
    // default is only ever formatted here, so a shared 0.0 serves.
    ref region_name = capi::getattr(region, cached.n_name);
    if (PyObject* found = capi::dict_item(table.get(), region_name.get())) {
      return ref::borrow(found);
    }
    static PyObject* const zero = capi::check(PyFloat_FromDouble(0.0)).release();
    return ref::borrow(zero);
  }
  ref get = capi::getattr(table.get(), cached.n_get);
  ref region_name = capi::getattr(region, cached.n_name);
  ref zero = capi::check(PyFloat_FromDouble(0.0));
  return capi::call(get.get(), region_name.get(), zero.get());
}

row region_row(PyObject* region, ref utilization) {
  ref name = capi::getattr(region, cached.n_name);
  ref size = capi::getattr(region, cached.n_size);
  cell size_text = capi::truth(size.get()) ? str_of(std::move(size)) : decimal(0);
  cell utilization_text = fixed6_of(std::move(utilization));
  ref category = capi::getattr(region, cached.n_category);
  ref category_value = capi::getattr(category.get(), cached.n_value);
  return {value(cached.t_region), value(std::move(name)), std::move(size_text),
          std::move(utilization_text), value(std::move(category_value)), value(cached.t_empty)};
}

row section_row(PyObject* section) {
  ref name = capi::getattr(section, cached.n_name);
  cell size_text = str_of(capi::getattr(section, cached.n_size));
  cell execution = or_empty(capi::getattr(section, cached.n_execution_region));
  cell load = or_empty(capi::getattr(section, cached.n_load_region));
  return {value(cached.t_section), value(std::move(name)), std::move(size_text), std::move(execution),
          std::move(load), value(cached.t_empty)};
}

row component_row(PyObject* component) {
  ref name = capi::getattr(component, cached.n_name);
  cell flash_text = str_of(capi::getattr(component, cached.n_total_flash));
  cell ram_text = str_of(capi::getattr(component, cached.n_total_ram));
  ref symbols = capi::getattr(component, cached.n_symbols);
  const Py_ssize_t count = PyObject_Length(symbols.get());
  if (count < 0) capi::fail();
  return {value(cached.t_component), value(std::move(name)), std::move(flash_text), std::move(ram_text),
          decimal(count), value(cached.t_empty)};
}

row issue_row(PyObject* issue) {
  ref id = capi::getattr(issue, cached.n_id);
  ref severity = capi::getattr(issue, cached.n_severity);
  ref severity_value = capi::getattr(severity.get(), cached.n_value);
  ref category = capi::getattr(issue, cached.n_category);
  ref category_value = capi::getattr(category.get(), cached.n_value);
  ref title = capi::getattr(issue, cached.n_title);
  ref description = capi::getattr(issue, cached.n_description);
  return {value(cached.t_issue), value(std::move(id)), value(std::move(severity_value)),
          value(std::move(category_value)), value(std::move(title)),
          value(std::move(description))};
}

// The rows of the four blocks, in order: `write(read_row)` writes one row
// (the writer decides when the reads happen relative to its own lookups).
template <class Writer>
void write_table(PyObject* report, Writer& writer) {
  ref regions = capi::getattr(report, cached.n_regions);
  writer.expect(regions.get());
  capi::for_each(regions.get(), [&](PyObject* region) {
    // The utilisation is fetched before the row is handed to the writer.
    ref utilization = region_utilization(report, region);
    writer.write([&] { return region_row(region, std::move(utilization)); });
  });
  ref sections = capi::getattr(report, cached.n_sections);
  writer.expect(sections.get());
  capi::for_each(sections.get(),
                 [&](PyObject* section) { writer.write([&] { return section_row(section); }); });
  ref components = capi::getattr(report, cached.n_components);
  writer.expect(components.get());
  capi::for_each(components.get(), [&](PyObject* component) {
    writer.write([&] { return component_row(component); });
  });
  ref issues = capi::getattr(report, cached.n_issues);
  writer.expect(issues.get());
  capi::for_each(issues.get(),
                 [&](PyObject* issue) { writer.write([&] { return issue_row(issue); }); });
}

// -- the general path: whatever `io` and `csv` the module namespace holds -----------

class python_writer {
 public:
  explicit python_writer(ref writer) : writer_(std::move(writer)) {}

  // writer.writerow(fields): the method is looked up before the fields are read.
  template <class Read>
  void write(Read&& read) {
    ref writerow = capi::getattr(writer_.get(), cached.n_writerow);
    row fields = read();
    ref list = capi::check(PyList_New(6));
    for (Py_ssize_t i = 0; i < 6; ++i) {
      PyList_SET_ITEM(list.get(), i, field_object(fields[i]).release());
    }
    capi::call(writerow.get(), list.get());
  }

  void header() {
    ref writerow = capi::getattr(writer_.get(), cached.n_writerow);
    ref list = capi::check(PyList_New(6));
    const capi::name* names[] = {&cached.t_kind, &cached.n_name, &cached.t_metric_1, &cached.t_metric_2, &cached.t_metric_3,
                                 &cached.t_notes};
    for (Py_ssize_t i = 0; i < 6; ++i) PyList_SET_ITEM(list.get(), i, text(*names[i]).release());
    capi::call(writerow.get(), list.get());
  }

  void expect(PyObject*) {}

 private:
  static ref field_object(cell& c) {
    switch (c.how) {
      case cell::form::decimal: return capi::check(PyUnicode_FromFormat("%lld", c.number));
      case cell::form::fixed6: {
        char buffer[400];
        const std::string_view s = capi::fixed_text(PyFloat_AS_DOUBLE(c.value.get()), 6, buffer);
        return capi::check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
      }
      case cell::form::value: break;
    }
    return std::move(c.value);
  }

  ref writer_;
};

// -- the fast path: the default dialect written natively ----------------------------

// The csv writer's default dialect: "," between fields, CR LF after each row;
// a field is quoted when it holds ",", '"', CR or LF, with inner quotes doubled.
// Fields are converted as the writer converts them: a str (or str subclass)
// as it is, None as an empty field, anything else through str().
class native_writer {
 public:
  explicit native_writer(PyObject* comment) { out_.str(comment); }

  template <class Read>
  void write(Read&& read) {
    row fields = read();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out_.ascii(',');
      field(fields[i]);
    }
    out_.ascii("\r\n");
    ++rows_;
  }

  void header() { out_.ascii("kind,name,metric_1,metric_2,metric_3,notes\r\n"); }

  // Room for the rows of a block whose size is known (a list or tuple), a
  // little more than the rows so far have taken on average, so that a large
  // text rarely has to move.
  void expect(PyObject* rows) {
    if (!PyList_CheckExact(rows) && !PyTuple_CheckExact(rows)) return;
    const Py_ssize_t average = rows_ > 1 ? out_.length() / rows_ : 48;
    const Py_ssize_t width = average + average / 4 + 16;
    const Py_ssize_t n = Py_SIZE(rows);
    if (n < PY_SSIZE_T_MAX / 8 / width) out_.reserve(n * width);
  }

  ref document() { return out_.finish(); }

 private:
  void field(const cell& c) {
    switch (c.how) {
      case cell::form::decimal: out_.decimal(c.number); return;
      case cell::form::fixed6: out_.fixed(PyFloat_AS_DOUBLE(c.value.get()), 6); return;
      case cell::form::value: break;
    }
    PyObject* v = c.value.get();
    if (PyUnicode_Check(v)) {
      text_field(v);
    } else if (v != Py_None) {
      ref s = capi::check(PyObject_Str(v));
      text_field(s.get());
    }
  }

  // Index of the first ",", '"', CR or LF in the n units at `data`, or n.
  template <class Unit>
  static Py_ssize_t first_special(const void* data, Py_ssize_t n) {
    const Unit* units = static_cast<const Unit*>(data);
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Unit c = units[i];
      if (c == ',' || c == '"' || c == '\r' || c == '\n') return i;
    }
    return n;
  }

  void text_field(PyObject* s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t i = kind == PyUnicode_1BYTE_KIND   ? first_special<Py_UCS1>(data, n)
                   : kind == PyUnicode_2BYTE_KIND ? first_special<Py_UCS2>(data, n)
                                                  : first_special<Py_UCS4>(data, n);
    if (i == n) {
      out_.str(s, 0, n);
      return;
    }
    // Quoted: copy the runs between quote characters, doubling each quote.
    out_.ascii('"');
    Py_ssize_t run = 0;
    for (; i < n; ++i) {
      if (PyUnicode_READ(kind, data, i) == '"') {
        out_.str(s, run, i + 1);
        out_.ascii('"');
        run = i + 1;
      }
    }
    out_.str(s, run, n);
    out_.ascii('"');
  }

  capi::text_builder out_;
  Py_ssize_t rows_ = 0;
};

ref render_csv_report(PyObject* globals, PyObject* const* args) {
  PyObject* report = args[0];

  ref io = capi::global(globals, cached.n_io);
  ref string_io = capi::getattr(io.get(), cached.n_string_io);
  const bool own_buffer = io.get() == cached.original_io && string_io.get() == cached.original_string_io;
  // The interpreter's StringIO runs no Python code: making it, and writing the
  // comment line into it, is left until it is known to be needed.
  ref buffer;
  ref write;
  if (!own_buffer) {
    buffer = capi::call(string_io.get());
    write = capi::getattr(buffer.get(), cached.n_write);
  }
  ref line = comment_line(report);
  if (!own_buffer) capi::call(write.get(), line.get());

  ref csv = capi::global(globals, cached.n_csv);
  ref make_writer = capi::getattr(csv.get(), cached.n_writer);
  if (own_buffer && csv.get() == cached.original_csv && make_writer.get() == cached.original_writer) {
    native_writer writer(line.get());
    writer.header();
    write_table(report, writer);
    return writer.document();
  }

  if (own_buffer) {
    buffer = capi::call(string_io.get());
    capi::call_method(buffer.get(), cached.n_write, line.get());
  }
  python_writer writer(capi::call(make_writer.get(), buffer.get()));
  writer.header();
  write_table(report, writer);
  return capi::call_method(buffer.get(), cached.n_getvalue);
}

ref write_csv_report(PyObject* globals, PyObject* const* args) {
  PyObject* path = args[0];
  PyObject* report = args[1];

  ref ensure_parent_dir = capi::global(globals, cached.n_ensure_parent_dir);
  capi::call(ensure_parent_dir.get(), path);

  ref render = capi::global(globals, cached.n_render_csv_report);
  ref document = capi::call(render.get(), report);

  // No newline translation: the stored bytes are exactly the document's UTF-8.
  static const capi::kwnames write_kw{"encoding", "newline"};
  ref write_text = capi::getattr(path, cached.n_write_text);
  capi::call_kw(write_text.get(), write_kw, document.get(), cached.t_utf8.get(), cached.t_empty.get());
  return ref::borrow(Py_None);
}

const capi::param render_params[] = {{"report"}};
const capi::function_def render_def{"render_csv_report", nullptr, render_params, 1,
                                      render_csv_report};
const capi::param write_params[] = {{"path"}, {"report"}};
const capi::function_def write_def{"write_csv_report", nullptr, write_params, 2,
                                     write_csv_report};

// module.<attr> as bound by the imports.
PyObject* bound(PyObject* module, const char* attr) {
  return capi::check(PyObject_GetAttrString(module, attr)).release();
}

void exec_table_export(PyObject* module) {
  capi::import_as(module, "csv", "csv");
  capi::import_as(module, "io", "io");
  capi::import_from(module, "pathlib", {"Path"});
  capi::import_from(module, "quellmark.domain", {"AnalysisReport"});
  capi::import_from(module, "quellmark.outputs.pathing", {"ensure_parent_dir"});
  capi::add_function(module, render_def);
  capi::add_function(module, write_def);

  if (cached.original_io == nullptr) {
    ref io = capi::check(PyObject_GetAttrString(module, "io"));
    ref csv = capi::check(PyObject_GetAttrString(module, "csv"));
    cached.original_string_io = bound(io.get(), "StringIO");
    cached.original_writer = bound(csv.get(), "writer");
    cached.original_io = io.release();
    cached.original_csv = csv.release();
  }
}

}  // namespace

QUELLMARK_MODULE(table_export, exec_table_export)
