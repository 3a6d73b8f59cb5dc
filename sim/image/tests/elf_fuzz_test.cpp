// Deterministic mutation fuzzing of the loader: every mutant either loads or is refused
// with a one-line ImageError naming the file; none may crash (the host preset runs this
// under ASan and UBSan).
#include <gtest/gtest.h>

#include <random>

#include "image/elf_image.h"
#include "test_elf.h"

namespace sim {
namespace {

void exercise(const ElfImage& image) {
  for (const Segment& s : image.segments()) {
    (void)image.initial_word(s.vaddr);
    (void)image.initial_word(s.vaddr + s.memsz - 1);
  }
  for (const Symbol& s : image.symbols()) {
    (void)image.symbol_at(s.value);
    (void)image.symbol(s.name);
  }
}

TEST(ElfImageFuzz, MutantsLoadOrFailWithOneLine) {
  const auto seed_image = test::TestElf::firmware_like().build();
  std::mt19937 rng(20261221);
  constexpr std::uint32_t kInteresting[] = {0, 1, 0x7f, 0x80, 0xff, 0xffff, 0x7fff'ffff,
                                            0x8000'0000, 0xffff'ffff, 0xffff'fff0, 0x2000'1800};
  int loaded = 0, refused = 0;
  for (int round = 0; round < 100'000; ++round) {
    auto bytes = seed_image;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const std::size_t at = rng() % bytes.size();
      switch (rng() % 4) {
        case 0:  // one random byte
          bytes[at] = static_cast<std::uint8_t>(rng());
          break;
        case 1:  // an interesting word where it fits
          if (at + 4 <= bytes.size()) test::put32(bytes, at & ~std::size_t{3}, kInteresting[rng() % 11]);
          break;
        case 2:  // flip one bit
          bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 3:  // cut the file
          bytes.resize(at);
          break;
      }
    }
    try {
      exercise(ElfImage::parse(bytes, "fuzz.elf"));
      ++loaded;
    } catch (const ImageError& error) {
      const std::string message = error.what();
      ASSERT_EQ(message.rfind("fuzz.elf: ", 0), 0u) << message;
      ASSERT_EQ(message.find('\n'), std::string::npos) << message;
      ++refused;
    }
  }
  // Both outcomes must be reached, or the mutations test nothing.
  EXPECT_GT(loaded, 1000);
  EXPECT_GT(refused, 1000);
}

}  // namespace
}  // namespace sim
