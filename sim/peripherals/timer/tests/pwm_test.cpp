#include <gtest/gtest.h>

#include "stream_rig.h"

namespace sim::testing {
namespace {

constexpr Time kPeriod = 480 * kClk;  // 100 kHz carrier

class CarrierTest : public ::testing::Test {
 protected:
  CarrierTest() {
    rig.setup_carrier(kTim3);
    rig.route_carrier_pins();
    rig.gpio.watch(6);
  }
  // Carrier on at a period boundary; returns the start of the first period.
  Time start() {
    rig.carrier(kTim3, true);
    return rig.clock.now;
  }
  std::vector<PinEdge> edges_until(Time t) {
    rig.advance_to(t);
    EdgeLog log;
    rig.gpio.flush_edges(t, log);
    return log.edges;
  }
  Rig rig;
};

struct DutyCase {
  std::uint32_t ccr;
  Time high;  // per period
};

class CarrierDuty : public CarrierTest, public ::testing::WithParamInterface<DutyCase> {};

TEST_P(CarrierDuty, HighTimePerPeriodFollowsTheCompareValue) {
  const DutyCase c = GetParam();
  const Time t0 = start();
  rig.wr(kTim3.base + reg::CCR1, c.ccr);  // preloaded: from the second period on
  const auto edges = edges_until(t0 + 6 * kPeriod);
  Time high = 0;
  bool level = false;
  Time since = t0 + 2 * kPeriod;
  const Time from = t0 + 2 * kPeriod, to = t0 + 6 * kPeriod;
  // Level at `from`: replay the edges before it.
  for (const PinEdge& e : edges)
    if (e.time <= from) level = e.level;
  for (const PinEdge& e : edges) {
    if (e.time <= from || e.time > to) continue;
    if (level) high += e.time - since;
    level = e.level;
    since = e.time;
  }
  if (level) high += to - since;
  EXPECT_EQ(high, 4 * c.high) << "CCR1 " << c.ccr;
}

INSTANTIATE_TEST_SUITE_P(Values, CarrierDuty,
                         ::testing::Values(DutyCase{0, 0},                  // low all period
                                           DutyCase{240, microseconds(5)},  // 240 / 48 MHz
                                           DutyCase{1, kClk},
                                           DutyCase{479, 479 * kClk},
                                           DutyCase{480, kPeriod}));  // above ARR: always high

TEST_F(CarrierTest, FirstPeriodUsesTheValueLatchedBefore) {
  const Time t0 = start();
  rig.wr(kTim3.base + reg::CCR1, 240);
  const auto edges = edges_until(t0 + 3 * kPeriod);
  ASSERT_GE(edges.size(), 2u);
  EXPECT_EQ(edges[0].time, t0 + kPeriod);
  EXPECT_TRUE(edges[0].level);
  EXPECT_EQ(edges[1].time, t0 + kPeriod + 240 * kClk);
  EXPECT_FALSE(edges[1].level);
}

TEST_F(CarrierTest, CompareWrittenInMidPeriodTakesEffectAtTheNextPeriod) {
  const Time t0 = start();
  rig.wr(kTim3.base + reg::CCR1, 240);
  rig.advance_to(t0 + kPeriod + 100 * kClk);
  rig.wr(kTim3.base + reg::CCR1, 120);
  const auto edges = edges_until(t0 + 3 * kPeriod);
  const std::vector<PinEdge> want = {
      {t0 + kPeriod, 6, true},          {t0 + kPeriod + 240 * kClk, 6, false},
      {t0 + 2 * kPeriod, 6, true},      {t0 + 2 * kPeriod + 120 * kClk, 6, false},
      {t0 + 3 * kPeriod, 6, true}};
  EXPECT_EQ(edges, want);
}

TEST_F(CarrierTest, RunsAtOneHundredKilohertz) {
  const Time t0 = start();
  rig.wr(kTim3.base + reg::CCR1, 100);
  const auto edges = edges_until(t0 + 101 * kPeriod);
  std::vector<Time> rises;
  for (const PinEdge& e : edges)
    if (e.level) rises.push_back(e.time);
  ASSERT_EQ(rises.size(), 101u);  // the ends of the window included
  for (std::size_t i = 1; i < rises.size(); ++i) EXPECT_EQ(rises[i] - rises[i - 1], microseconds(10));
}

TEST_F(CarrierTest, OutputOffIsLowAndOnTimeIsCounted) {
  const Time t0 = start();
  rig.wr(kTim3.base + reg::CCR1, 480);
  rig.advance_to(t0 + 2 * kPeriod);
  EXPECT_TRUE(rig.gpio.level_at(6, rig.clock.now));
  rig.carrier(kTim3, false);
  EXPECT_FALSE(rig.gpio.level_at(6, rig.clock.now));
  rig.advance(milliseconds(1));
  EXPECT_FALSE(rig.gpio.level_at(6, rig.clock.now));
  EXPECT_DOUBLE_EQ(rig.tim3.output_on_seconds(rig.clock.now), to_seconds(2 * kPeriod));
  const auto edges = edges_until(rig.clock.now);
  ASSERT_FALSE(edges.empty());
  EXPECT_EQ(edges.back().time, t0 + 2 * kPeriod);
  EXPECT_FALSE(edges.back().level);
}

TEST_F(CarrierTest, IdrOfADrivenPinIsATimeDependentRead) {
  start();
  rig.clock.time_dependent_read = false;
  rig.rd(Gpio::kBase + 0x10);
  EXPECT_TRUE(rig.clock.time_dependent_read);
}

}  // namespace
}  // namespace sim::testing
