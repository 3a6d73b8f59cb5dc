/*
 * Drives the ADC model through its registers and checks flags, data, timing and reported guest
 * errors. Simulated time moves only when a test advances the harness, so a deadline can be probed
 * one time unit before it and exactly on it. Most tests start from ready_on_channel4(), which runs
 * the calibrate, wait, enable order that the model insists on.
 */
#include "peripherals/adc/adc.h"

#include <gtest/gtest.h>

#include "testing/model_harness.h"

namespace sim {
namespace {

using testing::read32;
using testing::write32;
using Kind = Diagnostic::Kind;

// Byte offsets as a guest would use them, unlike the same names in the model, which are table
// positions there.
constexpr std::uint32_t ISR = 0x00, IER = 0x04, CR = 0x08, CFGR1 = 0x0c, CFGR2 = 0x10, SMPR = 0x14;
constexpr std::uint32_t TR = 0x20, CHSELR = 0x28, DR = 0x40, CCR = 0x308;
constexpr std::uint32_t ADRDY = 1u << 0, EOSMP = 1u << 1, EOC = 1u << 2, EOSEQ = 1u << 3, OVR = 1u << 4;
constexpr std::uint32_t ADEN = 1u << 0, ADDIS = 1u << 1, ADSTART = 1u << 2, ADCAL = 1u << 31;
constexpr std::uint32_t OVRMOD = 1u << 12;

// The harness is declared before the ADC because the ADC is built from its context and must be
// destroyed first.
struct AdcTest : ::testing::Test {
  testing::ModelHarness h;
  Adc adc{h.context};

