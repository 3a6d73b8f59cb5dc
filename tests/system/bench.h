#pragma once
// The real firmware image on the virtual board, driven as an operator with a terminal,
// a trimmer and an oscilloscope on PA6 and PA7 would drive it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/diagnostics.h"
#include "base/pins.h"
#include "board/board.h"
#include "image/elf_image.h"

namespace sinuvo_system {

using sim::Time;
using sim::milliseconds;
using sim::microseconds;
using sim::seconds;
using sim::to_seconds;
using sim::kNever;

inline constexpr Time kCycle = sim::kCycle48MHz;              // one 48 MHz clock
inline constexpr Time kFrame = 10 * 427 * kCycle;             // one 8N1 frame at BRR 427
inline constexpr Time kCarrierPeriod = 480 * kCycle;          // 10 us
inline constexpr std::size_t kMenuBytes = 272;
inline constexpr std::string_view kStop = "        ukonceno        \r";

inline bool firmware_present() { return std::filesystem::exists(SINUVO_FIRMWARE_ELF); }

// The sine table by its rule: one period over 255 steps, both ends at 126.5, rounded
// up at the start and down at the end.
inline std::vector<std::uint32_t> sine_table() {
  std::vector<std::uint32_t> w(256);
  for (int k = 0; k < 256; ++k)
    w[k] = static_cast<std::uint32_t>(std::lround(126.5 + 126.5 * std::sin(2 * std::numbers::pi * k / 255.0)));
  w[0] = 127;
  w[255] = 126;
  return w;
}

inline std::string readout(int channel, unsigned hz) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%05u", hz);
  return "frekvence" + std::to_string(channel) + ":     " + digits + " Hz\r";
}

inline std::string menu_text(std::string_view credit1, std::string_view credit2) {
  using namespace std::string_literals;
  const std::string intro4 = std::string(25, '-') + "\n\r" + "\0\0\0\0"s;
  return "\n\rGENERATOR\n\r"s + std::string(credit1) + std::string(credit2) + intro4 +
         "t - trimr\n\r" + "r - rucne\n\r" + "\t+ - plus 10Hz\n\r" + "\t- - minus 10Hz\n\r" +
         "d - signal se 2 slozkami\n\r" + "\t+ - plus 10Hz\n\r" + "\t- - minus 10Hz\n\r" +
         "\tn - nastav\n\r\0"s + "s - sweep\n\r" + "e - exit\n\r" + intro4;
}

// Every edge of PA6 and PA7 while recording is on.
class Scope : public sim::PinObserver {
 public:
  void on_edge(const sim::PinEdge& e) override {
    if (!recording) return;
    if (e.pin == 6) pa6.push_back({e.time, e.level});
    if (e.pin == 7) pa7.push_back({e.time, e.level});
  }
  struct Edge {
    Time time;
    bool level;
  };
  const std::vector<Edge>& pin(int channel) const { return channel == 1 ? pa6 : pa7; }
  void clear() {
    pa6.clear();
    pa7.clear();
  }
  bool recording = false;
  std::vector<Edge> pa6, pa7;
};

// Duty of each carrier period seen on a pin, in 48 MHz clocks high, on the grid of the
// carrier's period starts (a period start is a rising edge unless the duty is 0).
struct DutyTrace {
  Time first_start = 0;            // start of period 0
  std::vector<std::uint32_t> duty;  // one per carrier period
  bool on_grid = true;              // every rising edge on the 10 us grid, every high < a period
  Time start(std::size_t k) const { return first_start + k * kCarrierPeriod; }
};

inline DutyTrace duty_trace(const std::vector<Scope::Edge>& edges) {
  DutyTrace t;
  std::size_t i = 0;
  while (i < edges.size() && !edges[i].level) ++i;
  // A stopped carrier keeps its count and resumes from it: when the channel comes on with the
  // count below the compare value, the first pulse rises mid-period. The grid starts at the
  // next rise then.
  if (i + 2 < edges.size() && edges[i + 2].level && (edges[i + 2].time - edges[i].time) % kCarrierPeriod != 0)
    i += 2;
  if (i >= edges.size()) return t;
  t.first_start = edges[i].time;
  for (; i + 1 < edges.size(); i += 2) {
    if (!edges[i].level || edges[i + 1].level) {
      t.on_grid = false;
      return t;
    }
    const Time rise = edges[i].time, fall = edges[i + 1].time;
    const Time offset = rise - t.first_start;
    if (offset % kCarrierPeriod != 0 || fall - rise >= kCarrierPeriod || (fall - rise) % kCycle != 0) {
      t.on_grid = false;
      return t;
    }
    const std::size_t k = offset / kCarrierPeriod;
    t.duty.resize(k, 0);  // periods without a rise stayed low
    t.duty.push_back(static_cast<std::uint32_t>((fall - rise) / kCycle));
  }
  return t;
}

