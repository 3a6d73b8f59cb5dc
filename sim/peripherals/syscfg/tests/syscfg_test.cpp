/*
 * Checks MEM_MODE through the register interface: the boot choice after reset, the remap calls on
 * writes and the effect of the clock gate. The fixture records each mode the listener gets in
 * `modes`, so a test can tell a reset, which leaves it empty, from a write.
 */
#include "peripherals/syscfg/syscfg.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/model_harness.h"

namespace sim {
namespace {

using testing::read32;
using testing::write32;
using Kind = Diagnostic::Kind;

struct SyscfgTest : ::testing::Test {
  testing::ModelHarness h;
  // Built from h.context, so h must stay declared before it.
  Syscfg syscfg{h.context};
  std::vector<unsigned> modes;
  SyscfgTest() { syscfg.on_mem_mode([this](unsigned m) { modes.push_back(m); }); }
};

TEST_F(SyscfgTest, MemModeReadsTheBootChoiceAfterReset) {
  for (unsigned boot : {Syscfg::kMainFlash, Syscfg::kSystemMemory, Syscfg::kSram}) {
    syscfg.set_boot_mem_mode(boot);
    syscfg.reset();
    EXPECT_EQ(read32(syscfg, 0x00), boot);
  }
  EXPECT_TRUE(modes.empty());  // a reset maps nothing by itself: the board boots the choice
}

TEST_F(SyscfgTest, WritingMemModeRemaps) {
  syscfg.set_boot_mem_mode(Syscfg::kSystemMemory);
  syscfg.reset();
  write32(syscfg, 0x00, 0);  // what the reset code does after the bootloader
  EXPECT_EQ(modes, std::vector<unsigned>{Syscfg::kMainFlash});
  syscfg.write(0x00, 1, Syscfg::kSram);
  EXPECT_EQ(syscfg.mem_mode(), Syscfg::kSram);
  EXPECT_EQ(modes.back(), Syscfg::kSram);
  syscfg.write(0x02, 2, 0);  // a half-word above MEM_MODE leaves it alone
  EXPECT_EQ(modes.size(), 2u);
}

TEST_F(SyscfgTest, RemapBitsAreTaggedAndClockGated) {
  write32(syscfg, 0x00, 1u << 8);  // ADC_DMA_RMP
  EXPECT_TRUE(h.reported(Kind::Unmodelled, "CFGR1 bits 0x00000100"));
  h.clocks.set_all_gates(false);
  write32(syscfg, 0x00, Syscfg::kSram);
  EXPECT_EQ(read32(syscfg, 0x00), 0u);
  h.clocks.set_all_gates(true);
  // mem_mode() does not pass the clock gate. The 0 read above would appear even if kSram had been
  // stored; this shows the write was dropped.
  EXPECT_EQ(syscfg.mem_mode(), Syscfg::kMainFlash);
  EXPECT_TRUE(h.reported(Kind::GuestError, "peripheral clock off"));
}

}  // namespace
}  // namespace sim
