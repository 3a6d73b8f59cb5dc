// Fast-forward of side-effect-free loops. At a taken backward branch the core compares
// its registers, flags, IPSR, PRIMASK, CONTROL, the event register and the banked SP
// with those at the previous pass over the same branch, and the epoch: the sum of the
// change counters of everything that comparison cannot see. Each counter is kept where
// its events happen (memory and devices in the bus port, events in the scheduler,
// entries and returns in the NVIC, diagnostics, stops and outside writes in the core,
// time passed without executing as the core's time base), so no event has to remember
// to end a pass.
//
// A loop proven once is also remembered (LoopMemory) with what its pass touched, so that
// after an interrupt that left all of it as it was the core skips at once instead of
// proving the loop again.
#include <algorithm>
#include <bit>

#include "core/cpu.h"
#include "core/cpu_access.h"

namespace sim {

namespace {

// Without a call to memcmp: the compiler turns this into a few vector operations.
bool same_registers(const std::array<std::uint32_t, 16>& a, const std::array<std::uint32_t, 16>& b) {
  std::uint32_t differ = 0;
  for (std::size_t i = 0; i < 16; ++i) differ |= a[i] ^ b[i];
  return differ == 0;
}

// r0-r3: what a shared routine was called with.
bool same_arguments(const std::array<std::uint32_t, 16>& a, const std::array<std::uint32_t, 16>& b) {
  return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) == 0;
}

}  // namespace

void Cpu::backward_branch(std::uint32_t branch_pc, std::uint32_t cycles) {
  if (pass_.branch_pc != branch_pc) {
    NotALoop& n = not_a_loop_[not_a_loop_slot(branch_pc)];
    if (n.branch_pc == branch_pc && n.skips_left && !recording_) {
      // Its last snapshots were never compared: no snapshot now, and the one there stays
      // for the loop this branch lies in, if any. (A recorded pass ends here as usual.)
      note_loop_start(branch_pc);
      --n.skips_left;
      return;
    }
  }
  compare_pass(branch_pc, cycles);
}

