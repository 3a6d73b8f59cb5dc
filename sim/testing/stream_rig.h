#pragma once
// A bench for the stream models: the four timers, DMA1 and GPIOA on a small bus with
// RAM, the clocks at 48 MHz, time advanced by hand. Shared by the timer, DMA and GPIO tests.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "base/model_context.h"
#include "base/pins.h"
#include "base/scheduler.h"
#include "peripherals/dma/dma.h"
#include "peripherals/gpio/gpio.h"
#include "peripherals/timer/dma_requests.h"
#include "peripherals/timer/timer.h"
#include "testing/fakes.h"

namespace sim::testing {

struct Clock48 : Clock {
  Clock48() { cycle = kCycle48MHz; }
};

// Register addresses the firmware uses.
namespace reg {
constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14;
constexpr std::uint32_t CCMR1 = 0x18, CCER = 0x20, CNT = 0x24, PSC = 0x28, ARR = 0x2C;
constexpr std::uint32_t RCR = 0x30, CCR1 = 0x34, BDTR = 0x44;
constexpr std::uint32_t ISR = 0x00, IFCR = 0x04;
constexpr std::uint32_t ccr(int n) { return 0x08 + 20 * (n - 1); }
constexpr std::uint32_t cndtr(int n) { return 0x0C + 20 * (n - 1); }
constexpr std::uint32_t cpar(int n) { return 0x10 + 20 * (n - 1); }
constexpr std::uint32_t cmar(int n) { return 0x14 + 20 * (n - 1); }
}  // namespace reg

constexpr std::uint32_t kWave = 0x2000'0100;
constexpr Time kClk = kCycle48MHz;  // one 48 MHz timer clock

class Rig {
 public:
  explicit Rig(bool reference = false) {
    irqs.now = &clock.now;
    bus.map(kTim2.base, Timer::kSize, tim2);
    bus.map(kTim3.base, Timer::kSize, tim3);
    bus.map(kTim14.base, Timer::kSize, tim14);
    bus.map(kTim1.base, Timer::kSize, tim1);
    bus.map(Dma::kBase, Dma::kSize, dma);
    bus.map(Gpio::kBase, Gpio::kSize, gpio);
    // The chip's request map, as on the board: requests idle unless enabled.
    for (const TimerDmaRequest& r : kTimerDmaRequests) {
      Timer& timer = r.timer == &kTim1 ? tim1 : r.timer == &kTim2 ? tim2 : r.timer == &kTim3 ? tim3 : tim14;
      dma.connect_request(r.channel, timer.dma_request(r.request));
    }
    gpio.attach_alternate(6, 1, tim3, &tim3);
    gpio.attach_alternate(7, 4, tim14, &tim14);
    for (Timer* t : {&tim1, &tim2, &tim3, &tim14}) dma.connect_target(t->shape().base, Timer::kSize, *t);
    dma.set_reference_mode(reference);
    for (int k = 0; k < 256; ++k)
      wr(kWave + 4 * k, static_cast<std::uint32_t>(std::lround(240 + 239 * std::sin(k * 2 * std::numbers::pi / 256))));
  }

  std::uint32_t rd(std::uint32_t a) {
    std::uint32_t v = 0;
    bus.read(a, 4, v);
    return v;
  }
  void wr(std::uint32_t a, std::uint32_t v) { bus.write(a, 4, v); }
  void rmw(std::uint32_t a, std::uint32_t clear, std::uint32_t set) { wr(a, (rd(a) & ~clear) | set); }

  // Moves virtual time to `t`, running due events at their times.
  void advance_to(Time t) {
    while (scheduler.next_time() <= t) {
      clock.now = std::max(clock.now, scheduler.next_time());
      scheduler.run_due(clock.now);
    }
    clock.now = std::max(clock.now, t);
  }
  void advance(Time d) { advance_to(clock.now + d); }

