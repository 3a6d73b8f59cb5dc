/*
 * Runs the simulated core: it fetches a halfword, executes it through the decode table and adds
 * its cycles to the shared clock. run_until repeats this until the clock reaches limit_, the
 * earlier of the deadline and the next scheduled event. boundary then deals with clock changes,
 * due events, stops, lockup, sleep, the deadline and exceptions, in that order. step does a single
 * round with its own handling of these. Instruction helpers do not stop the run themselves; they
 * set flags such as stop_ and sleeping_, which boundary and step act on afterwards.
 */
#include "core/cpu.h"
#include "base/bits.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/cpu_access.h"
#include "core/exec.h"
#include "core/scs.h"

namespace sim {

Cpu::Cpu(Bus& bus, Clock& clock, Scheduler& scheduler, Diagnostics& diagnostics)
    : bus_(bus), port_(bus.core_port()), clock_(clock), scheduler_(scheduler), diagnostics_(diagnostics), nvic_(*this),
      systick_(clock, scheduler, nvic_), scs_(std::make_unique<Scs>(*this)) {
  cycle_ = clock_.cycle;
  time_base_ = exit_time_ = clock_.now;
  port_.on_change = [this] { on_bus_change(); };
  bus_.map_device(Bus::kScsBase, Bus::kScsSize, *scs_);
  ram_host_ = port_.ram;
  flash_host_ = port_.flash;
  // The callback reports later changes only; this first call fills ram_fast_size_ and
  // vectors_host_ before reset.
  on_bus_change();
  reset();
}

// The callback captures this object, so it must not stay behind in a bus that outlives the core.
Cpu::~Cpu() { port_.on_change = nullptr; }

void Cpu::on_bus_change() {
  ++interventions_;
  // With a size of 0 the test `pc - code_base_ < code_size_` fails for every pc, so the next fetch
  // goes through fetch_slow and asks the bus for the block again.
  code_size_ = 0;
  // Watchpoints and recording must see each RAM access, so either one turns the fast path off.
  ram_fast_size_ = bus_.has_watchpoints() || recording_ ? 0 : Bus::kRamSize;
  bool writable = false;
  vectors_host_ = bus_.memory_at(0, 4 * exc::kCount, writable);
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
  if (recording_) stop_recording();
  pass_ = Pass{};
  last_branch_pc_ = kNoBranch;
  not_a_loop_.fill(NotALoop{});
  restless_.fill(kNoBranch);
  loop_memory_ = LoopMemory{};
  record_branch_ = unrememberable_branch_ = kNoBranch;
  memories_unused_ = 0;
  ++interventions_;
  code_size_ = 0;
  std::uint32_t sp = 0, pc = 0;
  if (bus_.read(0, 4, sp) != Access::Ok || bus_.read(4, 4, pc) != Access::Ok) {
    lockup("bus error reading the reset vector");
    return;
  }
  r_[13] = sp & ~3u;
  // Bit 0 of the entry address is the Thumb bit: 0x101 starts at 0x100 in Thumb state. An even
  // entry leaves thumb_ clear, and the first fetch, forced through fetch_slow by the zero
  // code_size_, faults.
  r_[15] = pc & ~1u;
  thumb_ = pc & 1;
  note_sp();
  attention();
}

// --- run control -------------------------------------------------------------------

void Cpu::skip_time_to(Time t) {
  // Banks the cycles counted so far before the base moves, so the jump to t adds none.
  cycles_base_ = cycles();
  clock_.now = t;
  time_base_ = t;
}

void Cpu::enter_run() {
  if (clock_.now != exit_time_) {
    // Time moved while the core was not running (a test, a board advancing on its own):
    // that is not execution.
    const Time now = clock_.now;
    // Wound back so that only time up to the last exit counts as cycles: with an exit at 100 and a
    // clock now at 150, the count closes at 100 and starts again from 150.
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
  const StopReason reason = breakpoints_.empty() ? run_loop<false>(deadline) : run_loop<true>(deadline);
  // After a stop anything may change before the next run: a debugger's writes, patched
  // code, new breakpoints.
  if (reason != StopReason::Deadline) ++interventions_;
  return reason;
}

// kChecked compiles the breakpoint test in or out, so a run without breakpoints does not pay for
// it on each instruction.
template <bool kChecked>
StopReason Cpu::run_loop(Time deadline) {
  const DecodeTable& table = decode_table();
  // Only the first instruction may pass the breakpoint it resumes from; a loop that comes back to
  // the same address in this run stops there.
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
      // An event may already be due under the new limit; it goes before another instruction.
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
    // Unsigned, so one compare checks both ends of the block: a pc 2 below code_base_ wraps to
    // 0xFFFFFFFE and fails.
    const std::uint32_t off = pc - code_base_;
    if (off < code_size_) {
      if (code_host_ == flash_host_) {
        // Main flash, the image: the threaded loop over its decoded halfwords, which
        // takes the boundaries it meets itself.
        StopReason reason;
        switch (run_flash(*this, reason)) {
          case FlashStop::Left:
            continue;
          case FlashStop::Breakpoint:
            attention();
            exit_time_ = *now;
            resumes_breakpoint_at_ = r_[15];
            return StopReason::Breakpoint;
          case FlashStop::Stopped:
            exit_time_ = *now;
            return reason;
        }
        continue;
      }
      op = host_get(code_host_ + off, 2);
    } else if (!fetch_slow(pc, op)) {
      continue;
    }
    // Advanced before the instruction executes: a branch simply overwrites it, and the load and
    // store paths name the faulting instruction as r_[15] - 2.
    r_[15] = pc + 2;
    const std::uint32_t cycles = table[op](*this, op);
    ++instructions_;
    *now += Time{cycles} * cycle_;
  }
}

// True ends the run with `reason` set; false lets the core execute up to the refreshed limit_.
// After skipping time or taking an exception it starts over, since an event or a clock change may
// then be due. With take_exceptions false, exception entry is tried only for a synchronous one.
bool Cpu::boundary(Time deadline, StopReason& reason, bool take_exceptions) {
  for (;;) {
    if (clock_.cycle != cycle_) {
      // The core clock was switched: count up to here at the old length.
      cycles_base_ = cycles();
      time_base_ = clock_.now;
      cycle_ = clock_.cycle;
    }
    // Events run before the sleep test, so an interrupt raised by one that is due now can wake the
    // core in the same round.
    if (clock_.now >= scheduler_.next_time()) {
      scheduler_.run_due(clock_.now);
    }
    if (stop_) {
      // Used up here, or the next run would stop again at once.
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
      // Tested before the deadline: a wake-up that falls exactly on it still ends the sleep, and
      // the run then returns below before any handler starts.
      if (wake_condition()) {
        sleeping_ = false;
      } else {
        if (clock_.now >= deadline) {
          reason = StopReason::Deadline;
          attention();
          return true;
        }
        // Sleep jumps instead of idling: at time 100, with an event at 300 and a deadline of 250,
        // the clock goes straight to 250. These skipped spans are not counted as cycles.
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

// Executes at most one instruction; a core that stays asleep moves to its next event instead. An
// exception that can be taken is entered first, so the instruction executed is then the handler's.
// One raised by the instruction itself is entered before returning, so a step over an SVC ends at
// its handler with nothing there executed yet.
StopReason Cpu::step(bool mask_interrupts) {
  enter_run();
  // Forgotten, so a later run stops at a breakpoint the step has landed on.
  resumes_breakpoint_at_ = kNoBreakpoint;
  const bool ff = fast_forward_;
  fast_forward_ = false;
  mask_interrupts_ = mask_interrupts;
  deadline_ = clock_.now;
  StopReason reason = StopReason::Deadline;
  // Every return of step goes through here: it puts back the settings changed above and lets a
  // stop raised during the step, such as a BKPT, replace the reason.
  auto finish = [&] {
    ++interventions_;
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
    // Dropped so that finish does not replace Lockup with a pending stop reason.
    stop_ = false;
    reason = StopReason::Lockup;
    return finish();
  }
  if (sleeping_) {
    if (!wake_condition()) {
      // Asleep: a step lets time run to the next event.
      const Time next = scheduler_.next_time();
      // With no event scheduled there is nothing to skip to, and time stays where it is.
      if (next != kNever && clock_.now < next) skip_time_to(next);
      if (clock_.now >= scheduler_.next_time()) scheduler_.run_due(clock_.now);
      return finish();
    }
    sleeping_ = false;
  }
  if (!stop_) {
    if (!mask_interrupts || sync_exception_) try_take_exception();
    // Checked again because exception entry can itself lock the core up.
    if (!locked_up_) execute_one();
    if (sync_exception_ && !locked_up_) try_take_exception();
  }
  return finish();
}

// One turn of run_loop without its limit, its breakpoint test or the threaded flash loop, so a
// breakpoint at the current pc does not hold up a step.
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
  // The fast path does not look at thumb_, so code that clears it must also zero code_size_ to
  // bring the next fetch here.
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
  if (recording_) record_fetch_block(host);
  halfword = host_get(host + (pc - base), 2);
  return true;
}

// Unlike fetch_slow, leaves the cached code block alone. A failure is blamed on the halfword
// before: a bad fetch at 0x1002 faults with pc 0x1000.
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

// Called before the access result is checked, so a watch hit is picked up even when the access
// faults. The access has been made by then; the stop comes after the instruction.
void Cpu::after_checked_access() {
  if (port_.watch_hit) {
    port_.watch_hit = false;
    last_watch_address_ = port_.watch_address;
    stop_ = true;
    stop_reason_ = StopReason::Watchpoint;
  }
  after_device_access();
}

std::uint64_t Cpu::load_slow(std::uint32_t address, unsigned size) { return load_beyond(address, size); }

bool Cpu::store_slow(std::uint32_t address, unsigned size, std::uint32_t value) {
  return store_beyond(address, size, value);
}

std::uint64_t Cpu::load_checked(std::uint32_t address, unsigned size) {
  std::uint32_t value = 0;
  // Subtracting size keeps the whole access inside: a 4-byte load passes up to offset kRamSize -
  // 4. An address below kRamBase wraps to a large offset and fails.
  if (address - Bus::kRamBase <= Bus::kRamSize - size && !bus_.has_watchpoints()) {
    // A pass being recorded reads RAM through here only to note it; like the RAM fast
    // path, a RAM read needs none of the bookkeeping after a device.
    value = host_get(ram_host_ + (address - Bus::kRamBase), size);
  } else {
    const Access a = bus_.core_read(address, size, value);
    after_checked_access();
    if (a != Access::Ok) {
      fault("bus error on a load", r_[15] - 2);
      return kFaulted;
    }
  }
  if (recording_) record_access(address, size, value, false);
  return value;
}

bool Cpu::store_checked(std::uint32_t address, unsigned size, std::uint32_t value) {
  const Access a = bus_.core_write(address, size, value);
  after_checked_access();
  if (a != Access::Ok) {
    fault("bus error on a store", r_[15] - 2);
    return false;
  }
  if (recording_) record_access(address, size, value, true);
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
  // In Handler mode a value such as 0xFFFFFFF9 is an exception return, not an address; in Thread
  // mode the same value is an ordinary branch.
  if (ipsr_ != 0 && (value >> 28) == 0xF) return exception_return(value);
  branch_interworking(value);
  return 0;
}

void Cpu::supervisor_call() {
  // A lower number is more urgent. An SVC cannot wait for its turn, so it becomes a fault unless
  // SVCall can preempt now; sync_exception_ gets it entered even where interrupts are held back.
  if (nvic_.priority(exc::kSvCall) < execution_priority()) {
    nvic_.set_pending(exc::kSvCall);
    sync_exception_ = true;
  } else {
    fault("SVC where SVCall cannot be taken", r_[15]);
  }
}

void Cpu::breakpoint_instruction(std::uint32_t imm, std::uint32_t pc) {
  bkpt_imm_ = imm;
  // Back on the BKPT itself, so a debugger sees its address; resuming executes it again unless the
  // pc is moved.
  r_[15] = pc;
  stop_ = true;
  stop_reason_ = StopReason::Bkpt;
  attention();
}

void Cpu::wait(bool for_event) {
  if (for_event && event_register_) {
    // An event noted earlier is used up, and the core does not sleep.
    event_register_ = false;
    return;
  }
  sleeping_ = true;
  sleep_is_wfe_ = for_event;
  attention();
}

// Not a pure test: it can use up the event register, so a caller that gets true must also end the
// sleep.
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

// False means the register number or operand is not accepted, and nothing has changed.
bool Cpu::msr(std::uint32_t sysm, unsigned n) {
  if (n >= 13) return false;
  const std::uint32_t v = r_[n];
  switch (sysm) {
    case 0: case 1: case 2: case 3:
      set_nzcv(v);
      break;
    // Accepted without effect: software cannot write IPSR or EPSR through MSR.
    case 5: case 6: case 7: break;
    case 8: set_msp(v); break;
    case 9: set_psp(v); break;
    case 16: set_primask(v & 1); break;
    case 20:
      if (ipsr_ == 0) set_control(v);
      break;
    default: return false;
  }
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
    // EPSR reads as zero through MRS, whatever thumb_ holds.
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

// --- debug API ------------------------------------------------------------------------

std::uint32_t Cpu::reg(int n) const { return (n >= 0 && n < 16) ? r_[n] : 0; }

void Cpu::set_reg(int n, std::uint32_t value) {
  if (n < 0 || n > 15) return;
  if (n == 13) value &= ~3u;
  if (n == 15) {
    // Only the address is taken: unlike a branch, 0x101 becomes 0x100 without touching thumb_,
    // which set_xpsr controls.
    value &= ~1u;
    code_size_ = 0;
  }
  r_[n] = value;
  if (n == 13) note_sp();
  ++interventions_;
  attention();
}

void Cpu::set_xpsr(std::uint32_t value) {
  set_nzcv(value);
  thumb_ = (value >> 24) & 1;
  ipsr_ = value & 0x3F;
  // The next fetch must go through fetch_slow, where a cleared Thumb bit is noticed.
  code_size_ = 0;
  ++interventions_;
  attention();
}

// r_[13] holds the stack pointer in use and banked_sp_ the other one, so spsel_ decides which of
// them is MSP and which PSP.
std::uint32_t Cpu::msp() const { return spsel_ ? banked_sp_ : r_[13]; }
std::uint32_t Cpu::psp() const { return spsel_ ? r_[13] : banked_sp_; }

void Cpu::set_msp(std::uint32_t value) {
  (spsel_ ? banked_sp_ : r_[13]) = value & ~3u;
  // note_sp is needed only when the stack pointer in use was the one written.
  if (!spsel_) note_sp();
  ++interventions_;
}

void Cpu::set_psp(std::uint32_t value) {
  (spsel_ ? r_[13] : banked_sp_) = value & ~3u;
  if (spsel_) note_sp();
  ++interventions_;
}

void Cpu::set_primask(std::uint32_t value) {
  primask_ = value & 1;
  ++interventions_;
  attention();
}

void Cpu::set_control(std::uint32_t value) {
  if (ipsr_ != 0) return;  // Handler mode always runs on the main stack
  // Only bit 1, the stack selection, is taken: writing 3 has the same effect as writing 2.
  select_sp(value & 2);
  note_sp();
  ++interventions_;
}

bool Cpu::add_breakpoint(std::uint32_t address) {
  ++interventions_;
  address &= ~1u;
  decoded_stale_ = true;
  // add also returns false for a duplicate, so contains turns that case into success; false is
  // left for an address that would need a page beyond kMaxPages.
  return breakpoints_.add(address) || breakpoints_.contains(address);
}

void Cpu::remove_breakpoint(std::uint32_t address) {
  ++interventions_;
  breakpoints_.remove(address & ~1u);
  decoded_stale_ = true;
}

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
