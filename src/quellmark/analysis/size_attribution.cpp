// quellmark.analysis.size_attribution: where a build's bytes go.
//
// Splits section bytes into flash, RAM and other memory by execution-region
// category, totals initialised RAM (and the flash copy it costs), and ranks the
// largest symbols and archive/object-file contributors.
//
// Every module-level name a function uses (helpers, token sets, record types,
// `re`, `MemoryRegionCategory`) is read from the module namespace on each use,
// so a host that rebinds one sees the effect on its next call.  Host objects'
// attributes are read in the same order and number as the Python does.
//
// Each public function below is its general path: one function that reads
// like the Python quoted above it.  The fast paths are machinery beside it,
// used only where the result is provably the same (exact built-in types, and
// module attributes that are still the very objects bound at load):
//   size_attribution/steps.hpp    the steps of the section functions, each
//                                 with its fast path behind one dispatch
//   size_attribution/tokens.hpp   the native tokeniser
//   size_attribution/ranking.hpp  the native ranking
//   size_attribution/state.hpp    names and objects kept across calls

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "capi/exact.hpp"
#include "capi/function.hpp"
#include "capi/internals.hpp"
#include "capi/module.hpp"
#include "capi/ops.hpp"
#include "size_attribution/ranking.hpp"
#include "size_attribution/state.hpp"
#include "size_attribution/steps.hpp"
#include "size_attribution/tokens.hpp"

