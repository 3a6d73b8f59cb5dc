// The real firmware image on the board, watched as a scope and a meter would watch the
// outputs: the measured tones, the beep, the sweep, and the files read back by sox and
// sigrok.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "testing/firmware_run.h"
#include "observe/scope.h"

namespace sim::observe {
namespace {

namespace fs = std::filesystem;
using testing_support::FirmwareRun;

fs::path temp_file(const std::string& name) {
  return fs::temp_directory_path() / ("sinuvo-fw-observe-" + std::to_string(::getpid()) + "-" + name);
}

// A run of the firmware with a Scope on its pins, fed as sinuvo-sim feeds it (beside
// another observer, when given).
class Watched {
 public:
  explicit Watched(const ScopeOptions& options = {}, PinObserver* beside = nullptr) : scope(options) {
    run.board.add_pin_observer(scope);
    if (beside) run.board.add_pin_observer(*beside);
    run.board.on_sample_timer_restart(
        [this](const SampleTimerRestart& r) { scope.on_restart(r.channel, r.time, r.ticks); });
    EXPECT_NE(run.run_until_text("e - exit\n\r", 0, seconds(1)), std::string::npos);
  }
  void wait(Time t) { run.board.run_for(t); }
  void finish() {
    run.board.flush_pins();
    scope.finish(run.board.now());
  }
  FirmwareRun run;
  Scope scope;
};

// The segments of `channel` with `ticks` lasting at least `min_length`.
std::vector<Segment> long_segments(const Scope& scope, int channel, std::uint32_t ticks, Time min_length) {
  std::vector<Segment> out;
  for (const auto& s : scope.segments(channel))
    if (s.ticks == ticks && s.end - s.start >= min_length) out.push_back(s);
  return out;
}

void expect_same_segments(const std::vector<Segment>& got, const std::vector<Segment>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Segment &a = got[i], &b = want[i];
    EXPECT_EQ(a.channel, b.channel) << i;
    EXPECT_EQ(a.start, b.start) << i;
    EXPECT_EQ(a.end, b.end) << i;
    EXPECT_EQ(a.ticks, b.ticks) << i;
    EXPECT_EQ(a.measurement.method, b.measurement.method) << i;
    EXPECT_EQ(a.measurement.frequency_hz.value_or(-1), b.measurement.frequency_hz.value_or(-1)) << i;
    EXPECT_EQ(a.measurement.amplitude_v.value_or(-1), b.measurement.amplitude_v.value_or(-1)) << i;
    EXPECT_EQ(a.measurement.dc_v.value_or(-1), b.measurement.dc_v.value_or(-1)) << i;
    EXPECT_EQ(a.measurement.thd_percent.value_or(-1), b.measurement.thd_percent.value_or(-1)) << i;
  }
}

class FirmwareObserved : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_FIRMWARE(); }
};

