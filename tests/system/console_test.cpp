// The console byte for byte: the menu at power-on and after `m`, readouts and the stop
// line of each mode, keys that do nothing, no echo, and the 500 ms read that paces it all.
#include <gtest/gtest.h>

#include <ostream>

#include "bench.h"

namespace sinuvo_system {
namespace {

using Console = SystemTest;

// The credit lines are a build-time wording: 21 and 23 characters, each ending "\n\r".
std::string expected_menu(const std::string& got) {
  return menu_text(got.substr(13, 23), got.substr(36, 25));
}

TEST_F(Console, MenuIsTheFirstThingSentWhole) {
  b().boot();
  const std::string got = b().text();
  ASSERT_EQ(got.size(), kMenuBytes);
  EXPECT_EQ(got.substr(13 + 21, 2), "\n\r");
  EXPECT_EQ(got.substr(36 + 23, 2), "\n\r");
  EXPECT_EQ(got, expected_menu(got));

  // 15 transmissions: back to back inside one, a short pause between two.
  const auto& out = board().console_output();
  int pauses = 0;
  for (std::size_t i = 1; i < out.size(); ++i) {
    ASSERT_GE(out[i].time - out[i - 1].time, kFrame) << i;
    if (out[i].time - out[i - 1].time > kFrame) ++pauses;
  }
  EXPECT_EQ(pauses, 14);
  // Bring-up is done well before the menu ends; nothing follows it while idle.
  EXPECT_LT(to_seconds(out.back().time), 0.1);
  b().run_for(seconds(2));
  EXPECT_EQ(b().sent(), kMenuBytes);
  const sim::BoardStats s = board().stats();
  EXPECT_EQ(s.carrier_on_seconds[0], 0.0);
  EXPECT_EQ(s.carrier_on_seconds[1], 0.0);
  b().expect_healthy();
}

TEST_F(Console, MBeepsThenSendsTheMenuAgain) {
  b().boot();
  const std::string first = b().text();
  const Time sent_at = board().now();
  b().send("m");
  b().run_until_bytes(2 * kMenuBytes, milliseconds(300));
  ASSERT_EQ(b().sent(), 2 * kMenuBytes);
  EXPECT_EQ(b().text(kMenuBytes), first);
  // The beep (75 to 76 ms of channel 2) comes before the first byte of the menu.
  const Time menu_start = board().console_output()[kMenuBytes].time - kFrame;
  const double gap = to_seconds(menu_start - sent_at - kFrame);
  EXPECT_GE(gap, 0.075);
  EXPECT_LT(gap, 0.0765);
  const sim::BoardStats s = board().stats();
  EXPECT_GE(s.carrier_on_seconds[1], 0.075);
  EXPECT_LE(s.carrier_on_seconds[1], 0.076);
  EXPECT_EQ(s.carrier_on_seconds[0], 0.0);
  EXPECT_EQ(board().read_symbol32("TIM2_Ticks"), 426u);
  // Still idle: a mode starts on the next command.
  b().mark = 2 * kMenuBytes;
  b().send("r");
  EXPECT_TRUE(b().expect_next(readout(1, 150)));
}

// Bytes that are no command in the idle state: nothing is sent back and no output starts.
TEST_F(Console, IdleIgnoresNonCommandsAndEchoesNothing) {
  b().boot();
  const std::string junk = std::string("e+-nMRTDSxq ") + '\r' + '\n' + '\0' + "\xff\x80\x7f";
  for (const char c : junk) {
    b().send(std::string(1, c));
    b().run_for(milliseconds(3));
  }
  b().run_for(milliseconds(600));
  EXPECT_EQ(b().sent(), kMenuBytes);
  EXPECT_EQ(board().stats().carrier_on_seconds[0], 0.0);
  EXPECT_EQ(board().stats().carrier_on_seconds[1], 0.0);
  EXPECT_EQ(board().read_symbol32("TIM1_Ticks"), 1u);
  EXPECT_EQ(board().read_symbol32("TIM2_Ticks"), 1u);
  b().send("r");
  EXPECT_TRUE(b().expect_next(readout(1, 150)));
}

// Keys a mode does not know leave its frequency alone; each ends the 500 ms wait, so the
// same readout comes at once. Typing a command letter inside a mode changes no mode.
struct IgnoredKeys {
  const char* name;
  const char* enter;
  const char* keys;
  int channel;
};
void PrintTo(const IgnoredKeys& p, std::ostream* os) { *os << p.name; }
class IgnoredInMode : public SystemTest, public testing::WithParamInterface<IgnoredKeys> {};

TEST_P(IgnoredInMode, SameReadoutAtOnce) {
  const IgnoredKeys& p = GetParam();
  board().set_trimmer(0);
  b().boot();
  b().send(p.enter);
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  const std::size_t ch2_retunes = b().restarts_of(2).size();
  for (const char* k = p.keys; *k; ++k) {
    const Time at = board().now();
    b().send(std::string(1, *k));
    ASSERT_TRUE(b().expect_next(readout(p.channel, 150), milliseconds(20))) << "key " << int(*k);
    EXPECT_LT(b().mark_time() - at, milliseconds(6));
  }
  EXPECT_EQ(board().read_symbol32("TIM1_Ticks"), 1250u);
  // No second beep (it retunes channel 2): no mode was entered again.
  EXPECT_EQ(b().restarts_of(2).size(), ch2_retunes);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, IgnoredInMode,
    testing::Values(IgnoredKeys{"manual", "r", "tdsmrnx\r\n", 1},
                    IgnoredKeys{"trimmer", "t", "tdsmr+-nx\r", 1},
                    IgnoredKeys{"two_channel", "d", "tdsmrx\r\n", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys typed back to back at line rate while a pass retunes and sends: the receiver holds
// one byte, so the first key is read at once, the second waits for the next pass and any
// further one overruns the receiver and is lost. Nothing else changes.
struct Burst {
  const char* keys;
  std::vector<unsigned> readouts;
};
void PrintTo(const Burst& p, std::ostream* os) { *os << '"' << p.keys << '"'; }
class KeyBurst : public SystemTest, public testing::WithParamInterface<Burst> {};

TEST_P(KeyBurst, OneKeyWaitsTheRestAreLost) {
  const Burst& p = GetParam();
  b().boot();
  b().send("r");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  b().send(p.keys);
  for (const unsigned hz : p.readouts) ASSERT_TRUE(b().expect_next(readout(1, hz), milliseconds(20))) << hz;
  // Then only the 500 ms read: the next readout repeats the last one.
  const std::size_t n = b().sent();
  b().run_for(milliseconds(400));
  EXPECT_EQ(b().sent(), n);
  EXPECT_TRUE(b().expect_next(readout(1, p.readouts.back()), milliseconds(200)));
  b().send("+");
  EXPECT_TRUE(b().expect_next(readout(1, p.readouts.back() + 10), milliseconds(20)));
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyBurst,
                         testing::Values(Burst{"++", {160, 170}}, Burst{"+++", {160, 170}},
                                         Burst{"++++++++", {160, 170}}, Burst{"+-+", {160, 150}},
                                         Burst{"x++", {150, 160}}),
                         [](const auto& info) { return "burst" + std::to_string(info.index); });

// Without a key each mode re-sends its readout once per 500 ms read: the read, the retune,
// the 1 to 2 ms settle and the 25 bytes of the readout. A timeout of 500 expires once
// more than 500 ticks have passed.
TEST_F(Console, ModeReadoutEveryReadTimeout) {
  b().boot();
  b().send("r");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  // A readout is three transmissions: label, digits, " Hz\r".
  const auto& out = board().console_output();
  std::vector<std::size_t> pauses;
  for (std::size_t i = b().mark - 24; i < b().mark; ++i)
    if (out[i].time - out[i - 1].time > kFrame) pauses.push_back(i - (b().mark - 25));
  EXPECT_EQ(pauses, (std::vector<std::size_t>{16, 21}));
  Time last = b().mark_time();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(b().expect_next(readout(1, 150), milliseconds(600)));
    const double gap = to_seconds(b().mark_time() - last) - to_seconds(25 * kFrame);
    EXPECT_GT(gap, 0.501) << i;
    EXPECT_LT(gap, 0.5035) << i;
    last = b().mark_time();
  }
}

// `e` ends each mode with the stop line, which covers the 25 bytes of a readout.
struct StopCase {
  const char* name;
  const char* enter;
  // Two-channel mode sends the pass's readout and the stop line at once, then plays the
  // tone; the single-channel modes play the tone first.
  bool readout_first;
};
void PrintTo(const StopCase& p, std::ostream* os) { *os << p.name; }
class StopLine : public SystemTest, public testing::WithParamInterface<StopCase> {};

TEST_P(StopLine, AfterTheExitTone) {
  const StopCase& p = GetParam();
  board().set_trimmer(0);
  b().boot();
  b().send(p.enter);
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  const Time e_at = board().now();
  b().send("e");
  if (p.readout_first) {
    ASSERT_TRUE(b().expect_next(readout(1, 150), milliseconds(20)));
  }
  ASSERT_TRUE(b().expect_next(std::string(kStop), seconds(1)));
  EXPECT_EQ(kStop.size(), 25u);
  const double delay = to_seconds(b().mark_time() - e_at);
  if (p.readout_first) {
    EXPECT_LT(delay, 0.008);
  } else {
    EXPECT_GT(delay, 0.5);
    EXPECT_LT(delay, 0.62);
  }
  // Idle again: silence, then the next command is answered.
  const std::size_t n = b().sent();
  b().run_for(milliseconds(700));
  EXPECT_EQ(b().sent(), n);
  b().send("r");
  EXPECT_TRUE(b().expect_next(readout(1, 150)));
  b().expect_healthy();
}

INSTANTIATE_TEST_SUITE_P(Modes, StopLine,
                         testing::Values(StopCase{"manual", "r", false}, StopCase{"trimmer", "t", false},
                                         StopCase{"two_channel", "d", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sinuvo_system
