#pragma once
// What the parts of the timer model share: the register offsets and bits, the
// configuration and counter state the lazy evaluation works on, and the compare writes it
// keeps. Included by timer.cpp (the registers as the reference manual has them) and by
// the units of the lazy machinery beside it: timer_counter.cpp (the analytic counter and
// the request pieces), timer_compare_history.cpp (compare preload history),
// timer_pins.cpp (pin replay), timer_dma.cpp (DMA into the compare registers).
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/registers.h"
#include "peripherals/timer/timer.h"

namespace sim {

namespace {

// Register table (offsets); which ones a timer has depends on its shape.
constexpr std::uint32_t kCr1 = 0x00;    // rw
constexpr std::uint32_t kCr2 = 0x04;    // rw            (TIM1/2/3)
constexpr std::uint32_t kSmcr = 0x08;   // rw            (TIM1/2/3)
constexpr std::uint32_t kDier = 0x0C;   // rw
constexpr std::uint32_t kSr = 0x10;     // rc_w0
constexpr std::uint32_t kEgr = 0x14;    // w1
constexpr std::uint32_t kCcmr1 = 0x18;  // rw
constexpr std::uint32_t kCcmr2 = 0x1C;  // rw            (TIM1/2/3)
constexpr std::uint32_t kCcer = 0x20;   // rw
constexpr std::uint32_t kCnt = 0x24;    // rw
constexpr std::uint32_t kPsc = 0x28;    // rw, preloaded
constexpr std::uint32_t kArr = 0x2C;    // rw, preloaded when ARPE
constexpr std::uint32_t kRcr = 0x30;    // rw, preloaded (TIM1)
constexpr std::uint32_t kCcr1 = 0x34;   // rw, preloaded when OCxPE; CCR2..4 follow
constexpr std::uint32_t kBdtr = 0x44;   // rw            (TIM1)
constexpr std::uint32_t kDcr = 0x48;    // rw            (TIM1/2/3)
constexpr std::uint32_t kDmar = 0x4C;   // rw, DMA burst (TIM1/2/3), not modelled
constexpr std::uint32_t kOr = 0x50;     // rw            (TIM14)

// CR1
constexpr std::uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3;
constexpr std::uint32_t kDir = 1u << 4, kCms = 3u << 5, kArpe = 1u << 7;
// CR2
constexpr std::uint32_t kCcpc = 1u << 0, kCcds = 1u << 3;
// DIER
constexpr std::uint32_t kUie = 1u << 0, kComie = 1u << 5, kTie = 1u << 6, kBie = 1u << 7;
constexpr std::uint32_t kUde = 1u << 8, kCc1de = 1u << 9;
constexpr std::uint32_t kAnyDmaEnable = field(8, 5);  // UDE, CC1DE..CC4DE
// SR
constexpr std::uint32_t kUif = 1u << 0, kComif = 1u << 5, kTif = 1u << 6, kBif = 1u << 7;
constexpr std::uint32_t kAnyCcFlag = field(1, 4);  // CC1IF..CC4IF
// EGR
constexpr std::uint32_t kUg = 1u << 0, kComg = 1u << 5, kTg = 1u << 6, kBg = 1u << 7;
// CCER, per channel at 4n
constexpr std::uint32_t kCcxE = 1u << 0, kCcxP = 1u << 1, kCcxNe = 1u << 2;
// BDTR
constexpr std::uint32_t kBke = 1u << 12, kAoe = 1u << 14, kMoe = 1u << 15;

constexpr unsigned kModeFrozen = 0, kModeActive = 1, kModeInactive = 2, kModeToggle = 3;
constexpr unsigned kModeForceLow = 4, kModeForceHigh = 5, kModePwm1 = 6, kModePwm2 = 7;

}  // namespace

struct Timer::Config {
  std::uint32_t cr1 = 0, cr2 = 0, smcr = 0, dier = 0, ccmr1 = 0, ccmr2 = 0, ccer = 0;
  std::uint32_t psc = 0, arr = 0, rcr = 0, bdtr = 0, dcr = 0, or_ = 0;