  // Waits 83 + 4 = 87 cycles, so the ADEN that follows falls exactly at the end of the guard time
  // and is accepted.
  void calibrate() {
    write32(adc, CR, ADCAL);
    h.advance(Adc::kCalibrationCycles * kCycle14MHz + Adc::kCalibrationToEnableCycles * kCycle14MHz);
  }
  // Leaves ADRDY set in ISR, which is why later checks mask the flags they care about.
  void enable() {
    write32(adc, CR, ADEN);
    h.advance(Adc::kEnableCycles * kCycle14MHz);
  }
  // Calibrated, enabled, channel 4 selected with SMP=000, 12-bit right-aligned.
  void ready_on_channel4(std::uint16_t code) {
    calibrate();
    enable();
    write32(adc, CHSELR, 1u << 4);
    adc.set_input_code(4, code);
  }
};

// TR is checked apart because its reset value is not zero.
TEST_F(AdcTest, ResetValues) {
  for (std::uint32_t offset : {ISR, IER, CR, CFGR1, CFGR2, SMPR, CHSELR, DR, CCR})
    EXPECT_EQ(read32(adc, offset), 0u) << offset;
  EXPECT_EQ(read32(adc, TR), 0x0fff'0000u);
}

TEST_F(AdcTest, CalibrationTakesItsCyclesAndLeavesTheFactorInDr) {
  write32(adc, CR, ADCAL);
  const Time end = h.clock.now + Adc::kCalibrationCycles * kCycle14MHz;
  // One unit before the end ADCAL must still be set; at the end it clears and DR holds the factor.
  h.advance_to(end - 1);
  EXPECT_EQ(read32(adc, CR), ADCAL);
  h.advance_to(end);
  EXPECT_EQ(read32(adc, CR), 0u);
  EXPECT_EQ(read32(adc, DR), Adc::kCalibrationFactor);
}

TEST_F(AdcTest, EnableTooSoonAfterCalibrationIsRefused) {
  write32(adc, CR, ADCAL);
  // Stops one cycle after calibration ends, inside the four-cycle guard. Three more cycles reach
  // its edge, where the same write must succeed.
  h.advance(Adc::kCalibrationCycles * kCycle14MHz + kCycle14MHz);
  write32(adc, CR, ADEN);
  EXPECT_EQ(read32(adc, CR), 0u);
  EXPECT_TRUE(h.reported(Kind::GuestError, "within 4 ADC clock cycles"));
  h.advance(3 * kCycle14MHz);
  write32(adc, CR, ADEN);
  EXPECT_EQ(read32(adc, CR), ADEN);
  h.advance(Adc::kEnableCycles * kCycle14MHz - 1);
  EXPECT_FALSE(read32(adc, ISR) & ADRDY);
  h.advance(1);
  EXPECT_TRUE(read32(adc, ISR) & ADRDY);
}

TEST_F(AdcTest, ConversionTakesOneMicrosecondAtFourteenMegahertz) {
  ready_on_channel4(2345);
  const Time start = h.clock.now;
  // ADEN is written again only to keep the value natural; since it already reads 1, the model sees
  // ADSTART as the sole request.
  write32(adc, CR, ADEN | ADSTART);
  EXPECT_EQ(read32(adc, CR), ADEN | ADSTART);
  h.advance_to(start + 3 * kCycle14MHz / 2);  // 1.5 cycles of sampling
  EXPECT_EQ(read32(adc, ISR) & (EOSMP | EOC), EOSMP);
  h.advance_to(start + microseconds(1) - 1);  // 1.5 + 12.5 cycles = 1 us
  EXPECT_FALSE(read32(adc, ISR) & EOC);
  h.advance_to(start + microseconds(1));
  EXPECT_EQ(read32(adc, ISR) & (EOC | EOSEQ), EOC | EOSEQ);
  EXPECT_EQ(read32(adc, CR), ADEN);  // single conversion: ADSTART clears itself
  h.clock.read_side_effect = false;
  EXPECT_EQ(read32(adc, DR), 2345u);
  EXPECT_TRUE(h.clock.read_side_effect);  // a read with an effect, for the core's polling loops
  h.clock.read_side_effect = false;
  EXPECT_FALSE(read32(adc, ISR) & EOC);  // reading DR acknowledged it
  EXPECT_EQ(read32(adc, DR), 2345u);
  EXPECT_FALSE(h.clock.read_side_effect);  // nothing left to acknowledge
}

TEST_F(AdcTest, ReadModifyWriteOfCrRequestsOnlyTheNewBits) {
  ready_on_channel4(99);
  // Covers a guest that ORs one bit into CR. The bits read back as 1 must neither restart a
  // running conversion nor cause an error.
  write32(adc, CR, read32(adc, CR) | ADSTART);
  EXPECT_EQ(read32(adc, CR), ADEN | ADSTART);
  write32(adc, CR, read32(adc, CR) | ADSTART);  // still converting: nothing new
  h.advance(microseconds(1));
  EXPECT_EQ(read32(adc, DR), 99u);
  write32(adc, CR, ADCAL);  // refused while enabled
  EXPECT_EQ(read32(adc, CR), ADEN);
  // ADDIS clears ADEN, so the next ADCAL is allowed. Repeating it while it reads 1 is dropped,
  // leaving the ADCAL refused earlier as the only guest error.
  write32(adc, CR, read32(adc, CR) | ADDIS);
  write32(adc, CR, ADCAL);
  write32(adc, CR, read32(adc, CR) | ADCAL);  // the same request again while calibrating
  EXPECT_EQ(read32(adc, CR), ADCAL);
  EXPECT_EQ(h.count(Kind::GuestError), 1u);
}

TEST_F(AdcTest, ConversionTimePerSamplingTime) {
  // Sampling time + 12.5 cycles, in ADC cycles for SMP = 0..7.
  const double cycles[] = {14, 20, 26, 41, 54, 68, 84, 252};
  ready_on_channel4(100);
  for (unsigned smp = 0; smp < 8; ++smp) {
    SCOPED_TRACE(smp);
    write32(adc, SMPR, smp);
    const Time start = h.clock.now;
    // The table holds sums: for SMP 0 it is 1.5 + 12.5 = 14 cycles, for SMP 7 it is 239.5 + 12.5 =
    // 252.
    const Time end = start + static_cast<Time>(cycles[smp] * kCycle14MHz);
    write32(adc, CR, ADEN | ADSTART);
    h.advance_to(end - 1);
    EXPECT_FALSE(read32(adc, ISR) & EOC);
    h.advance_to(end);
    EXPECT_TRUE(read32(adc, ISR) & EOC);
    (void)read32(adc, DR);
  }
}

// Two conversions run with no read of DR between them, 1000 first and then 3000. Without OVRMOD
// the first value survives, with it the second replaces it; OVR rises in both cases.
TEST_F(AdcTest, OverrunKeepsOrOverwritesTheData) {
  const struct {
    std::uint32_t ovrmod, expected;
  } cases[] = {{0, 1000}, {OVRMOD, 3000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ovrmod);
    ready_on_channel4(1000);
    write32(adc, CFGR1, c.ovrmod);
    write32(adc, CR, ADEN | ADSTART);
    h.advance(microseconds(1));
    adc.set_input_code(4, 3000);
    write32(adc, CR, ADEN | ADSTART);
    h.advance(microseconds(1));
    EXPECT_EQ(read32(adc, ISR) & (EOC | OVR), EOC | OVR);
    EXPECT_EQ(read32(adc, DR), c.expected);
    write32(adc, ISR, OVR);
    EXPECT_FALSE(read32(adc, ISR) & OVR);
    // Turning the ADC off is needed for the next pass, whose calibration would be refused while
    // ADEN is set.
    write32(adc, CR, ADDIS);
    EXPECT_EQ(read32(adc, CR), 0u);
  }
}

// The input 0xabc has different digits, so a wrong shift shows up. Writing CFGR1 between passes is
// allowed because ADSTART has cleared itself by then.
TEST_F(AdcTest, ResolutionAndAlignment) {
  const struct {
    std::uint32_t cfgr1, expected;
  } cases[] = {
      {0 << 3, 0xabc},          {0 << 3 | 1u << 5, 0xabc0},  // 12 bits
      {1u << 3, 0x2af},         {1u << 3 | 1u << 5, 0xabc0},  // 10 bits
      {2u << 3, 0xab},          {2u << 3 | 1u << 5, 0xab00},  // 8 bits
      {3u << 3, 0x2a},          {3u << 3 | 1u << 5, 0xa8},    // 6 bits, left-aligned in a byte
  };
  ready_on_channel4(0xabc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfgr1);
    write32(adc, CFGR1, c.cfgr1);
    write32(adc, CR, ADEN | ADSTART);
    // Two microseconds are enough for each resolution, the slowest needing 14 cycles, or one
    // microsecond.
    h.advance(microseconds(2));
    EXPECT_EQ(read32(adc, DR), c.expected);
  }
}

// Channels 1 and 4 hold 100 and 400, so the value read tells which one was converted. Each takes a
// microsecond, and DR is read after each to avoid an overrun.
TEST_F(AdcTest, SequenceFollowsScanDirection) {
  ready_on_channel4(400);
  adc.set_input_code(1, 100);
  write32(adc, CHSELR, 1u << 1 | 1u << 4);
  for (std::uint32_t scandir : {0u, 1u << 2}) {
    SCOPED_TRACE(scandir);
    write32(adc, CFGR1, scandir);
    write32(adc, CR, ADEN | ADSTART);
    h.advance(microseconds(1));
    EXPECT_EQ(read32(adc, ISR) & EOSEQ, 0u);
    EXPECT_EQ(read32(adc, DR), scandir ? 400u : 100u);
    h.advance(microseconds(1));
    EXPECT_TRUE(read32(adc, ISR) & EOSEQ);
    EXPECT_EQ(read32(adc, DR), scandir ? 100u : 400u);
    // Reading DR clears only EOC; EOSEQ has to be cleared by hand, or the next pass would find it
    // set after its first channel.
    write32(adc, ISR, EOSEQ | EOSMP);
  }
}

// The line follows EOC while it is enabled in IER, so reading DR is enough to lower it.
TEST_F(AdcTest, EndOfConversionInterrupt) {
  ready_on_channel4(7);
  write32(adc, IER, EOC);
  write32(adc, CR, ADEN | ADSTART);
  h.advance(microseconds(1));
  EXPECT_TRUE(h.irq.level(Adc::kIrq));
  (void)read32(adc, DR);
  EXPECT_FALSE(h.irq.level(Adc::kIrq));
}

// The clock stops after the ADC is ready, so ADSTART is accepted but sampling never gets an end
// time.
TEST_F(AdcTest, NoConversionWithoutTheAdcClock) {
  ready_on_channel4(7);
  h.clocks.hsi14 = false;
  write32(adc, CR, ADEN | ADSTART);
  h.advance(milliseconds(1));
  EXPECT_FALSE(read32(adc, ISR) & EOC);
  EXPECT_TRUE(h.reported(Kind::GuestError, "without an ADC clock"));
}

TEST_F(AdcTest, ConfigurationWritesRefusedWhileConverting) {
  ready_on_channel4(7);
  write32(adc, CR, ADEN | ADSTART);
  write32(adc, CHSELR, 1);
  EXPECT_EQ(read32(adc, CHSELR), 1u << 4);
  EXPECT_TRUE(h.reported(Kind::GuestError, "CHSELR written while a conversion"));
  // CFGR2 is refused because ADEN is set, a wider lock than the one on CHSELR.
  write32(adc, CFGR2, 1u << 30);
  EXPECT_EQ(read32(adc, CFGR2), 0u);
}

// The first half shows that a write with the gate off is lost, not delayed. The second reads TR,
// whose reset value is not zero, so that a 0 can only come from the gate.
TEST_F(AdcTest, ClockGateOffLosesAccesses) {
  h.clocks.set_all_gates(false);
  write32(adc, CHSELR, 1u << 4);
  h.clocks.set_all_gates(true);
  EXPECT_EQ(read32(adc, CHSELR), 0u);
  h.clocks.set_all_gates(false);
  EXPECT_EQ(read32(adc, TR), 0u);
  EXPECT_TRUE(h.reported(Kind::GuestError, "peripheral clock off"));
}

}  // namespace
}  // namespace sim