namespace {

using capi::check;
using capi::global;
using capi::ref;
using namespace quellmark::size_attribution;

ref new_int_zero() { return check(PyLong_FromLong(0)); }

ref py_bool(bool v) { return ref::borrow(v ? Py_True : Py_False); }

// ---------------------------------------------------------------------------
// _identifier_tokens(value)
//
//   return {token for token in re.split(r"[^a-z0-9]+", value.lower()) if token}

ref identifier_tokens_impl(PyObject* globals, PyObject* const* args) {
  lowered_text text = lowered_text::of(args[0]);
  token_result tokens = split_into_tokens(globals, text);
  return ref::borrow(tokens.object());
}

// ---------------------------------------------------------------------------
// _is_initialized_ram_section(section)
//
//   if section.size <= 0:
//       return False
//   name = section.name.lower()
//   tokens = _identifier_tokens(name)
//   if tokens & _UNINITIALIZED_SECTION_HINT_TOKENS:
//       return False
//   if "init_array" in name or "fini_array" in name:
//       return True
//   load_region = section.load_region
//   if load_region is not None:
//       execution_region = section.execution_region
//       if execution_region is not None and load_region != execution_region:
//           return True
//   if not (tokens & _INITIALIZED_RAM_DATA_HINT_TOKENS):
//       return False
//   if load_region is None:
//       execution_region = section.execution_region
//   region_tokens = _identifier_tokens((execution_region or "").lower())
//   if region_tokens:
//       return bool(region_tokens & _RAM_REGION_HINT_TOKENS)
//   return "rodata" not in tokens
//
// Each attribute is read at most once, when the first step that needs it runs.

bool is_initialized_ram_section(PyObject* globals, PyObject* section) {
  {
    ref size = capi::getattr(section, cached.n_size);
    if (at_most_zero(size.get())) return false;
  }
  ref raw_name = capi::getattr(section, cached.n_name);
  lowered_text name = lowered_text::of(raw_name.get());
  token_result tokens = tokens_via_namespace(globals, name);
  if (shares_token(globals, tokens, uninitialized_section_hints)) return false;
  if (names_an_init_or_fini_array(name, tokens)) return true;

  // A section that runs from somewhere other than its load image is copied
  // there at start-up, whatever its name says.
  ref load_region = capi::getattr(section, cached.n_load_region);
  ref execution_region;
  if (load_region.get() != Py_None) {
    execution_region = capi::getattr(section, cached.n_execution_region);
    if (execution_region.get() != Py_None &&
        not_equal(load_region.get(), execution_region.get())) {
      return true;
    }
  }
  if (!shares_token(globals, tokens, initialized_data_hints)) return false;

  if (!execution_region) execution_region = capi::getattr(section, cached.n_execution_region);
  lowered_text region = lowered_or_empty(execution_region.get());
  token_result region_tokens = tokens_via_namespace(globals, region);
  if (any_token(region_tokens)) return shares_token(globals, region_tokens, ram_region_hints);
  // No usable region name: data-like names count, unless they are read-only.
  return !has_rodata_token(tokens);
}

ref is_initialized_ram_section_impl(PyObject* globals, PyObject* const* args) {
  return py_bool(is_initialized_ram_section(globals, args[0]));
}

// ---------------------------------------------------------------------------
// compute_flash_ram_attribution(model)
//
//   categories = {}
//   for region in model.memory_regions:
//       name = region.name
//       categories[name] = region.category
//   flash = 0
//   ram = 0
//   other = 0
//   for section in model.sections:
//       category = categories.get(section.execution_region or "")
//       if (category == MemoryRegionCategory.FLASH
//               or category == MemoryRegionCategory.EXTERNAL_FLASH):
//           flash += section.size
//       elif (category == MemoryRegionCategory.RAM or category == MemoryRegionCategory.TCM
//             or category == MemoryRegionCategory.RETENTION
//             or category == MemoryRegionCategory.EXTERNAL_RAM):
//           ram += section.size
//       else:
//           other += section.size
//   return FlashRamAttribution(flash_bytes=flash, ram_bytes=ram, other_bytes=other)

// The if/elif chain: `category == MemoryRegionCategory.<member>` for the six
// members in order, the class looked up in the namespace for every test.
memory_class classify_category(PyObject* globals, PyObject* category, member_memo& members) {
  PyObject* cls = capi::global_borrowed(globals, cached.n_MemoryRegionCategory);
  // The one dispatch: all six tests at once while none can run host code.
  if (const auto answer = members.classify_by_identity(cls, category)) return *answer;
  for (std::size_t i = 0; i < member_count; ++i) {
    // Host code run by the last test may have rebound the class.
    if (i > 0) cls = capi::global_borrowed(globals, cached.n_MemoryRegionCategory);
    ref owner = ref::borrow(cls);
    ref member = members.read(owner.get(), i);
    if (is_category(category, member.get())) return class_of_member(i);
  }
  return memory_class::other;
}

ref compute_flash_ram_attribution_impl(PyObject* globals, PyObject* const* args) {
  PyObject* model = args[0];

  ref categories = check(PyDict_New());
  {
    ref regions = capi::getattr(model, cached.n_memory_regions);
    capi::for_each(regions.get(), [&](PyObject* region) {
      ref name = capi::getattr(region, cached.n_name);
      ref category = capi::getattr(region, cached.n_category);
      check(PyDict_SetItem(categories.get(), name.get(), category.get()));
    });
  }

  running_total flash;
  running_total ram;
  running_total other;
  member_memo members;  // MemoryRegionCategory's members as read so far
  ref sections = capi::getattr(model, cached.n_sections);
  capi::for_each(sections.get(), [&](PyObject* section) {
    ref region = capi::getattr(section, cached.n_execution_region);
    if (!truth(region.get())) region = ref::borrow(cached.s_empty.get());
    PyObject* found = capi::dict_item(categories.get(), region.get());
    ref category = ref::borrow(found != nullptr ? found : Py_None);
    const memory_class kind = classify_category(globals, category.get(), members);
    running_total& total =
        kind == memory_class::flash ? flash : kind == memory_class::ram ? ram : other;
    ref size = capi::getattr(section, cached.n_size);
    total.add(size.get(), PyNumber_InPlaceAdd);
  });

  static const capi::kwnames kw{"flash_bytes", "ram_bytes", "other_bytes"};
  ref record = global(globals, cached.n_FlashRamAttribution);
  ref flash_total = flash.value();
  ref ram_total = ram.value();
  ref other_total = other.value();
  return capi::call_kw(record.get(), kw, flash_total.get(), ram_total.get(), other_total.get());
}

// ---------------------------------------------------------------------------
// compute_initialized_ram_cost(model)
//
//   total = 0
//   for section in model.sections:
//       if _is_initialized_ram_section(section):
//           total += section.size
//   return InitializedRamCost(initialized_ram_bytes=total,
//                             estimated_flash_init_payload_bytes=total)

// `_is_initialized_ram_section(section)` as now bound in the namespace, as a
// condition.  While it is the module's own predicate, that runs in place,
// without the call through its function object (it returns True or False).
bool initialized_by_namespace(PyObject* globals, PyObject* section) {
  PyObject* current = capi::global_borrowed(globals, cached.n_is_initialized_ram_section);
  if (current == cached.originals.is_initialized_ram_section) {
    return is_initialized_ram_section(globals, section);
  }
  ref predicate = ref::borrow(current);
  ref verdict = capi::call(predicate.get(), section);
  return capi::truth(verdict.get());
}

ref compute_initialized_ram_cost_impl(PyObject* globals, PyObject* const* args) {
  running_total total;
  ref sections = capi::getattr(args[0], cached.n_sections);
  capi::for_each(sections.get(), [&](PyObject* section) {
    if (initialized_by_namespace(globals, section)) {
      ref size = capi::getattr(section, cached.n_size);
      total.add(size.get(), PyNumber_InPlaceAdd);
    }
  });
  static const capi::kwnames kw{"initialized_ram_bytes", "estimated_flash_init_payload_bytes"};
  ref record = global(globals, cached.n_InitializedRamCost);
  ref value = total.value();
  return capi::call_kw(record.get(), kw, value.get(), value.get());
}

// ---------------------------------------------------------------------------
// Ranking: largest first by (size, name).
//
// General path: the list's own sort with reverse=True gives exactly the
// interpreter's descending stable sort: the same key comparisons, the same
// tie order and the same exceptions.  Wrapping keys as (key, index) pairs
// would add equality tests between keys that host objects could observe, so
// we do not.
//
// Fast path: when every size is an exact int that fits in 64 bits and every
// name an exact str, comparing keys runs no host code and cannot fail, so a
// native sort with the input position as the last tie-break gives the same
// order.  The limit is then applied before sorting (only the kept entries
// need ordering); its conversion is the only step that could run host code
// or raise, and it sees the same state either way.

// ItemSize(name=name, size=size), the record type read from the namespace.
ref make_item_size(PyObject* globals, PyObject* name, PyObject* size) {
  ref record = global(globals, cached.n_ItemSize);
  return capi::call_kw(record.get(), cached.kw_item_size, name, size);
}

// result.append(ItemSize(name=symbol.name, size=symbol.size)): the record type
// first, then the symbol's name and size, read afresh.
void append_symbol_item(PyObject* globals, PyObject* result, PyObject* symbol) {
  ref record = global(globals, cached.n_ItemSize);
  ref name = capi::getattr(symbol, cached.n_name);
  ref size = capi::getattr(symbol, cached.n_size);
  ref item = capi::call_kw(record.get(), cached.kw_item_size, name.get(), size.get());
  check(PyList_Append(result, item.get()));
}

// Every symbol's sort key, (size, name), read in list order as sorted()'s key
// function reads them.  While every key is exact (an int that fits in 64 bits
// and an exact str) the keys are also kept as native ranking entries; a
// small plain limit is then applied while reading, keeping only the best.
class symbol_keys {
 public:
  symbol_keys(Py_ssize_t n, PyObject* limit)
      : plain_limit_(limit == Py_None || PyLong_CheckExact(limit) || PyBool_Check(limit)),
        // A limit of None or an int converts without running host code, so
        // the count kept is known before the keys are read.
        early_keep_(plain_limit_ ? capi::head_length(limit, n) : -1),
        select_(early_keep_ >= 0 && early_keep_ < n / 16),
        best_(select_ ? static_cast<std::size_t>(early_keep_) : 0) {
    sizes_.reserve(static_cast<std::size_t>(n));
    names_.reserve(static_cast<std::size_t>(n));
    if (!select_) entries_.reserve(static_cast<std::size_t>(n));
  }

