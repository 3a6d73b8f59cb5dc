#include "core/cpu.h"
#include "base/bits.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/cpu_access.h"
#include "core/exec.h"
#include "core/scs.h"

namespace sim {

namespace {

constexpr std::uint32_t kExcReturnHandler = 0xFFFF'FFF1;
constexpr std::uint32_t kExcReturnThreadMsp = 0xFFFF'FFF9;
constexpr std::uint32_t kExcReturnThreadPsp = 0xFFFF'FFFD;

}  // namespace

Cpu::Cpu(Bus& bus, Clock& clock, Scheduler& scheduler, Diagnostics& diagnostics)
    : bus_(bus), clock_(clock), scheduler_(scheduler), diagnostics_(diagnostics), nvic_(*this),
      systick_(clock, scheduler, nvic_), scs_(std::make_unique<Scs>(*this)) {
  cycle_ = clock_.cycle;
  time_base_ = exit_time_ = clock_.now;
  bus_.core_ = this;
  bus_.core_changed_ = [this] { on_bus_change(); };
  bus_.map_device(Bus::kScsBase, Bus::kScsSize, *scs_);
  ram_host_ = bus_.ram_.data();
  on_bus_change();
  reset();
}

Cpu::~Cpu() {
  if (bus_.core_ == this) {
    bus_.core_ = nullptr;
    bus_.core_changed_ = nullptr;
  }
}

void Cpu::on_bus_change() {
  code_size_ = 0;
  ram_fast_size_ = bus_.has_watchpoints() ? 0 : Bus::kRamSize;
}

void Cpu::reset() {
  r_.fill(0);
  r_[14] = 0xFFFF'FFFF;
  set_nzcv(0);
  ipsr_ = 0;
  thumb_ = true;
  spsel_ = false;
  banked_sp_ = 0;
  primask_ = 0;
  scr_ = 0;
  event_register_ = false;
  sleeping_ = false;
  locked_up_ = false;
  stop_ = false;
  reset_requested_ = false;
  sync_exception_ = false;
  nvic_.reset();
  systick_.reset();
  pass_ = Pass{};
  pass_dirty_ = true;
  code_size_ = 0;
  std::uint32_t sp = 0, pc = 0;
  if (bus_.read(0, 4, sp) != Access::Ok || bus_.read(4, 4, pc) != Access::Ok) {
    lockup("bus error reading the reset vector");
    return;
  }
  r_[13] = sp & ~3u;
  r_[15] = pc & ~1u;
  thumb_ = pc & 1;
  note_sp();
  attention();
}

// --- run control -------------------------------------------------------------------

void Cpu::skip_time_to(Time t) {
  cycles_base_ = cycles();
  clock_.now = t;
  time_base_ = t;
}

void Cpu::enter_run() {
  if (clock_.now != exit_time_) {
    // Time moved while the core was not running (a test, a board advancing on its own):
    // that is not execution.
    const Time now = clock_.now;
    clock_.now = exit_time_;
    skip_time_to(now);
  }
  if (clock_.cycle != cycle_) {
    cycles_base_ = cycles();
    time_base_ = clock_.now;
    cycle_ = clock_.cycle;
  }
}

StopReason Cpu::run_until(Time deadline) {
  enter_run();
  deadline_ = deadline;
  mask_interrupts_ = false;
  attention();
  return breakpoints_.empty() ? run_loop<false>(deadline) : run_loop<true>(deadline);
}

template <bool kChecked>
StopReason Cpu::run_loop(Time deadline) {
  const DecodeTable& table = decode_table();
  [[maybe_unused]] bool first = true;
  [[maybe_unused]] const std::uint32_t resume_pc = resumes_breakpoint_at_;
  Time* const now = &clock_.now;
  for (;;) {
    if (*now >= limit_) {
      StopReason reason;
      if (boundary(deadline, reason, true)) {
        exit_time_ = *now;
        return reason;
      }
      if (*now >= limit_) continue;
    }
    const std::uint32_t pc = r_[15];
    if constexpr (kChecked) {
      // A run that resumes from a breakpoint stop executes the instruction there; one that
      // goes on after a deadline stops at the breakpoint it has just arrived at.
      if (breakpoints_.contains(pc) && !(first && pc == resume_pc)) {
        attention();
        exit_time_ = *now;
        resumes_breakpoint_at_ = pc;
        return StopReason::Breakpoint;
      }
      first = false;
      resumes_breakpoint_at_ = kNoBreakpoint;
    }
    std::uint32_t op;
    const std::uint32_t off = pc - code_base_;
    if (off < code_size_) {
      op = host_get(code_host_ + off, 2);
    } else if (!fetch_slow(pc, op)) {
      continue;
    }
    r_[15] = pc + 2;
    const std::uint32_t cycles = table[op](*this, op);
    ++instructions_;
    *now += Time{cycles} * cycle_;
  }
}

bool Cpu::boundary(Time deadline, StopReason& reason, bool take_exceptions) {
  for (;;) {
    if (clock_.cycle != cycle_) {
      // The core clock was switched: count up to here at the old length.
      cycles_base_ = cycles();
      time_base_ = clock_.now;
      cycle_ = clock_.cycle;
    }
    if (clock_.now >= scheduler_.next_time()) {
      scheduler_.run_due(clock_.now);
      pass_dirty_ = true;  // an event may have changed what the loop reads
    }
    if (stop_) {
      stop_ = false;
      reason = stop_reason_;
      attention();
      return true;
    }
    if (locked_up_) {
      // The core is stopped; the rest of the board runs on.
      const Time next = std::min(scheduler_.next_time(), deadline);
      if (clock_.now < next) skip_time_to(next);
      if (clock_.now >= deadline) {
        reason = StopReason::Lockup;
        return true;
      }
      continue;
    }
    if (sleeping_) {
      if (wake_condition()) {
        sleeping_ = false;
      } else {
        if (clock_.now >= deadline) {
          reason = StopReason::Deadline;
          attention();
          return true;
        }
        const Time next = std::min(scheduler_.next_time(), deadline);
        if (clock_.now < next) skip_time_to(next);
        continue;
      }
    }
    if (clock_.now >= deadline) {
      reason = StopReason::Deadline;
      attention();
      return true;
    }
    if ((take_exceptions || sync_exception_) && try_take_exception()) continue;
    refresh_limit(deadline);
    return false;
  }
}

void Cpu::refresh_limit(Time deadline) { limit_ = std::min(deadline, scheduler_.next_time()); }

StopReason Cpu::step(bool mask_interrupts) {
  enter_run();
  resumes_breakpoint_at_ = kNoBreakpoint;
  const bool ff = fast_forward_;
  fast_forward_ = false;
  mask_interrupts_ = mask_interrupts;
  deadline_ = clock_.now;
  StopReason reason = StopReason::Deadline;
  auto finish = [&] {
    exit_time_ = clock_.now;
    fast_forward_ = ff;
    mask_interrupts_ = false;
    attention();
    if (stop_) {
      stop_ = false;
      reason = stop_reason_;
    }
    return reason;
  };
  if (clock_.now >= scheduler_.next_time()) scheduler_.run_due(clock_.now);
  if (locked_up_) {
    stop_ = false;
    reason = StopReason::Lockup;
    return finish();
  }
  if (sleeping_) {
    if (!wake_condition()) {
      // Asleep: a step lets time run to the next event.
      const Time next = scheduler_.next_time();
      if (next != kNever && clock_.now < next) skip_time_to(next);
      if (clock_.now >= scheduler_.next_time()) scheduler_.run_due(clock_.now);
      return finish();
    }
    sleeping_ = false;
  }
  if (!stop_) {
    if (!mask_interrupts || sync_exception_) try_take_exception();
    if (!locked_up_) execute_one();
    if (sync_exception_ && !locked_up_) try_take_exception();
  }
  return finish();
}

void Cpu::execute_one() {
  const std::uint32_t pc = r_[15];
  std::uint32_t op;
  const std::uint32_t off = pc - code_base_;
  if (off < code_size_) {
    op = host_get(code_host_ + off, 2);
  } else if (!fetch_slow(pc, op)) {
    return;
  }
  r_[15] = pc + 2;
  const std::uint32_t cycles = decode_table()[op](*this, op);
  ++instructions_;
  clock_.now += Time{cycles} * cycle_;
}

void Cpu::on_sysclk_change(Time now) { systick_.on_sysclk_change(now); }

// --- fetch and data access ---------------------------------------------------------

bool Cpu::fetch_slow(std::uint32_t pc, std::uint32_t& halfword) {
  if (!thumb_) {
    fault("execution with the Thumb bit clear", pc);
    return false;
  }
  std::uint32_t base, size;
  const std::uint8_t* host = bus_.code_block(pc, base, size);
  if (!host) {
    diagnostics_.report(Diagnostic::Kind::BusFault, clock_.now,
                        "instruction fetch from non-executable address " + hex(pc));
    fault("instruction fetch fault", pc);
    return false;
  }
  code_host_ = host;
  code_base_ = base;
  code_size_ = size;
  halfword = host_get(host + (pc - base), 2);
  return true;
}

bool Cpu::fetch16(std::uint32_t address, std::uint32_t& halfword) {
  const std::uint32_t off = address - code_base_;
  if (off < code_size_) {
    halfword = host_get(code_host_ + off, 2);
    return true;
  }
  std::uint32_t base, size;
  const std::uint8_t* host = bus_.code_block(address, base, size);
  if (!host) {
    diagnostics_.report(Diagnostic::Kind::BusFault, clock_.now,
                        "instruction fetch from non-executable address " + hex(address));
    fault("instruction fetch fault", address - 2);
    return false;
  }
  halfword = host_get(host + (address - base), 2);
  return true;
}

void Cpu::after_slow_access(Access, std::uint32_t) {
  if (bus_.watch_hit_) {
    bus_.watch_hit_ = false;
    last_watch_address_ = bus_.watch_address_;
    stop_ = true;
    stop_reason_ = StopReason::Watchpoint;
  }
  if (bus_.core_side_effect_) {
    bus_.core_side_effect_ = false;
    pass_dirty_ = true;
  }
  // A device may have armed an event or changed an interrupt line.
  attention();
}

std::uint64_t Cpu::load_slow(std::uint32_t address, unsigned size) {
  std::uint32_t value = 0;
  const Access a = bus_.core_read(address, size, value);
  after_slow_access(a, address);
  if (a != Access::Ok) {
    fault("bus error on a load", r_[15] - 2);
    return kFaulted;
  }
  return value;
}

bool Cpu::store_slow(std::uint32_t address, unsigned size, std::uint32_t value) {
  const Access a = bus_.core_write(address, size, value);
  after_slow_access(a, address);
  if (a != Access::Ok) {
    fault("bus error on a store", r_[15] - 2);
    return false;
  }
  return true;
}

bool Cpu::misaligned(std::uint32_t address) {
  diagnostics_.report(Diagnostic::Kind::GuestError, clock_.now,
                      "unaligned access to " + hex(address) + " at pc " + hex(r_[15] - 2));
  fault("unaligned access", r_[15] - 2);
  return false;
}

// --- instruction helpers -------------------------------------------------------------

void Cpu::undefined_instruction(std::uint32_t op, std::uint32_t pc) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "undefined instruction 0x%04X at pc 0x%08X", op, pc);
  diagnostics_.report(Diagnostic::Kind::GuestError, clock_.now, buf);
  fault("undefined instruction", pc);
}

