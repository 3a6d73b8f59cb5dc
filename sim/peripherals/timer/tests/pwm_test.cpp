/*
 * Checks the PWM pin of a TIM3 carrier in two ways. The CarrierTest cases start it with a period
 * of 480 clocks, write compare values and hold the edges against times worked out by hand.
 * CarrierAgainstClock sends random register writes both to the timer and to PwmStepped, which
 * counts clock by clock, and expects the same edges. In both, edges reach an observer through
 * flush_edges, after time has been advanced to the end of the flushed stretch.
 */
#include <gtest/gtest.h>

#include <random>

#include "testing/stream_rig.h"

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
  // Edges at exactly t are included, so a window that ends on a period boundary also shows the
  // rise there.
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
  // Measuring starts one period after the new value is latched at t0 + kPeriod and covers four
  // whole periods. With CCR1 = 240 that gives 4 * 5 us = 20 us high.
  Time since = t0 + 2 * kPeriod;
  const Time from = t0 + 2 * kPeriod, to = t0 + 6 * kPeriod;
  // Level at `from`: replay the edges before it.
  for (const PinEdge& e : edges)
    if (e.time <= from) level = e.level;
  for (const PinEdge& e : edges) {
    // An edge at `from` is already in the starting level; one at `to` closes the last stretch.
    if (e.time <= from || e.time > to) continue;
    if (level) high += e.time - since;
    level = e.level;
    since = e.time;
  }
  // A pin that is still high has no closing edge: with CCR1 = 480 it rises once at t0 + kPeriod,
  // and this line supplies all four periods.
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
  // Counts the time the output was enabled, not the time it was high: the pin is low in the first
  // period, yet both periods count.
  EXPECT_DOUBLE_EQ(rig.tim3.output_on_seconds(rig.clock.now), to_seconds(2 * kPeriod));
  const auto edges = edges_until(rig.clock.now);
  ASSERT_FALSE(edges.empty());
  EXPECT_EQ(edges.back().time, t0 + 2 * kPeriod);
  EXPECT_FALSE(edges.back().level);
}

TEST_F(CarrierTest, PeripheralResetWhileWatchedEndsTheOutputThere) {
  const Time t0 = start();
  rig.wr(kTim3.base + reg::CCR1, 400);
  rig.advance_to(t0 + 3 * kPeriod + 100 * kClk);  // high, not yet flushed
  rig.tim3.reset();
  const Time t_reset = rig.clock.now;
  rig.advance(5 * kPeriod);
  const auto edges = edges_until(rig.clock.now);
  ASSERT_EQ(edges.size(), 6u);  // two whole pulses, then high until the reset
  // Without the reset this fall would come 300 clocks later, at compare value 400.
  EXPECT_EQ(edges[5].time, t_reset);
  EXPECT_FALSE(edges[5].level);
  for (std::size_t i = 1; i < edges.size(); ++i) EXPECT_LT(edges[i - 1].time, edges[i].time);
  EXPECT_EQ(rig.rd(kTim3.base + reg::CCR1), 0u);
}

TEST_F(CarrierTest, IdrOfADrivenPinIsATimeDependentRead) {
  start();
  rig.clock.time_dependent_read = false;
  rig.rd(Gpio::kBase + 0x10);
  EXPECT_TRUE(rig.clock.time_dependent_read);
}

}  // namespace
}  // namespace sim::testing

namespace sim::testing {
namespace {

// The carrier's pin against a model that steps every timer clock: PWM mode 1 with
// preloaded ARR and CCR1, random compare writes, output, counter and direction switching.
struct PwmStepped {
  // The _pre fields hold what was last written; arr, psc and ccr are the values in force and
  // change only in update(). pc counts clocks for the prescaler.
  std::uint32_t cnt = 0, psc = 0, psc_pre = 0, pc = 0, arr = 0xFFFF, arr_pre = 0xFFFF;
  std::uint32_t ccr = 0, ccr_pre = 0;
  bool cen = false, cc1e = false, down = false;
  // Counting down compares with <=, so ccr = 0 still gives one high count, at cnt 0, where
  // counting up gives none.
  bool level() const { return cc1e && (down ? cnt <= ccr : cnt < ccr); }
  void update() {
    arr = arr_pre;
    psc = psc_pre;
    ccr = ccr_pre;
  }
  void tick() {
    if (!cen || arr == 0) return;
    // With psc = 2, pc goes 1, 2, 3 and the counter moves on every third clock.
    if (++pc <= psc) return;
    pc = 0;
    if (down ? cnt == 0 : cnt >= arr) {
      // Latches before the reload, so a down count restarts from the new arr.
      update();
      cnt = down ? arr : 0;
    } else if (down) {
      --cnt;
    } else {
      ++cnt;
    }
  }
};

// Edges as they come, or runs of periods spelled out as the edges they stand for.
class PeriodLog final : public PinObserver {
 public:
  explicit PeriodLog(bool periods) : periods_(periods) {}
  void on_edge(const PinEdge& e) override { add(e); }
  bool takes_periods() const override { return periods_; }
  void on_periods(std::uint8_t pin, const PinPeriods& run) override {
    // Two periods of 480 clocks with 240 high become edges at clocks 0, 240, 480 and 720. A high
    // time of 0 or of the whole period adds no fall inside the period.
    for (std::uint64_t k = 0; k < run.count; ++k) {
      const Time t = run.start + k * run.period;
      add({t, pin, run.high > 0});
      if (run.high > 0 && run.high < run.period) add({t + run.high, pin, false});
    }
  }
  std::vector<PinEdge> edges;

