/*
 * Checks which images ElfImage accepts, what it reports about them and the exact message for those
 * it refuses. The usual test starts from TestElf::firmware_like(), changes the description if need
 * be, builds the bytes and hands them to ElfImage::parse; load serves where a path on disk
 * matters. Refusals come mainly from the kBadImages table, whose rows edit either the description
 * before build() or the bytes after it, using the offsets in Layout. CountingFile feeds the loader
 * through a fetch callback instead, so that a test can see how many bytes were asked for. Where a
 * message is checked it is compared in full, so its wording must change here and in the loader
 * together.
 */
#include "image/elf_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "test_elf.h"

namespace sim {
namespace {

using test::put16;
using test::put32;
using test::TestElf;

// Lower-case hex without padding, as the loader's messages print offsets and sizes: 180 gives
// 0xb4. The buffer holds the longest result, 0x and 16 digits plus the terminator.
std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// The segments keep their file order, so index 1 is .data and index 2 is .bss.
TEST(ElfImage, LoadsSegmentsOfAFirmwareLikeImage) {
  const auto bytes = TestElf::firmware_like().build();
  const ElfImage image = ElfImage::parse(bytes, "test.elf");
  EXPECT_EQ(image.name(), "test.elf");
  // Bit 0 of the entry is the Thumb bit and is kept here, although the code itself starts at
  // 0x08000008.
  EXPECT_EQ(image.entry(), 0x0800'0009u);
  ASSERT_EQ(image.segments().size(), 3u);  // the note is no PT_LOAD
  const Segment& data = image.segments()[1];
  EXPECT_EQ(data.vaddr, 0x2000'0000u);
  EXPECT_EQ(data.paddr, 0x0800'0040u);
  EXPECT_EQ(data.memsz, 8u);
  EXPECT_EQ(data.bytes.size(), 8u);
  // A .bss segment has a memory size but no file bytes; the loader must keep the two apart rather
  // than fill in zeros here.
  EXPECT_TRUE(image.segments()[2].bytes.empty());
  EXPECT_EQ(image.segments()[2].memsz, 16u);
}

// An address can be found through a segment's run address or through its load address, so the same
// .data word is readable in RAM and in flash.
TEST(ElfImage, InitialWordsComeFromFlashRamImageAndZeroedBss) {
  const auto bytes = TestElf::firmware_like().build();
  const ElfImage image = ElfImage::parse(bytes, "test.elf");
  EXPECT_EQ(image.initial_word(0x0800'0000), 0x03020100u);
  EXPECT_EQ(image.initial_word(0x2000'0000), 0x11223344u);  // .data at its run address
  EXPECT_EQ(image.initial_word(0x2000'0004), 0x55667788u);
  EXPECT_EQ(image.initial_word(0x0800'0040), 0x11223344u);  // its load image in flash
  EXPECT_EQ(image.initial_word(0x2000'0008), 0u);           // .bss
  // The bytes from 0x20000002 on are 22 11 88 77, which read little-endian as 0x77881122:
  // unaligned addresses are allowed.
  EXPECT_EQ(image.initial_word(0x2000'0002), 0x77881122u);  // straddles two words
  // .bss ends at 0x20000018, and a word at 0x20000016 would need the two bytes after it. A partly
  // covered word gives no value rather than one padded with zeros.
  EXPECT_FALSE(image.initial_word(0x2000'0016));             // runs past the end of .bss
  EXPECT_FALSE(image.initial_word(0x2000'1000));
  // The word would reach past the top of the 32-bit address space, so an end computed in 32 bits
  // would wrap to 2 and look small.
  EXPECT_FALSE(image.initial_word(0xffff'fffe));
}

TEST(ElfImage, SymbolsByNameAndByAddress) {
  const auto bytes = TestElf::firmware_like().build();
  const ElfImage image = ElfImage::parse(bytes, "test.elf");
  ASSERT_TRUE(image.symbol("Wave"));
  EXPECT_EQ(image.symbol("Wave")->value, 0x2000'0000u);
  EXPECT_EQ(image.symbol("Wave")->size, 8u);
  // The table holds two symbols of this name with the local one first, so taking the first match
  // would give 0x20000010.
  EXPECT_EQ(image.symbol("counter")->value, 0x2000'0008u);  // the global, not the local
  EXPECT_EQ(image.symbol("_estack")->value, 0x2000'1800u);
  // Mapping symbols such as $t mark where Thumb code begins and name no object; undefined symbols
  // have no address. Neither kind can be looked up.
  EXPECT_FALSE(image.symbol("$t"));
  EXPECT_FALSE(image.symbol("undefined_weak"));
  EXPECT_FALSE(image.symbol("missing"));
  // Of the seven symbols in the description, $t and undefined_weak are dropped; both counters
  // stay, which the lookup by address needs.
  EXPECT_EQ(image.symbols().size(), 5u);

  EXPECT_EQ(image.symbol_at(0x0800'0008)->name, "Reset_Handler");  // Thumb bit dropped
  // Reset_Handler has size 8 and covers 0x08000008 to 0x0800000f. The next two checks pin both
  // edges: the end is exclusive and nothing lies before the start.
  EXPECT_EQ(image.symbol_at(0x0800'000f)->name, "Reset_Handler");
  EXPECT_FALSE(image.symbol_at(0x0800'0010));
  EXPECT_FALSE(image.symbol_at(0x0800'0007));
  EXPECT_EQ(image.symbol_at(0x2000'0007)->name, "Wave");
  // The address lies inside the four bytes at 0x20000010, so here the local symbol is found
  // although the lookup by name prefers the global.
  EXPECT_EQ(image.symbol_at(0x2000'0012)->value, 0x2000'0010u);  // the local counter
}

TEST(ElfImage, AcceptsARamReservationWhoseLoadAddressIsInFlash) {
  // What GNU ld makes of a heap-and-stack reservation placed after .bss: no file bytes,
  // a load address past the .data image in flash.
  TestElf e = TestElf::firmware_like();
  // The load range 0x08007ff8..0x080085f8 runs past the end of flash at 0x08008000. It must not be
  // refused, since there are no bytes to put there; the run range 0x20000018..0x20000618 fits RAM.
  e.segments.push_back({1, 0x2000'0018, 0x0800'7ff8, 0x600, {}});
  const ElfImage image = ElfImage::parse(e.build(), "test.elf");
  ASSERT_EQ(image.segments().size(), 4u);
  EXPECT_EQ(image.initial_word(0x2000'0018), 0u);
}

TEST(ElfImage, StrippedImageLoadsWithoutSymbols) {
  TestElf e = TestElf::firmware_like();
  // Without sections there is neither a symbol table nor a string table, which is no error:
  // loading needs the program headers only.
  e.with_sections = false;
  const ElfImage image = ElfImage::parse(e.build(), "test.elf");
  EXPECT_EQ(image.segments().size(), 3u);
  EXPECT_TRUE(image.symbols().empty());
  EXPECT_FALSE(image.symbol_at(0x0800'0008));
}

// One way to spoil a good image, and the message expected for it. Each row makes one edit and
// leaves the other as a no-op.
struct BadImage {
  const char* what;
  // Breaks the image: first the description, then the built bytes.
  std::function<void(TestElf&)> edit_elf;
  // Runs on the built bytes, for damage that build() cannot express, such as a cut file or a wrong
  // header field; Layout says where the parts are.
  std::function<void(std::vector<std::uint8_t>&, const TestElf::Layout&)> edit_bytes;
  // Gives the message without the file name. It is a function because some texts hold offsets or
  // the file size, known only after the build and the edit.
  std::function<std::string(const std::vector<std::uint8_t>&, const TestElf::Layout&)> message;
};

// Ignores the image and its layout; it lets a constant text have the signature of
// BadImage::message.
std::string fixed(const std::vector<std::uint8_t>&, const TestElf::Layout&, const char* text) {
  return text;
}
// The lambda captures nothing, so the text must be a string literal or another constant.
#define FIXED(text) [](const auto& b, const auto& l) { return fixed(b, l, text); }
// The test calls both edits unconditionally, and calling an empty std::function throws, so unused
// edits need a real function that does nothing.
auto no_elf_edit = [](TestElf&) {};
auto no_byte_edit = [](std::vector<std::uint8_t>&, const TestElf::Layout&) {};
// Headers are 40 bytes and header 0 is the null one, so .symtab is at 40 and .strtab at 80. The
// rows add the field offset: 16 for the file offset, 20 for the size, 24 for the link, 36 for the
// entry size.
constexpr std::size_t kShSymtab = 40, kShStrtab = 80;  // section header offsets from shoff

// The rows follow the order of the parts: ELF header, program headers, segments, then sections and
// symbols. A row should trip only the check it is for, or one that comes before the others it
// trips. In the last row the string table is cut to 4 bytes, a zero and "Res", so the name of
// symbol 1 starts inside the table but finds no end.
const BadImage kBadImages[] = {
    {"empty", no_elf_edit, [](auto& b, auto&) { b.clear(); }, FIXED("not an ELF file")},
    {"text file", no_elf_edit, [](auto& b, auto&) { b.assign({'h', 'i', '\n', 0, 0, 0, 0}); },
     FIXED("not an ELF file")},
    {"magic only", no_elf_edit, [](auto& b, auto&) { b.resize(4); },
     FIXED("truncated ELF header (4 bytes)")},
    {"header cut", no_elf_edit, [](auto& b, auto&) { b.resize(51); },
     FIXED("truncated ELF header (51 bytes)")},
    {"ELF64", [](TestElf& e) { e.elf_class = 2; }, no_byte_edit, FIXED("not ELF32 (class 2)")},
    {"big-endian", [](TestElf& e) { e.data = 2; }, no_byte_edit,
     FIXED("not little-endian (data encoding 2)")},
    {"x86-64", [](TestElf& e) { e.machine = 62; }, no_byte_edit,
     FIXED("not an ARM image (machine 62)")},
    {"object file", [](TestElf& e) { e.type = 1; }, no_byte_edit,
     FIXED("not an executable (type 1)")},
    {"no program headers", no_elf_edit, [](auto& b, auto&) { put16(b, 44, 0); },
     FIXED("no program headers")},
    {"small program header", no_elf_edit, [](auto& b, auto&) { put16(b, 42, 16); },
     FIXED("bad program header size 16")},
    {"program headers past the end", no_elf_edit,
     [](auto& b, auto&) { put32(b, 28, 0xffff'fff0); },
     FIXED("truncated program headers (4 at offset 0xfffffff0)")},
    {"segment bytes cut", no_elf_edit,
     [](auto& b, auto& l) { b.resize(l.segment_offsets[0] + 10); },
     [](const auto& b, const auto& l) {
       // With four program headers the first segment starts at 52 + 4 * 32 = 180, so the text
       // reads offset 0xb4 and a file size of 0xbe, ten bytes more.
       return "segment 0: truncated (0x40 bytes at offset " + hex(l.segment_offsets[0]) +
              ", file has " + hex(b.size()) + ")";
     }},
    {"segment offset wraps", no_elf_edit,
     [](auto& b, auto& l) { put32(b, l.phoff + 4, 0xffff'ffff); },
     [](const auto& b, const auto&) {
       // In 32 bits 0xffffffff + 0x40 is 0x3f, which would seem to lie inside the file; the row
       // fails if the end is computed that way.
       return "segment 0: truncated (0x40 bytes at offset 0xffffffff, file has " + hex(b.size()) +
              ")";
     }},
    {"file size above memory size", [](TestElf& e) { e.segments[0].memsz = 32; }, no_byte_edit,
     FIXED("segment 0: file size 0x40 exceeds memory size 0x20")},
    {"code past the end of flash",
     [](TestElf& e) { e.segments[0].vaddr = e.segments[0].paddr = 0x0800'7ff0; }, no_byte_edit,
     FIXED("segment 0: 0x40 bytes at 0x8007ff0 do not fit the 32 KB of flash")},
    {"code at address 0", [](TestElf& e) { e.segments[0].vaddr = e.segments[0].paddr = 0; },
     no_byte_edit, FIXED("segment 0: load range 0x0..0x40 is outside flash and RAM")},
    {"data image outside flash", [](TestElf& e) { e.segments[1].paddr = 0x1fff'c400; },
     no_byte_edit, FIXED("segment 1: load range 0x1fffc400..0x1fffc408 is outside flash and RAM")},
    {"data too large for RAM", [](TestElf& e) { e.segments[1].memsz = 0x1801; }, no_byte_edit,
     FIXED("segment 1: 0x1801 bytes at 0x20000000 do not fit the 6 KB of RAM")},
    {"data over bss", [](TestElf& e) { e.segments[1].memsz = 0x10; }, no_byte_edit,
     FIXED("segments overlap at 0x20000008")},
    {"bss past the end of RAM", [](TestElf& e) { e.segments[2].memsz = 0x1800; }, no_byte_edit,
     FIXED("segment 2: 0x1800 bytes at 0x20000008 do not fit the 6 KB of RAM")},
    {"RAM-loaded segment larger than RAM",
     [](TestElf& e) {
       // The run range 0x20000000..0x20001000 fits RAM, but the load range 0x20001000..0x20002000
       // passes its end at 0x20001800. The segment has file bytes, so its load range counts too.
       e.segments[1].paddr = 0x2000'1000;
       e.segments[1].memsz = 0x1000;
     },
     no_byte_edit, FIXED("segment 1: 0x1000 bytes at 0x20001000 do not fit RAM")},
    {"address range wraps",
     [](TestElf& e) {
       // The end is 0x100000010, which needs more than 32 bits; wrapped it would be 0x10, below
       // the start.
       e.segments[2].vaddr = e.segments[2].paddr = 0xffff'fff0;
       e.segments[2].memsz = 0x20;
     },
     no_byte_edit, FIXED("segment 2: address range 0xfffffff0..0x100000010 is outside flash and RAM")},
    {"overlapping segments", [](TestElf& e) { e.segments[1].paddr = 0x0800'0020; }, no_byte_edit,
     FIXED("segments overlap at 0x8000020")},
    {"nothing to load",
     [](TestElf& e) {
       // Only type 1, PT_LOAD, is loaded, so after this the headers are well formed but describe
       // nothing for the memories.
       for (auto& s : e.segments) s.type = 6;
     },
     no_byte_edit, FIXED("no loadable segment")},
    {"small section header", no_elf_edit, [](auto& b, auto&) { put16(b, 46, 20); },
     FIXED("bad section header size 20")},
    {"section headers past the end", no_elf_edit,
     [](auto& b, auto& l) { b.resize(l.shoff + 100); },
     [](const auto&, const auto& l) {
       // Three headers take 120 bytes and the file ends 100 bytes into them, so only the last one
       // is cut.
       return "truncated section headers (3 at offset " + hex(l.shoff) + ")";
     }},
    {"odd symbol size", no_elf_edit,
     [](auto& b, auto& l) { put32(b, l.shoff + kShSymtab + 36, 12); },
     FIXED("bad symbol entry size 12")},
    {"symbol table past the end", no_elf_edit,
     [](auto& b, auto& l) { put32(b, l.shoff + kShSymtab + 20, 0x1000); },
     FIXED("truncated symbol table")},
    {"string table link out of range", no_elf_edit,
     [](auto& b, auto& l) { put32(b, l.shoff + kShSymtab + 24, 7); },
     FIXED("symbol table without a string table (section 7)")},
    {"string table link to itself", no_elf_edit,
     [](auto& b, auto& l) { put32(b, l.shoff + kShSymtab + 24, 1); },
     FIXED("symbol table without a string table (section 1)")},
    {"string table past the end", no_elf_edit,
     [](auto& b, auto& l) { put32(b, l.shoff + kShStrtab + 16, 0xffff'ff00); },
     FIXED("truncated string table")},
    {"name outside the string table", no_elf_edit,
     [](auto& b, auto& l) { put32(b, l.symtab + 16, 0x100); },
     FIXED("symbol 1: name outside the string table")},
    {"unterminated name", no_elf_edit,
     [](auto& b, auto& l) { put32(b, l.shoff + kShStrtab + 20, 4); },
     FIXED("symbol 1: unterminated name")},
};

TEST(ElfImage, RefusesEachBadImageWithItsOneLineMessage) {
  for (const BadImage& c : kBadImages) {
    // Names the row in any failure reported until the end of this pass.
    SCOPED_TRACE(c.what);
    TestElf e = TestElf::firmware_like();
    c.edit_elf(e);
    TestElf::Layout layout;
    // The layout is taken from this very build, because an edit of the description may have moved
    // the parts.
    auto bytes = e.build(&layout);
    c.edit_bytes(bytes, layout);
    // Must come after edit_bytes: the messages that quote the file size mean the size of the
    // damaged file.
    const std::string expected = "test.elf: " + c.message(bytes, layout);
    try {
      (void)ElfImage::parse(bytes, "test.elf");
      // Records a failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const ImageError& error) {
      EXPECT_EQ(error.what(), expected);
    }
  }
}

// A line break in the name is written as a backslash and an n, so that the message stays on one
// line whatever the file is called.
TEST(ElfImage, MessageNamesTheFileOnOneLine) {
  try {
    (void)ElfImage::parse({}, "odd\nname.elf");
    ADD_FAILURE() << "accepted";
  } catch (const ImageError& error) {
    EXPECT_STREQ(error.what(), "odd\\nname.elf: not an ELF file");
  }
}

// Each path must be refused by the kind of thing it is, before any content is read.
TEST(ElfImage, LoadSaysWhyAFileCannotBeTheImage) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  // The process id keeps test runs at the same time from using the same FIFO.
  const std::string fifo = dir + "/sinuvo-image-fifo-" + std::to_string(getpid());
  // mkfifo fails if the path exists, as it would after an aborted run that had the same process
  // id. Removing a missing path is no error.
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path, message;
  };
  const Case cases[] = {
      {"/nonexistent/sinuvo.elf", "cannot open the image: No such file or directory"},
      {dir, "the image is a directory, not a file"},
      {fifo, "the image is a FIFO, not a file"},  // at once, though nobody writes to it
      {"/dev/urandom", "the image is a character device, not a file"},  // nothing read
      {"/dev/zero", "the image is a character device, not a file"},
  };
  for (const Case& c : cases) {
    try {
      (void)ElfImage::load(c.path);
      ADD_FAILURE() << "accepted " << c.path;
    } catch (const ImageError& e) {
      EXPECT_EQ(e.what(), c.path + ": " + c.message);
    }
  }
  // Reached after a mismatch too, since the checks in the loop do not end the test.
  std::filesystem::remove(fifo);
}

// A file as the loader sees it through parse(size, fetch): counts what it reads.
struct CountingFile {
  // Lets a file claim a size of many gigabytes while only its first bytes take memory.
  std::vector<std::uint8_t> start;  // the bytes at the start; zeros after them
  std::uint64_t size;
  std::uint64_t fetched = 0;
  ElfImage parse() {
    return ElfImage::parse(
        size,
        [this](std::uint64_t offset, std::span<std::uint8_t> out) {
          // Counts the bytes asked for, including those past `start` that are made up as zeros, so
          // a read of the tail shows up. The count is never reset: use a new object for each
          // measurement.
          fetched += out.size();
          for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = offset + i < start.size() ? start[offset + i] : 0;
        },
        "big.elf");
  }
};

TEST(ElfImage, ReadsTheHeadersFirstAndOnlyWhatTheyPointAt) {
  // Random bytes the size of a disk: refused on the first bytes.
  CountingFile noise{{0x13, 0x37, 0xc0, 0xde}, 1ull << 38};
  EXPECT_THROW(noise.parse(), ImageError);
  // 52 bytes is the size of an ELF32 header, so at most the header may be read before the refusal.
  EXPECT_LE(noise.fetched, 52u);

  // A real image followed by a huge tail: the tail is never read.
  CountingFile padded{TestElf::firmware_like().build(), 1ull << 38};
  EXPECT_EQ(padded.parse().segments().size(), 3u);
  // The built image has 564 bytes. The bound leaves room for reading in blocks, but not for
  // touching the tail in earnest.
  EXPECT_LT(padded.fetched, 4096u);

  // More program headers than flash and RAM have bytes: refused on the header alone.
  auto many = TestElf::firmware_like().build();
  // Offset 44 holds the number of program headers. 65535 of them take about 2 MB, which the
  // claimed 1 GB file could hold, so the refusal comes from the count and not from a truncated
  // table.
  put16(many, 44, 0xffff);
  CountingFile headers{many, 1ull << 30};
  try {
    (void)headers.parse();
    ADD_FAILURE() << "accepted";
  } catch (const ImageError& e) {
    EXPECT_STREQ(e.what(), "big.elf: 65535 program headers: more segments than flash and RAM have bytes");
  }
  EXPECT_LE(headers.fetched, 52u);
}

// Flash has 32,768 bytes and RAM 6,144. Segments that do not overlap and have at least one byte
// each cannot outnumber the 38,912 bytes in all, which makes that count a limit that refuses no
// valid image.
TEST(ElfImage, AsManySegmentsAsTheMemoriesHaveBytesLoadAndOneMoreIsRefused) {
  // One byte each over all of flash and RAM: 38,912 segments, checked in n log n.
  TestElf e;
  e.with_sections = false;
  for (std::uint32_t i = 0; i < ElfImage::kFlashSize; ++i)
    e.segments.push_back({1, ElfImage::kFlashBase + i, ElfImage::kFlashBase + i, 1, {0xA5}});
  for (std::uint32_t i = 0; i < ElfImage::kRamSize; ++i)
    e.segments.push_back({1, ElfImage::kRamBase + i, ElfImage::kRamBase + i, 1, {0x5A}});
  const ElfImage image = ElfImage::parse(e.build(), "many.elf");
  EXPECT_EQ(image.segments().size(), 38'912u);
  // The word is put together from four neighbouring one-byte segments, so a lookup that wants one
  // segment to hold all four bytes fails here.
  EXPECT_EQ(image.initial_word(ElfImage::kRamBase + 0x10), 0x5A5A5A5Au);

  struct Case {
    std::function<void(TestElf&)> edit;
    const char* message;
  };
  // Both images also contain overlaps, yet the limits on count and total size must be what is
  // reported: they are tested before the comparison of segments.
  const Case cases[] = {
      {[](TestElf& t) { t.segments.push_back({1, ElfImage::kRamBase, ElfImage::kRamBase, 1, {0}}); },
       "many.elf: 38913 program headers: more segments than flash and RAM have bytes"},
      {[](TestElf& t) {  // two whole flashes, each of which fits
         const std::vector<std::uint8_t> flash(ElfImage::kFlashSize);
         t.segments = {{1, ElfImage::kFlashBase, ElfImage::kFlashBase, ElfImage::kFlashSize, flash},
                       {1, ElfImage::kFlashBase, ElfImage::kFlashBase, ElfImage::kFlashSize, flash}};
       },
       "many.elf: 65536 bytes to load: more than flash and RAM hold"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that the extra segment of the first does not leak into the
    // second.
    TestElf bad = e;
    c.edit(bad);
    try {
      (void)ElfImage::parse(bad.build(), "many.elf");
      ADD_FAILURE() << "accepted";
    } catch (const ImageError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

// Checks the loader against real linker output, whose layout was not written by TestElf. Addresses
// are taken from the symbols where possible, so the image can be relinked without new numbers
// here.
TEST(ElfImage, LoadsAnImageFromTheCrossLinker) {
  const ElfImage image = ElfImage::load(SIM_TEST_IMAGES "/sections.elf");
  const auto reset = image.symbol("Reset_Handler");
  ASSERT_TRUE(reset);
  // Symbols of Thumb functions have bit 0 set. It is cleared before the lookup by address, but
  // kept in the entry point and in the vector.
  EXPECT_EQ(reset->value & 1u, 1u);
  EXPECT_EQ(image.entry(), reset->value);
  EXPECT_EQ(image.symbol_at(reset->value & ~1u)->name, "Reset_Handler");
  EXPECT_EQ(image.symbol("_estack")->value, 0x2000'1800u);
  EXPECT_EQ(image.initial_word(0x0800'0000), 0x2000'1800u);  // vector 0: the stack top
  EXPECT_EQ(image.initial_word(0x0800'0004), reset->value);
  const auto wave = image.symbol("Wave");
  ASSERT_TRUE(wave);
  EXPECT_EQ(image.initial_word(wave->value), 0x11223344u);
  // The .data image sits in flash at _sidata: what the reset code copies.
  EXPECT_EQ(image.initial_word(image.symbol("_sidata")->value), 0x11223344u);
  EXPECT_EQ(image.initial_word(image.symbol("counter")->value), 0u);
  // Without the flag the test would pass if no segment began at Wave. The match also relies on
  // Wave being the first object in .data.
  bool data_segment = false;
  for (const Segment& s : image.segments())
    if (s.vaddr == wave->value) {
      data_segment = true;
      EXPECT_EQ(s.paddr, image.symbol("_sidata")->value);
    }
  EXPECT_TRUE(data_segment);
}

}  // namespace
}  // namespace sim
