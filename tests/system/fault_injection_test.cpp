// Faults injected into the board, each as the silicon would show it, and what the image
// does about each. A set-up call whose status the image checks ends in Error_Handler:
// interrupts masked, nothing more sent, the peripherals that run left running; the board
// reports that as a halt. The ADC calibration's status and the run-time conversions are
// not checked, so those faults leave the console working; a DMA transfer error stops the
// stream it hit, which the interrupt handler only acknowledges.
#include <gtest/gtest.h>

#include "bench.h"
#include "core/cpu.h"

namespace sinuvo_system {
namespace {

constexpr std::uint32_t kDma = 0x4002'0000;
constexpr std::uint32_t kAdcCr = 0x4001'2408, kAdcal = 1u << 31;
constexpr std::uint32_t kSysTickCsr = 0xE000'E010, kSysTickCvr = 0xE000'E018;
constexpr std::uint32_t kTim3Cr1 = 0x4000'0400, kTim3Arr = 0x4000'042C;
constexpr std::uint32_t kRccCfgr = 0x4002'1004;

class FaultInjection : public testing::Test {
 protected:
  void SetUp() override {
    if (!firmware_present()) GTEST_SKIP() << "no firmware image at " SINUVO_FIRMWARE_ELF;
    bench_ = std::make_unique<Bench>();
  }
  Bench& b() { return *bench_; }
  sim::Board& board() { return bench_->board; }
  std::unique_ptr<Bench> bench_;
};

struct StartUpFailure {
  const char* name;
  sim::Fault fault;
  Time by;                 // the driver's own timeout has passed by then
  std::uint32_t tick_jump;  // ms added to the tick count at 10 ms, for a timeout of hours
  bool timers_configured;  // failed after the timer set-ups (TIM3 has its period)
  bool at_48mhz;           // failed after the clock switch
};
void PrintTo(const StartUpFailure& p, std::ostream* os) { *os << p.name; }

class StartUpFaults : public FaultInjection, public testing::WithParamInterface<StartUpFailure> {};

TEST_P(StartUpFaults, EndInErrorHandlerMaskedAndSilentAndTheBoardSaysSo) {
  const StartUpFailure& p = GetParam();
  board().inject(p.fault);
  if (p.tick_jump) {
    ASSERT_EQ(board().run_until(milliseconds(10)), sim::Halt::Running);
    const std::uint32_t tick = *board().symbol("uwTick");
    board().write32(tick, board().read32(tick) + p.tick_jump);
  }
  EXPECT_EQ(board().run_until(p.by), sim::Halt::ErrorHandler) << sim::halt_name(board().halt());
  EXPECT_EQ(board().halt_symbol(), "Error_Handler");
  EXPECT_LT(board().halt_pc() - (*board().symbol("Error_Handler") & ~1u), 4u) << std::hex << board().halt_pc();
  EXPECT_EQ(board().cpu().primask(), 1u);
  EXPECT_EQ(b().sent(), 0u);
  EXPECT_EQ((board().read32(kRccCfgr) >> 2) & 3u, p.at_48mhz ? 3u : 0u);  // SWS: HSI48 or HSI
  EXPECT_EQ(board().read32(kTim3Arr), p.timers_configured ? 479u : 0u);  // 0: clock still off
  // SysTick was running and keeps counting; its interrupt is masked, the halt lasts.
  EXPECT_EQ(board().read32(kSysTickCsr) & 1u, 1u);
  const std::uint32_t cvr = board().read32(kSysTickCvr);
  board().resume();
  board().run_for(microseconds(100));
  EXPECT_EQ(board().halt(), sim::Halt::ErrorHandler);
  EXPECT_NE(board().read32(kSysTickCvr), cvr);
  EXPECT_EQ(b().sent(), 0u);
  EXPECT_EQ(board().read32(kTim3Cr1) & 1u, 0u);  // the carriers were never started
}

// Oscillators wait 2 ms and the clock switch 5000 ms of the 1 ms tick; the console's
// acknowledgements 0x1FFFFFF ms (over nine hours), which the test skips by moving the tick
// count on as a debugger could.
INSTANTIATE_TEST_SUITE_P(
    Faults, StartUpFaults,
    testing::Values(StartUpFailure{"hsi48_never_ready", sim::Fault::Hsi48NeverReady, milliseconds(20), 0, false, false},
                    StartUpFailure{"hsi14_never_ready", sim::Fault::Hsi14NeverReady, milliseconds(20), 0, false, false},
                    StartUpFailure{"clock_switch_stuck", sim::Fault::ClockSwitchStuck, seconds(6), 0, false, false},
                    StartUpFailure{"usart_teack_stuck", sim::Fault::UsartTeackStuck, milliseconds(30), 0x1FF'FFF0, true, true},
                    StartUpFailure{"usart_reack_stuck", sim::Fault::UsartReackStuck, milliseconds(30), 0x1FF'FFF0, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The calibration's status is not examined: after its timeout the menu comes as usual,
// with ADCAL still 1.
TEST_F(FaultInjection, AStuckCalibrationIsPassedOver) {
  board().inject(sim::Fault::AdcCalibrationStuck);
  b().boot();
  EXPECT_EQ(board().read32(kAdcCr) & kAdcal, kAdcal);
  b().send("r");
  EXPECT_TRUE(b().expect_next(readout(1, 150)));
  EXPECT_EQ(board().halt(), sim::Halt::Running);
}

// Conversions are run-time code: trimmer mode goes on without a reading.
TEST_F(FaultInjection, AnAdcThatNeverGetsReadyLeavesTrimmerModeRunning) {
  board().inject(sim::Fault::AdcNeverReady);
  b().boot();
  b().send("t");
  EXPECT_TRUE(b().expect("frekvence1:", milliseconds(700)));
  b().run_for(milliseconds(600));
  EXPECT_EQ(board().halt(), sim::Halt::Running);
  b().send("e");
  EXPECT_TRUE(b().expect(std::string(kStop), seconds(1)));
}

// TEIF on the next transfer of either stream (channel 2 for output 1, channel 5 for
// output 2, which still plays the beep's tuning silently): that channel is disabled, its
// handler acknowledges it once, its stream moves no more; the other one and the console
// go on.
TEST_F(FaultInjection, ADmaTransferErrorStopsTheStreamItHits) {
  b().boot();
  b().send("r");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  struct Stream {
    std::uint32_t ccr;
    const char* handler;
    int index;  // in dma_transfers
  } streams[] = {{kDma + 0x08 + 20, "DMA1_Channel2_3_IRQHandler", 1},
                 {kDma + 0x08 + 80, "DMA1_Channel4_5_IRQHandler", 4}};
  std::uint64_t irqs[2];
  for (int i = 0; i < 2; ++i) irqs[i] = board().stats().exceptions[streams[i].handler];
  board().inject(sim::Fault::DmaTransferError);
  b().run_for(milliseconds(1));
  const bool first_hit = (board().read32(streams[0].ccr) & 1u) == 0;
  const bool second_hit = (board().read32(streams[1].ccr) & 1u) == 0;
  ASSERT_NE(first_hit, second_hit);
  const Stream& hit = streams[first_hit ? 0 : 1];
  const Stream& other = streams[first_hit ? 1 : 0];
  EXPECT_EQ(board().stats().exceptions[hit.handler], irqs[first_hit ? 0 : 1] + 1);
  const std::uint64_t hit_transfers = board().stats().dma_transfers[hit.index];
  const std::uint64_t other_transfers = board().stats().dma_transfers[other.index];
  b().run_for(milliseconds(10));
  EXPECT_EQ(board().stats().dma_transfers[hit.index], hit_transfers);
  EXPECT_GT(board().stats().dma_transfers[other.index], other_transfers);
  b().send("+");
  EXPECT_TRUE(b().expect_next(readout(1, 160), milliseconds(20)));
  EXPECT_EQ(board().halt(), sim::Halt::Running);
}

// A fault due later: the image boots as usual, and a retune after it (which re-runs the
// sample timer's set-up) still succeeds, since the oscillators are already up.
TEST_F(FaultInjection, AFaultDueLaterStartsAtItsTime) {
  board().inject(sim::Fault::UsartTeackStuck, milliseconds(100));
  b().boot();
  EXPECT_EQ(board().read32(0x4000'441C) & (1u << 21), 1u << 21);  // TEACK
  board().run_until(milliseconds(100));
  EXPECT_EQ(board().read32(0x4000'441C) & (1u << 21), 0u);
  b().send("r");
  EXPECT_TRUE(b().expect_next(readout(1, 150)));
}

}  // namespace
}  // namespace sinuvo_system
