/*
 * Drives the timer, DMA and GPIO models through register writes on a fake bus, much as firmware
 * would. Rig owns the clock, the fakes and the models and wires them in its constructor. The
 * set-up methods then replay register sequences in order: first setup_sample_timer or
 * setup_carrier, then start_stream or carrier. Virtual time moves in advance_to, which runs
 * scheduler events on the way; a register write by itself leaves the clock where it is. Pin edges
 * can be collected from the GPIO model with EdgeLog.
 */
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

#include "base/bus_port.h"
#include "base/clock.h"
#include "base/clock_tree.h"
#include "base/diagnostics.h"
#include "base/irq.h"
#include "base/pins.h"
#include "base/scheduler.h"
#include "peripherals/dma/dma.h"
#include "peripherals/gpio/gpio.h"
#include "peripherals/timer/timer.h"

namespace sim::testing {

class FakeClocks final : public ClockTree {
 public:
  // Stores gates inverted, so the zeroed array means every clock is on.
  bool gate_on(Gate gate) const override { return !off_[static_cast<std::size_t>(gate)]; }
  bool hsi14_running() const override { return true; }
  void set_gate(Gate gate, bool on) { off_[static_cast<std::size_t>(gate)] = !on; }
  void switch_clock(Time now) { notify_sysclk_change(now); }

 private:
  std::array<bool, static_cast<std::size_t>(Gate::Count)> off_{};
};

class FakeIrqs final : public IrqSink {
 public:
  void set_irq_level(int irq, bool level) override {
    // Only a change from low to high counts; raising a line that is already high adds nothing. irq
    // indexes arrays of 32 entries and must be 0 to 31.
    if (level && !level_[static_cast<std::size_t>(irq)]) {
      ++rises_[static_cast<std::size_t>(irq)];
      last_rise_[static_cast<std::size_t>(irq)] = now ? *now : 0;
    }
    level_[static_cast<std::size_t>(irq)] = level;
  }
  bool level(int irq) const { return level_[static_cast<std::size_t>(irq)]; }
  int rises(int irq) const { return rises_[static_cast<std::size_t>(irq)]; }
  Time last_rise(int irq) const { return last_rise_[static_cast<std::size_t>(irq)]; }
  const Time* now = nullptr;

 private:
  std::array<bool, 32> level_{};
  std::array<int, 32> rises_{};
  std::array<Time, 32> last_rise_{};
};

// RAM at 0x20000000 and devices at their bases; everything else is a hole.
class FakeBus final : public BusPort {
 public:
  static constexpr std::uint32_t kRam = 0x2000'0000, kRamSize = 6 * 1024;
  void map(std::uint32_t base, std::uint32_t size, Device& d) { devices_.push_back({base, size, &d}); }
  Access read(std::uint32_t a, unsigned size, std::uint32_t& v) override {
    std::uint32_t off = 0;
    if (Device* d = device_at(a, off)) return d->read(off, size, v);
    if (a >= kRam && a + size <= kRam + kRamSize) {
      // memcpy fills only `size` bytes, so the rest of v must be zero for byte and half-word
      // reads.
      v = 0;
      std::memcpy(&v, &ram_[a - kRam], size);
      return Access::Ok;
    }
    return Access::BusFault;
  }
  Access write(std::uint32_t a, unsigned size, std::uint32_t v) override {
    std::uint32_t off = 0;
    if (Device* d = device_at(a, off)) return d->write(off, size, v);
    if (a >= kRam && a + size <= kRam + kRamSize) {
      std::memcpy(&ram_[a - kRam], &v, size);
      return Access::Ok;
    }
    return Access::BusFault;
  }
  const std::uint8_t* memory_span(std::uint32_t a, std::uint32_t length) override {
    // Compares by subtraction, so a large length cannot wrap past the check. At offset 0x1000 of
    // the 0x1800 bytes, up to 0x800 bytes pass. Addresses outside RAM, devices included, give
    // null.
    if (length == 0 || a < kRam || a - kRam > kRamSize || length > kRamSize - (a - kRam)) return nullptr;
    return &ram_[a - kRam];
  }
  Device* device_at(std::uint32_t a, std::uint32_t& off) override {
    // The first mapping that holds the address wins; `off` is left as it was when none does.
    for (const auto& m : devices_)
      if (a >= m.base && a - m.base < m.size) {
        off = a - m.base;
        return m.device;
      }
    return nullptr;
  }

