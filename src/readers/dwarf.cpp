// DWARF 2 to 5 (32- and 64-bit, either byte order) of a linked ELF image.
//
// What is read: the unit headers of .debug_info, each unit's first DIE (name,
// directory, ranges and the bases of its indexed forms), and every
// DW_TAG_variable at any depth whose location is one DW_OP_addr or
// DW_OP_addrx.  All other DIEs are skipped form by form.  Ranges come from the
// unit's own DW_AT_low_pc/DW_AT_high_pc or DW_AT_ranges (.debug_ranges,
// .debug_rnglists); a unit that states none takes its .debug_aranges set.
// Ranges and variables are then clipped to the image's allocated sections:
// the linker resolves references to code and data it discarded to 0 or to a
// tombstone value, which names no byte of the image.
#include "readers/dwarf.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <unordered_map>

#include "readers/elf.hpp"

namespace readers::dwarf {
namespace {

// Tags, attributes, forms and operations used here.
constexpr std::uint64_t tag_compile_unit = 0x11, tag_subprogram = 0x2e, tag_variable = 0x34, tag_partial_unit = 0x3c,
                        tag_type_unit = 0x41, tag_skeleton_unit = 0x4a;
constexpr std::uint64_t at_location = 0x02, at_name = 0x03, at_low_pc = 0x11, at_high_pc = 0x12,
                        at_comp_dir = 0x1b, at_abstract_origin = 0x31, at_specification = 0x47,
                        at_ranges = 0x55, at_linkage_name = 0x6e, at_str_offsets_base = 0x72,
                        at_addr_base = 0x73, at_rnglists_base = 0x74, at_mips_linkage_name = 0x2007,
                        at_gnu_addr_base = 0x2133;
// Unscoped with a 64-bit base, so raw numbers read from an abbreviation can be compared and
// switched on directly, including values that are not listed here.
enum form : std::uint64_t {
  f_addr = 0x01, f_block2 = 0x03, f_block4 = 0x04, f_data2 = 0x05, f_data4 = 0x06, f_data8 = 0x07,
  f_string = 0x08, f_block = 0x09, f_block1 = 0x0a, f_data1 = 0x0b, f_flag = 0x0c, f_sdata = 0x0d,
  f_strp = 0x0e, f_udata = 0x0f, f_ref_addr = 0x10, f_ref1 = 0x11, f_ref2 = 0x12, f_ref4 = 0x13,
  f_ref8 = 0x14, f_ref_udata = 0x15, f_indirect = 0x16, f_sec_offset = 0x17, f_exprloc = 0x18,
  f_flag_present = 0x19, f_strx = 0x1a, f_addrx = 0x1b, f_ref_sup4 = 0x1c, f_strp_sup = 0x1d,
  f_data16 = 0x1e, f_line_strp = 0x1f, f_ref_sig8 = 0x20, f_implicit_const = 0x21, f_loclistx = 0x22,
  f_rnglistx = 0x23, f_ref_sup8 = 0x24, f_strx1 = 0x25, f_strx2 = 0x26, f_strx3 = 0x27, f_strx4 = 0x28,
  f_addrx1 = 0x29, f_addrx2 = 0x2a, f_addrx3 = 0x2b, f_addrx4 = 0x2c,
  f_gnu_addr_index = 0x1f01, f_gnu_str_index = 0x1f02, f_gnu_ref_alt = 0x1f20, f_gnu_strp_alt = 0x1f21,
};
constexpr std::uint32_t et_rel = 1;
constexpr unsigned char op_addr = 0x03, op_addrx = 0xa1, op_gnu_addr_index = 0xfb;
constexpr std::uint64_t ut_compile = 1, ut_type = 2, ut_partial = 3, ut_skeleton = 4, ut_split_compile = 5,
                        ut_split_type = 6;

// Notes beyond this many are counted in one last note.
constexpr std::size_t max_notes = 20;
// zlib cannot expand more than about 1032 to 1: a larger claim is not a real section.
constexpr std::uint64_t max_inflate_ratio = 1032;
// Chains of DW_AT_specification / DW_AT_abstract_origin followed for a name.
constexpr int max_name_hops = 8;

// A read position in one section.
struct cursor {
  // Cursors over a unit use a view that starts at offset 0 of .debug_info and ends at the unit's
  // end. Positions are then section offsets, which is what references and error messages use.
  byte_view v;
  std::uint64_t pos = 0;
  bool be = false;

  bool done() const noexcept { return pos >= v.size(); }
  // Reads 1 to 8 bytes, including widths such as 3 that no integer type has. The range is checked
  // once, before the loop, and the position moves only after a successful read.
  std::uint64_t fixed(unsigned n) {
    if (!v.fits(pos, n)) fail_at(pos, "read past the end of the data");
    const unsigned char* p = v.data() + pos;
    std::uint64_t out = 0;
    if (be) {
      for (unsigned i = 0; i < n; ++i) out = (out << 8) | p[i];
    } else {
      for (unsigned i = n; i-- > 0;) out = (out << 8) | p[i];
    }
    pos += n;
    return out;
  }
  std::uint64_t u8() { return fixed(1); }
  // Seven bits per byte, lowest group first: 0x80 0x02 gives 0 + (2 << 7) = 256. Bits past the
  // 64th are dropped, but the bytes are still consumed, so the cursor stays in step with the data
  // after an overlong number.
  std::uint64_t uleb() {
    std::uint64_t out = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (pos >= v.size()) fail_at(pos, "LEB128 number runs past the end of the data");
      const unsigned char b = v.data()[pos++];
      if (shift < 64) out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return out;
    }
  }
  std::int64_t sleb() {
    std::uint64_t out = 0;
    unsigned shift = 0;
    unsigned char b;
    do {
      if (pos >= v.size()) fail_at(pos, "LEB128 number runs past the end of the data");
      b = v.data()[pos++];
      if (shift < 64) out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      shift += 7;
    } while (b & 0x80);
    // Bit 6 of the last byte is the sign, and it is copied into all higher bits. The single byte
    // 0x7f becomes 0x7f | (~0 << 7), which is -1. The shift test is needed because shifting by 64
    // or more is undefined.
    if (shift < 64 && (b & 0x40)) out |= ~std::uint64_t{0} << shift;
    return static_cast<std::int64_t>(out);
  }
  void skip(std::uint64_t n) {
    if (!v.fits(pos, n)) fail_at(pos, "block of " + std::to_string(n) + " bytes runs past the end of the data");
    pos += n;
  }
  std::string_view cstr() {
    // The returned view leaves out the NUL, while the position moves past it; an empty string
    // therefore still advances the cursor by one byte.
    std::string_view s;
    if (!v.cstring(pos, s)) fail_at(pos, "string has no terminating NUL");
    pos += s.size() + 1;
    return s;
  }
};

// `implicit` holds the value of DW_FORM_implicit_const, which is stored in the abbreviation and
// takes no bytes in the DIE.
struct attr_def {
  std::uint64_t at, form;
  std::int64_t implicit;
};
struct abbrev {
  std::uint64_t tag = 0;
  std::uint32_t first = 0, count = 0;  // into abbrev_table::defs
  bool known = false;
};
// One of `dense` and `sparse` is filled, never both. The attributes of all abbreviations lie in
// the one `defs` vector, and each abbreviation names its slice by index, so growth of the vector
// while reading breaks nothing.
struct abbrev_table {
  std::vector<abbrev> dense;  // by code, for the usual codes 1..n
  std::unordered_map<std::uint64_t, abbrev> sparse;
  std::vector<attr_def> defs;
  const abbrev* find(std::uint64_t code) const {
    // A gap in the dense table is an unknown code. Code 0 also ends here as unknown, because it is
    // never stored.
    if (code < dense.size()) return dense[code].known ? &dense[code] : nullptr;
    auto it = sparse.find(code);
    return it == sparse.end() ? nullptr : &it->second;
  }
};

// One attribute value as read: a number (constant, offset, index, reference)
// or a block / inline string at [pos, pos + len) of .debug_info.
struct value {
  std::uint64_t form = 0, u = 0, pos = 0, len = 0;
  bool present = false;
};

// The first group comes from the header. The bases, `abbrevs` and `index` are filled later by
// `read_unit`, so before then `index` is -1 and the table pointer is null.
struct unit_header {
  std::uint64_t offset, end, dies;  // in .debug_info: header start, unit end, first DIE
  std::uint64_t abbrev_offset;
  unsigned version, offset_size, address_size;
  std::uint64_t unit_type;
  // Bases of the indexed forms, from the unit DIE (defaults for DWARF 5 when absent).
  std::uint64_t str_offsets_base = 0, addr_base = 0, rnglists_base = 0;
  bool has_str_offsets_base = false, has_addr_base = false, has_rnglists_base = false;
  const abbrev_table* abbrevs = nullptr;
  std::int64_t index = -1;  // into info::units, -1 when it is not reported
};

struct pending_name {
  std::size_t variable;
  std::uint64_t target;  // .debug_info offset of the DIE that names it
  bool needs_name;       // false when only the unit holding the target matters
};

// The code of a subprogram whose abstract origin lies in another unit (LTO:
// the unit the link made holds the code of the units the sources made).
struct moved_code {
  std::uint64_t target;  // .debug_info offset of the origin
  std::size_t from;      // the unit it was read in
  std::vector<range> ranges;
};

// Single use: `run` moves the result out at the end. Trouble inside one unit becomes a note and
// costs that unit only, while a `read_error` from the section table or from uncompressed section
// bounds leaves `run`.
class reader {
 public:
  explicit reader(const byte_view& bytes) : bytes_(bytes) {}