void Cpu::branch_interworking(std::uint32_t target) {
  if (target & 1) {
    r_[15] = target & ~1u;
  } else {
    // Thumb state lost: the next fetch faults, with the target as the stacked PC.
    r_[15] = target;
    thumb_ = false;
    code_size_ = 0;
  }
}

std::uint32_t Cpu::bx_write_pc(std::uint32_t value) {
  if (ipsr_ != 0 && (value >> 28) == 0xF) return exception_return(value);
  branch_interworking(value);
  return 0;
}

void Cpu::supervisor_call() {
  pass_dirty_ = true;
  if (nvic_.priority(exc::kSvCall) < execution_priority()) {
    nvic_.set_pending(exc::kSvCall);
    sync_exception_ = true;
  } else {
    fault("SVC where SVCall cannot be taken", r_[15]);
  }
}

void Cpu::breakpoint_instruction(std::uint32_t imm, std::uint32_t pc) {
  bkpt_imm_ = imm;
  r_[15] = pc;
  stop_ = true;
  stop_reason_ = StopReason::Bkpt;
  pass_dirty_ = true;
  attention();
}

void Cpu::wait(bool for_event) {
  pass_dirty_ = true;
  if (for_event && event_register_) {
    event_register_ = false;
    return;
  }
  sleeping_ = true;
  sleep_is_wfe_ = for_event;
  attention();
}

