// The two sine streams as the firmware runs them: sample timer -> DMA -> carrier compare
// register -> pin. The bulk (lazy) service must give exactly what request-by-request
// service gives.
#include <gtest/gtest.h>

#include <functional>

#include "testing/stream_rig.h"

namespace sim::testing {
namespace {

constexpr std::uint32_t kDma = Dma::kBase;
constexpr std::uint32_t kDest1 = kTim3.base + reg::CCR1, kDest2 = kTim14.base + reg::CCR1;

// Start-up as the firmware does it: both sample timers with Ticks 1, carriers, streams.
void start_up(Rig& r) {
  r.setup_sample_timer(kTim2, 1);
  r.setup_sample_timer(kTim1, 1);
  r.setup_carrier(kTim3);
  r.setup_carrier(kTim14);
  r.route_carrier_pins();
  r.start_stream(kTim1, 2, kDest1);
  r.start_stream(kTim2, 5, kDest2);
}

struct Observed {
  std::vector<PinEdge> edges;
  std::vector<std::uint32_t> regs;
  std::uint64_t transfers2 = 0, transfers5 = 0;
  int irq10 = 0, irq11 = 0;
};

// Runs `d` of virtual time in slices, acknowledging the DMA interrupts as the handlers
// do and flushing the pins now and then.
class Driver {
 public:
  Driver(Rig& r, Observed& o, bool watch) : r_(r), o_(o), watch_(watch) {
    if (watch_) {
      r_.gpio.watch(6);
      r_.gpio.watch(7);
    }
  }
  void run(Time d) {
    const Time end = r_.clock.now + d;
    while (r_.clock.now < end) {
      r_.advance_to(std::min(end, r_.clock.now + microseconds(3)));
      for (int irq : {10, 11}) {
        if (!r_.irqs.level(irq)) continue;
        const std::uint32_t isr = r_.rd(kDma + reg::ISR);
        const std::uint32_t flags = complete_only_ ? 0x2u : 0xFu;  // TCIF, or the whole nibble
        r_.wr(kDma + reg::IFCR, isr & (irq == 10 ? flags << 4 : flags << 16));
      }
      if (watch_ && ++slices_ % 7 == 0) r_.gpio.flush_edges(r_.clock.now, log_);
    }
  }
  // Acknowledge as the firmware does, clearing only TCIF: HTIF stays raised and rises
  // again unseen until someone clears it.
  void acknowledge_complete_only() { complete_only_ = true; }
  void snapshot() {
    for (std::uint32_t a : {kDest1, kDest2, kDma + reg::cndtr(2), kDma + reg::cndtr(5),
                            kTim1.base + reg::CNT, kTim2.base + reg::CNT, kDma + reg::ISR})
      o_.regs.push_back(r_.rd(a));
  }
  void finish() {
    if (watch_) r_.gpio.flush_edges(r_.clock.now, log_);
    o_.edges = log_.edges;
    o_.transfers2 = r_.dma.transfers(2);
    o_.transfers5 = r_.dma.transfers(5);
    o_.irq10 = r_.irqs.rises(10);
    o_.irq11 = r_.irqs.rises(11);
  }

