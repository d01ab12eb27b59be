// A native text buffer that becomes one str at the end.
//
// Renderers that would otherwise create one str per line (or per field) and
// join them write the pieces here instead.  The text is written straight into
// a private str object that grows in place and is trimmed at the end, so the
// result is not copied again.  The character class is tracked the way
// str.join tracks it (the maximum of the pieces' PyUnicode_MAX_CHAR_VALUE), so
// the result has exactly the representation a join of the same pieces has.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "capi/ref.hpp"

namespace capi {

// Copies n code units from text of kind `from` to text of kind `to` (never narrower).
inline void copy_units(int from, const void* src, int to, void* dst, Py_ssize_t n) {
  if (n <= 0) return;
  if (from == to) {
    std::memcpy(dst, src, static_cast<std::size_t>(n) * static_cast<std::size_t>(to));
    return;
  }
  auto widen = [n](const auto* in, auto* out) { std::copy(in, in + n, out); };
  const auto* in1 = static_cast<const Py_UCS1*>(src);
  if (from == PyUnicode_1BYTE_KIND && to == PyUnicode_2BYTE_KIND) {
    widen(in1, static_cast<Py_UCS2*>(dst));
  } else if (from == PyUnicode_1BYTE_KIND) {
    widen(in1, static_cast<Py_UCS4*>(dst));
  } else {
    widen(static_cast<const Py_UCS2*>(src), static_cast<Py_UCS4*>(dst));
  }
}

// The text of format(v, ".<precision>f") for a float v: fixed point, correctly
// rounded from the exact binary value (ties to even), as Python's own
// formatting does; NaN has no sign there.  Needs a buffer of 400 characters.
inline std::string_view fixed_text(double v, int precision, char (&buffer)[400]) {
  if (std::isnan(v)) return "nan";
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed,
                                 precision).ptr;
  return std::string_view(buffer, static_cast<std::size_t>(end - buffer));
}

class text_builder {
 public:
  // Room for about `chars` more characters.  Only a hint: reserving more than
  // is used costs little (memory that is never written is never touched), and
  // it saves moving a large text while it grows.
  void reserve(Py_ssize_t chars) {
    if (chars <= 0 || chars > PY_SSIZE_T_MAX / 8 - length_) return;
    if (!text_) {
      hint_ = std::max(hint_, chars);
    } else if (length_ + chars > capacity_) {
      // A hint that cannot be met is dropped: only the text itself may fail.
      PyObject* p = text_.release();
      const int rc = PyUnicode_Resize(&p, length_ + chars);
      text_ = ref::steal_nullable(p);
      if (rc < 0) {
        PyErr_Clear();
      } else {
        capacity_ = length_ + chars;
      }
      data_ = PyUnicode_DATA(text_.get());
    }
  }

  // Text known to be ASCII.
  void ascii(std::string_view text) {
    put(PyUnicode_1BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size()), 127);
  }
  void ascii(char c) { ascii(std::string_view(&c, 1)); }

  // The characters [start, end) of any str instance (its own data, as str.join uses).
  void str(PyObject* s, Py_ssize_t start, Py_ssize_t end) {
    const int kind = PyUnicode_KIND(s);
    put(kind, static_cast<const char*>(PyUnicode_DATA(s)) + start * kind, end - start,
        PyUnicode_MAX_CHAR_VALUE(s));
  }
  void str(PyObject* s) { str(s, 0, PyUnicode_GET_LENGTH(s)); }

  // format(v, ".<precision>f") of a float (precision up to 17).
  void fixed(double v, int precision) {
    char buffer[400];
    ascii(fixed_text(v, precision, buffer));
  }

  // Decimal text of an integer, as str() of an int gives it.
  void decimal(long long value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    ascii(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  Py_ssize_t length() const noexcept { return length_; }

  // The whole text as a new str; the builder is empty afterwards.
  ref finish() {
    if (!text_) return check(PyUnicode_New(0, 0));
    resize(length_);
    ref out = std::move(text_);
    *this = text_builder();
    return out;
  }

 private:
  // Appends n units of kind `kind` whose widest character class is `maxchar`.
  void put(int kind, const char* data, Py_ssize_t n, Py_UCS4 maxchar) {
    if (n <= 0) return;
    if (n > PY_SSIZE_T_MAX / 8 - length_) {
      PyErr_NoMemory();
      fail();
    }
    const Py_ssize_t needed = length_ + n;
    if (!text_ || maxchar > maxchar_) {
      remake(std::max({needed, capacity_, hint_}), std::max(maxchar, maxchar_));
    } else if (needed > capacity_) {
      resize(std::max(needed, capacity_ * 2));
    }
    copy_units(kind, data, kind_, static_cast<char*>(data_) + length_ * kind_, n);
    length_ = needed;
  }

  // A new private str of the (wider) class, holding what is written so far.
  void remake(Py_ssize_t capacity, Py_UCS4 maxchar) {
    ref wider = check(PyUnicode_New(std::max<Py_ssize_t>(capacity, 64), maxchar));
    const int kind = PyUnicode_KIND(wider.get());
    void* data = PyUnicode_DATA(wider.get());
    if (text_) copy_units(kind_, data_, kind, data, length_);
    capacity_ = PyUnicode_GET_LENGTH(wider.get());
    text_ = std::move(wider);
    maxchar_ = maxchar;
    kind_ = kind;
    data_ = data;
  }

  // Grows or trims the private str in place (nothing else refers to it).
  void resize(Py_ssize_t capacity) {
    PyObject* p = text_.release();
    const int rc = PyUnicode_Resize(&p, capacity);
    text_ = ref::steal_nullable(p);
    if (rc < 0) fail();
    capacity_ = capacity;
    data_ = PyUnicode_DATA(text_.get());
  }

  ref text_;
  void* data_ = nullptr;
  int kind_ = PyUnicode_1BYTE_KIND;
  Py_UCS4 maxchar_ = 127;
  Py_ssize_t length_ = 0;
  Py_ssize_t capacity_ = 0;
  Py_ssize_t hint_ = 0;
};

}  // namespace capi
