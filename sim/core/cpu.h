#pragma once
// The Cortex-M0 core of the board: the ARMv6-M instruction set with its cycle counts,
// the exception model, and the core-side devices on the private peripheral bus
// (NVIC, SCB, SysTick), which it maps on the bus itself.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "base/scheduler.h"
#include "bus/bus.h"
#include "core/breakpoint_set.h"
#include "core/nvic.h"
#include "core/systick.h"

namespace sim {

enum class StopReason : std::uint8_t { Deadline, Bkpt, Breakpoint, Watchpoint, Lockup, ResetRequested };

class Scs;
struct Decoded;

class Cpu {
 public:
  using WatchKind = sim::WatchKind;

  Cpu(Bus& bus, Clock& clock, Scheduler& scheduler, Diagnostics& diagnostics);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // Core reset: SP and PC from the vector table at 0, NVIC, SCB and SysTick to their
  // reset state. Counters and virtual time go on.
  void reset();

  // Executes until `clock.now >= deadline` or a stop. Scheduled events run at the
  // first instruction boundary at or after their time.
  StopReason run_until(Time deadline);
  // One instruction (or one exception entry when not masked). Never fast-forwards.
  StopReason step(bool mask_interrupts = true);

  // The core clock changed (RCC): SysTick counts up to `now` at the old rate.
  void on_sysclk_change(Time now);
  // Skip side-effect-free polling loops; the results are the same as without.
  void set_fast_forward(bool on) { fast_forward_ = on; }
  bool fast_forward() const { return fast_forward_; }

  // Registers: 0..12, 13 = current SP, 14 = LR, 15 = PC.
  std::uint32_t reg(int n) const;
  void set_reg(int n, std::uint32_t value);
  std::uint32_t xpsr() const { return nzcv() | (std::uint32_t{thumb_} << 24) | ipsr_; }
  void set_xpsr(std::uint32_t value);
  std::uint32_t msp() const;
  void set_msp(std::uint32_t value);
  std::uint32_t psp() const;
  void set_psp(std::uint32_t value);
  std::uint32_t primask() const { return primask_; }
  void set_primask(std::uint32_t value);
  std::uint32_t control() const { return spsel_ ? 2u : 0u; }
  void set_control(std::uint32_t value);

  // False when the set is full (see BreakpointSet::kMaxPages).
  bool add_breakpoint(std::uint32_t address);
  void remove_breakpoint(std::uint32_t address);
  void add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  void remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  std::uint32_t last_watch_address() const { return last_watch_address_; }
  // The last stop was at a breakpoint on the current PC (a watchpoint stop is not).
  bool stopped_at_breakpoint() const { return resumes_breakpoint_at_ == r_[15]; }

  bool locked_up() const { return locked_up_; }
  bool sleeping() const { return sleeping_; }
  std::uint32_t bkpt_imm() const { return bkpt_imm_; }

  std::uint64_t instructions() const { return instructions_; }
  std::uint64_t cycles() const { return cycles_base_ + (clock_.now - time_base_) / cycle_; }
  // Of instructions(), those accounted for by fast-forward rather than executed.
  std::uint64_t skipped_instructions() const { return skipped_instructions_; }
  std::uint64_t exception_entries(int exception_number) const;
  std::uint32_t min_sp() const { return min_sp_; }
  std::uint32_t current_exception() const { return ipsr_; }
  // When the exception now active was taken (its latest entry); 0 in Thread mode.
  Time exception_entry_time() const { return entry_times_[ipsr_]; }
  // With fast-forward on: the backward branch the core took last, and when it first took
  // it in the run of passes since, i.e. where the loop it sits in began.
  std::uint32_t loop_branch_pc() const { return last_branch_pc_; }
  Time loop_since() const { return loop_since_; }

  Nvic& nvic() { return nvic_; }
  SysTick& systick() { return systick_; }

  // Cycles charged for taking an exception (stacking and vector fetch) and for
  // returning from one, on top of the returning instruction.
  static constexpr std::uint32_t kEntryCycles = 16;
  static constexpr std::uint32_t kReturnCycles = 10;
  static constexpr std::uint32_t kTailChainCycles = 6;

 private:
  friend struct Exec;
  friend class Nvic;
  friend class Scs;

  static constexpr std::uint32_t kScrSleepOnExit = 1u << 1;
  static constexpr std::uint32_t kScrSleepDeep = 1u << 2;
  static constexpr std::uint32_t kScrSevOnPend = 1u << 4;

