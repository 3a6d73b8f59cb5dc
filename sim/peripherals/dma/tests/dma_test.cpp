/*
 * Drives the DMA controller model through its registers and checks transfer counts, flags,
 * interrupt levels and the exact virtual time of each effect. Timers raise the requests, the
 * controller copies table words to a destination register, and a test moves the shared clock
 * forward before looking at the result. Most tests check just before and exactly at a boundary, so
 * an effect that comes early fails as well as one that comes late. Expected times are counted from
 * the moment a stream was started or its timers restarted.
 */
#include <gtest/gtest.h>

#include "testing/stream_rig.h"

namespace sim::testing {
namespace {

constexpr std::uint32_t kDma = Dma::kBase;

// A peripheral register block that records every write with its time.
class Recorder final : public Device {
 public:
  explicit Recorder(const Clock& clock) : clock_(clock) {}
  std::string_view name() const override { return "recorder"; }
  void reset() override {}
  Access read(std::uint32_t, unsigned, std::uint32_t& v) override {
    v = 0x1234;
    return Access::Ok;
  }
  Access write(std::uint32_t offset, unsigned, std::uint32_t v) override {
    // Entries are kept in the order the writes arrive, so two with the same time still show which
    // channel was served first.
    writes.push_back({clock_.now, offset, v});
    return Access::Ok;
  }
  struct Entry {
    Time time;
    std::uint32_t offset, value;
  };
  std::vector<Entry> writes;

