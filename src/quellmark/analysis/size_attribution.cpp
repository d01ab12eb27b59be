// quellmark.analysis.size_attribution: where a build's bytes go.
//
// Splits section bytes into flash, RAM and other memory by execution-region
// category, totals initialised RAM (and the flash copy it costs), and ranks the
// largest symbols and archive/object-file contributors.
//
// Every module-level name a function uses (helpers, token sets, record types,
// `re`, `MemoryRegionCategory`) is read from the module namespace on each use,
// so a host that rebinds one sees the effect on its next call.  Each step is a
// plain function over the Python protocols; native fast paths for exact
// built-in types can be slotted in per step without changing behaviour.

#include <initializer_list>
#include <utility>

#include "capi/function.hpp"
#include "capi/module.hpp"
#include "capi/ops.hpp"

namespace {

using capi::check;
using capi::global;
using capi::ref;

// Attribute and global names.
const capi::name n_size{"size"};
const capi::name n_name{"name"};
const capi::name n_load_region{"load_region"};
const capi::name n_execution_region{"execution_region"};
const capi::name n_memory_regions{"memory_regions"};
const capi::name n_sections{"sections"};
const capi::name n_category{"category"};
const capi::name n_archive{"archive"};
const capi::name n_object_file{"object_file"};
const capi::name n_lower{"lower"};
const capi::name n_split{"split"};
const capi::name n_sort{"sort"};
const capi::name n_re{"re"};
const capi::name n_dataclass{"dataclass"};
const capi::name n_MemoryRegionCategory{"MemoryRegionCategory"};
const capi::name n_FLASH{"FLASH"};
const capi::name n_EXTERNAL_FLASH{"EXTERNAL_FLASH"};
const capi::name n_RAM{"RAM"};
const capi::name n_TCM{"TCM"};
const capi::name n_RETENTION{"RETENTION"};
const capi::name n_EXTERNAL_RAM{"EXTERNAL_RAM"};
const capi::name n_INITIALIZED_TOKENS{"_INITIALIZED_RAM_DATA_HINT_TOKENS"};
const capi::name n_UNINITIALIZED_TOKENS{"_UNINITIALIZED_SECTION_HINT_TOKENS"};
const capi::name n_RAM_REGION_TOKENS{"_RAM_REGION_HINT_TOKENS"};
const capi::name n_ItemSize{"ItemSize"};
const capi::name n_FlashRamAttribution{"FlashRamAttribution"};
const capi::name n_InitializedRamCost{"InitializedRamCost"};
const capi::name n_is_initialized_ram_section{"_is_initialized_ram_section"};
const capi::name n_identifier_tokens{"_identifier_tokens"};

// Text constants.
const capi::name s_separator_pattern{"[^a-z0-9]+"};
const capi::name s_empty{""};
const capi::name s_init_array{"init_array"};
const capi::name s_fini_array{"fini_array"};
const capi::name s_rodata{"rodata"};
const capi::name s_unknown_object{"unknown_object"};

ref new_int_zero() { return check(PyLong_FromLong(0)); }

ref py_bool(bool v) { return ref::borrow(v ? Py_True : Py_False); }

// tokens & <token set in the namespace>, tested for being non-empty.
bool shares_token(PyObject* globals, PyObject* tokens, const capi::name& token_set) {
  ref set = global(globals, token_set);
  ref common = check(PyNumber_And(tokens, set.get()));
  return capi::truth(common.get());
}

// ---------------------------------------------------------------------------
// _identifier_tokens(value)

ref identifier_tokens(PyObject* globals, PyObject* value) {
  ref lowered = capi::call_method(value, n_lower);
  ref re = global(globals, n_re);
  ref split = capi::getattr(re.get(), n_split);
  ref pieces = capi::call(split.get(), s_separator_pattern.get(), lowered.get());
  ref tokens = check(PySet_New(nullptr));
  capi::for_each(pieces.get(), [&](PyObject* piece) {
    if (capi::truth(piece)) check(PySet_Add(tokens.get(), piece));
  });
  return tokens;
}

ref identifier_tokens_impl(PyObject* globals, PyObject* const* args) {
  return identifier_tokens(globals, args[0]);
}

// The module's tokeniser as currently bound in the namespace.
ref tokens_via_namespace(PyObject* globals, PyObject* value) {
  ref fn = global(globals, n_identifier_tokens);
  return capi::call(fn.get(), value);
}

// ---------------------------------------------------------------------------
// _is_initialized_ram_section(section)
//
// Each attribute is read at most once, when the first step that needs it runs.

bool is_initialized_ram_section(PyObject* globals, PyObject* section) {
  {
    ref size = capi::getattr(section, n_size);
    ref zero = new_int_zero();
    if (capi::compare(size.get(), zero.get(), Py_LE)) return false;
  }

  ref raw_name = capi::getattr(section, n_name);
  ref name = capi::call_method(raw_name.get(), n_lower);
  ref name_tokens = tokens_via_namespace(globals, name.get());

  if (shares_token(globals, name_tokens.get(), n_UNINITIALIZED_TOKENS)) return false;

  if (check(PySequence_Contains(name.get(), s_init_array.get())) ||
      check(PySequence_Contains(name.get(), s_fini_array.get()))) {
    return true;
  }

  // A section that runs from somewhere other than its load image is copied
  // there at start-up, whatever its name says.
  ref load_region = capi::getattr(section, n_load_region);
  ref execution_region;
  if (load_region.get() != Py_None) {
    execution_region = capi::getattr(section, n_execution_region);
    if (execution_region.get() != Py_None &&
        capi::compare(load_region.get(), execution_region.get(), Py_NE)) {
      return true;
    }
  }

  if (!shares_token(globals, name_tokens.get(), n_INITIALIZED_TOKENS)) return false;

  if (!execution_region) execution_region = capi::getattr(section, n_execution_region);
  ref region_text = capi::truth(execution_region.get())
                        ? capi::call_method(execution_region.get(), n_lower)
                        : ref::borrow(s_empty.get());
  ref region_tokens = tokens_via_namespace(globals, region_text.get());
  if (capi::truth(region_tokens.get())) {
    return shares_token(globals, region_tokens.get(), n_RAM_REGION_TOKENS);
  }

  // No usable region name: data-like names count, unless they are read-only.
  return !check(PySequence_Contains(name_tokens.get(), s_rodata.get()));
}

ref is_initialized_ram_section_impl(PyObject* globals, PyObject* const* args) {
  return py_bool(is_initialized_ram_section(globals, args[0]));
}

// ---------------------------------------------------------------------------
// compute_flash_ram_attribution(model)

enum class memory_class { flash, ram, other };

// Tests the category against the members of MemoryRegionCategory, reading the
// class from the namespace for every test, in the documented order.
memory_class classify_category(PyObject* globals, PyObject* category) {
  static const capi::name* const flash_members[] = {&n_FLASH, &n_EXTERNAL_FLASH};
  static const capi::name* const ram_members[] = {&n_RAM, &n_TCM, &n_RETENTION, &n_EXTERNAL_RAM};
  auto matches = [&](const capi::name& member_name) {
    ref categories = global(globals, n_MemoryRegionCategory);
    ref member = capi::getattr(categories.get(), member_name);
    return capi::compare(category, member.get(), Py_EQ);
  };
  for (const capi::name* m : flash_members) {
    if (matches(*m)) return memory_class::flash;
  }
  for (const capi::name* m : ram_members) {
    if (matches(*m)) return memory_class::ram;
  }
  return memory_class::other;
}

void add_to(ref& total, PyObject* value) {
  ref sum = check(PyNumber_InPlaceAdd(total.get(), value));
  total = std::move(sum);
}

ref compute_flash_ram_attribution_impl(PyObject* globals, PyObject* const* args) {
  PyObject* model = args[0];

  ref categories = check(PyDict_New());
  {
    ref regions = capi::getattr(model, n_memory_regions);
    capi::for_each(regions.get(), [&](PyObject* region) {
      ref name = capi::getattr(region, n_name);
      ref category = capi::getattr(region, n_category);
      check(PyDict_SetItem(categories.get(), name.get(), category.get()));
    });
  }

  ref flash = new_int_zero();
  ref ram = new_int_zero();
  ref other = new_int_zero();

  ref sections = capi::getattr(model, n_sections);
  capi::for_each(sections.get(), [&](PyObject* section) {
    ref region = capi::getattr(section, n_execution_region);
    if (!capi::truth(region.get())) region = ref::borrow(s_empty.get());
    PyObject* found = PyDict_GetItemWithError(categories.get(), region.get());
    if (found == nullptr && PyErr_Occurred()) capi::fail();
    ref category = ref::borrow(found != nullptr ? found : Py_None);

    ref& total = [&]() -> ref& {
      switch (classify_category(globals, category.get())) {
        case memory_class::flash:
          return flash;
        case memory_class::ram:
          return ram;
        default:
          return other;
      }
    }();
    ref size = capi::getattr(section, n_size);
    add_to(total, size.get());
  });

  static const capi::kwnames kw{"flash_bytes", "ram_bytes", "other_bytes"};
  ref record = global(globals, n_FlashRamAttribution);
  return capi::call_kw(record.get(), kw, flash.get(), ram.get(), other.get());
}

// ---------------------------------------------------------------------------
// compute_initialized_ram_cost(model)

ref compute_initialized_ram_cost_impl(PyObject* globals, PyObject* const* args) {
  ref total = new_int_zero();
  ref sections = capi::getattr(args[0], n_sections);
  capi::for_each(sections.get(), [&](PyObject* section) {
    ref predicate = global(globals, n_is_initialized_ram_section);
    ref verdict = capi::call(predicate.get(), section);
    if (capi::truth(verdict.get())) {
      ref size = capi::getattr(section, n_size);
      add_to(total, size.get());
    }
  });
  static const capi::kwnames kw{"initialized_ram_bytes", "estimated_flash_init_payload_bytes"};
  ref record = global(globals, n_InitializedRamCost);
  return capi::call_kw(record.get(), kw, total.get(), total.get());
}

// ---------------------------------------------------------------------------
// Ranking: largest first by (size, name).
//
// The list's own sort with reverse=True gives exactly the interpreter's
// descending stable sort: the same key comparisons, the same tie order and the
// same exceptions.  Wrapping keys as (key, index) pairs would add equality
// tests between keys that host objects could observe, so we do not.

// lst.sort(key=key, reverse=True); key may be nullptr for no key function.
void sort_descending(PyObject* list, PyObject* key) {
  static const capi::kwnames kw_key_reverse{"key", "reverse"};
  static const capi::kwnames kw_reverse{"reverse"};
  if (key != nullptr) {
    PyObject* argv[] = {list, key, Py_True};
    check(PyObject_VectorcallMethod(n_sort.get(), argv, 1, kw_key_reverse.get()));  // None
  } else {
    PyObject* argv[] = {list, Py_True};
    check(PyObject_VectorcallMethod(n_sort.get(), argv, 1, kw_reverse.get()));  // None
  }
}

// lst[:limit], with the interpreter's slice rules for limit.
ref head(PyObject* list, PyObject* limit) {
  ref cut = check(PySlice_New(nullptr, limit, nullptr));
  return check(PyObject_GetItem(list, cut.get()));
}

const capi::kwnames kw_item_size{"name", "size"};

// ItemSize(name=name, size=size), the record type read from the namespace.
ref make_item_size(PyObject* globals, PyObject* name, PyObject* size) {
  ref record = global(globals, n_ItemSize);
  return capi::call_kw(record.get(), kw_item_size, name, size);
}

// The sort key of a symbol: (symbol.size, symbol.name).
PyObject* symbol_key(PyObject*, PyObject* symbol) {
  return capi::guard<PyObject*>(nullptr, [&]() -> PyObject* {
    ref size = capi::getattr(symbol, n_size);
    ref name = capi::getattr(symbol, n_name);
    return check(PyTuple_Pack(2, size.get(), name.get())).release();
  });
}

PyObject* symbol_key_function() {
  static PyMethodDef def = {"symbol_key", symbol_key, METH_O, nullptr};
  static PyObject* fn = nullptr;  // kept for the process, like the interned names
  if (fn == nullptr) fn = check(PyCFunction_New(&def, nullptr)).release();
  return fn;
}

// top_symbols_by_size(symbols, *, limit=25)
ref top_symbols_by_size_impl(PyObject* globals, PyObject* const* args) {
  ref ranked = check(PySequence_List(args[0]));
  sort_descending(ranked.get(), symbol_key_function());
  ref kept = head(ranked.get(), args[1]);

  ref result = check(PyList_New(0));
  capi::for_each(kept.get(), [&](PyObject* symbol) {
    // As in `ItemSize(name=s.name, size=s.size)`: the record type first, then
    // the symbol's name and size, read afresh.
    ref record = global(globals, n_ItemSize);
    ref name = capi::getattr(symbol, n_name);
    ref size = capi::getattr(symbol, n_size);
    ref item = capi::call_kw(record.get(), kw_item_size, name.get(), size.get());
    check(PyList_Append(result.get(), item.get()));
  });
  return result;
}

// archive or object_file or "unknown_object"
ref contributor_of(PyObject* symbol) {
  ref archive = capi::getattr(symbol, n_archive);
  if (capi::truth(archive.get())) return archive;
  ref object_file = capi::getattr(symbol, n_object_file);
  if (capi::truth(object_file.get())) return object_file;
  return ref::borrow(s_unknown_object.get());
}

// top_object_archive_contributors(symbols, *, limit=25)
ref top_object_archive_contributors_impl(PyObject* globals, PyObject* const* args) {
  // Insertion-ordered: contributors keep the order of their first symbol.
  ref totals = check(PyDict_New());
  capi::for_each(args[0], [&](PyObject* symbol) {
    ref contributor = contributor_of(symbol);
    PyObject* found = PyDict_GetItemWithError(totals.get(), contributor.get());
    if (found == nullptr && PyErr_Occurred()) capi::fail();
    ref current = found != nullptr ? ref::borrow(found) : new_int_zero();
    ref size = capi::getattr(symbol, n_size);
    ref updated = check(PyNumber_Add(current.get(), size.get()));
    check(PyDict_SetItem(totals.get(), contributor.get(), updated.get()));
  });

  // Sorting the (total, contributor) keys themselves compares exactly what a
  // key function returning them would.
  ref items = check(PyDict_Items(totals.get()));
  const Py_ssize_t count = PyList_GET_SIZE(items.get());
  ref ranked = check(PyList_New(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);  // (contributor, total), held by items
    PyList_SET_ITEM(ranked.get(), i,
                    check(PyTuple_Pack(2, PyTuple_GET_ITEM(item, 1), PyTuple_GET_ITEM(item, 0)))
                        .release());
  }
  sort_descending(ranked.get(), nullptr);
  ref kept = head(ranked.get(), args[1]);

  ref result = check(PyList_New(0));
  capi::for_each(kept.get(), [&](PyObject* pair) {
    ref item = make_item_size(globals, PyTuple_GET_ITEM(pair, 1), PyTuple_GET_ITEM(pair, 0));
    check(PyList_Append(result.get(), item.get()));
  });
  return result;
}

// ---------------------------------------------------------------------------
// Module set-up

const capi::param ranking_params[] = {{"symbols"}, {"limit", capi::param_kind::keyword_only}};
const capi::param model_params[] = {{"model"}};
const capi::param section_params[] = {{"section"}};
const capi::param value_params[] = {{"value"}};

const capi::function_spec top_symbols_by_size_def{"top_symbols_by_size", nullptr,
                                                   ranking_params, 2, top_symbols_by_size_impl};
const capi::function_spec top_object_archive_contributors_def{
    "top_object_archive_contributors", nullptr, ranking_params, 2,
    top_object_archive_contributors_impl};
const capi::function_spec compute_flash_ram_attribution_def{
    "compute_flash_ram_attribution", nullptr, model_params, 1,
    compute_flash_ram_attribution_impl};
const capi::function_spec compute_initialized_ram_cost_def{
    "compute_initialized_ram_cost", nullptr, model_params, 1, compute_initialized_ram_cost_impl};
const capi::function_spec is_initialized_ram_section_def{
    "_is_initialized_ram_section", nullptr, section_params, 1, is_initialized_ram_section_impl};
const capi::function_spec identifier_tokens_def{"_identifier_tokens", nullptr, value_params, 1,
                                                 identifier_tokens_impl};

void bind_token_set(PyObject* module, const char* attr, std::initializer_list<const char*> members) {
  ref items = check(PyList_New(0));
  for (const char* m : members) {
    ref s = check(PyUnicode_InternFromString(m));
    check(PyList_Append(items.get(), s.get()));
  }
  ref set = check(PyFrozenSet_New(items.get()));
  capi::bind(module, attr, set.get());
}

struct field {
  const char* name;
  const char* type;
};

// dataclass(type(name, (object,), {...}), slots=True), with the annotations
// recorded as type names in text.
void bind_record_type(PyObject* module, const char* type_name,
                      std::initializer_list<field> fields) {
  static const capi::name n_module{"__module__"};
  static const capi::name n_qualname{"__qualname__"};
  static const capi::name n_annotations{"__annotations__"};
  static const capi::kwnames kw_slots{"slots"};

  ref module_name = check(PyModule_GetNameObject(module));
  ref cls_name = check(PyUnicode_FromString(type_name));
  ref annotations = check(PyDict_New());
  for (const field& f : fields) {
    ref type_text = check(PyUnicode_FromString(f.type));
    check(PyDict_SetItemString(annotations.get(), f.name, type_text.get()));
  }
  ref ns = check(PyDict_New());
  check(PyDict_SetItem(ns.get(), n_module.get(), module_name.get()));
  check(PyDict_SetItem(ns.get(), n_qualname.get(), cls_name.get()));
  check(PyDict_SetItem(ns.get(), n_annotations.get(), annotations.get()));
  ref bases = check(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  ref cls = capi::call(reinterpret_cast<PyObject*>(&PyType_Type), cls_name.get(), bases.get(),
                       ns.get());

  // The dataclass bound a moment ago by the import.
  PyObject* globals = PyModule_GetDict(module);  // borrowed
  if (globals == nullptr) capi::fail();
  ref dataclass = global(globals, n_dataclass);
  ref record = capi::call_kw(dataclass.get(), kw_slots, cls.get(), Py_True);
  capi::bind(module, type_name, record.get());
}

void exec_module(PyObject* module) {
  capi::import_as(module, "re", "re");
  capi::import_from(module, "dataclasses", {"dataclass"});
  capi::import_from(module, "quellmark.domain",
                    {"MemoryRegionCategory", "SectionPlacement", "SymbolEntry"});
  capi::import_from(module, "quellmark.toolchains.base", {"NormalizedBuildModel"});

  bind_token_set(module, "_INITIALIZED_RAM_DATA_HINT_TOKENS",
                 {"data", "sdata", "tdata", "ramfunc", "ramcode"});
  bind_token_set(module, "_UNINITIALIZED_SECTION_HINT_TOKENS",
                 {"bss", "sbss", "tbss", "noinit", "noload", "stack", "heap", "common",
                  "zeroinit"});
  bind_token_set(module, "_RAM_REGION_HINT_TOKENS",
                 {"ram", "sram", "tcm", "dtcm", "itcm", "xram", "dmem", "retention"});

  bind_record_type(module, "ItemSize", {{"name", "str"}, {"size", "int"}});
  bind_record_type(module, "FlashRamAttribution",
                   {{"flash_bytes", "int"}, {"ram_bytes", "int"}, {"other_bytes", "int"}});
  bind_record_type(module, "InitializedRamCost",
                   {{"initialized_ram_bytes", "int"},
                    {"estimated_flash_init_payload_bytes", "int"}});

  ref default_limit = check(PyLong_FromLong(25));
  capi::add_function(module, top_symbols_by_size_def, {nullptr, default_limit.get()});
  capi::add_function(module, top_object_archive_contributors_def, {nullptr, default_limit.get()});
  capi::add_function(module, compute_flash_ram_attribution_def);
  capi::add_function(module, compute_initialized_ram_cost_def);
  capi::add_function(module, is_initialized_ram_section_def);
  capi::add_function(module, identifier_tokens_def);
}

}  // namespace

QUELLMARK_MODULE(size_attribution, exec_module)
