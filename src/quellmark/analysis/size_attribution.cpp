// quellmark.analysis.size_attribution: where a build's bytes go.
//
// Splits section bytes into flash, RAM and other memory by execution-region
// category, totals initialised RAM (and the flash copy it costs), and ranks the
// largest symbols and archive/object-file contributors.
//
// Every module-level name a function uses (helpers, token sets, record types,
// `re`, `MemoryRegionCategory`) is read from the module namespace on each use,
// so a host that rebinds one sees the effect on its next call.  Each step is a
// plain function over the Python protocols, with a native fast path beside it
// where the result is provably the same: exact built-in types (str, int), and
// module attributes that are still the very objects bound at load.  Host
// objects' attributes are read in the same order and number on either path.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "capi/exact.hpp"
#include "capi/function.hpp"
#include "capi/internals.hpp"
#include "capi/module.hpp"
#include "capi/ops.hpp"
#include "size_attribution/ranking.hpp"
#include "size_attribution/tokens.hpp"

namespace {

using capi::check;
using capi::global;
using capi::ref;
using namespace quellmark::size_attribution;  // the tokeniser and the native ranking

ref new_int_zero() { return check(PyLong_FromLong(0)); }

ref py_bool(bool v) { return ref::borrow(v ? Py_True : Py_False); }

// ---------------------------------------------------------------------------
// Objects bound at load.
//
// A fast path stands in for a module attribute only while the namespace still
// holds the very object bound at load; every call compares the current
// binding with these.  They are strong references, so an address can never
// be reused by another object.  (A module lives in one interpreter only.)

// ItemSize as made at load (all strong references but the slot function).
struct item_size_type {
  PyObject* type = nullptr;
  initproc init_slot = nullptr;
  PyObject* init = nullptr;       // the __init__ that dataclass generated
  PyObject* init_code = nullptr;  // and its code
};

struct load_time_objects {
  item_size_type item_size;  // type stays nullptr unless the class is as expected
  PyObject* is_initialized_ram_section = nullptr;
  PyObject* identifier_tokens = nullptr;
  // The standard re.split and what its behaviour rests on (all nullptr unless
  // re.split was the standard function at load; kwdefaults is nullptr there).
  PyObject* re_split = nullptr;
  PyObject* re_split_code = nullptr;
  PyObject* re_split_defaults = nullptr;
  PyObject* re_split_kwdefaults = nullptr;
  PyObject* re_compile = nullptr;  // the `_compile` that re.split calls
  // The version of re's namespace when `_compile` was last seen unchanged in
  // it (0: not known); while the namespace keeps it, `_compile` is the same.
  std::uint64_t re_namespace_version = 0;
  PyObject* uninitialized_tokens = nullptr;
  PyObject* initialized_data_tokens = nullptr;
  PyObject* ram_region_tokens = nullptr;
};
// What this module caches (see capi/module.hpp): interned names and texts,
// and the objects bound at load.
struct cache {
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

  // Further names.
  const capi::name n_compile{"_compile"};
  const capi::kwnames<2> kw_item_size{"name", "size"};

  // The objects bound at load that the fast paths compare against.
  load_time_objects originals;
};
cache cached;

// ---------------------------------------------------------------------------
// Native work on exact built-ins: none of it can run host code or fail.

// A running total that starts at int 0 and grows by `op` (the interpreter's
// + or +=).  While every addend is an exact int and the sum fits in 64 bits,
// int + int is plain integer addition, so the total stays a C integer; from
// the first other addend on, it is the Python object and the operator.
class running_total {
 public:
  void add(PyObject* x, binaryfunc op) {
    if (!object_) {
      long long sum = 0;
      if (const auto v = capi::small_int(x); v && !__builtin_add_overflow(value_, *v, &sum)) {
        value_ = sum;
        return;
      }
    }
    if (!object_) object_ = check(PyLong_FromLongLong(value_));
    ref next = check(op(object_.get(), x));
    object_ = std::move(next);
  }
  bool native() const { return !object_; }
  long long native_value() const { return value_; }
  ref value() const { return object_ ? object_.copy() : check(PyLong_FromLongLong(value_)); }

