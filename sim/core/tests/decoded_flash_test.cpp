// Main flash runs from halfwords decoded once; what must stay exact around that: a flash
// image changed between runs, breakpoints set into code already decoded, the boot alias
// onto the same flash, code in RAM, and instructions at the very end of flash.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kMain = kFlash + 0x200;
constexpr std::uint32_t kFlashEnd = kFlash + Bus::kFlashSize;
constexpr std::uint16_t kBkpt = 0xBE01;

class DecodedFlash : public ::testing::Test {
 protected:
  void SetUp() override { h.vectors(kMain); }
  Harness h;
};

TEST_F(DecodedFlash, FlashWrittenBetweenRunsIsDecodedAgain) {
  h.code(kMain, {0x2001, 0xE7FD});  // loop: movs r0, #1; b loop
  h.cpu.reset();
  ASSERT_EQ(h.cpu.run_until(milliseconds(1)), StopReason::Deadline);
  ASSERT_EQ(h.cpu.reg(0), 1u);
  h.code(kMain, {0x2002});  // what a debugger's load does: the backing store, not a bus write
  ASSERT_EQ(h.cpu.run_until(milliseconds(2)), StopReason::Deadline);
  EXPECT_EQ(h.cpu.reg(0), 2u);
}

// A loop that has run (so its halfwords are decoded) gets a breakpoint: it stops there on
// the next pass, resumes with exactly one pass, and runs freely once it is removed. The PC
// is put on the branch first, so the stop comes from inside the loop, not at its entry.
TEST_F(DecodedFlash, BreakpointIntoDecodedLoop) {
  h.code(kMain, {0x3001, 0x3101, 0xE7FC});  // loop: adds r0, #1; adds r1, #1; b loop
  h.cpu.reset();
  ASSERT_EQ(h.cpu.run_until(milliseconds(1)), StopReason::Deadline);
  h.cpu.set_reg(15, kMain + 4);
  ASSERT_TRUE(h.cpu.add_breakpoint(kMain + 2));
  ASSERT_EQ(h.cpu.run_until(milliseconds(2)), StopReason::Breakpoint);
  EXPECT_EQ(h.cpu.reg(15), kMain + 2);
  EXPECT_EQ(h.cpu.reg(0), h.cpu.reg(1) + 1) << "stopped before the adds r1";
  const std::uint32_t r1 = h.cpu.reg(1);
  ASSERT_EQ(h.cpu.run_until(milliseconds(2)), StopReason::Breakpoint);
  EXPECT_EQ(h.cpu.reg(1), r1 + 1);
  h.cpu.remove_breakpoint(kMain + 2);
  EXPECT_EQ(h.cpu.run_until(milliseconds(2)), StopReason::Deadline);
  EXPECT_GT(h.cpu.reg(1), r1 + 1);
}

// Breakpoints are on addresses: the same flash halfword through the alias at 0 stops only
// at the alias address.
TEST_F(DecodedFlash, BreakpointsThroughTheBootAliasAreOnAddresses) {
  const std::uint32_t alias = kMain - kFlash;
  h.code(kMain, {0x3001, 0x3101, 0xE7FC});  // loop: adds r0, #1; adds r1, #1; b loop
  h.cpu.reset();
  h.cpu.set_reg(15, alias + 4);
  ASSERT_TRUE(h.cpu.add_breakpoint(kMain + 2));
  ASSERT_EQ(h.cpu.run_until(milliseconds(1)), StopReason::Deadline);
  EXPECT_LT(h.cpu.reg(15), alias + 6) << "still running through the alias";
  h.cpu.remove_breakpoint(kMain + 2);
  h.cpu.set_reg(15, alias + 4);
  ASSERT_TRUE(h.cpu.add_breakpoint(alias + 2));
  ASSERT_EQ(h.cpu.run_until(milliseconds(2)), StopReason::Breakpoint);
  EXPECT_EQ(h.cpu.reg(15), alias + 2);
}

// One harness runs, the other steps (the table's bodies one at a time): every register,
// the xPSR, RAM, cycles and instruction counts agree, and the run ends as expected.
class RunAndSteps : public ::testing::Test {
 protected:
  void both(const std::function<void(Harness&)>& setup) {
    for (Harness* x : {&run, &steps}) {
      x->vectors(kMain);
      setup(*x);
      x->cpu.reset();
    }
  }
  void expect_same_after(StopReason expected) {
    ASSERT_EQ(run.cpu.run_until(milliseconds(1)), expected);
    StopReason stop = StopReason::Deadline;
    while (steps.cpu.instructions() < run.cpu.instructions() && stop == StopReason::Deadline)
      stop = steps.cpu.step(false);
    for (int r = 0; r < 16; ++r) EXPECT_EQ(run.cpu.reg(r), steps.cpu.reg(r)) << "r" << r;
    EXPECT_EQ(run.cpu.xpsr(), steps.cpu.xpsr());
    EXPECT_EQ(run.cpu.cycles(), steps.cpu.cycles());
    EXPECT_EQ(run.cpu.instructions(), steps.cpu.instructions());
    EXPECT_TRUE(std::equal(run.bus.ram().begin(), run.bus.ram().end(), steps.bus.ram().begin()));
  }
  Harness run, steps;
};

