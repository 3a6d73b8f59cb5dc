// The outputs as a scope on PA6 and PA7 sees them: a 100 kHz carrier whose duty steps
// through the sine table one DMA write per sample period, at 187500 / Ticks hertz.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cmath>

#include "bench.h"

namespace sinuvo_system {
namespace {

class Signals : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (!bench_) return;
    b().attach_scope();  // from power-on, so "no edge" means the pin stayed low
  }

  // Records both pins for `window` of virtual time from now.
  void record(Time window) {
    b().start_recording();
    b().run_for(window);
    b().stop_recording();
  }

};

struct Tone {
  std::uint16_t code;  // trimmer position: 2.5 Hz a count
  unsigned hz;
  std::uint32_t ticks;
  double produced;
};
void PrintTo(const Tone& p, std::ostream* os) { *os << p.hz << " Hz"; }
class FrequencyTable : public Signals, public testing::WithParamInterface<Tone> {};

TEST_P(FrequencyTable, MeasuredOnPa6) {
  const Tone& p = GetParam();
  board().set_trimmer(p.code);
  b().boot();
  b().send("t");
  ASSERT_TRUE(b().expect_next(readout(1, p.hz)));
  ASSERT_EQ(board().stats().ticks[0], p.ticks);
  // Well inside one pass: the next retune comes with the next readout, 500 ms on.
  b().run_for(milliseconds(2));
  record(milliseconds(100));
  const DutyTrace t = duty_trace(b().scope.pin(1));
  ASSERT_TRUE(t.on_grid);
  EXPECT_GE(t.duty.size(), 9990u);  // 100 kHz: one period every 10 us
  const auto f = crossing_frequency(t);
  ASSERT_TRUE(f.has_value());
  EXPECT_NEAR(*f / p.produced, 1.0, 3e-4) << *f;
  EXPECT_NEAR(187500.0 / p.ticks, p.produced, 5e-4);
  expect_duty_follows_stream(b(), 1, t);
  EXPECT_TRUE(b().scope.pin(2).empty());  // channel 2 is off in trimmer mode
}

INSTANTIATE_TEST_SUITE_P(Hz, FrequencyTable,
                         testing::Values(Tone{60, 150, 1250, 150.000}, Tone{176, 440, 426, 440.141},
                                         Tone{400, 1000, 187, 1002.674}, Tone{800, 2000, 93, 2016.129},
                                         Tone{4000, 10000, 18, 10416.667}),
                         [](const auto& info) { return std::to_string(info.param.hz) + "Hz"; });

// 10 Hz exists only as the first five steps of the sweep, about 50 ms, half a cycle: its
// rate shows in the sample steps, each of 18750 clocks.
TEST_F(Signals, TenHertzAtTheStartOfTheSweep) {
  b().boot();
  const Time s_at = board().now();
  b().send("s");
  record(milliseconds(70));
  const auto r = b().restarts_of(1, s_at);
  ASSERT_GE(r.size(), 12u);
  const DutyTrace t = duty_trace(b().scope.pin(1));
  expect_duty_follows_stream(b(), 1, t);
  // Per step (between restarts of the same 18750 ticks): the sample changes. Equal
  // neighbours of the table (the plateau at the peak) show as a longer step, a whole
  // multiple of the shortest one.
  std::vector<std::vector<Time>> steps;
  Time shortest = kNever;
  for (std::size_t i = 0; i + 1 < r.size() && r[i + 1].ticks == 18750; ++i) {
    std::vector<Time> changes;
    for (std::size_t k = 1; k < t.duty.size(); ++k)
      if (t.start(k) > r[i].time && t.start(k) <= r[i + 1].time && t.duty[k] != t.duty[k - 1])
        changes.push_back(t.start(k));
    for (std::size_t j = 1; j < changes.size(); ++j) shortest = std::min(shortest, changes[j] - changes[j - 1]);
    steps.push_back(changes);
  }
  double samples = 0, span = 0;
  for (const auto& changes : steps)
    for (std::size_t j = 1; j < changes.size(); ++j) {
      samples += std::round(static_cast<double>(changes[j] - changes[j - 1]) / static_cast<double>(shortest));
      span += to_seconds(changes[j] - changes[j - 1]);
    }
  ASSERT_GT(samples, 80);
  EXPECT_NEAR(samples / span / 256, 10.0, 0.01);
  // Once the carrier went off with the sweep, nothing is left to see.
  b().run_for(milliseconds(5500));
  record(milliseconds(20));
  EXPECT_TRUE(b().scope.pin(1).empty());
  EXPECT_EQ(board().stats().ticks[0], 93u);
}

