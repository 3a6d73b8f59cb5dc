// The real firmware image on the board: the menu after reset, then manual mode with
// `r`, `+`, `e`, byte for byte and with the line's timing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "testing/firmware_run.h"

namespace sim {
namespace {

using testing_support::FirmwareRun;

// One 8N1 frame at BRR 427 from 48 MHz (112412 baud): 10 bits of 427 bus clocks.
constexpr Time kFrame = 10 * 427 * kCycle48MHz;

std::string menu_without_credits() {
  using namespace std::string_literals;
  const std::string intro4 = std::string(25, '-') + "\n\r" + "\0\0\0\0"s;
  return "\n\rGENERATOR\n\r"s + "<credit 1>" + "<credit 2>" + intro4 + "t - trimr\n\r" +
         "r - rucne\n\r" + "\t+ - plus 10Hz\n\r" + "\t- - minus 10Hz\n\r" +
         "d - signal se 2 slozkami\n\r" + "\t+ - plus 10Hz\n\r" + "\t- - minus 10Hz\n\r" +
         "\tn - nastav\n\r\0"s + "s - sweep\n\r" + "e - exit\n\r" + intro4;
}

std::string readout(int channel, const char* digits) {
  return "frekvence" + std::to_string(channel) + ":     " + digits + " Hz\r";
}

class Firmware : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_FIRMWARE();
    run_ = std::make_unique<FirmwareRun>();
  }
  void TearDown() override {
    if (!run_) return;
    for (const Diagnostic& d : run_->board.diagnostics().entries())
      ADD_FAILURE() << "diagnostic at " << to_seconds(d.time) << " s: " << d.message;
  }
  Board& board() { return run_->board; }
  // End of the stop bit of the last byte of the text that ends at `end`.
  Time end_time(std::size_t end) { return board().console_output()[end - 1].time; }
  std::unique_ptr<FirmwareRun> run_;
};

