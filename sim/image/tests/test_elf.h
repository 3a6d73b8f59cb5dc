#pragma once
// Crafted ELF32 images for the loader tests: a valid image laid out like the firmware,
// and the file offsets of its parts so that a test can break exactly one thing.
#include <cstdint>
#include <string>
#include <vector>

namespace sim::test {

struct TestElf {
  struct Seg {
    std::uint32_t type, vaddr, paddr, memsz;
    std::vector<std::uint8_t> bytes;
  };
  struct Sym {
    std::string name;
    std::uint32_t value, size;
    std::uint8_t info;  // binding << 4 | type
    std::uint16_t shndx;
  };
  struct Layout {
    // Zero for the parts an image built without sections does not have.
    std::size_t phoff = 0, shoff = 0, symtab = 0, strtab = 0;
    std::vector<std::size_t> segment_offsets;
  };

  std::uint8_t elf_class = 1, data = 1;
  std::uint16_t type = 2, machine = 40;
  std::uint32_t entry = 0x0800'0009;
  std::vector<Seg> segments;
  std::vector<Sym> symbols;
  bool with_sections = true;

  // Vectors and code in flash, .data (vaddr RAM, image in flash), .bss; a few symbols.
  static TestElf firmware_like();
  std::vector<std::uint8_t> build(Layout* layout = nullptr) const;
};

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v);
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v);

}  // namespace sim::test
