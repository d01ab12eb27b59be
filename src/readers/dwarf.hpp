// The DWARF of an ELF image, read into plain records: each compile unit's
// name, directory and address ranges, and the variables that sit at a fixed
// address.  No Python here: the module turns the records into Python objects.
//
// A broken ELF throws read_error as the ELF reader does; broken DWARF never
// does: the unit (or section) that cannot be read is left out and a note says
// which and why.  Names are views into the input bytes or into the
// decompressed copies that `info::storage` holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "readers/bytes.hpp"

namespace readers::dwarf {

struct range {
  std::uint64_t low, high;  // half-open
};

struct unit {
  std::optional<std::string_view> name, comp_dir;
  std::vector<range> ranges;  // sorted, merged, inside the image's allocated sections
};

struct variable {
  std::optional<std::string_view> name;  // linkage name when there is one
  std::uint64_t address;
  std::uint32_t unit;  // index into info::units
};

struct info {
  std::vector<unit> units;
  std::vector<variable> variables;
  std::vector<std::string> notes;
  std::vector<std::vector<unsigned char>> storage;  // decompressed sections
};

// Reads the DWARF of the ELF image in `bytes`; throws read_error only when
// the image itself (header, section table) cannot be read.
info read(const byte_view& bytes);

}  // namespace readers::dwarf
