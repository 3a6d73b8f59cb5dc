/*
 * Builds small ELF32 images in memory from a TestElf description. firmware_like() fills in a valid
 * description, which a test may change before build() turns it into bytes. build() appends the
 * parts in the order ELF header, program headers, segment bytes, string table, symbols and section
 * headers, and patches the header fields once the offsets are known. It does not check the
 * description, so a wrong one yields a wrong image, as the tests want.
 */
#include "test_elf.h"

namespace sim::test {

// Little-endian whatever the host. The vector is not grown: both bytes must already exist.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

TestElf TestElf::firmware_like() {
  TestElf e;
  std::vector<std::uint8_t> text(64);
  // Each byte equals its offset, so a word read back shows where it came from: the first is
  // 0x03020100.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>(i);
  e.segments.push_back({1, 0x0800'0000, 0x0800'0000, 64, text});
  // The load address follows directly on the 64 bytes of text, and .bss below starts where these 8
  // bytes end in RAM.
  e.segments.push_back({1, 0x2000'0000, 0x0800'0040, 8, {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}});
  e.segments.push_back({1, 0x2000'0008, 0x2000'0008, 16, {}});
  e.segments.push_back({4, 0, 0, 0, {}});  // a PT_NOTE, not loaded
  constexpr std::uint8_t kGlobal = 1 << 4, kLocal = 0, kFunc = 2, kObject = 1, kNoType = 0;
  // The order matters: Reset_Handler becomes symbol 1, which the messages for bad names quote, and
  // the local counter precedes the global one. Section index 0 means undefined and 0xfff1
  // absolute.
  e.symbols = {
      {"Reset_Handler", 0x0800'0009, 8, kGlobal | kFunc, 1},
      {"Wave", 0x2000'0000, 8, kGlobal | kObject, 2},
      {"counter", 0x2000'0010, 4, kLocal | kObject, 3},
      {"counter", 0x2000'0008, 4, kGlobal | kObject, 3},
      {"$t", 0x0800'0008, 0, kLocal | kNoType, 1},
      {"_estack", 0x2000'1800, 0, kGlobal | kNoType, 0xfff1},
      {"undefined_weak", 0, 0, kGlobal | kNoType, 0},
  };
  return e;
}

std::vector<std::uint8_t> TestElf::build(Layout* layout) const {
  Layout l;
  std::vector<std::uint8_t> b(52);
  b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = elf_class, b[5] = data, b[6] = 1;
  put16(b, 16, type);
  put16(b, 18, machine);
  put32(b, 20, 1);
  put32(b, 24, entry);
  put16(b, 40, 52);

  l.phoff = b.size();
  b.resize(b.size() + 32 * segments.size());
  for (const Seg& s : segments) {
    // Recorded for segments without bytes too, so that the index matches `segments`.
    l.segment_offsets.push_back(b.size());
    b.insert(b.end(), s.bytes.begin(), s.bytes.end());
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Seg& s = segments[i];
    const std::size_t at = l.phoff + 32 * i;
    put32(b, at, s.type);
    put32(b, at + 4, static_cast<std::uint32_t>(l.segment_offsets[i]));
    put32(b, at + 8, s.vaddr);
    put32(b, at + 12, s.paddr);
    put32(b, at + 16, static_cast<std::uint32_t>(s.bytes.size()));
    put32(b, at + 20, s.memsz);
  }
  put32(b, 28, static_cast<std::uint32_t>(l.phoff));
  put16(b, 42, 32);
  put16(b, 44, static_cast<std::uint16_t>(segments.size()));

  if (with_sections) {
    l.strtab = b.size();
    std::vector<std::uint32_t> names;
    // Name offset 0 is the empty name, used by the null symbol; the first real name is at 1.
    b.push_back(0);
    for (const Sym& s : symbols) {
      names.push_back(static_cast<std::uint32_t>(b.size() - l.strtab));
      b.insert(b.end(), s.name.begin(), s.name.end());
      b.push_back(0);
    }
    // Taken before the padding, which belongs to no section.
    const std::size_t strsize = b.size() - l.strtab;
    while (b.size() % 4) b.push_back(0);
    l.symtab = b.size();
    b.resize(b.size() + 16 * (symbols.size() + 1));  // entry 0 is the null symbol
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      const std::size_t at = l.symtab + 16 * (i + 1);
      put32(b, at, names[i]);
      put32(b, at + 4, symbols[i].value);
      put32(b, at + 8, symbols[i].size);
      b[at + 12] = symbols[i].info;
      put16(b, at + 14, symbols[i].shndx);
    }
    l.shoff = b.size();
    b.resize(b.size() + 40 * 3);  // null, .symtab, .strtab
    put32(b, l.shoff + 40 + 4, 2);
    put32(b, l.shoff + 40 + 16, static_cast<std::uint32_t>(l.symtab));
    put32(b, l.shoff + 40 + 20, static_cast<std::uint32_t>(16 * (symbols.size() + 1)));
    // The link is the index of the string table's header, 2, and not an offset.
    put32(b, l.shoff + 40 + 24, 2);
    put32(b, l.shoff + 40 + 36, 16);
    put32(b, l.shoff + 80 + 4, 3);
    put32(b, l.shoff + 80 + 16, static_cast<std::uint32_t>(l.strtab));
    put32(b, l.shoff + 80 + 20, static_cast<std::uint32_t>(strsize));
    put32(b, 32, static_cast<std::uint32_t>(l.shoff));
    put16(b, 46, 40);
    put16(b, 48, 3);
  }
  // Copied last, when the offsets are complete.
  if (layout) *layout = l;
  return b;
}

}  // namespace sim::test