 private:
  long long value_ = 0;
  ref object_;
};

// bool(obj), without a call for the common exact types.
bool truth(PyObject* obj) {
  if (obj == Py_None || obj == Py_False) return false;
  if (obj == Py_True) return true;
  if (PyUnicode_CheckExact(obj)) return PyUnicode_GET_LENGTH(obj) != 0;
  return capi::truth(obj);
}

// ---------------------------------------------------------------------------
// Lower-cased text and its identifier tokens

// `value.lower()`.  For an exact ASCII str that is plain ASCII folding, so the
// source string is kept and folded when read; the lower-cased object is made
// only when something needs it (exact str's lower() has no side effects).
class lowered_text {
 public:
  static lowered_text of(PyObject* value) {
    lowered_text t;
    if (PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value)) {
      t.ascii_source_ = ref::borrow(value);
    } else {
      t.value_ = capi::call_method(value, cached.n_lower);
    }
    return t;
  }
  // A text used as it is, without lower-casing.
  static lowered_text as_is(PyObject* value) {
    lowered_text t;
    t.value_ = ref::borrow(value);
    return t;
  }
  // `self.lower()`, as the tokeniser applies it once more.
  lowered_text again() const {
    if (ascii_source_) {  // ASCII folding is idempotent
      lowered_text t;
      t.ascii_source_ = ascii_source_.copy();
      return t;
    }
    return of(value_.get());
  }
  PyObject* object() {
    if (!value_) value_ = capi::call_method(ascii_source_.get(), cached.n_lower);
    return value_.get();
  }
  // Whether the text is an exact str, which the native helpers can read.
  bool readable() const { return ascii_source_ || PyUnicode_CheckExact(value_.get()); }
  // Whether the text is an exact ASCII str folded on reading; lower-casing it
  // again gives the very same bytes.
  bool folded_ascii() const { return static_cast<bool>(ascii_source_); }
  void read_into(byte_text& out) const {
    if (ascii_source_) {
      out.assign(ascii_source_.get(), true);
    } else {
      out.assign(value_.get(), false);
    }
  }

 private:
  ref ascii_source_;
  ref value_;
};

// What `_identifier_tokens(text)` gave: a native scan while the tokeniser and
// re.split are the originals and the text is an exact str, otherwise the
// object that came back.  The scan's set is made only if a caller needs it.
class token_result {
 public:
  static token_result scanned(const lowered_text& text) {
    token_result r;
    text.read_into(r.text_);
    r.summary_ = summarise(r.text_.view());
    r.native_ = true;
    return r;
  }
  static token_result returned(ref object) {
    token_result r;
    r.object_ = std::move(object);
    return r;
  }
  token_result(token_result&& other) noexcept = default;

  bool native() const { return native_; }
  const token_summary& summary() const { return summary_; }
  std::string_view text() const { return text_.view(); }  // the scanned text, when native
  PyObject* object() {
    if (!object_) object_ = token_set(text_.view());
    return object_.get();
  }

 private:
  token_result() = default;
  bool native_ = false;
  byte_text text_;
  token_summary summary_;
  ref object_;
};

// module.<attr>.  For an exact module object that is the lookup in its
// namespace: the generic lookup first searches the module type and object,
// which are immutable and hold no such name.  A missing name takes the
// generic path (module __getattr__, the AttributeError).
ref module_attribute(PyObject* module, const capi::name& attr) {
  if (PyModule_CheckExact(module)) {
    PyObject* dict = PyModule_GetDict(module);  // borrowed, never NULL for a module
    if (PyObject* value = capi::dict_item(dict, attr.get())) return ref::borrow(value);
  }
  return capi::getattr(module, attr);
}

