// Fast-forward of side-effect-free loops. At a taken backward branch the core compares
// its registers, flags, IPSR, PRIMASK, CONTROL, the event register and the banked SP
// with those at the previous pass over the same branch, and the epoch: the sum of the
// change counters of everything that comparison cannot see. Each counter is kept where
// its events happen (memory and devices in the bus port, events in the scheduler,
// entries and returns in the NVIC, diagnostics, stops and outside writes in the core,
// time passed without executing as the core's time base), so no event has to remember
// to end a pass.
#include <algorithm>

#include "core/cpu.h"

namespace sim {

void Cpu::backward_branch(std::uint32_t branch_pc, std::uint32_t cycles) {
  const bool same_branch = pass_.branch_pc == branch_pc;
  const Time end_time = clock_.now + Time{cycles} * cycle_;
  if (same_branch && pass_.epoch == epoch() && !stop_ && pass_.cycle == cycle_ && pass_.flags == pass_flags() &&
      pass_.banked_sp == banked_sp_ && pass_.r == r_) {
    // The pass just finished changed nothing and read nothing that moves on its own:
    // every further pass is the same until the next event, so skip the whole ones.
    const Time pass_time = end_time - pass_.time;
    const std::uint64_t pass_instructions = instructions_ + 1 - pass_.instructions;
    const Time limit = std::min(scheduler_.next_time(), deadline_);
    if (pass_time > 0 && limit > end_time) {
      const std::uint64_t passes = (limit - end_time - 1) / pass_time;
      instructions_ += passes * pass_instructions;
      skipped_instructions_ += passes * pass_instructions;
      clock_.now += passes * pass_time;
    }
    pass_.misses = 0;
  } else if (same_branch) {
    ++pass_.misses;
  } else {
    pass_.misses = 0;
    loop_since_ = clock_.now;
  }
  take_snapshot(branch_pc, cycles);
}

std::uint64_t Cpu::epoch() const {
  return port_.changes + scheduler_.fired() + nvic_.transitions() + diagnostics_.count() + interventions_ +
         static_cast<std::uint64_t>(time_base_);
}

std::uint32_t Cpu::pass_flags() const {
  return (nzcv() >> 28) | (ipsr_ << 8) | (primask_ << 16) | (std::uint32_t{spsel_} << 17) |
         (std::uint32_t{event_register_} << 18);
}

void Cpu::take_snapshot(std::uint32_t branch_pc, std::uint32_t cycles) {
  pass_.branch_pc = branch_pc;
  pass_.r = r_;
  pass_.flags = pass_flags();
  pass_.banked_sp = banked_sp_;
  pass_.cycle = cycle_;
  pass_.instructions = instructions_ + 1;
  pass_.time = clock_.now + Time{cycles} * cycle_;
  pass_.epoch = epoch();
}

}  // namespace sim
