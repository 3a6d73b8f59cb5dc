// Facts of the running board that the console does not show: timer and DMA registers
// after a retune, the held sample timers before the first one, the stream interrupts, the
// delays, the clock and tick set-up, and the start from system memory.
#include <gtest/gtest.h>

#include "bench.h"
#include "core/cpu.h"
#include "core/nvic.h"
#include "core/systick.h"

namespace sinuvo_system {
namespace {

constexpr std::uint32_t kTim1 = 0x4001'2C00, kTim2 = 0x4000'0000, kTim3 = 0x4000'0400, kTim14 = 0x4000'2000;
constexpr std::uint32_t kCr1 = 0x00, kCr2 = 0x04, kSmcr = 0x08, kDier = 0x0C, kCcmr1 = 0x18, kCcer = 0x20,
                        kCnt = 0x24, kPsc = 0x28, kArr = 0x2C, kRcr = 0x30, kCcr1 = 0x34, kBdtr = 0x44;
constexpr std::uint32_t kDma = 0x4002'0000;
constexpr std::uint32_t dma_reg(int channel, std::uint32_t offset) { return kDma + 0x08 + 0x14 * (channel - 1) + offset; }
constexpr std::uint32_t kDmaCcr = 0x0, kDmaCndtr = 0x4, kDmaCpar = 0x8, kDmaCmar = 0xC;
// Read from memory, circular, memory increment, words both sides, priority high, TC and
// TE interrupts, enabled.
constexpr std::uint32_t kStreamCcr = 0x2000 | 0x800 | 0x200 | 0x80 | 0x20 | 0x10 | 0x08 | 0x02 | 0x01;

using BoardFacts = SystemTest;

struct SampleTimer {
  int channel;
  std::uint32_t base;
  int dma_channel;
  std::uint32_t destination;  // the carrier's CCR1
};
constexpr SampleTimer kSampleTimers[] = {{1, kTim1, 2, kTim3 + kCcr1}, {2, kTim2, 5, kTim14 + kCcr1}};

void expect_retuned(sim::Board& board, const SampleTimer& t, std::uint32_t ticks) {
  SCOPED_TRACE("channel " + std::to_string(t.channel));
  auto reg = [&](std::uint32_t offset) { return board.read32(t.base + offset); };
  EXPECT_EQ(reg(kCr1), 0x81u);  // ARPE, CEN; up, edge-aligned, undivided
  EXPECT_EQ(reg(kCr2), 0u);
  EXPECT_EQ(reg(kSmcr), 0u);
  EXPECT_EQ(reg(kDier), 0x200u);  // CC1DE only
  EXPECT_EQ(reg(kCcmr1) & 0xFFu, 0u);  // channel 1 frozen output compare, no preload
  EXPECT_EQ(reg(kCcer), 0u);            // CC1E (and CC1P, CC1NE, CC1NP) cleared
  EXPECT_EQ(reg(kPsc), 0u);
  EXPECT_EQ(reg(kArr), ticks - 1);
  EXPECT_EQ(reg(kCcr1), 0u);
  if (t.channel == 1) {
    EXPECT_EQ(reg(kRcr), 0u);
    EXPECT_EQ(reg(kBdtr), 0x2000u);  // BKP alone: MOE cleared by the set-up
  }
  EXPECT_EQ(board.read32(dma_reg(t.dma_channel, kDmaCcr)), kStreamCcr);
  EXPECT_EQ(board.read32(dma_reg(t.dma_channel, kDmaCpar)), t.destination);
  const std::uint32_t wave = *board.symbol("Wave");
  const std::uint32_t cmar = board.read32(dma_reg(t.dma_channel, kDmaCmar));
  EXPECT_EQ(cmar, wave);  // the base; the current address is internal
  const std::uint32_t left = board.read32(dma_reg(t.dma_channel, kDmaCndtr));
  EXPECT_GE(left, 1u);
  EXPECT_LE(left, 256u);
}

TEST_F(BoardFacts, SampleTimersHeldAtZeroUntilTheirFirstRetune) {
  b().boot();
  b().run_for(milliseconds(300));
  for (const SampleTimer& t : kSampleTimers) {
    SCOPED_TRACE("channel " + std::to_string(t.channel));
    EXPECT_EQ(board().read32(t.base + kArr), 0u);
    EXPECT_EQ(board().read32(t.base + kCr1) & 1u, 1u);  // started, yet not counting
    EXPECT_EQ(board().read32(t.base + kCnt), 0u);
    EXPECT_EQ(board().read32(dma_reg(t.dma_channel, kDmaCcr)), kStreamCcr);
    EXPECT_EQ(board().read32(dma_reg(t.dma_channel, kDmaCndtr)), 256u);
    EXPECT_EQ(board().read32(t.base + kDier), 0x200u);
  }
  const sim::BoardStats s = board().stats();
  EXPECT_EQ(s.dma_transfers[1], 0u);
  EXPECT_EQ(s.dma_transfers[4], 0u);
  EXPECT_EQ(s.exceptions.count("DMA1_Channel2_3_IRQHandler"), 0u);
  EXPECT_EQ(s.exceptions.count("DMA1_Channel4_5_IRQHandler"), 0u);
  for (const auto& r : b().restarts) EXPECT_EQ(r.ticks, 1u);
  // Carriers configured and stopped: 100 kHz PWM mode 1 with preload, CCR1 = 0.
  for (const std::uint32_t carrier : {kTim3, kTim14}) {
    EXPECT_EQ(board().read32(carrier + kArr), 479u);
    EXPECT_EQ(board().read32(carrier + kCcmr1) & 0xFFu, 0x68u);
    EXPECT_EQ(board().read32(carrier + kCcer) & 1u, 0u);
    EXPECT_EQ(board().read32(carrier + kCr1) & 1u, 0u);
  }
}

// After a retune of either channel its sample timer runs at the new period with the
// stream untouched, and channel 1's output and main output enables are off.
TEST_F(BoardFacts, RegistersAfterARetuneOfEitherChannel) {
  b().boot();
  b().send("d");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  expect_retuned(board(), kSampleTimers[0], 1250);
  expect_retuned(board(), kSampleTimers[1], 426);  // the beep's retune
  b().send("+");
  ASSERT_TRUE(b().expect_next(readout(1, 160), milliseconds(20)));
  expect_retuned(board(), kSampleTimers[0], 1171);
  b().send("n");
  ASSERT_TRUE(b().expect_next(readout(1, 160), milliseconds(20)));
  ASSERT_TRUE(b().expect_next(readout(2, 150), milliseconds(600)));
  expect_retuned(board(), kSampleTimers[1], 1250);
  b().send("+");
  ASSERT_TRUE(b().expect_next(readout(2, 160), milliseconds(20)));
  expect_retuned(board(), kSampleTimers[1], 1171);
  expect_retuned(board(), kSampleTimers[0], 1171);
  // Both carriers on: CEN and CC1E.
  EXPECT_EQ(board().read32(kTim3 + kCcer) & 1u, 1u);
  EXPECT_EQ(board().read32(kTim14 + kCcer) & 1u, 1u);
  EXPECT_EQ(board().read32(kTim3 + kCr1), 0x81u);
  EXPECT_EQ(board().read32(kTim14 + kCr1), 0x81u);
}

// Each running stream interrupts once per pass over the table, never at its half.
TEST_F(BoardFacts, OneStreamInterruptPer256Transfers) {
  b().boot();
  b().send("d");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  for (int i = 0; i < 30; ++i) {  // channel 1 up to 450 Hz
    b().send("+");
    ASSERT_TRUE(b().expect_next(readout(1, 160 + 10 * i), milliseconds(20)));
  }
  b().run_for(milliseconds(400));
  const sim::BoardStats s = board().stats();
  struct Line {
    const char* handler;
    std::uint64_t transfers;
  };
  for (const Line& l : {Line{"DMA1_Channel2_3_IRQHandler", s.dma_transfers[1]},
                        Line{"DMA1_Channel4_5_IRQHandler", s.dma_transfers[4]}}) {
    SCOPED_TRACE(l.handler);
    ASSERT_GT(l.transfers, 10 * 256u);
    const std::uint64_t passes = l.transfers / 256;
    const std::uint64_t entries = s.exceptions.at(l.handler);
    // A pass that ended this very instant may still have its interrupt pending.
    EXPECT_TRUE(entries == passes || (l.transfers % 256 == 0 && entries + 1 == passes))
        << entries << " interrupts for " << l.transfers << " transfers";
  }
  EXPECT_EQ(s.dma_transfers[0] + s.dma_transfers[2] + s.dma_transfers[3], 0u);
  // The half-transfer flags rose and stay up: nothing acknowledges them.
  const std::uint32_t isr = board().read32(kDma);
  EXPECT_EQ(isr & (1u << 6), 1u << 6);    // HTIF2
  EXPECT_EQ(isr & (1u << 18), 1u << 18);  // HTIF5
  // Nobody writes the table the streams read.
  const std::vector<std::uint32_t> wave = sine_table();
  const std::uint32_t at = *board().symbol("Wave");
  for (std::uint32_t k = 0; k < 256; ++k) ASSERT_EQ(board().read32(at + 4 * k), wave[k]) << k;
}

// HAL_Delay(1) between a retune and its readout: the readout starts 1 to 2 ms after the
// retune, whatever the phase of the tick.
TEST_F(BoardFacts, SettleDelayBetweenRetuneAndReadout) {
  b().boot();
  b().send("r");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  double shortest = 1, longest = 0;
  for (int i = 0; i < 40; ++i) {
    b().run_for(microseconds(137 * static_cast<unsigned>(i)));  // move across the tick's phase
    b().send(i % 2 ? "-" : "+");
    const std::size_t start = b().mark;
    ASSERT_TRUE(b().expect_next(readout(1, i % 2 ? 150 : 160), milliseconds(20)));
    const Time retune = b().restarts.back().time;
    const Time first_byte = board().console_output()[start].time - kFrame;
    const double gap = to_seconds(first_byte - retune);
    shortest = std::min(shortest, gap);
    longest = std::max(longest, gap);
  }
  // The rest of the set-up after its last update event and the start of the transmit
  // take a few tens of microseconds on top.
  EXPECT_GE(shortest, 0.001);
  EXPECT_LT(longest, 0.0021);
  EXPECT_GT(longest - shortest, 0.0005);  // the phases really were spread
}

TEST_F(BoardFacts, ClockAt48MHzAndTickRearmed) {
  b().boot();
  EXPECT_EQ(board().read_symbol32("SystemCoreClock"), 48'000'000u);
  const std::uint32_t cfgr = board().read32(0x4002'1004);
  EXPECT_EQ(cfgr & 0x3u, 0x3u);         // SW: HSI48
  EXPECT_EQ((cfgr >> 2) & 0x3u, 0x3u);  // SWS: HSI48
  EXPECT_EQ((cfgr >> 4) & 0xFu, 0u);    // AHB undivided
  EXPECT_EQ((cfgr >> 8) & 0x7u, 0u);    // APB undivided
  const std::uint32_t cr2 = board().read32(0x4002'1034);
  EXPECT_EQ(cr2 & 0x3u, 0x3u);               // HSI14 on and ready
  EXPECT_EQ(cr2 & 0x4u, 0x4u);               // and not left to the ADC to switch
  EXPECT_EQ((cr2 >> 3) & 0x1Fu, 16u);        // default trim
  EXPECT_EQ((cr2 >> 16) & 0x3u, 0x3u);       // HSI48 on and ready
  const std::uint32_t cr = board().read32(0x4002'1000);
  EXPECT_EQ(cr & 0x1u, 0x1u);          // the 8 MHz HSI stays on
  EXPECT_EQ(cr & (1u << 16), 0u);      // no HSE
  EXPECT_EQ(cr & (1u << 24), 0u);      // no PLL
  EXPECT_EQ(board().read32(0x4002'1024) & 0x1u, 0u);  // no LSI
  const std::uint32_t acr = board().read32(0x4002'2000);
  EXPECT_EQ(acr & 0x7u, 1u);         // one wait state
  EXPECT_EQ(acr & 0x10u, 0x10u);     // prefetch on
  EXPECT_EQ(board().read32(0x4000'440C), 427u);  // USART2 BRR from 48 MHz

  bool side = false;
  sim::SysTick& tick = board().cpu().systick();
  EXPECT_EQ(tick.read(0x4, side), 47'999u);
  EXPECT_EQ(tick.read(0x0, side) & 0x7u, 0x7u);  // on, interrupting, core clock
  EXPECT_EQ(board().cpu().nvic().system_priority_byte(15), 0u);
  EXPECT_EQ(board().read_symbol32("uwTickPrio"), 0u);
  sim::Nvic& nvic = board().cpu().nvic();
  for (int irq = 0; irq < 32; ++irq) EXPECT_EQ(nvic.irq_enabled(irq), irq == 10 || irq == 11) << irq;
  bool known = false;
  EXPECT_EQ(nvic.read(0x308, known) & 0xFFFF0000u, 0u);  // IRQ 10 and 11 at level 0

  // 1000 ticks a second of virtual time, and uwTick counts them.
  const std::uint64_t ticks0 = board().stats().exceptions.at("SysTick_Handler");
  const std::uint32_t uw0 = board().read_symbol32("uwTick");
  b().run_for(seconds(1));
  const std::uint64_t ticks1 = board().stats().exceptions.at("SysTick_Handler");
  EXPECT_EQ(ticks1 - ticks0, 1000u);
  EXPECT_EQ(board().read_symbol32("uwTick") - uw0, 1000u);
  b().expect_healthy();
}

// What start-up leaves: exactly the clocks, pins and settings the generator uses.
TEST_F(BoardFacts, PeripheralSetUpAfterStartUp) {
  b().boot();
  EXPECT_EQ(board().cpu().primask(), 0u);
  // Clock enables: DMA1 and port A (SRAM and flash interface from reset); SYSCFG, ADC,
  // TIM1; TIM2, TIM3, TIM14, USART2, PWR.
  EXPECT_EQ(board().read32(0x4002'1014), 0x14u | 1u | (1u << 17));
  EXPECT_EQ(board().read32(0x4002'1018), 1u | (1u << 9) | (1u << 11));
  EXPECT_EQ(board().read32(0x4002'101C), 1u | (1u << 1) | (1u << 8) | (1u << 17) | (1u << 28));
  // Port A: PA2, PA3 USART2 (AF1, high speed); PA4 analog; PA6 TIM3 (AF1), PA7 TIM14
  // (AF4), low speed; no pulls; PA13 and PA14 as from reset.
  constexpr std::uint32_t kGpioa = 0x4800'0000;
  EXPECT_EQ(board().read32(kGpioa + 0x00), 0x2800'0000u | (2u << 4) | (2u << 6) | (3u << 8) | (2u << 12) | (2u << 14));
  EXPECT_EQ(board().read32(kGpioa + 0x04), 0u);
  EXPECT_EQ(board().read32(kGpioa + 0x08), 0x0C00'0000u | (3u << 4) | (3u << 6));
  EXPECT_EQ(board().read32(kGpioa + 0x0C), 0x2400'0000u);
  EXPECT_EQ(board().read32(kGpioa + 0x20), (1u << 8) | (1u << 12) | (1u << 24) | (4u << 28));
  // USART2: 8N1, 16x oversampling, transmitter, receiver and USART on, nothing else.
  constexpr std::uint32_t kUsart2 = 0x4000'4400;
  EXPECT_EQ(board().read32(kUsart2 + 0x00), 0x0Du);
  EXPECT_EQ(board().read32(kUsart2 + 0x04), 0u);
  EXPECT_EQ(board().read32(kUsart2 + 0x08), 0u);
  // ADC: calibrated and off before the first conversion; channel 4 alone, 1.5 cycles,
  // the HSI14 clock, single software-started 12-bit conversions keeping the old result
  // on overrun.
  constexpr std::uint32_t kAdc = 0x4001'2400;
  EXPECT_EQ(board().read32(kAdc + 0x08), 0u);
  EXPECT_EQ(board().read32(kAdc + 0x0C), 0u);
  EXPECT_EQ(board().read32(kAdc + 0x10), 0u);
  EXPECT_EQ(board().read32(kAdc + 0x14), 0u);
  EXPECT_EQ(board().read32(kAdc + 0x28), 1u << 4);
  // The first trimmer pass switches it on and converts.
  board().set_trimmer(1000);
  b().send("t");
  ASSERT_TRUE(b().expect_next(readout(1, 2500)));
  EXPECT_EQ(board().read32(kAdc + 0x08) & 1u, 1u);
  EXPECT_EQ(board().read32(kAdc + 0x40), 1000u);
}

// Every wait counts ticks by unsigned difference: with the tick count about to wrap, the
// beep, the key wait and the settle delay last as long as anywhere else.
TEST_F(BoardFacts, DelaysAndTimeoutsAcrossTheTickWrap) {
  b().boot();
  board().write32(*board().symbol("uwTick"), 0xFFFF'FFFFu - 300);
  b().attach_scope();
  b().start_recording();
  const Time at = board().now();
  b().send("r");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  board().flush_pins();
  const auto& beep = b().scope.pin(2);
  ASSERT_FALSE(beep.empty());
  const double beep_length = to_seconds(beep.back().time - beep.front().time);
  EXPECT_GE(beep_length, 0.075 - 20e-6);
  EXPECT_LE(beep_length, 0.076);
  const double first = to_seconds(b().mark_time() - at);
  EXPECT_GT(first, 0.575);
  EXPECT_LT(first, 0.582);
  for (int i = 0; i < 3; ++i) {
    const Time last = b().mark_time();
    ASSERT_TRUE(b().expect_next(readout(1, 150), milliseconds(600)));
    const double gap = to_seconds(b().mark_time() - last) - to_seconds(25 * kFrame);
    EXPECT_GT(gap, 0.501) << i;
    EXPECT_LT(gap, 0.5035) << i;
  }
  EXPECT_LT(board().read_symbol32("uwTick"), 2000u);  // it did wrap
  b().expect_healthy();
}

// A reset in the middle of anything starts over: the menu first, nothing remembered.
TEST_F(BoardFacts, ResetInTheMiddleOfTwoChannelModeStartsOver) {
  b().boot();
  b().send("d");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  b().send("+");
  ASSERT_TRUE(b().expect_next(readout(1, 160), milliseconds(20)));
  b().send("n");
  ASSERT_TRUE(b().expect_next(readout(1, 160), milliseconds(20)));
  const std::string menu = b().text(0, kMenuBytes);
  const std::size_t before = b().sent();
  board().reset();
  b().run_until_bytes(before + kMenuBytes, milliseconds(200));
  ASSERT_EQ(b().sent(), before + kMenuBytes);
  EXPECT_EQ(b().text(before), menu);
  EXPECT_EQ(board().read_symbol32("TIM1_Ticks"), 1u);
  EXPECT_EQ(board().read_symbol32("TIM2_Ticks"), 1u);
  EXPECT_EQ(board().read32(kTim1 + kArr), 0u);
  b().mark = b().sent();
  // Channel 1 selected again, from 150 Hz, with the beep.
  b().send("d");
  ASSERT_TRUE(b().expect_next(readout(1, 150)));
  EXPECT_EQ(board().read_symbol32("TIM2_Ticks"), 426u);
  b().expect_healthy();
}

// Started as the bootloader leaves the chip (system memory at 0), the reset code maps
// main flash at 0 before anything else and the firmware runs as usual.
class FromSystemMemory : public SystemTest {
 protected:
  sim::BoardOptions options() const override {
    sim::BoardOptions o;
    o.boot_from_system_memory = true;
    return o;
  }
};

TEST_F(FromSystemMemory, RemapsFlashAndRunsAsUsual) {
  b().boot();
  EXPECT_EQ(b().text().substr(0, 13), "\n\rGENERATOR\n\r");
  EXPECT_EQ(board().read32(0x4001'0000) & 0x3u, 0u);  // SYSCFG MEM_MODE: main flash
  EXPECT_EQ(board().read32(0x4002'1018) & 0x1u, 1u);  // SYSCFG clock on
  EXPECT_EQ(board().read32(0x0000'0004), board().read32(0x0800'0004));
  b().send("r");
  EXPECT_TRUE(b().expect_next(readout(1, 150)));
  // The loader ran on its own stack low in RAM before the reset code took _estack, so
  // the lowest stack pointer says nothing about the firmware here.
  EXPECT_EQ(board().halt(), sim::Halt::Running);
}

// The same image on a normal start: the same menu, byte for byte, as from system memory.
TEST_F(BoardFacts, SameMenuWhateverTheBootSpace) {
  b().boot();
  Bench other({.boot_from_system_memory = true, .fast_forward = true});
  other.boot();
  EXPECT_EQ(other.text(), b().text());
}

}  // namespace
}  // namespace sinuvo_system