  void read(PyObject* symbol, Py_ssize_t position) {
    ref size = capi::getattr(symbol, cached.n_size);
    ref name = capi::getattr(symbol, cached.n_name);
    if (exact_) {
      const auto small = capi::small_int(size.get());
      exact_ = small && PyUnicode_CheckExact(name.get());
      if (exact_ && select_) {
        best_.offer(*small, name.get(), symbol, position, size.get());
      } else if (exact_) {
        entries_.push_back(make_rank_entry(*small, name.get(), symbol, position, size.get()));
      }
    }
    sizes_.push_back(std::move(size));
    names_.push_back(std::move(name));
  }

  bool exact() const { return exact_; }

  // The first len(ranked[:limit]) entries in ranked order (exact keys only).
  std::vector<rank_entry> ranked_front(PyObject* limit) && {
    const auto n = static_cast<Py_ssize_t>(sizes_.size());
    const Py_ssize_t keep = plain_limit_ ? early_keep_ : capi::head_length(limit, n);
    if (select_) return std::move(best_).ranked();
    rank_front(entries_, keep);
    entries_.resize(static_cast<std::size_t>(std::max<Py_ssize_t>(keep, 0)));
    return std::move(entries_);
  }

  // The keys as the tuples the key function would return, in list order.
  ref tuples() && {
    const auto n = static_cast<Py_ssize_t>(sizes_.size());
    ref keys = check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyList_SET_ITEM(keys.get(), i,
                      check(PyTuple_Pack(2, sizes_[i].get(), names_[i].get())).release());
    }
    release(sizes_);
    release(names_);
    return keys;
  }