  info run() {
    img_ = elf::parse_sections(bytes_);
    be_ = img_.big_endian;
    find_sections();
    allocated_ranges();
    if (info_.v.size() != 0) {
      if (img_.type == et_rel) note("a relocatable object: its DWARF addresses are not relocated");
      if (abbrev_.v.size() == 0) {
        note(".debug_info has no .debug_abbrev: DWARF not read");
      } else {
        std::uint64_t scaled;
        // Work allowance in proportion to the input: 1,000,000 bytes of .debug_info allow
        // 16,000,000 + 1,048,576 attributes. If the product would overflow, the plain size is used
        // instead.
        attr_budget_ = (mul_ok(info_.v.size(), 16, scaled) ? scaled : info_.v.size()) + (1u << 20);
        range_budget_ = 8 * (ranges_.v.size() + rnglists_.v.size()) + 4096;
        // The order matters. All headers must exist before a reference can be matched to its unit,
        // and every unit DIE must be read before names are resolved through that unit's bases.
        // Ranges from .debug_aranges must be in place before code moves, since moving subtracts
        // from what a unit already has.
        unit_headers();
        for (unit_header& h : headers_) read_unit(h);
        resolve_names();
        aranges();
        move_code();
      }
    }
    finish();
    return std::move(out_);
  }

 private:
  // --- sections ---------------------------------------------------------------

  void note(std::string text) {
    if (out_.notes.size() < max_notes) {
      out_.notes.push_back(std::move(text));
    } else {
      ++dropped_notes_;
    }
  }

  cursor section_cursor(const byte_view& v) const { return cursor{v, 0, be_}; }

  void find_sections() {
    struct wanted {
      std::string_view name;
      cursor* slot;
    };
    const wanted names[] = {{"info", &info_},         {"abbrev", &abbrev_},   {"str", &str_},
                            {"line_str", &line_str_}, {"str_offsets", &str_offsets_}, {"addr", &addr_},
                            {"aranges", &aranges_},   {"ranges", &ranges_},   {"rnglists", &rnglists_}};
    std::vector<bool> seen(std::size(names), false);
    // Entry 0 of an ELF section table is the reserved null section, so the search starts at 1.
    for (std::size_t i = 1; i < img_.sections.size(); ++i) {
      const elf::section& s = img_.sections[i];
      std::string_view n = s.name;
      bool legacy = false;  // .zdebug_*: "ZLIB", 8-byte big-endian size, zlib stream
      if (n.starts_with(".debug_")) {
        n.remove_prefix(7);
      } else if (n.starts_with(".zdebug_")) {
        n.remove_prefix(8);
        legacy = true;
      } else {
        continue;
      }
      for (std::size_t k = 0; k < std::size(names); ++k) {
        if (names[k].name != n || seen[k]) continue;
        // The first section of a name wins, even when it turns out empty or without file contents.
        // ".debug_info" and ".zdebug_info" count as the same name.
        seen[k] = true;
        if (s.type == elf::sht_nobits || s.size == 0) break;
        // Contents outside the file throw out of the whole read here. Problems with the
        // compression are milder: they leave a note and an empty view, which the later steps treat
        // as an absent section.
        byte_view raw = bytes_.sub(s.offset, s.size, "section contents");
        if (s.flags & elf::shf_compressed) {
          raw = inflate_elf(s, raw);
        } else if (legacy) {
          raw = inflate_legacy(s, raw);
        }
        names[k].slot->v = raw;
        names[k].slot->be = be_;
        break;
      }
    }
  }

  byte_view inflate_elf(const elf::section& s, const byte_view& raw) {
    const bool is64 = img_.elf_class == 64;
    const std::uint64_t header = is64 ? 24 : 12;
    if (raw.size() < header) {
      note(std::string(s.name) + ": compressed section too short for its header; not read");
      return byte_view();
    }
    const std::uint32_t type = raw.get<std::uint32_t>(0, be_);
    // The 64-bit header has four reserved bytes after the type, which puts the size at offset 8;
    // in the 32-bit header it follows the type directly at 4.
    const std::uint64_t size = is64 ? raw.get<std::uint64_t>(8, be_) : raw.get<std::uint32_t>(4, be_);
    if (type != 1) {
      note(std::string(s.name) + ": compressed with " + (type == 2 ? std::string("zstd") : "type " + std::to_string(type)) +
           ", which is not read (only zlib)");
      return byte_view();
    }
    return inflate(s.name, raw.sub(header, raw.size() - header, "compressed data"), size);
  }

