// The exception model against the architecture's rules: frames, EXC_RETURN,
// priorities, preemption, tail-chaining, late arrival, PRIMASK, faults, lockup, sleep.
#include <gtest/gtest.h>

#include "harness.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kIser = 0xE000'E100;
constexpr std::uint32_t kIspr = 0xE000'E200;
constexpr std::uint32_t kIcpr = 0xE000'E280;
constexpr std::uint32_t kIpr0 = 0xE000'E400;
constexpr std::uint32_t kShpr2 = 0xE000'ED1C;

class Exceptions : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kThread = kFlash + 0x200;
  // Every exception e has its own handler at handler(e), by default `bkpt #e`.
  static constexpr std::uint32_t handler(int e) { return kFlash + 0x400 + 0x40 * static_cast<std::uint32_t>(e); }

  void SetUp() override {
    h.vectors(kThread);
    for (int e = 2; e < exc::kCount; ++e) {
      h.vector(e, handler(e));
      h.code(handler(e), {static_cast<std::uint16_t>(0xBE00 | e)});
    }
    h.code(kThread, {0xBE01});  // bkpt #1
  }
  void boot() { h.cpu.reset(); }
  void w32(std::uint32_t a, std::uint32_t v) { ASSERT_EQ(h.bus.write(a, 4, v), Access::Ok); }
  std::uint32_t r32(std::uint32_t a) {
    std::uint32_t v = 0;
    EXPECT_EQ(h.bus.read(a, 4, v), Access::Ok);
    return v;
  }
  void enable_irq(int irq, std::uint8_t priority) {
    const std::uint32_t ipr = kIpr0 + 4 * static_cast<std::uint32_t>(irq / 4);
    const unsigned shift = 8 * static_cast<unsigned>(irq % 4);
    w32(ipr, (r32(ipr) & ~(0xFFu << shift)) | (std::uint32_t{priority} << shift));
    w32(kIser, 1u << irq);
  }
  void pend_irq(int irq) { w32(kIspr, 1u << irq); }
  StopReason run(std::uint64_t cycles = 100000) {
    return h.cpu.run_until(h.clock.now + cycles * h.clock.cycle);
  }
  // Word k of the frame at the current SP.
  std::uint32_t frame(int k) { return r32(h.cpu.reg(13) + 4 * static_cast<std::uint32_t>(k)); }

  Harness h;
};

struct FrameCase {
  const char* name;
  std::uint32_t sp;  // thread SP before the exception
  bool process_stack;
};

class StackFrame : public Exceptions, public ::testing::WithParamInterface<FrameCase> {};