 private:
  Rig& r_;
  Observed& o_;
  bool watch_;
  EdgeLog log_;
  int slices_ = 0;
  bool complete_only_ = false;
};

using Scenario = std::function<void(Rig&, Driver&)>;

Observed play(bool reference, const Scenario& scenario, bool watch = true) {
  Rig r(reference);
  Observed o;
  start_up(r);
  Driver d(r, o, watch);
  scenario(r, d);
  d.finish();
  return o;
}

struct NamedScenario {
  const char* name;
  Scenario run;
};

const NamedScenario kScenarios[] = {
    {"beep_then_two_channels",
     [](Rig& r, Driver& d) {
       d.run(microseconds(40));
       r.carrier(kTim14, true);
       r.setup_sample_timer(kTim2, 426);  // 440 Hz beep
       d.run(microseconds(900));
       r.carrier(kTim14, false);
       d.snapshot();
       r.carrier(kTim3, true);
       r.setup_sample_timer(kTim1, 1250);  // 150 Hz
       d.run(milliseconds(3));
       d.snapshot();
       r.setup_sample_timer(kTim1, 18);  // 10 kHz on both
       r.setup_sample_timer(kTim2, 18);
       r.carrier(kTim14, true);
       d.run(microseconds(700));
       d.snapshot();
     }},
    {"retunes_in_mid_period",
     [](Rig& r, Driver& d) {
       r.carrier(kTim3, true);
       r.carrier(kTim14, true);
       r.setup_sample_timer(kTim1, 93);
       r.setup_sample_timer(kTim2, 187);
       for (int i = 0; i < 40; ++i) {
         d.run(microseconds(13) + static_cast<Time>(i) * 5 * kClk);
         r.setup_sample_timer(i % 2 ? kTim1 : kTim2, 18 + static_cast<std::uint32_t>(i) * 7);
         if (i % 5 == 0) d.snapshot();
         if (i % 9 == 0) r.carrier(kTim3, i % 2 == 0);
       }
       d.run(microseconds(400));
       d.snapshot();
     }},
    {"system_clock_switch_mid_stream",
     [](Rig& r, Driver& d) {
       r.carrier(kTim3, true);
       r.carrier(kTim14, true);
       r.setup_sample_timer(kTim1, 40);
       r.setup_sample_timer(kTim2, 55);
       d.run(microseconds(123));
       for (Time cycle : {kCycle8MHz, kCycle48MHz, kCycle8MHz, kCycle48MHz}) {
         r.clocks.switch_clock(r.clock.now);
         r.clock.cycle = cycle;
         d.run(microseconds(170));
         d.snapshot();
       }
     }},
    {"carrier_switching_and_hold",
     [](Rig& r, Driver& d) {
       r.setup_sample_timer(kTim1, 24);
       r.setup_sample_timer(kTim2, 40);
       for (int i = 0; i < 30; ++i) {
         r.carrier(i % 2 ? kTim3 : kTim14, i % 3 != 0);
         d.run(microseconds(11));
         if (i == 10) r.setup_sample_timer(kTim1, 65537);  // period 0: the stream halts
         if (i == 20) r.setup_sample_timer(kTim1, 30);
       }
       d.snapshot();
     }},
    {"table_rewritten_between_retunes",
     [](Rig& r, Driver& d) {
       r.carrier(kTim3, true);
       r.carrier(kTim14, true);
       r.setup_sample_timer(kTim1, 31);
       r.setup_sample_timer(kTim2, 47);
       for (int i = 0; i < 12; ++i) {
         d.run(microseconds(60));
         // Every other round the table changes under the running streams; a retune of a
         // stream's own sample timer reads it again, so both are retuned then.
         const std::uint32_t ticks = 20 + static_cast<std::uint32_t>(i) * 3;
         if (i % 2 == 0) {
           for (std::uint32_t k = 0; k < 256; k += 3)
             r.wr(kWave + 4 * k, (k * 37 + static_cast<std::uint32_t>(i) * 11) % 480);
           r.setup_sample_timer(i % 3 ? kTim2 : kTim1, ticks + 1);
         }
         r.setup_sample_timer(i % 3 ? kTim1 : kTim2, ticks);
         if (i % 4 == 0) d.snapshot();
       }
       d.run(microseconds(300));
       d.snapshot();
     }},
    {"half_flag_left_raised_then_cleared",
     [](Rig& r, Driver& d) {
       d.acknowledge_complete_only();
       r.carrier(kTim3, true);
       r.carrier(kTim14, true);
       r.setup_sample_timer(kTim1, 23);
       r.setup_sample_timer(kTim2, 37);
       for (int i = 0; i < 64; ++i) {
         d.run(microseconds(17) + static_cast<Time>(i) * 13 * kClk);
         // Now and then HTIF is cleared, on one channel or both, at times that sweep the
         // period: often after it has risen again unseen. ISR is looked at right after.
         if (i % 4 == 3) {
           r.wr(kDma + reg::IFCR, (i % 8 == 3 ? 0x40u : 0x40040u));
           d.snapshot();
         }
       }
       d.run(microseconds(200));
       d.snapshot();
     }},
    {"half_flag_cleared_on_one_channel_at_a_time",
     [](Rig& r, Driver& d) {
       // The same, each clear lowering one channel's HTIF only, either channel in turn.
       d.acknowledge_complete_only();
       r.carrier(kTim3, true);
       r.carrier(kTim14, true);
       r.setup_sample_timer(kTim1, 29);
       r.setup_sample_timer(kTim2, 19);
       for (int i = 0; i < 96; ++i) {
         d.run(microseconds(11) + static_cast<Time>(i) * 17 * kClk);
         if (i % 3 == 2) {
           r.wr(kDma + reg::IFCR, i % 2 ? 0x40u : 0x40000u);
           d.snapshot();
         }
       }
       d.run(microseconds(150));
       d.snapshot();
     }},
    {"compare_preload_and_clock_switched_under_streams",
     [](Rig& r, Driver& d) {
       // A destination that stops taking runs, by its compare preload or its clock, and
       // takes them again: the stream must follow at its next flag or look.
       r.carrier(kTim3, true);
       r.carrier(kTim14, true);
       r.setup_sample_timer(kTim1, 27);
       r.setup_sample_timer(kTim2, 41);
       for (int i = 0; i < 24; ++i) {
         d.run(microseconds(19) + static_cast<Time>(i) * 11 * kClk);
         if (i % 4 == 1) r.rmw(kTim3.base + reg::CCMR1, i % 8 == 1 ? 0x08u : 0u, i % 8 == 1 ? 0u : 0x08u);
         if (i % 6 == 4) r.clocks.set_gate(Gate::Tim14, i % 12 != 4);
         if (i % 3 == 0) d.snapshot();
       }
       r.clocks.set_gate(Gate::Tim14, true);
       d.run(microseconds(120));
       d.snapshot();
     }},
};

class LazyVsReference : public ::testing::TestWithParam<NamedScenario> {};

TEST_P(LazyVsReference, SameEdgesRegistersTransfersAndInterrupts) {
  const Observed lazy = play(false, GetParam().run);
  const Observed ref = play(true, GetParam().run);
  EXPECT_GT(lazy.edges.size(), 50u);
  EXPECT_EQ(lazy.edges.size(), ref.edges.size());
  for (std::size_t i = 0; i < std::min(lazy.edges.size(), ref.edges.size()); ++i)
    ASSERT_EQ(lazy.edges[i], ref.edges[i]) << "edge " << i;
  EXPECT_EQ(lazy.regs, ref.regs);
  EXPECT_EQ(lazy.transfers2, ref.transfers2);
  EXPECT_EQ(lazy.transfers5, ref.transfers5);
  EXPECT_EQ(lazy.irq10, ref.irq10);
  EXPECT_EQ(lazy.irq11, ref.irq11);
  // Nobody watching the pins changes nothing else.
  const Observed unwatched = play(false, GetParam().run, false);
  EXPECT_EQ(unwatched.regs, lazy.regs);
  EXPECT_EQ(unwatched.transfers2, lazy.transfers2);
}

INSTANTIATE_TEST_SUITE_P(Streams, LazyVsReference, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

class StreamTest : public ::testing::Test {
 protected:
  StreamTest() { start_up(rig); }
  Rig rig;
};

TEST_F(StreamTest, AtPowerUpNeitherChannelSteps) {
  rig.advance(milliseconds(2));
  EXPECT_EQ(rig.dma.transfers(2), 0u);
  EXPECT_EQ(rig.dma.transfers(5), 0u);
  EXPECT_EQ(rig.rd(kDma + reg::cndtr(2)), 256u);
}

TEST_F(StreamTest, RetuneKeepsTheTablePositionAndStartsAFullPeriod) {
  rig.setup_sample_timer(kTim1, 1250);
  rig.advance(1000 * 1250 * kClk + 300 * kClk);  // 1000 samples and a part
  const std::uint32_t left = rig.rd(kDma + reg::cndtr(2));
  EXPECT_EQ(left, 256u - 1000u % 256u);
  rig.setup_sample_timer(kTim1, 1171);
  const Time t = rig.clock.now;
  EXPECT_EQ(rig.rd(kDma + reg::cndtr(2)), left);
  rig.advance_to(t + 1171 * kClk - 1);
  EXPECT_EQ(rig.dma.transfers(2), 1000u);
  rig.advance_to(t + 1171 * kClk);
  EXPECT_EQ(rig.dma.transfers(2), 1001u);
  EXPECT_EQ(rig.rd(kDest1), rig.rd(kWave + 4 * (1000 % 256)));
  // A retune to the same period restarts it as well.
  rig.advance(500 * kClk);
  rig.setup_sample_timer(kTim1, 1171);
  rig.advance(1170 * kClk);
  EXPECT_EQ(rig.dma.transfers(2), 1001u);
  rig.advance(kClk);
  EXPECT_EQ(rig.dma.transfers(2), 1002u);
}

TEST_F(StreamTest, RegisterStateAfterARetune) {
  struct Case {
    const TimerShape* shape;
    int dma_channel;
    std::uint32_t ticks;
  } const cases[] = {{&kTim1, 2, 1171}, {&kTim2, 5, 426}, {&kTim2, 5, 100000}};
  for (const Case& c : cases) {
    const std::uint32_t b = c.shape->base;
    rig.setup_sample_timer(*c.shape, c.ticks);
    rig.advance(microseconds(50));
    EXPECT_EQ(rig.rd(b + reg::CR1) & 1u, 1u);
    EXPECT_EQ(rig.rd(b + reg::DIER) & (1u << 9), 1u << 9);
    EXPECT_EQ(rig.rd(b + reg::CCER) & 1u, 0u);
    EXPECT_EQ(rig.rd(b + reg::PSC), 0u);
    EXPECT_EQ(rig.rd(b + reg::ARR), c.ticks - 1);
    if (c.shape->advanced) {
      EXPECT_EQ(rig.rd(b + reg::BDTR), 0x2000u);  // MOE off
    }
    const std::uint32_t ccr = rig.rd(kDma + reg::ccr(c.dma_channel));
    EXPECT_EQ(ccr & 0x21u, 0x21u);  // enabled, circular
    EXPECT_GT(rig.dma.transfers(c.dma_channel), 0u);
  }
}

TEST(StreamTiming, AWriteOnTheCarrierUpdateClockCountsForTheNextPeriod) {
  Rig rig;
  rig.setup_carrier(kTim3);
  rig.route_carrier_pins();
  rig.gpio.watch(6);
  rig.setup_sample_timer(kTim1, 480);  // a sample on every carrier update, at the same clock
  const Time t0 = rig.clock.now;
  rig.carrier(kTim3, true);
  rig.start_stream(kTim1, 2, kDest1);
  constexpr Time kPeriod = 480 * kClk;
  rig.advance_to(t0 + 12 * kPeriod);
  EdgeLog log;
  rig.gpio.flush_edges(rig.clock.now, log);
  // Carrier period k starts at t0 + k periods with the sample written one period before
  // its start: Wave[k - 2].
  std::size_t i = 0;
  for (Time k = 2; k < 12; ++k) {
    const std::uint32_t value = rig.rd(kWave + 4 * static_cast<std::uint32_t>(k - 2));
    while (i < log.edges.size() && log.edges[i].time < t0 + k * kPeriod) ++i;
    ASSERT_LT(i + 1, log.edges.size());
    EXPECT_EQ(log.edges[i].time, t0 + k * kPeriod) << k;
    EXPECT_TRUE(log.edges[i].level);
    EXPECT_EQ(log.edges[i + 1].time - log.edges[i].time, value * kClk) << k;
  }
}

TEST(StreamTiming, ARequestWhileTheChannelIsOffIsLost) {
  Rig rig;
  rig.setup_sample_timer(kTim1, 100);
  rig.setup_carrier(kTim3);
  rig.start_stream(kTim1, 2, kDest1);
  rig.rmw(kDma + reg::ccr(2), 1, 0);  // channel off, timer requests on
  rig.advance(250 * kClk);
  rig.rmw(kDma + reg::ccr(2), 0, 1);
  EXPECT_EQ(rig.dma.transfers(2), 0u);  // the two requests while off are not served later
  rig.advance(50 * kClk);
  EXPECT_EQ(rig.dma.transfers(2), 1u);
}

TEST_F(StreamTest, RetuneWhileTheCarrierIsOffPlaysTheNewRateAtOnce) {
  rig.setup_sample_timer(kTim2, 93);
  rig.advance(microseconds(100));
  rig.gpio.watch(7);
  rig.carrier(kTim14, true);
  const Time t0 = rig.clock.now;
  rig.advance(milliseconds(1));
  EdgeLog log;
  rig.gpio.flush_edges(rig.clock.now, log);
  ASSERT_GT(log.edges.size(), 150u);
  EXPECT_EQ(log.edges.front().time, t0 + 480 * kClk);  // the first carrier period ends
  // Every carrier period's high time is one of the table values written in the period before.
  for (std::size_t i = 0; i + 1 < log.edges.size(); ++i) {
    if (!log.edges[i].level) continue;
    const Time high = log.edges[i + 1].time - log.edges[i].time;
    EXPECT_EQ(high % kClk, 0u);
    EXPECT_LE(high / kClk, 480u);
  }
}

}  // namespace
}  // namespace sim::testing
