/*
 * Checks the reset values, write masks and clock gating of the PWR model, along with the
 * diagnostics it reports.
 */
#include "peripherals/pwr/pwr.h"

#include <gtest/gtest.h>

#include "testing/model_harness.h"

namespace sim {
namespace {

using testing::read32;
using testing::write32;
using Kind = Diagnostic::Kind;

struct PwrTest : ::testing::Test {
  testing::ModelHarness h;
  Pwr pwr{h.context};
};

TEST_F(PwrTest, ResetValuesAndStorage) {
  EXPECT_EQ(read32(pwr, 0x00), 0u);
  EXPECT_EQ(read32(pwr, 0x04), 0x8u);  // VREFINTRDY
  // Writes 0x104 and reads back 0x100: DBP is stored, yet still reported as having no modelled
  // effect.
  write32(pwr, 0x00, 1u << 8 | 1u << 2);  // DBP, CWUF (reads 0)
  EXPECT_EQ(read32(pwr, 0x00), 1u << 8);
  write32(pwr, 0x04, 0xf);  // status bits are read-only
  EXPECT_EQ(read32(pwr, 0x04), 0x8u);
  EXPECT_TRUE(h.reported(Kind::Unmodelled, "CR bits 0x00000100"));
}

TEST_F(PwrTest, ClockGated) {
  h.clocks.set_all_gates(false);
  // CSR resets to 0x8, so reading 0 shows the gate took effect.
  EXPECT_EQ(read32(pwr, 0x04), 0u);
  EXPECT_TRUE(h.reported(Kind::GuestError, "peripheral clock off"));
}

}  // namespace
}  // namespace sim
