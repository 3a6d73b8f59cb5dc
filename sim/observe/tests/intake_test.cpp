// The scope's intake takes runs and blocks many at a call, through loops of their own for
// the usual case: each must give what the same input one at a time gives, to the bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "observe/analog.h"
#include "observe/batch_worker.h"
#include "observe/measure.h"
#include "synthetic.h"

namespace sim::observe {
namespace {

using testing::kCarrier;
using testing::kClock;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same_blocks(const std::vector<Block>& one_call, const std::vector<Block>& one_by_one,
                        const std::string& where) {
  ASSERT_EQ(one_call.size(), one_by_one.size()) << where;
  for (std::size_t i = 0; i < one_call.size(); ++i) {
    EXPECT_EQ(one_call[i].start, one_by_one[i].start) << where << " block " << i;
    EXPECT_EQ(one_call[i].end, one_by_one[i].end) << where << " block " << i;
    EXPECT_TRUE(same_bits(one_call[i].volts, one_by_one[i].volts)) << where << " block " << i;
    EXPECT_EQ(one_call[i].active, one_by_one[i].active) << where << " block " << i;
  }
}

// A compare value in timer clocks, 0 to 480, for each of `n` runs.
std::uint32_t duty_of(std::size_t i) { return static_cast<std::uint32_t>(240 + 200 * std::sin(0.37 * i)); }

struct RunsCase {
  const char* name;
  std::vector<PinPeriods> runs;  // an edge where period is 0: at start, to level high > 0
};

// Runs one after another from `at`, `counts[i]` periods of duty_of(i) each.
std::vector<PinPeriods> contiguous(Time at, const std::vector<std::uint64_t>& counts, Time period = kCarrier) {
  std::vector<PinPeriods> runs;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    runs.push_back({at, period, counts[i], duty_of(i) * kClock});
    at += counts[i] * period;
  }
  return runs;
}

std::vector<RunsCase> runs_cases() {
  std::vector<RunsCase> cases;
  cases.push_back({"runs of one to three periods", contiguous(kCarrier, {1, 2, 3, 1, 1, 2, 3, 3, 1, 2})});
  auto same = contiguous(kCarrier, {2, 3, 1, 2});
  for (auto& r : same) r.high = 120 * kClock;  // equal duties: the runs join
  cases.push_back({"runs of equal duty", same});
  auto gap = contiguous(kCarrier, {2, 1, 3});
  auto after = contiguous(gap.back().start + 7 * kCarrier + 5 * kClock, {1, 2, 2});
  gap.insert(gap.end(), after.begin(), after.end());
  cases.push_back({"a gap, then runs off the carrier's beat", gap});
  auto levels = contiguous(kCarrier, {2, 1});
  const Time t = levels.back().start + kCarrier;
  levels.push_back({t, kCarrier, 3, 0});                  // low throughout
  levels.push_back({t + 3 * kCarrier, kCarrier, 2, kCarrier});  // high throughout
  const auto more = contiguous(t + 5 * kCarrier, {2, 1, 2});
  levels.insert(levels.end(), more.begin(), more.end());
  cases.push_back({"levels held between the pulses", levels});
  auto other = contiguous(kCarrier, {2, 2});
  const auto slow = contiguous(other.back().start + 2 * kCarrier, {2, 1}, 2 * kCarrier);
  other.insert(other.end(), slow.begin(), slow.end());
  const auto back = contiguous(slow.back().start + 2 * kCarrier, {1, 3});
  other.insert(other.end(), back.begin(), back.end());
  auto empty = other;
  empty.insert(empty.begin() + 2, PinPeriods{other[2].start, kCarrier, 0, 100 * kClock});
  cases.push_back({"runs of another period, and one of none", empty});
  return cases;
}

TEST(IntakeInOneCall, AveragerRunsGiveTheBlocksOfRunsOneByOne) {
  for (const auto& c : runs_cases()) {
    for (const std::size_t cut : {std::size_t{0}, c.runs.size() / 2}) {
      // An edge and an advance before, part of the runs in one call, an advance between
      // (a look), the rest in another call.
      PeriodAverager in_calls(kCarrier, 3.3), one_by_one(kCarrier, 3.3);
      for (auto* a : {&in_calls, &one_by_one}) a->edge(kCarrier / 2, true), a->advance(kCarrier / 2 + 10);
      const std::span<const PinPeriods> runs = c.runs;
      in_calls.periods(runs.first(cut));
      for (const auto& r : runs.first(cut)) one_by_one.periods(r);
      const Time look = cut > 0 ? runs[cut].start : 0;
      in_calls.advance(look), one_by_one.advance(look);
      in_calls.periods(runs.subspan(cut));
      for (const auto& r : runs.subspan(cut)) one_by_one.periods(r);
      const Time end = c.runs.back().start + (c.runs.back().count + 2) * c.runs.back().period;
      in_calls.edge(end, false), one_by_one.edge(end, false);
      in_calls.advance(end + 3 * kCarrier), one_by_one.advance(end + 3 * kCarrier);
      ASSERT_FALSE(one_by_one.blocks().empty());
      expect_same_blocks(in_calls.blocks(), one_by_one.blocks(), std::string(c.name) + ", cut " + std::to_string(cut));
    }
  }
}

void expect_same(const std::optional<double>& a, const std::optional<double>& b, const std::string& where) {
  ASSERT_EQ(a.has_value(), b.has_value()) << where;
  if (a) {
    EXPECT_TRUE(same_bits(*a, *b)) << where << ": " << *a << " against " << *b;
  }
}

// What a meter is told, in order: a block, or a restart (a block of no length at its time).
struct Told {
  Block block;
  std::uint32_t ticks = 0;  // a restart's
};

// A tone of `entries` table entries, each `periods` carrier periods of one duty, from `at`.
void tone(std::vector<Told>& out, Time& at, int entries, std::uint64_t periods, int phase) {
  for (int i = 0; i < entries; ++i) {
    const std::uint32_t ccr = static_cast<std::uint32_t>(240 + 200 * std::sin(2 * std::numbers::pi * (i + phase) / 37.0));
    const Time end = at + periods * kCarrier;
    out.push_back({Block{at, end, 3.3 * ccr / 480.0, true}});
    at = end;
  }
}

TEST(IntakeInOneCall, MeterBlocksGiveTheSegmentsOfBlocksOneByOne) {
  // Tones of runs of several periods and of single ones; restarts told well ahead of the
  // blocks they cut, right at a block's start and inside a run; a segment shorter than a
  // cycle; the carrier off for longer than the meter's gap; more samples than the meter
  // keeps.
  std::vector<Told> told;
  Time at = kCarrier;
  tone(told, at, 400, 3, 0);
  tone(told, at, 300, 2, 5);
  const Time restart = at + 40 * kCarrier + 7 * kClock;
  told.push_back({Block{restart, restart, 0, false}, 120});  // told before the blocks it cuts
  tone(told, at, 200, 3, 9);
  told.push_back({Block{at, at, 0, false}, 150});
  told.push_back({Block{at + 3 * kClock, at + 3 * kClock, 0, false}, 150});  // a retune's second event
  tone(told, at, 900, 1, 2);
  told.push_back({Block{at, at, 0, false}, 130});
  tone(told, at, 20, 3, 0);  // less than a cycle: measured from the times the level changes
  told.push_back({Block{at, at, 0, false}, 140});
  tone(told, at, 100, 2, 0);
  told.push_back({Block{at, at + milliseconds(30), 0, false}});  // carrier off
  at += milliseconds(30);
  tone(told, at, 3000, 2, 4);
  const Time end = at + kCarrier;

  const AnalogOptions analog;
  const MeterOptions options{.max_samples = 4096};
  for (const std::size_t chunk : {std::size_t{7}, std::size_t{1000}}) {
    SegmentMeter in_calls(1, analog, options), one_by_one(1, analog, options);
    std::vector<Block> blocks;
    const auto flush = [&] {
      in_calls.blocks(blocks);
      blocks.clear();
    };
    for (const Told& t : told) {
      if (t.ticks > 0) {
        flush();
        in_calls.restart(t.block.start, t.ticks);
        one_by_one.restart(t.block.start, t.ticks);
        continue;
      }
      blocks.push_back(t.block);
      one_by_one.block(t.block);
      if (blocks.size() == chunk) flush();
    }
    flush();
    in_calls.finish(end), one_by_one.finish(end);
    const auto& a = in_calls.segments();
    const auto& b = one_by_one.segments();
    ASSERT_GE(b.size(), 6u);
    EXPECT_EQ(b[3].measurement.method, Measurement::Method::SampleSteps);
    ASSERT_EQ(a.size(), b.size()) << "chunks of " << chunk;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const std::string where = "chunks of " + std::to_string(chunk) + ", segment " + std::to_string(i);
      EXPECT_EQ(a[i].start, b[i].start) << where;
      EXPECT_EQ(a[i].end, b[i].end) << where;
      EXPECT_EQ(a[i].ticks, b[i].ticks) << where;
      EXPECT_EQ(a[i].measurement.method, b[i].measurement.method) << where;
      expect_same(a[i].measurement.frequency_hz, b[i].measurement.frequency_hz, where + " frequency");
      expect_same(a[i].measurement.amplitude_v, b[i].measurement.amplitude_v, where + " amplitude");
      expect_same(a[i].measurement.dc_v, b[i].measurement.dc_v, where + " dc");
      expect_same(a[i].measurement.thd_percent, b[i].measurement.thd_percent, where + " thd");
      EXPECT_TRUE(same_bits(a[i].measurement.cycles, b[i].measurement.cycles)) << where;
    }
  }
}

TEST(BatchWorkerTakeHere, EveryBatchIsTakenOnceInOrderAndTheLastAfterThem) {
  std::vector<int> taken;  // only ever by one thread at a time
  BatchWorker<std::vector<int>> worker([&](const std::vector<int>& batch) { taken.insert(taken.end(), batch.begin(), batch.end()); },
                                       2);
  std::vector<int> batch;
  int n = 0;
  for (int b = 0; b < 200; ++b) {
    for (int i = 0; i < 50; ++i) batch.push_back(n++);
    worker.hand_over(batch);
  }
  for (int i = 0; i < 7; ++i) batch.push_back(n++);
  worker.take_here(batch);
  EXPECT_TRUE(batch.empty());
  worker.stop();
  ASSERT_EQ(taken.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(taken[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace sim::observe