  byte_view inflate_legacy(const elf::section& s, const byte_view& raw) {
    if (raw.size() < 12 || std::memcmp(raw.data(), "ZLIB", 4) != 0) {
      note(std::string(s.name) + ": no ZLIB header; not read");
      return byte_view();
    }
    // The size in this older layout is big-endian whatever the image's own byte order, hence the
    // fixed `true`.
    return inflate(s.name, raw.sub(12, raw.size() - 12, "compressed data"), raw.get<std::uint64_t>(4, true));
  }

  byte_view inflate(std::string_view name, const byte_view& packed, std::uint64_t size) {
    std::uint64_t limit;
    // Rejects an implausible size before anything is allocated: 100 packed bytes may claim at most
    // 100 * 1032 + 64 = 103,264. The size must also fit zlib's `uInt` counters.
    if (!mul_ok(packed.size(), max_inflate_ratio, limit) || size > limit + 64 ||
        size > std::numeric_limits<uInt>::max()) {
      note(std::string(name) + ": claims " + std::to_string(size) + " bytes uncompressed from " +
           std::to_string(packed.size()) + "; not read");
      return byte_view();
    }
    if (size == 0) return byte_view();
    if (packed.size() > std::numeric_limits<uInt>::max()) {
      note(std::string(name) + ": compressed section too large; not read");
      return byte_view();
    }
    // The output grows as the stream delivers, so a size claimed by a short
    // stream costs no more memory than the stream really expands to.
    std::vector<unsigned char> out;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
      note(std::string(name) + ": zlib could not start; not read");
      return byte_view();
    }
    z.next_in = const_cast<Bytef*>(packed.data());
    z.avail_in = static_cast<uInt>(packed.size());
    int rc = Z_OK;
    try {
      while (rc == Z_OK) {
        const std::uint64_t done = out.size();
        if (done == size) {
          // All the claimed bytes are out: the stream must end here.
          unsigned char probe;
          z.next_out = &probe;
          z.avail_out = 1;
          // Offers one spare byte of output. If zlib fills it, the stream holds more than was
          // claimed and is treated as broken; otherwise the call lets zlib reach and check the end
          // of the stream.
          rc = ::inflate(&z, Z_FINISH);
          if (z.avail_out == 0) rc = Z_DATA_ERROR;  // more data than claimed
          break;
        }
        // The first step is at most 64 KiB, and after that the buffer at most doubles, always
        // capped at the claimed size: 64, 128, 256 KiB and so on.
        out.resize(done + std::min<std::uint64_t>(size - done, std::max<std::uint64_t>(done, 1 << 16)));
        z.next_out = out.data() + done;
        z.avail_out = static_cast<uInt>(out.size() - done);
        rc = ::inflate(&z, Z_NO_FLUSH);
        // Cuts the buffer back to the bytes actually written, so `out.size()` is the true progress
        // at the top of the next round.
        out.resize(out.size() - z.avail_out);
        // A full output buffer is no error and the loop goes on with more room. Z_BUF_ERROR with
        // room left means the input ran out early, and that ends the loop.
        if (rc == Z_BUF_ERROR && z.avail_out == 0) rc = Z_OK;  // only the output was full
      }
    } catch (const std::bad_alloc&) {
      inflateEnd(&z);
      note(std::string(name) + ": not enough memory for " + std::to_string(size) + " bytes uncompressed; not read");
      return byte_view();
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END || out.size() != size) {
      note(std::string(name) + ": compressed data is broken (zlib: " +
           (rc == Z_STREAM_END ? "size differs" : "stream error") + "); not read");
      return byte_view();
    }
    // The result owns the uncompressed bytes, because the section cursors keep only views of them.
    // Moving a vector keeps its heap buffer, so earlier views stay valid when more sections are
    // added.
    out_.storage.push_back(std::move(out));
    const std::vector<unsigned char>& kept = out_.storage.back();
    return byte_view(kept.data(), kept.size());
  }

  // The image's allocated sections as merged address intervals.
  void allocated_ranges() {
    for (std::size_t i = 1; i < img_.sections.size(); ++i) {
      const elf::section& s = img_.sections[i];
      std::uint64_t end;
      // A section whose end would overflow 64 bits is left out, as are empty ones. Addresses in a
      // left-out section count as not allocated.
      if (!(s.flags & elf::shf_alloc) || s.size == 0 || !add_ok(s.addr, s.size, end)) continue;
      alloc_.push_back({s.addr, end});
    }
    merge(alloc_);
  }

  // Sorts by start and joins intervals that overlap or touch: [0, 4) and [4, 8) become [0, 8).
  // Empty and reversed ones are dropped. It works in place, which is fine because the write index
  // never passes the element being read.
  static void merge(std::vector<range>& rs) {
    std::sort(rs.begin(), rs.end(), [](const range& a, const range& b) { return a.low < b.low; });
    std::size_t n = 0;
    for (const range& r : rs) {
      if (r.high <= r.low) continue;
      if (n != 0 && r.low <= rs[n - 1].high) {
        rs[n - 1].high = std::max(rs[n - 1].high, r.high);
      } else {
        rs[n++] = r;
      }
    }
    rs.resize(n);
  }

  bool allocated(std::uint64_t address) const {
    // Finds the first interval that starts after the address; only the one before it can contain
    // the address, since the merged intervals are sorted and disjoint. The end is exclusive.
    auto it = std::upper_bound(alloc_.begin(), alloc_.end(), address,
                               [](std::uint64_t a, const range& r) { return a < r.low; });
    return it != alloc_.begin() && address < std::prev(it)->high;
  }

  // `rs` merged and intersected with the allocated sections.
  std::vector<range> clip(std::vector<range> rs) const {
    merge(rs);
    std::vector<range> out;
    // `j` only moves forward, as both lists are sorted. The inner loop starts its own index there,
    // because one allocated interval may overlap several ranges. A range that spans two sections
    // with a gap between them comes out as two pieces.
    std::size_t j = 0;
    for (const range& r : rs) {
      while (j < alloc_.size() && alloc_[j].high <= r.low) ++j;
      for (std::size_t k = j; k < alloc_.size() && alloc_[k].low < r.high; ++k) {
        const range c{std::max(r.low, alloc_[k].low), std::min(r.high, alloc_[k].high)};
        if (c.low < c.high) out.push_back(c);
      }
    }
    return out;
  }

  // --- unit headers -------------------------------------------------------------

  static std::string at(std::uint64_t offset) { return ".debug_info+" + hex(offset); }

