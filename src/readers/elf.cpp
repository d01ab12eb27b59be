/*
 * Turns the bytes of an ELF image into an elf::image by walking its headers and tables in a fixed
 * order. The header settles the class and byte order by which later fields are read, then the
 * section table supplies the offsets, sizes and links that the names, symbols, comment strings and
 * ARM attributes depend on. The steps share the image under construction and the offsets and
 * counts kept from the header. A full parse takes every step, while the sections-only one stops
 * after the section names. Bad headers, tables and symbol names end the read with an error, but a
 * malformed attribute block just ends its own step.
 */
#include "readers/elf.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <string_view>
#include <unordered_map>

namespace readers::elf {
namespace {

// Sizes of the fixed structures, by class.
struct layout {
  // The shdr, phdr and sym values are the smallest entry sizes accepted, not the stride: the file
  // states its own entry sizes, which may be larger.
  std::uint64_t ehdr, shdr, phdr, sym;
};
constexpr layout layout32{52, 40, 32, 16};
constexpr layout layout64{64, 64, 56, 24};

// Names longer than this are kept raw: a hostile name cannot make the
// demangler recurse deeply.
constexpr std::size_t max_demangle_length = 4096;

class reader {
 public:
  explicit reader(const byte_view& bytes) : bytes_(bytes) {}

  // The order matters. section_headers may replace phnum_ and shstrndx_ with values from section
  // entry 0, so it runs before section_names and program_headers, and comment finds its section by
  // name. Moving img_ out leaves the reader spent, so one reader serves one call.
  image run() {
    header();
    section_headers();
    section_names();
    program_headers();
    symbols();
    comment();
    arm_attributes();
    return std::move(img_);
  }

  // The header and the named section table only (what the DWARF reader needs).
  image sections_only() {
    header();
    section_headers();
    section_names();
    return std::move(img_);
  }

 private:
  // Follows img_.big_endian, which header sets, so no multi-byte field may be read before that.
  template <class T>
  T get(const byte_view& v, std::uint64_t off) const {
    return v.get<T>(off, img_.big_endian);
  }
  // A field that is 32 bits in ELF32 and 64 bits in ELF64.
  std::uint64_t word(const byte_view& v, std::uint64_t off) const {
    return is64_ ? get<std::uint64_t>(v, off) : get<std::uint32_t>(v, off);
  }

  void header() {
    if (bytes_.size() == 0) fail("empty file");
    if (!is_elf(bytes_)) fail("not an ELF file (no ELF magic at the start)");
    if (bytes_.size() < 16) fail_at(0, "truncated ELF identification (" + std::to_string(bytes_.size()) + " bytes)");
    const unsigned char cls = bytes_.data()[4], data = bytes_.data()[5];
    if (cls != 1 && cls != 2) fail_at(4, "unknown ELF class " + std::to_string(cls));
    if (data != 1 && data != 2) fail_at(5, "unknown ELF byte order " + std::to_string(data));
    // These settings steer get, word and lay_, so they come before the first multi-byte field. The
    // identification fields are single bytes and need no byte order.
    is64_ = cls == 2;
    lay_ = is64_ ? layout64 : layout32;
    img_.elf_class = is64_ ? 64 : 32;
    img_.big_endian = data == 2;
    img_.osabi = bytes_.data()[7];
    const byte_view h = bytes_.sub(0, lay_.ehdr, "ELF header");
    img_.type = get<std::uint16_t>(h, 16);
    img_.machine = get<std::uint16_t>(h, 18);
    // Three address-sized fields start at offset 24 and shift all that follows: phoff, shoff and
    // flags are at 28, 32 and 36 in ELF32, but at 32, 40 and 48 in ELF64.
    const std::uint64_t w = is64_ ? 8 : 4;
    img_.entry = word(h, 24);
    phoff_ = word(h, 24 + w);
    shoff_ = word(h, 24 + 2 * w);
    const std::uint64_t rest = 24 + 3 * w;
    img_.flags = get<std::uint32_t>(h, rest);
    phentsize_ = get<std::uint16_t>(h, rest + 6);
    phnum_ = get<std::uint16_t>(h, rest + 8);
    shentsize_ = get<std::uint16_t>(h, rest + 10);
    shnum_ = get<std::uint16_t>(h, rest + 12);
    shstrndx_ = get<std::uint16_t>(h, rest + 14);
  }

