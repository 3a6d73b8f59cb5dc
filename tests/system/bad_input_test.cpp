// Line noise at full rate in every state: random bytes, zeros, 0xFF, line ends, bursts
// that overrun the receiver, framing errors and breaks. Afterwards the firmware answers
// the next command exactly, has not faulted and has kept 1 KB of its stack unused.
#include <gtest/gtest.h>

#include <random>
#include <string_view>

#include "bench.h"

namespace sinuvo_system {
namespace {

constexpr std::string_view kKeys = "msdtr+-ne";

// Queues about `duration` of noise on the console line from now; returns when it ends.
// With `keys` false no byte is a command or a key, so the state is known afterwards.
Time queue_noise(Bench& b, std::mt19937& rng, Time duration, bool keys) {
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  auto byte = [&]() {
    while (true) {
      const auto v = static_cast<std::uint8_t>(rng());
      if (keys || kKeys.find(static_cast<char>(v)) == std::string_view::npos) return v;
    }
  };
  std::uint64_t frames = 0;
  const std::uint64_t total = duration / kFrame;
  while (frames < total) {
    std::vector<std::uint8_t> chunk;
    switch (pick(6)) {
      case 0:
        for (std::uint32_t i = 1 + pick(400); i > 0; --i) chunk.push_back(byte());
        break;
      case 1: chunk.assign(1 + pick(60), 0x00); break;
      case 2: chunk.assign(1 + pick(60), 0xFF); break;
      case 3:
        for (std::uint32_t i = 1 + pick(30); i > 0; --i) {
          chunk.push_back('\r');
          chunk.push_back('\n');
        }
        break;
      case 4:
        b.board.console_send_framing_error(byte());
        ++frames;
        break;
      default:
        b.board.console_send_break();
        ++frames;
        break;
    }
    b.send_bytes(chunk);
    frames += chunk.size();
  }
  return b.board.now() + frames * kFrame;
}

class BadInput : public SystemTest {
 protected:
  // Noise for `duration`, then on until the line has been quiet for `after`.
  void noise(Time duration, std::uint32_t seed, Time after = milliseconds(20)) {
    std::mt19937 rng(seed);
    const Time end = queue_noise(b(), rng, duration, false);
    board().run_until(end + after);
  }
  // Everything sent since `from` is the same 25-byte readout, repeated; returns how often.
  std::size_t expect_only(std::size_t from, const std::string& line) {
    const std::string t = b().text(from);
    b().mark = b().sent();
    EXPECT_EQ(t.size() % line.size(), 0u) << t;
    for (std::size_t i = 0; i + line.size() <= t.size(); i += line.size())
      if (t.substr(i, line.size()) != line) {
        ADD_FAILURE() << "at " << i << ": " << t.substr(i, line.size());
        break;
      }
    return t.size() / line.size();
  }
  bool press(char key, int channel, unsigned hz) {
    b().send(std::string(1, key));
    return b().expect_next(readout(channel, hz), milliseconds(20));
  }
};

TEST_F(BadInput, Idle) {
  b().boot();
  const std::size_t retunes = b().restarts.size();
  noise(milliseconds(400), 1);
  EXPECT_EQ(b().sent(), kMenuBytes);
  EXPECT_EQ(b().restarts.size(), retunes);
  EXPECT_EQ(board().stats().carrier_on_seconds[0] + board().stats().carrier_on_seconds[1], 0.0);
  b().send("r");
  EXPECT_TRUE(b().expect_next(readout(1, 150)));
  b().expect_healthy();
}

TEST_F(BadInput, ManualMode) {
  b().boot();
  b().send("r");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  ASSERT_TRUE(press('+', 1, 160));
  const std::size_t from = b().sent();
  noise(milliseconds(400), 2);
  // Each noise byte that reaches the receiver ends a pass's wait early.
  EXPECT_GT(expect_only(from, readout(1, 160)), 30u);
  ASSERT_TRUE(press('+', 1, 170));
  ASSERT_TRUE(press('-', 1, 160));
  b().send("e");
  ASSERT_TRUE(b().expect_next(std::string(kStop)));
  b().expect_healthy();
}

TEST_F(BadInput, TrimmerMode) {
  board().set_trimmer(1000);
  b().boot();
  b().send("t");
  ASSERT_TRUE(b().expect_next(readout(1, 2500)));
  const std::size_t from = b().sent();
  noise(milliseconds(400), 3);
  // Each noise byte that reaches the receiver ends a pass's wait early.
  EXPECT_GT(expect_only(from, readout(1, 2500)), 30u);
  board().set_trimmer(1100);
  ASSERT_TRUE(press('x', 1, 2750));
  b().send("e");
  ASSERT_TRUE(b().expect_next(std::string(kStop)));
  b().expect_healthy();
}

TEST_F(BadInput, TwoChannelModeWithChannel2Selected) {
  b().boot();
  b().send("d");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  ASSERT_TRUE(press('+', 1, 160));
  ASSERT_TRUE(press('n', 1, 160));
  ASSERT_TRUE(press('+', 2, 160));
  const std::size_t from = b().sent();
  noise(milliseconds(400), 4);
  // Each noise byte that reaches the receiver ends a pass's wait early.
  EXPECT_GT(expect_only(from, readout(2, 160)), 30u);
  ASSERT_TRUE(press('+', 2, 170));
  ASSERT_TRUE(press('n', 2, 170));
  ASSERT_TRUE(press('+', 1, 170));
  EXPECT_EQ(board().stats().ticks[1], 48'000'000u / (170 * 256));
  b().expect_healthy();
}

// During the beep nothing is read; the mode then starts as usual.
TEST_F(BadInput, DuringTheBeep) {
  b().boot();
  b().send("r");
  noise(milliseconds(80), 5);
  expect_only(kMenuBytes, readout(1, 150));
  ASSERT_GT(b().sent(), kMenuBytes);  // the noise left a byte waiting: the pass went at once
  ASSERT_TRUE(press('+', 1, 160));
  b().expect_healthy();
}

// During the exit tone nothing is read; the stop line follows it as usual.
TEST_F(BadInput, DuringTheExitTone) {
  b().boot();
  b().send("r");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  const std::size_t from = b().sent();
  b().send("e");
  noise(milliseconds(650), 6);
  EXPECT_EQ(b().text(from), std::string(kStop));
  b().mark = b().sent();
  b().send("r");
  EXPECT_TRUE(b().expect_next(readout(1, 150)));
  b().expect_healthy();
}

// During `m` (beep and menu) nothing is read; the menu comes whole, then idle.
TEST_F(BadInput, DuringTheMenuCommand) {
  b().boot();
  b().send("m");
  noise(milliseconds(150), 8);
  EXPECT_EQ(b().text(kMenuBytes), b().text(0, kMenuBytes));
  b().mark = b().sent();
  b().send("r");
  EXPECT_TRUE(b().expect_next(readout(1, 150)));
  b().expect_healthy();
}

// During two-channel mode's exit tone, which follows the stop line.
TEST_F(BadInput, DuringTheTwoChannelExitTone) {
  b().boot();
  b().send("d");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  b().send("e");
  ASSERT_TRUE(b().expect_next(readout(1, 150), milliseconds(20)));
  ASSERT_TRUE(b().expect_next(std::string(kStop), milliseconds(5)));
  noise(milliseconds(650), 9);
  EXPECT_EQ(b().sent(), b().mark);
  b().send("d");
  EXPECT_TRUE(b().expect_next(readout(1, 150)));
  b().expect_healthy();
}

TEST_F(BadInput, DuringTheSweep) {
  b().boot();
  const Time at = board().now();
  b().send("s");
  noise(milliseconds(5400), 7);
  EXPECT_EQ(b().sent(), kMenuBytes);
  const auto r = b().restarts_of(1, at);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().ticks, 93u);
  EXPECT_LT(r.back().time + milliseconds(12), board().now());  // over
  b().send("r");
  EXPECT_TRUE(b().expect_next(readout(1, 150)));
  b().expect_healthy();
}

// Noise with every byte value, keys and commands included: whatever it made the firmware
// do, `e` and a pause bring it back to idle, and it then answers `r` exactly.
class AnyBytes : public SystemTest, public testing::WithParamInterface<std::uint32_t> {};

TEST_P(AnyBytes, ThenBackToIdleAndAnswering) {
  board().set_trimmer(0);
  b().boot();
  std::mt19937 rng(GetParam());
  board().run_until(queue_noise(b(), rng, milliseconds(1500), true));
  ASSERT_EQ(board().halt(), sim::Halt::Running);
  // Idle means silent (a mode sends a readout every half second) and no retunes (a sweep
  // or a tone is over).
  bool idle = false;
  for (int attempt = 0; attempt < 4 && !idle; ++attempt) {
    b().send("e");
    b().run_for(milliseconds(100));
    const Time start = board().now();
    while (board().now() < start + seconds(7)) {
      b().run_for(milliseconds(100));
      const Time now = board().now();
      const Time last_byte = b().sent() ? board().console_output().back().time : 0;
      const Time last_retune = b().restarts.empty() ? 0 : b().restarts.back().time;
      if (now - last_byte > milliseconds(800) && now - last_retune > milliseconds(800)) {
        idle = true;
        break;
      }
    }
  }
  ASSERT_TRUE(idle);
  b().mark = b().sent();
  b().send("r");
  EXPECT_TRUE(b().expect_next(readout(1, 150)));
  b().expect_healthy();
}

INSTANTIATE_TEST_SUITE_P(Seeds, AnyBytes, testing::Values(11u, 12u, 13u));

}  // namespace
}  // namespace sinuvo_system
