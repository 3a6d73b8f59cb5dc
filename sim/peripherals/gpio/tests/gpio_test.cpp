/*
 * Exercises the GPIO model through its registers, comparing what reads return and which pin edges
 * an observer receives. The harness clock is moved by assigning its current time, so expected edge
 * times are exact. Square plays a peripheral driving a pin, and Log collects what a flush
 * delivers. The edge tests watch the pin first, then move the clock and change a register or
 * level, and last flush up to a time and check the log.
 */
#include "peripherals/gpio/gpio.h"

#include <gtest/gtest.h>

#include <array>

#include "testing/model_harness.h"

namespace sim {
namespace {

// A square wave: high on odd multiples of `half`, low on even ones.
class Square final : public PinDriver {
 public:
  explicit Square(Time half) : half_(half) {}
  bool level_at(Time t) override { return (t / half_) % 2 == 1; }
  void edges_between(Time from, Time to, const std::function<void(Time, bool)>& edge) override {
    EXPECT_GE(from, last_to_) << "windows must not go back";
    last_to_ = to;
    // The window excludes from and includes to: with half 100, from 100 and to 300 it yields 200
    // and 300. An edge on the boundary of two adjoining windows is thus given once.
    for (Time t = (from / half_ + 1) * half_; t <= to; t += half_) edge(t, level_at(t));
  }

 private:
  Time half_;
  Time last_to_ = 0;
};

class Log final : public PinObserver {
 public:
  void on_edge(const PinEdge& e) override { edges.push_back(e); }
  std::vector<PinEdge> edges;
};

constexpr std::uint32_t MODER = 0x00, OTYPER = 0x04, OSPEEDR = 0x08, PUPDR = 0x0C, IDR = 0x10,
                        ODR = 0x14, BSRR = 0x18, LCKR = 0x1C, AFRL = 0x20, BRR = 0x28;

class GpioTest : public ::testing::Test {
 protected:
  std::uint32_t rd(std::uint32_t off, unsigned size = 4) {
    std::uint32_t v = 0;
    gpio.read(off, size, v);
    return v;
  }
  void wr(std::uint32_t off, std::uint32_t v, unsigned size = 4) { gpio.write(off, size, v); }
  // Rewrites only the pin's two-bit field; for pin 5 and mode 1 it clears bits 11:10 and then sets
  // bit 10.
  void mode(int pin, unsigned m) { wr(MODER, (rd(MODER) & ~(3u << 2 * pin)) | (m << 2 * pin)); }

