// IAR ILINK and Arm armlink map files as plain records.
//
// Both linkers print a table of placed input sections (IAR's placement
// summary, armlink's memory map) under the ranges or regions they were placed
// in, a symbol list, and their own summary tables and totals.  The scanners
// read all of it in one pass into these records; which rows count where is
// decided by the host (quellmark.toolchains.iar and .armlink).  Every string
// is a view into the caller's buffer.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "readers/map_records.hpp"

namespace readers {

// IAR: a `[from .. to ..]` range of a placement directive (level 0; `max` the
// length).  armlink: a load region (level 0) or an execution region (level 1)
// as its header prints it.
struct vmap_region {
  std::string_view name;
  std::uint64_t base = 0, size = 0, max = 0, load_base = 0, compressed = 0;
  bool has_load = false, has_compressed = false, has_size = false;
  std::uint8_t level = 0;
  std::string_view attributes;  // armlink: "ABSOLUTE", "PI", ... as printed, comma-separated
  std::uint32_t line = 0;
};

// IAR: a placement group ("P2", part 1 of 3); armlink: an execution region.
struct vmap_group {
  std::string_view name;
  std::uint32_t part = 0, parts = 0;  // 0 when not split into parts
  std::uint64_t size = 0, end = 0;    // as printed in the header and the closing `- end size` line
  bool has_size = false, has_end = false;
  std::uint64_t end_size = 0;
  std::uint32_t region = 0;           // armlink: index of its execution region in regions
  std::uint32_t line = 0;
  std::uint32_t first_row = 0, end_row = 0;
};

// One placed section: IAR `Section Kind Address Size Object`, armlink
// `Exec Addr [Load Addr] Size Type Attr Idx E Section Name Object`.
struct vmap_row {
  std::string_view section, kind, attr, object;  // kind: IAR kind or armlink Type; attr: armlink RO/RW
  std::uint64_t address = 0, size = 0, load_address = 0;
  bool has_load = false;    // armlink: a load address was printed
  bool compressed = false;  // armlink: the load address column says COMPRESSED
  std::uint32_t indent = 0; // IAR: rows of a block are indented under it
  std::uint32_t group = 0;
  std::uint32_t line = 0;
};

struct vmap_symbol {
  std::string_view name, type, object;
  std::uint64_t value = 0, size = 0;
  bool has_size = false;
  bool local = false;  // armlink: from the Local Symbols list
  std::uint32_t line = 0;
};

// A row of the linker's own size summary: IAR MODULE SUMMARY (group: the
// directory or library line; values: ro code, ro data, rw data), armlink Image
// component sizes (group: the table, e.g. "Object Name"; values: Code, inc.
// data, RO Data, RW Data, ZI Data, Debug).
struct vmap_summary {
  std::string_view group, name;
  std::uint64_t values[6] = {0, 0, 0, 0, 0, 0};
  std::uint8_t present = 0;  // bit k: values[k] was printed
  std::uint32_t line = 0;
};

// An IAR INIT TABLE entry; its source and destination ranges are in ranges.
struct vmap_init {
  std::string_view kind;  // "Zero", "Copy", "Copy/packbits", "Copy/lz77", "Extra", ...
  std::uint64_t source = 0, destination = 0;
  bool has_source = false, has_destination = false;
  std::uint32_t line = 0;
};

struct vmap_range {
  std::uint32_t init = 0;
  bool source = false;
  std::uint64_t address = 0, size = 0;
};

struct vmap_legend {
  std::uint64_t index = 0;
  std::string_view name;
};

// A closing total: IAR `N bytes of readonly code memory`, armlink `Total RO Size ... N`.
struct vmap_total {
  std::string_view name;
  std::uint64_t value = 0;
  std::uint32_t line = 0;
};

struct vmap_records {
  map_format format = map_format::unknown;
  std::string_view tool;
  std::uint64_t entry = 0;
  bool has_entry = false;
  std::vector<vmap_region> regions;
  std::vector<vmap_group> groups;
  std::vector<vmap_row> rows;
  std::vector<vmap_symbol> symbols;
  std::vector<vmap_summary> summary;
  std::vector<vmap_init> inits;
  std::vector<vmap_range> ranges;
  std::vector<vmap_legend> legend;
  std::vector<vmap_total> totals;
  std::size_t lines = 0, skipped = 0, first_skipped = 0;
};

bool sniff_iar(std::string_view text) noexcept;
bool sniff_armlink(std::string_view text) noexcept;

// One pass over a whole map; read_error (with a line) when it is not a map of
// that format or its structure is broken.
vmap_records scan_iar_map(std::string_view text);
vmap_records scan_armlink_map(std::string_view text);

}  // namespace readers