// Frequency of the sine behind a duty trace from its rising crossings of the mid-level.
inline std::optional<double> crossing_frequency(const DutyTrace& t) {
  std::vector<Time> crossings;
  for (std::size_t k = 1; k < t.duty.size(); ++k)
    if (2 * t.duty[k - 1] < 253 && 2 * t.duty[k] > 253) crossings.push_back(t.start(k));
  if (crossings.size() < 3) return std::nullopt;
  return static_cast<double>(crossings.size() - 1) / to_seconds(crossings.back() - crossings.front());
}

class Bench {
 public:
  explicit Bench(sim::BoardOptions options = {}, const char* image = SINUVO_FIRMWARE_ELF) : board(options) {
    board.load(sim::ElfImage::load(image));
    board.on_sample_timer_restart([this](const sim::SampleTimerRestart& r) { restarts.push_back(r); });
  }

  // Watches PA6 and PA7 from now on; edges are kept only while scope.recording is set.
  void attach_scope() { board.add_pin_observer(scope); }
  // Records from now on: the edges before now are delivered first, unrecorded (the board
  // delivers them lazily, at its own flushes otherwise).
  void start_recording() {
    board.flush_pins();
    scope.clear();
    scope.recording = true;
  }
  // Ends the recording with every edge before now.
  void stop_recording() {
    board.flush_pins();
    scope.recording = false;
  }

  std::string text(std::size_t from = 0, std::size_t count = std::string::npos) const {
    std::string s;
    const auto& out = board.console_output();
    const std::size_t end = count == std::string::npos ? out.size() : std::min(out.size(), from + count);
    for (std::size_t i = from; i < end; ++i) s += static_cast<char>(out[i].byte);
    return s;
  }
  std::size_t sent() const { return board.console_output().size(); }
  void send(std::string_view keys) {
    board.console_send({reinterpret_cast<const std::uint8_t*>(keys.data()), keys.size()});
  }
  void send_bytes(const std::vector<std::uint8_t>& bytes) { board.console_send(bytes); }

  // Runs until `needle` arrives in the bytes not matched yet, at most `within`. Returns
  // true and moves `mark` past it.
  bool expect(std::string_view needle, Time within = seconds(1)) {
    const Time deadline = board.now() + within;
    while (true) {
      const std::string t = text(mark);
      const std::size_t at = t.find(needle);
      if (at != std::string::npos) {
        mark += at + needle.size();
        return true;
      }
      if (board.now() >= deadline || board.halt() != sim::Halt::Running) return false;
      board.run_until(std::min(deadline, board.now() + microseconds(200)));
    }
  }
  // Like expect, but the needle must be the very next bytes sent.
  bool expect_next(std::string_view needle, Time within = seconds(1)) {
    const std::size_t before = mark;
    return expect(needle, within) && mark == before + needle.size();
  }
  // Time the byte just before `mark` ended.
  Time mark_time() const { return board.console_output()[mark - 1].time; }

  // Power-on to the end of the menu.
  void boot() {
    run_until_bytes(kMenuBytes, milliseconds(200));
    ASSERT_EQ(sent(), kMenuBytes) << sim::halt_name(board.halt());
    mark = kMenuBytes;
  }
  void run_until_bytes(std::size_t count, Time within) {
    const Time deadline = board.now() + within;
    while (sent() < count && board.now() < deadline && board.halt() == sim::Halt::Running)
      board.run_until(std::min(deadline, board.now() + microseconds(100)));
  }
  void run_for(Time t) { board.run_for(t); }