// A retune changes the rate at once and the stream goes on with the next sample: the duty
// sequence across the `+` neither skips nor repeats an entry of the table.
TEST_F(Signals, DutyFollowsTheTableAcrossARetune) {
  b().boot();
  b().send("r");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  b().start_recording();
  b().run_for(milliseconds(15));
  b().send("+");
  ASSERT_TRUE(b().expect_next(readout(1, 160), milliseconds(20)));
  b().run_for(milliseconds(15));
  b().send("-");
  ASSERT_TRUE(b().expect_next(readout(1, 150), milliseconds(20)));
  b().run_for(milliseconds(15));
  // An ignored key retunes to the same period: the period restarts, the stream goes on.
  b().send("x");
  ASSERT_TRUE(b().expect_next(readout(1, 150), milliseconds(20)));
  b().run_for(milliseconds(15));
  b().stop_recording();
  const DutyTrace t = duty_trace(b().scope.pin(1));
  expect_duty_follows_stream(b(), 1, t);
  // Over the 45 ms more than one table pass went by, so every entry appeared in order.
  std::vector<std::uint32_t> steps;
  for (const std::uint32_t d : t.duty)
    if (steps.empty() || steps.back() != d) steps.push_back(d);
  EXPECT_GT(steps.size(), 200u);
}

// Two-channel mode: each pin at its own rate; channel 2 at the beep's 440 Hz until it is
// first selected and retuned.
TEST_F(Signals, TwoChannelsAtSeparateFrequencies) {
  b().boot();
  b().send("d");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  for (unsigned hz = 160; hz <= 180; hz += 10) {
    b().send("+");
    ASSERT_TRUE(b().expect_next(readout(1, hz), milliseconds(20)));
  }
  b().run_for(milliseconds(1));
  record(milliseconds(60));
  const DutyTrace t1 = duty_trace(b().scope.pin(1)), t2 = duty_trace(b().scope.pin(2));
  const auto f1 = crossing_frequency(t1), f2 = crossing_frequency(t2);
  ASSERT_TRUE(f1 && f2);
  EXPECT_NEAR(*f1, 187500.0 / 1041, 0.1);  // 180 Hz asked
  EXPECT_NEAR(*f2, 187500.0 / 426, 0.2);   // the beep's leftover
  expect_duty_follows_stream(b(), 1, t1);
  expect_duty_follows_stream(b(), 2, t2);

  // `n`, then the pass that retunes channel 2 to 150 Hz; `+` gives 160 Hz.
  b().send("n");
  ASSERT_TRUE(b().expect_next(readout(1, 180), milliseconds(20)));
  ASSERT_TRUE(b().expect_next(readout(2, 150), milliseconds(600)));
  b().send("+");
  ASSERT_TRUE(b().expect_next(readout(2, 160), milliseconds(20)));
  b().run_for(milliseconds(1));
  record(milliseconds(60));
  const DutyTrace u1 = duty_trace(b().scope.pin(1)), u2 = duty_trace(b().scope.pin(2));
  const auto g1 = crossing_frequency(u1), g2 = crossing_frequency(u2);
  ASSERT_TRUE(g1 && g2);
  EXPECT_NEAR(*g1, 187500.0 / 1041, 0.1);
  EXPECT_NEAR(*g2, 187500.0 / 1171, 0.1);
  expect_duty_follows_stream(b(), 2, u2);

  // Channel 2 retuned while channel 1 runs on, both recorded across it.
  b().start_recording();
  b().run_for(milliseconds(10));
  b().send("+");
  ASSERT_TRUE(b().expect_next(readout(2, 170), milliseconds(20)));
  b().run_for(milliseconds(10));
  b().stop_recording();
  expect_duty_follows_stream(b(), 1, duty_trace(b().scope.pin(1)));
  expect_duty_follows_stream(b(), 2, duty_trace(b().scope.pin(2)));

  // `e`: both carriers off at once, the stop line, then the tone on PA7 alone.
  b().start_recording();
  b().send("e");
  ASSERT_TRUE(b().expect_next(readout(2, 170), milliseconds(20)));
  ASSERT_TRUE(b().expect_next(std::string(kStop), milliseconds(5)));
  const Time stop_at = b().mark_time();
  b().run_for(milliseconds(700));
  b().stop_recording();
  ASSERT_FALSE(b().scope.pin(1).empty());
  EXPECT_LT(b().scope.pin(1).back().time, stop_at + microseconds(50));
  std::vector<Scope::Edge> after;
  for (const auto& e : b().scope.pin(2))
    if (e.time > stop_at) after.push_back(e);
  const DutyTrace tone = duty_trace(after);
  EXPECT_TRUE(tone.on_grid);  // the carrier restarted once, for the tone
  ASSERT_FALSE(after.empty());
  EXPECT_GT(to_seconds(after.back().time - tone.first_start), 0.5);
}

