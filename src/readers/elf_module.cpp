// read_elf(data, source): the ELF reader's records as Python tuples.
#include <vector>

#include "capi/function.hpp"
#include "readers/elf.hpp"
#include "readers/pyout.hpp"
#include "readers/readers.hpp"

namespace readers {
namespace {

using capi::ref;

// Converts each record list on its own and then joins them with the header fields. Records become
// plain tuples, so a value is known only by its position, and reordering the arguments changes
// what Python callers receive.
ref build(const elf::image& img) {
  ref sections = py_list(img.sections.size(), [&](std::size_t i) {
    const elf::section& s = img.sections[i];
    return py_tuple(py_str(s.name), py_u64(s.type), py_u64(s.flags), py_u64(s.addr), py_u64(s.offset),
                    py_u64(s.size), py_u64(s.link), py_u64(s.info), py_u64(s.addralign), py_u64(s.entsize));
  });
  ref segments = py_list(img.segments.size(), [&](std::size_t i) {
    const elf::segment& p = img.segments[i];
    return py_tuple(py_u64(p.type), py_u64(p.flags), py_u64(p.offset), py_u64(p.vaddr), py_u64(p.paddr),
                    py_u64(p.filesz), py_u64(p.memsz), py_u64(p.align));
  });
  // One str per file name, shared by the symbols it attributes.
  std::vector<ref> files;
  // Filled before the symbols because their tuples take references from it by index, so it must
  // keep the order of img.files.
  files.reserve(img.files.size());
  for (std::string_view f : img.files) files.push_back(py_str(f));
  ref symbols = py_list(img.symbols.size(), [&](std::size_t i) {
    const elf::symbol& s = img.symbols[i];
    // An empty demangled name becomes None. A negative file index does too, and it has to be
    // tested before the cast, which would turn -1 into a huge index.
    return py_tuple(py_str(s.name), s.demangled.empty() ? py_none() : py_str(s.demangled), py_u64(s.value),
                    py_u64(s.size), py_u64(s.type), py_u64(s.bind), py_u64(s.visibility), py_u64(s.shndx), py_u64(s.special),
                    s.file < 0 ? py_none() : files[static_cast<std::size_t>(s.file)].copy());
  });
  ref comments = py_list(img.comments.size(), [&](std::size_t i) { return py_str(img.comments[i]); });
  ref attributes = py_list(img.arm_attributes.size(), [&](std::size_t i) {
    const elf::attribute& a = img.arm_attributes[i];
    // is_string decides whether the text or the number becomes the second item, so its Python type
    // varies with the attribute.
    return py_tuple(py_u64(a.tag), a.is_string ? py_str(a.text) : py_u64(a.number));
  });
  return py_tuple(py_u64(img.elf_class), py_bool(img.big_endian), py_u64(img.osabi), py_u64(img.type),
                  py_u64(img.machine), py_u64(img.flags), py_u64(img.entry), std::move(sections),
                  std::move(segments), std::move(symbols), py_str(img.symtab_name), std::move(comments),
                  std::move(attributes));
}

// The first step only parses into an elf::image, and Python objects are created in the second.
ref read_elf_impl(PyObject*, PyObject* const* args) {
  return read_records(args[0], args[1], [](const byte_view& bytes) { return elf::parse(bytes); },
                      [](const elf::image& img) { return build(img); });
}

const capi::param read_elf_params[] = {{"data"}, {"source"}};
// The 2 must match the entries in read_elf_params, as the implementation reads args[0] and
// args[1].
const capi::function_def read_elf_def{"read_elf", nullptr, read_elf_params, 2, read_elf_impl};

}  // namespace

void add_elf(PyObject* module) { capi::add_function(module, read_elf_def); }

}  // namespace readers