// Entry: the eight-word frame at an 8-byte aligned address, bit 9 telling the
// realignment, the EXC_RETURN for the mode; return puts everything back.
TEST_P(StackFrame, EntryBuildsFrameAndReturnRestoresIt) {
  const FrameCase& fc = GetParam();
  h.code(handler(16), {0x2055,    // movs r0, #0x55
                       0x2300,    // movs r3, #0
                       0x46C4,    // mov r12, r8
                       0x4770});  // bx lr
  boot();
  const std::uint32_t regs[] = {0x10, 0x11, 0x12, 0x13};
  for (int r = 0; r < 4; ++r) h.cpu.set_reg(r, regs[r]);
  h.cpu.set_reg(12, 0x1C);
  h.cpu.set_reg(14, 0x0800'1235);
  if (fc.process_stack) {
    h.cpu.set_psp(fc.sp);
    h.cpu.set_control(2);
  } else {
    h.cpu.set_reg(13, fc.sp);
  }
  h.cpu.set_xpsr(0xB100'0000);  // N, C, V and T
  enable_irq(0, 0x40);
  pend_irq(0);
  h.cpu.add_breakpoint(handler(16));
  ASSERT_EQ(run(), StopReason::Breakpoint);

  const std::uint32_t frame_at = (fc.sp - 0x20) & ~7u;
  EXPECT_EQ(h.cpu.current_exception(), 16u);
  EXPECT_EQ(h.cpu.reg(14), fc.process_stack ? 0xFFFF'FFFDu : 0xFFFF'FFF9u);
  EXPECT_EQ(h.cpu.control(), 0u) << "handlers run on the main stack";
  EXPECT_EQ(fc.process_stack ? h.cpu.psp() : h.cpu.msp(), frame_at);
  if (fc.process_stack) {
    EXPECT_EQ(h.cpu.msp(), kStackTop);
  }
  for (int k = 0; k < 4; ++k) EXPECT_EQ(r32(frame_at + 4 * k), regs[k]);
  EXPECT_EQ(r32(frame_at + 0x10), 0x1Cu);
  EXPECT_EQ(r32(frame_at + 0x14), 0x0800'1235u);
  EXPECT_EQ(r32(frame_at + 0x18), kThread) << "return address: the next instruction";
  const std::uint32_t realigned = (fc.sp & 4) ? 1u << 9 : 0;
  EXPECT_EQ(r32(frame_at + 0x1C), 0xB100'0000u | realigned);
  EXPECT_EQ(h.cpu.exception_entries(16), 1u);
  EXPECT_LE(h.cpu.min_sp(), frame_at);

  h.cpu.remove_breakpoint(handler(16));
  ASSERT_EQ(run(), StopReason::Bkpt);
  EXPECT_EQ(h.cpu.bkpt_imm(), 1u) << "back in thread mode";
  EXPECT_EQ(h.cpu.current_exception(), 0u);
  for (int r = 0; r < 4; ++r) EXPECT_EQ(h.cpu.reg(r), regs[r]);
  EXPECT_EQ(h.cpu.reg(12), 0x1Cu);
  EXPECT_EQ(h.cpu.reg(14), 0x0800'1235u);
  EXPECT_EQ(h.cpu.reg(13), fc.sp);
  EXPECT_EQ(h.cpu.control(), fc.process_stack ? 2u : 0u);
  EXPECT_EQ(h.cpu.xpsr(), 0xB100'0000u);
}

INSTANTIATE_TEST_SUITE_P(Frames, StackFrame,
                         ::testing::Values(FrameCase{"msp_aligned", kStackTop - 0x100, false},
                                           FrameCase{"msp_realigned", kStackTop - 0x104, false},
                                           FrameCase{"psp_aligned", kRam + 0x800, true},
                                           FrameCase{"psp_realigned", kRam + 0x80C, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PriorityCase {
  const char* name;
  int irq_a;
  std::uint8_t priority_a;
  int irq_b;
  std::uint8_t priority_b;
  int first;  // IRQ whose handler runs first
};

class Priority : public Exceptions, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(Priority, MostUrgentPendingFirstThenLowestNumber) {
  const PriorityCase& pc = GetParam();
  boot();
  enable_irq(pc.irq_a, pc.priority_a);
  enable_irq(pc.irq_b, pc.priority_b);
  pend_irq(pc.irq_a);
  pend_irq(pc.irq_b);
  ASSERT_EQ(run(), StopReason::Bkpt);
  EXPECT_EQ(h.cpu.bkpt_imm(), static_cast<std::uint32_t>(16 + pc.first));
}

INSTANTIATE_TEST_SUITE_P(Irqs, Priority,
                         ::testing::Values(PriorityCase{"lower_number_wins_tie", 9, 0x40, 3, 0x40, 3},
                                           PriorityCase{"urgent_beats_number", 3, 0x80, 9, 0x40, 9},
                                           PriorityCase{"low_bits_ignored", 3, 0x7F, 9, 0x40, 3},
                                           PriorityCase{"zero_is_most_urgent", 31, 0x00, 0, 0xC0, 31}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Exceptions, PriorityBytesKeepOnlyTheTopTwoBits) {
  boot();
  w32(kIpr0, 0xFFFF'FFFF);
  EXPECT_EQ(r32(kIpr0), 0xC0C0'C0C0u);
  w32(kShpr2, 0xFFFF'FFFF);
  EXPECT_EQ(r32(kShpr2), 0xC000'0000u);
  std::uint32_t v;
  EXPECT_EQ(h.bus.write(kIpr0, 1, 0x40), Access::BusFault) << "system control space is word-only";
  EXPECT_EQ(h.bus.read(kIpr0 + 2, 2, v), Access::BusFault);
}

// A more urgent IRQ preempts a running handler (nested frame, EXC_RETURN to handler);
// one of the same priority waits for it.
TEST_F(Exceptions, PreemptionNeedsStrictlyHigherPriority) {
  h.code(handler(17), {0xBF00, 0xBE11});  // nop; bkpt #0x11
  boot();
  enable_irq(1, 0x80);
  enable_irq(2, 0x80);
  enable_irq(3, 0x40);
  pend_irq(1);
  h.cpu.add_breakpoint(handler(17));
  ASSERT_EQ(run(), StopReason::Breakpoint);
  h.cpu.remove_breakpoint(handler(17));
  pend_irq(2);  // same priority: not taken
  ASSERT_EQ(h.cpu.step(false), StopReason::Deadline);
  EXPECT_EQ(h.cpu.current_exception(), 17u);
  pend_irq(3);  // more urgent: taken before the next instruction
  ASSERT_EQ(run(), StopReason::Bkpt);
  EXPECT_EQ(h.cpu.bkpt_imm(), 19u);
  EXPECT_EQ(h.cpu.reg(14), 0xFFFF'FFF1u);
  EXPECT_EQ(frame(6), handler(17) + 2) << "the preempted handler resumes after its nop";
}

// At the return of a handler, a pending exception that may run is entered without
// unstacking: same SP, same EXC_RETURN, tail-chain cost instead of return + entry.
TEST_F(Exceptions, TailChainKeepsTheFrame) {
  h.code(handler(17), {0x4770});  // bx lr
  boot();
  enable_irq(1, 0x40);
  enable_irq(2, 0xC0);
  pend_irq(1);
  pend_irq(2);
  h.cpu.add_breakpoint(handler(17));
  ASSERT_EQ(run(), StopReason::Breakpoint);
  const std::uint32_t sp_in_first = h.cpu.reg(13);
  const std::uint64_t cycles_at_first = h.cpu.cycles();
  h.cpu.remove_breakpoint(handler(17));
  h.cpu.add_breakpoint(handler(18));
  ASSERT_EQ(run(), StopReason::Breakpoint);
  EXPECT_EQ(h.cpu.current_exception(), 18u);
  EXPECT_EQ(h.cpu.reg(13), sp_in_first);
  EXPECT_EQ(h.cpu.reg(14), 0xFFFF'FFF9u);
  EXPECT_EQ(h.cpu.cycles() - cycles_at_first, 3 + Cpu::kTailChainCycles);
  EXPECT_EQ(frame(6), kThread);
}

// An urgent exception arriving while the frame is being stacked is taken first on the
// same frame; the one that started the entry stays pending.
TEST_F(Exceptions, LateArrivalUsesTheSameFrame) {
  boot();
  enable_irq(1, 0x80);
  enable_irq(2, 0x00);
  pend_irq(1);
  EventSlot raise(h.scheduler, "raise", 0, [&](Time) { h.cpu.nvic().set_irq_level(2, true); });
  raise.arm(h.clock.now + 5 * h.clock.cycle);
  ASSERT_EQ(run(), StopReason::Bkpt);
  EXPECT_EQ(h.cpu.bkpt_imm(), 18u);
  EXPECT_EQ(h.cpu.reg(14), 0xFFFF'FFF9u) << "entered straight from thread mode";
  EXPECT_EQ(frame(6), kThread);
  EXPECT_TRUE(h.cpu.nvic().pending(17));
  EXPECT_EQ(h.cpu.exception_entries(17), 0u);
}

TEST_F(Exceptions, PrimaskHoldsInterruptsPendingUntilCleared) {
  h.code(kThread, {0xBF00,    // nop
                   0xB662,    // cpsie i
                   0xBF00,    // nop
                   0xBE01});  // bkpt #1
  boot();
  h.cpu.set_primask(1);
  enable_irq(4, 0xC0);
  pend_irq(4);
  ASSERT_EQ(run(), StopReason::Bkpt);
  EXPECT_EQ(h.cpu.bkpt_imm(), 20u);
  EXPECT_EQ(frame(6), kThread + 4) << "taken right after cpsie";
  EXPECT_EQ(h.cpu.primask(), 0u);
}

TEST_F(Exceptions, DisabledIrqStaysPendingAndClearPendingDropsIt) {
  boot();
  pend_irq(6);
  EXPECT_EQ(r32(kIspr), 1u << 6);
  ASSERT_EQ(run(), StopReason::Bkpt);
  EXPECT_EQ(h.cpu.bkpt_imm(), 1u) << "not enabled, not taken";
  w32(kIcpr, 1u << 6);
  EXPECT_EQ(r32(kIspr), 0u);
}

// A level line held high pends again after ICPR and after its handler returns.
TEST_F(Exceptions, LevelLineRepends) {
  h.code(handler(16), {0x4770});  // bx lr
  h.code(kThread, {0xE7FE});      // b .
  boot();
  enable_irq(0, 0x40);
  h.cpu.nvic().set_irq_level(0, true);
  w32(kIcpr, 1);
  EXPECT_TRUE(h.cpu.nvic().pending(16)) << "ICPR cannot clear a held line";
  EventSlot drop(h.scheduler, "drop", 0, [&](Time) { h.cpu.nvic().set_irq_level(0, false); });
  drop.arm(h.clock.now + 200 * h.clock.cycle);
  run(400);
  EXPECT_GT(h.cpu.exception_entries(16), 2u);
  const auto entries = h.cpu.exception_entries(16);
  run(400);
  EXPECT_EQ(h.cpu.exception_entries(16), entries) << "line low: no more entries";
  EXPECT_EQ(h.cpu.current_exception(), 0u);
}

struct FaultCase {
  const char* name;
  std::vector<std::uint16_t> code;
  std::vector<std::pair<int, std::uint32_t>> regs;
  bool primask;
  std::uint32_t stacked_pc;  // relative to kThread unless absolute
  bool absolute;
};

class HardFault : public Exceptions, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(HardFault, IsTakenWithTheFaultingPc) {
  const FaultCase& fc = GetParam();
  h.code(kThread, fc.code);
  boot();
  for (auto [r, v] : fc.regs) h.cpu.set_reg(r, v);
  if (fc.primask) h.cpu.set_primask(1);
  ASSERT_EQ(run(), StopReason::Bkpt);
  EXPECT_EQ(h.cpu.bkpt_imm(), 3u);
  EXPECT_EQ(h.cpu.current_exception(), 3u);
  EXPECT_EQ(frame(6), fc.absolute ? fc.stacked_pc : kThread + fc.stacked_pc);
  EXPECT_EQ(h.cpu.exception_entries(3), 1u);
}

const FaultCase kFaults[] = {
    {"udf", {0xDE00}, {}, false, 0, false},                                   // udf #0
    {"thumb2_add_w", {0xEB00, 0x0000}, {}, false, 0, false},                  // add.w r0, r0, r0
    {"cbz", {0xB100}, {}, false, 0, false},                                   // cbz r0, .+4
    {"it", {0xBF08}, {}, false, 0, false},                                    // it eq
    {"empty_push", {0xB400}, {}, false, 0, false},                            // push {}
    {"blx_pc", {0x47F8}, {}, false, 0, false},                                // blx pc
    {"cps_other", {0xB673}, {}, false, 0, false},                             // cpsid if
    {"mrs_bad_sysm", {0xF3EF, 0x8011}, {}, false, 0, false},                  // mrs r0, basepri
    {"unaligned_ldr", {0x6808}, {{1, kRam + 2}}, false, 0, false},            // ldr r0, [r1]
    {"unaligned_ldrh", {0x8808}, {{1, kRam + 1}}, false, 0, false},           // ldrh r0, [r1]
    {"bus_error_load", {0x6808}, {{1, 0x6000'0000}}, false, 0, false},        // ldr r0, [r1]
    {"bus_error_unmodelled", {0x6808}, {{1, 0x4000'2800}}, false, 0, false},  // ldr r0, [r1] (RTC)
    {"store_to_flash", {0x6008}, {{1, kFlash}}, false, 0, false},             // str r0, [r1]
    {"execute_never", {0x4708}, {{1, 0x4000'0001}}, false, 0x4000'0000, true},  // bx r1
    {"thumb_bit_clear", {0x4708}, {{1, kFlash + 0x280}}, false, kFlash + 0x280, true},  // bx r1
    {"svc_masked", {0xDF00}, {}, true, 2, false},                             // svc #0 with PRIMASK
    {"fetch_past_flash", {0x4708}, {{1, 0x0800'8001}}, false, 0x0800'8000, true},  // bx r1
};

INSTANTIATE_TEST_SUITE_P(Causes, HardFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A clear Thumb bit reached through an exception faults at the next fetch, even where
// that address holds code the core could run.
struct ThumbLossCase {
  const char* name;
  bool vector_bit_clear;  // the IRQ's vector has bit 0 clear, else its handler clears T in the frame
};

class ThumbLoss : public Exceptions, public ::testing::WithParamInterface<ThumbLossCase> {};

TEST_P(ThumbLoss, FaultsAtTheNextFetch) {
  const ThumbLossCase& tc = GetParam();
  if (tc.vector_bit_clear) {
    const std::uint32_t v = handler(16);
    h.code(kFlash + 4 * 16, {static_cast<std::uint16_t>(v), static_cast<std::uint16_t>(v >> 16)});
  } else {
    h.code(handler(16), {0x9807,    // ldr r0, [sp, #28]  (stacked xPSR)
                         0x2101,    // movs r1, #1
                         0x0609,    // lsls r1, r1, #24
                         0x4388,    // bics r0, r1
                         0x9007,    // str r0, [sp, #28]
                         0x4770});  // bx lr
  }
  // The thread pends the IRQ itself, so the core has code in its fetch window by then.
  h.code(kThread, {0x6008, 0xBE01});  // str r0, [r1]; bkpt #1
  boot();
  enable_irq(0, 0x40);
  h.cpu.set_reg(0, 1);
  h.cpu.set_reg(1, kIspr);
  ASSERT_EQ(run(), StopReason::Bkpt);
  EXPECT_EQ(h.cpu.bkpt_imm(), 3u);
  EXPECT_EQ(frame(6), tc.vector_bit_clear ? handler(16) : kThread + 2);
}

INSTANTIATE_TEST_SUITE_P(Exceptions, ThumbLoss,
                         ::testing::Values(ThumbLossCase{"vector", true},
                                           ThumbLossCase{"stacked_xpsr", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Exceptions, FaultInHardFaultLocksUp) {
  h.code(handler(3), {0xDE00});  // udf #0
  h.code(kThread, {0xDE01});     // udf #1
  boot();
  EXPECT_EQ(run(), StopReason::Lockup);
  EXPECT_TRUE(h.cpu.locked_up());
  const Time before = h.clock.now;
  EXPECT_EQ(run(1000), StopReason::Lockup);
  EXPECT_GT(h.clock.now, before) << "the board's time goes on";
}

TEST_F(Exceptions, SvcEntersSvcallWithTheNextPc) {
  h.code(kThread, {0xBF00, 0xDF05, 0xBE01});  // nop; svc #5; bkpt #1
  boot();
  ASSERT_EQ(run(), StopReason::Bkpt);
  EXPECT_EQ(h.cpu.bkpt_imm(), 11u);
  EXPECT_EQ(frame(6), kThread + 4);
}

TEST_F(Exceptions, SvcInsideAnEquallyUrgentHandlerEscalates) {
  h.code(handler(16), {0xDF00});  // svc #0
  boot();
  w32(kShpr2, 0x4000'0000);
  enable_irq(0, 0x40);
  pend_irq(0);
  ASSERT_EQ(run(), StopReason::Bkpt);
  EXPECT_EQ(h.cpu.bkpt_imm(), 3u);
}

// An EXC_RETURN that does not fit faults from the returning handler, whose BX is stacked.
struct BadExcReturn {
  const char* name;
  std::uint16_t subs;  // r0 = ~0 - imm8
};

class BadExcReturns : public Exceptions, public ::testing::WithParamInterface<BadExcReturn> {};

TEST_P(BadExcReturns, FaultFromTheReturningHandler) {
  h.code(handler(16), {0x2000,                                                  // movs r0, #0
                       0x43C0,                                                  // mvns r0, r0
                       static_cast<std::uint16_t>(0x3800 | GetParam().subs),  // subs r0, #imm8
                       0x4700});                                                // bx r0
  boot();
  enable_irq(0, 0x40);
  pend_irq(0);
  ASSERT_EQ(run(), StopReason::Bkpt);
  EXPECT_EQ(h.cpu.bkpt_imm(), 3u);
  EXPECT_EQ(frame(6), handler(16) + 6);
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, BadExcReturns,
    ::testing::Values(BadExcReturn{"InvalidReturnKind", 10},            // 0xFFFFFFF5
                      BadExcReturn{"ToHandlerWithOneActive", 14}),      // 0xFFFFFFF1
    [](const ::testing::TestParamInfo<BadExcReturn>& info) { return std::string(info.param.name); });

// The handler moves the main stack to a frame the test made, then returns to Thread mode.
struct ReturnFrame {
  const char* name;
  std::uint32_t sp;
  std::uint32_t xpsr;
  StopReason stop;
  std::uint32_t bkpt;  // when the stop is a BKPT
};

class ReturnFrames : public Exceptions, public ::testing::WithParamInterface<ReturnFrame> {};

TEST_P(ReturnFrames, AreUnstackedFromWhereTheyAre) {
  const ReturnFrame& c = GetParam();
  constexpr std::uint32_t kResume = kThread + 0x10;
  h.code(kResume, {0xBE07});                    // bkpt #7
  h.code(handler(16), {0x4801,                  // ldr r0, [pc, #4]
                       0x4685,                  // mov sp, r0
                       0x4770});                // bx lr
  h.put32(handler(16) + 8, c.sp);
  const std::uint32_t frame[8] = {0x1111'1111, 2, 3, 4, 12, 0xFFFF'FFFF, kResume, c.xpsr};
  if (c.sp - kFlash < Bus::kFlashSize || c.sp - kRam < Bus::kRamSize)
    for (unsigned k = 0; k < 8; ++k) h.put32(c.sp + 4 * k, frame[k]);
  boot();
  enable_irq(0, 0x40);
  pend_irq(0);
  ASSERT_EQ(run(), c.stop);
  if (c.stop != StopReason::Bkpt) return;
  EXPECT_EQ(h.cpu.bkpt_imm(), c.bkpt);
  if (c.bkpt == 7) {
    EXPECT_EQ(h.cpu.reg(0), frame[0]);
    EXPECT_EQ(h.cpu.reg(13), c.sp + 0x20);
    EXPECT_EQ(h.cpu.current_exception(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, ReturnFrames,
    ::testing::Values(ReturnFrame{"InRam", kRam + 0x400, 0x0100'0000, StopReason::Bkpt, 7},
                      ReturnFrame{"InFlash", kFlash + 0x1800, 0x0100'0000, StopReason::Bkpt, 7},
                      // The HardFault's own frame cannot be stacked there either.
                      ReturnFrame{"Unmapped", 0x6000'0000, 0, StopReason::Lockup, 0},
                      ReturnFrame{"StackedIpsrForThreadMode", kRam + 0x400, 0x0100'0005, StopReason::Bkpt, 3}),
    [](const ::testing::TestParamInfo<ReturnFrame>& info) { return std::string(info.param.name); });

TEST_F(Exceptions, BranchToExcReturnInThreadModeIsAnOrdinaryBranch) {
  h.code(kThread, {0x2000, 0x43C0, 0x3806, 0x4700});  // r0 = 0xFFFFFFF9; bx r0
  boot();
  ASSERT_EQ(run(), StopReason::Bkpt);
  EXPECT_EQ(h.cpu.bkpt_imm(), 3u);
  EXPECT_EQ(frame(6), 0xFFFF'FFF8u) << "faulted fetching from the system region";
}

TEST_F(Exceptions, BkptStopsAtItselfWithItsImmediate) {
  h.code(kThread, {0xBF00, 0xBEAB});  // nop; bkpt #0xAB
  boot();
  EXPECT_EQ(run(), StopReason::Bkpt);
  EXPECT_EQ(h.cpu.bkpt_imm(), 0xABu);
  EXPECT_EQ(h.cpu.reg(15), kThread + 2);
}

TEST_F(Exceptions, WfiSleepsUntilTheInterruptAndTimeJumps) {
  h.code(kThread, {0xBF30, 0xBE01});  // wfi; bkpt #1
  h.code(handler(16), {0x4770});      // bx lr
  boot();
  enable_irq(0, 0x40);
  const Time wake = h.clock.now + 5000 * h.clock.cycle;
  EventSlot pulse(h.scheduler, "pulse", 0, [&](Time) {
    h.cpu.nvic().set_irq_level(0, true);
    h.cpu.nvic().set_irq_level(0, false);
  });
  pulse.arm(wake);
  ASSERT_EQ(run(10000), StopReason::Bkpt);
  EXPECT_EQ(h.cpu.exception_entries(16), 1u);
  EXPECT_EQ(h.cpu.instructions(), 3u) << "wfi, bx lr, bkpt: nothing executed while asleep";
  EXPECT_EQ(h.clock.now, wake + (Cpu::kEntryCycles + 3 + Cpu::kReturnCycles) * h.clock.cycle);
}

TEST_F(Exceptions, WfiWithPrimaskWakesWithoutTakingTheInterrupt) {
  h.code(kThread, {0xBF30, 0xBE01});  // wfi; bkpt #1
  boot();
  h.cpu.set_primask(1);
  enable_irq(0, 0x40);
  EventSlot pulse(h.scheduler, "pulse", 0, [&](Time) { h.cpu.nvic().set_irq_level(0, true); });
  pulse.arm(h.clock.now + 100 * h.clock.cycle);
  ASSERT_EQ(run(), StopReason::Bkpt);
  EXPECT_EQ(h.cpu.bkpt_imm(), 1u);
  EXPECT_TRUE(h.cpu.nvic().pending(16));
}

TEST_F(Exceptions, SleepWithNothingToWakeRunsToTheDeadline) {
  h.code(kThread, {0xBF30, 0xBE01});  // wfi; bkpt #1
  boot();
  const Time deadline = h.clock.now + 1000 * h.clock.cycle;
  EXPECT_EQ(h.cpu.run_until(deadline), StopReason::Deadline);
  EXPECT_TRUE(h.cpu.sleeping());
  EXPECT_EQ(h.clock.now, deadline);
}

TEST_F(Exceptions, WfeAfterSevDoesNotSleep) {
  h.code(kThread, {0xBF40, 0xBF20, 0xBE01});  // sev; wfe; bkpt #1
  boot();
  ASSERT_EQ(run(), StopReason::Bkpt);
  EXPECT_EQ(h.cpu.instructions(), 3u);
  EXPECT_FALSE(h.cpu.sleeping());
}

// With SLEEPONEXIT a return to Thread mode sleeps instead of going on there, whichever
// instruction returns.
struct ReturnBody {
  const char* name;
  std::vector<std::uint16_t> handler;
};

class SleepOnExit : public Exceptions, public ::testing::WithParamInterface<ReturnBody> {};

TEST_P(SleepOnExit, SleepsAtTheReturnToThread) {
  h.code(kThread, {0xBF30, 0x3101, 0xBE01});  // wfi; adds r1, #1; bkpt #1
  h.code(handler(16), GetParam().handler);
  boot();
  w32(0xE000'ED10, 1u << 1);  // SCR.SLEEPONEXIT
  enable_irq(0, 0x40);
  EventSlot pulse(h.scheduler, "pulse", 0, [&](Time) {
    h.cpu.nvic().set_irq_level(0, true);
    h.cpu.nvic().set_irq_level(0, false);
  });
  pulse.arm(h.clock.now + 500 * h.clock.cycle);
  const Time deadline = h.clock.now + 5000 * h.clock.cycle;
  EXPECT_EQ(h.cpu.run_until(deadline), StopReason::Deadline);
  EXPECT_TRUE(h.cpu.sleeping());
  EXPECT_EQ(h.cpu.exception_entries(16), 1u);
  EXPECT_EQ(h.cpu.current_exception(), 0u);
  EXPECT_EQ(h.cpu.reg(1), 0u) << "the thread's adds never ran";
  EXPECT_EQ(h.clock.now, deadline);
}

INSTANTIATE_TEST_SUITE_P(Returns, SleepOnExit,
                         ::testing::Values(ReturnBody{"bx_lr", {0x4770}}, ReturnBody{"pop_pc", {0xB500, 0xBD00}}),
                         [](const ::testing::TestParamInfo<ReturnBody>& p) { return std::string(p.param.name); });

TEST_F(Exceptions, SysResetRequestStopsTheRun) {
  h.code(kThread, {0x4801,    // ldr r0, [pc, #4]
                   0x4902,    // ldr r1, [pc, #8]
                   0x6001,    // str r1, [r0]
                   0xE7FE});  // b .
  h.put32(kThread + 8, 0xE000'ED0C);   // AIRCR
  h.put32(kThread + 12, 0x05FA'0004);  // VECTKEY | SYSRESETREQ
  boot();
  EXPECT_EQ(run(), StopReason::ResetRequested);
}

TEST_F(Exceptions, VectorFetchGoesThroughTheBootAlias) {
  // With SRAM at 0 the vector table is the one in RAM.
  h.put32(kRam + 0, kStackTop - 0x40);
  h.put32(kRam + 4, (kThread + 0x10) | 1);
  h.code(kThread + 0x10, {0xBE07});  // bkpt #7
  h.bus.set_boot_alias(BootAlias::Sram);
  boot();
  EXPECT_EQ(h.cpu.reg(13), kStackTop - 0x40);
  ASSERT_EQ(run(), StopReason::Bkpt);
  EXPECT_EQ(h.cpu.bkpt_imm(), 7u);
}

TEST_F(Exceptions, IcsrReportsActiveAndPending) {
  h.code(handler(16), {0xBF00, 0xBE10});
  boot();
  enable_irq(0, 0x40);
  enable_irq(5, 0x80);
  pend_irq(0);
  h.cpu.add_breakpoint(handler(16) + 2);
  ASSERT_EQ(run(), StopReason::Breakpoint);
  pend_irq(5);
  const std::uint32_t icsr = r32(0xE000'ED04);
  EXPECT_EQ(icsr & 0x3F, 16u);
  EXPECT_EQ((icsr >> 12) & 0x3F, 21u);
  EXPECT_TRUE(icsr & (1u << 22));
  w32(0xE000'ED04, 1u << 28);  // PENDSVSET
  EXPECT_TRUE(h.cpu.nvic().pending(exc::kPendSv));
  EXPECT_EQ(r32(0xE000'ED00), 0x410C'C200u);
  EXPECT_EQ(r32(0xE000'ED14), 0x208u);
}

}  // namespace
}  // namespace sim::test