TEST_F(RunAndSteps, CallIntoRamAndBack) {
  constexpr std::uint32_t kRamCode = kRam + 0x400;
  both([](Harness& x) {
    x.code(kMain, {0x4C03,    // ldr r4, [pc, #12]   the RAM function | 1
                   0x2500,    // movs r5, #0
                   0x47A0,    // loop: blx r4
                   0x3501,    // adds r5, #1
                   0x2D05,    // cmp r5, #5
                   0xD1FB,    // bne loop
                   kBkpt});
    x.put32(kMain + 16, kRamCode | 1);
    x.code(kRamCode, {0x1940,    // adds r0, r0, r5
                      0xB401,    // push {r0}
                      0xBC02,    // pop {r1}
                      0x4770});  // bx lr
  });
  expect_same_after(StopReason::Bkpt);
  EXPECT_EQ(run.cpu.reg(0), 0u + 1 + 2 + 3 + 4);
}

// A handler in flash that returns with POP {..., pc}: the exception return, its cycles
// and the registers it unstacks are those of the table's POP.
TEST_F(RunAndSteps, ExceptionReturnByPop) {
  constexpr std::uint32_t kHandler = kFlash + 0x300;
  both([](Harness& x) {
    x.code(kMain, {0x2000,    // movs r0, #0
                   0xDF00,    // loop: svc #0
                   0x3001,    // adds r0, #1
                   0x2803,    // cmp r0, #3
                   0xD1FB,    // bne loop
                   kBkpt});
    x.code(kHandler, {0xB510,    // push {r4, lr}
                      0x2407,    // movs r4, #7
                      0x192D,    // adds r5, r5, r4
                      0xBD10});  // pop {r4, pc}
    x.vector(exc::kSvCall, kHandler);
  });
  expect_same_after(StopReason::Bkpt);
  EXPECT_EQ(run.cpu.exception_entries(exc::kSvCall), 3u);
  EXPECT_EQ(run.cpu.reg(5), 21u);
}

// BL's first halfword in the last halfword of flash: its second one is fetched from
// beyond, which faults (the handler is a bkpt).
TEST_F(RunAndSteps, InstructionStraddlingTheEndOfFlash) {
  constexpr std::uint32_t kHandler = kFlash + 0x300;
  both([](Harness& x) {
    x.code(kMain, {0x4900, 0x4708, 0x7FFF, 0x0800});  // ldr r1, [pc, #0]; bx r1; .word end-2 | 1
    x.code(kFlashEnd - 2, {0xF000});
    x.code(kHandler, {kBkpt});
    x.vector(exc::kHardFault, kHandler);
  });
  expect_same_after(StopReason::Bkpt);
  EXPECT_EQ(run.cpu.exception_entries(exc::kHardFault), 1u);
  EXPECT_EQ(run.get32(run.cpu.reg(13) + 24), kFlashEnd - 2) << "the stacked PC is the BL's";
}

// The last halfword of flash runs, and the fetch after it faults.
TEST_F(RunAndSteps, RunningOffTheEndOfFlash) {
  constexpr std::uint32_t kHandler = kFlash + 0x300;
  both([](Harness& x) {
    x.code(kMain, {0x4900, 0x4708, 0x7FFD, 0x0800});  // ldr r1, [pc, #0]; bx r1; .word end-4 | 1
    x.code(kFlashEnd - 4, {0x2007, 0x3007});          // movs r0, #7; adds r0, #7
    x.code(kHandler, {kBkpt});
    x.vector(exc::kHardFault, kHandler);
  });
  expect_same_after(StopReason::Bkpt);
  EXPECT_EQ(run.cpu.reg(0), 14u);
  EXPECT_EQ(run.get32(run.cpu.reg(13) + 24), kFlashEnd);
}

