// Line noise at full rate in every state: random bytes, zeros, 0xFF, line ends, bursts
// that overrun the receiver, framing errors and breaks. Afterwards the firmware answers
// the next command exactly, has not faulted and has kept 1 KB of its stack unused.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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
  // Everything sent since `from` is `line`, repeated; returns how often.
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

// One step of an operator: optionally turn the trimmer, send keys, then expect the very next
// bytes the firmware sends (when `reply` is not empty) within `within`.
struct Step {
  std::optional<std::uint16_t> trimmer;
  std::string keys;
  std::string reply;
  Time within = seconds(1);
};
Step key(std::string keys, std::string reply, Time within = seconds(1)) {
  return {{}, std::move(keys), std::move(reply), within};
}
// A key whose readout comes at once, as when a mode reads a key between two passes.
Step press(char k, int channel, unsigned hz) {
  return key(std::string(1, k), readout(channel, hz), milliseconds(20));
}
Step reply(std::string text, Time within) { return {{}, "", std::move(text), within}; }
Step trimmer(std::uint16_t level) { return {level, "", "", {}}; }

// A state, the noise in it, and what the firmware sends meanwhile: only `during`, repeated
// between `at_least` and `at_most` times (an empty `during`: nothing at all).
struct NoiseCase {
  const char* name;
  std::optional<std::uint16_t> trimmer_at_boot;
  std::vector<Step> before;  // from the menu into the state
  std::string command;       // sent just before the noise starts; its answer comes during it
  Time noise;
  std::uint32_t seed;
  std::string during;
  std::size_t at_least, at_most;
  std::vector<Step> after;  // the state (or idle) is as it was
  std::optional<unsigned> channel2_hz;  // the frequency channel 2 is left at
};

void PrintTo(const NoiseCase& c, std::ostream* out) { *out << c.name; }

constexpr std::size_t kMany = std::numeric_limits<std::size_t>::max();
// Stands for the menu as the firmware sent it at power-on (its credit lines are its own).
const std::string kBootMenu = "(the menu sent at boot)";

std::vector<NoiseCase> noise_cases() {
  const std::string stop(kStop);
  // In a mode each noise byte that reaches the receiver ends a pass's wait early: many readouts.
  return {
      {"ManualMode", {}, {key("r", readout(1, 150)), press('+', 1, 160)}, "", milliseconds(400), 2,
       readout(1, 160), 31, kMany, {press('+', 1, 170), press('-', 1, 160), key("e", stop)}, {}},
      {"TrimmerMode", 1000, {key("t", readout(1, 2500))}, "", milliseconds(400), 3,
       readout(1, 2500), 31, kMany, {trimmer(1100), press('x', 1, 2750), key("e", stop)}, {}},
      {"TwoChannelModeWithChannel2Selected", {},
       {key("d", readout(1, 150)), press('+', 1, 160), press('n', 1, 160), press('+', 2, 160)}, "",
       milliseconds(400), 4, readout(2, 160), 31, kMany,
       {press('+', 2, 170), press('n', 2, 170), press('+', 1, 170)}, 170},
      // During the beep nothing is read; the mode then starts as usual. The noise leaves a
      // byte waiting, so the first pass goes at once: at least one readout.
      {"DuringTheBeep", {}, {}, "r", milliseconds(80), 5, readout(1, 150), 1, kMany,
       {press('+', 1, 160)}, {}},
      // During the exit tone nothing is read; the stop line follows it as usual.
      {"DuringTheExitTone", {}, {key("r", readout(1, 150))}, "e", milliseconds(650), 6, stop, 1, 1,
       {key("r", readout(1, 150))}, {}},
      // During `m` (beep and menu) nothing is read; the menu comes whole, then idle.
      {"DuringTheMenuCommand", {}, {}, "m", milliseconds(150), 8, kBootMenu, 1, 1,
       {key("r", readout(1, 150))}, {}},
      // During two-channel mode's exit tone, which follows the stop line.
      {"DuringTheTwoChannelExitTone", {},
       {key("d", readout(1, 150)), key("e", readout(1, 150), milliseconds(20)),
        reply(stop, milliseconds(5))},
       "", milliseconds(650), 9, "", 0, 0, {key("d", readout(1, 150))}, {}},
  };
}

class NoiseInAState : public BadInput, public testing::WithParamInterface<NoiseCase> {
 protected:
  void run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      if (s.trimmer) board().set_trimmer(*s.trimmer);
      if (!s.keys.empty()) b().send(s.keys);
      if (!s.reply.empty()) {
        ASSERT_TRUE(b().expect_next(s.reply, s.within)) << s.keys << " -> " << s.reply;
      }
    }
  }
};

TEST_P(NoiseInAState, ChangesNothing) {
  const NoiseCase& c = GetParam();
  if (c.trimmer_at_boot) board().set_trimmer(*c.trimmer_at_boot);
  b().boot();
  ASSERT_NO_FATAL_FAILURE(run(c.before));
  const std::size_t from = b().sent();
  if (!c.command.empty()) b().send(c.command);
  noise(c.noise, c.seed);
  if (c.during.empty()) {
    EXPECT_EQ(b().text(b().mark), "");
  } else {
    const std::string during = c.during == kBootMenu ? b().text(0, kMenuBytes) : c.during;
    const std::size_t times = expect_only(from, during);
    EXPECT_GE(times, c.at_least);
    EXPECT_LE(times, c.at_most);
  }
  ASSERT_NO_FATAL_FAILURE(run(c.after));
  if (c.channel2_hz) {
    EXPECT_EQ(board().stats().ticks[1], 48'000'000u / (*c.channel2_hz * 256));
  }
  b().expect_healthy();
}

INSTANTIATE_TEST_SUITE_P(States, NoiseInAState, testing::ValuesIn(noise_cases()),
                         [](const testing::TestParamInfo<NoiseCase>& info) { return info.param.name; });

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
