// The beep, the falling exit tone and the sweep, with their timing, as the sample-timer
// restarts and the pins show them.
#include <gtest/gtest.h>

#include <cmath>

#include "bench.h"

namespace sinuvo_system {
namespace {

// One retune re-runs a sample timer's set-up, which restarts it twice within a few
// microseconds (its base and its compare channel are each set up with an update event).
std::vector<sim::SampleTimerRestart> retunes(const std::vector<sim::SampleTimerRestart>& restarts) {
  std::vector<sim::SampleTimerRestart> r;
  for (const auto& e : restarts)
    if (r.empty() || e.ticks != r.back().ticks || e.time - r.back().time > microseconds(50)) r.push_back(e);
  return r;
}

class Cues : public SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    if (bench_) b().attach_scope();
  }
  // First rising and last falling edge of a pin in the recording.
  std::pair<Time, Time> burst(int channel) {
    board().flush_pins();
    const auto& e = b().scope.pin(channel);
    if (e.empty()) return {0, 0};
    return {e.front().time, e.back().time};
  }
};

// `r`, `t` and `m` open with the same beep: channel 2 on, retuned once to 426 ticks,
// 75 to 76 ms, off.
TEST_F(Cues, BeepOnEveryCommandThatHasOne) {
  board().set_trimmer(0);
  b().boot();
  for (const char* cmd : {"m", "r", "t"}) {
    SCOPED_TRACE(cmd);
    const Time at = board().now();
    const double on_before = board().stats().carrier_on_seconds[1];
    b().start_recording();
    b().send(cmd);
    if (*cmd == 'm') {
      b().run_until_bytes(b().sent() + kMenuBytes, milliseconds(200));
      b().mark = b().sent();
    } else {
      ASSERT_TRUE(b().expect_next(readout(1, 150)));
    }
    b().stop_recording();
    const auto r = retunes(b().restarts_of(2, at));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].ticks, 426u);
    EXPECT_EQ(board().read_symbol32("TIM2_Ticks"), 426u);
    const double on = board().stats().carrier_on_seconds[1] - on_before;
    EXPECT_GE(on, 0.075);
    EXPECT_LE(on, 0.076);
    const auto [first, last] = burst(2);
    EXPECT_GE(to_seconds(last - first), 0.075 - 20e-6);
    EXPECT_LE(to_seconds(last - first), 0.076);
    const auto f = crossing_frequency(duty_trace(b().scope.pin(2)));
    ASSERT_TRUE(f.has_value());
    EXPECT_NEAR(*f, 187500.0 / 426, 0.3);
    if (*cmd != 'm') {
      b().send("e");
      ASSERT_TRUE(b().expect_next(std::string(kStop)));
    }
  }
}

// `e`: 100 retunes of channel 2 from 600 Hz (312 ticks) down to 501 Hz (374 ticks), one
// every 5 to 6 ms, about 0.6 s in all; channel 2 off afterwards.
TEST_F(Cues, ExitToneFallsIn100Steps) {
  b().boot();
  b().send("r");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  const Time at = board().now();
  b().start_recording();
  b().send("e");
  ASSERT_TRUE(b().expect_next(std::string(kStop)));
  b().run_for(milliseconds(50));
  b().stop_recording();
  const auto r = retunes(b().restarts_of(2, at));
  ASSERT_EQ(r.size(), 100u);
  for (std::size_t i = 0; i < r.size(); ++i) {
    const unsigned hz = 600 - static_cast<unsigned>(i);
    EXPECT_EQ(r[i].ticks, 48'000'000u / (hz * 256u)) << hz;
    if (i == 0) continue;
    const double step = to_seconds(r[i].time - r[i - 1].time);
    EXPECT_GE(step, 0.005) << hz;
    EXPECT_LT(step, 0.0061) << hz;
  }
  EXPECT_EQ(r.front().ticks, 312u);
  EXPECT_EQ(r.back().ticks, 374u);
  const auto [first, last] = burst(2);
  EXPECT_GT(to_seconds(last - first), 0.5);
  EXPECT_LT(to_seconds(last - first), 0.61);
  EXPECT_EQ(board().stats().ticks[1], 374u);
  // Channel 1 went off before the tone: no PA6 edge after the first PA7 edge.
  ASSERT_FALSE(b().scope.pin(1).empty());
  EXPECT_LT(b().scope.pin(1).back().time, first);
  // Across all 100 retunes the tone plays the table in order, one entry per request.
  expect_duty_follows_stream(b(), 2, duty_trace(b().scope.pin(2)), r.back().time + milliseconds(5));
}

// `s` straight after reset: 481 retunes of channel 1 from 18750 to 93 ticks, one every 10
// to 11 ms, about 5 s, silent; the carrier off after it. A key typed meanwhile waits in the
// receiver and is only read once the sweep is over.
TEST_F(Cues, SweepAfterResetWith481Steps) {
  b().boot();
  const Time at = board().now();
  const double ch1_before = board().stats().carrier_on_seconds[0];
  b().start_recording();
  b().send("s");
  b().run_for(seconds(1));
  b().send("r");
  b().run_for(seconds(4));
  for (int i = 0; i < 100 && retunes(b().restarts_of(1, at)).size() < 481; ++i) b().run_for(milliseconds(10));
  const auto r = retunes(b().restarts_of(1, at));
  ASSERT_EQ(r.size(), 481u);
  board().run_until(r.back().time + milliseconds(12));
  for (std::size_t k = 0; k < r.size(); ++k) {
    const auto hz = static_cast<unsigned>(std::lround(10 * std::pow(200.0, static_cast<double>(k) / 480)));
    EXPECT_EQ(r[k].ticks, 48'000'000u / (hz * 256u)) << k;
    if (k == 0) continue;
    const double step = to_seconds(r[k].time - r[k - 1].time);
    EXPECT_GE(step, 0.010) << k;
    EXPECT_LT(step, 0.0111) << k;
  }
  EXPECT_EQ(r.front().ticks, 18750u);
  EXPECT_EQ(r.back().ticks, 93u);
  const double total = to_seconds(r.back().time - r.front().time);
  EXPECT_GT(total, 4.8);
  EXPECT_LT(total, 5.35);
  // Silent, and the `r` typed at 1 s was not acted on while the sweep ran.
  const Time sweep_end = r.back().time + milliseconds(10);
  EXPECT_EQ(b().sent(), kMenuBytes);
  const auto beeps = b().restarts_of(2, at);
  ASSERT_FALSE(beeps.empty());
  EXPECT_GT(beeps.front().time, sweep_end);
  // Channel 1 on from before the first step to the end of the last 10 to 11 ms dwell.
  const double ch1_on = board().stats().carrier_on_seconds[0] - ch1_before;
  EXPECT_GT(ch1_on, total + 0.010);
  EXPECT_LT(ch1_on, total + 0.0115);
  EXPECT_EQ(retunes(b().restarts_of(1, at)).size(), 481u);
  // PA6 over the whole sweep: every carrier period holds the entry the stream had
  // reached, across all 481 retunes.
  b().stop_recording();
  const DutyTrace t = duty_trace(b().scope.pin(1));
  EXPECT_GT(t.duty.size(), 520'000u);
  expect_duty_follows_stream(b(), 1, t, r.back().time + milliseconds(10));
  b().scope.clear();
  // Once the sweep ended the waiting `r` starts manual mode like any other.
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  b().expect_healthy();
}

}  // namespace
}  // namespace sinuvo_system
