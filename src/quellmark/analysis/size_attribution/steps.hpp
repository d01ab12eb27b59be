// The steps of size_attribution's section functions, each one Python
// operation of the general path with its native fast path behind one
// dispatch at its top.  The general paths in size_attribution.cpp read like
// the Python they implement; what makes them fast lives here.
//
// Host code can run at every attribute read of a host object, and may rebind
// any module name, so a step checks its own preconditions each time it runs:
// a name looked up at call time is compared with the object bound at load
// right where the Python looks it up, and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "capi/exact.hpp"
#include "capi/internals.hpp"
#include "capi/ops.hpp"
#include "state.hpp"
#include "tokens.hpp"

namespace quellmark::size_attribution {

using capi::check;
using capi::global;
using capi::ref;

// ---------------------------------------------------------------------------
// Totals and truth

// A running total that starts at int 0 and grows by `op` (the interpreter's
// + or +=).  While every addend is an exact int and the sum fits in 64 bits,
// int + int is plain integer addition, so the total stays a C integer.
// The one hand-over point: the input may be iterable once only, so the first
// addend the native sum cannot take turns the sum so far into the int it
// equals, and from there on every addend goes through the operator.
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
inline bool truth(PyObject* obj) {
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
inline ref module_attribute(PyObject* module, const capi::name& attr) {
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
inline bool is_original_split(PyObject* split) {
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
inline token_result split_into_tokens(PyObject* globals, lowered_text& text) {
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


// `_identifier_tokens(value)` with the tokeniser as currently bound in the
// namespace.  The module's own tokeniser runs in place: the same lookups in
// the same order, without the call.
inline token_result tokens_via_namespace(PyObject* globals, lowered_text& value) {
  PyObject* current = capi::global_borrowed(globals, cached.n_identifier_tokens);
  if (current == cached.originals.identifier_tokens) {
    lowered_text lowered = value.again();
    return split_into_tokens(globals, lowered);
  }
  ref fn = ref::borrow(current);
  return token_result::returned(capi::call(fn.get(), value.object()));
}

// One of the module's token sets: its name in the namespace, the frozenset
// bound there at load, and the summary's answer for that set.
struct hint_set {
  const capi::name& name;
  PyObject* load_time_objects::*original;
  bool token_summary::*answer;
};
inline const hint_set uninitialized_section_hints{cached.n_UNINITIALIZED_TOKENS,
                                                   &load_time_objects::uninitialized_tokens,
                                                   &token_summary::uninitialized};
inline const hint_set initialized_data_hints{cached.n_INITIALIZED_TOKENS,
                                              &load_time_objects::initialized_data_tokens,
                                              &token_summary::initialized_data};
inline const hint_set ram_region_hints{cached.n_RAM_REGION_TOKENS,
                                        &load_time_objects::ram_region_tokens,
                                        &token_summary::ram_region};

// ---------------------------------------------------------------------------
// Token-set tests, and the other tests of _is_initialized_ram_section

// bool(tokens & <the set as now bound in the namespace>)
inline bool shares_token(PyObject* globals, token_result& tokens, const hint_set& hints) {
  PyObject* current = capi::global_borrowed(globals, hints.name);
  // The original frozenset holds exactly the members the summary tests for.
  if (tokens.native() && current == cached.originals.*hints.original) {
    return tokens.summary().*hints.answer;
  }
  ref set = ref::borrow(current);
  ref common = check(PyNumber_And(tokens.object(), set.get()));
  return capi::truth(common.get());
}

// bool(tokens)
inline bool any_token(token_result& tokens) {
  return tokens.native() ? tokens.summary().any : capi::truth(tokens.object());
}

// "rodata" in tokens
inline bool has_rodata_token(token_result& tokens) {
  if (tokens.native()) return tokens.summary().rodata;
  return check(PySequence_Contains(tokens.object(), cached.s_rodata.get())) != 0;
}

// (value or "").lower()
inline lowered_text lowered_or_empty(PyObject* value) {
  return truth(value) ? lowered_text::of(value) : lowered_text::as_is(cached.s_empty.get());
}

// size <= 0
inline bool at_most_zero(PyObject* size) {
  if (PyLong_CheckExact(size)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(size, &overflow);  // cannot fail for an int
    return overflow != 0 ? overflow < 0 : v <= 0;
  }
  ref zero = check(PyLong_FromLong(0));
  return capi::compare(size, zero.get(), Py_LE);
}

// a != b
inline bool not_equal(PyObject* a, PyObject* b) {
  if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return !capi::text_equal(a, b);
  return capi::compare(a, b, Py_NE);
}

// "init_array" in name or "fini_array" in name.  `name_tokens` may hold the
// name's bytes already: the scan of an ASCII name is the name lower-cased.
inline bool names_an_init_or_fini_array(lowered_text& name, const token_result& name_tokens) {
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

// ---------------------------------------------------------------------------
// Memory-region categories

enum class memory_class { flash, ram, other };

// Whether `==` on instances of this type falls through to identity: object's
// own comparison (or none at all) answers only for the very same object, and
// when both operands' types are like that, `a == b` is `a is b`.  Plain Enum
// members are such objects.
inline bool compares_by_identity(PyTypeObject* type) {
  return type->tp_richcompare == nullptr ||
         type->tp_richcompare == PyBaseObject_Type.tp_richcompare;
}

// Whether a type carries a valid version tag (see capi/internals.hpp).
inline bool has_version_tag(PyTypeObject* t) { return capi::internals::version_tag(t) != 0; }

// The six members a category is tested against, in the documented order.
inline const capi::name* const category_members[] = {
    &cached.n_FLASH, &cached.n_EXTERNAL_FLASH, &cached.n_RAM,
    &cached.n_TCM,   &cached.n_RETENTION,      &cached.n_EXTERNAL_RAM};
constexpr std::size_t member_count = 6;
constexpr std::size_t flash_member_count = 2;

// What matching member i says about a section: the first two are flash.
inline memory_class class_of_member(std::size_t i) {
  return i < flash_member_count ? memory_class::flash : memory_class::ram;
}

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

  // All six tests at once, while none of them can run host code: the
  // category and every remembered member compare by identity, so each `==`
  // is `is`, and nothing can rebind the class or change its members between
  // the tests.  Nothing when that does not hold (then the tests run one by
  // one, reading each member afresh).
  std::optional<memory_class> classify_by_identity(PyObject* cls, PyObject* category) const {
    if (!compares_by_identity(Py_TYPE(category)) || !holds_for(cls)) return std::nullopt;
    for (std::size_t i = 0; i < member_count; ++i) {
      PyObject* member = known(i);
      if (member == nullptr || !compares_by_identity(Py_TYPE(member))) return std::nullopt;
      if (category == member) return class_of_member(i);
    }
    return memory_class::other;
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

// `category == member` as a condition, where member is one of the six.
inline bool is_category(PyObject* category, PyObject* member) {
  if (compares_by_identity(Py_TYPE(category)) && compares_by_identity(Py_TYPE(member))) {
    return category == member;
  }
  return capi::compare(category, member, Py_EQ);
}

}  // namespace quellmark::size_attribution