// Whether `split` is the standard re.split, still doing what it did at load:
// the same function with the same code, defaults and keyword defaults, and
// the same `_compile` in its module.  (A finite set of checks: whatever else
// a host changes inside the re module is not looked at.)
bool is_original_split(PyObject* split) {
  load_time_objects& o = cached.originals;
  if (split != o.re_split || o.re_split == nullptr) return false;
  if (PyFunction_GET_CODE(split) != o.re_split_code ||
      PyFunction_GET_DEFAULTS(split) != o.re_split_defaults ||
      PyFunction_GET_KW_DEFAULTS(split) != o.re_split_kwdefaults) {
    return false;
  }
  PyObject* re_namespace = PyFunction_GET_GLOBALS(split);
  const std::uint64_t version = capi::internals::dict_version(re_namespace);
  if (version != 0 && version == o.re_namespace_version) return true;
  // The re module's own dict (str keys only): the lookup runs no host code.
  PyObject* compile = capi::dict_item(re_namespace, cached.n_compile.get());
  if (compile == nullptr || compile != o.re_compile) return false;
  o.re_namespace_version = version;
  return true;
}

// The tokeniser after its lower-casing: `re.split` from the namespace, then
// the non-empty pieces as a set.
token_result split_into_tokens(PyObject* globals, lowered_text& text) {
  ref re = global(globals, cached.n_re);
  ref split = module_attribute(re.get(), cached.n_split);
  // Whatever object `re` is, calling the standard re.split with this pattern
  // cuts an exact str exactly at the runs of characters other than a-z, 0-9.
  if (text.readable() && is_original_split(split.get())) return token_result::scanned(text);
  ref pieces = capi::call(split.get(), cached.s_separator_pattern.get(), text.object());
  ref tokens = check(PySet_New(nullptr));
  capi::for_each(pieces.get(), [&](PyObject* piece) {
    if (capi::truth(piece)) check(PySet_Add(tokens.get(), piece));
  });
  return token_result::returned(std::move(tokens));
}

// ---------------------------------------------------------------------------
// _identifier_tokens(value)

ref identifier_tokens_impl(PyObject* globals, PyObject* const* args) {
  lowered_text text = lowered_text::of(args[0]);
  token_result tokens = split_into_tokens(globals, text);
  return ref::borrow(tokens.object());
}

// `_identifier_tokens(value)` with the tokeniser as currently bound in the
// namespace.  The module's own tokeniser runs in place: the same lookups in
// the same order, without the call.
token_result tokens_via_namespace(PyObject* globals, lowered_text& value) {
  PyObject* current = capi::global_borrowed(globals, cached.n_identifier_tokens);
  if (current == cached.originals.identifier_tokens) {
    lowered_text lowered = value.again();
    return split_into_tokens(globals, lowered);
  }
  ref fn = ref::borrow(current);
  return token_result::returned(capi::call(fn.get(), value.object()));
}

// tokens & <token set in the namespace>, tested for being non-empty.
bool shares_token(PyObject* globals, token_result& tokens, const capi::name& set_name,
                  PyObject* original_set, bool token_summary::*answer) {
  PyObject* current = capi::global_borrowed(globals, set_name);
  // The original frozenset holds exactly the members the summary tests for.
  if (tokens.native() && current == original_set) return tokens.summary().*answer;
  ref set = ref::borrow(current);
  ref common = check(PyNumber_And(tokens.object(), set.get()));
  return capi::truth(common.get());
}

// ---------------------------------------------------------------------------
// _is_initialized_ram_section(section)
//
// Each attribute is read at most once, when the first step that needs it runs.

// size <= 0
bool at_most_zero(PyObject* size) {
  if (PyLong_CheckExact(size)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(size, &overflow);  // cannot fail for an int
    return overflow != 0 ? overflow < 0 : v <= 0;
  }
  ref zero = new_int_zero();
  return capi::compare(size, zero.get(), Py_LE);
}

// a != b
bool not_equal(PyObject* a, PyObject* b) {
  if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return !capi::text_equal(a, b);
  return capi::compare(a, b, Py_NE);
}