// Channel 2 up to its ceiling: 10000 Hz asked, 18 ticks, 10416.67 Hz on PA7.
TEST_F(Signals, Channel2AtItsCeiling) {
  b().boot();
  b().send("d");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  b().send("n");
  ASSERT_TRUE(b().expect_next(readout(1, 150), milliseconds(20)));
  ASSERT_TRUE(b().expect_next(readout(2, 150), milliseconds(600)));
  for (unsigned hz = 160; hz <= 10000; hz += 10) {
    b().send("+");
    ASSERT_TRUE(b().expect_next(readout(2, hz), milliseconds(20))) << hz;
  }
  b().send("+");
  ASSERT_TRUE(b().expect_next(readout(2, 10000), milliseconds(20)));
  EXPECT_EQ(board().read_symbol32("TIM2_Ticks"), 18u);
  EXPECT_EQ(board().stats().ticks[0], 1250u);  // channel 1 stayed at 150 Hz
  b().run_for(milliseconds(1));
  record(milliseconds(50));
  const DutyTrace t2 = duty_trace(b().scope.pin(2)), t1 = duty_trace(b().scope.pin(1));
  const auto f2 = crossing_frequency(t2), f1 = crossing_frequency(t1);
  ASSERT_TRUE(f1 && f2);
  EXPECT_NEAR(*f2 / 10416.667, 1.0, 3e-4);
  EXPECT_NEAR(*f1 / 150.0, 1.0, 3e-4);
  expect_duty_follows_stream(b(), 2, t2);
  expect_duty_follows_stream(b(), 1, t1);
}

// A carrier switched on plays whatever its stream was last tuned to: after the sweep
// (93 ticks) manual mode plays 2016 Hz from its beep until its first retune to 150 Hz.
TEST_F(Signals, ModeEntryPlaysTheLeftoverUntilItsFirstRetune) {
  b().boot();
  b().send("s");
  b().run_for(milliseconds(5400));
  ASSERT_EQ(board().stats().ticks[0], 93u);
  b().send("r");
  b().run_for(milliseconds(100));  // past the beep
  record(milliseconds(300));
  const auto f = crossing_frequency(duty_trace(b().scope.pin(1)));
  ASSERT_TRUE(f.has_value());
  EXPECT_NEAR(*f, 187500.0 / 93, 1.0);
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  b().run_for(milliseconds(1));
  record(milliseconds(60));
  const auto g = crossing_frequency(duty_trace(b().scope.pin(1)));
  ASSERT_TRUE(g.has_value());
  EXPECT_NEAR(*g, 150.0, 0.05);
}

// Carriers off: the pins stay low. At power-on, idle, and after each mode.
TEST_F(Signals, PinsLowWhileCarriersAreOff) {
  b().start_recording();
  b().boot();
  b().run_for(milliseconds(600));
  board().flush_pins();
  EXPECT_TRUE(b().scope.pin(1).empty());
  EXPECT_TRUE(b().scope.pin(2).empty());

  b().send("r");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  b().send("e");
  ASSERT_TRUE(b().expect_next(std::string(kStop)));
  board().flush_pins();
  ASSERT_FALSE(b().scope.pin(1).empty());
  ASSERT_FALSE(b().scope.pin(2).empty());  // beep and tone
  EXPECT_FALSE(b().scope.pin(1).back().level);
  EXPECT_FALSE(b().scope.pin(2).back().level);
  record(milliseconds(300));
  EXPECT_TRUE(b().scope.pin(1).empty());
  EXPECT_TRUE(b().scope.pin(2).empty());
}

}  // namespace
}  // namespace sinuvo_system
