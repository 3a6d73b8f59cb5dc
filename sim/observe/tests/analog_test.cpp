#include "observe/analog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "synthetic.h"

namespace sim::observe {
namespace {

using testing::kCarrier;
using testing::kClock;

struct Recorder {
  std::vector<Block> blocks;
  std::vector<Sample> samples;
};

// Feeds edges, then advances to `end`, recording blocks and samples at `rate`; with
// `cut`, advances there too (a quiet stretch is then two blocks).
Recorder run(const std::vector<PinEdge>& edges, Time end, double corner_hz, std::uint32_t rate,
             bool average = false, Time cut = 0) {
  Recorder r;
  AnalogChannel ch(AnalogOptions{.corner_hz = corner_hz});
  ch.add_block_sink([&](const Block& b) { r.blocks.push_back(b); });
  ch.add_sampler(rate, [&](const Sample& s) { r.samples.push_back(s); }, average);
  for (const auto& e : edges) {
    if (cut > 0 && e.time > cut) ch.advance(cut), cut = 0;
    ch.edge(e.time, e.level);
  }
  ch.advance(end);
  return r;
}

TEST(PeriodAverage, KnownDutySequenceGivesDutyTimesSupply) {
  // Compare values 120, 240, 0, 0, 480 (always high), 360 on a carrier started at 1 ms.
  const std::vector<std::uint32_t> ccr = {120, 240, 0, 0, 480, 360};
  const Time on = milliseconds(1);
  std::vector<PinEdge> edges;
  testing::pwm(on, on + ccr.size() * kCarrier,
               [&](Time t) { return ccr[(t - on) / kCarrier]; }, edges);
  edges.push_back({on + ccr.size() * kCarrier, 6, false});  // carrier off, pin low
  const auto r = run(edges, on + (ccr.size() + 3) * kCarrier, 0, 48'000);

  // Before the carrier: one quiet block per stretch of whole periods.
  std::vector<double> volts;
  for (const auto& b : r.blocks)
    if (b.start >= on && b.end <= on + ccr.size() * kCarrier) {
      EXPECT_EQ((b.end - b.start) % kCarrier, 0u);
      for (Time t = b.start; t < b.end; t += kCarrier) volts.push_back(b.volts);
    }
  ASSERT_EQ(volts.size(), ccr.size());
  for (std::size_t i = 0; i < ccr.size(); ++i) EXPECT_DOUBLE_EQ(volts[i], 3.3 * ccr[i] / 480) << i;
  EXPECT_FALSE(r.blocks.front().active);
  for (std::size_t i = 1; i < r.blocks.size(); ++i) EXPECT_EQ(r.blocks[i].start, r.blocks[i - 1].end);
}

TEST(PeriodAverage, RisingEdgeOffTheGridStartsANewPeriod) {
  // A carrier restarted mid-period: the period in progress is cut at the new rising edge.
  std::vector<PinEdge> edges = {{0, 6, true}, {240 * kClock, 6, false},
                                {kCarrier + 100 * kClock, 6, true}, {kCarrier + 220 * kClock, 6, false}};
  const auto r = run(edges, 3 * kCarrier, 0, 48'000);
  ASSERT_GE(r.blocks.size(), 3u);
  EXPECT_EQ(r.blocks[0].end, kCarrier);
  EXPECT_DOUBLE_EQ(r.blocks[0].volts, 1.65);
  EXPECT_EQ(r.blocks[1].end, kCarrier + 100 * kClock);  // cut short, low throughout
  EXPECT_DOUBLE_EQ(r.blocks[1].volts, 0);
  EXPECT_EQ(r.blocks[2].start, kCarrier + 100 * kClock);
  EXPECT_DOUBLE_EQ(r.blocks[2].volts, 3.3 * 120 / 480);
}

TEST(RcFilter, StepResponseMatchesTheExponential) {
  // Duty 50 % from time 0: the filter output at 48 kHz follows 1.65 (1 - exp(-t / RC)).
  std::vector<PinEdge> edges;
  testing::pwm(0, milliseconds(2), [](Time) { return 240u; }, edges);
  const double corner = 2'000;
  const auto r = run(edges, milliseconds(2), corner, 48'000);
  ASSERT_EQ(r.samples.size(), 96u);
  const double tau = 1 / (2 * std::numbers::pi * corner);
  for (const auto& s : r.samples) {
    const double t = s.index / 48'000.0;
    EXPECT_NEAR(s.volts, 1.65 * (1 - std::exp(-t / tau)), 1e-12) << s.index;
  }
}

TEST(RcFilter, AveragedSamplesAreTheMeanOverTheirPeriod) {
  // The mean of 1.65 (1 - exp(-t / RC)) over ((n - 1) / rate, n / rate].
  std::vector<PinEdge> edges;
  testing::pwm(0, milliseconds(2), [](Time) { return 240u; }, edges);
  const double corner = 5'000, rate = 48'000;
  const auto r = run(edges, milliseconds(2), corner, 48'000, true);
  ASSERT_EQ(r.samples.size(), 96u);
  const double tau = 1 / (2 * std::numbers::pi * corner);
  EXPECT_EQ(r.samples[0].volts, 0);
  for (std::size_t n = 1; n < r.samples.size(); ++n) {
    const double a = (n - 1) / rate, b = n / rate;
    const double mean = 1.65 * ((b - a) + tau * (std::exp(-b / tau) - std::exp(-a / tau))) * rate;
    EXPECT_NEAR(r.samples[n].volts, mean, 1e-12) << n;
  }
}

TEST(RcFilter, SamplesAreEquallySpacedAtRatesOffTheTickGrid) {
  // 44.1 kHz is not a whole number of ticks: sample n still lies at n / 44100 s.
  std::vector<PinEdge> edges;
  testing::pwm(0, milliseconds(10), [](Time) { return 240u; }, edges);
  const auto r = run(edges, milliseconds(10), 0, 44'100);
  ASSERT_EQ(r.samples.size(), 441u);
  for (std::size_t i = 0; i < r.samples.size(); ++i) EXPECT_EQ(r.samples[i].index, i);
}

TEST(RcFilter, AveragedSamplesAreTheDoublesOfTheDirectFormula) {
  // The means come from remembered exp/expm1 values and per-shape shortcuts; each must
  // be the very double of the direct formula, evaluated block by block from the blocks
  // the channel saw: irregular duties, a carrier restarted off its grid, a long quiet
  // stretch settling to 0 V (cut in two: the second half starts at 0 V exactly), at the
  // audio rate and at rates with several instants per carrier period.
  std::vector<PinEdge> edges;
  testing::pwm(0, milliseconds(3), [](Time t) { return static_cast<std::uint32_t>((t / kCarrier * 37) % 481); },
               edges);
  testing::pwm(milliseconds(3) + 77 * kClock, milliseconds(5),
               [](Time t) { return static_cast<std::uint32_t>(240 + (t / kCarrier) % 3); }, edges);
  edges.push_back({milliseconds(5) + 5, 6, false});
  testing::pwm(milliseconds(30), milliseconds(31), [](Time) { return 120u; }, edges);
  for (const std::uint32_t rate : {48'000u, 44'100u, 250'000u}) {
    const double corner = 20'000;
    const auto r = run(edges, milliseconds(32), corner, rate, true, milliseconds(20));
    const double tau = 1.0 / (2 * std::numbers::pi * corner);
    std::vector<double> want;
    std::uint64_t next = 0;
    double y = 0, integral_so_far = 0;
    for (const Block& b : r.blocks) {
      const double v = b.volts, y0 = y;
      auto output = [&](double dt) { return v + (y0 - v) * std::exp(-dt / tau); };
      auto integral = [&](double from, double to) {
        return v * (to - from) + (output(from) - v) * tau * -std::expm1(-(to - from) / tau);
      };
      const std::uint64_t start_scaled = b.start * rate, end_scaled = b.end * rate;
      const double scale = static_cast<double>(std::uint64_t{rate} * kTicksPerSecond);
      double from = 0;
      for (; next * kTicksPerSecond < end_scaled; ++next) {
        const double dt = static_cast<double>(next * kTicksPerSecond - start_scaled) / scale;
        integral_so_far += integral(from, dt);
        from = dt;
        want.push_back(integral_so_far * rate);
        integral_so_far = 0;
      }
      integral_so_far += integral(from, to_seconds(b.end - b.start));
      y = v + (y0 - v) * std::exp(-to_seconds(b.end - b.start) / tau);
    }
    ASSERT_EQ(r.samples.size(), want.size()) << rate;
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(r.samples[i].volts, want[i]) << rate << " Hz, sample " << i;
  }
}

TEST(RcFilter, AveragedSamplesFromRunsOfPeriodsAreThoseOfTheirEdges) {
  // Runs of equal periods as a timer tells them (each run's first rise may have come as
  // an edge already), with duties that change run by run, single periods, a level held,
  // a pause of the carrier, advances at odd times: the same doubles as from the edges,
  // with the one sampler of the audio path and beside a second sampler.
  std::vector<PinPeriods> runs;
  Time t = milliseconds(1) + 5 * kClock;
  for (std::uint64_t i = 0; i < 400; ++i) {
    const std::uint64_t count = 1 + (i * 7) % 5;
    const Time high = i % 97 == 50 ? kCarrier : ((i * 37) % 479 + 1) * kClock;
    runs.push_back({t, kCarrier, count, high});
    t += count * kCarrier;
    if (i == 200) runs.push_back({t, kCarrier, 1, 0}), t += milliseconds(2) + 3;
  }
  const Time end = t + milliseconds(1);
  for (const std::uint32_t rate : {48'000u, 44'100u, 250'000u}) {
    for (const bool beside : {false, true}) {
      std::vector<double> got[2];
      for (int from_runs = 0; from_runs < 2; ++from_runs) {
        AnalogChannel ch;
        ch.add_sampler(rate, [&](const Sample& s) { got[from_runs].push_back(s.volts); }, true);
        if (beside) ch.add_sampler(rate * 2, [](const Sample&) {}, true);
        bool level = false;
        auto edge = [&](Time at, bool l) {
          if (l != level) ch.edge(at, l), level = l;
        };
        for (std::size_t i = 0; i < runs.size(); ++i) {
          const PinPeriods& r = runs[i];
          if (i % 3 == 0) edge(r.start, r.high > 0);  // the first rise told as an edge
          if (from_runs) {
            ch.periods(r);
            level = r.end_level();
          } else {
            for (std::uint64_t k = 0; k < r.count; ++k) {
              edge(r.start + k * r.period, r.high > 0);
              if (r.high > 0 && r.high < r.period) edge(r.start + k * r.period + r.high, false);
            }
          }
          if (i % 50 == 7) ch.advance(r.start + r.count * r.period - 1);
        }
        ch.advance(end);
      }
      ASSERT_GT(got[0].size(), static_cast<std::size_t>(rate) / 200) << rate;
      ASSERT_EQ(got[0].size(), got[1].size()) << rate;
      for (std::size_t i = 0; i < got[0].size(); ++i)
        ASSERT_EQ(got[0][i], got[1][i]) << rate << " Hz, beside " << beside << ", sample " << i;
    }
  }
}

}  // namespace
}  // namespace sim::observe
