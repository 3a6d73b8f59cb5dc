#include "observe/measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "synthetic.h"

namespace sim::observe {
namespace {

struct Retune {
  Time time;
  std::uint32_t ticks;
};

// The channel's edges and its sample-timer restarts through the analog model and the meter.
std::vector<Segment> measure(const std::vector<PinEdge>& edges, const std::vector<Retune>& retunes, Time end) {
  AnalogOptions analog_options;
  AnalogChannel channel(analog_options);
  SegmentMeter meter(1, channel, analog_options);
  // Restarts are reported when the firmware makes them, ahead of the lazily delivered edges.
  for (const auto& r : retunes) meter.restart(r.time, r.ticks);
  for (const auto& e : edges) channel.edge(e.time, e.level);
  channel.advance(end);
  meter.finish(end);
  return meter.segments();
}

class MeasuredTone : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(MeasuredTone, FrequencyWithinTenPpmOfTheEntryRateOverHalfASecond) {
  const std::uint32_t ticks = GetParam();
  const Time on = milliseconds(3), off = on + milliseconds(500);
  const auto edges = testing::tone({{milliseconds(1), ticks}}, on, off);
  const auto segments = measure(edges, {{milliseconds(1), ticks}}, off + milliseconds(30));
  ASSERT_EQ(segments.size(), 1u);
  const auto& s = segments[0];
  EXPECT_EQ(s.ticks, ticks);
  EXPECT_EQ(s.start, on);
  EXPECT_EQ(s.end, off);
  const auto& m = s.measurement;
  ASSERT_EQ(m.method, Measurement::Method::ZeroCrossings);
  const double expected = 187'500.0 / ticks;
  EXPECT_NEAR(*m.frequency_hz / expected - 1, 0, 10e-6) << *m.frequency_hz;
  // Mean of the table 126.5 / 480 of 3.3 V; its sine swing 126.5 / 480, less the
  // filter's and the carrier's loss at the highest tones.
  EXPECT_NEAR(*m.dc_v, 3.3 * 126.5 / 480, 0.01);
  EXPECT_GT(*m.amplitude_v, 0.75);
  EXPECT_LT(*m.amplitude_v, 3.3 * 126.5 / 480 * 1.01);
  EXPECT_LT(*m.thd_percent, 3.0);
}

// 150 Hz, 440.14 Hz, 1002.67 Hz, 2016.13 Hz, 10416.67 Hz.
INSTANTIATE_TEST_SUITE_P(FirmwareTones, MeasuredTone, ::testing::Values(1250u, 426u, 187u, 93u, 18u));

TEST(MeasuredTone, SlowToneShowsTheTablesOwnAmplitudeAndDistortion) {
  // At 150 Hz every entry lasts 2.6 carrier periods and the 20 kHz filter passes the
  // tone whole, so amplitude and THD are those of the 256 entries themselves.
  const auto wave = testing::sine_table();
  std::complex<double> bins[11];
  for (int h = 1; h <= 10; ++h)
    for (int k = 0; k < 256; ++k) bins[h] += (wave[k] - 126.5) * std::polar(1.0, -2 * std::numbers::pi * h * k / 256);
  const double a1 = 2 * std::abs(bins[1]) / 256 * 3.3 / 480;
  double harmonics = 0;
  for (int h = 2; h <= 10; ++h) harmonics += std::norm(bins[h]);
  const double thd = 100 * std::sqrt(harmonics) / std::abs(bins[1]);  // 0.742 %

  const auto edges = testing::tone({{0, 1250}}, 0, milliseconds(500));
  const auto segments = measure(edges, {{0, 1250}}, milliseconds(600));
  ASSERT_EQ(segments.size(), 1u);
  const auto& m = segments[0].measurement;
  EXPECT_NEAR(*m.amplitude_v, a1, a1 * 2e-3);
  EXPECT_NEAR(*m.thd_percent, thd, 0.02);
}

TEST(MeasuredSegments, EveryRestartStartsASegmentEvenWithTheSameTicks) {
  // Twice-a-second retunes to the same value, then another; the carrier stays on.
  const std::vector<Retune> retunes = {{milliseconds(0), 1250}, {milliseconds(500), 1250}, {milliseconds(1000), 426}};
  std::vector<std::pair<Time, std::uint32_t>> tone_retunes;
  for (auto r : retunes) tone_retunes.emplace_back(r.time, r.ticks);
  const auto edges = testing::tone(tone_retunes, 0, milliseconds(1500));
  const auto segments = measure(edges, retunes, milliseconds(1600));
  ASSERT_EQ(segments.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(segments[i].start, retunes[i].time);
    EXPECT_EQ(segments[i].ticks, retunes[i].ticks);
    EXPECT_NEAR(*segments[i].measurement.frequency_hz, 187'500.0 / retunes[i].ticks, 0.01);
  }
  EXPECT_EQ(segments[0].end, segments[1].start);
  EXPECT_EQ(segments[2].end, milliseconds(1500));
}

TEST(MeasuredSegments, SegmentsReadDuringTheRunHoldEveryOneEndedAndTheListenerHearsEachOnce) {
  // Ended segments are measured on the meter's thread: a reader waits for them.
  const std::vector<std::pair<Time, std::uint32_t>> retunes = {{0, 1250}, {milliseconds(500), 426}, {milliseconds(1000), 187}};
  const auto edges = testing::tone(retunes, 0, milliseconds(1500));
  AnalogOptions analog_options;
  AnalogChannel channel(analog_options);
  SegmentMeter meter(1, channel, analog_options);
  std::vector<Segment> heard;
  meter.on_segment([&](const Segment& s) { heard.push_back(s); });
  for (const auto& [time, ticks] : retunes) meter.restart(time, ticks);
  std::size_t fed = 0;
  for (const Time look : {milliseconds(1200), milliseconds(1600)}) {
    for (; fed < edges.size() && edges[fed].time < look; ++fed) channel.edge(edges[fed].time, edges[fed].level);
    channel.advance(look);
    if (look == milliseconds(1600)) meter.finish(look);
    const auto& segments = meter.segments();
    ASSERT_EQ(segments.size(), look == milliseconds(1600) ? 3u : 2u);
    ASSERT_EQ(heard.size(), segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(heard[i].start, retunes[i].first);
      EXPECT_EQ(segments[i].start, retunes[i].first);
      EXPECT_EQ(heard[i].measurement.frequency_hz, segments[i].measurement.frequency_hz);
      EXPECT_NEAR(*segments[i].measurement.frequency_hz, 187'500.0 / retunes[i].second, 0.01);
    }
  }
}

TEST(MeasuredSegments, ARetuneIsTwoUpdateEventsAndCountsOnce) {
  // The carrier comes on at the leftover 374 ticks just before a retune whose set-up
  // makes two update events 40 us apart (a beep after the falling tone).
  const Time on = milliseconds(10), retune = on + microseconds(15), second = retune + microseconds(40);
  const auto edges = testing::tone({{0, 374}, {retune, 426}, {second, 426}}, on, on + milliseconds(75));
  const auto segments = measure(edges, {{0, 374}, {retune, 426}, {second, 426}}, milliseconds(200));
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].start, on);
  EXPECT_EQ(segments[0].ticks, 426u);
  EXPECT_NEAR(*segments[0].measurement.frequency_hz, 187'500.0 / 426, 0.005);
}

TEST(MeasuredSegments, CarrierOffEndsTheSegmentAndOnStartsAnother) {
  // A beep: 75 ms of 426 ticks, then silence, then the carrier again without a retune.
  const Time on = milliseconds(10), off = on + milliseconds(75);
  auto edges = testing::tone({{on, 426}}, on, off, 6);
  const auto more = testing::tone({{on, 426}}, milliseconds(200), milliseconds(300), 6);
  edges.insert(edges.end(), more.begin(), more.end());
  const auto segments = measure(edges, {{on, 426}}, milliseconds(400));
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].start, on);
  EXPECT_EQ(segments[0].end, off);
  EXPECT_NEAR(*segments[0].measurement.frequency_hz, 187'500.0 / 426, 0.01);
  EXPECT_EQ(segments[1].start, milliseconds(200));
  EXPECT_EQ(segments[1].ticks, 426u);
}

TEST(MeasuredSegments, ARetuneAfterTheCarrierStoppedDoesNotStretchTheSegment) {
  // The silence reaches the meter as one long block (nothing else made the channel catch
  // up), with a retune 50 ms into it: the segment still ends where the carrier stopped,
  // and the retune, with no carrier, opens nothing.
  const Time on = milliseconds(10), off = on + milliseconds(75);
  const auto edges = testing::tone({{on, 426}}, on, off, 6);
  const auto segments = measure(edges, {{on, 426}, {off + milliseconds(50), 1250}}, milliseconds(400));
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].start, on);
  EXPECT_EQ(segments[0].end, off);
  EXPECT_EQ(segments[0].ticks, 426u);
}