bool Cpu::wake_condition() {
  int priority;
  const int e = nvic_.best_pending(priority);
  // PRIMASK does not keep the core asleep; it only keeps the handler from running.
  if (e && priority < nvic_.active_priority()) {
    if (sleep_is_wfe_) event_register_ = false;
    return true;
  }
  if (sleep_is_wfe_ && event_register_) {
    event_register_ = false;
    return true;
  }
  return false;
}

bool Cpu::msr(std::uint32_t sysm, unsigned n) {
  if (n >= 13) return false;
  const std::uint32_t v = r_[n];
  switch (sysm) {
    case 0: case 1: case 2: case 3:
      set_nzcv(v);
      break;
    case 5: case 6: case 7: break;
    case 8: set_msp(v); break;
    case 9: set_psp(v); break;
    case 16: set_primask(v & 1); break;
    case 20:
      if (ipsr_ == 0) set_control(v);
      break;
    default: return false;
  }
  pass_dirty_ = true;
  attention();
  return true;
}

bool Cpu::mrs(std::uint32_t sysm, unsigned d) {
  if (d >= 13) return false;
  const std::uint32_t apsr = nzcv();
  std::uint32_t v;
  switch (sysm) {
    case 0: case 2: v = apsr; break;
    case 1: case 3: v = apsr | ipsr_; break;
    case 5: case 7: v = ipsr_; break;
    case 6: v = 0; break;
    case 8: v = msp(); break;
    case 9: v = psp(); break;
    case 16: v = primask_; break;
    case 20: v = control(); break;
    default: return false;
  }
  r_[d] = v;
  return true;
}