  // The section header table; the entry at index 0 carries the real counts
  // when they do not fit the ELF header's 16-bit fields.
  void section_headers() {
    // Offset 0 means there is no section table, which is accepted only with a count of 0. The
    // section list then stays empty and the later searches through it find nothing.
    if (shoff_ == 0) {
      if (shnum_ != 0) fail("section header table offset is 0 but the header counts " + std::to_string(shnum_) + " sections");
      shstrndx_ = 0;
      return;
    }
    // Larger entries are fine: the file's size is used as the stride, and only the known leading
    // fields of an entry are read.
    if (shentsize_ < lay_.shdr) {
      fail("section header entry size " + std::to_string(shentsize_) + " is smaller than " + std::to_string(lay_.shdr));
    }
    const byte_view first = bytes_.sub(shoff_, lay_.shdr, "section header table");
    std::uint64_t count = shnum_;
    // A file with 70000 sections, for example, stores 0 in the 16-bit header field and 70000 here.
    // If this is 0 too, the table is taken as empty.
    if (count == 0) count = word(first, is64_ ? 32 : 20);  // sh_size of entry 0
    if (shstrndx_ == shn_xindex) shstrndx_ = get<std::uint32_t>(first, is64_ ? 40 : 24);  // sh_link
    if (phnum_ == 0xffff) phnum_ = get<std::uint32_t>(first, is64_ ? 44 : 28);  // sh_info
    std::uint64_t table;
    // The multiplication is checked first because a wrapped product could look small enough to
    // fit. As the whole table must lie inside the file, this also bounds count before it reaches
    // reserve.
    if (!mul_ok(count, shentsize_, table) || !bytes_.fits(shoff_, table)) {
      fail_at(shoff_, "section header table (offset " + hex(shoff_) + ", " + std::to_string(count) + " entries of " +
                          std::to_string(shentsize_) + " bytes) runs past the end of the file (" +
                          std::to_string(bytes_.size()) + " bytes)");
    }
    const byte_view all = bytes_.sub(shoff_, table, "section header table");
    img_.sections.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      const byte_view s = all.sub(i * shentsize_, lay_.shdr, "section header");
      section sec;
      // The name cannot be resolved yet, since the string table is itself one of the sections
      // being read. section_names does it once all of them are known.
      name_offsets_.push_back(get<std::uint32_t>(s, 0));
      sec.type = get<std::uint32_t>(s, 4);
      if (is64_) {
        sec.flags = get<std::uint64_t>(s, 8);
        sec.addr = get<std::uint64_t>(s, 16);
        sec.offset = get<std::uint64_t>(s, 24);
        sec.size = get<std::uint64_t>(s, 32);
        sec.link = get<std::uint32_t>(s, 40);
        sec.info = get<std::uint32_t>(s, 44);
        sec.addralign = get<std::uint64_t>(s, 48);
        sec.entsize = get<std::uint64_t>(s, 56);
      } else {
        sec.flags = get<std::uint32_t>(s, 8);
        sec.addr = get<std::uint32_t>(s, 12);
        sec.offset = get<std::uint32_t>(s, 16);
        sec.size = get<std::uint32_t>(s, 20);
        sec.link = get<std::uint32_t>(s, 24);
        sec.info = get<std::uint32_t>(s, 28);
        sec.addralign = get<std::uint32_t>(s, 32);
        sec.entsize = get<std::uint32_t>(s, 36);
      }
      // Section 0 is the null entry (its fields may hold the extended counts).
      if (i != 0 && sec.type != sht_nobits && sec.type != 0 && !bytes_.fits(sec.offset, sec.size)) {
        fail_at(sec.offset, "section " + std::to_string(i) + " (offset " + hex(sec.offset) + ", " +
                                std::to_string(sec.size) + " bytes) runs past the end of the file (" +
                                std::to_string(bytes_.size()) + " bytes)");
      }
      img_.sections.push_back(std::move(sec));
    }
  }