 private:
  struct Mapping {
    std::uint32_t base, size;
    Device* device;
  };
  std::vector<Mapping> devices_;
  std::array<std::uint8_t, kRamSize> ram_{};
};

struct Clock48 : Clock {
  Clock48() { cycle = kCycle48MHz; }
};

// Register addresses the firmware uses.
namespace reg {
constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14;
constexpr std::uint32_t CCMR1 = 0x18, CCER = 0x20, CNT = 0x24, PSC = 0x28, ARR = 0x2C;
constexpr std::uint32_t RCR = 0x30, CCR1 = 0x34, BDTR = 0x44;
constexpr std::uint32_t ISR = 0x00, IFCR = 0x04;
// DMA channels count from 1 and take 20 bytes each: ccr(2) is 0x1C, cmar(5) is 0x64.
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
    // Callers of start_stream rely on these pairs: TIM1 with channel 2, TIM2 with 5, TIM3 with 4.
    dma.connect_request(2, tim1.dma_request(TimerRequest::Cc1));
    dma.connect_request(5, tim2.dma_request(TimerRequest::Cc1));
    dma.connect_request(4, tim3.dma_request(TimerRequest::Cc1));
    // Other requests of the chip's map on the same channels, idle unless enabled.
    dma.connect_request(2, tim2.dma_request(TimerRequest::Update));
    dma.connect_request(5, tim1.dma_request(TimerRequest::Update));
    dma.connect_request(5, tim1.dma_request(TimerRequest::Cc3));
    gpio.attach_alternate(6, 1, tim3);
    gpio.attach_alternate(7, 4, tim14);
    dma.set_reference_mode(reference);
    // One sine period between 1 and 479, so no sample makes a carrier period with ARR 479 fully
    // low or fully high: entry 0 is 240, entry 64 is 479, entry 192 is 1.
    for (int k = 0; k < 256; ++k)
      wr(kWave + 4 * k, static_cast<std::uint32_t>(std::lround(240 + 239 * std::sin(k * 2 * std::numbers::pi / 256))));
  }

  std::uint32_t rd(std::uint32_t a) {
    std::uint32_t v = 0;
    bus.read(a, 4, v);
    return v;
  }
  void wr(std::uint32_t a, std::uint32_t v) { bus.write(a, 4, v); }
  // Clears before it sets, so a bit named in both masks ends up set.
  void rmw(std::uint32_t a, std::uint32_t clear, std::uint32_t set) { wr(a, (rd(a) & ~clear) | set); }

  // Moves virtual time to `t`, running due events at their times.
  void advance_to(Time t) {
    // next_time() is read again on each pass, as an event may schedule another one due by t. An
    // event due exactly at t runs, and max() keeps the clock from going back.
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
      // The counter runs from 0 to ARR, so 480 ticks need ARR = 479. ticks must be at least 1.
      wr(b + reg::ARR, ticks - 1);
      wr(b + reg::PSC, 0);
      if (advanced) wr(b + reg::RCR, 0);
      // A forced update puts ARR and PSC in force at once, not at the end of the running period.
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
      // Timers without has_master keep bits 4 to 6, direction and alignment, untouched.
      rmw(b + reg::CR1, shape.has_master ? 0x3F0 : 0x380, 0x80);
      wr(b + reg::ARR, 479);
      wr(b + reg::PSC, 0);
      wr(b + reg::EGR, 1);
    }
    rmw(b + reg::CCER, 0x1, 0);
    rmw(b + reg::CCMR1, 0x73, 0x60);
    // On a fresh timer preload is still off here, so 0 applies at once and the first period is
    // low.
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
    // The channel stays off while count and addresses are written; it is enabled only after them.
    rmw(d + reg::ccr(channel), 1, 0);
    wr(d + reg::cndtr(channel), 256);
    wr(d + reg::cpar(channel), dest);
    wr(d + reg::cmar(channel), kWave);
    rmw(d + reg::ccr(channel), 0x4, htie ? 0xE : 0xA);
    rmw(d + reg::ccr(channel), 0, 1);
    // Requests are let through last, when the channel is ready to serve them; the timer itself is
    // already running.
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
    // Pin 6 gets function 1 and pin 7 function 4, the numbers given to attach_alternate in the
    // constructor.
    wr(Gpio::kBase + 0x20, (rd(Gpio::kBase + 0x20) & 0x00FFFFFFu) | 0x41000000u);  // AF1, AF4
  }

  // Members are built in this order, so the clock, scheduler, fakes and bus exist before the
  // models that are given them.
  Clock48 clock;
  Scheduler scheduler;
  Diagnostics diag;
  FakeClocks clocks;
  FakeIrqs irqs;
  FakeBus bus;
  Timer tim1{kTim1, clock, clocks, scheduler, irqs, diag};
  Timer tim2{kTim2, clock, clocks, scheduler, irqs, diag};
  Timer tim3{kTim3, clock, clocks, scheduler, irqs, diag};
  Timer tim14{kTim14, clock, clocks, scheduler, irqs, diag};
  Dma dma{clock, clocks, scheduler, irqs, diag, bus};
  Gpio gpio{clock, clocks, diag};
};

class EdgeLog final : public PinObserver {
 public:
  void on_edge(const PinEdge& e) override { edges.push_back(e); }
  std::vector<PinEdge> edges;
};

}  // namespace sim::testing

namespace sim {
// Lives in sim, beside PinEdge, so that argument-dependent lookup finds it when vectors of edges
// are compared.
inline bool operator==(const PinEdge& a, const PinEdge& b) {
  return a.time == b.time && a.pin == b.pin && a.level == b.level;
}
}  // namespace sim
