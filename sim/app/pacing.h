#pragma once
#include <chrono>

#include "base/virtual_time.h"

namespace sim::app {

// Keeps virtual time in step with the wall clock for an interactive run, so a 75 ms
// beep lasts 75 ms. When the board falls behind (a slow machine, a debugger pause),
// the pacer lets go of the lost time instead of racing to catch it up.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kMaxLag{100};

  explicit Pacer(bool enabled) : enabled_(enabled) { restart(0); }

  // Virtual time `t` now corresponds to this instant.
  void restart(Time t) {
    anchor_wall_ = Clock::now();
    anchor_virtual_ = t;
  }
  // How long to wait before virtual time `t` is due on the wall clock; zero when
  // unpaced or already late.
  std::chrono::nanoseconds wait_before(Time t) {
    if (!enabled_) return std::chrono::nanoseconds{0};
    const auto due = anchor_wall_ + virtual_span(t - anchor_virtual_);
    const auto now = Clock::now();
    if (now > due + kMaxLag) restart(t);
    return now < due ? std::chrono::duration_cast<std::chrono::nanoseconds>(due - now)
                     : std::chrono::nanoseconds{0};
  }
  bool enabled() const { return enabled_; }

  static std::chrono::nanoseconds virtual_span(Time ticks) {
    // 336 ticks a microsecond.
    return std::chrono::nanoseconds{static_cast<std::int64_t>(ticks * 1000 / 336)};
  }

 private:
  bool enabled_;
  Clock::time_point anchor_wall_;
  Time anchor_virtual_ = 0;
};

}  // namespace sim::app