// --- exceptions ----------------------------------------------------------------------

int Cpu::execution_priority() const {
  int p = nvic_.active_priority();
  if (primask_ && p > 0) p = 0;
  return p;
}

bool Cpu::try_take_exception() {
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
  const std::uint32_t frame[8] = {r_[0], r_[1],  r_[2],  r_[3],
                                  r_[12], r_[14], r_[15], xpsr() | (align << 9)};
  bool writable = false;
  if (std::uint8_t* p = bus_.memory_at(sp, sizeof frame, writable); p && writable) {
    for (unsigned i = 0; i < 8; ++i) host_put(p + 4 * i, 4, frame[i]);
    return true;
  }
  for (unsigned i = 0; i < 8; ++i)
    if (bus_.write(sp + 4 * i, 4, frame[i]) != Access::Ok) return false;
  return true;
}

bool Cpu::vector_to(int exception) {
  std::uint32_t vector;
  if (bus_.read(static_cast<std::uint32_t>(exception) * 4, 4, vector) != Access::Ok) {
    lockup("bus error reading a vector");
    return false;
  }
  r_[15] = vector & ~1u;
  thumb_ = vector & 1;
  // The fetch window holds for any PC; only a clear Thumb bit must reach the slow fetch.
  if (!thumb_) code_size_ = 0;
  return true;
}

void Cpu::enter_exception(int exception, std::uint32_t return_address) {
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
  int late_priority;
  const int late = nvic_.best_pending(late_priority);
  if (late && late_priority < nvic_.priority(exception)) exception = late;
  ipsr_ = static_cast<std::uint32_t>(exception);
  nvic_.activate(exception);
  ++entries_[exception];
  entry_times_[static_cast<std::size_t>(exception)] = clock_.now;
  event_register_ = true;
  sleeping_ = false;
  pass_dirty_ = true;
  vector_to(exception);
  attention();
}