 private:
  const Clock& clock_;
};

constexpr std::uint32_t kRecorder = 0x4001'0000;

class DmaTest : public ::testing::Test {
 protected:
  // Channel 1 output stream: TIM1 every `ticks` clocks into TIM3 CCR1.
  Time stream1(std::uint32_t ticks, bool htie = false) {
    rig.setup_sample_timer(kTim1, ticks);
    rig.setup_carrier(kTim3);
    rig.start_stream(kTim1, 2, kTim3.base + reg::CCR1, htie);
    // Tests count from this instant: transfer k falls at the returned time plus k * ticks * kClk,
    // the first one a full period after the start.
    return rig.clock.now;
  }
  // GoogleTest builds a new fixture for each test, so transfer and interrupt counts start from
  // zero.
  Rig rig;
};

TEST_F(DmaTest, ResetValues) {
  for (std::uint32_t off = 0; off < 0x68; off += 4) EXPECT_EQ(rig.rd(kDma + off), 0u) << off;
}

TEST_F(DmaTest, OneTransferCompleteInterruptPer256TransfersAndNoneAtTheHalf) {
  const Time t0 = stream1(18);
  const Time pass = 256 * 18 * kClk;
  // The half mark of the first pass: 128 of 256 transfers. The flag rises here although its
  // interrupt is not enabled, so the line must stay low.
  rig.advance_to(t0 + 128 * 18 * kClk);
  EXPECT_EQ(rig.dma.transfers(2), 128u);
  EXPECT_FALSE(rig.irqs.level(10));
  EXPECT_EQ(rig.rd(kDma + reg::ISR) & 0xF0u, 0x50u);  // HTIF2 and GIF2, no interrupt
  rig.wr(kDma + reg::IFCR, 0x10);
  for (int k = 1; k <= 10; ++k) {
    // One time unit before the last transfer of pass k. The line must be low here, which also
    // shows that the previous acknowledge held.
    rig.advance_to(t0 + k * pass - 1);
    EXPECT_FALSE(rig.irqs.level(10)) << k;
    rig.advance_to(t0 + k * pass);
    EXPECT_TRUE(rig.irqs.level(10)) << k;
    EXPECT_EQ(rig.irqs.last_rise(10), t0 + k * pass);
    EXPECT_EQ(rig.rd(kDma + reg::cndtr(2)), 256u);  // reloaded
    rig.wr(kDma + reg::IFCR, 0x10);  // CGIF2, as the interrupt handler does
    EXPECT_FALSE(rig.irqs.level(10));
  }
  EXPECT_EQ(rig.irqs.rises(10), 10);
  EXPECT_EQ(rig.dma.transfers(2), 2560u);
}

TEST_F(DmaTest, HalfTransferInterruptWhenEnabled) {
  const Time t0 = stream1(20, true);
  rig.advance_to(t0 + 128 * 20 * kClk - 1);
  EXPECT_FALSE(rig.irqs.level(10));
  rig.advance_to(t0 + 128 * 20 * kClk);
  EXPECT_TRUE(rig.irqs.level(10));
  EXPECT_EQ(rig.rd(kDma + reg::ISR) & 0xF0u, 0x50u);
  EXPECT_EQ(rig.rd(kDma + reg::cndtr(2)), 128u);
}

TEST_F(DmaTest, CircularStreamWritesTheTableInOrderAndWraps) {
  const Time t0 = stream1(30);
  for (std::uint32_t k = 1; k <= 600; k += 37) {
    rig.advance_to(t0 + k * 30 * kClk);
    // Transfer k carries table entry k - 1, modulo 256. For k = 260 that is entry 3, and the count
    // reads 256 - 4 = 252.
    EXPECT_EQ(rig.rd(kTim3.base + reg::CCR1), rig.rd(kWave + 4 * ((k - 1) % 256))) << k;
    EXPECT_EQ(rig.rd(kDma + reg::cndtr(2)), 256 - k % 256) << k;
  }
}

TEST_F(DmaTest, NormalModeStopsAtZeroWithTheChannelStillEnabled) {
  rig.setup_sample_timer(kTim2, 10);
  rig.setup_carrier(kTim14);
  rig.start_stream(kTim2, 5, kTim14.base + reg::CCR1);
  // The channel goes off first because the count register ignores writes while it is enabled.
  rig.wr(kDma + reg::ccr(5), rig.rd(kDma + reg::ccr(5)) & ~1u);
  rig.wr(kDma + reg::ccr(5), rig.rd(kDma + reg::ccr(5)) & ~0x20u);  // normal mode
  rig.wr(kDma + reg::cndtr(5), 12);
  rig.wr(kDma + reg::ccr(5), rig.rd(kDma + reg::ccr(5)) | 1u);
  // Time for 100 requests against a count of 12: the later 88 must move nothing.
  rig.advance(100 * 10 * kClk);
  EXPECT_EQ(rig.dma.transfers(5), 12u);
  EXPECT_EQ(rig.rd(kDma + reg::cndtr(5)), 0u);
  EXPECT_EQ(rig.rd(kDma + reg::ccr(5)) & 1u, 1u);
  // Each channel has four flag bits, so those of channel 5 start at bit 16. The shift binds
  // tighter than the mask.
  EXPECT_EQ(rig.rd(kDma + reg::ISR) >> 16 & 0xFu, 0x7u);  // GIF, TCIF, HTIF
  EXPECT_TRUE(rig.irqs.level(11));
  EXPECT_EQ(rig.rd(kTim14.base + reg::CCR1), rig.rd(kWave + 4 * 11));
}

TEST_F(DmaTest, BusFaultIsATransferErrorThatDisablesTheChannel) {
  rig.setup_sample_timer(kTim1, 10);
  rig.start_stream(kTim1, 2, 0x5000'0000);  // nothing there
  rig.advance(10 * kClk - 1);
  EXPECT_FALSE(rig.irqs.level(10));
  rig.advance(1);
  EXPECT_TRUE(rig.irqs.level(10));  // TEIE
  // 0x90 is GIF2 with TEIF2. The failed access raises no completion flag and is not counted as a
  // transfer.
  EXPECT_EQ(rig.rd(kDma + reg::ISR) & 0xF0u, 0x90u);
  EXPECT_EQ(rig.rd(kDma + reg::ccr(2)) & 1u, 0u);
  EXPECT_EQ(rig.dma.transfers(2), 0u);
  EXPECT_EQ(rig.diag.entries().back().kind, Diagnostic::Kind::BusFault);
  // Ten more timer periods pass, and their requests find the channel disabled.
  rig.advance(100 * kClk);
  EXPECT_EQ(rig.dma.transfers(2), 0u);
}

TEST_F(DmaTest, FlagClearRules) {
  stream1(4, true);
  // One whole pass of 256 transfers, so both the half and the complete flag are up, with GIF2:
  // 0x70.
  rig.advance(256 * 4 * kClk);
  EXPECT_EQ(rig.rd(kDma + reg::ISR), 0x70u);
  rig.wr(kDma + reg::IFCR, 0x20);  // CTCIF2 only: GIF stays with HTIF
  EXPECT_EQ(rig.rd(kDma + reg::ISR), 0x50u);
  rig.wr(kDma + reg::IFCR, 0x40);  // CHTIF2: nothing left, GIF falls
  EXPECT_EQ(rig.rd(kDma + reg::ISR), 0x00u);
  rig.advance(256 * 4 * kClk);
  rig.wr(kDma + reg::IFCR, 0x10);  // CGIF2 clears all four
  EXPECT_EQ(rig.rd(kDma + reg::ISR), 0x00u);
}

TEST_F(DmaTest, SameInstantGoesByPriorityThenChannelNumber) {
  struct Case {
    // Equal levels fall to the lower channel number, so {2, 2} expects channel 2 first; {1, 3}
    // expects channel 5 because the higher level wins.
    std::uint32_t pl2, pl5;
    std::uint32_t first_offset;  // channel 2 writes offset 0, channel 5 offset 4
  } const cases[] = {{2, 2, 0}, {1, 3, 4}, {3, 0, 0}};
  for (const Case& c : cases) {
    Rig r;
    Recorder rec(r.clock);
    r.bus.map(kRecorder, 0x100, rec);
    r.setup_sample_timer(kTim2, 50);
    r.setup_sample_timer(kTim1, 50);  // same period; phase set below
    r.start_stream(kTim1, 2, kRecorder + 0);
    r.start_stream(kTim2, 5, kRecorder + 4);
    r.rmw(kDma + reg::ccr(2), 3u << 12, c.pl2 << 12);
    r.rmw(kDma + reg::ccr(5), 3u << 12, c.pl5 << 12);
    r.wr(kTim1.base + reg::EGR, 1);  // both counters restart at the same instant
    r.wr(kTim2.base + reg::EGR, 1);
    const Time t0 = r.clock.now;
    // Drops whatever was written before or by the restart, leaving five periods of two writes each
    // to check.
    rec.writes.clear();
    r.advance(5 * 50 * kClk);
    ASSERT_EQ(rec.writes.size(), 10u);
    // Entries come in pairs, one pair per period: i = 4 is the third, due at t0 + 150 clocks.
    for (std::size_t i = 0; i < rec.writes.size(); i += 2) {
      EXPECT_EQ(rec.writes[i].time, t0 + (i / 2 + 1) * 50 * kClk);
      EXPECT_EQ(rec.writes[i + 1].time, rec.writes[i].time);
      EXPECT_EQ(rec.writes[i].offset, c.first_offset) << c.pl2 << "/" << c.pl5;
    }
  }
}

TEST_F(DmaTest, TwoLiveSourcesOnOneChannelAreOred) {
  // Both service modes, bulk and request by request, must reach the same count.
  for (bool reference : {false, true}) {
    Rig r(reference);
    r.setup_sample_timer(kTim1, 30);
    r.setup_sample_timer(kTim2, 45);
    r.setup_carrier(kTim3);
    r.start_stream(kTim1, 2, kTim3.base + reg::CCR1);
    r.rmw(kTim2.base + reg::DIER, 0, 1u << 8);  // TIM2 update requests on channel 2 too
    r.rmw(kTim2.base + reg::CR1, 0, 1);
    r.wr(kTim1.base + reg::EGR, 1);
    r.wr(kTim2.base + reg::EGR, 1);
    // 900 clocks hold 30 periods of TIM1 and 20 of TIM2, and they coincide 10 times, so 41
    // transfers are expected with the software update.
    r.advance(90 * 10 * kClk);
    // 30 from TIM1, 20 from TIM2, every 90 clocks both at once (one transfer), and
    // the update request of TIM2's software update event.
    EXPECT_EQ(r.dma.transfers(2), 30u + 20u - 10u + 1u) << reference;
  }
}

TEST_F(DmaTest, MemoryToMemoryRunsAtOnce) {
  constexpr std::uint32_t dst = FakeBus::kRam + 0x1000;
  rig.wr(kDma + reg::cndtr(1), 4);
  rig.wr(kDma + reg::cpar(1), dst);   // the "peripheral" side is memory too
  rig.wr(kDma + reg::cmar(1), kWave);
  // The enable bit comes with the last write, once count and addresses are set. The copy finishes
  // inside this write: the checks below run without advancing the clock.
  rig.wr(kDma + reg::ccr(1), 0x4AD3);  // MEM2MEM, 32/32, MINC, PINC, from memory, TCIE, EN
  EXPECT_EQ(rig.dma.transfers(1), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(rig.rd(dst + 4 * i), rig.rd(kWave + 4 * i));
  EXPECT_TRUE(rig.irqs.level(9));
}

// The silicon forbids the combination; the model copies one block, reloads the count as
// circular mode does, reports it and does nothing more until the next enable.
TEST_F(DmaTest, MemoryToMemoryWithCircularCopiesOneBlockAndReports) {
  constexpr std::uint32_t dst = FakeBus::kRam + 0x1000;
  for (const std::uint32_t count : {1u, 3u}) {
    SCOPED_TRACE(count);
    // Turns the channel off from the previous round, so that the new count is accepted and the
    // later write is a fresh enable.
    rig.wr(kDma + reg::ccr(1), 0);
    rig.wr(kDma + reg::cndtr(1), count);
    rig.wr(kDma + reg::cpar(1), dst);
    rig.wr(kDma + reg::cmar(1), kWave);
    // The transfer counter keeps running across rounds, so each round checks the difference.
    const std::uint64_t before = rig.dma.transfers(1);
    rig.wr(kDma + reg::ccr(1), 0x4AF1);  // MEM2MEM, 32/32, MINC, PINC, CIRC, from memory, EN
    EXPECT_EQ(rig.dma.transfers(1) - before, count);
    EXPECT_EQ(rig.rd(kDma + reg::cndtr(1)), count);
    rig.advance(1000 * kClk);
    EXPECT_EQ(rig.dma.transfers(1) - before, count);
    ASSERT_FALSE(rig.diag.entries().empty());
    EXPECT_EQ(rig.diag.entries().back().kind, Diagnostic::Kind::GuestError);
    EXPECT_NE(rig.diag.entries().back().message.find("MEM2MEM with CIRC"), std::string::npos);
  }
}

TEST_F(DmaTest, ClockGateOffIgnoresWritesAndReadsZero) {
  rig.clocks.set_gate(Gate::Dma1, false);
  rig.wr(kDma + reg::cndtr(3), 9);
  // The gate is open again before the read, so a zero shows that the write was dropped, not that
  // the read was blocked.
  rig.clocks.set_gate(Gate::Dma1, true);
  EXPECT_EQ(rig.rd(kDma + reg::cndtr(3)), 0u);
}

TEST_F(DmaTest, CountRegistersAreFrozenWhileEnabled) {
  stream1(100);
  rig.wr(kDma + reg::cndtr(2), 5);
  // No time has passed since the start, so the count is still the full table length. The refused
  // write is also reported as a guest error.
  EXPECT_EQ(rig.rd(kDma + reg::cndtr(2)), 256u);
  EXPECT_EQ(rig.diag.entries().back().kind, Diagnostic::Kind::GuestError);
}

}  // namespace
}  // namespace sim::testing