  void unit_headers() {
    cursor c = info_;
    while (!c.done()) {
      const std::uint64_t start = c.pos;
      unit_header h{};
      h.offset = start;
      try {
        std::uint64_t length = c.fixed(4);
        h.offset_size = 4;
        // The value 0xffffffff announces 64-bit DWARF: the real length follows in 8 bytes, and
        // offsets inside the unit are 8 bytes wide.
        if (length == 0xffffffff) {
          length = c.fixed(8);
          h.offset_size = 8;
        } else if (length >= 0xfffffff0) {
          note("DWARF unit at " + at(start) + " has a reserved length " + hex(length) + "; the rest of .debug_info is not read");
          return;
        }
        if (!add_ok(c.pos, length, h.end) || h.end > info_.v.size()) {
          note("DWARF unit at " + at(start) + " runs past the end of .debug_info; the rest is not read");
          return;
        }
        // Moved to the next unit before the rest of the header is read, so each `continue` below
        // skips just this unit. A bad length, in contrast, gives no place to resume and ends the
        // loop.
        c.pos = h.end;
        cursor hc{info_.v.sub(0, h.end, "unit"), start + (h.offset_size == 8 ? 12 : 4), be_};
        h.version = static_cast<unsigned>(hc.fixed(2));
        if (h.version < 2 || h.version > 5) {
          note("DWARF unit at " + at(start) + " has version " + std::to_string(h.version) + ", which is not read");
          continue;
        }
        // Version 5 puts the unit type and address size before the abbreviation offset; earlier
        // versions have the offset first and no unit type. The extra fields of skeleton, split and
        // type units are skipped so that `dies` lands on the first DIE.
        if (h.version >= 5) {
          h.unit_type = hc.u8();
          h.address_size = static_cast<unsigned>(hc.u8());
          h.abbrev_offset = hc.fixed(h.offset_size);
          if (h.unit_type == ut_skeleton || h.unit_type == ut_split_compile) hc.skip(8);
          if (h.unit_type == ut_type || h.unit_type == ut_split_type) hc.skip(8 + h.offset_size);
        } else {
          h.unit_type = ut_compile;
          h.abbrev_offset = hc.fixed(h.offset_size);
          h.address_size = static_cast<unsigned>(hc.u8());
        }
        if (h.address_size != 2 && h.address_size != 4 && h.address_size != 8) {
          note("DWARF unit at " + at(start) + " has address size " + std::to_string(h.address_size) + ", which is not read");
          continue;
        }
        h.dies = hc.pos;
        // Units are appended in file order, which keeps `headers_` sorted by offset;
        // `unit_holding` depends on that for its binary search.
        headers_.push_back(h);
      } catch (const read_error& e) {
        note("DWARF unit at " + at(start) + " has a broken header (" + e.problem + "); the rest of .debug_info is not read");
        return;
      }
    }
  }

  // Tables are parsed once per offset and shared by the units that name it. References into an
  // `unordered_map` survive later insertions, so a unit header can keep a pointer to its table.
  const abbrev_table& abbrevs(std::uint64_t offset) {
    auto found = tables_.find(offset);
    if (found != tables_.end()) return found->second;
    auto broken = broken_tables_.find(offset);
    if (broken != broken_tables_.end()) fail(broken->second);  // read once, whatever the number of units
    try {
      return tables_.emplace(offset, abbrev_table_at(offset)).first->second;
    } catch (const read_error& e) {
      broken_tables_.emplace(offset, e.problem);
      throw;
    }
  }

  abbrev_table abbrev_table_at(std::uint64_t offset) const {
    abbrev_table t;
    cursor c = abbrev_;
    if (offset >= c.v.size()) fail("abbreviation table offset " + hex(offset) + " is past the end of .debug_abbrev");
    c.pos = offset;
    std::vector<std::pair<std::uint64_t, abbrev>> entries;
    std::uint64_t highest = 0;
    for (;;) {
      const std::uint64_t code = c.uleb();
      if (code == 0) break;
      abbrev a;
      a.tag = c.uleb();
      c.u8();  // has children: the walk reads the null entries instead
      a.first = static_cast<std::uint32_t>(t.defs.size());
      for (;;) {
        // Braced initialisation evaluates left to right, so the attribute is read before its form.
        // Only a pair of two zeros ends the list.
        attr_def s{c.uleb(), c.uleb(), 0};
        if (s.at == 0 && s.form == 0) break;
        if (s.form == f_implicit_const) s.implicit = c.sleb();
        t.defs.push_back(s);
      }
      a.count = static_cast<std::uint32_t>(t.defs.size() - a.first);
      a.known = true;
      entries.emplace_back(code, a);
      highest = std::max(highest, code);
    }
    // Codes are normally 1..n: a direct table, unless they are sparse.
    if (highest < 2 * entries.size() + 64) {
      t.dense.resize(highest + 1);
      for (auto& [code, a] : entries) {
        if (!t.dense[code].known) t.dense[code] = a;  // the first definition of a code wins
      }
    } else {
      // `emplace` does not replace an existing key, so the first definition wins here as well.
      for (auto& [code, a] : entries) t.sparse.emplace(code, a);
    }
    return t;
  }

  // --- attribute values ---------------------------------------------------------

  // Reads (or skips) one value of `form` at c.
  static value read_value(cursor& c, std::uint64_t form, std::int64_t implicit, const unit_header& h) {
    value v;
    v.present = true;
    // The real form is stored in the DIE itself. Up to five such steps are followed; a sixth
    // fails.
    for (int hops = 0; form == f_indirect; ++hops) {
      form = c.uleb();
      if (hops > 4) fail_at(c.pos, "DW_FORM_indirect chain");
    }
    v.form = form;
    switch (form) {
      case f_addr: v.u = c.fixed(h.address_size); break;
      case f_data1: case f_ref1: case f_flag: case f_strx1: case f_addrx1: v.u = c.fixed(1); break;
      case f_data2: case f_ref2: case f_strx2: case f_addrx2: v.u = c.fixed(2); break;
      case f_strx3: case f_addrx3: v.u = c.fixed(3); break;
      case f_data4: case f_ref4: case f_ref_sup4: case f_strx4: case f_addrx4: v.u = c.fixed(4); break;
      case f_data8: case f_ref8: case f_ref_sig8: case f_ref_sup8: v.u = c.fixed(8); break;
      case f_data16: c.skip(16); break;
      case f_strp: case f_line_strp: case f_sec_offset: case f_strp_sup: case f_gnu_ref_alt: case f_gnu_strp_alt:
        v.u = c.fixed(h.offset_size);
        break;
      // In DWARF 2 this reference is as wide as an address; from version 3 on it is as wide as an
      // offset.
      case f_ref_addr: v.u = c.fixed(h.version <= 2 ? h.address_size : h.offset_size); break;
      case f_string:
        v.pos = c.pos;
        v.len = c.cstr().size();
        break;
      case f_block1: v.len = c.fixed(1); goto block;
      case f_block2: v.len = c.fixed(2); goto block;
      case f_block4: v.len = c.fixed(4); goto block;
      case f_block: case f_exprloc: v.len = c.uleb(); goto block;
      block:
        v.pos = c.pos;
        c.skip(v.len);
        break;
      case f_sdata: v.u = static_cast<std::uint64_t>(c.sleb()); break;
      case f_udata: case f_ref_udata: case f_strx: case f_addrx: case f_loclistx: case f_rnglistx:
      case f_gnu_addr_index: case f_gnu_str_index:
        v.u = c.uleb();
        break;
      case f_flag_present: v.u = 1; break;
      case f_implicit_const: v.u = static_cast<std::uint64_t>(implicit); break;
      default: fail_at(c.pos, "unknown attribute form " + hex(form));
    }
    return v;
  }

