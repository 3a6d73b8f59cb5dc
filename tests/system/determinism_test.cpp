// The same scenario twice gives the same console bytes at the same times and the same
// edges on PA2, PA6 and PA7; skipping polling loops changes none of it.
#include <gtest/gtest.h>

#include <random>

#include "bench.h"

namespace sinuvo_system {
namespace {

// A digest of every pin edge: count and FNV-1a over (time, pin, level).
class EdgeDigest : public sim::PinObserver {
 public:
  void on_edge(const sim::PinEdge& e) override {
    ++count;
    mix(e.time);
    mix(e.pin);
    mix(e.level);
  }
  std::uint64_t count = 0;
  std::uint64_t hash = 14695981039346656037ull;

 private:
  void mix(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      hash ^= (v >> (8 * i)) & 0xFF;
      hash *= 1099511628211ull;
    }
  }
};

struct Recording {
  std::vector<sim::ConsoleByte> console;
  std::uint64_t edges = 0, digest = 0;
  std::vector<sim::SampleTimerRestart> restarts;
  sim::BoardStats stats;
};

// Boot, manual mode with a step, two-channel mode on both channels, the trimmer, and
// the first part of a sweep, with keys at odd moments.
Recording play(sim::BoardOptions options, bool long_run, bool noise = false) {
  Bench b(options);
  EdgeDigest digest;
  b.board.add_pin_observer(digest);
  b.board.set_trimmer(1234);
  b.boot();
  const auto key = [&](const char* k, Time after) {
    b.send(k);
    b.run_for(after);
  };
  key("r", milliseconds(620));
  key("+", microseconds(3777));
  if (noise) {
    // Every byte value at full line rate, with breaks and framing errors between.
    std::mt19937 rng(5);
    for (int i = 0; i < 3000; ++i) {
      const auto v = static_cast<std::uint8_t>(rng());
      if (v == 'e') continue;
      if (i % 97 == 0) b.board.console_send_break();
      if (i % 89 == 0) b.board.console_send_framing_error(v);
      b.send_bytes({v});
    }
    b.run_for(milliseconds(400));
  }
  key("e", milliseconds(700));
  if (long_run) {
    key("d", milliseconds(90));
    key("+", milliseconds(13));
    key("n", milliseconds(510));
    key("+", milliseconds(7));
    key("e", milliseconds(650));
    key("t", milliseconds(100));
    b.board.set_trimmer(3210);
    key("x", milliseconds(20));
    key("e", milliseconds(700));
    key("s", milliseconds(300));
  }
  b.board.flush_pins();
  return {b.board.console_output(), digest.count, digest.hash, b.restarts, b.board.stats()};
}

void expect_same(const Recording& a, const Recording& b) {
  ASSERT_EQ(a.console.size(), b.console.size());
  for (std::size_t i = 0; i < a.console.size(); ++i) {
    ASSERT_EQ(a.console[i].byte, b.console[i].byte) << i;
    ASSERT_EQ(a.console[i].time, b.console[i].time) << i;
  }
  EXPECT_EQ(a.edges, b.edges);
  EXPECT_EQ(a.digest, b.digest);
  ASSERT_EQ(a.restarts.size(), b.restarts.size());
  for (std::size_t i = 0; i < a.restarts.size(); ++i) {
    EXPECT_EQ(a.restarts[i].time, b.restarts[i].time) << i;
    EXPECT_EQ(a.restarts[i].ticks, b.restarts[i].ticks) << i;
  }
  for (int ch = 0; ch < 5; ++ch) EXPECT_EQ(a.stats.dma_transfers[ch], b.stats.dma_transfers[ch]);
  EXPECT_EQ(a.stats.exceptions, b.stats.exceptions);
  EXPECT_EQ(a.stats.min_sp, b.stats.min_sp);
}

TEST(Determinism, SameScenarioTwiceSameBytesAndEdges) {
  if (!firmware_present()) GTEST_SKIP() << "no firmware image";
  const Recording a = play({}, true), b = play({}, true);
  ASSERT_GT(a.console.size(), kMenuBytes + 100);
  ASSERT_GT(a.edges, 100'000u);
  expect_same(a, b);
  EXPECT_EQ(a.stats.instructions, b.stats.instructions);
  EXPECT_EQ(a.stats.cycles, b.stats.cycles);
}

TEST(Determinism, SameUnderLineNoiseWithoutFastForward) {
  if (!firmware_present()) GTEST_SKIP() << "no firmware image";
  sim::BoardOptions slow;
  slow.fast_forward = false;
  expect_same(play({}, false, true), play(slow, false, true));
}

TEST(Determinism, SameWithoutFastForward) {
  if (!firmware_present()) GTEST_SKIP() << "no firmware image";
  sim::BoardOptions slow;
  slow.fast_forward = false;
  expect_same(play({}, false), play(slow, false));
}

}  // namespace
}  // namespace sinuvo_system
