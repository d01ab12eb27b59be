// Linker map files as plain records: what the GNU ld and lld scanners produce.
//
// The scanners make one pass over the bytes and never allocate per byte; every
// string is a view into the caller's buffer, which must outlive the records.
// Maps of 4 GiB or more are refused, so line numbers and record indices fit
// 32 bits (that keeps the records small, and the scan fast).
// Turning the records into Python objects, and deciding what they mean
// (regions, categories, zero-filled sections), happens elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace readers {

enum class map_format { unknown, gnu_ld, lld, iar, armlink };

// What an entry under an output section is.
enum class input_kind : std::uint8_t {
  section,  // an input section from an object file (COMMON included)
  fill,     // padding the linker inserted (GNU `*fill*`, lld `. = . + N` with a size)
  data,     // a BYTE/SHORT/LONG/QUAD/SQUAD statement of the linker script
};

struct map_region {
  std::string_view name;
  std::uint64_t origin = 0;
  std::uint64_t length = 0;
  std::string_view attributes;  // as printed, e.g. "xrw" or "rw !x"; may be empty
  std::uint32_t line = 0;
};

struct map_output {
  std::string_view name;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::uint64_t load_address = 0;
  bool placed = false;    // printed with an address (else: a script statement with nothing in it)
  bool has_load = false;  // a load address was printed
  std::uint32_t line = 0;
  std::uint32_t first_input = 0, end_input = 0;  // range in map_records::inputs
};

struct map_input {
  std::string_view name;
  std::string_view object;  // "file", "archive(member)", "<internal>", "linker stubs" or empty
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  input_kind kind = input_kind::section;
  std::uint32_t line = 0;
  std::uint32_t first_symbol = 0, end_symbol = 0;  // range in map_records::symbols
};

struct map_symbol {
  std::string_view name;
  std::uint64_t address = 0;  // as printed (lld keeps the Thumb bit)
  std::uint32_t input = 0;    // index in map_records::inputs
};

struct map_discarded {
  std::string_view name;
  std::string_view object;
  std::uint64_t size = 0;
  std::uint32_t line = 0;
};

// "Archive member included": which file's reference to which symbol pulled a member in.
struct map_member {
  std::string_view member;  // archive(member)
  std::string_view referrer;
  std::string_view symbol;
};

struct map_common {
  std::string_view name;
  std::uint64_t size = 0;
  std::string_view object;
};

struct map_records {
  map_format format = map_format::unknown;
  std::vector<map_region> regions;  // GNU ld only; `*default*` left out
  std::vector<map_output> outputs;
  std::vector<map_input> inputs;
  std::vector<map_symbol> symbols;
  std::vector<map_discarded> discarded;
  std::vector<map_member> members;
  std::vector<map_common> commons;
  std::string_view target;         // the BFD target of OUTPUT(file target), if printed
  std::size_t lines = 0;           // lines read
  std::size_t skipped = 0;         // lines not understood and passed over
  std::size_t first_skipped = 0;   // the first of them (1-based), 0 when none
  std::size_t output_line = 0;     // GNU ld: the line of OUTPUT(file target), 0 when none
};

// Which map format the text is, from its first lines (IAR and armlink maps
// are read by scan_iar_map and scan_armlink_map, in vendor_map.hpp).
map_format sniff_map(std::string_view text) noexcept;

// One pass over a whole map.  Throws read_error (with a line number) when the text is not a map of
// that format or its structure is broken (cut mid-line, a number too large);
// lines it does not know are skipped and counted.
map_records scan_gnu_map(std::string_view text);
map_records scan_lld_map(std::string_view text);

// GNU ld or lld, chosen by sniff_map; read_error for any other text.
map_records scan_map(std::string_view text);

}  // namespace readers
