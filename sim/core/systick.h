#pragma once
// The SysTick timer, evaluated lazily: the count is worked out from the time of the
// last synchronisation, and one event sits at the next 1 -> 0 step.
#include <cstdint>

#include "base/clock.h"
#include "base/scheduler.h"

namespace sim {

class Nvic;

class SysTick {
 public:
  SysTick(Clock& clock, Scheduler& scheduler, Nvic& nvic);
  void reset();

  // Offsets 0x0 (CSR), 0x4 (RVR), 0x8 (CVR), 0xC (CALIB). `side_effect` is set when
  // the read changed state (COUNTFLAG cleared).
  std::uint32_t read(std::uint32_t offset, bool& side_effect);
  void write(std::uint32_t offset, std::uint32_t value);
  // The core clock changed at `now`: count up to `now` at the old rate, then at the
  // rate `clock.cycle` gives.
  void on_sysclk_change(Time now);

  std::uint32_t current(Time now);
  bool enabled() const { return csr_ & kEnable; }

  static constexpr std::uint32_t kEnable = 1u << 0;
  static constexpr std::uint32_t kTickInt = 1u << 1;
  static constexpr std::uint32_t kClkSource = 1u << 2;
  static constexpr std::uint32_t kCountFlag = 1u << 16;
  // 1 ms of the HCLK/8 reference at 48 MHz; a reference clock exists.
  static constexpr std::uint32_t kCalib = 6000;

 private:
  Time period() const;  // ticks of virtual time per SysTick count
  std::uint64_t counts_until(Time now) const;
  std::uint32_t value_after(std::uint64_t counts) const;
  void sync(Time now);  // fold elapsed counts into value_, keep the count phase
  void arm_next();
  void take_rate();
  void on_zero(Time when);

  Clock& clock_;
  Nvic& nvic_;
  EventSlot zero_;
  std::uint32_t csr_ = 0;      // ENABLE, TICKINT, CLKSOURCE, COUNTFLAG
  std::uint32_t reload_ = 0;
  std::uint32_t value_ = 0;    // count at `since_`
  Time since_ = 0;             // a count edge (or the enable); counts land at since_ + k*period
  Time cycle_ = 0;             // core cycle length the phase was taken with
  bool rate_pending_ = false;  // a clock switch happened; take clock.cycle at the next look
};

}  // namespace sim