  template <bool kChecked>
  StopReason run_loop(Time deadline);
  // At an instruction boundary: due events, stops, exceptions. Returns true to stop.
  bool boundary(Time deadline, StopReason& reason, bool take_exceptions);
  void refresh_limit(Time deadline);
  void attention() { limit_ = 0; }
  void skip_time_to(Time t);  // time passes without the core executing
  void enter_run();           // take over time moved from outside, the current clock

  // Execution.
  void execute_one();
  bool fetch16(std::uint32_t address, std::uint32_t& halfword);
  bool fetch_slow(std::uint32_t pc, std::uint32_t& halfword);
  void on_bus_change();

  // Data accesses: false after raising the fault.
  inline bool load(std::uint32_t address, unsigned size, std::uint32_t& value);
  inline bool store(std::uint32_t address, unsigned size, std::uint32_t value);
  // The value, or kFaulted when the access raised a fault.
  static constexpr std::uint64_t kFaulted = std::uint64_t{1} << 32;
  // Beyond RAM and flash: a device straight through the bus's window table, or the
  // bus's checked access (watchpoints, a pass being recorded, memory, holes).
  [[gnu::noinline]] std::uint64_t load_slow(std::uint32_t address, unsigned size);
  [[gnu::noinline]] bool store_slow(std::uint32_t address, unsigned size, std::uint32_t value);
  // What load_slow and store_slow do, inline where the threaded loop calls them.
  inline std::uint64_t load_beyond(std::uint32_t address, unsigned size);
  inline bool store_beyond(std::uint32_t address, unsigned size, std::uint32_t value);
  [[gnu::cold, gnu::noinline]] std::uint64_t load_checked(std::uint32_t address, unsigned size);
  [[gnu::cold, gnu::noinline]] bool store_checked(std::uint32_t address, unsigned size, std::uint32_t value);
  [[gnu::cold, gnu::noinline]] bool misaligned(std::uint32_t address);
  inline void after_device_access();
  void after_checked_access();

  // Instruction helpers with more than a line of architecture behind them.
  void undefined_instruction(std::uint32_t op, std::uint32_t pc);
  std::uint32_t bx_write_pc(std::uint32_t value);  // extra cycles of an exception return
  void branch_interworking(std::uint32_t target);
  void supervisor_call();
  void breakpoint_instruction(std::uint32_t imm, std::uint32_t pc);
  void wait(bool for_event);
  bool msr(std::uint32_t sysm, unsigned n);
  bool mrs(std::uint32_t sysm, unsigned d);
  bool wake_condition();

  // Exceptions.
  int execution_priority() const;
  // The most urgent pending exception that may preempt, entered; false when none (most
  // boundaries have nothing pending, which is told inline).
  bool try_take_exception() { return nvic_.pending_enabled() && take_exception(); }
  bool take_exception();
  // Inline: take_exception is its one caller.
  inline void enter_exception(int exception, std::uint32_t return_address);
  std::uint32_t exception_return(std::uint32_t exc_return);
  [[gnu::cold, gnu::noinline]] std::uint32_t invalid_exception_return(std::uint32_t exc_return, std::uint32_t pc);
  [[gnu::cold, gnu::noinline]] std::uint32_t inconsistent_exception_return(bool to_thread, int returning,
                                                                          std::uint32_t pc);
  [[gnu::cold, gnu::noinline]] bool unstack_slow(std::uint32_t sp, std::uint32_t (&frame)[8]);
  bool stack_frame(std::uint32_t& sp);
  [[gnu::cold, gnu::noinline]] bool stack_frame_slow(std::uint32_t sp, std::uint32_t stacked_xpsr);
  bool vector_to(int exception);
  void fault(const char* why, std::uint32_t pc);  // synchronous HardFault at `pc`
  void lockup(const char* why);
  void select_sp(bool process);
  void note_sp();