  std::optional<std::string_view> string_at(const cursor& sec, std::uint64_t offset) const {
    std::string_view s;
    if (!sec.v.cstring(offset, s)) return std::nullopt;
    return s;
  }

  // The text of a string-class value, or nothing when it cannot be read.
  std::optional<std::string_view> text(const value& v, const unit_header& h) const {
    switch (v.form) {
      case f_string: return std::string_view(reinterpret_cast<const char*>(info_.v.data() + v.pos), v.len);
      case f_strp: return string_at(str_, v.u);
      case f_line_strp: return string_at(line_str_, v.u);
      case f_strx: case f_strx1: case f_strx2: case f_strx3: case f_strx4: case f_gnu_str_index: {
        // Without a base attribute, indexing starts after the section's first header: 8 bytes in
        // 32-bit DWARF, 16 in 64-bit. Index 3 in 32-bit DWARF then reads the offset at 8 + 3 * 4 =
        // 20, and that offset leads into .debug_str.
        const std::uint64_t base = h.has_str_offsets_base ? h.str_offsets_base : 2 * h.offset_size;
        std::uint64_t off, at_off;
        if (!mul_ok(v.u, h.offset_size, off) || !add_ok(base, off, at_off) || !str_offsets_.v.fits(at_off, h.offset_size)) {
          return std::nullopt;
        }
        cursor c{str_offsets_.v, at_off, be_};
        return string_at(str_, c.fixed(h.offset_size));
      }
      default: return std::nullopt;  // a supplementary file's string, or not a string
    }
  }

  // Looks up entry `index` of the unit's address table. With 4-byte addresses and no base
  // attribute in 32-bit DWARF, index 2 is read at 8 + 2 * 4 = 16. An index past the section gives
  // nothing rather than an error, and the caller decides what that means.
  std::optional<std::uint64_t> indexed_address(std::uint64_t index, const unit_header& h) const {
    const std::uint64_t base = h.has_addr_base ? h.addr_base : (h.offset_size == 4 ? 8 : 16);
    std::uint64_t off, at_off;
    if (!mul_ok(index, h.address_size, off) || !add_ok(base, off, at_off) || !addr_.v.fits(at_off, h.address_size)) {
      return std::nullopt;
    }
    cursor c{addr_.v, at_off, be_};
    return c.fixed(h.address_size);
  }

  static bool address_form(std::uint64_t form) {
    return form == f_addr || form == f_addrx || (form >= f_addrx1 && form <= f_addrx4) || form == f_gnu_addr_index;
  }

  std::optional<std::uint64_t> address(const value& v, const unit_header& h) const {
    switch (v.form) {
      case f_addr: return v.u;
      case f_addrx: case f_addrx1: case f_addrx2: case f_addrx3: case f_addrx4: case f_gnu_addr_index:
        return indexed_address(v.u, h);
      default: return std::nullopt;
    }
  }

  // The .debug_info offset a reference names, or nothing for references into
  // type units and supplementary files.
  static std::optional<std::uint64_t> reference(const value& v, const unit_header& h) {
    switch (v.form) {
      case f_ref1: case f_ref2: case f_ref4: case f_ref8: case f_ref_udata: {
        std::uint64_t out;
        // These forms count from the start of the unit's header, not from its first DIE; the
        // result is an offset into .debug_info like that of DW_FORM_ref_addr.
        if (!add_ok(h.offset, v.u, out)) return std::nullopt;
        return out;
      }
      case f_ref_addr: return v.u;
      default: return std::nullopt;
    }
  }

  // The fixed address of a location expression that is one DW_OP_addr or DW_OP_addrx.
  std::optional<std::uint64_t> fixed_location(const value& v, const unit_header& h) const {
    switch (v.form) {
      case f_exprloc: case f_block: case f_block1: case f_block2: case f_block4: break;
      default: return std::nullopt;  // a location list, or not a location
    }
    if (v.len == 0) return std::nullopt;
    cursor c{info_.v.sub(v.pos, v.len, "location expression"), 0, be_};
    const unsigned char op = static_cast<unsigned char>(c.u8());
    std::optional<std::uint64_t> out;
    if (op == op_addr) {
      // The operand must fill the rest of the block exactly. An address followed by further
      // operations, such as an added offset, is not accepted as a fixed address.
      if (v.len != 1 + h.address_size) return std::nullopt;
      out = c.fixed(h.address_size);
    } else if (op == op_addrx || op == op_gnu_addr_index) {
      out = indexed_address(c.uleb(), h);
    } else {
      return std::nullopt;
    }
    if (!c.done()) return std::nullopt;  // more operations: not a plain fixed address
    return out;
  }

  // --- units ----------------------------------------------------------------------

  // Work limits.  Attributes of the forms that take no bytes (flag_present,
  // implicit_const) and range lists or declarations shared by many units let
  // a small hostile file demand endless work; real DWARF stays far below.
  void spend(std::uint64_t attributes) {
    // Tested before subtracting, as the unsigned budget would wrap otherwise. Once it is used up,
    // further units fail in the same way and are noted as skipped.
    if (attributes > attr_budget_) fail("more attributes than the size of .debug_info explains; the rest is not read");
    attr_budget_ -= attributes;
  }
  void spend_range_entry() {
    if (range_budget_ == 0) fail("range lists read over and over; the rest are not read");
    --range_budget_;
  }

  void read_unit(unit_header& h) {
    // Sizes to return to if the unit fails midway. Variables, pending names and moved code refer
    // to the unit by index, so they must go together with it; none of them may outlive its entry.
    const std::size_t variables_before = out_.variables.size();
    const std::size_t pending_before = pending_.size();
    const std::size_t moved_before = moved_.size();
    try {
      h.abbrevs = &abbrevs(h.abbrev_offset);
      walk(h);
    } catch (const read_error& e) {
      note("DWARF unit at " + at(h.offset) + " skipped: " + e.problem);
      out_.variables.resize(variables_before);
      pending_.resize(pending_before);
      moved_.resize(moved_before);
      if (h.index >= 0) {
        // This unit is the last one pushed, so popping removes the right entry. `units` and
        // `unit_ranges_` run in parallel and have to shrink together.
        out_.units.pop_back();
        unit_ranges_.pop_back();
        h.index = -1;
      }
    }
  }

  void walk(unit_header& h) {
    cursor c{info_.v.sub(0, h.end, "unit"), h.dies, be_};
    const abbrev_table& table = *h.abbrevs;
    bool first = true;
    while (!c.done()) {
      const std::uint64_t die = c.pos;
      const std::uint64_t code = c.uleb();
      // Depth is not tracked: null entries are simply passed over, and the DIEs of a unit are read
      // as one flat sequence. That is how variables nested in functions or namespaces are reached
      // too.
      if (code == 0) continue;  // the end of a list of children
      const abbrev* a = table.find(code);
      if (a == nullptr) fail_at(die, "unknown abbreviation code " + std::to_string(code));
      spend(a->count);
      const attr_def* defs = table.defs.data() + a->first;
      if (first) {
        first = false;
        // For a partial or type unit the walk stops here, but its bases and abbreviation table are
        // already stored in the header. `die_names` needs them when a variable elsewhere refers to
        // a declaration in such a unit.
        if (!unit_die(c, h, *a, defs)) return;  // a unit that names no code of its own
      } else if (a->tag == tag_variable) {
        variable_die(c, h, *a, defs);
      } else if (a->tag == tag_subprogram) {
        subprogram_die(c, h, *a, defs);
      } else {
        for (std::uint32_t i = 0; i < a->count; ++i) read_value(c, defs[i].form, defs[i].implicit, h);
      }
    }
  }