  // The contents of section `index` (which the table check has bounded).
  byte_view contents(std::size_t index) const {
    const section& s = img_.sections[index];
    // NOBITS sections take no space in the file and are exempt from the table check, so their
    // offset and size must not be used to slice it.
    if (s.type == sht_nobits) return byte_view();
    return bytes_.sub(s.offset, s.size, "section contents");
  }

  void section_names() {
    if (img_.sections.empty()) return;
    if (shstrndx_ == shn_undef) return;  // no names: all stay empty
    if (shstrndx_ >= img_.sections.size()) {
      fail("section name table index " + std::to_string(shstrndx_) + " is out of range (" +
           std::to_string(img_.sections.size()) + " sections)");
    }
    if (img_.sections[shstrndx_].type == sht_nobits) fail("section name table has no contents (NOBITS)");
    const byte_view names = contents(shstrndx_);
    for (std::size_t i = 0; i < img_.sections.size(); ++i) {
      // The null entry with name offset 0 keeps its empty name without a lookup, so a name table
      // that has no string at offset 0 does not fail because of it.
      if (i == 0 && name_offsets_[i] == 0) continue;
      std::string_view name;
      if (!names.cstring(name_offsets_[i], name)) {
        fail("section " + std::to_string(i) + ": name at offset " + hex(name_offsets_[i]) +
             (name_offsets_[i] >= names.size() ? " is outside the section name table"
                                               : " has no terminating NUL in the section name table"));
      }
      img_.sections[i].name = name;
    }
  }

  // Needs the final phnum_, which section_headers may have taken from section entry 0. A count of
  // 0 leaves the segment list empty, whatever the table offset says.
  void program_headers() {
    if (phnum_ == 0) return;
    if (phentsize_ < lay_.phdr) {
      fail("program header entry size " + std::to_string(phentsize_) + " is smaller than " + std::to_string(lay_.phdr));
    }
    std::uint64_t table;
    if (!mul_ok(phnum_, phentsize_, table) || !bytes_.fits(phoff_, table)) {
      fail_at(phoff_, "program header table (offset " + hex(phoff_) + ", " + std::to_string(phnum_) + " entries of " +
                          std::to_string(phentsize_) + " bytes) runs past the end of the file (" +
                          std::to_string(bytes_.size()) + " bytes)");
    }
    const byte_view all = bytes_.sub(phoff_, table, "program header table");
    img_.segments.reserve(phnum_);
    for (std::uint64_t i = 0; i < phnum_; ++i) {
      const byte_view p = all.sub(i * phentsize_, lay_.phdr, "program header");
      segment seg;
      seg.type = get<std::uint32_t>(p, 0);
      // The two classes differ in order as well as width: flags is the second field in ELF64 but
      // comes after memsz in ELF32.
      if (is64_) {
        seg.flags = get<std::uint32_t>(p, 4);
        seg.offset = get<std::uint64_t>(p, 8);
        seg.vaddr = get<std::uint64_t>(p, 16);
        seg.paddr = get<std::uint64_t>(p, 24);
        seg.filesz = get<std::uint64_t>(p, 32);
        seg.memsz = get<std::uint64_t>(p, 40);
        seg.align = get<std::uint64_t>(p, 48);
      } else {
        seg.offset = get<std::uint32_t>(p, 4);
        seg.vaddr = get<std::uint32_t>(p, 8);
        seg.paddr = get<std::uint32_t>(p, 12);
        seg.filesz = get<std::uint32_t>(p, 16);
        seg.memsz = get<std::uint32_t>(p, 20);
        seg.flags = get<std::uint32_t>(p, 24);
        seg.align = get<std::uint32_t>(p, 28);
      }
      // A segment without file bytes may carry any offset. memsz is not held against the file
      // size, since memory beyond filesz has no bytes in the file.
      if (seg.filesz != 0 && !bytes_.fits(seg.offset, seg.filesz)) {
        fail_at(seg.offset, "segment " + std::to_string(i) + " (offset " + hex(seg.offset) + ", " +
                                std::to_string(seg.filesz) + " bytes) runs past the end of the file (" +
                                std::to_string(bytes_.size()) + " bytes)");
      }
      img_.segments.push_back(seg);
    }
  }