// "init_array" in name or "fini_array" in name.  `name_tokens` may hold the
// name's bytes already: the scan of an ASCII name is the name lower-cased.
bool names_an_init_or_fini_array(lowered_text& name, const token_result& name_tokens) {
  auto search = [](std::string_view v) {
    return v.find("init_array") != v.npos || v.find("fini_array") != v.npos;
  };
  if (name.folded_ascii() && name_tokens.native()) return search(name_tokens.text());
  if (name.readable()) {
    byte_text text;
    name.read_into(text);
    return search(text.view());
  }
  return check(PySequence_Contains(name.object(), cached.s_init_array.get())) ||
         check(PySequence_Contains(name.object(), cached.s_fini_array.get()));
}

bool is_initialized_ram_section(PyObject* globals, PyObject* section) {
  {
    ref size = capi::getattr(section, cached.n_size);
    if (at_most_zero(size.get())) return false;
  }

  ref raw_name = capi::getattr(section, cached.n_name);
  lowered_text name = lowered_text::of(raw_name.get());
  token_result name_tokens = tokens_via_namespace(globals, name);

  if (shares_token(globals, name_tokens, cached.n_UNINITIALIZED_TOKENS, cached.originals.uninitialized_tokens,
                   &token_summary::uninitialized)) {
    return false;
  }

  if (names_an_init_or_fini_array(name, name_tokens)) return true;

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

  if (!shares_token(globals, name_tokens, cached.n_INITIALIZED_TOKENS,
                    cached.originals.initialized_data_tokens, &token_summary::initialized_data)) {
    return false;
  }

  if (!execution_region) execution_region = capi::getattr(section, cached.n_execution_region);
  lowered_text region_text = truth(execution_region.get())
                                 ? lowered_text::of(execution_region.get())
                                 : lowered_text::as_is(cached.s_empty.get());
  token_result region_tokens = tokens_via_namespace(globals, region_text);
  const bool any_region_token = region_tokens.native() ? region_tokens.summary().any
                                                       : capi::truth(region_tokens.object());
  if (any_region_token) {
    return shares_token(globals, region_tokens, cached.n_RAM_REGION_TOKENS, cached.originals.ram_region_tokens,
                        &token_summary::ram_region);
  }

  // No usable region name: data-like names count, unless they are read-only.
  if (name_tokens.native()) return !name_tokens.summary().rodata;
  return !check(PySequence_Contains(name_tokens.object(), cached.s_rodata.get()));
}

ref is_initialized_ram_section_impl(PyObject* globals, PyObject* const* args) {
  return py_bool(is_initialized_ram_section(globals, args[0]));
}

// ---------------------------------------------------------------------------
// compute_flash_ram_attribution(model)

enum class memory_class { flash, ram, other };

// Whether `==` on instances of this type falls through to identity: object's
// own comparison (or none at all) answers only for the very same object, and
// when both operands' types are like that, `a == b` is `a is b`.  Plain Enum
// members are such objects.
bool compares_by_identity(PyTypeObject* type) {
  return type->tp_richcompare == nullptr ||
         type->tp_richcompare == PyBaseObject_Type.tp_richcompare;
}

// Whether a type carries a valid version tag (see capi/internals.hpp).
bool has_version_tag(PyTypeObject* t) { return capi::internals::version_tag(t) != 0; }

// The six members a category is tested against, in the documented order.
const capi::name* const category_members[] = {&cached.n_FLASH, &cached.n_EXTERNAL_FLASH, &cached.n_RAM,
                                              &cached.n_TCM,   &cached.n_RETENTION,      &cached.n_EXTERNAL_RAM};
constexpr std::size_t member_count = 6;
constexpr std::size_t flash_member_count = 2;

// `cls.<member>` for the six members, read again and again during one call.
// When the metaclass uses type's own attribute lookup and a member is a plain
// class attribute (none on the metaclass, no __get__), the result depends
// only on the dicts along the two MROs.  CPython's type version tags change
// whenever one of those dicts does and are never reused; its own attribute
// cache relies on that.  So while both tags are the ones seen when a member
// was first read, reading it again gives the same object.  Anything else is
// read with getattr every time.
class member_memo {
 public:
  // Whether the remembered members still hold for cls.
  bool holds_for(PyObject* cls) const {
    if (cls != cls_.get()) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    PyTypeObject* meta = Py_TYPE(cls);
    return meta == meta_ && has_version_tag(type) &&
           capi::internals::version_tag(type) == type_tag_ && has_version_tag(meta) &&
           capi::internals::version_tag(meta) == meta_tag_ &&
           meta->tp_getattro == PyType_Type.tp_getattro;
  }