  // Reads the unit DIE; false when the unit is not a compile unit (type and
  // partial units are not reported).
  bool unit_die(cursor& c, unit_header& h, const abbrev& a, const attr_def* defs) {
    // Values are only collected in the loop and turned into text or addresses afterwards. A base
    // attribute may come after the name that needs it, so resolving on sight could use the wrong
    // base.
    value name, dir, low, high, ranges;
    for (std::uint32_t i = 0; i < a.count; ++i) {
      const value v = read_value(c, defs[i].form, defs[i].implicit, h);
      switch (defs[i].at) {
        case at_name: name = v; break;
        case at_comp_dir: dir = v; break;
        case at_low_pc: low = v; break;
        case at_high_pc: high = v; break;
        case at_ranges: ranges = v; break;
        case at_str_offsets_base: h.str_offsets_base = v.u; h.has_str_offsets_base = true; break;
        case at_addr_base: case at_gnu_addr_base: h.addr_base = v.u; h.has_addr_base = true; break;
        case at_rnglists_base: h.rnglists_base = v.u; h.has_rnglists_base = true; break;
        default: break;
      }
    }
    if (a.tag == tag_partial_unit || a.tag == tag_type_unit || h.unit_type == ut_type ||
        h.unit_type == ut_split_type || h.unit_type == ut_partial) {
      return false;
    }
    if (a.tag != tag_compile_unit && a.tag != tag_skeleton_unit) {
      fail_at(h.dies, "the first DIE is not a unit (tag " + hex(a.tag) + ")");
    }
    if (a.tag == tag_skeleton_unit || h.unit_type == ut_skeleton) {
      if (!split_noted_) note("split DWARF: the variables of skeleton units are in .dwo files, which are not read");
      split_noted_ = true;
    }
    unit u;
    if (name.present) u.name = text(name, h);
    if (dir.present) u.comp_dir = text(dir, h);
    std::vector<range> rs;
    // Depends on the attributes being present, not on what they yield. A unit whose stated list is
    // empty keeps no ranges and does not fall back to .debug_aranges; a low address alone does not
    // count as stated.
    bool stated = ranges.present || (low.present && high.present);
    try {
      code_ranges(h, low, high, ranges, rs);
    } catch (const read_error& e) {
      // The unit and its variables stay; its ranges come from .debug_aranges, if any.
      note("DWARF unit at " + at(h.offset) + ": range list not read (" + e.problem + ")");
      rs.clear();
      stated = false;
    }
    // The index is the position the unit is about to take, so it must be set before the push. Both
    // vectors grow together to keep that index valid for each.
    h.index = static_cast<std::int64_t>(out_.units.size());
    out_.units.push_back(std::move(u));
    unit_ranges_.push_back({std::move(rs), stated});
    return true;
  }

  // The code a DIE states: DW_AT_ranges (DW_AT_low_pc the base), else
  // DW_AT_low_pc/DW_AT_high_pc (high_pc an address or, as a constant, the size).
  void code_ranges(const unit_header& h, const value& low, const value& high, const value& ranges,
                   std::vector<range>& rs) {
    std::uint64_t base = 0;
    if (low.present) {
      if (auto a_low = address(low, h)) base = *a_low;
    }
    if (ranges.present) {
      range_list(ranges, h, base, rs);
    } else if (low.present && high.present) {
      if (auto lo = address(low, h)) {
        std::optional<std::uint64_t> hi;
        std::uint64_t end;
        // The form decides what the high value means. With a low address of 0x1000, a constant
        // 0x20 gives [0x1000, 0x1020), whereas an address form holding 0x1020 is the end itself.
        // An end at or below the start stores nothing.
        if (address_form(high.form)) {
          hi = address(high, h);
        } else if (add_ok(*lo, high.u, end)) {
          hi = end;
        }
        if (hi && *hi > *lo) rs.push_back({*lo, *hi});
      }
    }
  }

  void range_list(const value& v, const unit_header& h, std::uint64_t base, std::vector<range>& rs) {
    std::uint64_t offset = v.u;
    if (h.version >= 5) {
      if (v.form == f_rnglistx) {
        // An indexed list goes through an offset table, and the offset found there counts from the
        // start of that same table. Without a base attribute the table begins after the first
        // header, at 12 bytes in 32-bit DWARF or 20 in 64-bit.
        const std::uint64_t table = h.has_rnglists_base ? h.rnglists_base : (h.offset_size == 4 ? 12 : 20);
        std::uint64_t off, entry;
        if (!mul_ok(v.u, h.offset_size, off) || !add_ok(table, off, entry)) fail("range list index out of range");
        cursor c{rnglists_.v, entry, be_};
        std::uint64_t rel = c.fixed(h.offset_size);
        if (!add_ok(table, rel, offset)) fail("range list offset out of range");
      }
      rnglist(offset, h, base, rs);
    } else {
      ranges_list(offset, h, base, rs);
    }
  }

  // A DWARF 5 range list in .debug_rnglists.
  void rnglist(std::uint64_t offset, const unit_header& h, std::uint64_t base, std::vector<range>& rs) {
    if (offset >= rnglists_.v.size()) fail("range list offset " + hex(offset) + " is past the end of .debug_rnglists");
    cursor c{rnglists_.v, offset, be_};
    const unsigned as = h.address_size;
    auto idx = [&](std::uint64_t i) {
      auto a = indexed_address(i, h);
      if (!a) fail("range list names address index " + std::to_string(i) + ", which .debug_addr does not hold");
      return *a;
    };
    // Empty and reversed ranges vanish here. The length forms below rely on it: when start plus
    // length overflows they pass the start as the end, and the entry is dropped.
    auto add = [&](std::uint64_t lo, std::uint64_t hi) {
      if (hi > lo) rs.push_back({lo, hi});
    };
    for (;;) {
      spend_range_entry();
      const std::uint64_t kind = c.u8();
      std::uint64_t a, b;
      switch (kind) {
        case 0: return;  // DW_RLE_end_of_list
        case 1: base = idx(c.uleb()); break;  // base_addressx
        case 2: a = idx(c.uleb()); b = idx(c.uleb()); add(a, b); break;  // startx_endx
        case 3: a = idx(c.uleb()); b = c.uleb(); add(a, a + b < a ? a : a + b); break;  // startx_length
        // The two offsets count from the current base, which earlier entries may have replaced:
        // with base 0x1000, the pair 0x10 and 0x30 gives [0x1010, 0x1030).
        case 4: a = c.uleb(); b = c.uleb(); add(base + a, base + b); break;  // offset_pair
        case 5: base = c.fixed(as); break;  // base_address
        case 6: a = c.fixed(as); b = c.fixed(as); add(a, b); break;  // start_end
        case 7: a = c.fixed(as); b = c.uleb(); add(a, a + b < a ? a : a + b); break;  // start_length
        default: fail("unknown range list entry kind " + std::to_string(kind));
      }
    }
  }