 private:
  bool plain_limit_;
  Py_ssize_t early_keep_;
  bool select_;
  best_entries best_;
  bool exact_ = true;
  std::vector<ref> sizes_;
  std::vector<ref> names_;
  std::vector<rank_entry> entries_;
};

// The records of the ranked symbols: the fast path's end, in native order.
ref symbol_records_natively(PyObject* globals, const std::vector<rank_entry>& ranked) {
  ref result = check(PyList_New(0));
  for (const rank_entry& e : ranked) append_symbol_item(globals, result.get(), e.item);
  return result;
}

// top_symbols_by_size(symbols, *, limit=25)
//
//   ranked = sorted(symbols, key=lambda s: (s.size, s.name), reverse=True)
//   return [ItemSize(name=s.name, size=s.size) for s in ranked[:limit]]
ref top_symbols_by_size_impl(PyObject* globals, PyObject* const* args) {
  PyObject* const limit = args[1];
  // sorted() materialises the iterable first; the copy is ours alone.
  const std::vector<ref> symbols = capi::materialize(args[0]);
  symbol_keys keys(static_cast<Py_ssize_t>(symbols.size()), limit);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    keys.read(symbols[i].get(), static_cast<Py_ssize_t>(i));
  }

  // Exact keys compare without host code, so the native order is the
  // interpreter's (see the ranking notes above).
  if (keys.exact()) return symbol_records_natively(globals, std::move(keys).ranked_front(limit));

  ref ranked = capi::list_of(symbols);
  capi::sort_list(ranked.get(), std::move(keys).tuples().get(), true);
  ref kept = capi::head(ranked.get(), limit);
  ref result = check(PyList_New(0));
  capi::for_each(kept.get(),
                 [&](PyObject* symbol) { append_symbol_item(globals, result.get(), symbol); });
  return result;
}

// archive or object_file or "unknown_object"
ref contributor_of(PyObject* symbol) {
  ref archive = capi::getattr(symbol, cached.n_archive);
  if (truth(archive.get())) return archive;
  ref object_file = capi::getattr(symbol, cached.n_object_file);
  if (truth(object_file.get())) return object_file;
  return ref::borrow(cached.s_unknown_object.get());
}

// The contributors' totals while every contributor is an exact str: in order
// of first appearance, found by content through `positions` (contributor ->
// index), which no host code can reach or change (it holds only str and int,
// so the collector does not even track it).
class str_totals {
 public:
  str_totals() : positions_(check(PyDict_New())) {}