  // Prefers the full symbol table wherever it stands and falls back to the first dynamic one. 0
  // can mean "none" because section 0 is the null entry.
  std::size_t find_symtab() const {
    std::size_t dynsym = 0;
    for (std::size_t i = 1; i < img_.sections.size(); ++i) {
      if (img_.sections[i].type == sht_symtab) return i;
      if (img_.sections[i].type == sht_dynsym && dynsym == 0) dynsym = i;
    }
    return dynsym;
  }

  void symbols() {
    const std::size_t tab = find_symtab();
    if (tab == 0) return;
    const section& st = img_.sections[tab];
    const std::string where = "symbol table " + std::string(st.name);
    if (st.entsize < lay_.sym) {
      fail(where + ": entry size " + std::to_string(st.entsize) + " is smaller than " + std::to_string(lay_.sym));
    }
    // link holds the index of the section with this table's names. Index 0 is the null entry, so
    // it cannot be a string table.
    if (st.link == 0 || st.link >= img_.sections.size()) {
      fail(where + ": string table index " + std::to_string(st.link) + " is out of range");
    }
    if (img_.sections[st.link].type == sht_nobits) fail(where + ": string table has no contents (NOBITS)");
    const byte_view table = contents(tab);
    const byte_view strings = contents(st.link);
    // The extended section indices, when the file has them for this table.
    byte_view xindex;
    bool has_xindex = false;
    // An index table belongs to the symbol table its own link names, so one made for another table
    // is passed over.
    for (std::size_t i = 1; i < img_.sections.size(); ++i) {
      if (img_.sections[i].type == sht_symtab_shndx && img_.sections[i].link == tab) {
        xindex = contents(i);
        has_xindex = true;
        break;
      }
    }
    img_.symtab_name = st.name;
    // The division rounds down, so a partial entry at the end is ignored: 100 bytes with 24-byte
    // entries give 4 symbols.
    const std::uint64_t count = st.size / st.entsize;
    img_.symbols.reserve(count);
    // Maps a file name to its place in img_.files, so repeated names share one index. `file`
    // carries the current index from symbol to symbol, which is why the table must be walked in
    // order.
    std::unordered_map<std::string_view, std::int32_t> file_ids;
    std::int32_t file = -1;
    for (std::uint64_t i = 0; i < count; ++i) {
      const byte_view e = table.sub(i * st.entsize, lay_.sym, "symbol");
      symbol sym;
      const std::uint32_t name_off = get<std::uint32_t>(e, 0);
      unsigned char info, other;
      std::uint16_t shndx;
      // ELF64 puts info, other and shndx ahead of value and size, while ELF32 puts them after, so
      // the offsets differ and not just the widths.
      if (is64_) {
        info = get<std::uint8_t>(e, 4);
        other = get<std::uint8_t>(e, 5);
        shndx = get<std::uint16_t>(e, 6);
        sym.value = get<std::uint64_t>(e, 8);
        sym.size = get<std::uint64_t>(e, 16);
      } else {
        sym.value = get<std::uint32_t>(e, 4);
        sym.size = get<std::uint32_t>(e, 8);
        info = get<std::uint8_t>(e, 12);
        other = get<std::uint8_t>(e, 13);
        shndx = get<std::uint16_t>(e, 14);
      }
      // info packs two fields: 0x12 gives type 2 from the low four bits and bind 1 from the high
      // four.
      sym.type = info & 0xf;
      sym.bind = info >> 4;
      sym.visibility = other & 0x3;
      sym.shndx = shndx;
      sym.special = 0;
      // Reserved values are not section indices, so they move to special: 0xfff1 gives special
      // 0xfff1 and shndx 0. 0xffff is left out here because it says that the real index is in the
      // extended table.
      if (shndx >= shn_loreserve && shndx != shn_xindex) {
        sym.special = shndx;
        sym.shndx = 0;
      } else if (shndx == shn_xindex) {
        // The extended table runs parallel to the symbols with four bytes for each, so the index
        // for symbol 3 is at offset 12.
        std::uint64_t at;
        if (!has_xindex || !mul_ok(i, 4, at) || !xindex.fits(at, 4)) {
          fail(where + ": symbol " + std::to_string(i) + " has an extended section index but the file has none for it");
        }
        sym.shndx = get<std::uint32_t>(xindex, at);
      }
      std::string_view name;
      // With an empty string table, offset 0 simply means no name. A lookup there would find no
      // NUL and turn a nameless symbol into an error.
      if (name_off != 0 || strings.size() != 0) {
        if (!strings.cstring(name_off, name)) {
          fail(where + ": symbol " + std::to_string(i) + ": name at offset " + hex(name_off) +
               (name_off >= strings.size() ? " is outside the string table" : " has no terminating NUL"));
        }
      }
      sym.name = name;
      if (sym.type == stt_file) {
        // An empty file name ends the previous file's run of locals.
        if (name.empty()) {
          file = -1;
        } else {
          // The proposed index is the current length of files, which is the position that
          // emplace_back then fills. For file symbols a.c, b.c, a.c the indices are 0, 1 and 0
          // again.
          auto [it, added] = file_ids.try_emplace(name, static_cast<std::int32_t>(img_.files.size()));
          if (added) img_.files.emplace_back(name);
          file = it->second;
        }
        sym.file = -1;
      } else {
        sym.file = sym.bind == 0 ? file : -1;  // STB_LOCAL only
      }
      if (name.size() > 2 && name[0] == '_' && name[1] == 'Z' && name.size() <= max_demangle_length) {
        int status = 0;
        // The strtab check above guarantees the NUL after the name.
        char* out = abi::__cxa_demangle(name.data(), nullptr, nullptr, &status);
        // The demangler allocates its result with malloc, so it is copied into the string and then
        // released with free.
        if (out != nullptr) {
          if (status == 0) sym.demangled = out;
          std::free(out);
        } else if (status == -1) {
          throw std::bad_alloc();
        }
      }
      img_.symbols.push_back(std::move(sym));
    }
  }

