// SysTick through the bus with time advanced by hand: period, COUNTFLAG, CVR writes,
// the reference clock, RELOAD = 0, a core clock switch, and the exception it pends.
#include <gtest/gtest.h>

#include "harness.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kCsr = 0xE000'E010;
constexpr std::uint32_t kRvr = 0xE000'E014;
constexpr std::uint32_t kCvr = 0xE000'E018;
constexpr std::uint32_t kCalib = 0xE000'E01C;
constexpr std::uint32_t kEnable = 1, kTickInt = 2, kCore = 4, kCountFlag = 1u << 16;

class SysTickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.vectors(kFlash + 0x200);
    h.code(kFlash + 0x200, {0xE7FE});  // b .
    h.cpu.reset();
  }
  void w32(std::uint32_t a, std::uint32_t v) { ASSERT_EQ(h.bus.write(a, 4, v), Access::Ok); }
  std::uint32_t r32(std::uint32_t a) {
    std::uint32_t v = 0;
    EXPECT_EQ(h.bus.read(a, 4, v), Access::Ok);
    return v;
  }
  void advance_cycles(std::uint64_t n) { advance(n * h.clock.cycle); }
  void advance(Time ticks) {
    h.clock.now += ticks;
    h.scheduler.run_due(h.clock.now);
  }
  bool pending() { return h.cpu.nvic().pending(exc::kSysTick); }
  void start(std::uint32_t reload, std::uint32_t csr) {
    w32(kCvr, 0);
    w32(kRvr, reload);
    w32(kCsr, csr);
  }

  Harness h;
};

struct PeriodCase {
  const char* name;
  std::uint32_t reload;
  std::uint32_t csr;
  std::uint64_t cycles_per_count;
};

class SysTickPeriod : public SysTickTest, public ::testing::WithParamInterface<PeriodCase> {};

// From CVR = 0 the first count loads RELOAD, so every wrap comes RELOAD + 1 counts apart.
TEST_P(SysTickPeriod, WrapsEveryReloadPlusOneCounts) {
  const PeriodCase& pc = GetParam();
  start(pc.reload, pc.csr);
  const std::uint64_t period = (pc.reload + 1) * pc.cycles_per_count;
  for (int wrap = 0; wrap < 3; ++wrap) {
    advance_cycles(period - 1);
    EXPECT_FALSE(pending()) << "wrap " << wrap;
    EXPECT_EQ(r32(kCvr), pc.cycles_per_count == 1 ? 1u : (period - 1) % pc.cycles_per_count == 0 ? 0u : 1u);
    advance_cycles(1);
    EXPECT_EQ(pending(), (pc.csr & kTickInt) != 0) << "wrap " << wrap;
    EXPECT_EQ(r32(kCvr), 0u);
    EXPECT_EQ(r32(kCsr) & kCountFlag, kCountFlag);
    EXPECT_EQ(r32(kCsr) & kCountFlag, 0u) << "a read clears COUNTFLAG";
    h.cpu.nvic().clear_pending(exc::kSysTick);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, SysTickPeriod,
    ::testing::Values(PeriodCase{"core_clock_1ms_at_48MHz", 47999, kEnable | kTickInt | kCore, 1},
                      PeriodCase{"core_clock_short", 9, kEnable | kTickInt | kCore, 1},
                      PeriodCase{"reference_clock_is_hclk_div8", 9, kEnable | kTickInt, 8},
                      PeriodCase{"no_tickint_only_countflag", 99, kEnable | kCore, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SysTickTest, CvrCountsDownAndAnyWriteClearsIt) {
  start(99, kEnable | kCore);
  advance_cycles(1);
  EXPECT_EQ(r32(kCvr), 99u);
  advance_cycles(40);
  EXPECT_EQ(r32(kCvr), 59u);
  w32(kCvr, 12345);
  EXPECT_EQ(r32(kCvr), 0u);
  advance_cycles(1);
  EXPECT_EQ(r32(kCvr), 99u) << "reloads on the next count";
  EXPECT_FALSE(pending()) << "clearing CVR does not pend";
  EXPECT_EQ(r32(kCalib) & 0x00FF'FFFF, 6000u);
}

TEST_F(SysTickTest, CvrWriteClearsCountflag) {
  start(4, kEnable | kCore);
  advance_cycles(5);
  w32(kCvr, 0);
  EXPECT_EQ(r32(kCsr) & kCountFlag, 0u);
}

TEST_F(SysTickTest, ReloadZeroStopsAtZero) {
  w32(kRvr, 0);
  w32(kCvr, 0);
  w32(kCsr, kEnable | kTickInt | kCore);
  advance_cycles(1000);
  EXPECT_EQ(r32(kCvr), 0u);
  EXPECT_FALSE(pending());
  EXPECT_EQ(r32(kCsr) & kCountFlag, 0u);
}

TEST_F(SysTickTest, DisableFreezesTheCount) {
  start(99, kEnable | kCore);
  advance_cycles(11);
  w32(kCsr, kCore);
  advance_cycles(500);
  EXPECT_EQ(r32(kCvr), 89u);
  w32(kCsr, kEnable | kCore);
  advance_cycles(89);
  EXPECT_EQ(r32(kCvr), 0u);
  EXPECT_EQ(r32(kCsr) & kCountFlag, kCountFlag);
}

TEST_F(SysTickTest, ClockSwitchCountsAtTheOldRateUntilTheSwitch) {
  ASSERT_EQ(h.clock.cycle, kCycle8MHz);
  start(99, kEnable | kTickInt | kCore);
  advance_cycles(51);  // the reload, then 50 counts down
  EXPECT_EQ(r32(kCvr), 49u);
  advance(kCycle8MHz / 2);  // half a cycle more at the old rate
  // RCC tells the listeners first, then the new cycle length takes effect.
  h.cpu.on_sysclk_change(h.clock.now);
  h.clock.cycle = kCycle48MHz;
  advance(0);
  advance_cycles(48);  // now at 48 MHz
  EXPECT_EQ(r32(kCvr), 1u);
  EXPECT_FALSE(pending());
  advance_cycles(1);
  EXPECT_TRUE(pending());
}

// A guest with a SysTick handler that counts in RAM.
TEST_F(SysTickTest, HandlerRunsOncePerPeriod) {
  constexpr std::uint32_t kMain = kFlash + 0x200, kHandler = kFlash + 0x300;
  h.code(kMain, {0x4802,    // ldr r0, [pc, #8]   SYST_CSR
                 0x4903,    // ldr r1, [pc, #12]  period - 1
                 0x6041,    // str r1, [r0, #4]   RVR
                 0x2107,    // movs r1, #7
                 0x6001,    // str r1, [r0]       CSR: enable, tickint, core clock
                 0xE7FE});  // b .
  h.put32(kMain + 12, kCsr);
  h.put32(kMain + 16, 999);
  h.code(kHandler, {0x4902,    // ldr r1, [pc, #8]   &count
                    0x680A,    // ldr r2, [r1]
                    0x3201,    // adds r2, #1
                    0x600A,    // str r2, [r1]
                    0x4770});  // bx lr
  h.put32(kHandler + 12, kRam + 0x10);
  h.vector(exc::kSysTick, kHandler);
  h.cpu.reset();
  h.cpu.run_until(h.clock.now + 10'500 * h.clock.cycle);
  EXPECT_EQ(h.get32(kRam + 0x10), 10u);
  EXPECT_EQ(h.cpu.exception_entries(exc::kSysTick), 10u);
}

}  // namespace
}  // namespace sim::test