  // totals[name] = totals.get(name, 0) + symbol.size
  void add(ref name, PyObject* symbol) {
    std::size_t at = list_.size();
    if (PyObject* found = capi::dict_item(positions_.get(), name.get())) {
      at = PyLong_AsSize_t(found);
      if (at >= list_.size()) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "contributor index lost");
        capi::fail();
      }
    } else {
      ref index = check(PyLong_FromSize_t(at));
      check(PyDict_SetItem(positions_.get(), name.get(), index.get()));
      list_.push_back({std::move(name), running_total{}});
    }
    ref size = capi::getattr(symbol, cached.n_size);
    list_[at].total.add(size.get(), PyNumber_Add);
  }

  // The same totals as the general path's dict, in the same order.
  ref to_dict() const {
    ref totals = check(PyDict_New());
    for (const contributor& c : list_) {
      ref value = c.total.value();
      check(PyDict_SetItem(totals.get(), c.name.get(), value.get()));
    }
    return totals;
  }

  // Whether every total is still a C integer (then all keys are exact).
  bool native() const {
    return std::all_of(list_.begin(), list_.end(),
                       [](const contributor& c) { return c.total.native(); });
  }

  // The records of the first len(ranked[:limit]) contributors, ranked natively.
  ref ranked_records(PyObject* globals, PyObject* limit) const {
    std::vector<rank_entry> entries;
    entries.reserve(list_.size());
    for (std::size_t i = 0; i < list_.size(); ++i) {
      entries.push_back(make_rank_entry(list_[i].total.native_value(), list_[i].name.get(),
                                        nullptr, static_cast<Py_ssize_t>(i)));
    }
    const Py_ssize_t keep = capi::head_length(limit, static_cast<Py_ssize_t>(entries.size()));
    rank_front(entries, keep);
    ref result = check(PyList_New(0));
    for (Py_ssize_t i = 0; i < keep; ++i) {
      const contributor& c = list_[static_cast<std::size_t>(entries[i].position)];
      ref total = c.total.value();
      ref item = make_item_size(globals, c.name.get(), total.get());
      check(PyList_Append(result.get(), item.get()));
    }
    return result;
  }

 private:
  struct contributor {
    ref name;
    running_total total;
  };
  std::vector<contributor> list_;
  ref positions_;
};

