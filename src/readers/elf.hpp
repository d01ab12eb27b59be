// ELF images (32 and 64 bit, either byte order) read into plain records.
// No Python here: the module turns the records into Python objects at the end.
// Names are views into the input bytes: an image is valid only while they are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "readers/bytes.hpp"

namespace readers::elf {

inline constexpr std::uint32_t shn_undef = 0;
inline constexpr std::uint32_t shn_loreserve = 0xff00;
inline constexpr std::uint32_t shn_abs = 0xfff1;
inline constexpr std::uint32_t shn_common = 0xfff2;
inline constexpr std::uint32_t shn_xindex = 0xffff;

inline constexpr std::uint32_t sht_symtab = 2;
inline constexpr std::uint32_t sht_strtab = 3;
inline constexpr std::uint32_t sht_nobits = 8;
inline constexpr std::uint32_t sht_dynsym = 11;
inline constexpr std::uint32_t sht_symtab_shndx = 18;
inline constexpr std::uint64_t shf_alloc = 0x2;
inline constexpr std::uint64_t shf_compressed = 0x800;
inline constexpr std::uint32_t sht_arm_attributes = 0x70000003;

inline constexpr unsigned stt_file = 4;

struct section {
  std::string_view name;
  std::uint32_t type;
  std::uint64_t flags, addr, offset, size;
  std::uint32_t link, info;
  std::uint64_t addralign, entsize;
};

struct segment {
  std::uint32_t type, flags;
  std::uint64_t offset, vaddr, paddr, filesz, memsz, align;
};

struct symbol {
  std::string_view name;
  std::string demangled;  // empty when the name is not a mangled C++ name
  std::uint64_t value, size;
  unsigned char type, bind, visibility;
  std::uint32_t shndx;    // the section index, SHN_XINDEX resolved; 0 for the reserved values
  std::uint32_t special;  // the reserved value (SHN_ABS, SHN_COMMON, ...) or 0
  std::int32_t file;    // index into image::files, -1 when no STT_FILE applies
};

// One ARM build attribute of file scope: a number or a string.
struct attribute {
  std::uint64_t tag;
  bool is_string;
  std::uint64_t number;
  std::string text;
};

struct image {
  unsigned elf_class;  // 32 or 64
  bool big_endian;
  unsigned char osabi;
  std::uint32_t type, machine, flags;
  std::uint64_t entry;
  std::vector<section> sections;
  std::vector<segment> segments;
  std::vector<symbol> symbols;
  std::string_view symtab_name;          // the table the symbols came from, empty if none
  std::vector<std::string_view> files;   // STT_FILE names, in order of first use
  std::vector<std::string> comments; // the strings of .comment
  std::vector<attribute> arm_attributes;
};

// Reads the image in `bytes`; throws read_error when it is not a readable ELF.
image parse(const byte_view& bytes);

// The header and the section table with names only: no segments, symbols or
// notes (the same checks on what it reads, so the same errors).
image parse_sections(const byte_view& bytes);

// True when `bytes` starts with the ELF magic.
bool is_elf(const byte_view& bytes) noexcept;

}  // namespace readers::elf