TEST_F(Firmware, MenuFirstThenManualModeAnswersRPlusE) {
  // The menu: 272 bytes in 15 transmissions, the first bytes after reset.
  ASSERT_EQ(run_->run_until_bytes(272, seconds(3)), 272u) << "halt: " << halt_name(board().halt());
  const std::string got = run_->text();
  const std::string expected = menu_without_credits();
  // The credit lines are a build-time wording: 21 and 23 characters, each ending "\n\r".
  const std::string credit1 = got.substr(13, 23), credit2 = got.substr(36, 25);
  EXPECT_EQ(credit1.substr(21), "\n\r");
  EXPECT_EQ(credit2.substr(23), "\n\r");
  EXPECT_EQ(got.substr(0, 13) + got.substr(61), expected.substr(0, 13) + expected.substr(33));
  EXPECT_EQ(got.size(), 272u);

  // At 112412 baud the menu takes 272 frames, about 24.2 ms, plus the short gaps
  // between the 15 transmissions.
  const auto& out = board().console_output();
  const Time menu_start = out.front().time - kFrame;
  const Time menu_time = out.back().time - menu_start;
  EXPECT_GE(menu_time, 272 * kFrame);
  EXPECT_LT(menu_time, 272 * kFrame + microseconds(500)) << to_seconds(menu_time);
  for (std::size_t i = 1; i < out.size(); ++i) ASSERT_GE(out[i].time - out[i - 1].time, kFrame) << i;

  // Idle: nothing more arrives while the loop polls.
  board().run_for(milliseconds(600));
  EXPECT_EQ(board().console_output().size(), 272u);
  EXPECT_EQ(board().stats().carrier_on_seconds[0], 0.0);
  EXPECT_EQ(board().stats().carrier_on_seconds[1], 0.0);

  // `r`: the 75 ms beep on channel 2, channel 1 on at 150 Hz, then after the 500 ms
  // key wait the first readout.
  const Time r_sent = board().now();
  run_->send("r");
  const std::size_t r_end = run_->run_until_text(readout(1, "00150"), 272, seconds(2));
  ASSERT_NE(r_end, std::string::npos) << run_->text().substr(272);
  EXPECT_EQ(r_end, 272u + 25u);  // the readout is the very next thing sent
  const double r_delay = to_seconds(end_time(r_end) - r_sent);
  EXPECT_GT(r_delay, 0.575);
  EXPECT_LT(r_delay, 0.590);
  EXPECT_EQ(board().read_symbol32("TIM1_Ticks"), 1250u);
  EXPECT_EQ(board().stats().ticks[0], 1250u);
  EXPECT_EQ(board().read_symbol32("TIM2_Ticks"), 426u);  // left by the beep
  const BoardStats after_r = board().stats();
  EXPECT_GE(after_r.carrier_on_seconds[1], 0.075);
  EXPECT_LE(after_r.carrier_on_seconds[1], 0.077);
  EXPECT_GT(after_r.carrier_on_seconds[0], 0.0);
  EXPECT_TRUE(after_r.carrier_on[0]);
  EXPECT_FALSE(after_r.carrier_on[1]);  // the beep is over
  EXPECT_EQ(after_r.bus_clock_hz, 48e6);

  // `+`: 160 Hz, 48000000 / (160 * 256) = 1171 ticks, readout at once.
  const Time plus_sent = board().now();
  run_->send("+");
  const std::size_t plus_end = run_->run_until_text(readout(1, "00160"), r_end, seconds(1));
  ASSERT_NE(plus_end, std::string::npos) << run_->text().substr(r_end);
  EXPECT_LT(end_time(plus_end) - plus_sent, milliseconds(10));
  EXPECT_EQ(board().read_symbol32("TIM1_Ticks"), 1171u);
  EXPECT_EQ(board().stats().ticks[0], 1171u);

  // `e`: channel 1 off, the falling tone (100 steps of 5 to 6 ms), then the stop line.
  const Time e_sent = board().now();
  run_->send("e");
  const std::size_t e_end = run_->run_until_text("        ukonceno        \r", plus_end, seconds(2));
  ASSERT_NE(e_end, std::string::npos) << run_->text().substr(plus_end);
  // Only readouts of 160 Hz between the `+` and the stop line.
  const std::string between = run_->text().substr(plus_end, e_end - 25 - plus_end);
  for (std::size_t i = 0; i < between.size(); i += 25) EXPECT_EQ(between.substr(i, 25), readout(1, "00160"));
  const double e_delay = to_seconds(end_time(e_end) - e_sent);
  EXPECT_GT(e_delay, 0.5);
  EXPECT_LT(e_delay, 0.7);
  EXPECT_EQ(board().read_symbol32("TIM2_Ticks"), 374u);  // the tone's last step, 501 Hz

  const BoardStats at_stop = board().stats();
  board().run_for(milliseconds(200));
  const BoardStats later = board().stats();
  EXPECT_EQ(later.carrier_on_seconds[0], at_stop.carrier_on_seconds[0]);
  EXPECT_EQ(later.carrier_on_seconds[1], at_stop.carrier_on_seconds[1]);
  EXPECT_EQ(board().console_output().size(), e_end);
  EXPECT_EQ(board().halt(), Halt::Running);

  // The time base and the stream interrupts, by name.
  EXPECT_NEAR(static_cast<double>(later.exceptions.at("SysTick_Handler")), 1000 * later.virtual_seconds, 2);
  EXPECT_GT(later.exceptions.at("DMA1_Channel2_3_IRQHandler"), 0u);
  EXPECT_GT(later.exceptions.at("DMA1_Channel4_5_IRQHandler"), 0u);
  EXPECT_GT(later.dma_transfers[1], 0u);  // channel 2: output channel 1
  EXPECT_GT(later.dma_transfers[4], 0u);  // channel 5: output channel 2
  EXPECT_EQ(later.dma_transfers[0] + later.dma_transfers[2] + later.dma_transfers[3], 0u);
  EXPECT_GT(later.min_sp, 0x2000'0000u);
  EXPECT_LT(later.min_sp, 0x2000'1800u);
}

TEST_F(Firmware, TrimmerModeFollowsThePot) {
  ASSERT_EQ(run_->run_until_bytes(272, seconds(3)), 272u);
  struct Step {
    std::uint16_t code;
    const char* digits;
  };
  // 2.5 Hz a count: 2000 -> 5000 Hz, 0 -> 150 Hz (the floor), 4095 -> 10000 Hz (clamped).
  const Step steps[] = {{2000, "05000"}, {0, "00150"}, {4095, "10000"}};
  std::size_t from = 272;
  run_->send("t");
  for (const Step& s : steps) {
    board().set_trimmer(s.code);
    const std::size_t end = run_->run_until_text(readout(1, s.digits), from, seconds(2));
    ASSERT_NE(end, std::string::npos) << s.code << ": " << run_->text().substr(from);
    from = end;
  }
}

// Started the way the bootloader leaves the chip, the reset code maps main flash at 0
// itself and the firmware comes up as usual.
TEST(FirmwareBoot, FromSystemMemoryRemapsFlashAndShowsTheMenu) {
  REQUIRE_FIRMWARE();
  FirmwareRun run({.boot_from_system_memory = true});
  ASSERT_EQ(run.run_until_bytes(272, seconds(3)), 272u) << halt_name(run.board.halt());
  EXPECT_EQ(run.text().substr(0, 13), "\n\rGENERATOR\n\r");
  EXPECT_EQ(run.board.read32(0x4001'0000) & 3u, 0u);  // SYSCFG_CFGR1.MEM_MODE: main flash
  EXPECT_EQ(run.board.read32(0x0000'0004), run.board.read32(0x0800'0004));
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

class EdgeLog final : public PinObserver {
 public:
  void on_edge(const PinEdge& e) override { edges.push_back(e); }
  std::vector<PinEdge> edges;
};

bool same_edges(const std::vector<PinEdge>& a, const std::vector<PinEdge>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const PinEdge& x, const PinEdge& y) {
    return x.time == y.time && x.pin == y.pin && x.level == y.level;
  });
}

// An observer sees the same edges whether they are fetched once or at every frame start
// of the console line, where a byte the firmware writes in that very tick starts a frame
// after the fetch.
TEST(FirmwarePins, EdgesDoNotDependOnWhenTheyAreFetched) {
  REQUIRE_FIRMWARE();
  const Time span = milliseconds(80);  // the menu, ~800 frames
  FirmwareRun once;
  EdgeLog whole;
  once.board.add_pin_observer(whole);
  once.board.run_until(span);
  once.board.flush_pins_at_end();

  FirmwareRun often;
  EdgeLog pieces;
  often.board.add_pin_observer(pieces);
  std::size_t stops = 0;
  for (const PinEdge& e : whole.edges) {
    if (e.pin != 2 || e.level) continue;
    often.board.run_until(e.time);
    often.board.flush_pins();
    ++stops;
  }
  often.board.run_until(span);
  often.board.flush_pins_at_end();

  ASSERT_GT(stops, 500u);
  EXPECT_EQ(often.text(), once.text());
  EXPECT_EQ(pieces.edges.size(), whole.edges.size());
  EXPECT_TRUE(same_edges(pieces.edges, whole.edges));
}

// A watcher that never asks still gets the edges, at most a little over 64 ms late: the
// board flushes on its own, so the pins' drivers keep no longer history than that.
TEST(FirmwarePins, EdgesArriveWithoutAFlushWithinTheBoardsOwnBound) {
  REQUIRE_FIRMWARE();
  FirmwareRun run;
  EdgeLog log;
  run.board.add_pin_observer(log);
  ASSERT_NE(run.run_until_text("e - exit\n\r", 0, seconds(1)), std::string::npos);
  run.send("r");
  ASSERT_NE(run.run_until_text(readout(1, "00150"), 0, seconds(1)), std::string::npos);
  run.board.run_for(milliseconds(100));  // the beep is over, PA6 carries the tone
  run.board.flush_pins();
  Time latest_lag = 0;
  for (int i = 0; i < 300; ++i) {
    run.board.run_for(microseconds(700));
    Time last = 0;
    for (auto e = log.edges.rbegin(); e != log.edges.rend(); ++e)
      if (e->pin == 6) {
        last = e->time;
        break;
      }
    latest_lag = std::max(latest_lag, run.board.now() - last);
  }
  // 64 ms, the slice that passes it, and the few carrier periods of the table's zero entries.
  EXPECT_LT(latest_lag, milliseconds(66));
}

}  // namespace
}  // namespace sim
