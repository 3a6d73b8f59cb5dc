#pragma once
// Pending, active, enable and priority state of every exception, and the NVIC's
// register block. System exceptions (NMI, HardFault, SVCall, PendSV, SysTick) share
// the same state so one selection rule covers all of them.
#include <array>
#include <bit>
#include <cstdint>

#include "base/irq.h"

namespace sim {

class Cpu;

namespace exc {
inline constexpr int kReset = 1;
inline constexpr int kNmi = 2;
inline constexpr int kHardFault = 3;
inline constexpr int kSvCall = 11;
inline constexpr int kPendSv = 14;
inline constexpr int kSysTick = 15;
inline constexpr int kIrq0 = 16;
inline constexpr int kCount = 48;
}  // namespace exc

class Nvic final : public IrqSink {
 public:
  static constexpr int kIrqLines = 32;
  // Execution priority of Thread mode with nothing active: below every configurable level.
  static constexpr int kBasePriority = 0x100;

  explicit Nvic(Cpu& cpu) : cpu_(cpu) {}
  void reset();

  static_assert(kIrqLines == IrqSink::kLines);

  void set_pending(int exception);
  void clear_pending(int exception);
  bool pending(int exception) const { return (pending_ >> exception) & 1u; }
  bool active(int exception) const { return (active_ >> exception) & 1u; }
  bool irq_enabled(int irq) const { return (enabled_ >> irq) & 1u; }
  // Fixed (-3, -2, -1) or configured (0x00, 0x40, 0x80, 0xC0).
  int priority(int exception) const { return level_[static_cast<std::size_t>(exception)]; }
  int active_count() const;
  bool nested() const { return (active_ & (active_ - 1)) != 0; }  // more than one active
  bool any_active() const { return active_ != 0; }

  // Pending exceptions that are enabled, a bit per exception number.
  std::uint64_t pending_enabled() const {
    return pending_ & ~(std::uint64_t{~enabled_ & 0xFFFF'FFFFu} << exc::kIrq0);
  }
  // Highest-priority pending exception that is enabled, with its priority; 0 if none.
  // Inline for none or one, as nearly always.
  int best_pending(int& priority) const {
    const std::uint64_t candidates = pending_enabled();
    if (candidates & (candidates - 1)) return most_urgent(candidates, priority);
    if (!candidates) {
      priority = kBasePriority;
      return 0;
    }
    const int e = std::countr_zero(candidates);
    priority = this->priority(e);
    return e;
  }
  // Lowest priority number over the active exceptions; kBasePriority when none.
  int active_priority() const {
    if (active_ & (active_ - 1)) return most_urgent_active();
    return active_ ? priority(std::countr_zero(active_)) : kBasePriority;
  }

  // On entry: active, not pending. The core asks for its boundary itself.
  void activate(int exception) {
    const std::uint64_t bit = std::uint64_t{1} << exception;
    active_ |= bit;
    pending_ &= ~bit;
    ++transitions_;
  }
  // On return; a held level re-pends. No boundary asked for: the return that deactivates
  // takes a pending exception that may preempt what it returns to itself (tail-chaining),
  // and nothing else can be taken.
  void deactivate(int exception) {
    active_ &= ~(std::uint64_t{1} << exception);
    if (exception >= exc::kIrq0 && irq_level(exception - exc::kIrq0)) pending_ |= std::uint64_t{1} << exception;
    ++transitions_;
  }
  // Entries and returns so far (a tail-chain is both): grows with every one.
  std::uint64_t transitions() const { return transitions_; }

  // Register block at 0xE000E100 (offsets from there), word access.
  std::uint32_t read(std::uint32_t offset, bool& known) const;
  bool write(std::uint32_t offset, std::uint32_t value);

  // SHPR2/SHPR3 priority bytes of the system handlers.
  void set_system_priority(int exception, std::uint8_t value);
  std::uint8_t system_priority_byte(int exception) const { return priority_[exception]; }

 private:
  // A peripheral's interrupt line (set_irq_level): pends on a rising level, re-pends at the
  // handler's return (and after ICPR) while the level stays high.
  void lines_rose(std::uint32_t lines) override;
  void pend(std::uint64_t bits);  // exceptions by bit; a new one is an event under SEVONPEND
  void changed();
  int most_urgent(std::uint64_t candidates, int& priority) const;
  int most_urgent_active() const;
  void set_priority_byte(int exception, std::uint32_t value);

  Cpu& cpu_;
  std::uint64_t pending_ = 0;  // bit per exception number
  std::uint64_t active_ = 0;
  std::uint32_t enabled_ = 0;  // IRQ lines
  std::uint64_t transitions_ = 0;
  std::array<std::uint8_t, exc::kCount> priority_{};
  // priority() of every exception, the fixed ones included: one load where it is asked
  // at every entry, return and boundary with something pending.
  std::array<std::int16_t, exc::kCount> level_{};
};

}  // namespace sim
