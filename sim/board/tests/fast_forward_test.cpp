// Fast-forward of polling loops must not change anything a user or a test can see:
// the same scenario with it on and off gives the same console bytes and times, pin
// edges, sample-timer restarts, register and memory contents, and counts.
#include <gtest/gtest.h>

#include <vector>

#include "bus/bus.h"
#include "core/cpu.h"
#include "testing/firmware_run.h"

namespace sim {
namespace {

using testing_support::FirmwareRun;

// Every edge folded into a hash per pin, so 100 kHz PWM costs no memory.
class EdgeDigest final : public PinObserver {
 public:
  void on_edge(const PinEdge& e) override {
    auto& d = pins[e.pin];
    d.count++;
    for (const std::uint64_t v : {e.time, static_cast<std::uint64_t>(e.level)}) {
      d.hash ^= v;
      d.hash *= 0x100000001b3ull;  // FNV-1a step over the words
    }
    d.last = e.time;
  }
  struct Pin {
    std::uint64_t count = 0, hash = 0xcbf29ce484222325ull;
    Time last = 0;
    bool operator==(const Pin&) const = default;
  };
  std::map<int, Pin> pins;
};

struct Outcome {
  std::vector<std::pair<Time, std::uint8_t>> console;
  std::map<int, EdgeDigest::Pin> edges;
  std::vector<std::tuple<int, Time, std::uint32_t>> restarts;
  std::vector<std::uint32_t> registers;
  std::vector<std::uint8_t> ram;
  std::vector<std::uint32_t> core;
  std::uint64_t instructions = 0, cycles = 0;
  Time now = 0;
  std::map<std::string, std::uint64_t> exceptions;
  std::vector<std::uint64_t> dma;
  std::vector<double> carrier_on;
};

// Registers whose read has no side effect, across every model the firmware uses.
constexpr std::uint32_t kRegisters[] = {
    0x4002'1000, 0x4002'1004, 0x4002'1014, 0x4002'1018, 0x4002'101C, 0x4002'1034,  // RCC
    0x4002'2000,                                                                   // FLASH ACR
    0x4001'0000,                                                                   // SYSCFG
    0x4800'0000, 0x4800'0004, 0x4800'000C, 0x4800'0010, 0x4800'0014, 0x4800'0020,  // GPIOA
    0x4002'0000, 0x4002'001C, 0x4002'0020, 0x4002'0024, 0x4002'0028,               // DMA ch2
    0x4002'0058, 0x4002'005C, 0x4002'0060, 0x4002'0064,                            // DMA ch5
    0x4001'2C00, 0x4001'2C0C, 0x4001'2C10, 0x4001'2C20, 0x4001'2C24, 0x4001'2C2C,  // TIM1
    0x4001'2C34, 0x4001'2C44,
    0x4000'0000, 0x4000'000C, 0x4000'0010, 0x4000'0020, 0x4000'0024, 0x4000'002C,  // TIM2
    0x4000'0034,
    0x4000'0400, 0x4000'0410, 0x4000'0418, 0x4000'0420, 0x4000'0424, 0x4000'042C,  // TIM3
    0x4000'0434,
    0x4000'2000, 0x4000'2010, 0x4000'2018, 0x4000'2020, 0x4000'2024, 0x4000'202C,  // TIM14
    0x4000'2034,
    0x4000'4400, 0x4000'440C, 0x4000'441C,                                         // USART2
    0x4001'2400, 0x4001'2404, 0x4001'2408, 0x4001'240C, 0x4001'2428,               // ADC
    0xE000'E010, 0xE000'E014, 0xE000'E018,                                         // SysTick
    0xE000'E100, 0xE000'E200, 0xE000'E400, 0xE000'E408,                            // NVIC
    0xE000'ED04, 0xE000'ED20,                                                      // SCB
};

Outcome run_scenario(bool fast_forward) {
  FirmwareRun run({.fast_forward = fast_forward});
  Board& board = run.board;
  EdgeDigest edges;
  board.add_pin_observer(edges);
  Outcome out;
  board.on_sample_timer_restart([&](const SampleTimerRestart& r) {
    out.restarts.emplace_back(r.channel, r.time, r.ticks);
  });

  std::size_t at = 0;
  auto step = [&](const char* keys, std::string_view until_text, Time within) {
    if (*keys) run.send(keys);
    at = run.run_until_text(until_text, at, within);
    EXPECT_NE(at, std::string::npos) << "no '" << until_text << "' (fast-forward " << fast_forward << ")";
    if (at == std::string::npos) at = run.text().size();
  };
  step("", "e - exit\n\r", seconds(3));
  board.run_for(milliseconds(3));
  step("r", "00150 Hz\r", seconds(2));
  for (const char* digits : {"00160 Hz\r", "00170 Hz\r", "00180 Hz\r"}) step("+", digits, seconds(1));
  step("e", "ukonceno        \r", seconds(2));
  run.send("s");  // the sweep: 481 retunes 10 ms apart; a fifth of it
  board.run_for(milliseconds(900));
  board.flush_pins();

  for (const ConsoleByte& b : board.console_output()) out.console.emplace_back(b.time, b.byte);
  out.edges = edges.pins;
  for (const std::uint32_t a : kRegisters) out.registers.push_back(board.read32(a));
  out.ram.assign(board.bus().ram().begin(), board.bus().ram().end());
  for (int r = 0; r < 16; ++r) out.core.push_back(board.cpu().reg(r));
  out.core.push_back(board.cpu().xpsr());
  out.core.push_back(board.cpu().primask());
  const BoardStats stats = board.stats();
  out.instructions = stats.instructions;
  out.cycles = stats.cycles;
  out.now = board.now();
  out.exceptions = stats.exceptions;
  out.dma.assign(std::begin(stats.dma_transfers), std::end(stats.dma_transfers));
  out.carrier_on.assign(std::begin(stats.carrier_on_seconds), std::end(stats.carrier_on_seconds));
  return out;
}

TEST(FastForward, SameScenarioSameEverything) {
  REQUIRE_FIRMWARE();
  const Outcome fast = run_scenario(true);
  const Outcome slow = run_scenario(false);
  ASSERT_FALSE(fast.console.empty());
  EXPECT_EQ(fast.console, slow.console);
  EXPECT_EQ(fast.now, slow.now);
  EXPECT_EQ(fast.instructions, slow.instructions);
  EXPECT_EQ(fast.cycles, slow.cycles);
  EXPECT_EQ(fast.core, slow.core);
  EXPECT_EQ(fast.exceptions, slow.exceptions);
  EXPECT_EQ(fast.dma, slow.dma);
  EXPECT_EQ(fast.carrier_on, slow.carrier_on);
  EXPECT_EQ(fast.restarts, slow.restarts);
  EXPECT_GT(fast.restarts.size(), 100u);  // the exit tone alone retunes 100 times
  for (std::size_t i = 0; i < std::size(kRegisters); ++i)
    EXPECT_EQ(fast.registers[i], slow.registers[i]) << std::hex << "register 0x" << kRegisters[i];
  EXPECT_EQ(fast.ram, slow.ram);
  ASSERT_EQ(fast.edges.size(), 3u);  // PA2, PA6 and PA7 all moved
  for (const auto& [pin, digest] : fast.edges) {
    EXPECT_EQ(digest, slow.edges.at(pin)) << "PA" << pin << ": " << digest.count << " edges vs "
                                          << slow.edges.at(pin).count;
  }
}

}  // namespace
}  // namespace sim
