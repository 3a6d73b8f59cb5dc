// The carrier's runs of periods, made from runs of DMA writes into CCR1 and told window by
// window, against the general walk over the whole time at once, which finds each period's
// latched value on its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/stream_rig.h"

namespace sim::testing {
namespace {

constexpr std::uint32_t kArr = 479;
constexpr Time kPeriod = (kArr + 1) * kClk;

using Table = std::vector<std::uint32_t>;

struct Feed {
  Time first;  // after the carrier starts
  Time period;
  std::uint64_t count;
  std::shared_ptr<const Table> values;  // null: one write of `count` itself
  std::uint64_t index0 = 0;
};

struct RunsCase {
  std::string name;
  std::vector<Feed> feeds;
  std::vector<Time> windows;  // ends of the replayed windows, after the carrier starts
  std::uint32_t psc = 0;      // the carrier's period is (ARR + 1) * (PSC + 1) clocks
};

std::shared_ptr<const Table> table(Table values) { return std::make_shared<const Table>(std::move(values)); }

// A ramp with equal neighbours, 0, values above ARR and one above the counter's 16 bits.
const auto kMixed = table({0, 0, 240, 240, 1, 479, 480, 900, 0x10000 + 100, 17, 300, 300, 2});
const auto kShort = table({50, 400, 120, 0, 333});
const auto kSlow = table({10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150, 160});

// Spells the runs out as the edges they stand for.
class RunEdges final : public PinSink {
 public:
  void edge(Time t, bool level) override { add(t, level); }
  void periods(const PinPeriods& run) override {
    ++runs;
    if (run.count > (1u << 20)) {  // a count gone wrong: no use spelling it out
      ADD_FAILURE() << "a run of " << run.count << " periods";
      return;
    }
    for (std::uint64_t k = 0; k < run.count; ++k) {
      const Time t = run.start + k * run.period;
      add(t, run.high > 0);
      if (run.high > 0 && run.high < run.period) add(t + run.high, false);
    }
  }
  std::vector<PinEdge> edges;
  int runs = 0;