void Cpu::compare_pass(std::uint32_t branch_pc, std::uint32_t cycles) {
  note_loop_start(branch_pc);
  const bool same_branch = pass_.branch_pc == branch_pc;
  if (!pass_.repeated) same_branch ? forget_not_a_loop(branch_pc) : note_not_a_loop();
  pass_.repeated = same_branch;
  const Time end_time = clock_.now + Time{cycles} * cycle_;
  if (same_branch && !recording_ && scheduler_.next_time() <= deadline_ &&
      scheduler_.next_time() <= 2 * end_time - pass_.time) {
    // An event falls before another pass as long as the last could end: nothing to skip
    // now, and the event ends the pass that begins here. Only make sure that no later
    // comparison trusts it (the epoch is never 0: the constructor's reset counts).
    pass_.epoch = 0;
    return;
  }
  const std::uint64_t now_epoch = epoch();
  if (same_branch && pass_.epoch == now_epoch && pass_.proven_instructions != 0) {
    const std::uint64_t pass_instructions = instructions_ + 1 - pass_.instructions;
    if (pass_instructions == pass_.proven_instructions && pass_.cycle == cycle_ && !stop_ && !recording_) {
      // The snapshot was taken in a loop that repeats, nothing a pass depends on has changed
      // since, and as many instructions as the repeating pass has have run: from the
      // snapshot's state the core can only have run that pass again (in the same time), so
      // it is back in that state, which the comparison below would find.
      skip_passes(end_time, end_time - pass_.time, pass_instructions);
      proven(branch_pc);
      keep_snapshot(cycles, now_epoch);
      return;
    }
  }
  const std::uint32_t flags = pass_flags();
  LoopMemory& m = loop_memory_;
  if (same_branch && pass_.recallable && pass_.epoch != now_epoch && m.failures < 2 && same_registers(pass_.r, r_) &&
      pass_.flags == flags && pass_.banked_sp == banked_sp_ && pass_.cycle == cycle_ && !stop_) {
    // Back at a remembered loop's branch (after an interrupt, an event) in the state of the
    // snapshot, which is the remembered one: what the general way below does when the
    // state is the same and the memory is tried.
    if (++pass_.misses == kPassMissesBeforeBackoff) restless_[not_a_loop_slot(branch_pc)] = branch_pc;
    if (memory_holds()) [[likely]] {
      recalled(branch_pc, end_time);
      keep_snapshot(cycles, now_epoch);
      pass_.proven_instructions = m.pass_instructions;
      return;
    }
    ++m.failures;
    const bool record = branch_pc == record_branch_ && pass_.misses < kPassMissesBeforeBackoff &&
                        (++record_chances_ & ((1u << std::min(memories_unused_, 8u)) - 1)) == 0;
    keep_snapshot(cycles, now_epoch);
    pass_.proven_instructions = 0;
    if (record) start_recording();
    return;
  }
  // The epoch first (after an interrupt or an event it moved), then the state: it tells a
  // loop that never settles. (Where the epoch moved, the way above took every case in
  // which the snapshot's state is the remembered one and the core's is the same.)
  const bool same_state = same_branch && pass_.epoch == now_epoch && same_registers(pass_.r, r_) &&
                          pass_.flags == flags && pass_.banked_sp == banked_sp_ && pass_.cycle == cycle_ && !stop_;
  bool record = false;
  bool recall = false;
  if (same_state) {
    // The pass just finished changed nothing and read nothing that moves on its own:
    // every further pass is the same until the next event, so skip the whole ones.
    const Time pass_time = end_time - pass_.time;
    const std::uint64_t pass_instructions = instructions_ + 1 - pass_.instructions;
    if (recording_ && record_complete_) {
      remember_loop(branch_pc, pass_time, pass_instructions);
      pass_.recallable = true;
    }
    skip_passes(end_time, pass_time, pass_instructions);
    proven(branch_pc);
    keep_snapshot(cycles, now_epoch);
    pass_.proven_instructions = pass_instructions;
    return;
  }
  if (!same_branch) {
    // A loop that kept changing the last times it ran (a division's) starts in its back-off.
    pass_.misses = restless_[not_a_loop_slot(branch_pc)] == branch_pc ? kPassMissesBeforeBackoff : 0;
  } else if (++pass_.misses == kPassMissesBeforeBackoff) {
    restless_[not_a_loop_slot(branch_pc)] = branch_pc;
  }
  // A memory that failed twice in a row (what ends the passes now changes what the loop
  // reads, as a tick does) rests until it is recorded again.
  const bool try_recall = m.branch_pc == branch_pc && m.failures < 2;
  // A snapshot in the remembered state whose state differs from the core's: so does the
  // remembered one.
  if (try_recall) recall = !(same_branch && pass_.recallable) && recall_loop(flags);
  if (recall) {
    recalled(branch_pc, end_time);
  } else {
    m.failures += try_recall;
    // A loop whose memories were never of use is recorded only now and then: half as
    // often for each unused one, down to one miss in 256.
    if (branch_pc == record_branch_ && pass_.misses < kPassMissesBeforeBackoff)
      record = (++record_chances_ & ((1u << std::min(memories_unused_, 8u)) - 1)) == 0;
  }
  take_snapshot(branch_pc, cycles, now_epoch, flags);
  if (recall) {
    pass_.recallable = true;
    pass_.proven_instructions = m.pass_instructions;
  }
  if (record) start_recording();
}

void Cpu::recalled(std::uint32_t branch_pc, Time end_time) {
  LoopMemory& m = loop_memory_;
  skip_passes(end_time, m.pass_time, m.pass_instructions);
  ++m.recalls;
  m.failures = 0;
  settled(branch_pc);
}

void Cpu::proven(std::uint32_t branch_pc) {
  // A shared wait routine closes loops on many devices: what could not be remembered is
  // the loop called with those arguments.
  if (branch_pc != record_branch_ &&
      (branch_pc != unrememberable_branch_ || !same_arguments(r_, unrememberable_r_)))
    record_branch_ = branch_pc;
  settled(branch_pc);
}

