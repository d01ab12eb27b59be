// What size_attribution keeps across calls: interned names and texts, and
// the objects bound at load that its fast paths compare the namespace with.
// Used by size_attribution.cpp and its fast-path headers.
#pragma once

#include <cstdint>

#include "capi/ops.hpp"
#include "capi/ref.hpp"

namespace quellmark::size_attribution {

// Objects bound at load.
//
// A fast path stands in for a module attribute only while the namespace still
// holds the very object bound at load; every call compares the current
// binding with these.  They are strong references, so an address can never
// be reused by another object.  (A module lives in one interpreter only.)

struct load_time_objects {
  PyObject* is_initialized_ram_section = nullptr;
  PyObject* identifier_tokens = nullptr;
  // The standard re.split and what its behaviour rests on (all nullptr unless
  // re.split was the standard function at load; kwdefaults is nullptr there).
  PyObject* re_split = nullptr;
  PyObject* re_split_code = nullptr;
  PyObject* re_split_defaults = nullptr;
  PyObject* re_split_kwdefaults = nullptr;
  PyObject* re_compile = nullptr;  // the `_compile` that re.split calls
  // The version of re's namespace when `_compile` was last seen unchanged in
  // it (0: not known); while the namespace keeps it, `_compile` is the same.
  std::uint64_t re_namespace_version = 0;
  PyObject* uninitialized_tokens = nullptr;
  PyObject* initialized_data_tokens = nullptr;
  PyObject* ram_region_tokens = nullptr;
};
// What this module caches (see capi/module.hpp): interned names and texts,
// and the objects bound at load.
struct cache {
  // Attribute and global names.
  const capi::name n_size{"size"};
  const capi::name n_name{"name"};
  const capi::name n_load_region{"load_region"};
  const capi::name n_execution_region{"execution_region"};
  const capi::name n_memory_regions{"memory_regions"};
  const capi::name n_sections{"sections"};
  const capi::name n_category{"category"};
  const capi::name n_archive{"archive"};
  const capi::name n_object_file{"object_file"};
  const capi::name n_lower{"lower"};
  const capi::name n_split{"split"};
  const capi::name n_sort{"sort"};
  const capi::name n_re{"re"};
  const capi::name n_dataclass{"dataclass"};
  const capi::name n_MemoryRegionCategory{"MemoryRegionCategory"};
  const capi::name n_FLASH{"FLASH"};
  const capi::name n_EXTERNAL_FLASH{"EXTERNAL_FLASH"};
  const capi::name n_RAM{"RAM"};
  const capi::name n_TCM{"TCM"};
  const capi::name n_RETENTION{"RETENTION"};
  const capi::name n_EXTERNAL_RAM{"EXTERNAL_RAM"};
  const capi::name n_INITIALIZED_TOKENS{"_INITIALIZED_RAM_DATA_HINT_TOKENS"};
  const capi::name n_UNINITIALIZED_TOKENS{"_UNINITIALIZED_SECTION_HINT_TOKENS"};
  const capi::name n_RAM_REGION_TOKENS{"_RAM_REGION_HINT_TOKENS"};
  const capi::name n_ItemSize{"ItemSize"};
  const capi::name n_FlashRamAttribution{"FlashRamAttribution"};
  const capi::name n_InitializedRamCost{"InitializedRamCost"};
  const capi::name n_is_initialized_ram_section{"_is_initialized_ram_section"};
  const capi::name n_identifier_tokens{"_identifier_tokens"};

  // Text constants.
  const capi::name s_separator_pattern{"[^a-z0-9]+"};
  const capi::name s_empty{""};
  const capi::name s_init_array{"init_array"};
  const capi::name s_fini_array{"fini_array"};
  const capi::name s_rodata{"rodata"};
  const capi::name s_unknown_object{"unknown_object"};

  // Further names.
  const capi::name n_compile{"_compile"};
  const capi::kwnames<2> kw_item_size{"name", "size"};

  // The objects bound at load that the fast paths compare against.
  load_time_objects originals;
};
inline cache cached;
}  // namespace quellmark::size_attribution