  // Member i as remembered (borrowed), if it was read and needs no __get__;
  // only meaningful while holds_for(cls).
  PyObject* known(std::size_t i) const {
    PyObject* v = values_[i].get();
    return v != nullptr && Py_TYPE(v)->tp_descr_get == nullptr ? v : nullptr;
  }

  // cls.<member i>
  ref read(PyObject* cls, std::size_t i) {
    if (holds_for(cls)) {
      if (PyObject* v = known(i)) return ref::borrow(v);
    } else {
      forget();
    }
    const capi::name& attr = *category_members[i];
    if (capi::internals::available && PyType_Check(cls) &&
        Py_TYPE(cls)->tp_getattro == PyType_Type.tp_getattro) {
      auto* type = reinterpret_cast<PyTypeObject*>(cls);
      PyTypeObject* meta = Py_TYPE(cls);
      // The two lookups type's getattro makes, in its order (no host code runs).
      if (capi::internals::type_lookup(meta, attr.get()) == nullptr) {
        PyObject* found = capi::internals::type_lookup(type, attr.get());  // borrowed
        if (found != nullptr && Py_TYPE(found)->tp_descr_get == nullptr) {
          ref value = ref::borrow(found);
          if (has_version_tag(type) && has_version_tag(meta)) {
            if (!cls_) {
              cls_ = ref::borrow(cls);
              meta_ = meta;
              type_tag_ = capi::internals::version_tag(type);
              meta_tag_ = capi::internals::version_tag(meta);
            }
            if (holds_for(cls)) values_[i] = value.copy();
          }
          return value;
        }
      }
    }
    return capi::getattr(cls, attr);
  }

 private:
  void forget() {
    cls_.reset();
    for (ref& v : values_) v.reset();
  }

  ref cls_;
  PyTypeObject* meta_ = nullptr;  // type of cls_ when remembered
  unsigned int type_tag_ = 0;
  unsigned int meta_tag_ = 0;
  ref values_[member_count];
};