  std::vector<sim::SampleTimerRestart> restarts_of(int channel, Time from = 0) const {
    std::vector<sim::SampleTimerRestart> r;
    for (const auto& e : restarts)
      if (e.channel == channel && e.time >= from) r.push_back(e);
    return r;
  }

  // DMA requests of a channel's stream strictly before `t`, worked out from the sample
  // timer's restarts: after a restart with period T the first request is T clocks later,
  // then one every T. An overflow on the very clock of the next restart still requests.
  std::uint64_t requests_before(int channel, Time t) {
    Requests& m = requests_[channel - 1];
    for (; m.seen < restarts.size(); ++m.seen) {
      const sim::SampleTimerRestart& r = restarts[m.seen];
      if (r.channel != channel) continue;
      if (!m.time.empty()) m.count.push_back(m.count.back() + in_period(m, m.time.size() - 1, r.time + 1));
      else m.count.push_back(0);
      m.time.push_back(r.time);
      m.ticks.push_back(r.ticks);
    }
    const auto it = std::lower_bound(m.time.begin(), m.time.end(), t);  // first restart at or after t
    if (it == m.time.begin()) return 0;
    const std::size_t i = static_cast<std::size_t>(it - m.time.begin()) - 1;
    return m.count[i] + in_period(m, i, t);
  }

  std::uint32_t stack_unused() {
    return board.stats().min_sp - *board.symbol("_ebss");
  }
  void expect_healthy() {
    EXPECT_EQ(board.halt(), sim::Halt::Running) << sim::halt_name(board.halt());
    EXPECT_GE(stack_unused(), 1024u);
  }

  sim::Board board;
  Scope scope;
  std::vector<sim::SampleTimerRestart> restarts;
  std::size_t mark = 0;  // console bytes already matched

 private:
  struct Requests {
    std::size_t seen = 0;  // restarts looked at
    std::vector<Time> time;
    std::vector<std::uint32_t> ticks;
    std::vector<std::uint64_t> count;  // requests before each restart
  };
  static std::uint64_t in_period(const Requests& m, std::size_t i, Time end) {
    if (m.ticks[i] < 2 || end <= m.time[i]) return 0;  // ARR = 0 holds the timer
    return (end - m.time[i] - 1) / (m.ticks[i] * kCycle);
  }
  Requests requests_[2];
};

// Every carrier period of the trace that ends by `until` latched the sample the stream had
// written last before it began: Wave[n - 1] after n requests, the compare value 0 before
// any. The stream's own transfer count agrees with the requests worked out.
inline void expect_duty_follows_stream(Bench& b, int channel, const DutyTrace& t, Time until = kNever) {
  static const std::vector<std::uint32_t> wave = sine_table();
  ASSERT_TRUE(t.on_grid);
  ASSERT_GT(t.duty.size(), 2u);
  int mismatches = 0;
  for (std::size_t k = 1; k < t.duty.size() && t.start(k) + kCarrierPeriod <= until; ++k) {
    const std::uint64_t n = b.requests_before(channel, t.start(k));
    const std::uint32_t expected = n == 0 ? 0 : wave[(n - 1) % 256];
    if (t.duty[k] != expected && ++mismatches <= 5)
      ADD_FAILURE() << "channel " << channel << " period " << k << " at " << to_seconds(t.start(k))
                    << " s: duty " << t.duty[k] << ", sample " << n << " is " << expected;
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(b.board.stats().dma_transfers[channel == 1 ? 1 : 4], b.requests_before(channel, b.board.now() + 1));
}

// A fresh board per test; any board diagnostic fails the test.
class SystemTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!firmware_present())
      GTEST_SKIP() << "no firmware image at " SINUVO_FIRMWARE_ELF " (build the firmware preset)";
    bench_ = std::make_unique<Bench>(options());
  }
  void TearDown() override {
    if (!bench_) return;
    for (const sim::Diagnostic& d : bench_->board.diagnostics().entries())
      ADD_FAILURE() << "diagnostic at " << to_seconds(d.time) << " s: " << d.message;
  }
  virtual sim::BoardOptions options() const { return {}; }
  Bench& b() { return *bench_; }
  sim::Board& board() { return bench_->board; }
  std::unique_ptr<Bench> bench_;
};

}  // namespace sinuvo_system