TEST(MeasuredSegments, ShortLowTonesAreMeasuredFromTheirSteps) {
  // Sweep-like 10 ms dwells at 10 Hz, 30 Hz, 100 Hz: far less than a cycle of the lowest.
  const std::vector<Retune> retunes = {{0, 18'750}, {milliseconds(10), 6'250}, {milliseconds(20), 1'875}};
  std::vector<std::pair<Time, std::uint32_t>> tone_retunes;
  for (auto r : retunes) tone_retunes.emplace_back(r.time, r.ticks);
  const auto edges = testing::tone(tone_retunes, 0, milliseconds(30));
  const auto segments = measure(edges, retunes, milliseconds(60));
  ASSERT_EQ(segments.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& m = segments[i].measurement;
    ASSERT_TRUE(m.frequency_hz) << i;
    EXPECT_NEAR(*m.frequency_hz / (187'500.0 / retunes[i].ticks) - 1, 0, 2e-3) << i;
  }
  EXPECT_EQ(segments[0].measurement.method, Measurement::Method::SampleSteps);
  EXPECT_FALSE(segments[0].measurement.amplitude_v);
}

TEST(AnalyzeSamples, PureSineWithHarmonicsGivesItsFigures) {
  // 1 V DC, 0.5 V fundamental at 1234.5 Hz, 3rd harmonic 0.05 V: THD 10 %.
  const double rate = 400'000, f = 1234.5;
  std::vector<float> x(200'000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double ph = 2 * std::numbers::pi * f * i / rate + 0.3;
    x[i] = static_cast<float>(1 + 0.5 * std::sin(ph) + 0.05 * std::sin(3 * ph));
  }
  const auto m = analyze_samples(x, rate);
  ASSERT_EQ(m.method, Measurement::Method::ZeroCrossings);
  EXPECT_NEAR(*m.frequency_hz, f, f * 1e-6);
  EXPECT_NEAR(*m.dc_v, 1, 1e-4);
  EXPECT_NEAR(*m.amplitude_v, 0.5, 1e-4);
  EXPECT_NEAR(*m.thd_percent, 10, 0.01);
}

struct BlockLengths {
  const char* name;
  std::uint64_t (*of)(int b);  // how many samples the b-th block holds
};

void PrintTo(const BlockLengths& lengths, std::ostream* os) { *os << lengths.name; }

class AnalyzeStretches : public ::testing::TestWithParam<BlockLengths> {};

TEST_P(AnalyzeStretches, SameFiguresAsTheSamplesTheyStandFor) {
  // A 1234.5 Hz tone with a 3rd harmonic held over blocks, each block's samples decaying
  // towards its level as behind the RC filter. The closed form must measure what the
  // samples give, whatever the blocks' lengths.
  const double rate = 400'000, f = 1234.5, q = std::exp(-1 / (rate * 7.96e-6));
  std::vector<SampleStretch> stretches;
  std::vector<float> samples;
  double y = 1;
  std::uint64_t at = 0;
  for (int b = 0; at < 150'000; ++b) {
    const std::uint64_t n = GetParam().of(b);
    const double ph = 2 * std::numbers::pi * f * static_cast<double>(at) / rate;
    const double v = n == 900 ? 0.2 : 1 + 0.5 * std::sin(ph) + 0.05 * std::sin(3 * ph);
    const double c = (y - v) * q;
    stretches.push_back({1000 + at, n, v, c});
    double cq = c;
    for (std::uint64_t i = 0; i < n; ++i, cq *= q) samples.push_back(static_cast<float>(v + cq));
    if (n > 0) y = v + cq;
    at += n;
  }
  const auto want = analyze_samples(samples, rate);
  const auto got = analyze_stretches(stretches, q, rate);
  ASSERT_EQ(want.method, Measurement::Method::ZeroCrossings);
  ASSERT_EQ(got.method, want.method);
  EXPECT_EQ(got.cycles, want.cycles);
  EXPECT_NEAR(*got.frequency_hz / *want.frequency_hz - 1, 0, 1e-8);
  EXPECT_NEAR(*got.dc_v / *want.dc_v - 1, 0, 1e-6);
  EXPECT_NEAR(*got.amplitude_v / *want.amplitude_v - 1, 0, 1e-6);
  EXPECT_NEAR(*got.thd_percent / *want.thd_percent - 1, 0, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, AnalyzeStretches,
    ::testing::Values(
        // Mostly 4 samples, some of 3 and 5, and one of 900 (a pause in the carrier at 0.2 V).
        BlockLengths{"CarrierPeriods", [](int b) -> std::uint64_t {
                       return b == 5000 ? 900 : b % 97 == 0 ? 3 : b % 89 == 0 ? 5 : 4;
                     }},
        BlockLengths{"SingleSamples", [](int) -> std::uint64_t { return 1; }},
        BlockLengths{"EmptyAmongShort", [](int b) -> std::uint64_t { return b % 3 == 1 ? 0 : 2 + b % 5; }},
        // Now and then a block around the length from which the closed form's terms are
        // made afresh for each block, some with the tone's crossings inside them.
        BlockLengths{"SomeLong", [](int b) -> std::uint64_t { return b % 8 == 0 ? 250 + b % 13 : 4; }}),
    [](const ::testing::TestParamInfo<BlockLengths>& info) { return std::string(info.param.name); });

TEST(StretchCrossings, ARiseArmedLongBeforeItCrossesCounts) {
  // Each cycle of 24 samples: 7 at 0 V, 8 at 0.5 V (inside the hysteresis band below the
  // mean of 13/24 V), 9 at 1 V. Only the samples at 0 V arm the rising crossing, well
  // before the one that crosses.
  const double rate = 400'000;
  std::vector<SampleStretch> stretches;
  std::vector<float> samples;
  for (std::uint64_t i = 0; i < 24'000; ++i) {
    const std::uint64_t phase = i % 24;
    const double v = phase < 7 ? 0 : phase < 15 ? 0.5 : 1;
    stretches.push_back({i, 1, v, 0});
    samples.push_back(static_cast<float>(v));
  }
  const auto want = analyze_samples(samples, rate);
  const auto got = analyze_stretches(stretches, 0.5, rate);
  ASSERT_EQ(want.method, Measurement::Method::ZeroCrossings);
  ASSERT_EQ(got.method, want.method);
  EXPECT_EQ(got.cycles, 999);
  EXPECT_EQ(got.cycles, want.cycles);
  EXPECT_NEAR(*got.frequency_hz, rate / 24, rate / 24 * 1e-9);
}

TEST(AnalyzeSamples, FlatOrTooShortGivesNothing) {
  EXPECT_EQ(analyze_samples(std::vector<float>(1000, 0.8f), 400'000).method, Measurement::Method::None);
  std::vector<float> half(1000);
  for (std::size_t i = 0; i < half.size(); ++i) half[i] = static_cast<float>(std::sin(i * 0.002));
  EXPECT_EQ(analyze_samples(half, 400'000).method, Measurement::Method::None);
}

}  // namespace
}  // namespace sim::observe