  testing::ModelHarness h;
  Clock& clock = h.clock;
  testing::TestClocks& clocks = h.clocks;
  Diagnostics& diag = h.diagnostics;
  Gpio gpio{h.context};
};

TEST_F(GpioTest, ResetValuesKeepTheDebugPins) {
  // Pins 13 and 14 start in mode 2: bits 27:26 and 29:28 both hold binary 10.
  EXPECT_EQ(rd(MODER), 0x2800'0000u);
  EXPECT_EQ(rd(OSPEEDR), 0x0C00'0000u);
  EXPECT_EQ(rd(PUPDR), 0x2400'0000u);
  for (std::uint32_t r : {OTYPER, ODR, LCKR, AFRL, 0x24u}) EXPECT_EQ(rd(r), 0u) << r;
  EXPECT_EQ(rd(IDR) & (1u << 13), 1u << 13);  // PA13 pulled up (in AF mode, undriven)
}

TEST_F(GpioTest, SetResetRegisters) {
  wr(BSRR, 0x0000'0012);
  EXPECT_EQ(rd(ODR), 0x12u);
  wr(BSRR, 0x0002'0001);  // set 0, reset 1
  EXPECT_EQ(rd(ODR), 0x11u);
  wr(BSRR, 0x0010'0010);  // both on pin 4: set wins
  EXPECT_EQ(rd(ODR), 0x11u);
  wr(BRR, 0x1);
  EXPECT_EQ(rd(ODR), 0x10u);
  EXPECT_EQ(rd(BSRR), 0u);
  // Offset 2 moves the value into bits 31:16, so 0x10 becomes bit 20 and resets pin 4.
  wr(BSRR + 2, 0x10, 2);  // half-word write to the reset half
  EXPECT_EQ(rd(ODR), 0u);
}

// Each row configures pin 4 and states the level IDR must show. Push-pull high beats an external
// low, open-drain high leaves the level to the outside or the pull, open-drain low beats an
// external high, and mode 3 reads 0 even with a pull-up and an external high.
TEST_F(GpioTest, InputLevels) {
  struct Case {
    unsigned mode, pull;
    bool otype_od, odr;
    int external;  // -1: floating
    bool idr;
  } const cases[] = {
      {0, 0, false, false, -1, false}, {0, 1, false, false, -1, true},
      {0, 2, false, false, -1, false}, {0, 1, false, false, 0, false},
      {0, 0, false, false, 1, true},   {1, 0, false, true, 0, true},
      {1, 0, true, true, 0, false},    {1, 1, true, true, -1, true},
      {1, 0, true, false, 1, false},   {3, 1, false, false, 1, false},
  };
  for (const Case& c : cases) {
    // A new port for each row, so that an external level set by one row cannot carry into a
    // floating one.
    Gpio g(h.context);
    auto w = [&](std::uint32_t off, std::uint32_t v) { g.write(off, 4, v); };
    w(MODER, c.mode << 8);
    w(PUPDR, c.pull << 8);
    w(OTYPER, c.otype_od ? 1u << 4 : 0);
    w(ODR, c.odr ? 1u << 4 : 0);
    if (c.external >= 0) g.set_input_level(4, c.external == 1);
    std::uint32_t idr = 0;
    g.read(IDR, 4, idr);
    EXPECT_EQ(((idr >> 4) & 1u) == 1u, c.idr) << c.mode << c.pull << c.otype_od << c.odr << c.external;
  }
}

// A floating input follows its pull as it changes, and a watched pin shows each change as
// an edge at the time of the write; a pull under an external level changes nothing.
TEST_F(GpioTest, PullSettingsDecideAFloatingInputAndItsEdges) {
  Log log;
  gpio.watch(4);
  mode(4, 0);
  h.clock.now = 100;
  wr(PUPDR, 1u << 8);  // pull-up
  EXPECT_TRUE(rd(IDR) & (1u << 4));
  h.clock.now = 200;
  wr(PUPDR, 2u << 8);  // pull-down
  EXPECT_FALSE(rd(IDR) & (1u << 4));
  h.clock.now = 300;
  gpio.set_input_level(4, true);
  h.clock.now = 400;
  wr(PUPDR, 0);  // no pull: the external level stays
  EXPECT_TRUE(rd(IDR) & (1u << 4));
  gpio.flush_edges(500, log);
  ASSERT_EQ(log.edges.size(), 3u);
  EXPECT_EQ(log.edges[0].time, 100u);
  EXPECT_TRUE(log.edges[0].level);
  EXPECT_EQ(log.edges[1].time, 200u);
  EXPECT_FALSE(log.edges[1].level);
  EXPECT_EQ(log.edges[2].time, 300u);
  EXPECT_TRUE(log.edges[2].level);
}

// The key is bit 16 written as 1, 0, 1 with the same pin mask, here 0x20 for pin 5. Pin 6 is
// outside the mask and still accepts a new mode.
TEST_F(GpioTest, LockSequenceFreezesTheConfiguration) {
  mode(5, 1);
  wr(LCKR, 0x1'0020);
  wr(LCKR, 0x0'0020);
  wr(LCKR, 0x1'0020);
  EXPECT_EQ(rd(LCKR), 0x1'0020u);
  mode(5, 0);
  mode(6, 1);
  EXPECT_EQ((rd(MODER) >> 10) & 3u, 1u);  // locked
  EXPECT_EQ((rd(MODER) >> 12) & 3u, 1u);  // not locked
  wr(LCKR, 0);
  EXPECT_EQ(rd(LCKR), 0x1'0020u);  // until reset
}

TEST_F(GpioTest, AWrongLockSequenceLocksNothing) {
  wr(LCKR, 0x1'0020);
  // Bit 16 is set again where the sequence needs it clear, so the lock does not take and pin 5
  // stays configurable.
  wr(LCKR, 0x1'0020);
  wr(LCKR, 0x0'0020);
  EXPECT_EQ(rd(LCKR) & 0x1'0000u, 0u);
  mode(5, 1);
  EXPECT_EQ((rd(MODER) >> 10) & 3u, 1u);
}

TEST_F(GpioTest, AlternateFunctionRoutesTheDriver) {
  Square wave(100);
  gpio.attach_alternate(6, 1, wave);
  mode(6, 2);
  EXPECT_FALSE(gpio.level_at(6, 50));  // AF0 selected: not this driver
  // AFRL has four bits per pin, so pin 6 uses bits 27:24; the value 1 matches the number the
  // driver was attached under.
  wr(AFRL, 1u << 24);
  EXPECT_TRUE(gpio.level_at(6, 150));
  // Cleared first, so that the check below proves the IDR read set it.
  clock.time_dependent_read = false;
  clock.now = 150;
  EXPECT_EQ(rd(IDR) & (1u << 6), 1u << 6);
  EXPECT_TRUE(clock.time_dependent_read);
}

TEST_F(GpioTest, EdgesOfWatchedPinsInTimeOrderWithModeChanges) {
  Square a(100), b(150);
  gpio.attach_alternate(6, 1, a);
  gpio.attach_alternate(7, 4, b);
  wr(AFRL, (1u << 24) | (4u << 28));
  gpio.watch(6);
  gpio.watch(7);
  mode(6, 2);
  mode(7, 2);
  clock.now = 350;
  mode(6, 1);  // output, ODR 0: a mode change is an edge too (PA6 was high at 350)
  clock.now = 500;
  Log log;
  gpio.flush_edges(500, log);
  // Pin 6 toggles every 100 and pin 7 every 150. Both change at 300, where pin 6 comes first. The
  // wave's edge at 400 is absent because pin 6 left alternate mode at 350.
  const std::vector<std::tuple<Time, int, bool>> want = {
      {100, 6, true}, {150, 7, true}, {200, 6, false}, {300, 6, true},
      {300, 7, false}, {350, 6, false}, {450, 7, true}};
  ASSERT_EQ(log.edges.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(log.edges[i].time, std::get<0>(want[i])) << i;
    EXPECT_EQ(log.edges[i].pin, std::get<1>(want[i])) << i;
    EXPECT_EQ(log.edges[i].level, std::get<2>(want[i])) << i;
  }
  // The next flush continues where this one stopped.
  clock.now = 700;
  Log more;
  gpio.flush_edges(700, more);
  ASSERT_EQ(more.edges.size(), 1u);
  EXPECT_EQ(more.edges[0].time, 600u);
  EXPECT_EQ(more.edges[0].pin, 7);
}

TEST_F(GpioTest, ClockGateOffIgnoresWritesAndReadsZero) {
  clocks.set_all_gates(false);
  wr(ODR, 0xFF);
  // MODER resets to a non-zero value, so 0 here comes from the closed gate. The ODR read after
  // reopening shows the write was dropped, not postponed.
  EXPECT_EQ(rd(MODER), 0u);
  clocks.set_all_gates(true);
  EXPECT_EQ(rd(ODR), 0u);
}

TEST_F(GpioTest, ByteAndHalfWordAccess) {
  wr(ODR + 1, 0xAB, 1);
  EXPECT_EQ(rd(ODR), 0xAB00u);
  EXPECT_EQ(rd(MODER + 2, 2), 0x2800u);
}

}  // namespace
}  // namespace sim
