/*
 * Drives FlashInterface through 32-bit register accesses and checks both the values read back and
 * the diagnostics the harness collects.
 */
#include "peripherals/flash/flash_interface.h"

#include <gtest/gtest.h>

#include "testing/model_harness.h"

namespace sim {
namespace {

using testing::read32;
using testing::write32;
using Kind = Diagnostic::Kind;

struct FlashTest : ::testing::Test {
  // Must stay declared ahead of flash, whose constructor takes h.context.
  testing::ModelHarness h;
  FlashInterface flash{h.context};
};

TEST_F(FlashTest, ResetValues) {
  EXPECT_EQ(read32(flash, 0x00), 0u);  // ACR: no wait state, prefetch off
  EXPECT_EQ(read32(flash, 0x10), 0x80u);  // CR: locked
  EXPECT_EQ(read32(flash, 0x20), 0xffff'ffffu);
}

TEST_F(FlashTest, LatencyAndPrefetchStatusFollowTheirEnable) {
  // Latency 1 plus PRFTBE (bit 4); the model adds PRFTBS (bit 5) itself, which makes 0x31.
  write32(flash, 0x00, 0x11);
  EXPECT_EQ(read32(flash, 0x00), 0x31u);
  EXPECT_EQ(flash.latency(), 1u);
  EXPECT_TRUE(flash.prefetch_enabled());
  write32(flash, 0x00, 0x21);  // PRFTBS is read-only
  EXPECT_EQ(read32(flash, 0x00), 0x01u);
  EXPECT_FALSE(flash.prefetch_enabled());
  EXPECT_EQ(h.count(Kind::GuestError), 0u);
}

TEST_F(FlashTest, WaitStateRulesAreReported) {
  write32(flash, 0x00, 0x3);
  EXPECT_TRUE(h.reported(Kind::GuestError, "LATENCY 3 is reserved"));
  // The clock has to be set before the write, because the rule is checked only while ACR is being
  // written.
  h.clock.cycle = kCycle48MHz;
  write32(flash, 0x00, 0x0);
  EXPECT_TRUE(h.reported(Kind::GuestError, "above 24 MHz"));
}

TEST_F(FlashTest, ProgrammingInterfaceIsTagged) {
  write32(flash, 0x04, 0x4567'0123);  // KEYR
  EXPECT_TRUE(h.reported(Kind::Unmodelled, "KEYR"));
  (void)read32(flash, 0x0c);
  EXPECT_TRUE(h.reported(Kind::Unmodelled, "SR read"));
}

}  // namespace
}  // namespace sim