// top_object_archive_contributors(symbols, *, limit=25)
//
//   totals = {}
//   for symbol in symbols:
//       contributor = symbol.archive or symbol.object_file or "unknown_object"
//       totals[contributor] = totals.get(contributor, 0) + symbol.size
//   ranked = sorted(totals.items(), key=lambda item: (item[1], item[0]), reverse=True)
//   return [ItemSize(name=name, size=size) for name, size in ranked[:limit]]
ref top_object_archive_contributors_impl(PyObject* globals, PyObject* const* args) {
  PyObject* const limit = args[1];
  str_totals native;  // the totals while every contributor is an exact str
  ref totals;         // the dict, from the first contributor of another type on
  capi::for_each(args[0], [&](PyObject* symbol) {
    ref name = contributor_of(symbol);
    if (!totals) {
      if (PyUnicode_CheckExact(name.get())) {
        native.add(std::move(name), symbol);
        return;
      }
      // The one hand-over point: the symbols may be iterable once only, so
      // the general path goes on from here with the totals so far.
      totals = native.to_dict();
    }
    PyObject* found = capi::dict_item(totals.get(), name.get());
    ref current = found != nullptr ? ref::borrow(found) : new_int_zero();
    ref size = capi::getattr(symbol, cached.n_size);
    ref updated = check(PyNumber_Add(current.get(), size.get()));
    check(PyDict_SetItem(totals.get(), name.get(), updated.get()));
  });
  if (!totals) {
    if (native.native()) return native.ranked_records(globals, limit);
    totals = native.to_dict();
  }

  // Sorting the (total, contributor) pairs themselves compares exactly what
  // the key function's tuples would.
  ref items = check(PyDict_Items(totals.get()));
  const Py_ssize_t count = PyList_GET_SIZE(items.get());
  ref ranked = check(PyList_New(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);  // (contributor, total), held by items
    PyList_SET_ITEM(ranked.get(), i,
                    check(PyTuple_Pack(2, PyTuple_GET_ITEM(item, 1), PyTuple_GET_ITEM(item, 0)))
                        .release());
  }
  capi::sort_list(ranked.get(), nullptr, true);
  ref kept = capi::head(ranked.get(), limit);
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

const capi::function_def top_symbols_by_size_def{"top_symbols_by_size", nullptr,
                                                   ranking_params, 2, top_symbols_by_size_impl};
const capi::function_def top_object_archive_contributors_def{
    "top_object_archive_contributors", nullptr, ranking_params, 2,
    top_object_archive_contributors_impl};
const capi::function_def compute_flash_ram_attribution_def{
    "compute_flash_ram_attribution", nullptr, model_params, 1,
    compute_flash_ram_attribution_impl};
const capi::function_def compute_initialized_ram_cost_def{
    "compute_initialized_ram_cost", nullptr, model_params, 1, compute_initialized_ram_cost_impl};
const capi::function_def is_initialized_ram_section_def{
    "_is_initialized_ram_section", nullptr, section_params, 1, is_initialized_ram_section_impl};
const capi::function_def identifier_tokens_def{"_identifier_tokens", nullptr, value_params, 1,
                                                 identifier_tokens_impl};

template <std::size_t N>
void bind_token_set(PyObject* module, const char* attr, const std::string_view (&members)[N]) {
  ref items = check(PyList_New(0));
  for (std::string_view m : members) {
    ref s = check(PyUnicode_InternFromString(m.data()));  // the tables hold C literals
    check(PyList_Append(items.get(), s.get()));
  }
  ref set = check(PyFrozenSet_New(items.get()));
  capi::bind(module, attr, set.get());
}

// The standard library's re.split, as far as a cheap look can tell; the
// native tokeniser stands in only for that function.
bool is_standard_re_split(PyObject* split) {
  static const capi::name n_module{"__module__"};
  static const capi::name n_qualname{"__qualname__"};
  if (!PyFunction_Check(split)) return false;
  ref module_name = capi::getattr(split, n_module);
  ref qualname = capi::getattr(split, n_qualname);
  return PyUnicode_Check(module_name.get()) && PyUnicode_Check(qualname.get()) &&
         PyUnicode_CompareWithASCIIString(module_name.get(), "re") == 0 &&
         PyUnicode_CompareWithASCIIString(qualname.get(), "split") == 0;
}

// Keeps the objects the fast paths compare the namespace against.
void remember_originals(PyObject* module) {
  PyObject* globals = PyModule_GetDict(module);  // borrowed
  if (globals == nullptr) capi::fail();
  if (cached.originals.is_initialized_ram_section != nullptr) return;  // one module per process
  ref predicate = global(globals, cached.n_is_initialized_ram_section);
  ref tokeniser = global(globals, cached.n_identifier_tokens);
  ref uninitialized = global(globals, cached.n_UNINITIALIZED_TOKENS);
  ref initialized = global(globals, cached.n_INITIALIZED_TOKENS);
  ref ram_region = global(globals, cached.n_RAM_REGION_TOKENS);
  ref re = global(globals, cached.n_re);
  ref split = capi::getattr(re.get(), cached.n_split);
  ref split_code;
  ref split_defaults;
  ref split_kwdefaults;
  ref compile;
  if (is_standard_re_split(split.get())) {
    split_code = ref::borrow(PyFunction_GET_CODE(split.get()));
    split_defaults = ref::borrow(PyFunction_GET_DEFAULTS(split.get()));
    split_kwdefaults = ref::borrow(PyFunction_GET_KW_DEFAULTS(split.get()));
    compile = ref::borrow(capi::dict_item(PyFunction_GET_GLOBALS(split.get()), cached.n_compile.get()));
  }
  if (!compile) split.reset();  // no native tokeniser without all of them
  load_time_objects o;
  o.is_initialized_ram_section = predicate.release();
  o.identifier_tokens = tokeniser.release();
  o.uninitialized_tokens = uninitialized.release();
  o.initialized_data_tokens = initialized.release();
  o.ram_region_tokens = ram_region.release();
  o.re_split = split.release();
  if (o.re_split != nullptr) {
    o.re_split_code = split_code.release();
    o.re_split_defaults = split_defaults.release();
    o.re_split_kwdefaults = split_kwdefaults.release();
    o.re_compile = compile.release();
  }
  cached.originals = o;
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
  ref dataclass = global(globals, cached.n_dataclass);
  ref record = capi::call_kw(dataclass.get(), kw_slots, cls.get(), Py_True);
  capi::bind(module, type_name, record.get());
}

void exec_module(PyObject* module) {
  capi::import_as(module, "re", "re");
  capi::import_from(module, "dataclasses", {"dataclass"});
  capi::import_from(module, "quellmark.domain",
                    {"MemoryRegionCategory", "SectionPlacement", "SymbolEntry"});
  capi::import_from(module, "quellmark.toolchains.base", {"NormalizedBuildModel"});

  bind_token_set(module, "_INITIALIZED_RAM_DATA_HINT_TOKENS", initialized_data_members);
  bind_token_set(module, "_UNINITIALIZED_SECTION_HINT_TOKENS", uninitialized_members);
  bind_token_set(module, "_RAM_REGION_HINT_TOKENS", ram_region_members);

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

  remember_originals(module);
}

}  // namespace

QUELLMARK_MODULE(size_attribution, exec_module)