 private:
  // Drops an edge that repeats the level, as each further period of an always-high run would; the
  // pin is taken as low at first.
  void add(const PinEdge& e) {
    const bool level = edges.empty() ? false : edges.back().level;
    if (e.level != level) edges.push_back(e);
  }
  bool periods_;
};

// (seed, whether the observer takes runs of periods)
class CarrierAgainstClock : public ::testing::TestWithParam<std::tuple<unsigned, bool>> {};

TEST_P(CarrierAgainstClock, RandomTrafficGivesTheSameEdges) {
  Rig rig;
  rig.route_carrier_pins();
  rig.gpio.watch(6);
  const std::uint32_t b = kTim3.base;
  PwmStepped ref;
  std::vector<PinEdge> want;
  PeriodLog got(std::get<1>(GetParam()));
  bool level = false;
  auto note = [&](Time t) {
    if (ref.level() != level) {
      level = ref.level();
      want.push_back({t, 6, level});
    }
  };
  rig.wr(b + reg::CCMR1, 0x68);  // PWM mode 1, CCR1 preloaded
  rig.wr(b + reg::CR1, 0x80);
  std::mt19937 rng(std::get<0>(GetParam()));
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  Time clocks = 0;
  for (int op = 0; op < 3000; ++op) {
    // One gap in five may reach 1999 clocks and can span several periods, which last at most 120 *
    // 3 = 360 clocks once a written ARR is latched. The rest stay under 80 and tend to place
    // writes inside a period.
    const std::uint32_t gap = pick(5) == 0 ? pick(2000) : pick(80);
    for (std::uint32_t i = 0; i < gap; ++i) {
      ref.tick();
      note((clocks + i + 1) * kClk);
    }
    clocks += gap;
    rig.advance_to(clocks * kClk);
    const Time now = clocks * kClk;
    switch (pick(8)) {
      case 0: case 1: case 2: {
        const std::uint32_t v = pick(120);
        rig.wr(b + reg::CCR1, v);
        ref.ccr_pre = v;
        break;
      }
      case 3: {
        // ARR is 20 to 119 and CCR1 0 to 119, so compare values above ARR, high all period, can
        // come up too.
        const std::uint32_t v = 20 + pick(100);
        rig.wr(b + reg::ARR, v);
        ref.arr_pre = v;
        break;
      }
      case 4:
        ref.cc1e = !ref.cc1e;
        rig.wr(b + reg::CCER, ref.cc1e ? 1 : 0);
        break;
      case 5:
        ref.cen = pick(4) != 0;
        if (pick(6) == 0) ref.down = !ref.down;
        rig.wr(b + reg::CR1, 0x80 | (ref.cen ? 1 : 0) | (ref.down ? 0x10 : 0));
        break;
      case 6:
        // A forced update latches the preloads and restarts both counter and prescaler, even with
        // the counter stopped.
        rig.wr(b + reg::EGR, 1);
        ref.pc = 0;
        ref.update();
        ref.cnt = ref.down ? ref.arr : 0;
        break;
      default: {
        const std::uint32_t v = pick(3);
        rig.wr(b + reg::PSC, v);
        ref.psc_pre = v;
        break;
      }
    }
    note(now);
    // Flushing at random moments can cut a run of periods midway, so what is carried from one
    // flush to the next is tested too.
    if (pick(10) == 0) rig.gpio.flush_edges(now, got);
  }
  rig.gpio.flush_edges(clocks * kClk, got);
  EXPECT_GT(want.size(), 1000u);
  ASSERT_EQ(got.edges.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got.edges[i], want[i]) << "edge " << i;
}

INSTANTIATE_TEST_SUITE_P(Seeds, CarrierAgainstClock,
                         ::testing::Combine(::testing::Values(11u, 12u, 13u), ::testing::Bool()));

}  // namespace
}  // namespace sim::testing
