// What the debugger stub relies on: breakpoints, watchpoints, single steps, register access.
#include <gtest/gtest.h>

#include "harness.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kMain = kFlash + 0x200;

// Each test begins at reset in front of a short program that stores 5 at kRam + 0x40, loads it
// back, calls SVC and ends on a bkpt, so every stop has a known PC.
class Debug : public ::testing::Test {
 protected:
  void SetUp() override {
    h.vectors(kMain);
    h.code(kMain, {0x4803,    // ldr r0, [pc, #12]  &var
                   0x2105,    // movs r1, #5
                   0x6001,    // str r1, [r0]       write
                   0x6802,    // ldr r2, [r0]       read
                   0xDF00,    // svc #0
                   0xBE01});  // bkpt #1
    // The literal load at kMain sees pc as kMain + 4 and adds 12, so its word must sit at kMain +
    // 16, past the 12 bytes of code.
    h.put32(kMain + 16, kRam + 0x40);
    h.code(kFlash + 0x300, {0x4770});  // SVCall: bx lr
    h.vector(exc::kSvCall, kFlash + 0x300);
    // Reset takes the initial SP and PC from the vector table, so it has to follow the writes
    // above.
    h.cpu.reset();
  }
  Harness h;
};

TEST_F(Debug, BreakpointStopsBeforeAndResumeExecutesIt) {
  h.cpu.add_breakpoint(kMain + 4);
  ASSERT_EQ(h.cpu.run_until(seconds(1)), StopReason::Breakpoint);
  EXPECT_EQ(h.cpu.reg(15), kMain + 4);
  EXPECT_EQ(h.get32(kRam + 0x40), 0u) << "the store has not run";
  // The breakpoint is still set at the current PC; resuming must run the store instead of stopping
  // on it again.
  ASSERT_EQ(h.cpu.run_until(seconds(1)), StopReason::Bkpt);
  EXPECT_EQ(h.get32(kRam + 0x40), 5u);
  h.cpu.remove_breakpoint(kMain + 4);
}

struct WatchCase {
  const char* name;
  WatchKind kind;
  std::uint32_t address, length;
  std::uint32_t stop_pc;  // PC after the instruction that hit
};

class Watch : public Debug, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(Watch, StopsAfterTheAccessingInstruction) {
  const WatchCase& wc = GetParam();
  h.cpu.add_watchpoint(wc.address, wc.length, wc.kind);
  ASSERT_EQ(h.cpu.run_until(seconds(1)), StopReason::Watchpoint);
  EXPECT_EQ(h.cpu.reg(15), wc.stop_pc);
  // The reported address is the first byte both watched and accessed: 0x42 for the byte inside the
  // word, but 0x40 for the range that begins at 0x30.
  EXPECT_EQ(h.cpu.last_watch_address(), std::max(wc.address, kRam + 0x40));
  h.cpu.remove_watchpoint(wc.address, wc.length, wc.kind);
  EXPECT_EQ(h.cpu.run_until(seconds(1)), StopReason::Bkpt);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Watch,
    ::testing::Values(WatchCase{"write", WatchKind::Write, kRam + 0x40, 4, kMain + 6},
                      WatchCase{"read", WatchKind::Read, kRam + 0x40, 4, kMain + 8},
                      WatchCase{"access_first_is_the_write", WatchKind::Access, kRam + 0x40, 4, kMain + 6},
                      WatchCase{"byte_inside_the_word", WatchKind::Write, kRam + 0x42, 1, kMain + 6},
                      WatchCase{"range_around", WatchKind::Read, kRam + 0x30, 0x20, kMain + 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Debug, WatchpointElsewhereDoesNotStop) {
  // The watched range starts at the first byte after the accessed word, so an off-by-one in the
  // overlap check would stop here.
  h.cpu.add_watchpoint(kRam + 0x44, 4, WatchKind::Access);
  EXPECT_EQ(h.cpu.run_until(seconds(1)), StopReason::Bkpt);
}

TEST_F(Debug, StepGoesIntoTheSvcHandlerAndMasksInterrupts) {
  // Deadline is what a step returns when nothing else stopped it; the four steps end after the
  // load into r2.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(h.cpu.step(), StopReason::Deadline);
  EXPECT_EQ(h.cpu.reg(2), 5u);
  h.cpu.nvic().set_pending(exc::kPendSv);  // not taken while stepping with interrupts masked
  ASSERT_EQ(h.cpu.step(), StopReason::Deadline);
  EXPECT_EQ(h.cpu.current_exception(), static_cast<std::uint32_t>(exc::kSvCall));
  EXPECT_EQ(h.cpu.reg(15), kFlash + 0x300);
  // Four steps plus the svc: exception entry adds no instruction, and the handler's first one has
  // not run.
  EXPECT_EQ(h.cpu.instructions(), 5u);
  ASSERT_EQ(h.cpu.step(false), StopReason::Deadline);
  EXPECT_EQ(h.cpu.current_exception(), static_cast<std::uint32_t>(exc::kPendSv))
      << "unmasked, PendSV tail-chains at the SVC handler's return";
}

TEST_F(Debug, RegisterAccessKeepsTheArchitecturalRules) {
  h.cpu.set_reg(13, kRam + 0x103);
  EXPECT_EQ(h.cpu.reg(13), kRam + 0x100) << "SP bits [1:0] are zero";
  h.cpu.set_reg(15, kMain + 3);
  EXPECT_EQ(h.cpu.reg(15), kMain + 2);
  h.cpu.set_psp(kRam + 0x200);
  // CONTROL bit 1 selects PSP as SP in thread mode, so reg(13) switches stacks while MSP keeps its
  // earlier value.
  h.cpu.set_control(2);
  EXPECT_EQ(h.cpu.reg(13), kRam + 0x200);
  EXPECT_EQ(h.cpu.msp(), kRam + 0x100);
  // Z and C set, plus the Thumb bit (bit 24).
  h.cpu.set_xpsr(0x6100'0000);
  EXPECT_EQ(h.cpu.xpsr(), 0x6100'0000u);
}

}  // namespace
}  // namespace sim::test