// Tests the category against the members of MemoryRegionCategory, reading the
// class from the namespace for every test, in the documented order.
memory_class classify_category(PyObject* globals, PyObject* category, member_memo& members) {
  for (std::size_t i = 0; i < member_count; ++i) {
    PyObject* categories = capi::global_borrowed(globals, cached.n_MemoryRegionCategory);
    // Asked at every test: host code run by an earlier one may have changed it.
    const bool category_by_identity = compares_by_identity(Py_TYPE(category));
    PyObject* known = category_by_identity && members.holds_for(categories) ? members.known(i)
                                                                            : nullptr;
    bool match;
    if (known != nullptr && compares_by_identity(Py_TYPE(known))) {
      match = category == known;  // borrowed: no host code has run since the lookups
    } else {
      ref owner = ref::borrow(categories);
      ref member = members.read(owner.get(), i);
      match = category_by_identity && compares_by_identity(Py_TYPE(member.get()))
                  ? category == member.get()
                  : capi::compare(category, member.get(), Py_EQ);
    }
    if (match) return i < flash_member_count ? memory_class::flash : memory_class::ram;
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
  member_memo members;

  ref sections = capi::getattr(model, cached.n_sections);
  capi::for_each(sections.get(), [&](PyObject* section) {
    ref region = capi::getattr(section, cached.n_execution_region);
    if (!truth(region.get())) region = ref::borrow(cached.s_empty.get());
    PyObject* found = capi::dict_item(categories.get(), region.get());
    ref category = ref::borrow(found != nullptr ? found : Py_None);

    running_total& total = [&]() -> running_total& {
      switch (classify_category(globals, category.get(), members)) {
        case memory_class::flash:
          return flash;
        case memory_class::ram:
          return ram;
        default:
          return other;
      }
    }();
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

ref compute_initialized_ram_cost_impl(PyObject* globals, PyObject* const* args) {
  running_total total;
  ref sections = capi::getattr(args[0], cached.n_sections);
  capi::for_each(sections.get(), [&](PyObject* section) {
    PyObject* current = capi::global_borrowed(globals, cached.n_is_initialized_ram_section);
    bool initialized;
    if (current == cached.originals.is_initialized_ram_section) {
      // The module's own predicate, run directly instead of through its
      // function object; it returns True or False.
      initialized = is_initialized_ram_section(globals, section);
    } else {
      ref predicate = ref::borrow(current);
      ref verdict = capi::call(predicate.get(), section);
      initialized = capi::truth(verdict.get());
    }
    if (initialized) {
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

// Builds `record(name=..., size=...)` for one call, `record` being whatever
// the namespace holds.  While it is ItemSize as made at load and still
// behaves as made, the record is built natively: type's own __call__ runs
// object.__new__ (which only allocates: the class has slots and no instance
// dict) and the generated __init__, whose code does `self.name = name;
// self.size = size` and returns None -- the same two stores are made here.
// Not while a trace or profile hook, or a sys.monitoring tool, would see that
// __init__ run (checked for every record: host code run in between may have
// set one).
class item_size_maker {
 public:
  item_size_maker() : thread_(PyThreadState_Get()) {}

  ref operator()(PyObject* record, PyObject* name, PyObject* size) {
    if (builds_like_item_size(record)) {
      auto* type = reinterpret_cast<PyTypeObject*>(record);
      ref item = check(type->tp_alloc(type, 0));
      check(PyObject_SetAttr(item.get(), cached.n_name.get(), name));
      check(PyObject_SetAttr(item.get(), cached.n_size.get(), size));
      return item;
    }
    return capi::call_kw(record, cached.kw_item_size, name, size);
  }

 private:
  bool builds_like_item_size(PyObject* record) {
    const item_size_type& o = cached.originals.item_size;
    if (record != o.type || Py_TYPE(record) != &PyType_Type) return false;
    if (PyFunction_GET_CODE(o.init) != o.init_code) return false;
    if (capi::internals::observed(thread_, o.init_code)) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(record);
    // The slots, the abstract flag and the __init__ found depend only on the
    // dicts along the MRO: unchanged while the version tag is.
    if (verified_tag_ != 0 && capi::internals::version_tag(type) == verified_tag_) {
      return true;
    }
    static const capi::name n_init{"__init__"};
    if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_init != o.init_slot ||
        PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT) ||
        capi::internals::type_lookup(type, n_init.get()) != o.init) {  // no host code runs
      return false;
    }
    verified_tag_ = capi::internals::version_tag(type);
    return true;
  }

  PyThreadState* thread_;  // the call runs on this thread throughout
  unsigned int verified_tag_ = 0;
};

// ItemSize(name=name, size=size), the record type read from the namespace.
ref make_item_size(PyObject* globals, item_size_maker& make, PyObject* name, PyObject* size) {
  ref record = global(globals, cached.n_ItemSize);
  return make(record.get(), name, size);
}

// result.append(ItemSize(name=symbol.name, size=symbol.size)): the record type
// first, then the symbol's name and size, read afresh.
void append_symbol_item(PyObject* globals, item_size_maker& make, PyObject* result,
                        PyObject* symbol) {
  ref record = global(globals, cached.n_ItemSize);
  ref name = capi::getattr(symbol, cached.n_name);
  ref size = capi::getattr(symbol, cached.n_size);
  ref item = make(record.get(), name.get(), size.get());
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
  item_size_maker make;
  // Ranked order visits the symbols at random places in memory; fetching a
  // few ahead hides much of the wait (an object's attribute values too,
  // where the interpreter's layout tells where they are).
  constexpr std::size_t ahead = 4;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    if (i + 2 * ahead < ranked.size()) {
      const rank_entry& e = ranked[i + 2 * ahead];
      __builtin_prefetch(e.item);
      __builtin_prefetch(reinterpret_cast<const char*>(e.item) - 32);
      __builtin_prefetch(e.name);
      __builtin_prefetch(e.size_object);
    }
    if (i + ahead < ranked.size()) {
      if (const void* values = capi::internals::managed_values_hint(ranked[i + ahead].item)) {
        __builtin_prefetch(values);
      }
    }
    append_symbol_item(globals, make, result.get(), ranked[i].item);
  }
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
  item_size_maker make;
  capi::for_each(kept.get(), [&](PyObject* symbol) {
    append_symbol_item(globals, make, result.get(), symbol);
  });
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
    item_size_maker make;
    for (Py_ssize_t i = 0; i < keep; ++i) {
      const contributor& c = list_[static_cast<std::size_t>(entries[i].position)];
      ref total = c.total.value();
      ref item = make_item_size(globals, make, c.name.get(), total.get());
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
  item_size_maker make;
  capi::for_each(kept.get(), [&](PyObject* pair) {
    ref item =
        make_item_size(globals, make, PyTuple_GET_ITEM(pair, 1), PyTuple_GET_ITEM(pair, 0));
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

// Whether `code` does exactly what `def __init__(self, name, size):
// self.name = name; self.size = size` does: the same instructions, names,
// constants and parameters.  (A host whose `dataclass` makes a different
// __init__ keeps the general path.)
bool is_plain_item_size_init(PyObject* code) {
  static const char* const source =
      "def __init__(self, name, size):\n    self.name = name\n    self.size = size\n";
  static const capi::name n_code{"__code__"};
  static const capi::name n_flags{"co_flags"};
  static const capi::name attrs[] = {
      capi::name{"co_code"},     capi::name{"co_names"},          capi::name{"co_varnames"},
      capi::name{"co_consts"},   capi::name{"co_argcount"},       capi::name{"co_posonlyargcount"},
      capi::name{"co_kwonlyargcount"}, capi::name{"co_freevars"}, capi::name{"co_cellvars"}};
  ref ns = check(PyDict_New());
  ref run = check(PyRun_String(source, Py_file_input, ns.get(), ns.get()));
  PyObject* plain = PyDict_GetItemString(ns.get(), "__init__");  // borrowed
  if (plain == nullptr) return false;
  ref plain_code = capi::getattr(plain, n_code);
  for (const capi::name& a : attrs) {
    ref mine = capi::getattr(code, a);
    ref theirs = capi::getattr(plain_code.get(), a);
    if (check(PyObject_RichCompareBool(mine.get(), theirs.get(), Py_EQ)) == 0) return false;
  }
  ref flags = capi::getattr(code, n_flags);
  const long f = PyLong_AsLong(flags.get());
  if (f == -1 && PyErr_Occurred()) capi::fail();
  return (f & (CO_VARARGS | CO_VARKEYWORDS)) == 0;
}

// ItemSize as the fast construction expects it: a plain class of type `type`
// with object.__new__, no instance dict, and a Python __init__ that only
// stores its two arguments.
item_size_type item_size_as_made(PyObject* globals) {
  static const capi::name n_init{"__init__"};
  item_size_type out;
  ref record = global(globals, cached.n_ItemSize);
  if (!capi::internals::available || Py_TYPE(record.get()) != &PyType_Type) return out;
  auto* type = reinterpret_cast<PyTypeObject*>(record.get());
  ref init = ref::borrow(capi::internals::type_lookup(type, n_init.get()));
  if (type->tp_new != PyBaseObject_Type.tp_new || type->tp_dictoffset != 0 ||
      PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) || !init || !PyFunction_Check(init.get()) ||
      !is_plain_item_size_init(PyFunction_GET_CODE(init.get()))) {
    return out;
  }
  out.init_slot = type->tp_init;
  out.init_code = ref::borrow(PyFunction_GET_CODE(init.get())).release();
  out.init = init.release();
  out.type = record.release();
  return out;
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
  o.item_size = item_size_as_made(globals);  // the last step that can fail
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
