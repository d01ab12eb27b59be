// A bounds-checked, read-only view over the bytes of one input file.
//
// Every read names its offset and length; both are checked against the size
// of the view with overflow-safe arithmetic before a byte is touched.  A read
// that does not fit throws `read_error`, which the module turns into the one
// exception type the readers raise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace readers {

// What is wrong with the input, and where (a byte offset or a line number).
struct read_error {
  std::string problem;
  std::uint64_t offset = 0;
  bool has_offset = false;
  std::uint64_t line = 0;  // 1-based; 0 when the reader counts no lines
};

[[noreturn]] inline void fail(std::string problem) { throw read_error{std::move(problem), 0, false, 0}; }
[[noreturn]] inline void fail_at(std::uint64_t offset, std::string problem) {
  throw read_error{std::move(problem), offset, true, 0};
}
[[noreturn]] inline void fail_line(std::uint64_t line, std::string problem) {
  throw read_error{std::move(problem), 0, false, line};
}

// a + b, or false when it overflows.
inline bool add_ok(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
  return !__builtin_add_overflow(a, b, &out);
}
// a * b, or false when it overflows.
inline bool mul_ok(std::uint64_t a, std::uint64_t b, std::uint64_t& out) noexcept {
  return !__builtin_mul_overflow(a, b, &out);
}

std::string hex(std::uint64_t value);

class byte_view {
 public:
  byte_view() noexcept = default;
  byte_view(const unsigned char* data, std::uint64_t size) noexcept : data_(data), size_(size) {}

  std::uint64_t size() const noexcept { return size_; }
  const unsigned char* data() const noexcept { return data_; }

  // True when [offset, offset + length) lies inside the view.
  bool fits(std::uint64_t offset, std::uint64_t length) const noexcept {
    std::uint64_t end;
    return add_ok(offset, length, end) && end <= size_;
  }

  // The sub-view [offset, offset + length); `what` names it in the error.
  byte_view sub(std::uint64_t offset, std::uint64_t length, const char* what) const {
    if (!fits(offset, length)) {
      fail_at(offset, std::string(what) + " (offset " + hex(offset) + ", " + std::to_string(length) +
                          " bytes) runs past the end of the file (" + std::to_string(size_) + " bytes)");
    }
    return byte_view(data_ + offset, length);
  }

  // Fixed-width unsigned integers in the chosen byte order.  The caller has
  // checked the range (usually by taking a sub-view first); these check again
  // so that no path can read outside.
  template <class T>
  T get(std::uint64_t offset, bool big_endian) const {
    if (!fits(offset, sizeof(T))) fail_at(offset, "read past the end of the data");
    T value;
    std::memcpy(&value, data_ + offset, sizeof(T));
    if (big_endian != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)) value = swap(value);
    return value;
  }

  // The NUL-terminated string starting at `offset`, which must end inside the view.
  bool cstring(std::uint64_t offset, std::string_view& out) const noexcept {
    if (offset >= size_) return false;
    const void* nul = std::memchr(data_ + offset, 0, size_ - offset);
    if (nul == nullptr) return false;
    out = std::string_view(reinterpret_cast<const char*>(data_ + offset),
                           static_cast<const unsigned char*>(nul) - (data_ + offset));
    return true;
  }

 private:
  static std::uint8_t swap(std::uint8_t v) noexcept { return v; }
  static std::uint16_t swap(std::uint16_t v) noexcept { return __builtin_bswap16(v); }
  static std::uint32_t swap(std::uint32_t v) noexcept { return __builtin_bswap32(v); }
  static std::uint64_t swap(std::uint64_t v) noexcept { return __builtin_bswap64(v); }

  const unsigned char* data_ = nullptr;
  std::uint64_t size_ = 0;
};

inline std::string hex(std::uint64_t value) {
  static const char digits[] = "0123456789abcdef";
  char buffer[19];
  char* p = buffer + sizeof buffer;
  do {
    *--p = digits[value & 0xf];
    value >>= 4;
  } while (value != 0);
  *--p = 'x';
  *--p = '0';
  return std::string(p, buffer + sizeof buffer);
}

}  // namespace readers
