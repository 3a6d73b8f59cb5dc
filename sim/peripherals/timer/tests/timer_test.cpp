#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/stream_rig.h"

namespace sim::testing {
namespace {

constexpr std::uint32_t kUif = 1, kCc1if = 2;

class TimerTest : public ::testing::Test {
 protected:
  std::uint32_t t2(std::uint32_t r) { return rig.rd(kTim2.base + r); }
  void t2w(std::uint32_t r, std::uint32_t v) { rig.wr(kTim2.base + r, v); }
  Rig rig;
};

TEST_F(TimerTest, ResetValues) {
  EXPECT_EQ(t2(reg::ARR), 0xFFFF'FFFFu);
  EXPECT_EQ(rig.rd(kTim3.base + reg::ARR), 0xFFFFu);
  EXPECT_EQ(rig.rd(kTim1.base + reg::ARR), 0xFFFFu);
  for (std::uint32_t r : {reg::CR1, reg::DIER, reg::SR, reg::CCER, reg::CNT, reg::PSC, reg::CCR1})
    EXPECT_EQ(t2(r), 0u) << r;
}

TEST_F(TimerTest, ArrZeroHoldsTheCounter) {
  rig.setup_sample_timer(kTim2, 1);  // Ticks 1: period register 0
  rig.start_stream(kTim2, 5, kTim14.base + reg::CCR1);
  EXPECT_EQ(t2(reg::ARR), 0u);
  t2w(reg::SR, 0);
  rig.advance(microseconds(500));
  EXPECT_EQ(t2(reg::CNT), 0u);
  EXPECT_EQ(t2(reg::SR), 0u);
  EXPECT_EQ(rig.dma.transfers(5), 0u);
  // A non-zero period releases it.
  rig.setup_sample_timer(kTim2, 2);
  rig.rmw(kTim2.base + reg::CR1, 0, 1);
  rig.advance(20 * kClk);
  EXPECT_EQ(rig.dma.transfers(5), 10u);
}

TEST_F(TimerTest, Tim1KeepsOnlySixteenBitsOfThePeriod) {
  rig.setup_sample_timer(kTim1, 65537);  // 65536 & 0xFFFF = 0: held
  EXPECT_EQ(rig.rd(kTim1.base + reg::ARR), 0u);
  rig.rmw(kTim1.base + reg::CR1, 0, 1);
  rig.advance(microseconds(100));
  EXPECT_EQ(rig.rd(kTim1.base + reg::CNT), 0u);
  rig.setup_sample_timer(kTim2, 65537);
  EXPECT_EQ(t2(reg::ARR), 65536u);
}

TEST_F(TimerTest, UpdateGenerationReloadsShadowsAndRestartsTheCounter) {
  t2w(reg::CR1, 0x81);  // ARPE, CEN: counting up to 0xFFFFFFFF
  rig.advance(50 * kClk);
  EXPECT_EQ(t2(reg::CNT), 50u);
  t2w(reg::ARR, 9);  // preloaded: the running period is not cut
  rig.advance(10 * kClk);
  EXPECT_EQ(t2(reg::CNT), 60u);
  EXPECT_EQ(t2(reg::SR), 0u);
  t2w(reg::EGR, 1);
  EXPECT_EQ(t2(reg::CNT), 0u);
  EXPECT_EQ(t2(reg::SR), kUif);
  t2w(reg::SR, 0);
  rig.advance(9 * kClk);
  EXPECT_EQ(t2(reg::CNT), 9u);
  EXPECT_EQ(t2(reg::SR), 0u);
  rig.advance(kClk);  // the overflow of the new period
  EXPECT_EQ(t2(reg::CNT), 0u);
  EXPECT_EQ(t2(reg::SR) & kUif, kUif);
}

TEST_F(TimerTest, UpdateRequestSourceAndDisableRules) {
  struct Case {
    std::uint32_t cr1_bits;
    bool uif_after_ug;
    bool arr_loaded;
  } const cases[] = {
      {0, true, true},           // plain UG: flag and reload
      {1u << 2, false, true},    // URS: reload without the flag
      {1u << 1, false, false},   // UDIS: no update event, but CNT restarts
  };
  for (const Case& c : cases) {
    Rig r;
    const std::uint32_t b = kTim3.base;
    r.wr(b + reg::CR1, 0x81 | c.cr1_bits);
    r.advance(30 * kClk);
    r.wr(b + reg::ARR, 19);
    r.wr(b + reg::EGR, 1);
    EXPECT_EQ(r.rd(b + reg::CNT), 0u);
    EXPECT_EQ((r.rd(b + reg::SR) & kUif) != 0, c.uif_after_ug) << c.cr1_bits;
    r.advance(25 * kClk);
    EXPECT_EQ(r.rd(b + reg::CNT), c.arr_loaded ? 5u : 25u) << c.cr1_bits;
  }
}

TEST_F(TimerTest, OneCompareEventPerPeriodWithCompareValueZero) {
  rig.setup_sample_timer(kTim1, 18);
  rig.start_stream(kTim1, 2, kTim3.base + reg::CCR1);
  const Time start = rig.clock.now;
  // The update events of the set-up are no compare events: the first request comes
  // at the end of the first full period.
  rig.advance_to(start + 18 * kClk - 1);
  EXPECT_EQ(rig.dma.transfers(2), 0u);
  rig.advance_to(start + 18 * kClk);
  EXPECT_EQ(rig.dma.transfers(2), 1u);
  rig.advance_to(start + 1000 * 18 * kClk + 17 * kClk);
  EXPECT_EQ(rig.dma.transfers(2), 1000u);
  EXPECT_EQ(rig.rd(kTim1.base + reg::SR) & kCc1if, kCc1if);
}

TEST_F(TimerTest, UpdateInterruptRisesAtTheOverflow) {
  t2w(reg::ARR, 99);
  t2w(reg::DIER, 1);
  t2w(reg::CR1, 1);
  const Time start = rig.clock.now;
  rig.advance_to(start + 100 * kClk - 1);
  EXPECT_FALSE(rig.irqs.level(15));
  rig.advance_to(start + 100 * kClk);
  EXPECT_TRUE(rig.irqs.level(15));
  EXPECT_EQ(rig.irqs.last_rise(15), start + 100 * kClk);
  t2w(reg::SR, ~kUif);
  EXPECT_FALSE(rig.irqs.level(15));
  rig.advance(100 * kClk);
  EXPECT_EQ(rig.irqs.rises(15), 2);
}

TEST_F(TimerTest, SoftwareUpdateListenerGetsTheNewPeriod) {
  std::vector<std::pair<Time, std::uint32_t>> seen;
  rig.tim1.on_software_update([&](Time t, std::uint32_t arr) { seen.emplace_back(t, arr); });
  rig.setup_sample_timer(kTim1, 426);
  ASSERT_EQ(seen.size(), 2u);  // base init and output-compare init
  EXPECT_EQ(seen[1].second, 425u);
}

TEST_F(TimerTest, ClockGateOffIgnoresWritesAndReadsZero) {
  rig.clocks.set_gate(Gate::Tim3, false);
  rig.wr(kTim3.base + reg::ARR, 5);
  EXPECT_EQ(rig.rd(kTim3.base + reg::ARR), 0u);
  rig.clocks.set_gate(Gate::Tim3, true);
  EXPECT_EQ(rig.rd(kTim3.base + reg::ARR), 0xFFFFu);
}

TEST_F(TimerTest, UnmodelledFeaturesAreReported) {
  const std::uint64_t before = rig.diag.count();
  t2w(reg::SMCR, 0x7);   // external clock mode
  t2w(0x4C, 1);          // DMA burst register
  t2w(reg::CR1, 0x20);   // centre-aligned
  EXPECT_EQ(rig.diag.count(), before + 3);
  for (std::size_t i = 0; i < rig.diag.entries().size(); ++i)
    EXPECT_EQ(rig.diag.entries()[i].kind, Diagnostic::Kind::Unmodelled);
  rig.wr(kTim14.base + reg::CR2, 1);  // TIM14 has no CR2
  EXPECT_EQ(rig.diag.entries().back().kind, Diagnostic::Kind::GuestError);
}

TEST_F(TimerTest, SystemClockSwitchKeepsTheCountExact) {
  Rig r;
  r.clock.cycle = kCycle8MHz;
  r.clocks.switch_clock(0);  // back to 8 MHz at 0, before anything counts
  r.wr(kTim2.base + reg::CR1, 1);
  r.advance(100 * kCycle8MHz);
  EXPECT_EQ(r.rd(kTim2.base + reg::CNT), 100u);
  r.clocks.switch_clock(r.clock.now);
  r.clock.cycle = kCycle48MHz;
  r.advance(60 * kCycle48MHz);
  EXPECT_EQ(r.rd(kTim2.base + reg::CNT), 160u);
}

// ---------------------------------------------------------------------------------------
// The lazy counter against a model that steps every timer clock.

struct ClockStepped {
  std::uint32_t max;
  bool has_rcr;
  bool cen = false, arpe = false, udis = false, urs = false, opm = false, oc1pe = false;
  bool down = false;
  std::uint32_t cnt = 0, pc = 0, rep = 0, sr = 0, dier = 0;
  std::uint32_t psc = 0, psc_pre = 0, arr, arr_pre, rcr = 0, rcr_pre = 0, ccr = 0, ccr_pre = 0;

  explicit ClockStepped(std::uint32_t m, bool rcr_) : max(m), has_rcr(rcr_), arr(m), arr_pre(m) {}

  void update_event() {
    psc = psc_pre;
    arr = arr_pre;
    rcr = rcr_pre;
    rep = rcr;
    if (oc1pe) ccr = ccr_pre;
  }
  void tick() {
    if (!cen || arr == 0) return;
    if (++pc <= psc) return;
    pc = 0;
    const std::uint32_t top = cnt <= arr ? arr : max;
    if (down ? cnt == 0 : cnt == top) {
      const bool uev = rep == 0;
      if (!uev) --rep;
      if (uev && !udis) {
        update_event();
        sr |= kUif;
        if (opm) cen = false;
      } else if (uev) {
        rep = rcr;
      }
      cnt = down ? arr : 0;  // the value after the wrap, with ARR as just loaded
      if (ccr == cnt) sr |= kCc1if;
    } else if ((down ? --cnt : ++cnt) == ccr) {
      sr |= kCc1if;
    }
  }
  void write(std::uint32_t r, std::uint32_t v) {
    switch (r) {
      case reg::CR1:
        cen = v & 1; udis = v & 2; urs = v & 4; opm = v & 8; down = v & 0x10; arpe = v & 0x80;
        if (!arpe) arr = arr_pre;
        break;
      case reg::ARR: arr_pre = v & max; if (!arpe) arr = arr_pre; break;
      case reg::PSC: psc_pre = v & 0xFFFF; break;
      case reg::RCR: rcr_pre = v & 0xFF; break;
      case reg::CNT: cnt = v & max; break;
      case reg::SR: sr &= v; break;
      case reg::DIER: dier = v; break;
      case reg::CCR1: ccr_pre = v & max; if (!oc1pe) ccr = ccr_pre; break;
      case reg::CCMR1: oc1pe = v & 8; break;
      case reg::EGR:
        if (v & 1) {
          pc = 0;
          if (!udis) {
            update_event();
            if (opm) cen = false;
            if (!urs) sr |= kUif;
          }
          cnt = down ? arr : 0;
        }
        break;
      default: break;
    }
  }
  // What a register holds as software last wrote it.
  std::uint32_t held(std::uint32_t r) const {
    switch (r) {
      case reg::ARR: return arr_pre;
      case reg::PSC: return psc_pre;
      case reg::RCR: return rcr_pre;
      case reg::CCR1: return ccr_pre;
      case reg::CCMR1: return oc1pe ? 8u : 0u;
      case reg::DIER: return dier;
      default: return read(r);
    }
  }
  std::uint32_t read(std::uint32_t r) const {
    switch (r) {
      case reg::ARR:
      case reg::PSC:
      case reg::RCR:
      case reg::CCMR1:
      case reg::DIER: return held(r);
      case reg::CNT: return cnt;
      case reg::SR: return sr;
      case reg::CCR1: return ccr_pre;  // the preload register, in use or not
      case reg::CR1:
        return (cen ? 1u : 0u) | (udis ? 2u : 0u) | (urs ? 4u : 0u) | (opm ? 8u : 0u) |
               (down ? 0x10u : 0u) | (arpe ? 0x80u : 0u);
      default: return 0;
    }
  }
};

struct LazyCase {
  const TimerShape* shape;
  unsigned seed;
};

class TimerLazyVsClock : public ::testing::TestWithParam<LazyCase> {
 protected:
  // Random register traffic, the timer checked against the model before each write. With
  // `rewrites`, half the writes come before the check, while the counter was last brought
  // up to date long ago, and some write a register with the value it holds (which changes
  // nothing, and is not taken as a change); the registers that hold only what was written
  // are checked too.
  static void run(const LazyCase& p, bool rewrites);
};

void TimerLazyVsClock::run(const LazyCase& p, bool rewrites) {
  Rig rig;
  const std::uint32_t b = p.shape->base;
  const std::uint32_t max = p.shape->counter_bits == 32 ? 0xFFFF'FFFFu : 0xFFFFu;
  ClockStepped ref(max, p.shape->advanced);
  std::mt19937 rng(p.seed);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const int irq = p.shape->irq_update;
  Time clocks = 0;
  auto write = [&](std::uint32_t r, std::uint32_t v) {
    rig.wr(b + r, v);
    ref.write(r, v);
  };
  auto check = [&](int op) {
    // The interrupt line must have followed the flags without being asked.
    const bool want_irq = (ref.sr & ref.dier & (kUif | kCc1if)) != 0;
    ASSERT_EQ(rig.irqs.level(irq) || rig.irqs.level(p.shape->irq_cc), want_irq) << "op " << op;
    std::vector<std::uint32_t> regs{reg::CNT, reg::SR, reg::CCR1, reg::CR1};
    // Read before anything brings the counter up to date.
    if (rewrites) regs.insert(regs.begin(), {reg::CR1, reg::ARR, reg::PSC, reg::DIER, reg::CCMR1});
    if (rewrites && p.shape->advanced) regs.insert(regs.begin(), reg::RCR);
    for (std::uint32_t r : regs)
      ASSERT_EQ(rig.rd(b + r) & (r == reg::SR ? 3u : ~0u), ref.read(r) & (r == reg::SR ? 3u : ~0u))
          << "op " << op << " reg " << r;
  };
  auto traffic = [&] {
    switch (pick(rewrites ? 14 : 12)) {
      case 0: write(reg::ARR, pick(20)); break;
      case 1: write(reg::PSC, pick(3)); break;
      case 2: write(reg::CCR1, pick(24)); break;
      case 3: write(reg::CR1, (pick(8) ? 1u : 0u) | (pick(6) == 0 ? 2u : 0u) | (pick(3) == 0 ? 4u : 0u) |
                                  (p.shape->has_master && pick(8) == 0 ? 8u : 0u) |
                                  (p.shape->has_master && pick(3) == 0 ? 0x10u : 0u) | (pick(2) ? 0x80u : 0u));
        break;
      case 4: write(reg::EGR, 1); break;
      case 5: write(reg::CNT, pick(26)); break;
      case 6: write(reg::SR, pick(2) ? ~kUif : ~kCc1if); break;
      case 7: if (p.shape->advanced) write(reg::RCR, pick(4)); break;
      case 8: write(reg::CCMR1, pick(2) ? 8u : 0u); break;
      case 9: write(reg::DIER, pick(4)); break;
      case 12:
      case 13: {
        // What the register holds as written; CR1 as a read gives it, its enable cleared by
        // a one-pulse update the model has passed.
        const std::uint32_t r = std::array{reg::CR1, reg::ARR, reg::PSC, reg::CCR1, reg::CCMR1,
                                           reg::DIER, reg::RCR}[pick(p.shape->advanced ? 7 : 6)];
        write(r, r == reg::CR1 ? ref.read(r) : ref.held(r));
        break;
      }
      default: break;
    }
  };
  write(reg::ARR, 7);
  write(reg::EGR, 1);
  write(reg::CR1, 0x81);
  for (int op = 0; op < 1500; ++op) {
    const std::uint32_t gap = pick(4) == 0 ? pick(400) : pick(30);
    for (std::uint32_t i = 0; i < gap; ++i) ref.tick();
    clocks += gap;
    rig.advance_to(clocks * kClk);
    const bool write_first = rewrites && pick(2);
    if (write_first) traffic();
    if (!rewrites || pick(3) == 0) check(op);
    if (::testing::Test::HasFatalFailure()) return;
    if (!write_first) traffic();
  }
}

TEST_P(TimerLazyVsClock, RandomRegisterTrafficGivesTheSameCounterAndFlags) { run(GetParam(), false); }

TEST_P(TimerLazyVsClock, HeldValuesRewrittenAtAnyTimeChangeNothing) { run(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(Shapes, TimerLazyVsClock,
                         ::testing::Values(LazyCase{&kTim1, 1}, LazyCase{&kTim1, 2},
                                           LazyCase{&kTim2, 3}, LazyCase{&kTim2, 4},
                                           LazyCase{&kTim3, 5}, LazyCase{&kTim14, 6},
                                           LazyCase{&kTim1, 7}, LazyCase{&kTim3, 8}),
                         [](const auto& info) {
                           return std::string(info.param.shape->name) + "_seed" +
                                  std::to_string(info.param.seed);
                         });

// Writes that look like a register's value written once more but change what counts: each
// comes long after anything brought the counter up to date, and must act as on the chip.
struct Step {
  std::uint32_t gap;  // timer clocks before the write
  std::uint32_t reg, value;
};

struct LookalikeCase {
  std::string name;
  std::vector<Step> steps;
};

class LookalikeWrites : public ::testing::TestWithParam<LookalikeCase> {};

TEST_P(LookalikeWrites, ActAsTheChipDoes) {
  Rig rig;
  ClockStepped ref(0xFFFF, false);
  Time clocks = 0;
  auto pass = [&](std::uint32_t gap) {
    for (std::uint32_t i = 0; i < gap; ++i) ref.tick();
    clocks += gap;
    rig.advance_to(clocks * kClk);
  };
  for (const Step& s : GetParam().steps) {
    pass(s.gap);
    rig.wr(kTim3.base + s.reg, s.value);
    ref.write(s.reg, s.value);
  }
  for (std::uint32_t gap : {0u, 3u, 11u, 40u}) {
    pass(gap);
    for (std::uint32_t r : {reg::CNT, reg::SR, reg::CR1, reg::CCR1})
      EXPECT_EQ(rig.rd(kTim3.base + r) & (r == reg::SR ? 3u : ~0u), ref.read(r) & (r == reg::SR ? 3u : ~0u))
          << "reg " << r << " at clock " << clocks;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LookalikeWrites,
    ::testing::Values(
        // The update cleared CEN; the same word written again starts the counter.
        LookalikeCase{"one_pulse_enable_written_as_before",
                      {{0, reg::ARR, 9}, {0, reg::EGR, 1}, {0, reg::CR1, 0x89}, {25, reg::CR1, 0x89}}},
        // CCR1 holds 7 but 0 is in effect: writing 7 again puts it in effect.
        LookalikeCase{"compare_held_but_not_in_effect",
                      {{0, reg::ARR, 19}, {0, reg::CCMR1, 8}, {0, reg::EGR, 1}, {0, reg::CR1, 0x81},
                       {2, reg::CCR1, 7}, {1, reg::CCMR1, 0}, {1, reg::CCR1, 7}}}),
    [](const auto& info) { return info.param.name; });

// The value a run of DMA writes holds just now, written by the CPU, ends the run there.
TEST_F(TimerTest, CompareWrittenOverARunOfDmaWritesEndsTheRun) {
  rig.setup_carrier(kTim3);
  rig.carrier(kTim3, true);
  const Time t0 = rig.clock.now;
  const auto values = std::make_shared<const std::vector<std::uint32_t>>(std::vector<std::uint32_t>{10, 20, 30, 40});
  rig.tim3.dma_write_run(reg::CCR1, 4, DmaWriteRun{t0 + 100 * kClk, 1000 * kClk, 4, values, 0});
  rig.advance_to(t0 + 1500 * kClk);
  ASSERT_EQ(rig.rd(kTim3.base + reg::CCR1), 20u);
  rig.advance_to(t0 + 1700 * kClk);
  rig.wr(kTim3.base + reg::CCR1, 20);
  rig.advance_to(t0 + 3500 * kClk);
  EXPECT_EQ(rig.rd(kTim3.base + reg::CCR1), 20u);
}

}  // namespace
}  // namespace sim::testing
