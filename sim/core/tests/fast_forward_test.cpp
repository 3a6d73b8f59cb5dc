// Fast-forward of side-effect-free loops must not change anything a run can observe:
// the same guest with it on and off, in one run or in slices, ends in the same state.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "harness.h"

namespace sim::test {
namespace {

struct Outcome {
  std::array<std::uint32_t, 16> regs{};
  std::uint32_t xpsr = 0, primask = 0;
  std::vector<std::uint8_t> ram;
  std::uint64_t cycles = 0, instructions = 0, skipped = 0, systicks = 0;
  Time now = 0;
  bool sleeping = false;
  std::vector<Time> tick_times;  // when the guest's tick counter moved, seen by an observer
};

Outcome run_spin(bool fast_forward, Time slice, Time duration) {
  Harness h;
  h.load_binary(SIM_TEST_IMAGES "/spin.bin");
  h.cpu.reset();
  h.cpu.set_fast_forward(fast_forward);
  Outcome o;
  // An observer event every 250 us that samples guest RAM, as a peripheral model would.
  std::uint32_t last_tick = 0;
  EventSlot probe(h.scheduler, "probe", 1, [&](Time when) {
    const std::uint32_t tick = h.get32(kRam);
    if (tick != last_tick) o.tick_times.push_back(when);
    last_tick = tick;
    probe.arm(when + microseconds(250));
  });
  probe.arm(microseconds(250));
  const Time end = h.clock.now + duration;
  while (h.clock.now < end) {
    const StopReason stop = h.cpu.run_until(std::min(end, h.clock.now + slice));
    EXPECT_EQ(stop, StopReason::Deadline);
    if (stop != StopReason::Deadline) break;
  }
  for (int r = 0; r < 16; ++r) o.regs[r] = h.cpu.reg(r);
  o.xpsr = h.cpu.xpsr();
  o.primask = h.cpu.primask();
  o.ram.assign(h.bus.ram().begin(), h.bus.ram().end());
  o.cycles = h.cpu.cycles();
  o.instructions = h.cpu.instructions();
  o.skipped = h.cpu.skipped_instructions();
  o.systicks = h.cpu.exception_entries(exc::kSysTick);
  o.now = h.clock.now;
  o.sleeping = h.cpu.sleeping();
  return o;
}

void expect_same(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.regs, b.regs);
  EXPECT_EQ(a.xpsr, b.xpsr);
  EXPECT_EQ(a.primask, b.primask);
  EXPECT_TRUE(a.ram == b.ram) << "RAM differs";
  EXPECT_EQ(a.cycles, b.cycles);
  EXPECT_EQ(a.instructions, b.instructions);
  EXPECT_EQ(a.systicks, b.systicks);
  EXPECT_EQ(a.now, b.now);
  EXPECT_EQ(a.sleeping, b.sleeping);
  EXPECT_EQ(a.tick_times, b.tick_times);
}

TEST(FastForward, GivesTheSameRunAsStepping) {
  const Time duration = milliseconds(40);
  const Outcome stepped = run_spin(false, duration, duration);
  const Outcome skipped = run_spin(true, duration, duration);
  const Outcome sliced = run_spin(true, microseconds(700), duration);

  std::uint32_t counter;
  std::memcpy(&counter, &stepped.ram[4], 4);
  ASSERT_EQ(counter, 105u) << "the guest went through every waiting pattern";
  EXPECT_EQ(stepped.systicks, 39u) << "the first tick comes 1 ms after the enable";
  EXPECT_EQ(stepped.skipped, 0u);

  expect_same(stepped, skipped);
  expect_same(stepped, sliced);
  // Nearly all of the run is waiting; most of it must have been skipped.
  EXPECT_GT(skipped.skipped, skipped.instructions * 9 / 10);
  EXPECT_GT(sliced.skipped, sliced.instructions * 9 / 10);
}

// A read that moves with time (SysTick's count) must keep its loop from being skipped:
// the loop ends on the first value <= 100, so a skip would leave a different value.
TEST(FastForward, TimeDependentReadIsNeverSkipped) {
  Harness h;
  constexpr std::uint32_t kMain = kFlash + 0x200;
  h.vectors(kMain);
  h.code(kMain, {0x4804,    // ldr r0, [pc, #16]  SYST_CSR
                 0x2105,    // movs r1, #5         enable, core clock
                 0x4A04,    // ldr r2, [pc, #16]  reload
                 0x6042,    // str r2, [r0, #4]
                 0x6001,    // str r1, [r0]
                 0x6881,    // ldr r1, [r0, #8]   loop: CVR
                 0x2964,    // cmp r1, #100
                 0xD8FC,    // bhi loop
                 0xBE01});  // bkpt #1
  h.put32(kMain + 20, 0xE000'E010);
  h.put32(kMain + 24, 100000);
  h.cpu.reset();
  h.cpu.set_fast_forward(true);
  ASSERT_EQ(h.cpu.run_until(seconds(1)), StopReason::Bkpt);
  EXPECT_LE(h.cpu.reg(1), 100u);
  EXPECT_GE(h.cpu.reg(1), 96u) << "left the loop within one pass of reaching 100";
  EXPECT_EQ(h.cpu.skipped_instructions(), 0u);
}

// The registers repeat at every pass, memory does not: no skipping.
TEST(FastForward, LoopThatChangesMemoryIsNotSkipped) {
  std::uint32_t counts[2];
  for (bool ff : {false, true}) {
    Harness h;
    constexpr std::uint32_t kMain = kFlash + 0x200;
    h.vectors(kMain);
    h.code(kMain, {0x4802,    // ldr r0, [pc, #8]
                   0x6801,    // ldr r1, [r0]       loop:
                   0x3101,    // adds r1, #1
                   0x6001,    // str r1, [r0]
                   0x2100,    // movs r1, #0
                   0xE7FA});  // b loop
    h.put32(kMain + 12, kRam + 0x20);
    h.cpu.reset();
    h.cpu.set_fast_forward(ff);
    h.cpu.run_until(h.clock.now + 5000 * h.clock.cycle);
    counts[ff] = h.get32(kRam + 0x20);
    EXPECT_EQ(h.cpu.skipped_instructions(), 0u);
  }
  EXPECT_EQ(counts[0], counts[1]);
  EXPECT_GT(counts[0], 500u);
}

// Runs `code` at kMain for 100,000 cycles, stepping and with fast-forward, and checks
// that both end alike with most of the run skipped: a loop that changed for a while and
// then settled was proven once it settled.
void expect_skipped_once_settled(std::initializer_list<std::uint16_t> code) {
  Outcome runs[2];
  for (bool ff : {false, true}) {
    Harness h;
    constexpr std::uint32_t kMain = kFlash + 0x200;
    h.vectors(kMain);
    h.code(kMain, code);
    h.cpu.reset();
    h.cpu.set_fast_forward(ff);
    h.cpu.run_until(h.clock.now + 100'000 * h.clock.cycle);
    for (int r = 0; r < 16; ++r) runs[ff].regs[r] = h.cpu.reg(r);
    runs[ff].xpsr = h.cpu.xpsr();
    runs[ff].cycles = h.cpu.cycles();
    runs[ff].instructions = h.cpu.instructions();
    runs[ff].skipped = h.cpu.skipped_instructions();
    runs[ff].now = h.clock.now;
  }
  EXPECT_EQ(runs[0].regs, runs[1].regs);
  EXPECT_EQ(runs[0].xpsr, runs[1].xpsr);
  EXPECT_EQ(runs[0].cycles, runs[1].cycles);
  EXPECT_EQ(runs[0].instructions, runs[1].instructions);
  EXPECT_EQ(runs[0].now, runs[1].now);
  EXPECT_GT(runs[1].skipped, runs[1].instructions * 9 / 10);
}

// A loop that changes for a hundred passes and then settles.
TEST(FastForward, LoopThatSettlesLateIsSkippedOnceSettled) {
  expect_skipped_once_settled({0x2064,    // movs r0, #100
                               0x2800,    // cmp r0, #0        loop:
                               0xD000,    // beq skip
                               0x3801,    // subs r0, #1
                               0xE7FB});  // b loop            skip:
}

// A loop whose passes differed into the back-off (a countdown), met again after another
// loop's branch, then settling: it starts in the back-off and is still proven.
TEST(FastForward, LoopThatWasRestlessIsSkippedWhenItSettlesLater) {
  expect_skipped_once_settled({0x2014,    // movs r0, #20
                               0x2800,    // cmp r0, #0       loop:
                               0xD000,    // beq 1f
                               0x3801,    // subs r0, #1
                               0x2A00,    // cmp r2, #0       1:
                               0xD105,    // bne 2f
                               0x2800,    // cmp r0, #0
                               0xD103,    // bne 2f
                               0x2201,    // movs r2, #1      counted down: another loop once
                               0x2305,    // movs r3, #5
                               0x3B01,    // subs r3, #1      3:
                               0xD1FD,    // bne 3b
                               0xE7F3});  // b loop           2:
}

// A polling loop on a RAM flag, then BKPT: `ldr r1, [r0]; cmp r1, #0; beq loop`.
constexpr std::uint32_t kPollMain = kFlash + 0x200;
constexpr std::uint32_t kPollLoop = kPollMain + 2;
constexpr std::uint32_t kPollFlag = kRam + 0x40;

void load_poll(Harness& h) {
  h.vectors(kPollMain);
  h.code(kPollMain, {0x4802,    // ldr r0, [pc, #8]
                     0x6801,    // ldr r1, [r0]       loop:
                     0x2900,    // cmp r1, #0
                     0xD0FC,    // beq loop
                     0xBE02,    // bkpt #2
                     0xBF00});  // nop
  h.put32(kPollMain + 12, kPollFlag);
  h.cpu.reset();
}

struct Stop {
  StopReason reason = StopReason::Deadline;
  Time when = 0;
  std::uint64_t instructions = 0;
  std::uint32_t pc = 0;
  bool operator==(const Stop&) const = default;
};

// What a debugger does while the core stands still, after a deadline stop that can
// fall anywhere in a pass of a proven loop: the next run must see it at once, with
// fast-forward as without (a pass snapshot from before it must not be trusted).
TEST(FastForward, OutsideChangeBetweenRunsEndsThePass) {
  enum class Change { MemoryWrite, Breakpoint };
  for (Change change : {Change::MemoryWrite, Change::Breakpoint}) {
    for (std::uint32_t offset = 0; offset < 8; ++offset) {
      Stop stops[2];
      for (bool ff : {false, true}) {
        Harness h;
        load_poll(h);
        h.cpu.set_fast_forward(ff);
        ASSERT_EQ(h.cpu.run_until(h.clock.now + (20'000 + offset) * h.clock.cycle), StopReason::Deadline);
        if (change == Change::MemoryWrite) {
          ASSERT_EQ(h.bus.write(kPollFlag, 4, 1), Access::Ok);  // the debugger's path
        } else {
          ASSERT_TRUE(h.cpu.add_breakpoint(kPollLoop));
        }
        Stop& s = stops[ff];
        s.reason = h.cpu.run_until(h.clock.now + 100'000 * h.clock.cycle);
        s.when = h.clock.now;
        s.instructions = h.cpu.instructions();
        s.pc = h.cpu.reg(15);
        if (ff) {
          EXPECT_GT(h.cpu.skipped_instructions(), 0u) << "the loop was proven before the change";
        }
      }
      EXPECT_EQ(stops[0].reason, change == Change::MemoryWrite ? StopReason::Bkpt : StopReason::Breakpoint);
      EXPECT_EQ(stops[0], stops[1]) << "change " << static_cast<int>(change) << ", offset " << offset;
    }
  }
}

// A read that is reported (here an unmodelled system register) is not side-effect free:
// every pass reports it, with fast-forward as without.
TEST(FastForward, LoopWhoseReadIsReportedIsNotSkipped) {
  std::uint64_t reports[2], instructions[2];
  for (bool ff : {false, true}) {
    Harness h;
    h.vectors(kPollMain);
    h.code(kPollMain, {0x4802,    // ldr r0, [pc, #8]   VTOR
                       0x6801,    // ldr r1, [r0]       loop:
                       0xE7FD});  // b loop
    h.put32(kPollMain + 12, 0xE000'ED08);
    h.cpu.reset();
    h.cpu.set_fast_forward(ff);
    h.cpu.run_until(h.clock.now + 10'000 * h.clock.cycle);
    reports[ff] = h.diagnostics.count();
    instructions[ff] = h.cpu.instructions();
    EXPECT_EQ(h.cpu.skipped_instructions(), 0u);
  }
  EXPECT_GT(reports[0], 1000u);
  EXPECT_EQ(reports[0], reports[1]);
  EXPECT_EQ(instructions[0], instructions[1]);
}

// The status word a polling loop reads, written by the guest; peeked when `peekable`.
class StatusWord final : public Device {
 public:
  explicit StatusWord(bool peekable) : peekable_(peekable) {}
  std::string_view name() const override { return "status"; }
  void reset() override { value_ = 0; }
  Access read(std::uint32_t, unsigned, std::uint32_t& value) override {
    value = value_;
    return Access::Ok;
  }
  Access write(std::uint32_t, unsigned, std::uint32_t value) override {
    value_ = value;
    return Access::Ok;
  }
  bool peek(std::uint32_t, unsigned, std::uint32_t& value) const override {
    value = value_;
    return peekable_;
  }

 private:
  bool peekable_;
  std::uint32_t value_ = 0;
};

struct IsrPollRun {
  Stop stop;
  std::array<std::uint32_t, 16> regs{};
  std::vector<std::uint8_t> ram;
  std::uint64_t cycles = 0, skipped = 0, interrupts = 0;
  bool operator==(const IsrPollRun& o) const {
    return stop == o.stop && regs == o.regs && ram == o.ram && cycles == o.cycles && interrupts == o.interrupts;
  }
};

// With `pause` set, the run stops then and the debugger writes 1 to `poke` before it goes on.
IsrPollRun run_isr_poll(bool fast_forward, std::uint32_t how, std::uint32_t release_at, bool peekable,
                        Time pause = 0, std::uint32_t poke = 0) {
  Harness h;
  StatusWord status(peekable);
  h.bus.map_device(0x4000'0000, 0x400, status);
  h.load_binary(SIM_TEST_IMAGES "/isr_poll.bin");
  h.put32(kRam + 8, release_at);
  h.put32(kRam + 12, how);
  h.cpu.reset();
  h.cpu.set_fast_forward(fast_forward);
  IsrPollRun r;
  const Time end = h.clock.now + milliseconds(20);
  if (pause != 0) {
    EXPECT_EQ(h.cpu.run_until(h.clock.now + pause), StopReason::Deadline);
    EXPECT_EQ(h.bus.write(poke, 4, 1), Access::Ok);
  }
  r.stop.reason = h.cpu.run_until(end);
  r.stop.when = h.clock.now;
  r.stop.instructions = h.cpu.instructions();
  r.stop.pc = h.cpu.reg(15);
  for (int i = 0; i < 16; ++i) r.regs[i] = h.cpu.reg(i);
  r.ram.assign(h.bus.ram().begin(), h.bus.ram().end());
  r.cycles = h.cpu.cycles();
  r.skipped = h.cpu.skipped_instructions();
  r.interrupts = h.cpu.exception_entries(exc::kSysTick);
  return r;
}

// A proven loop is remembered across an interrupt that changed nothing it reads: back at
// its branch the core skips at once instead of proving the loop again with one more
// pass. Beside it the same run with a device read that cannot be peeked, which the core
// cannot remember: that one pays the proving pass after every interrupt.
TEST(FastForward, LoopIsRememberedAcrossAnInterruptThatChangesNothingItReads) {
  const IsrPollRun stepped = run_isr_poll(false, 0, 0, true);
  const IsrPollRun remembered = run_isr_poll(true, 0, 0, true);
  const IsrPollRun proven_again = run_isr_poll(true, 0, 0, false);
  EXPECT_EQ(stepped, remembered);
  EXPECT_EQ(stepped, proven_again);
  EXPECT_GT(stepped.interrupts, 300u);
  EXPECT_GT(remembered.skipped, remembered.stop.instructions * 9 / 10);
  constexpr std::uint64_t kPass = 5;  // instructions of the polling loop
  const std::uint64_t executed = remembered.stop.instructions - remembered.skipped;
  const std::uint64_t executed_proving = proven_again.stop.instructions - proven_again.skipped;
  EXPECT_GE(executed_proving, executed + remembered.interrupts * (kPass - 1));
}

// An interrupt that changes what the loop reads (RAM, a device register, a register the
// loop keeps) ends the remembered pass wherever in the pass it came: the loop leaves at
// the same instruction and time as without fast-forward.
TEST(FastForward, InterruptThatChangesWhatTheLoopReadsEndsTheSkip) {
  for (std::uint32_t how : {1u, 2u, 3u}) {
    for (std::uint32_t release_at = 3; release_at < 40; release_at += 3) {
      const IsrPollRun stepped = run_isr_poll(false, how, release_at, true);
      const IsrPollRun skipped = run_isr_poll(true, how, release_at, true);
      ASSERT_EQ(stepped.stop.reason, StopReason::Bkpt) << "how " << how << ", run " << release_at;
      EXPECT_EQ(stepped, skipped) << "how " << how << ", run " << release_at;
      EXPECT_GT(skipped.skipped, 0u);
    }
  }
}

// An interrupt that points the loop at another word (through the register it addresses
// with) leaves it polling a word that the remembered pass never read: that word changing
// later must end the loop, wherever in a pass the change comes.
TEST(FastForward, LoopMovedOntoAnotherWordSeesThatWordChange) {
  constexpr std::uint32_t kSecondFlag = kRam + 0x10;
  for (std::uint32_t offset = 0; offset < 10; ++offset) {
    const Time pause = microseconds(500) + offset * kCycle8MHz;
    const IsrPollRun stepped = run_isr_poll(false, 4, 3, true, pause, kSecondFlag);
    const IsrPollRun skipped = run_isr_poll(true, 4, 3, true, pause, kSecondFlag);
    ASSERT_EQ(stepped.stop.reason, StopReason::Bkpt) << "offset " << offset;
    EXPECT_EQ(stepped, skipped) << "offset " << offset;
    EXPECT_GT(skipped.skipped, 0u);
  }
}

// A remembered pass that polls one byte checks that byte alone: a write to another byte of
// its word leaves the loop polling, a write to the byte ends it, wherever in a pass it comes.
TEST(FastForward, RememberedByteIsCheckedApartFromItsWord) {
  constexpr std::uint32_t kMain = kFlash + 0x200;
  constexpr std::uint32_t kWord = kRam + 0x40;
  for (std::uint32_t polled = 0; polled < 4; ++polled) {
    for (const std::uint32_t written : {polled, polled ^ 1u}) {
      for (std::uint32_t offset = 0; offset < 6; ++offset) {
        Stop stops[2];
        for (bool ff : {false, true}) {
          Harness h;
          h.vectors(kMain);
          h.vector(exc::kSysTick, kMain + 20);  // an interrupt that changes nothing polled
          h.code(kMain, {0x4A05,                                             // ldr r2, =SYST_CSR
                         0x4B06,                                             // ldr r3, =399
                         0x6053,                                             // str r3, [r2, #4]
                         0x2307,                                             // movs r3, #7
                         0x6013,                                             // str r3, [r2]
                         0x4805,                                             // ldr r0, =word
                         static_cast<std::uint16_t>(0x7801 | polled << 6),  // ldrb r1, [r0, #polled]
                         0x2900,                                             // cmp r1, #0
                         0xD0FC,                                             // beq to the ldrb
                         0xBE01,                                             // bkpt #1
                         0x4770,                                             // bx lr (the handler)
                         0xBF00});
          h.put32(kMain + 24, 0xE000'E010);
          h.put32(kMain + 28, 399);
          h.put32(kMain + 32, kWord);
          h.cpu.reset();
          h.cpu.set_fast_forward(ff);
          // Between two ticks, at each cycle of a pass.
          const Time pause = milliseconds(2) + microseconds(20) + offset * h.clock.cycle;
          ASSERT_EQ(h.cpu.run_until(h.clock.now + pause), StopReason::Deadline);
          ASSERT_EQ(h.bus.write(kWord + written, 1, 1), Access::Ok);
          Stop& s = stops[ff];
          s.reason = h.cpu.run_until(h.clock.now + milliseconds(1));
          s.when = h.clock.now;
          s.instructions = h.cpu.instructions();
          s.pc = h.cpu.reg(15);
          if (ff) {
            EXPECT_GT(h.cpu.skipped_instructions(), h.cpu.instructions() / 2);
          }
        }
        EXPECT_EQ(stops[0].reason, written == polled ? StopReason::Bkpt : StopReason::Deadline);
        EXPECT_EQ(stops[0], stops[1]) << "byte " << polled << ", written " << written << ", offset " << offset;
      }
    }
  }
}

// A loop whose pass goes through backward branches that close no loop (a helper's exits
// jumping back to its shared return) is still proven: those branches are passed over
// once their snapshots went unused, whole or in slices, and the run is the same.
TEST(FastForward, LoopThroughBranchesThatCloseNoLoopIsSkipped) {
  struct Run {
    StopReason stop;
    std::array<std::uint32_t, 16> regs{};
    std::uint64_t instructions = 0, skipped = 0, cycles = 0;
    Time now = 0;
  };
  auto run = [](bool fast_forward, Time slice) {
    Harness h;
    h.load_binary(SIM_TEST_IMAGES "/call_poll.bin");
    h.cpu.reset();
    h.cpu.set_fast_forward(fast_forward);
    Run r{};
    const Time end = h.clock.now + milliseconds(20);
    do {
      r.stop = h.cpu.run_until(std::min(end, h.clock.now + slice));
    } while (r.stop == StopReason::Deadline && h.clock.now < end);
    for (int i = 0; i < 16; ++i) r.regs[i] = h.cpu.reg(i);
    r.instructions = h.cpu.instructions();
    r.skipped = h.cpu.skipped_instructions();
    r.cycles = h.cpu.cycles();
    r.now = h.clock.now;
    return r;
  };
  const Run stepped = run(false, milliseconds(20));
  ASSERT_EQ(stepped.stop, StopReason::Bkpt);
  EXPECT_EQ(stepped.skipped, 0u);
  for (const Time slice : {milliseconds(20), microseconds(37)}) {
    const Run skipped = run(true, slice);
    EXPECT_EQ(skipped.stop, stepped.stop);
    EXPECT_EQ(skipped.regs, stepped.regs);
    EXPECT_EQ(skipped.instructions, stepped.instructions);
    EXPECT_EQ(skipped.cycles, stepped.cycles);
    EXPECT_EQ(skipped.now, stepped.now);
    EXPECT_GT(skipped.skipped, skipped.instructions * 2 / 3) << "slice " << slice;
  }
}

}  // namespace
}  // namespace sim::test