void Cpu::settled(std::uint32_t branch_pc) {
  pass_.misses = 0;
  std::uint32_t& restless = restless_[not_a_loop_slot(branch_pc)];
  if (restless == branch_pc) restless = kNoBranch;
}

void Cpu::note_not_a_loop() {
  const std::uint32_t at = pass_.branch_pc;
  const std::uint32_t context = (pass_.flags >> 8) & 0x3F;
  // A handler that interrupted the code of the snapshot: that code may go on looping
  // after the return.
  if (context != ipsr_ && (context == 0 || nvic_.active(static_cast<int>(context)))) return;
  NotALoop& n = not_a_loop_[not_a_loop_slot(at)];
  if (n.branch_pc != at) n = NotALoop{at, 0, 0};
  n.skips = n.skips ? std::min<std::uint8_t>(2 * n.skips, kNotALoopMaxSkips) : 1;
  n.skips_left = n.skips;
}

void Cpu::forget_not_a_loop(std::uint32_t branch_pc) {
  NotALoop& n = not_a_loop_[not_a_loop_slot(branch_pc)];
  if (n.branch_pc == branch_pc) n = NotALoop{};
}

void Cpu::skip_passes(Time end_time, Time pass_time, std::uint64_t pass_instructions) {
  const Time limit = std::min(scheduler_.next_time(), deadline_);
  if (pass_time > 0 && limit > end_time) {
    const std::uint64_t passes = (limit - end_time - 1) / pass_time;
    instructions_ += passes * pass_instructions;
    skipped_instructions_ += passes * pass_instructions;
    clock_.now += passes * pass_time;
  }
}

std::uint64_t Cpu::epoch() const {
  return port_.changes + scheduler_.fired() + nvic_.transitions() + diagnostics_.count() + interventions_ +
         static_cast<std::uint64_t>(time_base_);
}

// NZCV, IPSR at bits 8-13, PRIMASK, CONTROL.SPSEL and the event register: one word to
// compare, put together in a few instructions.
std::uint32_t Cpu::pass_flags() const {
  return std::uint32_t{v_} | (std::uint32_t{c_} << 1) | (flag_z() << 2) | (flag_n() << 3) | (ipsr_ << 8) |
         (primask_ << 16) | (std::uint32_t{spsel_} << 17) | (std::uint32_t{event_register_} << 18);
}

void Cpu::take_snapshot(std::uint32_t branch_pc, std::uint32_t cycles, std::uint64_t now_epoch,
                        std::uint32_t flags) {
  if (recording_) stop_recording();
  pass_.branch_pc = branch_pc;
  pass_.r = r_;
  pass_.flags = flags;
  pass_.banked_sp = banked_sp_;
  pass_.cycle = cycle_;
  pass_.instructions = instructions_ + 1;
  pass_.time = clock_.now + Time{cycles} * cycle_;
  pass_.epoch = now_epoch;
  pass_.recallable = false;
  pass_.proven_instructions = 0;
}

void Cpu::take_snapshot_here(std::uint32_t branch_pc, std::uint32_t cycles) {
  take_snapshot(branch_pc, cycles, epoch(), pass_flags());
}

void Cpu::keep_snapshot(std::uint32_t cycles, std::uint64_t now_epoch) {
  if (recording_) stop_recording();
  pass_.instructions = instructions_ + 1;
  pass_.time = clock_.now + Time{cycles} * cycle_;
  pass_.epoch = now_epoch;
}

// --- loop memory ----------------------------------------------------------------------

void Cpu::start_recording() {
  bool writable = false;
  if (!bus_.memory_at(r_[15], 2, writable) || writable) {
    give_up_recording(true);
    return;
  }
  recording_ = true;
  record_complete_ = true;
  recorded_count_ = 0;
  ram_fast_size_ = 0;
}

void Cpu::stop_recording() {
  recording_ = false;
  ram_fast_size_ = bus_.has_watchpoints() ? 0 : Bus::kRamSize;
}

