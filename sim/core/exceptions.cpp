// The exception model of the core: priorities, entry with stacking and late arrival,
// return with tail-chaining and unstacking, synchronous faults and lockup.
#include <cstring>
#include <string>

#include "base/bits.h"
#include "core/cpu.h"
#include "core/cpu_access.h"

namespace sim {

namespace {

constexpr std::uint32_t kExcReturnHandler = 0xFFFF'FFF1;
constexpr std::uint32_t kExcReturnThreadMsp = 0xFFFF'FFF9;
constexpr std::uint32_t kExcReturnThreadPsp = 0xFFFF'FFFD;

}  // namespace

int Cpu::execution_priority() const {
  int p = nvic_.active_priority();
  if (primask_ && p > 0) p = 0;
  return p;
}

inline void Cpu::enter_exception(int exception, std::uint32_t return_address) {
  r_[15] = return_address;
  std::uint32_t sp;
  if (!stack_frame(sp)) {
    if (nvic_.priority(exception) < 0 || execution_priority() < 0) {
      lockup("bus error while stacking");
      return;
    }
    nvic_.set_pending(exc::kHardFault);
    return;
  }
  r_[13] = sp;
  note_sp();
  r_[14] = ipsr_ ? kExcReturnHandler : (spsel_ ? kExcReturnThreadPsp : kExcReturnThreadMsp);
  select_sp(false);
  clock_.now += Time{kEntryCycles} * cycle_;
  // Late arrival: a more urgent exception that became pending while stacking is taken
  // on the same frame; the first one stays pending.
  if (clock_.now >= scheduler_.next_time()) scheduler_.run_due(clock_.now);
  if (nvic_.pending_enabled() & ~(std::uint64_t{1} << exception)) {
    int late_priority;
    const int late = nvic_.best_pending(late_priority);
    if (late && late_priority < nvic_.priority(exception)) exception = late;
  }
  ipsr_ = static_cast<std::uint32_t>(exception);
  nvic_.activate(exception);
  ++entries_[exception];
  entry_times_[static_cast<std::size_t>(exception)] = clock_.now;
  event_register_ = true;
  sleeping_ = false;
  vector_to(exception);
  attention();
}

bool Cpu::take_exception() {
  int priority;
  const int e = nvic_.best_pending(priority);
  if (!e || priority >= execution_priority()) return false;
  if (mask_interrupts_ && !sync_exception_) return false;
  sync_exception_ = false;
  enter_exception(e, r_[15]);
  return true;
}

bool Cpu::stack_frame(std::uint32_t& sp) {
  const std::uint32_t align = (r_[13] >> 2) & 1;
  sp = (r_[13] - 0x20) & ~4u;
  const std::uint32_t stacked_xpsr = xpsr() | (align << 9);
  if (sp - Bus::kRamBase <= Bus::kRamSize - 0x20) [[likely]] {
    // Straight into RAM, where the stack nearly always is.
    std::uint8_t* p = port_.ram + (sp - Bus::kRamBase);
    std::memcpy(p, &r_[0], 16);
    host_put(p + 16, 4, r_[12]);
    std::memcpy(p + 20, &r_[14], 8);
    host_put(p + 28, 4, stacked_xpsr);
    return true;
  }
  return stack_frame_slow(sp, stacked_xpsr);
}

// A frame outside RAM: into the memory it is in, or word by word over the bus.
bool Cpu::stack_frame_slow(std::uint32_t sp, std::uint32_t stacked_xpsr) {
  const std::uint32_t frame[8] = {r_[0], r_[1], r_[2], r_[3], r_[12], r_[14], r_[15], stacked_xpsr};
  bool writable = true;
  if (std::uint8_t* p = bus_.memory_at(sp, sizeof frame, writable); p && writable) {
    std::memcpy(p, frame, sizeof frame);
    return true;
  }
  for (unsigned i = 0; i < 8; ++i)
    if (bus_.write(sp + 4 * i, 4, frame[i]) != Access::Ok) return false;
  return true;
}

bool Cpu::vector_to(int exception) {
  std::uint32_t vector;
  if (vectors_host_) {
    vector = host_get(vectors_host_ + 4 * exception, 4);
  } else if (bus_.read(static_cast<std::uint32_t>(exception) * 4, 4, vector) != Access::Ok) {
    lockup("bus error reading a vector");
    return false;
  }
  r_[15] = vector & ~1u;
  thumb_ = vector & 1;
  // The fetch window holds for any PC; only a clear Thumb bit must reach the slow fetch.
  if (!thumb_) code_size_ = 0;
  return true;
}

std::uint32_t Cpu::exception_return(std::uint32_t exc_return) {
  const int returning = static_cast<int>(ipsr_);
  const std::uint32_t kind = exc_return & 0xF;
  const std::uint32_t pc = r_[15] - 2;
  // EXC_RETURN's fixed bits and one of its three kinds (0x1, 0x9, 0xD), the returning
  // exception active, and to Handler mode another one too, to Thread mode none.
  if ((exc_return & 0x0FFF'FFF0) != 0x0FFF'FFF0 || !((0x2202u >> kind) & 1) || !nvic_.active(returning) ||
      (kind == 0x1) != nvic_.nested())
    return invalid_exception_return(exc_return, pc);
  nvic_.deactivate(returning);
  event_register_ = true;

  // Tail-chain: a pending exception that may preempt the context being returned to
  // runs at once, on the frame that is already there.
  if (nvic_.pending_enabled() && !mask_interrupts_) {
    int target_priority = nvic_.active_priority();
    if (primask_ && target_priority > 0) target_priority = 0;
    int priority;
    const int next = nvic_.best_pending(priority);
    if (next && priority < target_priority) {
      ipsr_ = static_cast<std::uint32_t>(next);
      nvic_.activate(next);
      ++entries_[next];
      entry_times_[static_cast<std::size_t>(next)] = clock_.now;
      r_[14] = exc_return;
      vector_to(next);
      return kTailChainCycles;
    }
  }

  const bool to_thread = kind != 0x1;
  select_sp(kind == 0xD);
  const std::uint32_t sp = r_[13];
  std::uint32_t frame[8];
  const std::uint8_t* p;
  if (sp - Bus::kRamBase <= Bus::kRamSize - sizeof frame) [[likely]] {
    p = port_.ram + (sp - Bus::kRamBase);  // straight from RAM, where the stack nearly always is
  } else if (unstack_slow(sp, frame)) {
    p = reinterpret_cast<const std::uint8_t*>(frame);
  } else {
    ipsr_ = to_thread ? 0 : ipsr_;
    fault("bus error while unstacking", pc);
    return 0;
  }
  std::memcpy(&r_[0], p, 16);
  r_[12] = host_get(p + 16, 4);
  r_[14] = host_get(p + 20, 4);
  r_[15] = host_get(p + 24, 4) & ~1u;
  const std::uint32_t xpsr = host_get(p + 28, 4);
  r_[13] = (sp + 0x20) | ((xpsr >> 7) & 4);
  set_nzcv(xpsr);
  thumb_ = (xpsr >> 24) & 1;
  if (!thumb_) code_size_ = 0;
  ipsr_ = xpsr & 0x3F;
  if (to_thread != (ipsr_ == 0)) return inconsistent_exception_return(to_thread, returning, pc);
  if (to_thread && (scr_ & kScrSleepOnExit)) {
    sleeping_ = true;
    sleep_is_wfe_ = false;
    attention();
  }
  return kReturnCycles;
}

std::uint32_t Cpu::invalid_exception_return(std::uint32_t exc_return, std::uint32_t pc) {
  diagnostics_.report(Diagnostic::Kind::GuestError, clock_.now,
                      "invalid exception return " + hex(exc_return) + " at pc " + hex(pc));
  fault("invalid exception return", pc);
  return 0;
}

std::uint32_t Cpu::inconsistent_exception_return(bool to_thread, int returning, std::uint32_t pc) {
  diagnostics_.report(Diagnostic::Kind::GuestError, clock_.now,
                      "stacked IPSR does not match the return mode at pc " + hex(pc));
  ipsr_ = to_thread ? 0 : static_cast<std::uint32_t>(returning);
  fault("inconsistent exception return", r_[15]);
  return kReturnCycles;
}

// A frame outside RAM: through the memory it is in, or word by word over the bus.
bool Cpu::unstack_slow(std::uint32_t sp, std::uint32_t (&frame)[8]) {
  bool writable = false;
  if (const std::uint8_t* p = bus_.memory_at(sp, sizeof frame, writable)) {
    std::memcpy(frame, p, sizeof frame);
    return true;
  }
  for (unsigned i = 0; i < 8; ++i)
    if (bus_.read(sp + 4 * i, 4, frame[i]) != Access::Ok) return false;
  return true;
}

void Cpu::fault(const char* why, std::uint32_t pc) {
  r_[15] = pc;
  if (execution_priority() < 0) {
    lockup(why);
    return;
  }
  nvic_.set_pending(exc::kHardFault);
  sync_exception_ = true;
}

void Cpu::lockup(const char* why) {
  diagnostics_.report(Diagnostic::Kind::GuestError, clock_.now,
                      std::string("lockup: ") + why + " at pc " + hex(r_[15]));
  locked_up_ = true;
  sleeping_ = false;
  stop_ = true;
  stop_reason_ = StopReason::Lockup;
  attention();
}

void Cpu::select_sp(bool process) {
  if (process == spsel_) return;
  std::swap(r_[13], banked_sp_);
  spsel_ = process;
}

void Cpu::note_sp() {
  if (r_[13] < min_sp_) min_sp_ = r_[13];
}

}  // namespace sim