// The loop charges a straight run of instructions where it enters it: a deadline on any
// cycle inside a run (or a branch into its middle, or a run resumed in its middle) stops
// on the same instruction as single steps do, and a device read inside a run (SysTick's
// current value, which shows the time) sees the exact time.
TEST(DecodedRuns, EveryDeadlineStopsWhereStepsDo) {
  const std::vector<std::uint16_t> program = {
      0x2000,  // movs r0, #0
      0x490F,  // ldr r1, [pc, #60]      RAM word
      0x4F0F,  // ldr r7, [pc, #60]      SysTick
      0x4E10,  // ldr r6, [pc, #64]      its reload
      0x607E,  // str r6, [r7, #4]
      0x2605,  // movs r6, #5
      0x603E,  // str r6, [r7, #0]       on, counting the core clock
      0x2206,  // movs r2, #6
      0x3001,  // loop: adds r0, #1
      0x6008,  // into: str r0, [r1]
      0xB415,  // push {r0, r2, r4}
      0xBC38,  // pop {r3, r4, r5}
      0x68BE,  // ldr r6, [r7, #8]       SysTick's current value
      0x3A01,  // subs r2, #1
      0xD002,  // beq done
      0x07D5,  // lsls r5, r2, #31
      0xD4F6,  // bmi loop
      0xE7F6,  // b into
      0xE7FE,  // done: b .
  };
  const auto setup = [&](Harness& x) {
    x.vectors(kMain);
    x.code(kMain, program);
    x.put32(kMain + 0x40, kRam + 0x100);
    x.put32(kMain + 0x44, 0xE000'E010);
    x.put32(kMain + 0x48, 0x00FF'FFFF);
    x.cpu.reset();
  };
  Harness sliced, steps;
  setup(sliced);
  setup(steps);
  const Time cycle = steps.clock.cycle;
  for (std::uint64_t k = 1; k <= 160; ++k) {
    SCOPED_TRACE("deadline at cycle " + std::to_string(k));
    Harness fresh;
    setup(fresh);
    ASSERT_EQ(fresh.cpu.run_until(Time(k) * cycle), StopReason::Deadline);
    ASSERT_EQ(sliced.cpu.run_until(Time(k) * cycle), StopReason::Deadline);
    while (steps.cpu.cycles() < k) steps.cpu.step(false);
    for (Harness* x : {&fresh, &sliced}) {
      for (int r = 0; r < 16; ++r) ASSERT_EQ(x->cpu.reg(r), steps.cpu.reg(r)) << "r" << r;
      ASSERT_EQ(x->cpu.xpsr(), steps.cpu.xpsr());
      ASSERT_EQ(x->cpu.cycles(), steps.cpu.cycles());
      ASSERT_EQ(x->cpu.instructions(), steps.cpu.instructions());
      ASSERT_EQ(x->get32(kRam + 0x100), steps.get32(kRam + 0x100));
    }
  }
  EXPECT_EQ(steps.cpu.reg(2), 0u) << "the program ran to its end within the deadlines";
  EXPECT_EQ(steps.cpu.reg(0), 4u) << "every other pass entered the run in its middle";
}

// A load or store that leaves RAM and flash goes to the bus from the loop; one that the
// bus refuses faults at its own PC, as the table's body does.
struct RefusedAccess {
  const char* name;
  std::uint16_t access;  // with r1 = the address, r0 = a value
  std::uint32_t address;
};

class RefusedAccesses : public RunAndSteps, public ::testing::WithParamInterface<RefusedAccess> {};

TEST_P(RefusedAccesses, FaultAtTheAccess) {
  constexpr std::uint32_t kHandler = kFlash + 0x300;
  const RefusedAccess& param = GetParam();
  both([&](Harness& x) {
    x.code(kMain, {0x4902, 0x2005, 0x3001, param.access, 0xE7FE, 0xBF00});  // ldr r1, [pc, #8]; movs; adds; access; b .
    x.put32(kMain + 12, param.address);
    x.code(kHandler, {kBkpt});
    x.vector(exc::kHardFault, kHandler);
  });
  expect_same_after(StopReason::Bkpt);
  EXPECT_EQ(run.cpu.exception_entries(exc::kHardFault), 1u);
  EXPECT_EQ(run.get32(run.cpu.reg(13) + 24), kMain + 6) << "the stacked PC is the access's";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedAccesses,
    ::testing::Values(RefusedAccess{"load_from_nothing", 0x6808, 0x5000'0000},     // ldr r0, [r1]
                      RefusedAccess{"halfword_load_from_nothing", 0x8808, 0x5000'0000},  // ldrh r0, [r1]
                      RefusedAccess{"store_to_flash", 0x6008, kFlash + 0x400},   // str r0, [r1]
                      RefusedAccess{"byte_store_to_nothing", 0x7008, 0x5000'0000}),  // strb r0, [r1]
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sim::test
