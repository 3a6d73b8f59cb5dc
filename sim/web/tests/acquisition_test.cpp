#include "web/acquisition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numbers>

namespace sim::web {
namespace {

constexpr Time kPeriod = 3360;  // 10 us carrier

// A 100 kHz PWM whose duty follows a sine of `hz`, through the board's analog model,
// with the scope's history beside it and the model's own samples at 1 MHz.
struct Rig {
  observe::AnalogChannel analog;
  ChannelHistory history{20'000, milliseconds(50)};
  std::map<std::uint64_t, double> samples;  // index at 1 MHz -> volts

  explicit Rig(double hz, Time until) {
    analog.add_block_sink([this](const observe::Block& b) { history.add(b); });
    analog.add_sampler(1'000'000, [this](const observe::Sample& s) { samples[s.index] = s.volts; });
    for (Time start = 0; start + kPeriod <= until; start += kPeriod) {
      const double duty = 0.5 + 0.4 * std::sin(2 * std::numbers::pi * hz * to_seconds(start));
      analog.edge(start, true);
      analog.edge(start + static_cast<Time>(duty * kPeriod), false);
    }
    analog.advance(until);
  }
};

TEST(ChannelHistory, GivesTheFilterOutputAnywhereAsTheModelDoes) {
  Rig rig(1000, milliseconds(20));
  int compared = 0;
  for (const auto& [index, volts] : rig.samples) {
    const Time t = index * 336;
    if (t < rig.history.first() || t >= rig.history.last()) continue;
    ASSERT_NEAR(rig.history.at(t), volts, 2e-4) << "at " << index << " us";
    ++compared;
  }
  EXPECT_GT(compared, 19'000);
}

TEST(ChannelHistory, ColumnsHoldEveryValueWithin) {
  Rig rig(1000, milliseconds(20));
  std::vector<float> low, high;
  const Time start = milliseconds(5), span = milliseconds(2);
  rig.history.columns(start, span, 100, low, high);
  for (std::size_t c = 0; c < 100; ++c)
    for (int k = 0; k < 10; ++k) {
      const Time t = start + span * c / 100 + span / 1000 * static_cast<Time>(k);
      EXPECT_LE(low[c], rig.history.at(t) + 1e-5);
      EXPECT_GE(high[c], rig.history.at(t) - 1e-5);
    }
  // Beyond what is kept there is nothing to draw.
  rig.history.columns(milliseconds(19), milliseconds(2), 10, low, high);
  EXPECT_TRUE(std::isnan(low.back()));
}

TEST(ChannelHistory, ColumnsAreTheLeastAndGreatestOutputWithin) {
  // Long enough that the front of the 50 ms history has been dropped many times over.
  Rig rig(300, milliseconds(130));
  const Time start = rig.history.first() + microseconds(7), span = milliseconds(45);
  for (const std::size_t n : {1u, 7u, 50u, 500u}) {
    SCOPED_TRACE(n);
    std::vector<float> low, high;
    rig.history.columns(start, span, n, low, high);
    for (std::size_t c = 0; c < n; ++c) {
      // Between block starts the output runs monotonically towards the block's input, so
      // the extremes are at the column's ends or at block starts within it.
      const Time a = start + span * c / n, b = start + span * (c + 1) / n;
      double lo = std::min(rig.history.at(a), rig.history.at(b)), hi = std::max(rig.history.at(a), rig.history.at(b));
      for (Time t = (a / kPeriod + 1) * kPeriod; t < b; t += kPeriod) {
        lo = std::min(lo, rig.history.at(t));
        hi = std::max(hi, rig.history.at(t));
      }
      ASSERT_NEAR(low[c], lo, 1e-6) << "column " << c;
      ASSERT_NEAR(high[c], hi, 1e-6) << "column " << c;
    }
  }
}

TEST(Capture, TriggersOnTheChosenLevelAndSlope) {
  Rig ch1(1000, milliseconds(20)), ch2(1000, milliseconds(20));
  for (const Slope slope : {Slope::Rising, Slope::Falling}) {
    ScopeSettings s;
    s.seconds_per_div = 100e-6;
    s.trigger_volts = 1.9;
    s.slope = slope;
    s.mode = TriggerMode::Normal;
    const auto trace = capture(ch1.history, ch2.history, s);
    ASSERT_TRUE(trace);
    ASSERT_TRUE(trace->triggered);
    EXPECT_EQ(trace->start + trace->span / 2, trace->trigger);
    EXPECT_NEAR(ch1.history.at(trace->trigger), 1.9, 0.002);
    const double before = ch1.history.at(trace->trigger - microseconds(20));
    const double after = ch1.history.at(trace->trigger + microseconds(20));
    EXPECT_EQ(after > before, slope == Slope::Rising);
    EXPECT_LE(trace->start + trace->span, ch1.history.last());
  }
}

TEST(Capture, WithoutATriggerOnlyAutoDraws) {
  Rig ch1(1000, milliseconds(20)), ch2(1000, milliseconds(20));
  ScopeSettings s;
  s.seconds_per_div = 100e-6;
  s.trigger_volts = 4.0;  // above anything the output reaches
  s.mode = TriggerMode::Normal;
  EXPECT_FALSE(capture(ch1.history, ch2.history, s));
  s.mode = TriggerMode::Auto;
  const auto trace = capture(ch1.history, ch2.history, s);
  ASSERT_TRUE(trace);
  EXPECT_FALSE(trace->triggered);
  EXPECT_EQ(trace->start + trace->span, ch1.history.last());
}

TEST(EdgeHistory, RawWindowStartsAtARisingEdgeAndMeasuresDuty) {
  EdgeHistory pins(milliseconds(1));
  for (Time start = 0; start < microseconds(200); start += kPeriod) {
    pins.edge(0, start, true);
    pins.edge(0, start + kPeriod / 4, false);
  }
  pins.advance(microseconds(200));
  const RawPins raw = pins.window(microseconds(50), kPeriod);
  EXPECT_EQ(raw.start % kPeriod, 0u);
  EXPECT_LE(raw.start + raw.span, microseconds(200));
  EXPECT_TRUE(raw.initial[0]);
  ASSERT_TRUE(raw.duty[0]);
  EXPECT_DOUBLE_EQ(*raw.duty[0], 0.25);
  EXPECT_FALSE(raw.duty[1]);  // no carrier on channel 2
  EXPECT_EQ(raw.edges[0].size(), 9u);  // 5 periods: falls at 2.5, 12.5 .. 42.5 us, rises at 10 .. 40 us
}

}  // namespace
}  // namespace sim::web