  // The sample-timer set-up as the vendor driver performs it (run again to retune).
  void setup_sample_timer(const TimerShape& shape, std::uint32_t ticks) {
    const std::uint32_t b = shape.base;
    const bool advanced = shape.advanced;
    for (int pass = 0; pass < 2; ++pass) {  // base init, then output-compare init
      rmw(b + reg::CR1, 0x3F0, 0x80);       // up, edge-aligned, CKD 1, ARPE
      wr(b + reg::ARR, ticks - 1);
      wr(b + reg::PSC, 0);
      if (advanced) wr(b + reg::RCR, 0);
      wr(b + reg::EGR, 1);
      if (pass == 0) rmw(b + reg::SMCR, 0xFFF7, 0);  // internal clock
    }
    rmw(b + reg::CR2, 0x70, 0);
    rmw(b + reg::SMCR, 0x80, 0);
    rmw(b + reg::CCER, 0x1, 0);  // channel 1 off while configured
    std::uint32_t ccer = rd(b + reg::CCER) & ~0x2u;
    if (advanced) {
      ccer &= ~0xCu;
      rmw(b + reg::CR2, 0x300, 0);
    }
    rmw(b + reg::CCMR1, 0x73, 0);  // frozen, output
    wr(b + reg::CCR1, 0);
    wr(b + reg::CCER, ccer);
    if (advanced) wr(b + reg::BDTR, 0x2000);
  }

  void setup_carrier(const TimerShape& shape) {
    const std::uint32_t b = shape.base;
    for (int pass = 0; pass < 2; ++pass) {
      rmw(b + reg::CR1, shape.has_master ? 0x3F0 : 0x380, 0x80);
      wr(b + reg::ARR, 479);
      wr(b + reg::PSC, 0);
      wr(b + reg::EGR, 1);
    }
    rmw(b + reg::CCER, 0x1, 0);
    rmw(b + reg::CCMR1, 0x73, 0x60);
    wr(b + reg::CCR1, 0);
    rmw(b + reg::CCMR1, 0, 0x08);  // compare preload
    rmw(b + reg::CCMR1, 0x04, 0);
  }

  void start_stream(const TimerShape& shape, int channel, std::uint32_t dest, bool htie = false) {
    const std::uint32_t b = shape.base;
    rmw(b + reg::CCER, 0, 1);
    if (shape.advanced) rmw(b + reg::BDTR, 0, 0x8000);
    rmw(b + reg::CR1, 0, 1);
    const std::uint32_t d = Dma::kBase;
    wr(d + reg::ccr(channel), 0x2AB0);  // high priority, 32/32 bit, MINC, CIRC, memory to peripheral
    rmw(d + reg::ccr(channel), 1, 0);
    wr(d + reg::cndtr(channel), 256);
    wr(d + reg::cpar(channel), dest);
    wr(d + reg::cmar(channel), kWave);
    rmw(d + reg::ccr(channel), 0x4, htie ? 0xE : 0xA);
    rmw(d + reg::ccr(channel), 0, 1);
    rmw(b + reg::DIER, 0, 1u << 9);
  }

  void carrier(const TimerShape& shape, bool on) {
    const std::uint32_t b = shape.base;
    if (on) {
      rmw(b + reg::CCER, 0, 1);
      rmw(b + reg::CR1, 0, 1);
    } else {
      rmw(b + reg::CCER, 1, 0);
      rmw(b + reg::CR1, 1, 0);
    }
  }

  void route_carrier_pins() {
    wr(Gpio::kBase + 0x00, (rd(Gpio::kBase) & ~(0xFu << 12)) | (0xAu << 12));  // PA6, PA7 AF
    wr(Gpio::kBase + 0x20, (rd(Gpio::kBase + 0x20) & 0x00FFFFFFu) | 0x41000000u);  // AF1, AF4
  }

  Clock48 clock;
  Scheduler scheduler;
  Diagnostics diag;
  TestClocks clocks;
  IrqRecorder irqs;
  FakeBus bus;
  ModelContext context{clock, scheduler, diag, clocks, irqs};
  Timer tim1{kTim1, context};
  Timer tim2{kTim2, context};
  Timer tim3{kTim3, context};
  Timer tim14{kTim14, context};
  Dma dma{context, bus};
  Gpio gpio{context};
};

class EdgeLog final : public PinObserver {
 public:
  void on_edge(const PinEdge& e) override { edges.push_back(e); }
  std::vector<PinEdge> edges;
};

}  // namespace sim::testing

namespace sim {
inline bool operator==(const PinEdge& a, const PinEdge& b) {
  return a.time == b.time && a.pin == b.pin && a.level == b.level;
}
}  // namespace sim
