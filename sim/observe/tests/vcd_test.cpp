#include "observe/vcd_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "synthetic.h"

namespace sim::observe {
namespace {

namespace fs = std::filesystem;

fs::path temp_file(const std::string& name) {
  return fs::temp_directory_path() / ("sinuvo-observe-" + std::to_string(::getpid()) + "-" + name);
}

// A value change as read back: time in the file's unit, identifier code, value.
struct Change {
  std::uint64_t time;
  char code;
  char value;
  bool operator==(const Change&) const = default;
};

struct Parsed {
  std::string timescale;
  std::map<char, std::string> names;
  std::vector<Change> changes;  // after the initial dump
  std::uint64_t last_time = 0;
};

// A strict reader of the subset of VCD the writer emits: declarations, then times and
// scalar changes; fails the test on anything else or on a time that goes back.
Parsed parse(const fs::path& path) {
  std::ifstream in(path);
  Parsed p;
  std::string tok;
  bool definitions = true, dumpvars = false, have_time = false;
  while (in >> tok) {
    if (definitions) {
      if (tok == "$timescale") {
        in >> p.timescale >> tok;
        EXPECT_EQ(tok, "$end");
      } else if (tok == "$var") {
        std::string type, width, code, name, end;
        in >> type >> width >> code >> name >> end;
        EXPECT_EQ(type, "wire");
        EXPECT_EQ(width, "1");
        EXPECT_EQ(code.size(), 1u);
        EXPECT_EQ(end, "$end");
        p.names[code[0]] = name;
      } else if (tok == "$enddefinitions") {
        in >> tok;
        definitions = false;
      } else if (tok[0] == '$') {
        while (in >> tok && tok != "$end") {}
      }
      continue;
    }
    if (tok == "$dumpvars") { dumpvars = true; continue; }
    if (tok == "$end") { dumpvars = false; continue; }
    if (tok[0] == '#') {
      const std::uint64_t t = std::stoull(tok.substr(1));
      EXPECT_TRUE(!have_time || t > p.last_time) << tok;
      p.last_time = t;
      have_time = true;
      continue;
    }
    EXPECT_EQ(tok.size(), 2u) << tok;
    EXPECT_TRUE(tok[0] == '0' || tok[0] == '1') << tok;
    EXPECT_TRUE(p.names.count(tok[1])) << tok;
    if (!dumpvars) p.changes.push_back({p.last_time, tok[1], tok[0]});
  }
  return p;
}

TEST(VcdTime, TicksBecomeRoundedPicoseconds) {
  struct Case { Time ticks; std::uint64_t ps; };
  const Case cases[] = {
      {0, 0}, {1, 2976},            // 2976.19
      {11, 32738},                  // 32738.095
      {7, 20833},                   // one 48 MHz clock, 20833.33
      {21, 62500}, {3360, 10'000'000},  // a carrier period, 10 us
      {seconds(1), 1'000'000'000'000}, {seconds(100'000) + 1, 100'000'000'000'000'000 + 2976},
  };
  for (const auto& c : cases) EXPECT_EQ(VcdWriter::picoseconds(c.ticks), c.ps) << c.ticks;
}

TEST(VcdFile, RoundTripKeepsEveryChangeAndDropsRepeats) {
  const auto path = temp_file("roundtrip.vcd");
  std::vector<PinEdge> edges;
  testing::pwm(microseconds(5), microseconds(105), [](Time t) { return 100u + t % 7; }, edges, 6);
  edges.insert(edges.begin() + 4, {edges[3].time, 2, true});  // console line idles high
  edges.insert(edges.begin() + 5, {edges[3].time, 2, true});  // a repeat: not a change
  edges.push_back({microseconds(200), 7, true});
  edges.push_back({microseconds(200), 2, false});  // two pins at one instant
  {
    VcdWriter vcd(path.string());
    for (const auto& e : edges) vcd.on_edge(e);
    vcd.finish(microseconds(300));
    EXPECT_EQ(vcd.edges_written(), edges.size() - 1);
  }
  const auto p = parse(path);
  EXPECT_EQ(p.timescale, "1ps");
  EXPECT_EQ(p.names.at('!'), "PA2_TX");
  EXPECT_EQ(p.names.at('"'), "PA6_CH1");
  EXPECT_EQ(p.names.at('#'), "PA7_CH2");
  std::vector<Change> expected;
  const std::map<int, char> code = {{2, '!'}, {6, '"'}, {7, '#'}};
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (i == 5) continue;
    expected.push_back({VcdWriter::picoseconds(edges[i].time), code.at(edges[i].pin), edges[i].level ? '1' : '0'});
  }
  EXPECT_EQ(p.changes, expected);
  EXPECT_EQ(p.last_time, 300'000'000u);
  fs::remove(path);
}

TEST(VcdFile, TimesOfEveryLengthReadBackExactly) {
  // Lengths from one digit to eighteen, through the 1e8 ps boundary, with leading
  // digits that repeat, change and grow, and low parts with inner zeros.
  const auto path = temp_file("times.vcd");
  const Time ticks[] = {1,           33'600,          33'601,          336'000,           336'001,
                        3'360'021,   seconds(1) - 1,  seconds(1),      seconds(1) + 21,   seconds(1) + 22,
                        seconds(10), seconds(10) + 7, seconds(100'000) + 1};
  std::vector<Change> expected;
  {
    VcdWriter vcd(path.string());
    bool level = false;
    for (const Time t : ticks) {
      level = !level;
      vcd.on_edge({t, 6, level});
      expected.push_back({VcdWriter::picoseconds(t), '"', level ? '1' : '0'});
    }
    vcd.finish(seconds(100'000) + 2);
  }
  const auto p = parse(path);
  EXPECT_EQ(p.changes, expected);
  EXPECT_EQ(p.last_time, VcdWriter::picoseconds(seconds(100'000) + 2));
  fs::remove(path);
}

// What a pin is told, one item at a time: an edge, or a run of periods.
struct Told {
  std::uint8_t pin;
  PinPeriods run;  // count and period 0: an edge at run.start to level run.high > 0
  bool edge() const { return run.count == 0 && run.period == 0; }
};

// 40 windows of what a port tells pin by pin: pulses, a level held through a run, a
// run's first rise told as an edge before it, a period that is not a whole number of
// picoseconds, a run of no periods, and edges of two pins at one instant. With `odd`, some windows also have
// an edge back in time within a pin and an edge to the level a pin has.
std::vector<std::vector<Told>> told_windows(bool odd) {
  const Time p = testing::kCarrier;
  std::vector<std::vector<Told>> windows;
  for (int w = 0; w < 40; ++w) {
    const Time t0 = static_cast<Time>(w) * 200 * p;
    std::vector<Told> told = {
        {2, {t0 + 5, 0, 0, 1}},
        {2, {t0 + 17 * p, 0, 0, 0}},
        {6, {t0, 0, 0, 1}},  // the first rise, then the run
        {6, {t0, p, 60, static_cast<Time>(120 + w) * testing::kClock}},
        {6, {t0 + 60 * p, p, 30, p}},  // high throughout
        {6, {t0 + 90 * p, p, 1, 0}},   // low
        {6, {t0 + 91 * p, p, 109, 7 * testing::kClock}},
        {7, {t0 + 17 * p, p + 1, 100, 300 * testing::kClock}},  // through pin 2's edge at one instant
        {7, {t0 + 17 * p + 100 * (p + 1), p + 1, 0, 300 * testing::kClock}},  // none
        {7, {t0 + 17 * p + 100 * (p + 1), p + 1, 50, 0}},
    };
    if (odd && w % 3 == 1) {
      told.insert(told.begin() + 2, {2, {t0 + 10 * p, 0, 0, 1}});  // back in time: dropped
      told.push_back({7, {t0 + 199 * p, 0, 0, 0}});                // low already
    }
    windows.push_back(told);
  }
  return windows;
}

// The windows told to a writer that hands over at most `batch` items at once.
void write_by_pin(const fs::path& path, const std::vector<std::vector<Told>>& windows, Time end,
                  std::size_t batch = 1 << 20) {
  VcdWriter vcd(path.string(), batch);
  for (const auto& window : windows) {
    // A pin's consecutive runs at once, as a port tells them, the others one by one.
    std::vector<PinPeriods> runs;
    const auto tell_runs = [&](std::uint8_t pin) {
      if (runs.size() == 1) vcd.pin_periods(pin, runs[0]);
      if (runs.size() > 1) vcd.pin_period_runs(pin, runs);
      runs.clear();
    };
    for (std::size_t i = 0; i < window.size(); ++i) {
      const Told& t = window[i];
      if (t.edge()) {
        const PinEdge e{t.run.start, t.pin, t.run.high > 0};
        vcd.pin_edges({&e, 1});
        continue;
      }
      runs.push_back(t.run);
      if (i + 1 == window.size() || window[i + 1].pin != t.pin || window[i + 1].edge()) tell_runs(t.pin);
    }
    vcd.end_window();
  }
  vcd.finish(end);
}

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(VcdFile, RunsOfPeriodsPinByPinWriteWhatTheirEdgesInTimeOrderWrite) {
  // Each pin told on its own, window by window, as a port tells an observer that takes
  // runs. Spelled out and merged here, they are the edges in order.
  const auto windows = told_windows(false);
  std::vector<PinEdge> edges;
  {
    std::map<int, bool> level;
    for (const auto& window : windows) {
      std::vector<PinEdge> these;
      auto add = [&](std::uint8_t pin, Time t, bool l) {
        if (level[pin] == l) return;
        level[pin] = l;
        these.push_back({t, pin, l});
      };
      for (const Told& t : window) {
        const PinPeriods& r = t.run;
        if (t.edge()) add(t.pin, r.start, r.high > 0);
        for (std::uint64_t k = 0; k < r.count; ++k) {
          add(t.pin, r.start + k * r.period, r.high > 0);
          if (r.high > 0 && r.high < r.period) add(t.pin, r.start + k * r.period + r.high, false);
        }
      }
      std::stable_sort(these.begin(), these.end(), [](const PinEdge& a, const PinEdge& b) {
        return a.time != b.time ? a.time < b.time : a.pin < b.pin;
      });
      edges.insert(edges.end(), these.begin(), these.end());
    }
  }
  ASSERT_GT(edges.size(), 20'000u);
  const auto by_pin = temp_file("by-pin.vcd"), in_order = temp_file("in-order.vcd");
  const Time end = 40 * 200 * testing::kCarrier;
  write_by_pin(by_pin, windows, end);
  {
    VcdWriter vcd(in_order.string());
    vcd.on_edges(edges);
    vcd.finish(end);
  }
  const auto a = parse(in_order), b = parse(by_pin);
  EXPECT_EQ(a.changes.size(), edges.size());
  EXPECT_EQ(a.changes, b.changes);
  EXPECT_TRUE(bytes_of(in_order) == bytes_of(by_pin));
  fs::remove(by_pin);
  fs::remove(in_order);
}

TEST(VcdFile, BatchesFormattedAtOnceWriteWhatOneAfterAnotherWrites) {
  // Each batch's lines are made from what the batches before it are expected to leave;
  // where that is wrong (an edge back in time or to the level a pin has, at a batch's
  // end), the file must still be what one batch after another writes.
  const auto windows = told_windows(true);
  const Time end = 40 * 200 * testing::kCarrier;
  std::vector<PinEdge> edges;  // as they were told, edges and runs' first periods, pin by pin
  for (const auto& window : windows)
    for (const Told& t : window)
      if (t.edge() || t.run.count > 0) edges.push_back({t.run.start, t.pin, t.run.high > 0});
  const auto whole = temp_file("whole.vcd"), split = temp_file("split.vcd");
  const auto in_order = [&](const fs::path& path, std::size_t batch) {
    VcdWriter vcd(path.string(), batch);
    for (const auto& e : edges) vcd.on_edge(e);
    vcd.finish(end);
  };
  write_by_pin(whole, windows, end);
  const std::string by_pin_bytes = bytes_of(whole);
  in_order(whole, 1 << 20);
  const std::string in_order_bytes = bytes_of(whole);
  for (const std::size_t batch : {1, 2, 5, 64}) {
    write_by_pin(split, windows, end, batch);
    EXPECT_TRUE(bytes_of(split) == by_pin_bytes) << "by pin, batches of " << batch;
    in_order(split, batch);
    EXPECT_TRUE(bytes_of(split) == in_order_bytes) << "in order, batches of " << batch;
  }
  fs::remove(whole);
  fs::remove(split);
}

TEST(VcdFile, UnwritablePathIsAOneLineError) {
  try {
    VcdWriter vcd("/nonexistent-dir/x.vcd");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "--vcd /nonexistent-dir/x.vcd: cannot create the file: No such file or directory");
  }
}

TEST(VcdFile, AFailedWriteIsReportedByFinishAlsoWhenItsThreadCompletes) {
  for (const bool begun : {false, true}) {
    VcdWriter vcd("/dev/full");
    const PinPeriods run{0, testing::kCarrier, 1000, testing::kCarrier / 4};
    vcd.pin_periods(6, run);
    vcd.end_window();
    if (begun) vcd.begin_finish(run.count * run.period);
    try {
      vcd.finish(run.count * run.period);
      ADD_FAILURE() << "no error, begun " << begun;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "--vcd /dev/full: cannot write the file: No space left on device") << begun;
    }
  }
}

// sigrok reads the file and sees a 100 kHz carrier: 20 periods of 10 us, 25 % high.
TEST(VcdFile, SigrokReadsTheCarrier) {
  if (std::system("sigrok-cli --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "sigrok-cli not installed";
  const auto path = temp_file("carrier.vcd"), csv = temp_file("carrier.csv");
  {
    VcdWriter vcd(path.string());
    std::vector<PinEdge> edges;
    testing::pwm(0, microseconds(200), [](Time) { return 120u; }, edges, 6);
    for (const auto& e : edges) vcd.on_edge(e);
    vcd.finish(microseconds(200));
  }
  // 1 ps per sample is more than sigrok needs: 1 ns (downsample 1000) keeps every edge.
  const std::string cmd = "sigrok-cli -i " + path.string() + " -I vcd:downsample=1000 -O csv > " +
                          csv.string() + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(csv);
  std::string line;
  int column = -1;
  std::vector<int> levels;
  while (std::getline(in, line)) {
    if (line.rfind("; Channels", 0) == 0) {  // "; Channels (2/2): PA2_TX, PA6_CH1"
      std::stringstream names(line.substr(line.find(':') + 1));
      int i = 0;
      for (std::string name; std::getline(names, name, ','); ++i)
        if (name.find("PA6") != std::string::npos) column = i;
      continue;
    }
    if (line.empty() || line[0] == ';' || line.rfind("META", 0) == 0 || line.rfind("logic", 0) == 0) continue;
    ASSERT_GE(column, 0) << "no PA6 channel in the header";
    std::vector<std::string> cells;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, ',');) cells.push_back(c);
    levels.push_back(std::stoi(cells.at(static_cast<std::size_t>(column))));
  }
  ASSERT_GT(levels.size(), 190'000u);
  std::vector<std::size_t> rises;
  std::size_t high = 0;
  for (std::size_t i = 1; i < levels.size(); ++i) {
    if (levels[i] && !levels[i - 1]) rises.push_back(i);
    high += levels[i];
  }
  ASSERT_GE(rises.size(), 19u);
  for (std::size_t i = 1; i < rises.size(); ++i) EXPECT_NEAR(rises[i] - rises[i - 1], 10'000.0, 1.0);  // 10 us at 1 ns
  EXPECT_NEAR(static_cast<double>(high) / levels.size(), 0.25, 0.01);
  fs::remove(path);
  fs::remove(csv);
}

}  // namespace
}  // namespace sim::observe