std::uint32_t Cpu::exception_return(std::uint32_t exc_return) {
  const int returning = static_cast<int>(ipsr_);
  const std::uint32_t kind = exc_return & 0xF;
  const std::uint32_t pc = r_[15] - 2;
  bool valid = (exc_return & 0x0FFF'FFF0) == 0x0FFF'FFF0 &&
               (kind == 0x1 || kind == 0x9 || kind == 0xD) && nvic_.active(returning);
  if (valid) valid = kind == 0x1 ? nvic_.active_count() > 1 : nvic_.active_count() == 1;
  if (!valid) {
    diagnostics_.report(Diagnostic::Kind::GuestError, clock_.now,
                        "invalid exception return " + hex(exc_return) + " at pc " + hex(pc));
    fault("invalid exception return", pc);
    return 0;
  }
  nvic_.deactivate(returning);
  event_register_ = true;
  pass_dirty_ = true;
  attention();

  // Tail-chain: a pending exception that may preempt the context being returned to
  // runs at once, on the frame that is already there.
  int target_priority = nvic_.active_priority();
  if (primask_ && target_priority > 0) target_priority = 0;
  int priority;
  const int next = nvic_.best_pending(priority);
  if (next && priority < target_priority && !mask_interrupts_) {
    ipsr_ = static_cast<std::uint32_t>(next);
    nvic_.activate(next);
    ++entries_[next];
    entry_times_[static_cast<std::size_t>(next)] = clock_.now;
    r_[14] = exc_return;
    vector_to(next);
    return kTailChainCycles;
  }

  const bool to_thread = kind != 0x1;
  select_sp(kind == 0xD);
  const std::uint32_t sp = r_[13];
  std::uint32_t frame[8];
  bool writable = false;
  const std::uint8_t* p = bus_.memory_at(sp, sizeof frame, writable);
  for (unsigned i = 0; i < 8; ++i) {
    if (p) {
      frame[i] = host_get(p + 4 * i, 4);
    } else if (bus_.read(sp + 4 * i, 4, frame[i]) != Access::Ok) {
      ipsr_ = to_thread ? 0 : ipsr_;
      fault("bus error while unstacking", pc);
      return 0;
    }
  }
  r_[0] = frame[0];
  r_[1] = frame[1];
  r_[2] = frame[2];
  r_[3] = frame[3];
  r_[12] = frame[4];
  r_[14] = frame[5];
  r_[15] = frame[6] & ~1u;
  const std::uint32_t xpsr = frame[7];
  r_[13] = (sp + 0x20) | ((xpsr >> 7) & 4);
  set_nzcv(xpsr);
  thumb_ = (xpsr >> 24) & 1;
  if (!thumb_) code_size_ = 0;
  ipsr_ = xpsr & 0x3F;
  if (to_thread != (ipsr_ == 0)) {
    diagnostics_.report(Diagnostic::Kind::GuestError, clock_.now,
                        "stacked IPSR does not match the return mode at pc " + hex(pc));
    ipsr_ = to_thread ? 0 : static_cast<std::uint32_t>(returning);
    fault("inconsistent exception return", r_[15]);
    return kReturnCycles;
  }
  if (to_thread && (scr_ & kScrSleepOnExit)) {
    sleeping_ = true;
    sleep_is_wfe_ = false;
  }
  return kReturnCycles;
}

void Cpu::fault(const char* why, std::uint32_t pc) {
  r_[15] = pc;
  pass_dirty_ = true;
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

// --- fast-forward ----------------------------------------------------------------------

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
  return (nzcv() >> 28) | (ipsr_ << 8) | (primask_ << 16) | (std::uint32_t{spsel_} << 17);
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

// --- debug API ------------------------------------------------------------------------

std::uint32_t Cpu::reg(int n) const { return (n >= 0 && n < 16) ? r_[n] : 0; }

void Cpu::set_reg(int n, std::uint32_t value) {
  if (n < 0 || n > 15) return;
  if (n == 13) value &= ~3u;
  if (n == 15) {
    value &= ~1u;
    code_size_ = 0;
  }
  r_[n] = value;
  if (n == 13) note_sp();
  pass_dirty_ = true;
  attention();
}

std::uint32_t Cpu::xpsr() const {
  return nzcv() | (std::uint32_t{thumb_} << 24) | ipsr_;
}

void Cpu::set_xpsr(std::uint32_t value) {
  set_nzcv(value);
  thumb_ = (value >> 24) & 1;
  ipsr_ = value & 0x3F;
  code_size_ = 0;
  pass_dirty_ = true;
  attention();
}

void Cpu::set_nzcv(std::uint32_t bits) {
  const bool n = bits >> 31, z = (bits >> 30) & 1;
  nz_ = n ? (z ? static_cast<std::int64_t>(0xFFFF'FFFF'0000'0000ull) : -1) : (z ? 0 : 1);
  c_ = (bits >> 29) & 1;
  v_ = (bits >> 28) & 1;
}

std::uint32_t Cpu::msp() const { return spsel_ ? banked_sp_ : r_[13]; }
std::uint32_t Cpu::psp() const { return spsel_ ? r_[13] : banked_sp_; }

void Cpu::set_msp(std::uint32_t value) {
  (spsel_ ? banked_sp_ : r_[13]) = value & ~3u;
  if (!spsel_) note_sp();
  pass_dirty_ = true;
}

void Cpu::set_psp(std::uint32_t value) {
  (spsel_ ? r_[13] : banked_sp_) = value & ~3u;
  if (spsel_) note_sp();
  pass_dirty_ = true;
}

void Cpu::set_primask(std::uint32_t value) {
  primask_ = value & 1;
  pass_dirty_ = true;
  attention();
}

void Cpu::set_control(std::uint32_t value) {
  if (ipsr_ != 0) return;  // Handler mode always runs on the main stack
  select_sp(value & 2);
  note_sp();
  pass_dirty_ = true;
}

bool Cpu::add_breakpoint(std::uint32_t address) {
  address &= ~1u;
  return breakpoints_.add(address) || breakpoints_.contains(address);
}

void Cpu::remove_breakpoint(std::uint32_t address) { breakpoints_.remove(address & ~1u); }

void Cpu::add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  bus_.add_watchpoint(address, length, kind);
}

void Cpu::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  bus_.remove_watchpoint(address, length, kind);
}

std::uint64_t Cpu::exception_entries(int exception_number) const {
  return (exception_number >= 0 && exception_number < exc::kCount) ? entries_[exception_number] : 0;
}

}  // namespace sim
