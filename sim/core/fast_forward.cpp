// Fast-forward of side-effect-free loops. At a taken backward branch the core compares
// its registers, flags, IPSR, PRIMASK, CONTROL, the event register and the banked SP
// with those at the previous pass over the same branch. What that comparison cannot see
// ends a pass by the events that cause it (pass_dirty_): memory that changed, a device
// access with a side effect, a scheduled event run, an exception entered or returned, a
// stop, sleep, a core reset, a debugger's write.
#include <algorithm>

#include "core/cpu.h"

namespace sim {

void Cpu::backward_branch(std::uint32_t branch_pc, std::uint32_t cycles) {
  const bool same_branch = pass_.branch_pc == branch_pc;
  const Time end_time = clock_.now + Time{cycles} * cycle_;
  if (same_branch && !pass_dirty_ && !stop_ && pass_.cycle == cycle_ && pass_.flags == pass_flags() &&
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
  pass_dirty_ = false;
}

}  // namespace sim
