// DMA writes into the compare registers, one at a time or as periodic runs.
#include "peripherals/timer/timer_internal.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace sim {

// ---------------------------------------------------------------------------------------
// DMA into the compare registers.

bool Timer::accepts_runs(std::uint32_t offset, unsigned) const {
  // Only word-aligned offsets of compare registers this timer has get through. With two channels,
  // 0x34 and 0x38 pass, while 0x36 and 0x3C do not.
  if (offset < kCcr1 || offset > kCcr1 + 4 * (shape_.channels - 1) || (offset & 3u)) return false;
  return clocks_.gate_on(shape_.gate) && cfg_->preload(static_cast<int>((offset - kCcr1) / 4));
}

DmaTargetGate Timer::run_gate() const { return {&clocks_, shape_.gate}; }

void Timer::dma_write(Time t, std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (!gate_on()) return;
  // Set before the preload check, so a channel written without preload is marked as well.
  if (offset >= kCcr1 && offset < kCcr1 + 16) dma_fed_[(offset - kCcr1) / 4] = true;
  if (accepts_runs(offset, size)) {
    const int ch = static_cast<int>((offset - kCcr1) / 4);
    Write w;
    w.first = t;
    w.value = value;
    w.mask = counter_mask();
    record(ch, w);
    if (state_->t <= t) advance(*state_, *cfg_, t, nullptr, Purpose::Sync, -1);
    prune();
    return;
  }
  // Here the write goes to the register at once, so the counter is first brought up to t under the
  // old values.
  if (state_->t < t) advance(*state_, *cfg_, t, nullptr, Purpose::Sync, -1);
  access_write(offset, size, value, t);
}

void Timer::dma_write_run(std::uint32_t offset, unsigned, const DmaWriteRun& run) {
  if (!gate_on() || run.count == 0) return;
  // The offset is used unchecked, so it must be one that accepts_runs took.
  const int ch = static_cast<int>((offset - kCcr1) / 4);
  dma_fed_[static_cast<std::size_t>(ch)] = true;
  Write w;
  w.first = run.first;
  w.period = run.period;
  w.count = run.count;
  w.values = run.values;
  // Write j takes entry (index0 + j) modulo the size: with 4 values and index0 3, the run starts
  // with entries 3, 0, 1.
  w.index0 = run.index0;
  w.mask = counter_mask();
  record(ch, w);
}

}  // namespace sim
