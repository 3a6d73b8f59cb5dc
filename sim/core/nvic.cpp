/*
 * Holds exception state as bit masks indexed by exception number, and picks the next exception by
 * comparing numeric levels, where lower is more urgent. Register accesses come in through read()
 * and write(), rising peripheral lines through lines_rose(). Updates made here to pending bits,
 * enables and priorities end in changed(), which calls for the core's attention so that the choice
 * is made again.
 */
#include "core/nvic.h"

#include <bit>

#include "core/cpu.h"

namespace sim {

void Nvic::reset() {
  pending_ = 0;
  active_ = 0;
  enabled_ = 0;
  priority_.fill(0);
  level_.fill(0);
  // Must follow the fill, which would otherwise leave the three fixed exceptions at level 0.
  level_[exc::kReset] = -3;
  level_[exc::kNmi] = -2;
  level_[exc::kHardFault] = -1;
  // Peripheral lines keep their level: they belong to the peripherals, which re-drive
  // them on their own reset. A line still high pends again.
  for (int irq = 0; irq < kIrqLines; ++irq)
    if (irq_level(irq)) pending_ |= std::uint64_t{1} << (exc::kIrq0 + irq);
  changed();
}

void Nvic::changed() { cpu_.attention(); }

void Nvic::pend(std::uint64_t bits) {
  // Tested before the bits are merged: only a bit that was not yet pending counts as an event. The
  // enable mask plays no part, so a disabled line sets the event register too.
  if ((bits & ~pending_) && (cpu_.scr_ & Cpu::kScrSevOnPend)) cpu_.event_register_ = true;
  pending_ |= bits;
  changed();
}

void Nvic::lines_rose(std::uint32_t lines) { pend(std::uint64_t{lines} << exc::kIrq0); }

void Nvic::set_pending(int exception) { pend(std::uint64_t{1} << exception); }

void Nvic::clear_pending(int exception) {
  pending_ &= ~(std::uint64_t{1} << exception);
  // A line held high is pending again at once, unless its handler runs: then the
  // return re-pends it.
  if (exception >= exc::kIrq0 && irq_level(exception - exc::kIrq0) && !active(exception))
    pending_ |= std::uint64_t{1} << exception;
  changed();
}

void Nvic::set_priority_byte(int exception, std::uint32_t value) {
  // Only the top two bits are kept: 0xFF is stored as 0xC0, 0x7F as 0x40. Callers call changed()
  // themselves, once for a whole word of priorities.
  priority_[exception] = value & 0xC0;
  if (exception > exc::kHardFault) level_[exception] = priority_[exception];
}

int Nvic::active_count() const { return std::popcount(active_); }

int Nvic::most_urgent(std::uint64_t candidates, int& priority) const {
  int best = 0;
  int best_priority = kBasePriority;
  while (candidates) {
    const int e = std::countr_zero(candidates);
    candidates &= candidates - 1;
    const int p = this->priority(e);
    // Bits are visited from the lowest number up and the comparison is strict, so a tie goes to
    // the lower exception number: 11 beats 16 when both are at 0x40.
    if (p < best_priority) {
      best = e;
      best_priority = p;
    }
  }
  priority = best_priority;
  return best;
}

int Nvic::most_urgent_active() const {
  int best = kBasePriority;
  for (std::uint64_t a = active_; a; a &= a - 1) {
    const int p = priority(std::countr_zero(a));
    if (p < best) best = p;
  }
  return best;
}

void Nvic::set_system_priority(int exception, std::uint8_t value) {
  set_priority_byte(exception, value);
  changed();
}

std::uint32_t Nvic::read(std::uint32_t offset, bool& known) const {
  known = true;
  const auto irq_pending = static_cast<std::uint32_t>(pending_ >> exc::kIrq0);
  switch (offset) {
    case 0x000: case 0x080: return enabled_;
    case 0x100: case 0x180: return irq_pending;
    default: break;
  }
  if (offset >= 0x300 && offset < 0x320) {
    // The offset counts bytes, one per line: 0x304 starts at exception 20 and covers IRQ 4 to 7,
    // the lowest in bits 0 to 7.
    const int first = exc::kIrq0 + static_cast<int>(offset - 0x300);
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= std::uint32_t{priority_[first + k]} << (8 * k);
    return v;
  }
  known = false;
  return 0;
}

bool Nvic::write(std::uint32_t offset, std::uint32_t value) {
  switch (offset) {
    case 0x000: enabled_ |= value; changed(); return true;
    case 0x080: enabled_ &= ~value; changed(); return true;
    case 0x100:
      for (int irq = 0; irq < kIrqLines; ++irq)
        if (value & (1u << irq)) set_pending(exc::kIrq0 + irq);
      return true;
    case 0x180:
      for (int irq = 0; irq < kIrqLines; ++irq)
        if (value & (1u << irq)) clear_pending(exc::kIrq0 + irq);
      return true;
    default: break;
  }
  if (offset >= 0x300 && offset < 0x320) {
    const int first = exc::kIrq0 + static_cast<int>(offset - 0x300);
    for (int k = 0; k < 4; ++k) set_priority_byte(first + k, value >> (8 * k));
    changed();
    return true;
  }
  return false;
}

}  // namespace sim
