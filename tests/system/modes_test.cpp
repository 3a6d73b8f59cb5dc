// The three modes as the operator drives them: the trimmer across the ADC range with its
// hysteresis and clamps, the manual steps and clamps, and two-channel mode with `n`.
#include <gtest/gtest.h>

#include <ostream>

#include "bench.h"

namespace sinuvo_system {
namespace {

using Modes = SystemTest;

std::uint32_t ticks_for(unsigned hz) { return 48'000'000u / (hz * 256u); }

// Each step sets the trimmer and types a key that trimmer mode ignores, so the pass reads
// the ADC at once. The band: a reading within 60 Hz of the last accepted one is not taken.
TEST_F(Modes, TrimmerAcrossTheRangeWithHysteresisAndClamps) {
  struct Step {
    std::uint16_t code;
    unsigned hz;  // what the readout shows
  };
  const Step steps[] = {
      {400, 1000},   // 1000 Hz, far from the 0 left by reset
      {423, 1000},   // 1057 Hz: within the band, kept
      {424, 1060},   // 1060 Hz: 60 away, taken
      {0, 150},      // floor
      {59, 150},     // 147 Hz, still the floor
      {80, 150},     // 200 Hz is within 60 of the clamped 150
      {84, 210},     // 210 Hz
      {4095, 10000}, // 10237 Hz, clamped
      {4001, 10000}, // 10002 Hz, clamped
      {2024, 5060},
      {2000, 5000},  // 60 below: taken
      {2023, 5000},  // 5057 Hz: kept
      {1977, 5000},  // 4942 Hz: kept
      {1976, 4940},  // 60 below: taken
      {2000, 5000},  // 60 above: taken
      {1, 150},      // 2 Hz
      {3, 150},
      {2048, 5120},
  };
  board().set_trimmer(0);
  b().boot();
  b().send("t");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  for (const Step& s : steps) {
    board().set_trimmer(s.code);
    b().send("x");
    ASSERT_TRUE(b().expect_next(readout(1, s.hz), milliseconds(20))) << s.code << ": " << b().text(b().mark);
    EXPECT_EQ(board().read_symbol32("TIM1_Ticks"), ticks_for(s.hz)) << s.code;
    EXPECT_EQ(board().stats().ticks[0], ticks_for(s.hz)) << s.code;
  }
  // Without a key the pass still samples once per read timeout.
  board().set_trimmer(800);
  EXPECT_TRUE(b().expect_next(readout(1, 2000), milliseconds(600)));
  b().expect_healthy();
}

TEST_F(Modes, TrimmerRemembersTheLastAcceptedFrequencyAcrossManualMode) {
  // Manual mode leaves OLD_F at its last value; trimmer mode compares against it.
  board().set_trimmer(66);  // 165 Hz
  b().boot();
  b().send("r");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  b().send("+");
  ASSERT_TRUE(b().expect_next(readout(1, 160), milliseconds(20)));
  b().send("e");
  ASSERT_TRUE(b().expect_next(std::string(kStop)));
  b().send("t");
  // The first trimmer reading, 165 Hz, lies within 60 of the 160 left behind.
  ASSERT_TRUE(b().expect_next(readout(1, 160)));
}

TEST_F(Modes, ManualStepsAndClampsAtBothEnds) {
  b().boot();
  b().send("r");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  const double beep_ch2 = board().stats().carrier_on_seconds[1];
  const auto press = [&](char key, unsigned hz) {
    b().send(std::string(1, key));
    return b().expect_next(readout(1, hz), milliseconds(20));
  };
  ASSERT_TRUE(press('-', 150));  // floor
  ASSERT_TRUE(press('+', 160));
  ASSERT_TRUE(press('+', 170));
  ASSERT_TRUE(press('-', 160));
  ASSERT_TRUE(press('-', 150));
  ASSERT_TRUE(press('-', 150));
  for (unsigned hz = 160; hz <= 10000; hz += 10) ASSERT_TRUE(press('+', hz)) << hz;
  EXPECT_EQ(board().read_symbol32("TIM1_Ticks"), 18u);
  ASSERT_TRUE(press('+', 10000));  // ceiling
  ASSERT_TRUE(press('+', 10000));
  ASSERT_TRUE(press('-', 9990));
  EXPECT_EQ(board().read_symbol32("TIM1_Ticks"), ticks_for(9990));
  // Only channel 1 plays in manual mode; channel 2 had the beep alone.
  EXPECT_EQ(board().stats().carrier_on_seconds[1], beep_ch2);
  // Leaving and entering again starts from 150 Hz with another beep.
  b().send("e");
  ASSERT_TRUE(b().expect_next(std::string(kStop)));
  b().send("r");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  EXPECT_GT(board().stats().carrier_on_seconds[1], beep_ch2 + 0.07);
  b().expect_healthy();
}

class TwoChannel : public SystemTest {
 protected:
  bool press(char key, int channel, unsigned hz) {
    b().send(std::string(1, key));
    return b().expect_next(readout(channel, hz), milliseconds(20));
  }
};

TEST_F(TwoChannel, KeysMoveTheSelectedChannelAndNTakesEffectOnTheNextPass) {
  b().boot();
  b().send("d");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  // The beep left channel 2 at 426 ticks; its carrier is on from the mode's start.
  EXPECT_EQ(board().stats().ticks[1], 426u);
  ASSERT_TRUE(press('+', 1, 160));
  ASSERT_TRUE(press('+', 1, 170));
  ASSERT_TRUE(press('+', 1, 180));
  EXPECT_EQ(board().stats().ticks[0], ticks_for(180));
  EXPECT_EQ(board().stats().ticks[1], 426u);  // untouched by channel 1's keys
  // `n`: this pass still shows channel 1; the next one retunes channel 2 to its 150 Hz.
  ASSERT_TRUE(press('n', 1, 180));
  EXPECT_EQ(board().stats().ticks[1], 426u);
  ASSERT_TRUE(b().expect_next(readout(2, 150), milliseconds(600)));
  EXPECT_EQ(board().stats().ticks[1], ticks_for(150));
  ASSERT_TRUE(press('+', 2, 160));
  ASSERT_TRUE(press('-', 2, 150));
  ASSERT_TRUE(press('-', 2, 150));  // floor
  ASSERT_TRUE(press('+', 2, 160));
  EXPECT_EQ(board().stats().ticks[0], ticks_for(180));  // channel 1 keeps its frequency
  EXPECT_EQ(board().stats().ticks[1], ticks_for(160));
  ASSERT_TRUE(press('n', 2, 160));
  ASSERT_TRUE(press('x', 1, 180));
  ASSERT_TRUE(press('-', 1, 170));
  EXPECT_EQ(board().stats().ticks[1], ticks_for(160));
  // Both carriers ran all along.
  const sim::BoardStats s0 = board().stats();
  b().run_for(milliseconds(100));
  const sim::BoardStats s1 = board().stats();
  EXPECT_NEAR(s1.carrier_on_seconds[0] - s0.carrier_on_seconds[0], 0.1, 1e-6);
  EXPECT_NEAR(s1.carrier_on_seconds[1] - s0.carrier_on_seconds[1], 0.1, 1e-6);
  // `e`: readout and stop line, carriers off, then the tone alone on channel 2.
  ASSERT_TRUE(press('e', 1, 170));
  ASSERT_TRUE(b().expect_next(std::string(kStop), milliseconds(5)));
  b().run_for(milliseconds(700));
  const sim::BoardStats s2 = board().stats();
  EXPECT_EQ(s2.ticks[1], 374u);
  b().run_for(milliseconds(100));
  EXPECT_EQ(board().stats().carrier_on_seconds[0], s2.carrier_on_seconds[0]);
  EXPECT_EQ(board().stats().carrier_on_seconds[1], s2.carrier_on_seconds[1]);
  b().expect_healthy();
}

// The firmware returns the selection to channel 1 when the mode ends, so entering again
// after leaving with channel 2 selected performs the whole start handling.
TEST_F(TwoChannel, ReentryAfterLeavingWithChannel2SelectedStartsOnChannel1) {
  b().boot();
  b().send("d");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  ASSERT_TRUE(press('+', 1, 160));
  ASSERT_TRUE(press('n', 1, 160));
  ASSERT_TRUE(press('+', 2, 160));
  ASSERT_TRUE(press('e', 2, 160));
  ASSERT_TRUE(b().expect_next(std::string(kStop), milliseconds(5)));
  b().run_for(milliseconds(700));
  EXPECT_EQ(board().stats().ticks[1], 374u);

  const std::size_t beeps_before = b().restarts_of(2).size();
  const sim::BoardStats before = board().stats();
  b().send("d");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  // The beep ran again (channel 2 retuned to 426) and both carriers are on.
  const auto since = b().restarts_of(2);
  ASSERT_GT(since.size(), beeps_before);
  EXPECT_EQ(since.back().ticks, 426u);
  EXPECT_EQ(board().stats().ticks[0], ticks_for(150));
  b().run_for(milliseconds(50));
  const sim::BoardStats after = board().stats();
  EXPECT_GT(after.carrier_on_seconds[0], before.carrier_on_seconds[0] + 0.04);
  EXPECT_GT(after.carrier_on_seconds[1], before.carrier_on_seconds[1] + 0.075 + 0.04);
  // Channel 2's frequencies started over at 150 Hz.
  ASSERT_TRUE(press('n', 1, 150));
  ASSERT_TRUE(b().expect_next(readout(2, 150), milliseconds(600)));
}

// On `e` in a single-channel mode the tone plays first, then channel 1 (its carrier
// already off) is retuned to 150 Hz, then the stop line.
TEST_F(Modes, ExitRetunesChannel1To150AfterTheTone) {
  for (const char* mode : {"t", "r"}) {
    SCOPED_TRACE(mode);
    board().set_trimmer(1600);  // 4000 Hz
    if (b().sent() == 0) b().boot();
    b().send(mode);
    ASSERT_TRUE(b().expect_next(readout(1, *mode == 't' ? 4000 : 150)));
    if (*mode == 'r') {
      b().send("+");
      ASSERT_TRUE(b().expect_next(readout(1, 160), milliseconds(20)));
    }
    const Time at = board().now();
    const double ch1_on = board().stats().carrier_on_seconds[0];
    b().send("e");
    ASSERT_TRUE(b().expect_next(std::string(kStop)));
    const auto ch1 = b().restarts_of(1, at), ch2 = b().restarts_of(2, at);
    ASSERT_FALSE(ch1.empty());
    ASSERT_FALSE(ch2.empty());
    EXPECT_EQ(ch1.back().ticks, 1250u);
    EXPECT_GT(ch1.front().time, ch2.back().time);
    EXPECT_LT(board().stats().carrier_on_seconds[0] - ch1_on, 0.01);
  }
}

// A key typed right behind the command. Manual and trimmer mode beep before their first
// read, so the key waits in the receiver through the beep; two-channel mode reads first
// and only then beeps, so the key ends that read and acts in the very first pass.
struct Typed {
  const char* name;
  const char* keys;
  std::vector<std::string> readouts;
  int frames;         // keys on the line before the beep can start
  double wait;        // and the seconds of read timeout before it
};
void PrintTo(const Typed& p, std::ostream* os) { *os << p.name; }
class TypedWithTheCommand : public SystemTest, public testing::WithParamInterface<Typed> {};

TEST_P(TypedWithTheCommand, FirstPasses) {
  const Typed& p = GetParam();
  board().set_trimmer(0);
  b().boot();
  const Time at = board().now();
  b().send(p.keys);
  for (const std::string& r : p.readouts) ASSERT_TRUE(b().expect_next(r, milliseconds(700))) << r;
  const auto beep = b().restarts_of(2, at);
  ASSERT_FALSE(beep.empty());
  EXPECT_EQ(beep.front().ticks, 426u);
  const double beep_after = to_seconds(beep.front().time - at);
  const double earliest = to_seconds(static_cast<Time>(p.frames) * kFrame) + p.wait;
  EXPECT_GE(beep_after, earliest);
  EXPECT_LT(beep_after, earliest + 0.0015);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TypedWithTheCommand,
    testing::Values(Typed{"manual_plus", "r+", {readout(1, 160)}, 1, 0},
                    Typed{"two_channel_plus", "d+", {readout(1, 160)}, 2, 0},
                    Typed{"two_channel_alone", "d", {readout(1, 150)}, 1, 0.500},
                    Typed{"two_channel_n", "dn", {readout(1, 150), readout(2, 150)}, 2, 0},
                    Typed{"trimmer_key", "tx", {readout(1, 150)}, 1, 0},
                    Typed{"manual_e", "re", {std::string(kStop)}, 1, 0},
                    Typed{"two_channel_e", "de", {readout(1, 150), std::string(kStop)}, 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Leaving one mode and entering another: frequencies do not carry across.
TEST_F(Modes, EachModeStartsFromItsOwnState) {
  board().set_trimmer(1200);  // 3000 Hz
  b().boot();
  b().send("d");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  b().send("+");
  ASSERT_TRUE(b().expect_next(readout(1, 160), milliseconds(20)));
  b().send("e");
  ASSERT_TRUE(b().expect_next(readout(1, 160), milliseconds(20)));
  ASSERT_TRUE(b().expect_next(std::string(kStop), milliseconds(5)));
  b().run_for(milliseconds(650));
  b().send("t");
  ASSERT_TRUE(b().expect_next(readout(1, 3000)));
  b().send("e");
  ASSERT_TRUE(b().expect_next(std::string(kStop)));
  b().send("r");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  b().send("e");
  ASSERT_TRUE(b().expect_next(std::string(kStop)));
  b().send("d");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
}

}  // namespace
}  // namespace sinuvo_system