  // A DWARF 2 to 4 range list in .debug_ranges.
  void ranges_list(std::uint64_t offset, const unit_header& h, std::uint64_t base, std::vector<range>& rs) {
    if (offset >= ranges_.v.size()) fail("range list offset " + hex(offset) + " is past the end of .debug_ranges");
    cursor c{ranges_.v, offset, be_};
    const unsigned as = h.address_size;
    // The largest address of this width marks a new base, for example 0xffffffff with 4-byte
    // addresses. Width 8 is handled apart because shifting a 64-bit value by 64 is undefined.
    const std::uint64_t all_ones = as == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * as)) - 1;
    for (;;) {
      spend_range_entry();
      const std::uint64_t a = c.fixed(as), b = c.fixed(as);
      // The end marker is tested on the raw pair, before the base is added. A pair of equal
      // non-zero values is just an empty range, and reading goes on.
      if (a == 0 && b == 0) return;
      if (a == all_ones) {
        base = b;
      } else if (b > a) {
        rs.push_back({base + a, base + b});
      }
    }
  }

  void variable_die(cursor& c, const unit_header& h, const abbrev& a, const attr_def* defs) {
    value name, linkage, location, origin;
    for (std::uint32_t i = 0; i < a.count; ++i) {
      const value v = read_value(c, defs[i].form, defs[i].implicit, h);
      switch (defs[i].at) {
        case at_name: name = v; break;
        case at_linkage_name: case at_mips_linkage_name: linkage = v; break;
        case at_location: location = v; break;
        case at_specification: case at_abstract_origin: origin = v; break;
        default: break;
      }
    }
    if (!location.present || h.index < 0) return;
    const std::optional<std::uint64_t> addr = fixed_location(location, h);
    if (!addr || !allocated(*addr)) return;  // not at a fixed address, or discarded by the linker
    variable var{std::nullopt, *addr, static_cast<std::uint32_t>(h.index)};
    // The linkage name is preferred and the plain name is the fallback. If neither can be read the
    // variable is still reported, and a declaration may supply the name later.
    if (linkage.present) var.name = text(linkage, h);
    if (!var.name && name.present) var.name = text(name, h);
    out_.variables.push_back(var);
    if (!origin.present) return;
    // The declaration may hold the linkage name; it may also lie in a later
    // unit, which then is the variable's unit (the one its source made).
    const std::optional<std::uint64_t> target = reference(origin, h);
    const bool needs_name = !(linkage.present && var.name);
    // Queued for two separate reasons: the name may still improve, or the target lies outside this
    // unit and the variable may have to change units. The variable is recorded by index, since the
    // vector can still grow.
    if (target && (needs_name || *target < h.offset || *target >= h.end)) {
      pending_.push_back({out_.variables.size() - 1, *target, needs_name});
    }
  }

  // A subprogram with code whose abstract origin or specification lies in
  // another unit: its code is moved there once all units are read.
  void subprogram_die(cursor& c, const unit_header& h, const abbrev& a, const attr_def* defs) {
    value low, high, ranges, origin;
    for (std::uint32_t i = 0; i < a.count; ++i) {
      const value v = read_value(c, defs[i].form, defs[i].implicit, h);
      switch (defs[i].at) {
        case at_low_pc: low = v; break;
        case at_high_pc: high = v; break;
        case at_ranges: ranges = v; break;
        case at_specification: case at_abstract_origin: origin = v; break;
        default: break;
      }
    }
    if (!origin.present || h.index < 0 || (!low.present && !ranges.present)) return;
    const std::optional<std::uint64_t> target = reference(origin, h);
    // An origin inside this unit needs no move, as the code is already listed with the right unit.
    if (!target || (*target >= h.offset && *target < h.end)) return;
    moved_code m{*target, static_cast<std::size_t>(h.index), {}};
    try {
      code_ranges(h, low, high, ranges, m.ranges);
    } catch (const read_error&) {
      return;  // the code stays with the unit that holds it
    }
    if (!m.ranges.empty()) moved_.push_back(std::move(m));
  }

  // Names from the declarations that variables refer to, read once every
  // unit's bases are known.
  void resolve_names() {
    std::size_t unnamed = 0;
    for (const pending_name& p : pending_) {
      variable& var = out_.variables[p.variable];
      if (const unit_header* owner = unit_holding(p.target); owner != nullptr && owner->index >= 0) {
        // Reassigned even when no name is needed. If the target's unit is not reported, its index
        // is negative and the variable stays where it was read.
        var.unit = static_cast<std::uint32_t>(owner->index);
      }
      if (!p.needs_name) continue;
      std::optional<std::string_view> linkage, plain;
      std::uint64_t target = p.target;
      try {
        // Follows the chain until a linkage name turns up, keeping the first plain name met on the
        // way. The hop limit also ends chains that loop back on themselves.
        for (int hop = 0; hop < max_name_hops && !linkage; ++hop) {
          std::optional<std::uint64_t> next;
          if (!die_names(target, linkage, plain, next) || !next) break;
          target = *next;
        }
      } catch (const read_error&) {
        ++unnamed;
        continue;
      }
      if (linkage) {
        // A linkage name found here replaces a plain one the variable already had; a plain name
        // found here only fills a gap.
        var.name = linkage;
      } else if (!var.name && plain) {
        var.name = plain;
      }
    }
    if (unnamed != 0) note(std::to_string(unnamed) + " variables refer to declarations that cannot be read; they keep the name they have");
  }

  // The unit whose DIEs hold `offset`, or null.
  const unit_header* unit_holding(std::uint64_t offset) const {
    auto it = std::upper_bound(headers_.begin(), headers_.end(), offset,
                               [](std::uint64_t o, const unit_header& u) { return o < u.offset; });
    if (it == headers_.begin()) return nullptr;
    const unit_header& h = *std::prev(it);
    // An offset inside a unit's header, or in a stretch whose unit was not accepted, belongs to no
    // unit.
    return offset >= h.dies && offset < h.end ? &h : nullptr;
  }

  // Code read in one unit whose origin lies in another moves to that unit.
  void move_code() {
    // The ranges to remove are gathered per source unit first, so that each unit is merged and cut
    // once, however many subprograms leave it.
    std::vector<std::vector<range>> leaving(out_.units.size());
    for (moved_code& m : moved_) {
      const unit_header* owner = unit_holding(m.target);
      if (owner == nullptr || owner->index < 0 || static_cast<std::size_t>(owner->index) == m.from) continue;
      std::vector<range>& to = unit_ranges_[static_cast<std::size_t>(owner->index)].ranges;
      // Added without sorting; `clip` merges each unit's ranges at the end. The same is done below
      // before subtracting, because `subtract` needs sorted, disjoint input.
      to.insert(to.end(), m.ranges.begin(), m.ranges.end());
      leaving[m.from].insert(leaving[m.from].end(), m.ranges.begin(), m.ranges.end());
    }
    for (std::size_t i = 0; i < leaving.size(); ++i) {
      if (leaving[i].empty()) continue;
      std::vector<range>& rs = unit_ranges_[i].ranges;
      merge(rs);
      merge(leaving[i]);
      rs = subtract(rs, leaving[i]);
    }
  }

  // `rs` without `cut` (both sorted and merged).
  static std::vector<range> subtract(const std::vector<range>& rs, const std::vector<range>& cut) {
    std::vector<range> out;
    std::size_t j = 0;
    // `r` is a copy that shrinks from the left as cuts are applied. Cutting [0x20, 0x30) out of
    // [0x10, 0x40) first emits [0x10, 0x20), then moves the start to 0x30, and the remainder
    // [0x30, 0x40) is emitted after the loop.
    for (range r : rs) {
      while (j < cut.size() && cut[j].high <= r.low) ++j;
      for (std::size_t k = j; k < cut.size() && cut[k].low < r.high; ++k) {
        if (cut[k].low > r.low) out.push_back({r.low, cut[k].low});
        r.low = std::max(r.low, cut[k].high);
        if (r.low >= r.high) break;
      }
      if (r.low < r.high) out.push_back(r);
    }
    return out;
  }

  // Reads the names of the DIE at `offset`; false when no unit holds it.
  bool die_names(std::uint64_t offset, std::optional<std::string_view>& linkage,
                 std::optional<std::string_view>& plain, std::optional<std::uint64_t>& next) {
    const unit_header* holder = unit_holding(offset);
    if (holder == nullptr || holder->abbrevs == nullptr) return false;
    // Forms, strings and references must be read with the settings of the unit that holds the DIE,
    // not those of the unit that refers to it.
    const unit_header& h = *holder;
    cursor c{info_.v.sub(0, h.end, "unit"), offset, be_};
    const abbrev* a = h.abbrevs->find(c.uleb());
    if (a == nullptr) return false;
    spend(a->count);
    const attr_def* defs = h.abbrevs->defs.data() + a->first;
    // Cleared so that a DIE without a further reference ends the caller's chain. A plain name from
    // an earlier hop is kept instead, because the one nearest to the variable counts.
    next.reset();
    for (std::uint32_t i = 0; i < a->count; ++i) {
      const value v = read_value(c, defs[i].form, defs[i].implicit, h);
      switch (defs[i].at) {
        case at_name:
          if (!plain) plain = text(v, h);
          break;
        case at_linkage_name: case at_mips_linkage_name: linkage = text(v, h); break;
        case at_specification: case at_abstract_origin: next = reference(v, h); break;
        default: break;
      }
    }
    return true;
  }

  // .debug_aranges: the ranges of units that state none of their own.
  void aranges() {
    std::unordered_map<std::uint64_t, std::size_t> by_offset;  // unit offset -> unit index
    for (const unit_header& h : headers_) {
      // Limited to units that stated no ranges, so that a set for any other unit cannot add to
      // what its DIE said. The key is the unit's header offset, which is how a set names its unit.
      if (h.index >= 0 && !unit_ranges_[static_cast<std::size_t>(h.index)].stated) by_offset[h.offset] = static_cast<std::size_t>(h.index);
    }
    if (by_offset.empty() || aranges_.v.size() == 0) return;
    cursor c = aranges_;
    while (!c.done()) {
      const std::uint64_t start = c.pos;
      try {
        std::uint64_t length = c.fixed(4);
        unsigned osz = 4;
        if (length == 0xffffffff) {
          length = c.fixed(8);
          osz = 8;
        }
        std::uint64_t end;
        if (!add_ok(c.pos, length, end) || end > c.v.size()) fail_at(start, "set runs past the end of the section");
        cursor s{c.v.sub(0, end, "set"), c.pos, be_};
        // The outer cursor jumps to the next set first, so the sets passed over below need no
        // further handling.
        c.pos = end;
        const std::uint64_t version = s.fixed(2);
        if (version != 2) continue;
        const std::uint64_t unit_offset = s.fixed(osz);
        const unsigned as = static_cast<unsigned>(s.u8()), seg = static_cast<unsigned>(s.u8());
        if ((as != 2 && as != 4 && as != 8) || seg > 8) fail_at(start, "address size " + std::to_string(as));
        auto found = by_offset.find(unit_offset);
        if (found == by_offset.end()) continue;
        const std::uint64_t tuple = 2 * as + seg;
        const std::uint64_t header = s.pos - start;
        // The alignment is counted from the start of the set. A 12-byte header with 4-byte
        // addresses and no segment has tuples of 8 bytes, so the first one begins at (12 + 7) / 8
        // * 8 = 16.
        s.pos = start + (header + tuple - 1) / tuple * tuple;  // tuples are aligned to their size
        std::vector<range>& rs = unit_ranges_[found->second].ranges;
        while (!s.done()) {
          s.skip(seg);
          const std::uint64_t a = s.fixed(as), n = s.fixed(as);
          if (a == 0 && n == 0) break;
          std::uint64_t hi;
          if (n != 0 && add_ok(a, n, hi)) rs.push_back({a, hi});
        }
      } catch (const read_error& e) {
        note(".debug_aranges set at +" + hex(start) + " is broken (" + e.problem + "); the rest is not read");
        return;
      }
    }
  }

  void finish() {
    // Clipping comes last, once ranges have been added, moved and subtracted. It also does the
    // final sort and merge, so each unit ends with ordered, disjoint ranges.
    for (std::size_t i = 0; i < out_.units.size(); ++i) out_.units[i].ranges = clip(std::move(unit_ranges_[i].ranges));
    // Appended directly, because `note` would only count this line as one more dropped note.
    if (dropped_notes_ != 0) out_.notes.push_back("and " + std::to_string(dropped_notes_) + " more DWARF problems");
  }

  struct stated_ranges {
    std::vector<range> ranges;
    bool stated;  // the unit DIE states its ranges (else .debug_aranges may)
  };

  // Held by reference, so the view passed in must outlive the reader.
  const byte_view& bytes_;
  elf::image img_{};
  bool be_ = false;
  cursor info_, abbrev_, str_, line_str_, str_offsets_, addr_, aranges_, ranges_, rnglists_;
  std::vector<range> alloc_;
  std::vector<unit_header> headers_;
  std::unordered_map<std::uint64_t, abbrev_table> tables_;
  std::unordered_map<std::uint64_t, std::string> broken_tables_;
  // Parallel to `out_.units`: entry i belongs to unit i until `finish` hands the clipped ranges
  // over.
  std::vector<stated_ranges> unit_ranges_;
  std::vector<pending_name> pending_;
  std::vector<moved_code> moved_;
  std::size_t dropped_notes_ = 0;
  std::uint64_t attr_budget_ = 0, range_budget_ = 0;
  bool split_noted_ = false;
  info out_;
};

}  // namespace

info read(const byte_view& bytes) { return reader(bytes).run(); }

}  // namespace readers::dwarf
