#include "core/breakpoint_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace sim {
namespace {

TEST(BreakpointSet, AgreesWithAnOrderedSetUnderRandomTraffic) {
  // Addresses over the regions where code runs and a few far ones, added and removed at
  // random; the set must answer every halfword exactly as a plain set does.
  constexpr std::uint32_t kBases[] = {0x0000'0000, 0x0800'0000, 0x0800'FFFE, 0x1FFF'C400,
                                      0x2000'0000, 0xFFFF'0000};
  std::mt19937 random(16);
  BreakpointSet set;
  std::set<std::uint32_t> reference;
  for (int i = 0; i < 20'000; ++i) {
    const std::uint32_t address =
        (kBases[random() % std::size(kBases)] + (random() % 0x400) * 2) & ~1u;
    if (random() % 3 == 0) {
      EXPECT_EQ(set.remove(address), reference.erase(address) == 1) << std::hex << address;
    } else {
      EXPECT_EQ(set.add(address), reference.insert(address).second) << std::hex << address;
    }
  }
  EXPECT_EQ(set.size(), reference.size());
  for (const std::uint32_t base : kBases)
    for (std::uint32_t at = base; at < base + 0x800 && at >= base; at += 2)
      ASSERT_EQ(set.contains(at), reference.contains(at)) << std::hex << at;
}

TEST(BreakpointSet, EmptyAnswersNoAndRemovingWhatIsNotThereFails) {
  BreakpointSet set;
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(0x0800'0100));
  EXPECT_FALSE(set.remove(0x0800'0100));
  EXPECT_TRUE(set.add(0x0800'0100));
  EXPECT_FALSE(set.add(0x0800'0100));
  EXPECT_FALSE(set.contains(0x0800'0102));  // its neighbours are not marked
  EXPECT_FALSE(set.contains(0x0801'0100));  // nor the same offset in the next page
  EXPECT_TRUE(set.remove(0x0800'0100));
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(0x0800'0100));
}

TEST(BreakpointSet, PagesAreBoundedAndAFreedPageIsTakenAgain) {
  BreakpointSet set;
  for (std::uint32_t page = 0; page < BreakpointSet::kMaxPages; ++page)
    ASSERT_TRUE(set.add(page << 16)) << page;
  EXPECT_FALSE(set.add(0xFFFF'0000)) << "one page more than the bound";
  EXPECT_TRUE(set.add(0x0000'0002)) << "a page in use takes more";
  EXPECT_TRUE(set.remove(0x0003'0000));
  EXPECT_TRUE(set.add(0xFFFF'0000)) << "the freed page serves another region";
  EXPECT_TRUE(set.contains(0xFFFF'0000));
  EXPECT_FALSE(set.contains(0x0003'0000));
  EXPECT_TRUE(set.contains(0x0004'0000));
}

}  // namespace
}  // namespace sim