  // Fast-forward of side-effect-free loops; called at a taken backward branch with
  // the branch's own cycle cost.
  void note_backward_branch(std::uint32_t branch_pc, std::uint32_t cycles) {
    if (pass_.branch_pc == branch_pc) {
      if (pass_.misses >= kPassMissesBeforeBackoff) {
        // A loop whose state keeps changing: look again only every few passes, a
        // snapshot at one pass and the comparison at the next.
        note_loop_start(branch_pc);
        const std::uint32_t phase = ++pass_.misses % kPassBackoff;
        if (phase > 1) return;
        if (phase == 0) {
          take_snapshot_here(branch_pc, cycles);
          return;
        }
      }
    }
    backward_branch(branch_pc, cycles);
  }
  // What note_backward_branch does without looking at the state: a branch marked as
  // closing no loop, or a pass of a loop in its back-off between comparisons, passed over
  // (false, with nothing changed, where it would look). `now` gives the time at the branch,
  // asked for only when a loop starts, so that the threaded loop need not bring the Cpu up
  // to date first.
  template <class Now>
  bool pass_over(std::uint32_t branch_pc, Now now) {
    if (pass_.branch_pc == branch_pc) {
      if (pass_.misses < kPassMissesBeforeBackoff || (pass_.misses + 1) % kPassBackoff <= 1) return false;
      ++pass_.misses;
    } else {
      NotALoop& n = not_a_loop_[not_a_loop_slot(branch_pc)];
      if (n.branch_pc != branch_pc || !n.skips_left || recording_) return false;
      --n.skips_left;
    }
    if (branch_pc != last_branch_pc_) {
      last_branch_pc_ = branch_pc;
      loop_since_ = now();
    }
    return true;
  }
  // Out of the threaded loop: passes over a branch that closes no loop (note_not_a_loop),
  // and compares the pass otherwise.
  void backward_branch(std::uint32_t branch_pc, std::uint32_t cycles);
  [[gnu::noinline]] void compare_pass(std::uint32_t branch_pc, std::uint32_t cycles);
  void recalled(std::uint32_t branch_pc, Time end_time);  // loop_memory_ held: skip its passes
  // loop_since(): a taken backward branch other than the last one starts a loop.
  void note_loop_start(std::uint32_t branch_pc) {
    if (branch_pc == last_branch_pc_) return;
    last_branch_pc_ = branch_pc;
    loop_since_ = clock_.now;
  }
  void take_snapshot(std::uint32_t branch_pc, std::uint32_t cycles, std::uint64_t now_epoch, std::uint32_t flags);
  [[gnu::noinline]] void take_snapshot_here(std::uint32_t branch_pc, std::uint32_t cycles);  // in one call
  // The snapshot's state is the current one: only its time, count and epoch move on.
  void keep_snapshot(std::uint32_t cycles, std::uint64_t now_epoch);
  std::uint32_t pass_flags() const;
  // What a pass must find unchanged beyond the registers, as one number: the sum of
  // counters that only grow, each kept by the source of its events (memory and devices
  // through the bus and the fast stores, scheduled events, exception entries and
  // returns, diagnostics, the core's own interventions, time passed without executing).
  // Equal sums mean that none of them moved.
  std::uint64_t epoch() const;
  // RAM changed by the core's fast paths.
  void memory_changed() { ++port_.changes; }
  void skip_passes(Time end_time, Time pass_time, std::uint64_t pass_instructions);
  // Loop memory (see LoopMemory): what the checked data accesses report while a pass is
  // recorded, and the check that the remembered pass still holds.
  void record_access(std::uint32_t address, unsigned size, std::uint32_t value, bool write);
  void record_fetch_block(const std::uint8_t* host);
  void start_recording();
  void stop_recording();
  void give_up_recording(bool for_the_loop);
  bool recall_loop(std::uint32_t flags) const;  // of loop_memory_, at its branch
  bool memory_holds() const;  // what recall_loop checks beyond the state
  void remember_loop(std::uint32_t branch_pc, Time pass_time, std::uint64_t pass_instructions);
  static constexpr std::uint32_t kPassMissesBeforeBackoff = 8;
  static constexpr std::uint32_t kPassBackoff = 16;
  // The snapshot at the previous branch was never compared, and the code it was taken in
  // is over (the same context went on elsewhere, or its handler returned): that branch
  // closes no loop as far as we know, and the next few times it is passed over.
  void note_not_a_loop();
  void forget_not_a_loop(std::uint32_t branch_pc);
  // The loop at the branch was skipped: its pass is the same again.
  void settled(std::uint32_t branch_pc);
  // ... skipped on its own proof rather than recalled: a pass of it is worth recording.
  void proven(std::uint32_t branch_pc);
  static unsigned not_a_loop_slot(std::uint32_t branch_pc) { return (branch_pc * 0x9E37'79B1u) >> 27; }
  static constexpr unsigned kNotALoopSlots = 32;
  static constexpr std::uint8_t kNotALoopMaxSkips = 64;

  Bus& bus_;
  CorePort& port_;  // bus_.core_port()
  Clock& clock_;
  Scheduler& scheduler_;
  Diagnostics& diagnostics_;
  Nvic nvic_;
  SysTick systick_;
  std::unique_ptr<Scs> scs_;

  // Architectural state. r_[13] is the SP in use; the other one is banked.
  std::array<std::uint32_t, 16> r_{};
  std::uint32_t banked_sp_ = 0;
  // N and Z live in one value set from a result, zero-extended (a plain store of the
  // host register): Z is that its low word is zero, N that anything from bit 31 up is
  // set (1 << 32 gives both). C and V are 0 or 1.
  std::uint64_t nz_ = 1;
  std::uint8_t c_ = 0, v_ = 0;
  std::uint32_t flag_n() const { return (nz_ >> 31) != 0; }
  std::uint32_t flag_z() const { return static_cast<std::uint32_t>(nz_) == 0; }
  void set_nz(std::uint32_t result) { nz_ = result; }
  void set_nzcv(std::uint32_t bits) {  // from bits 31..28
    // nz_ for (N, Z) = (0, 0), (0, 1), (1, 0), (1, 1).
    static constexpr std::uint64_t kNz[4] = {1, 0, 0x8000'0000u, std::uint64_t{1} << 32};
    nz_ = kNz[bits >> 30];
    c_ = (bits >> 29) & 1;
    v_ = (bits >> 28) & 1;
  }
  std::uint32_t nzcv() const { return (flag_n() << 31) | (flag_z() << 30) | (c_ << 29) | (v_ << 28); }
  std::uint32_t ipsr_ = 0;
  bool thumb_ = true;
  bool spsel_ = false;
  std::uint32_t primask_ = 0;
  bool event_register_ = false;
  bool sleeping_ = false;
  bool sleep_is_wfe_ = false;
  bool locked_up_ = false;
  bool mask_interrupts_ = false;
  std::uint32_t scr_ = 0;
  bool sync_exception_ = false;  // a fault or SVC raised by the last instruction

  // Main flash decoded for the threaded loop (exec.cpp), decoded again when the flash
  // image (Bus::flash() since) or the set of breakpoints changed.
  std::unique_ptr<Decoded[]> decoded_;
  std::uint64_t decoded_flash_writes_ = 0;
  bool decoded_stale_ = true;

  // Fetch window: the block the PC was last found in.
  const std::uint8_t* code_host_ = nullptr;
  std::uint32_t code_base_ = 0;
  std::uint32_t code_size_ = 0;
  // RAM fast path; 0 while watchpoints exist or a pass is recorded, so that every RAM
  // access (register lists included) takes the checked load_slow/store_slow.
  std::uint8_t* ram_host_ = nullptr;
  std::uint32_t ram_fast_size_ = 0;
  const std::uint8_t* flash_host_ = nullptr;
  // The vector table at 0 through the boot alias; nullptr when the alias has no memory.
  const std::uint8_t* vectors_host_ = nullptr;

  // Run control.
  Time limit_ = 0;  // next instant the loop must look up from executing
  Time deadline_ = 0;
  bool stop_ = false;
  StopReason stop_reason_ = StopReason::Deadline;
  BreakpointSet breakpoints_;
  static constexpr std::uint32_t kNoBreakpoint = 0xFFFF'FFFF;
  std::uint32_t resumes_breakpoint_at_ = kNoBreakpoint;  // PC of the last breakpoint stop
  std::uint32_t bkpt_imm_ = 0;
  std::uint32_t last_watch_address_ = 0;
  bool reset_requested_ = false;

  // Counters.
  std::uint64_t instructions_ = 0;
  // Cycles are counted through time: every executed cycle moves `clock.now` by `cycle_`,
  // and whatever moves time otherwise (sleep, lockup, someone outside) rebases.
  std::uint64_t cycles_base_ = 0;
  Time time_base_ = 0;
  Time cycle_ = kCycle8MHz;  // clock.cycle as of the last instruction boundary
  Time exit_time_ = 0;       // clock.now when the core last stopped running
  std::uint64_t skipped_instructions_ = 0;
  std::array<std::uint64_t, exc::kCount> entries_{};
  std::array<Time, exc::kCount> entry_times_{};
  Time loop_since_ = 0;
  std::uint32_t min_sp_ = 0xFFFF'FFFF;

  // Fast-forward tracking: the state at the previous pass over a backward branch.
  bool fast_forward_ = false;
  // Grows when the run was stopped or its state written from outside (a stop, a
  // debugger's setter, a breakpoint or watchpoint set, a reset): what a pass that
  // straddles it may not have seen.
  std::uint64_t interventions_ = 0;
  struct Pass {
    std::uint32_t branch_pc = 0xFFFF'FFFF;
    std::array<std::uint32_t, 16> r{};
    std::uint32_t flags = 0;
    std::uint32_t banked_sp = 0;
    Time cycle = 0;
    std::uint64_t epoch = 0;
    std::uint64_t instructions = 0;
    Time time = 0;
    std::uint32_t misses = 0;  // passes in a row over this branch that differed
    bool repeated = true;      // this branch was met again after its first snapshot
    bool recallable = false;   // taken in the state of loop_memory_, at its branch
    // Taken in a loop that repeats, of passes of so many instructions (0: not known to).
    std::uint64_t proven_instructions = 0;
  } pass_;
  std::uint32_t last_branch_pc_ = 0xFFFF'FFFF;  // of the last note_backward_branch
  // Branches whose snapshots went unused: how many sightings to pass over, and how many
  // the next waste will earn (doubling up to kNotALoopMaxSkips; a repeat forgets it).
  struct NotALoop {
    std::uint32_t branch_pc = 0xFFFF'FFFF;
    std::uint8_t skips_left = 0;
    std::uint8_t skips = 0;
  };
  std::array<NotALoop, kNotALoopSlots> not_a_loop_{};
  // Branches of loops whose passes went on differing into the back-off (by the same slots):
  // met again after another branch, their comparisons start in the back-off.
  std::array<std::uint32_t, kNotALoopSlots> restless_{};

  // A proven loop remembered past what ends its pass: an interrupt, an event. Its state
  // at the branch, its pass, and every location and device register the pass read or
  // wrote, with the value. Back at the branch in the same state, with every location
  // holding its value and every device read peeking the same (Device::peek), the next
  // pass is the proven one again, whatever ran in between. Recorded on a pass after the
  // loop was proven, with the RAM fast path off so that each access is seen.
  struct LoopAccess {
    const std::uint8_t* host;  // memory; nullptr for a device register
    Device* device;
    std::uint32_t offset;  // within the device; for memory, within the aligned word
    std::uint32_t value;
    unsigned size;
  };
  static constexpr unsigned kMaxLoopAccesses = 8;
  // Checked at a recall: a memory location as the bytes it covers in their aligned word,
  // and a device register as what it peeks.
  struct WordCheck {
    const std::uint8_t* word;
    std::uint32_t mask;
    std::uint32_t value;  // of the word, masked
  };
  struct DeviceCheck {
    Device* device;
    std::uint32_t offset;
    std::uint32_t value;
    unsigned size;
  };
  struct LoopMemory {
    std::uint32_t branch_pc = 0xFFFF'FFFF;
    std::array<std::uint32_t, 16> r{};
    std::uint32_t flags = 0;
    std::uint32_t banked_sp = 0;
    Time cycle = 0;
    Time pass_time = 0;
    std::uint64_t pass_instructions = 0;
    std::uint64_t interventions = 0;
    std::uint64_t rom_writes = 0;
    std::array<WordCheck, kMaxLoopAccesses> words{};
    std::array<DeviceCheck, kMaxLoopAccesses> devices{};
    unsigned word_count = 0;
    unsigned device_count = 0;
    std::uint64_t recalls = 0;  // times it held since it was recorded
    unsigned failures = 0;      // times in a row it did not
  } loop_memory_;
  unsigned memories_unused_ = 0;  // memories of the same loop in a row never recalled
  unsigned record_chances_ = 0;
  static constexpr std::uint32_t kNoBranch = 0xFFFF'FFFF;
  std::uint32_t record_branch_ = kNoBranch;          // proven lately: record a pass of it
  std::uint32_t unrememberable_branch_ = kNoBranch;  // its recording could never succeed
  std::array<std::uint32_t, 16> unrememberable_r_{};  // with these r0-r3
  bool recording_ = false;
  bool record_complete_ = false;
  std::array<LoopAccess, kMaxLoopAccesses> recorded_{};
  unsigned recorded_count_ = 0;
};

}  // namespace sim
