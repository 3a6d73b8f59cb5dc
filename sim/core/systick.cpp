/*
 * Models a down-counter without stepping it: value_ is the count at since_, and later counts
 * follow from the time elapsed. A scheduler event marks the next zero, where COUNTFLAG is set and
 * the exception may pend. Register writes first sync with the old settings, then change them and
 * re-arm the event.
 */
#include "core/systick.h"

#include "core/nvic.h"

namespace sim {

SysTick::SysTick(Clock& clock, Scheduler& scheduler, Nvic& nvic)
    : clock_(clock), nvic_(nvic),
      zero_(scheduler, "SysTick", 0, [this](Time when) { on_zero(when); }) {}

void SysTick::reset() {
  csr_ = 0;
  reload_ = 0;
  value_ = 0;
  since_ = clock_.now;
  cycle_ = clock_.cycle;
  rate_pending_ = false;
  zero_.disarm();
}

Time SysTick::period() const { return cycle_ * ((csr_ & kClkSource) ? 1 : 8); }

std::uint64_t SysTick::counts_until(Time now) const {
  return now > since_ ? (now - since_) / period() : 0;
}

// With value_ 2 and reload_ 3, counts 0 to 6 give 2, 1, 0, 3, 2, 1, 0: the cycle is reload_ + 1
// long. With a reload of 0 the counter stays at zero.
std::uint32_t SysTick::value_after(std::uint64_t counts) const {
  if (counts < value_) return value_ - static_cast<std::uint32_t>(counts);
  // Past the first zero: a reload on the next count, then down again.
  const std::uint64_t after_zero = counts - value_;
  if (reload_ == 0) return 0;
  const std::uint64_t phase = after_zero % (std::uint64_t{reload_} + 1);
  return phase == 0 ? 0 : reload_ + 1 - static_cast<std::uint32_t>(phase);
}

void SysTick::sync(Time now) {
  if (rate_pending_) return;  // counted up to the switch already
  if (!(csr_ & kEnable)) return;
  const std::uint64_t counts = counts_until(now);
  value_ = value_after(counts);
  // Advances by whole counts only. With a period of 8 and 29 ticks elapsed, 3 counts are folded in
  // and the other 5 ticks carry over.
  since_ += counts * period();
}

void SysTick::take_rate() {
  if (!rate_pending_) return;
  rate_pending_ = false;
  cycle_ = clock_.cycle;
}

void SysTick::arm_next() {
  if (!(csr_ & kEnable)) {
    zero_.disarm();
    return;
  }
  std::uint64_t counts;
  // From zero, one extra count is needed to load the reload value: reload_ 3 takes 4 counts to
  // reach zero again.
  if (value_ > 0)
    counts = value_;
  else if (reload_ > 0)
    counts = std::uint64_t{reload_} + 1;
  else {
    zero_.disarm();
    return;
  }
  zero_.arm(since_ + counts * period());
}

void SysTick::on_zero(Time when) {
  // The same event also serves a clock switch; then it only adopts the new rate and re-arms, with
  // no flag or interrupt.
  if (rate_pending_) {
    take_rate();
    arm_next();
    return;
  }
  sync(when);
  if (value_ == 0) {
    csr_ |= kCountFlag;
    if (csr_ & kTickInt) nvic_.set_pending(exc::kSysTick);
  }
  arm_next();
}

void SysTick::on_sysclk_change(Time now) {
  // Must run before rate_pending_ is set, since sync() does nothing while a switch is pending.
  sync(now);
  if (csr_ & kEnable) since_ = now;
  // The new cycle length is in `clock.cycle` by the next instruction boundary.
  rate_pending_ = true;
  zero_.arm(now);
}

std::uint32_t SysTick::current(Time now) {
  take_rate();
  if (!(csr_ & kEnable)) return value_;
  return value_after(counts_until(now));
}

std::uint32_t SysTick::read(std::uint32_t offset, bool& side_effect) {
  take_rate();
  side_effect = false;
  switch (offset) {
    case 0x0: {
      const std::uint32_t v = csr_;
      if (csr_ & kCountFlag) {
        csr_ &= ~kCountFlag;
        side_effect = true;
      }
      return v;
    }
    case 0x4: return reload_;
    case 0x8: return current(clock_.now);
    default: return kCalib;
  }
}

void SysTick::write(std::uint32_t offset, std::uint32_t value) {
  take_rate();
  const Time now = clock_.now;
  switch (offset) {
    case 0x0: {
      // Needs the old csr_: the enable bit and clock source in force until now decide how many
      // counts have passed.
      sync(now);
      const std::uint32_t old = csr_;
      csr_ = (value & (kEnable | kTickInt | kClkSource)) | (old & kCountFlag);
      // Counting restarts from the present instant when it starts or changes clock;
      // the count itself is kept.
      if ((csr_ & kEnable) && (!(old & kEnable) || ((old ^ csr_) & kClkSource))) {
        since_ = now;
        cycle_ = clock_.cycle;
      }
      break;
    }
    case 0x4:
      // Past counts must wrap with the old reload value; the new one applies from the next reload.
      sync(now);
      reload_ = value & 0x00FF'FFFF;
      break;
    case 0x8:
      sync(now);
      // The written value is ignored: any write clears the count, without pending the exception.
      value_ = 0;
      csr_ &= ~kCountFlag;
      break;
    default: return;  // CALIB is read-only
  }
  arm_next();
}

}  // namespace sim