TEST_F(FirmwareObserved, TrimmerTonesMeasureTheEntryRateWithinTenPpm) {
  // Trimmer mode: 2.5 Hz per ADC code. Each pass retunes to the same frequency, so every
  // ~0.5 s is one segment; one whole segment after each move of the trimmer is measured.
  struct Tone {
    std::uint16_t code;
    std::uint32_t ticks;  // 48 MHz / (256 f), rounded down
  };
  const Tone tones[] = {{60, 1250}, {176, 426}, {400, 187}, {800, 93}, {4000, 18}};
  const auto wav = temp_file("trimmer.wav");
  Watched w(ScopeOptions{.wav = wav.string()});
  w.run.board.set_trimmer(tones[0].code);
  w.run.send("t");
  std::vector<std::pair<Time, Time>> windows;
  for (const auto& tone : tones) {
    w.run.board.set_trimmer(tone.code);
    const Time from = w.run.board.now();
    w.wait(milliseconds(1300));
    windows.emplace_back(from, w.run.board.now());
  }
  w.run.send("e");
  w.wait(seconds(1));
  w.finish();

  for (const auto& tone : tones) {
    const auto segments = long_segments(w.scope, 1, tone.ticks, milliseconds(400));
    ASSERT_FALSE(segments.empty()) << tone.ticks;
    for (const auto& s : segments) {
      const double expected = 187'500.0 / tone.ticks;  // e.g. 187500 / 426 = 440.14 Hz
      ASSERT_TRUE(s.measurement.frequency_hz) << tone.ticks;
      EXPECT_NEAR(*s.measurement.frequency_hz / expected - 1, 0, 10e-6)
          << tone.ticks << " ticks: " << *s.measurement.frequency_hz << " Hz";
      EXPECT_NEAR(*s.measurement.dc_v, 3.3 * 126.5 / 480, 0.01);
    }
  }

  // sox's own estimate from the WAV agrees: the 1002.67 Hz stretch, left channel.
  if (std::system("sox --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox not installed";
  for (std::size_t i : {0u, 2u}) {
    const double start = to_seconds(windows[i].first) + 0.7;
    const std::string cmd = "sox " + wav.string() + " -n trim " + std::to_string(start) +
                            " 0.5 remix 1 stat 2>&1 | sed -n 's/^Rough *frequency: *//p'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    double rough = 0;
    ASSERT_EQ(std::fscanf(p, "%lf", &rough), 1) << cmd;
    ::pclose(p);
    const double expected = 187'500.0 / tones[i].ticks;
    EXPECT_NEAR(rough, expected, expected * 0.03) << "sox stat over " << start << " s";
  }
  fs::remove(wav);
}

TEST_F(FirmwareObserved, TheBeepIs440HzFor75To76Ms) {
  Watched w;
  w.run.send("m");
  w.wait(milliseconds(300));
  w.finish();
  const auto& beeps = w.scope.segments(2);
  ASSERT_EQ(beeps.size(), 1u);
  const auto& beep = beeps[0];
  EXPECT_EQ(beep.ticks, 426u);
  const double length = to_seconds(beep.end - beep.start);
  EXPECT_GE(length, 0.075);
  EXPECT_LE(length, 0.076);
  ASSERT_TRUE(beep.measurement.frequency_hz);
  EXPECT_NEAR(*beep.measurement.frequency_hz, 440.14, 0.005);  // 187500 / 426 = 440.1408
  EXPECT_TRUE(w.scope.segments(1).empty());
}

TEST_F(FirmwareObserved, SweepSegmentsRiseMonotonicallyFrom10To2016Hz) {
  Watched w;
  w.run.send("s");
  w.wait(milliseconds(5500));
  w.finish();
  const auto& sweep = w.scope.segments(1);
  ASSERT_EQ(sweep.size(), 481u);
  EXPECT_EQ(sweep.front().ticks, 18'750u);
  EXPECT_EQ(sweep.back().ticks, 93u);
  for (std::size_t i = 0; i < sweep.size(); ++i) {
    const auto& s = sweep[i];
    ASSERT_TRUE(s.measurement.frequency_hz) << i;
    const double nominal = 187'500.0 / s.ticks;
    // A 10 ms dwell is a tenth of a cycle at 10 Hz: measured from the entry steps there.
    EXPECT_NEAR(*s.measurement.frequency_hz / nominal - 1, 0, 2e-3)
        << i << ": " << s.ticks << " ticks, " << method_name(s.measurement.method) << ", " << s.measurement.cycles << " cycles";
    if (i == 0) continue;
    const auto& prev = sweep[i - 1];
    EXPECT_LE(s.ticks, prev.ticks) << i;
    EXPECT_EQ(s.start, prev.end) << i;
    if (s.ticks < prev.ticks) {
      EXPECT_GT(*s.measurement.frequency_hz, *prev.measurement.frequency_hz) << i;
    }
  }
  EXPECT_NEAR(*sweep.front().measurement.frequency_hz, 10.0, 0.01);
  EXPECT_NEAR(*sweep.back().measurement.frequency_hz, 2016.13, 0.01);  // 187500 / 93
}

// Each pin's level changes, taken as edges or, where the timer tells them so, as runs of
// carrier periods spelled out here.
class PinLevels final : public PinObserver {
 public:
  explicit PinLevels(bool periods) : periods_(periods) {}
  void on_edge(const PinEdge& e) override { add(e.pin, e.time, e.level); }
  bool takes_periods() const override { return periods_; }
  void on_periods(std::uint8_t pin, const PinPeriods& run) override {
    ++runs;
    for (std::uint64_t k = 0; k < run.count; ++k) {
      const Time t = run.start + k * run.period;
      add(pin, t, run.high > 0);
      if (run.high > 0 && run.high < run.period) add(pin, t + run.high, false);
    }
  }
  std::map<int, std::vector<std::pair<Time, bool>>> edges;
  std::size_t runs = 0;

 private:
  void add(int pin, Time t, bool level) {
    auto& e = edges[pin];
    if ((e.empty() ? false : e.back().second) == level) return;  // a run's start told already
    if (!e.empty()) {
      EXPECT_GT(t, e.back().first) << "pin " << pin;
    }
    e.push_back({t, level});
  }
  bool periods_;
};

TEST_F(FirmwareObserved, RunsOfPeriodsTellTheSameEdgesAsTheEdgesThemselves) {
  // The beep and the manual tone, each on its own channel, hold their sample timers, the
  // sweep retunes its every 10 ms: runs of DMA-fed compare values of every length, cut by
  // flushes at odd times.
  std::map<int, std::vector<std::pair<Time, bool>>> seen[2];
  for (const bool periods : {false, true}) {
    FirmwareRun run;
    PinLevels levels(periods);
    run.board.add_pin_observer(levels);
    ASSERT_NE(run.run_until_text("e - exit\n\r", 0, seconds(1)), std::string::npos);
    for (const char* keys : {"m", "r", "+", "e", "s"}) {
      run.send(keys);
      for (int i = 0; i < 30; ++i) {
        run.board.run_for(microseconds(4321 + 977 * i));
        run.board.flush_pins();
      }
    }
    if (periods) {
      EXPECT_GT(levels.runs, 10'000u);
    }
    seen[periods] = std::move(levels.edges);
  }
  EXPECT_GT(seen[0][6].size(), 40'000u);
  EXPECT_GT(seen[0][7].size(), 40'000u);
  for (const int pin : {2, 6, 7}) {
    for (std::size_t i = 0; i < std::min(seen[0][pin].size(), seen[1][pin].size()); ++i)
      ASSERT_EQ(seen[0][pin][i], seen[1][pin][i]) << "pin " << pin << ", edge " << i;
    ASSERT_EQ(seen[0][pin].size(), seen[1][pin].size()) << "pin " << pin;
  }
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(FirmwareObserved, RunsOfPeriodsGiveTheSameFilesAndMeasurementsAsEdges) {
  // The scope takes runs of periods; beside an observer that takes edges it is given
  // every edge instead. The VCD, the WAV, the plot and the meter must not tell which.
  std::vector<Segment> got[2];
  std::string files[2][3];
  for (int i = 0; i < 2; ++i) {
    const fs::path paths[3] = {temp_file("same.vcd"), temp_file("same.wav"), temp_file("same.svg")};
    PinLevels edges(false);
    Watched w(ScopeOptions{.vcd = paths[0].string(), .wav = paths[1].string(), .plot = paths[2].string()},
              i == 1 ? &edges : nullptr);
    EXPECT_TRUE(w.scope.takes_periods());
    for (const char* keys : {"r", "+", "e", "s"}) {
      w.run.send(keys);
      for (int k = 0; k < 4; ++k) {
        w.wait(milliseconds(keys[0] == 's' ? 600 : 170) + microseconds(977 * k));
        w.run.board.flush_pins();
        w.scope.advance(w.run.board.now() - 1);
      }
    }
    w.finish();
    for (const int c : {1, 2}) got[i].insert(got[i].end(), w.scope.segments(c).begin(), w.scope.segments(c).end());
    for (int f = 0; f < 3; ++f) files[i][f] = slurp(paths[f]), fs::remove(paths[f]);
    if (i == 1) {
      EXPECT_GT(edges.edges[6].size(), 40'000u);
    }
  }
  for (int f = 0; f < 3; ++f) {
    EXPECT_GT(files[0][f].size(), 10'000u) << f;
    EXPECT_TRUE(files[0][f] == files[1][f]) << "file " << f;
  }
  ASSERT_GT(got[0].size(), 50u);
  expect_same_segments(got[0], got[1]);
}

// A script waiting for console text looks at the run every 100 us, and a long quiet
// stretch (the sweep's zero entries, the carrier off) ends at each look. Marking the looks
// and fetching the edges now and then (every 37th look, or every 641st, about as rarely as
// sinuvo-sim fetches them) cuts the signal where advancing at each look does, whether the
// scope takes edges or runs of periods.
TEST_F(FirmwareObserved, MarkedLooksMeasureAsLooksThatFetchTheEdges) {
  ScopeOptions with_vcd;
  const auto vcd = temp_file("marks.vcd");
  with_vcd.vcd = vcd.string();
  constexpr int kFetchEvery[] = {1, 37, 641};  // looks
  for (const ScopeOptions& options : {ScopeOptions{}, with_vcd}) {
    std::vector<Segment> got[std::size(kFetchEvery)];
    std::string files[std::size(kFetchEvery)];
    for (std::size_t f = 0; f < std::size(kFetchEvery); ++f) {
      Watched w(options);
      int looks = 0;
      for (const auto& [keys, span] : {std::pair{"r", 700}, {"e", 100}, {"s", 1500}}) {
        w.run.send(keys);
        for (const Time end = w.run.board.now() + milliseconds(span); w.run.board.now() < end;) {
          w.wait(microseconds(100));
          if (++looks % kFetchEvery[f] != 0) {
            w.scope.mark(w.run.board.now());
            continue;
          }
          w.run.board.flush_pins();
          w.scope.advance(w.run.board.now());
        }
      }
      w.finish();
      for (const int c : {1, 2}) got[f].insert(got[f].end(), w.scope.segments(c).begin(), w.scope.segments(c).end());
      if (!options.vcd.empty()) files[f] = slurp(vcd);
    }
    ASSERT_GT(got[0].size(), 50u);
    for (std::size_t f = 1; f < std::size(kFetchEvery); ++f) {
      SCOPED_TRACE(kFetchEvery[f]);
      expect_same_segments(got[0], got[f]);
      EXPECT_TRUE(files[f] == files[0]);
    }
  }
  fs::remove(vcd);
}

// The VCD of a stretch of a 150 Hz tone, read back by sigrok: a 100 kHz carrier.
TEST_F(FirmwareObserved, SigrokSeesTheCarrierInTheVcd) {
  if (std::system("sigrok-cli --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "sigrok-cli not installed";
  FirmwareRun run;
  ASSERT_NE(run.run_until_text("e - exit\n\r", 0, seconds(1)), std::string::npos);
  run.send("r");
  run.board.run_for(milliseconds(800));  // the beep, then the first retune to 150 Hz
  const auto path = temp_file("carrier.vcd"), csv = temp_file("carrier.csv");
  // Only 200 us of edges go to the file, moved to start at 0: sigrok makes a sample for
  // every nanosecond from the file's time 0 on.
  struct Window : PinObserver {
    VcdWriter* vcd;
    Time from, to;
    void on_edge(const PinEdge& e) override {
      if (e.time >= from && e.time < to) vcd->on_edge({e.time - from, e.pin, e.level});
    }
  } window;
  VcdWriter vcd(path.string());
  window.vcd = &vcd;
  run.board.flush_pins();
  window.from = run.board.now();
  window.to = window.from + microseconds(200);
  run.board.add_pin_observer(window);
  run.board.run_until(window.to);
  run.board.flush_pins();
  vcd.finish(window.to - window.from);

  const std::string cmd =
      "sigrok-cli -i " + path.string() + " -I vcd:downsample=1000 -O csv > " + csv.string() + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(csv);
  std::string line;
  int column = -1;
  std::vector<int> levels;
  while (std::getline(in, line)) {
    if (line.rfind("; Channels", 0) == 0) {
      std::stringstream names(line.substr(line.find(':') + 1));
      int i = 0;
      for (std::string name; std::getline(names, name, ','); ++i)
        if (name.find("PA6") != std::string::npos) column = i;
      continue;
    }
    if (line.empty() || line[0] == ';' || line.rfind("META", 0) == 0 || line.rfind("logic", 0) == 0) continue;
    ASSERT_GE(column, 0);
    std::stringstream ss(line);
    std::string cell;
    for (int i = 0; i <= column; ++i) std::getline(ss, cell, ',');
    levels.push_back(std::stoi(cell));
  }
  std::vector<std::size_t> rises;
  for (std::size_t i = 1; i < levels.size(); ++i)
    if (levels[i] && !levels[i - 1]) rises.push_back(i);
  ASSERT_GE(rises.size(), 15u) << levels.size() << " samples";
  // Rising edges 10 us apart at 1 ns a sample: the 100 kHz carrier.
  for (std::size_t i = 1; i < rises.size(); ++i) EXPECT_NEAR(rises[i] - rises[i - 1], 10'000.0, 1.0) << i;
  fs::remove(path);
  fs::remove(csv);
}

}  // namespace
}  // namespace sim::observe