 private:
  void add(Time t, bool level) {
    if (level != this->level) edges.push_back({t, 6, level});
    this->level = level;
  }
  bool level = false;
};

class CarrierRuns : public ::testing::TestWithParam<RunsCase> {
 protected:
  // A carrier on TIM3 with the case's writes recorded; returns when its first period began.
  static Time start(Rig& rig, const RunsCase& c) {
    rig.setup_carrier(kTim3);
    if (c.psc != 0) {
      rig.wr(kTim3.base + reg::PSC, c.psc);
      rig.wr(kTim3.base + reg::EGR, 1);
    }
    rig.carrier(kTim3, true);
    const Time t0 = rig.clock.now;
    rig.tim3.history_needed_from(t0);
    for (const Feed& f : c.feeds) {
      if (!f.values) {
        rig.tim3.dma_write(t0 + f.first, reg::CCR1, 4, static_cast<std::uint32_t>(f.count));
        continue;
      }
      rig.tim3.dma_write_run(reg::CCR1, 4, DmaWriteRun{t0 + f.first, f.period, f.count, f.values, f.index0});
    }
    return t0;
  }
};

TEST_P(CarrierRuns, GiveTheEdgesOfTheGeneralWalk) {
  const RunsCase& c = GetParam();
  Rig by_runs, by_edges;
  const Time t0 = start(by_runs, c);
  ASSERT_EQ(start(by_edges, c), t0);
  RunEdges got;
  std::vector<PinEdge> want;
  bool level = false;
  const std::function<void(Time, bool)> edge = [&](Time t, bool l) {
    if (l != level) want.push_back({t, 6, l});
    level = l;
  };
  Time from = t0;
  for (const Time end : c.windows) {
    by_runs.tim3.periods_between(from, t0 + end, got);
    from = t0 + end;
  }
  by_edges.tim3.edges_between(t0, from, edge);
  EXPECT_GT(got.runs, 0);
  ASSERT_GT(want.size(), 20u);
  ASSERT_EQ(got.edges.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(got.edges[i], want[i]) << "edge " << i << " at " << (want[i].time - t0) / kClk << " clocks";
}

// Update k of the carrier comes at k * kPeriod; a write on that very clock counts from the
// next one.
const RunsCase kCases[] = {
    // Period 6 latches 240: the second window ends on its fall; the third one mid-period
    // before a write on the update that ends it.
    {"WritesEveryPeriodOnTheUpdates", {{3 * kPeriod, kPeriod, 60, kMixed, 0}},
     {5 * kPeriod, 6 * kPeriod + 240 * kClk, 40 * kPeriod + 7, 70 * kPeriod}},
    {"WritesEveryPeriodAClockAfterTheUpdates", {{3 * kPeriod + kClk, kPeriod, 60, kMixed, 4}}, {25 * kPeriod + 200 * kClk, 70 * kPeriod}},
    {"WritesEveryPeriodAClockBeforeTheUpdates", {{3 * kPeriod - kClk, kPeriod, 60, kMixed, 2}}, {33 * kPeriod, 70 * kPeriod}},
    // Off the timer clock: a write an instant before an update is the last it latches.
    {"WritesEveryPeriodAnInstantBeforeTheUpdates", {{3 * kPeriod - 1, kPeriod, 60, kMixed, 2}}, {33 * kPeriod, 70 * kPeriod}},
    {"WritesSlowerThanTheCarrier", {{kPeriod / 3, 1337 * kClk, 80, kMixed, 5}}, {31 * kPeriod, 31 * kPeriod + 1, 250 * kPeriod}},
    {"WritesEveryThirdUpdate", {{2 * kPeriod, 3 * kPeriod, 50, kSlow, 0}}, {20 * kPeriod, 160 * kPeriod}},
    {"WritesFasterThanTheCarrier", {{kPeriod / 2, 300 * kClk, 200, kMixed, 1}}, {17 * kPeriod + 5, 90 * kPeriod, 140 * kPeriod}},
    {"WritesFasterEveryThirdAnInstantBeforeAnUpdate", {{2 * kPeriod - 1, 320 * kClk, 151, kMixed, 6}}, {44 * kPeriod, 110 * kPeriod}},
    {"WritesManyAPeriod", {{kClk, 77 * kClk, 900, kMixed, 3}}, {40 * kPeriod, 150 * kPeriod}},
    // More runs in one window than the timer hands on at a call, from either loop.
    {"ManyRunsInOneWindowOfWritesEveryPeriod", {{3 * kPeriod, kPeriod, 700, kMixed, 0}}, {720 * kPeriod}},
    {"ManyRunsInOneWindowOfWritesFasterThanTheCarrier", {{kPeriod / 2, 300 * kClk, 1500, kMixed, 1}}, {700 * kPeriod}},
    {"TheIndexWrapsAShortTable", {{5 * kClk, 700 * kClk, 90, kShort, 3}}, {50 * kPeriod, 140 * kPeriod}},
    {"RunsEndMidWindowAndTheNextBeginsOnAnUpdate",
     {{kPeriod + 9 * kClk, 1000 * kClk, 12, kShort, 1},
      {30 * kPeriod, 0, 77, nullptr},  // one write, on an update
      {40 * kPeriod, 650 * kClk, 30, kMixed, 0},
      {40 * kPeriod + 650 * kClk * 30, 910 * kClk, 25, kSlow, 7}},
     {12 * kPeriod + 3, 29 * kPeriod, 30 * kPeriod, 30 * kPeriod + 1, 55 * kPeriod, 200 * kPeriod}},
    {"OneWindowOverEveryKindOfEntry",
     {{2 * kPeriod, kPeriod, 20, kMixed, 0},
      {30 * kPeriod + 100 * kClk, 90 * kClk, 40, kShort, 2},
      {42 * kPeriod, 2000 * kClk, 10, kSlow, 9}},
     {120 * kPeriod}},
    // 1440 clocks a period: windows that end between the prescaler's counts.
    {"APrescaledCarrier",
     {{5000 * kClk, 1000 * kClk, 40, kMixed, 0}, {50000 * kClk, 3000 * kClk, 20, kShort, 0}},
     {10001 * kClk, 20000 * kClk + 5, 35002 * kClk, 51841 * kClk, 120000 * kClk},
     2},
};

INSTANTIATE_TEST_SUITE_P(Writes, CarrierRuns, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RunsCase>& info) { return info.param.name; });

}  // namespace
}  // namespace sim::testing
