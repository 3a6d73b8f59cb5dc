/*
 * Drives the RCC model through register accesses while the harness scheduler moves time forward,
 * so start-up and switch delays are checked to the exact tick. The fixture records each
 * system-clock change with the cycle length seen at that moment. Most tests write an enable or
 * select bit, advance by the model's own delay constants, and compare flags, cycle length, gates
 * or diagnostics.
 */
#include "peripherals/rcc/rcc.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/model_harness.h"

namespace sim {
namespace {

using testing::read32;
using testing::write32;
using Kind = Diagnostic::Kind;

constexpr std::uint32_t CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0c, APB1RSTR = 0x10;
constexpr std::uint32_t AHBENR = 0x14, APB2ENR = 0x18, APB1ENR = 0x1c, CSR = 0x24, CR2 = 0x34;
constexpr std::uint32_t HSI14ON = 1u << 0, HSI14RDY = 1u << 1, HSI48ON = 1u << 16, HSI48RDY = 1u << 17;

struct RccTest : ::testing::Test {
  testing::ModelHarness h;
  Rcc rcc{h.clock, h.scheduler, h.diagnostics, h.irq};
  std::vector<std::pair<Time, Time>> switches;  // (time, cycle length before)

  RccTest() {
    // Storing the cycle length inside the callback lets a test prove that listeners run before the
    // rate changes.
    rcc.on_sysclk_change([this](Time t) { switches.push_back({t, h.clock.cycle}); });
  }
  void start_hsi48_and_wait() {
    write32(rcc, CR2, read32(rcc, CR2) | HSI48ON);
    h.advance(Rcc::kHsi48Startup);
  }
};

TEST_F(RccTest, ResetValues) {
  const struct {
    std::uint32_t offset, value;
  } expected[] = {
      {CR, 0x0000'6283},  {CFGR, 0},     {CIR, 0},    {APB2RSTR, 0}, {APB1RSTR, 0},
      {AHBENR, 0x14},     {APB2ENR, 0},  {APB1ENR, 0}, {0x20, 0x18}, {CSR, 0x0c00'0000},
      {0x28, 0},          {0x2c, 0},     {0x30, 0},   {CR2, 0x5a00'6c80},
  };
  for (const auto& e : expected) EXPECT_EQ(read32(rcc, e.offset), e.value) << "offset " << e.offset;
  EXPECT_EQ(h.clock.cycle, kCycle8MHz);
  // Reading every register must not produce a report; only writes to unmodelled bits or unknown
  // offsets should.
  EXPECT_EQ(h.count(Kind::Unmodelled), 0u);
}

TEST_F(RccTest, OscillatorsBecomeReadyAfterTheirStartupDelay) {
  const struct {
    const char* name;
    std::uint32_t on, ready;
    Time delay;
  } oscillators[] = {{"HSI14", HSI14ON, HSI14RDY, Rcc::kHsi14Startup},
                     {"HSI48", HSI48ON, HSI48RDY, Rcc::kHsi48Startup}};
  for (const auto& o : oscillators) {
    SCOPED_TRACE(o.name);
    const Time start = h.clock.now;
    write32(rcc, CR2, read32(rcc, CR2) | o.on);
    // One tick before the delay ends the flag must still be down, and on the tick itself it must
    // be up.
    h.advance_to(start + o.delay - 1);
    EXPECT_FALSE(read32(rcc, CR2) & o.ready);
    h.advance_to(start + o.delay);
    EXPECT_TRUE(read32(rcc, CR2) & o.ready);
    write32(rcc, CR2, read32(rcc, CR2) & ~o.on);
    EXPECT_FALSE(read32(rcc, CR2) & o.ready);
  }
  EXPECT_TRUE(rcc.hsi14_running());  // HSI14DIS=0: the ADC may start it itself
  write32(rcc, CR2, read32(rcc, CR2) | 1u << 2);
  EXPECT_FALSE(rcc.hsi14_running());
}

TEST_F(RccTest, SwitchToHsi48WaitsForReadyThenChangesTheCoreClock) {
  write32(rcc, CFGR, 3);  // SW = HSI48 before it runs: held
  // Much longer than the four switch cycles, so an unchanged SWS shows the request is held and not
  // merely slow.
  h.advance(microseconds(10));
  EXPECT_EQ(read32(rcc, CFGR), 3u);
  EXPECT_EQ(h.clock.cycle, kCycle8MHz);

  const Time on = h.clock.now;
  write32(rcc, CR2, read32(rcc, CR2) | HSI48ON);
  // The delays add up: 2.5 us of start-up, then 4 cycles of 125 ns at the old rate, so the switch
  // lands 3 us after HSI48ON.
  const Time switched = on + Rcc::kHsi48Startup + Rcc::kSwitchCycles * kCycle8MHz;
  h.advance_to(switched - 1);
  EXPECT_EQ(read32(rcc, CFGR) >> 2 & 3, 0u);
  h.advance_to(switched);
  EXPECT_EQ(read32(rcc, CFGR) >> 2 & 3, 3u);
  EXPECT_EQ(h.clock.cycle, kCycle48MHz);
  EXPECT_EQ(rcc.sysclk_source(), Rcc::Source::Hsi48);
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].first, switched);
  EXPECT_EQ(switches[0].second, kCycle8MHz);  // listeners run before the new rate applies

  write32(rcc, CFGR, 0);  // back to HSI, always running
  // The way back is timed in cycles of the 48 MHz clock, the one being left.
  h.advance(Rcc::kSwitchCycles * kCycle48MHz);
  EXPECT_EQ(read32(rcc, CFGR), 0u);
  EXPECT_EQ(h.clock.cycle, kCycle8MHz);
  EXPECT_EQ(switches.size(), 2u);
}

TEST_F(RccTest, RunningSystemClockCannotBeSwitchedOff) {
  start_hsi48_and_wait();
  write32(rcc, CFGR, 3);
  // Longer than the four 8 MHz cycles, or 0.5 us, that the switch takes, so HSI48 is in use when
  // the next write tries to stop it.
  h.advance(microseconds(1));
  write32(rcc, CR2, read32(rcc, CR2) & ~HSI48ON);
  EXPECT_TRUE(read32(rcc, CR2) & HSI48RDY);
  EXPECT_TRUE(h.reported(Kind::GuestError, "HSI48ON cleared"));
  write32(rcc, CR, 0);  // HSI is no longer the system clock: it may stop
  EXPECT_EQ(read32(rcc, CR) & 3, 0u);
}

TEST_F(RccTest, SwitchAbove24MHzWithoutWaitStateIsReported) {
  unsigned latency = 0;
  rcc.set_flash_latency_source([&] { return latency; });
  start_hsi48_and_wait();
  write32(rcc, CFGR, 3);
  h.advance(microseconds(1));
  EXPECT_TRUE(h.reported(Kind::GuestError, "zero flash wait states"));
  EXPECT_EQ(h.clock.cycle, kCycle48MHz);
}

TEST_F(RccTest, ClockEnablesAndResetsGateThePeripherals) {
  std::vector<Gate> resets;
  rcc.on_peripheral_reset([&](Gate g) { resets.push_back(g); });
  EXPECT_FALSE(rcc.gate_on(Gate::Usart2));
  write32(rcc, APB1ENR, 1u << 17 | 1u << 28);
  write32(rcc, APB2ENR, 1u << 0 | 1u << 9);
  // The 0x14 repeats the bits AHBENR holds after reset, since a full-word write replaces them.
  write32(rcc, AHBENR, 0x14 | 1u << 0 | 1u << 17);
  for (Gate g : {Gate::Usart2, Gate::Pwr, Gate::Syscfg, Gate::Adc, Gate::Dma1, Gate::GpioA})
    EXPECT_TRUE(rcc.gate_on(g));
  EXPECT_FALSE(rcc.gate_on(Gate::Tim1));

  // The enable bit stays set throughout: the reset bit alone closes the gate, and clearing it
  // opens the gate again.
  write32(rcc, APB1RSTR, 1u << 17);
  EXPECT_FALSE(rcc.gate_on(Gate::Usart2));
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0], Gate::Usart2);
  write32(rcc, APB1RSTR, 0);
  EXPECT_TRUE(rcc.gate_on(Gate::Usart2));
}

TEST_F(RccTest, ReadyInterruptFlagsAndClear) {
  // Enabled before the oscillator starts, because the flag is raised only if its enable is set at
  // the moment of becoming ready.
  write32(rcc, CIR, 1u << 14);  // HSI48RDYIE
  start_hsi48_and_wait();
  EXPECT_EQ(read32(rcc, CIR) & 0x7f, 1u << 6);
  EXPECT_TRUE(h.irq.level(Rcc::kIrq));
  // The enable is written again along with the clear, as this write would otherwise turn it off.
  write32(rcc, CIR, 1u << 14 | 1u << 22);  // HSI48RDYC
  EXPECT_EQ(read32(rcc, CIR), 1u << 14);
  EXPECT_FALSE(h.irq.level(Rcc::kIrq));
}

TEST_F(RccTest, ByteAccessAndUnmodelledBits) {
  rcc.write(CR2 + 2, 1, 1);  // HSI48ON through its own byte
  h.advance(Rcc::kHsi48Startup);
  std::uint32_t v = 0;
  rcc.read(CR2 + 2, 1, v);
  // Bits 16 and 17 seen through their own byte: HSI48ON gives 1 and HSI48RDY gives 2.
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(h.count(Kind::Unmodelled), 0u);
  write32(rcc, CR, read32(rcc, CR) | 1u << 24);  // PLLON
  EXPECT_TRUE(h.reported(Kind::Unmodelled, "CR bits 0x01000000"));
  write32(rcc, 0x40, 0);
  EXPECT_TRUE(h.reported(Kind::Unmodelled, "offset 0x00000040"));
  write32(rcc, CSR, 1u << 24);  // RMVF
  EXPECT_EQ(read32(rcc, CSR), 0u);
}

}  // namespace
}  // namespace sim
