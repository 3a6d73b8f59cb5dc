// Simulated instructions per wall second: this core and unicorn's Cortex-M0 model on the
// same two compute loops, in one run: one with loads and stores, one with loads only.
#include <benchmark/benchmark.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <vector>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "base/scheduler.h"
#include "bus/bus.h"
#include "core/cpu.h"

namespace {

constexpr std::uint32_t kFlash = sim::Bus::kFlashBase;
constexpr std::uint32_t kRam = sim::Bus::kRamBase;
constexpr std::uint32_t kCode = kFlash + 0x100;
constexpr std::uint32_t kBuffer = kRam + 0x100;
constexpr std::uint32_t kBufferBytes = 64 * 4 + 4;

// Two checksums over a 64-word RAM buffer, r5 passes each (r5 = 0: 2^32 passes, for a
// run bounded by time). Both inner loops are 11 instructions: the first stores into the
// buffer as it goes, the second only reads it.
const std::vector<std::uint16_t> kLoops = {
    0x4808,  // ldr r0, [pc, #32]   buffer        stores:
    0x2100,  // movs r1, #0
    0x2740,  // movs r7, #64                      outer:
    0x4606,  // mov r6, r0
    0x6832,  // ldr r2, [r6]                      loop:
    0x1852,  // adds r2, r2, r1
    0x4051,  // eors r1, r2
    0x00CB,  // lsls r3, r1, #3
    0x6032,  // str r2, [r6]
    0x7133,  // strb r3, [r6, #4]
    0x88B4,  // ldrh r4, [r6, #4]
    0x1909,  // adds r1, r1, r4
    0x3604,  // adds r6, #4
    0x3F01,  // subs r7, #1
    0xD1F4,  // bne loop
    0x3D01,  // subs r5, #1
    0xD1F0,  // bne outer
    0xE7FE,  // b .                              (kStoresDone)
    0x0100, 0x2000,  // .word buffer
    0x4808,  // ldr r0, [pc, #32]   buffer        loads only (kNoStores):
    0x2100,  // movs r1, #0
    0x2740,  // movs r7, #64                      outer:
    0x4606,  // mov r6, r0
    0x6832,  // ldr r2, [r6]                      loop:
    0x1889,  // adds r1, r1, r2
    0x404B,  // eors r3, r1
    0x00DC,  // lsls r4, r3, #3
    0x09DA,  // lsrs r2, r3, #7
    0x4314,  // orrs r4, r2
    0x8872,  // ldrh r2, [r6, #2]
    0x1909,  // adds r1, r1, r4
    0x3604,  // adds r6, #4
    0x3F01,  // subs r7, #1
    0xD1F4,  // bne loop
    0x3D01,  // subs r5, #1
    0xD1F0,  // bne outer
    0xE7FE,  // b .                              (kNoStoresDone)
    0x0100, 0x2000,  // .word buffer
};
constexpr std::uint32_t kStores = kCode;
constexpr std::uint32_t kStoresDone = kCode + 0x22;
constexpr std::uint32_t kNoStores = kCode + 0x28;
constexpr std::uint32_t kNoStoresDone = kCode + 0x4A;
// Instructions of one call into a loop for r5 passes, up to its `b .`.
constexpr std::uint64_t instructions_for(std::uint64_t passes) { return 2 + passes * (4 + 64 * 11); }

void place(std::uint8_t* flash) { std::memcpy(flash + (kCode - kFlash), kLoops.data(), kLoops.size() * 2); }

// Buffer contents that keep both checksums moving.
std::vector<std::uint8_t> buffer_pattern() {
  std::vector<std::uint8_t> bytes(kBufferBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return bytes;
}

// A core with both loops in flash, reset to the one at `entry`.
struct CoreRig {
  sim::Clock clock;
  sim::Scheduler scheduler;
  sim::Diagnostics diagnostics;
  sim::Bus bus{clock, diagnostics};
  sim::Cpu cpu{bus, clock, scheduler, diagnostics};
  explicit CoreRig(std::uint32_t entry) {
    const std::uint32_t sp = kRam + sim::Bus::kRamSize, reset = entry | 1;
    std::memcpy(bus.flash().data(), &sp, 4);
    std::memcpy(bus.flash().data() + 4, &reset, 4);
    place(bus.flash().data());
    const auto pattern = buffer_pattern();
    std::memcpy(bus.ram().data() + (kBuffer - kRam), pattern.data(), pattern.size());
    cpu.reset();
  }
};

void run_core(benchmark::State& state, std::uint32_t entry, bool fast_forward, std::int64_t breakpoints,
              std::uint64_t cycles_per_iteration) {
  CoreRig rig(entry);
  sim::Cpu& cpu = rig.cpu;
  cpu.set_fast_forward(fast_forward);
  for (std::int64_t i = 0; i < breakpoints; ++i)
    cpu.add_breakpoint(kFlash + 0x1000 + 2 * static_cast<std::uint32_t>(i));
  const std::uint64_t start = cpu.instructions();
  for (auto _ : state) cpu.run_until(rig.clock.now + cycles_per_iteration * rig.clock.cycle);
  const auto executed = static_cast<double>(cpu.instructions() - start);
  state.counters["insn/s"] = benchmark::Counter(executed, benchmark::Counter::kIsRate);
  // For host instructions per guest instruction under callgrind (--toggle-collect on run_until).
  state.counters["insn"] = executed;
}

void BM_CoreStores(benchmark::State& state) { run_core(state, kStores, state.range(0) != 0, 0, 10'000'000); }
BENCHMARK(BM_CoreStores)->Arg(0)->Arg(1)->ArgName("fast_forward")->Unit(benchmark::kMillisecond);

void BM_CoreNoStores(benchmark::State& state) { run_core(state, kNoStores, false, 0, 10'000'000); }
BENCHMARK(BM_CoreNoStores)->Unit(benchmark::kMillisecond);

// The loop with stores, with debugger breakpoints set elsewhere in flash, none on its
// path: their number must not change the speed.
void BM_CoreBreakpoints(benchmark::State& state) { run_core(state, kStores, false, state.range(0), 1'000'000); }
BENCHMARK(BM_CoreBreakpoints)->Arg(0)->Arg(1)->Arg(10'000)->ArgName("breakpoints")
    ->Unit(benchmark::kMillisecond);

// Unicorn runs each call up to the loop's `b .` (no instruction-count limit, which would
// put a hook on every instruction and hide what its translated code can do).
void run_unicorn(benchmark::State& state, std::uint32_t entry, std::uint32_t done) {
  uc_engine* uc = nullptr;
  uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc);
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0);
  uc_mem_map(uc, kFlash, sim::Bus::kFlashSize, UC_PROT_ALL);
  uc_mem_map(uc, kRam, 0x2000, UC_PROT_ALL);
  std::vector<std::uint8_t> flash(sim::Bus::kFlashSize, 0xFF);
  place(flash.data());
  uc_mem_write(uc, kFlash, flash.data(), flash.size());
  const auto pattern = buffer_pattern();
  uc_mem_write(uc, kBuffer, pattern.data(), pattern.size());
  constexpr std::uint32_t kPasses = 3'000;
  std::uint64_t executed = 0;
  for (auto _ : state) {
    std::uint32_t passes = kPasses;
    uc_reg_write(uc, UC_ARM_REG_R5, &passes);
    uc_emu_start(uc, entry | 1, done, 0, 0);
    executed += instructions_for(kPasses);
  }
  state.counters["insn/s"] = benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate);
  uc_close(uc);
}

void BM_UnicornStores(benchmark::State& state) { run_unicorn(state, kStores, kStoresDone); }
BENCHMARK(BM_UnicornStores)->Unit(benchmark::kMillisecond);

void BM_UnicornNoStores(benchmark::State& state) { run_unicorn(state, kNoStores, kNoStoresDone); }
BENCHMARK(BM_UnicornNoStores)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