// For this pass only (an exception came, the pass wrote a device), or for the loop: it
// reads a device that cannot be peeked, touches too much, or runs code from RAM, which an
// interrupt could rewrite.
void Cpu::give_up_recording(bool for_the_loop) {
  record_complete_ = false;
  if (recording_) stop_recording();
  if (for_the_loop) {
    unrememberable_branch_ = record_branch_;
    unrememberable_r_ = pass_.r;
    record_branch_ = kNoBranch;
  }
}

void Cpu::record_access(std::uint32_t address, unsigned size, std::uint32_t value, bool write) {
  if ((ipsr_ << 8) != (pass_.flags & (0x3Fu << 8))) return give_up_recording(false);
  LoopAccess a{nullptr, nullptr, 0, value, size};
  bool writable = false;
  if (const std::uint8_t* host = bus_.memory_at(address, size, writable)) {
    a.host = host;
    a.offset = address & 3;  // within its aligned word
    a.value = host_get(host, size);
  } else if (write) {
    return give_up_recording(false);
  } else {
    std::uint32_t peeked;
    a.device = bus_.device_at(address, a.offset);
    if (!a.device || !a.device->peek(a.offset, size, peeked) || peeked != value) return give_up_recording(true);
  }
  for (unsigned i = 0; i < recorded_count_; ++i) {
    const LoopAccess& b = recorded_[i];
    if (b.host == a.host && b.device == a.device && b.offset == a.offset && b.size == a.size && b.value == a.value)
      return;
  }
  if (recorded_count_ == kMaxLoopAccesses) return give_up_recording(true);
  recorded_[recorded_count_++] = a;
}

void Cpu::record_fetch_block(const std::uint8_t* host) {
  if (host == port_.ram) give_up_recording((ipsr_ << 8) == (pass_.flags & (0x3Fu << 8)));
}

void Cpu::remember_loop(std::uint32_t branch_pc, Time pass_time, std::uint64_t pass_instructions) {
  LoopMemory& m = loop_memory_;
  memories_unused_ = m.branch_pc == branch_pc && m.recalls == 0 ? memories_unused_ + 1 : 0;
  m.recalls = 0;
  m.failures = 0;
  m.branch_pc = branch_pc;
  m.r = r_;
  m.flags = pass_flags();
  m.banked_sp = banked_sp_;
  m.cycle = cycle_;
  m.pass_time = pass_time;
  m.pass_instructions = pass_instructions;
  m.interventions = interventions_;
  m.rom_writes = port_.rom_writes;
  m.word_count = m.device_count = 0;
  for (unsigned i = 0; i < recorded_count_; ++i) {
    const LoopAccess& a = recorded_[i];
    if (a.host) {
      // The bytes of the access within the aligned word that holds them (accesses are
      // aligned), where host_get puts them in the word.
      const unsigned within = a.offset;
      const unsigned shift = 8 * (std::endian::native == std::endian::little ? within : 4 - within - a.size);
      const std::uint32_t mask = (a.size == 4 ? ~0u : (1u << 8 * a.size) - 1) << shift;
      m.words[m.word_count++] = WordCheck{a.host - within, mask, (a.value << shift) & mask};
    } else {
      m.devices[m.device_count++] = DeviceCheck{a.device, a.offset, a.value, a.size};
    }
  }
}

bool Cpu::recall_loop(std::uint32_t flags) const {
  const LoopMemory& m = loop_memory_;
  return m.cycle == cycle_ && !stop_ && m.flags == flags && m.banked_sp == banked_sp_ && same_registers(m.r, r_) &&
         memory_holds();
}

bool Cpu::memory_holds() const {
  const LoopMemory& m = loop_memory_;
  if (m.interventions != interventions_ || m.rom_writes != port_.rom_writes) return false;
  std::uint32_t differ = 0;
  for (unsigned i = 0; i < m.word_count; ++i) {
    const WordCheck& w = m.words[i];
    differ |= (host_get(w.word, 4) & w.mask) ^ w.value;
  }
  if (differ != 0) return false;
  for (unsigned i = 0; i < m.device_count; ++i) {
    const DeviceCheck& d = m.devices[i];
    std::uint32_t now;
    if (!d.device->peek(d.offset, d.size, now) || now != d.value) return false;
  }
  return true;
}

}  // namespace sim
