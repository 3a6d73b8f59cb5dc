// The register index finds what a search of the table finds, at every byte offset: gaps,
// two definitions at one offset (the first wins), one at an offset that is not a word's,
// and one past the 1 KB the index covers.
#include <gtest/gtest.h>

#include "base/registers.h"

namespace sim {
namespace {

constexpr RegisterDef kTable[] = {
    {.name = "A", .offset = 0x00, .reset = 0},
    {.name = "B", .offset = 0x08, .reset = 0},
    {.name = "B2", .offset = 0x08, .reset = 1},
    {.name = "C", .offset = 0x0E, .reset = 0},
    {.name = "D", .offset = 0x3FC, .reset = 0},
    {.name = "E", .offset = 0x400, .reset = 0},
    {.name = "F", .offset = 0x1000, .reset = 0},
    {.name = "G", .offset = 0x0C, .reset = 0},
};

TEST(RegisterIndex, FindsWhatASearchFindsAtEveryOffset) {
  constexpr RegisterIndex index{kTable};
  int found = 0;
  for (std::uint32_t offset = 0; offset < 0x1100; ++offset) {
    const RegisterDef* want = find_register(kTable, offset);
    ASSERT_EQ(index.find(offset), want) << std::hex << offset;
    ASSERT_EQ(index.index(offset), want ? want - kTable : -1) << std::hex << offset;
    found += want != nullptr;
  }
  EXPECT_EQ(found, 7) << "every definition but the second at 0x08";
  EXPECT_EQ(index.find(0x08)->name, "B");
}

}  // namespace
}  // namespace sim
