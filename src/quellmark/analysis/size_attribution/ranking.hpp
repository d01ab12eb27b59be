// The native ranking of size_attribution: (size, name) keys that are an
// exact int and an exact str, largest first, ties in input order.  Used by
// size_attribution.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "capi/exact.hpp"

namespace quellmark::size_attribution {

using capi::check;
using capi::ref;

// Frees a vector's elements and storage now rather than at the end of the call.
template <class T>
inline void release(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

// A native ranking entry.  `prefix` holds the name's first 16 code points,
// big-endian and zero-padded, when the name is stored one byte per code point;
// between two such names a greater prefix means the greater name, and only
// equal prefixes need the names themselves (which are scattered in memory).
struct rank_entry {
  long long size;
  std::uint64_t prefix[2];
  PyObject* name;  // exact str
  PyObject* item;  // what is ranked, or nullptr
  PyObject* size_object;  // the size as read, or nullptr
  Py_ssize_t position;
  bool has_prefix;
};

inline rank_entry make_rank_entry(long long size, PyObject* name, PyObject* item,
                                  Py_ssize_t position, PyObject* size_object = nullptr) {
  rank_entry e{size, {0, 0}, name, item, size_object, position, false};
  if (PyUnicode_KIND(name) == PyUnicode_1BYTE_KIND) {
    const auto* data = PyUnicode_1BYTE_DATA(name);
    const Py_ssize_t n = std::min<Py_ssize_t>(PyUnicode_GET_LENGTH(name), 16);
    for (Py_ssize_t i = 0; i < 16; ++i) {
      std::uint64_t& word = e.prefix[i / 8];
      word = (word << 8) | (i < n ? data[i] : 0u);
    }
    e.has_prefix = true;
  }
  return e;
}

// Larger size first, then the greater name; equal keys keep their input order.
inline bool ranks_before(const rank_entry& a, const rank_entry& b) {
  if (a.size != b.size) return a.size > b.size;
  if (a.has_prefix && b.has_prefix) {
    if (a.prefix[0] != b.prefix[0]) return a.prefix[0] > b.prefix[0];
    if (a.prefix[1] != b.prefix[1]) return a.prefix[1] > b.prefix[1];
  }
  const int c = capi::text_order(a.name, b.name);
  if (c != 0) return c > 0;
  return a.position < b.position;
}

// The whole ranking: a stable radix sort on the size, largest first (only
// over the bytes in which sizes differ), then names within equal sizes.
inline void rank_all(std::vector<rank_entry>& entries) {
  const std::size_t n = entries.size();
  // Unsigned keys in ascending order for descending sizes.
  auto key = [](const rank_entry& e) {
    return ~(static_cast<std::uint64_t>(e.size) ^ (std::uint64_t{1} << 63));
  };
  std::vector<std::array<std::size_t, 256>> counts(8);
  for (const rank_entry& e : entries) {
    const std::uint64_t k = key(e);
    for (int d = 0; d < 8; ++d) ++counts[d][(k >> (8 * d)) & 0xff];
  }
  std::vector<rank_entry> spare(n);
  rank_entry* from = entries.data();
  rank_entry* to = spare.data();
  for (int d = 0; d < 8; ++d) {
    std::array<std::size_t, 256>& c = counts[d];
    if (std::find(c.begin(), c.end(), n) != c.end()) continue;  // one digit value: no reordering
    std::size_t offset = 0;
    for (std::size_t& slot : c) offset += std::exchange(slot, offset);
    for (std::size_t i = 0; i < n; ++i) to[c[(key(from[i]) >> (8 * d)) & 0xff]++] = from[i];
    std::swap(from, to);
  }
  if (from != entries.data()) entries.swap(spare);

  // Equal sizes are now adjacent and in input order.  Their names decide,
  // so the names of the next few runs are fetched while one is sorted.
  std::size_t fetched = 0;
  for (std::size_t a = 0; a < n;) {
    std::size_t b = a + 1;
    while (b < n && entries[b].size == entries[a].size) ++b;
    for (const std::size_t until = std::min(n, b + 64); fetched < until; ++fetched) {
      __builtin_prefetch(entries[fetched].name);
    }
    if (b - a > 1) std::sort(entries.begin() + a, entries.begin() + b, ranks_before);
    a = b;
  }
}

// Puts the first `keep` entries of the ranking, in order, at the front.
inline void rank_front(std::vector<rank_entry>& entries, Py_ssize_t keep) {
  const auto n = static_cast<Py_ssize_t>(entries.size());
  if (keep <= 0) return;
  if (keep < n / 16) {
    std::partial_sort(entries.begin(), entries.begin() + keep, entries.end(), ranks_before);
  } else {
    rank_all(entries);
  }
}

// The best `k` entries offered, kept as a heap whose front ranks last.
class best_entries {
 public:
  explicit best_entries(std::size_t k) : k_(k) { heap_.reserve(k); }

  void offer(long long size, PyObject* name, PyObject* item, Py_ssize_t position,
             PyObject* size_object) {
    if (k_ == 0) return;
    if (heap_.size() == k_) {
      // A later entry ranks before the last kept one only with a size at
      // least as large; most are turned away here, without their names.
      if (size < heap_.front().size) return;
      const rank_entry e = make_rank_entry(size, name, item, position, size_object);
      if (!ranks_before(e, heap_.front())) return;
      std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
      heap_.back() = e;
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
      return;
    }
    heap_.push_back(make_rank_entry(size, name, item, position, size_object));
    if (heap_.size() == k_) std::make_heap(heap_.begin(), heap_.end(), ranks_before);
  }

  // The kept entries in ranked order.
  std::vector<rank_entry> ranked() && {
    if (heap_.size() == k_) {
      std::sort_heap(heap_.begin(), heap_.end(), ranks_before);
    } else {
      std::sort(heap_.begin(), heap_.end(), ranks_before);
    }
    return std::move(heap_);
  }

 private:
  std::size_t k_;
  std::vector<rank_entry> heap_;
};

}  // namespace quellmark::size_attribution