  bool operator==(const Config&) const = default;
  std::uint32_t ccmr(int ch) const { return ((ch < 2 ? ccmr1 : ccmr2) >> (8 * (ch & 1))) & 0xFFu; }
  unsigned mode(int ch) const { return (ccmr(ch) >> 4) & 7u; }
  bool preload(int ch) const { return ccmr(ch) & (1u << 3); }
  bool udis() const { return cr1 & kUdis; }
  bool down() const { return (cr1 & kDir) && !(cr1 & kCms); }
};

// The counter and what changes with it, valid at clock edge `t`.
struct Timer::State {
  Time t = 0;
  Time cyc = kCycle8MHz;
  std::uint32_t cnt = 0, pc = 0, rep = 0;
  std::uint32_t psc = 0, arr = 0, rcr = 0;  // shadows in effect
  std::array<std::uint32_t, 4> ccr{};       // compare values in effect
  std::uint32_t sr = 0;
  std::uint8_t ocref = 0;
  bool cen = false;

  bool counting() const { return cen && arr != 0; }
  // Everything the future counting depends on (not the flags or the output reference).
  bool same_counting(const State& o) const {
    return t == o.t && cyc == o.cyc && cnt == o.cnt && pc == o.pc && rep == o.rep &&
           psc == o.psc && arr == o.arr && rcr == o.rcr && ccr == o.ccr && cen == o.cen;
  }
  // The value the counter takes at the overflow (up) or underflow (down).
  std::uint32_t wrap_value(const Config& c) const { return c.down() ? arr : 0; }
  std::uint64_t step() const { return std::uint64_t{psc} + 1; }
  Time period() const { return (std::uint64_t{arr} + 1) * step() * cyc; }
};

// A value written into a compare preload register: one write, or a DMA run of them.
struct Timer::Write {
  Time first = 0;
  Time period = 0;
  std::uint64_t count = 1;
  std::uint32_t value = 0;
  std::shared_ptr<const std::vector<std::uint32_t>> values;
  std::uint64_t index0 = 0;
  std::uint32_t mask = ~0u;

  Time last() const { return first + (count - 1) * period; }
  std::uint32_t at(std::uint64_t j) const {
    return (values ? (*values)[(index0 + j) % values->size()] : value) & mask;
  }
};

struct Timer::Epoch {
  Time time;
  State state;
  Config cfg;
};

class Timer::Request final : public DmaRequestSource {
 public:
  Request(Timer& timer, TimerRequest which) : timer_(timer), which_(which) {}
  void requests(Time after, Time until, std::vector<RequestPiece>& out) override {
    timer_.pieces(which_, after, until, out);
  }
  using DmaRequestSource::changed;
  using DmaRequestSource::changing;
  using DmaRequestSource::forced;

 private:
  Timer& timer_;
  TimerRequest which_;
};

namespace {

// Collects event times into periodic pieces.
class PieceBuilder {
 public:
  PieceBuilder(std::vector<RequestPiece>& out, Time after) : out_(out), after_(after) {}
  void add(Time e) {
    if (e <= after_) return;
    if (n_ == 0) {
      first_ = e;
      n_ = 1;
    } else if (n_ == 1) {
      period_ = e - first_;
      n_ = 2;
    } else if (e == first_ + n_ * period_) {
      ++n_;
    } else {
      flush();
      first_ = e;
      n_ = 1;
    }
  }
  void periodic(Time first, Time period) {
    first = RequestPiece{first, period}.first_after(after_);
    if (n_ >= 1 && ((n_ == 1 && first > first_) || (n_ >= 2 && period == period_ &&
                                                     first == first_ + n_ * period_))) {
      if (n_ == 1) period_ = first - first_;
      if (period_ == period) {
        out_.push_back({first_, period, kNever});
        n_ = 0;
        return;
      }
    }
    flush();
    out_.push_back({first, period, kNever});
  }
  void flush() {
    if (n_ == 0) return;
    const Time p = n_ >= 2 ? period_ : 0;
    out_.push_back({first_, p, first_ + (n_ - 1) * p + 1});
    n_ = 0;
  }
  Time last_added() const { return n_ == 0 ? kNever : first_ + (n_ - 1) * (n_ >= 2 ? period_ : 0); }

 private:
  std::vector<RequestPiece>& out_;
  Time after_;
  Time first_ = 0, period_ = 0;
  std::uint64_t n_ = 0;
};

}  // namespace

}  // namespace sim