  // Returns the first section with this name, or 0 when there is none. The null entry is not
  // searched, so 0 is unambiguous.
  std::size_t find_section(std::string_view name) const {
    for (std::size_t i = 1; i < img_.sections.size(); ++i) {
      if (img_.sections[i].name == name) return i;
    }
    return 0;
  }

  void comment() {
    const std::size_t i = find_section(".comment");
    if (i == 0) return;
    const byte_view c = contents(i);
    std::uint64_t at = 0;
    while (at < c.size()) {
      std::string_view text;
      // A last string without a NUL is taken up to the end of the section. The step below then
      // moves `at` one past the end, which ends the loop.
      if (!c.cstring(at, text)) text = std::string_view(reinterpret_cast<const char*>(c.data() + at), c.size() - at);
      if (!text.empty()) img_.comments.emplace_back(text);
      at += text.size() + 1;
    }
  }

  // ULEB128 at `at` inside `v`; advances `at`.
  static bool uleb(const byte_view& v, std::uint64_t& at, std::uint64_t& out) {
    out = 0;
    for (unsigned shift = 0; at < v.size(); shift += 7) {
      const unsigned char b = v.data()[at++];
      // Each byte adds seven bits, lowest first: 0x81 0x01 gives 1 + (1 << 7) = 129. Bits that
      // would need a shift of 64 or more are dropped, since such a shift is undefined, but their
      // bytes are still consumed.
      if (shift < 64) out |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    // The view ended before a byte with a clear top bit, so the number is incomplete and `out`
    // must not be used.
    return false;
  }

  // The "aeabi" file-scope attributes of .ARM.attributes.  A malformed block
  // ends the walk: the attributes are facts about the target, not needed to count.
  void arm_attributes() {
    std::size_t index = 0;
    for (std::size_t i = 1; i < img_.sections.size(); ++i) {
      if (img_.sections[i].type == sht_arm_attributes) {
        index = i;
        break;
      }
    }
    if (index == 0) return;
    const byte_view a = contents(index);
    // The leading 'A' is the format version. With another value the layout is unknown, so nothing
    // is read.
    if (a.size() < 1 || a.data()[0] != 'A') return;
    std::uint64_t at = 1;
    while (a.fits(at, 4)) {
      const std::uint64_t length = get<std::uint32_t>(a, at);
      // The length counts its own four bytes. Rejecting smaller values also ensures that `at`
      // moves forward on every round.
      if (length < 4 || !a.fits(at, length)) return;
      const byte_view sub = a.sub(at, length, "attribute subsection");
      at += length;
      std::string_view vendor;
      if (!sub.cstring(4, vendor) || vendor != "aeabi") continue;
      // Skips the length, the vendor name and its NUL: 4 + 5 + 1 = 10 for "aeabi".
      std::uint64_t p = 4 + vendor.size() + 1;
      while (p < sub.size()) {
        const std::uint64_t start = p;
        std::uint64_t tag;
        if (!uleb(sub, p, tag) || !sub.fits(p, 4)) return;
        const std::uint64_t size = get<std::uint32_t>(sub, p);
        // size is measured from the start of the tag, so it covers at least one tag byte and the
        // four size bytes. The minimum also keeps this loop moving.
        if (size < 5 || !sub.fits(start, size)) return;
        if (tag == 1) {  // Tag_File
          const byte_view block = sub.sub(start, size, "attribute block");
          // Offsets inside block count from the tag, so p is rebased and moved past the size
          // field: with a one-byte tag that is 1 + 4 = 5.
          file_attributes(block, p - start + 4);
        }
        p = start + size;
      }
    }
  }

  // Appends each attribute once it is complete, so a malformed one ends the list but those before
  // it stay.
  void file_attributes(const byte_view& block, std::uint64_t p) {
    while (p < block.size()) {
      attribute attr{};
      if (!uleb(block, p, attr.tag)) return;
      // Tag_compatibility: a number then a string; tags 4, 5 and 67 and odd
      // tags above 32 are strings; the rest are numbers.
      const bool string_tag = attr.tag == 4 || attr.tag == 5 || attr.tag == 67 || (attr.tag > 32 && attr.tag % 2 == 1);
      if (attr.tag == 32) {
        if (!uleb(block, p, attr.number)) return;
      }
      if (string_tag || attr.tag == 32) {
        std::string_view text;
        if (!block.cstring(p, text)) return;
        attr.is_string = true;
        attr.text.assign(text);
        p += text.size() + 1;
      } else if (!uleb(block, p, attr.number)) {
        return;
      }
      img_.arm_attributes.push_back(std::move(attr));
    }
  }

  // Only a reference, so the caller's view must outlive the reader.
  const byte_view& bytes_;
  image img_{};
  bool is64_ = false;
  layout lay_ = layout32;
  std::uint64_t phoff_ = 0, shoff_ = 0;
  // Wider than the header's 16-bit fields because section entry 0 may supply larger counts.
  std::uint64_t phentsize_ = 0, phnum_ = 0, shentsize_ = 0, shnum_ = 0, shstrndx_ = 0;
  // Parallel to img_.sections: the same index refers to the same section.
  std::vector<std::uint32_t> name_offsets_;
};

}  // namespace

bool is_elf(const byte_view& bytes) noexcept {
  // The length test comes first so that memcmp never reads past a short input. The literal is in
  // two pieces because 'E' is a hex digit and would otherwise join the \x7f escape.
  return bytes.size() >= 4 && std::memcmp(bytes.data(), "\x7f" "ELF", 4) == 0;
}

image parse(const byte_view& bytes) { return reader(bytes).run(); }

image parse_sections(const byte_view& bytes) { return reader(bytes).sections_only(); }

}  // namespace readers::elf
