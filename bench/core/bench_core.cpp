// Simulated instructions per wall second: this core and unicorn's Cortex-M0 model on
// the same compute loop with loads and stores, in one run.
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

// A checksum over a RAM buffer: loads, stores, ALU work and a loop branch.
const std::vector<std::uint16_t> kLoop = {
    0x4809,  // ldr r0, [pc, #36]   buffer
    0x2100,  // movs r1, #0
    0x2740,  // movs r7, #64        start:
    0x4606,  // mov r6, r0
    0x6832,  // ldr r2, [r6]        loop:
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
    0xE7F1,  // b start
};

void place(std::uint8_t* flash) {
  std::memcpy(flash + (kCode - kFlash), kLoop.data(), kLoop.size() * 2);
  const std::uint32_t buffer = kRam + 0x100;
  std::memcpy(flash + (kCode - kFlash) + 0x28, &buffer, 4);
}

// A core with the loop in flash, reset to its first instruction.
struct CoreRig {
  sim::Clock clock;
  sim::Scheduler scheduler;
  sim::Diagnostics diagnostics;
  sim::Bus bus{clock, diagnostics};
  sim::Cpu cpu{bus, clock, scheduler, diagnostics};
  CoreRig() {
    const std::uint32_t sp = kRam + sim::Bus::kRamSize, entry = kCode | 1;
    std::memcpy(bus.flash().data(), &sp, 4);
    std::memcpy(bus.flash().data() + 4, &entry, 4);
    place(bus.flash().data());
    cpu.reset();
  }
};

void BM_Core(benchmark::State& state) {
  CoreRig rig;
  sim::Cpu& cpu = rig.cpu;
  cpu.set_fast_forward(state.range(0) != 0);
  const std::uint64_t start = cpu.instructions();
  for (auto _ : state) cpu.run_until(rig.clock.now + 10'000'000 * rig.clock.cycle);
  state.counters["insn/s"] =
      benchmark::Counter(static_cast<double>(cpu.instructions() - start), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Core)->Arg(0)->Arg(1)->ArgName("fast_forward")->Unit(benchmark::kMillisecond);

// The same loop with debugger breakpoints set elsewhere in flash, none on its path:
// their number must not change the speed.
void BM_CoreBreakpoints(benchmark::State& state) {
  CoreRig rig;
  sim::Cpu& cpu = rig.cpu;
  for (std::int64_t i = 0; i < state.range(0); ++i)
    cpu.add_breakpoint(kFlash + 0x1000 + 2 * static_cast<std::uint32_t>(i));
  const std::uint64_t start = cpu.instructions();
  for (auto _ : state) cpu.run_until(rig.clock.now + 1'000'000 * rig.clock.cycle);
  state.counters["insn/s"] =
      benchmark::Counter(static_cast<double>(cpu.instructions() - start), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CoreBreakpoints)->Arg(0)->Arg(1)->Arg(10'000)->ArgName("breakpoints")
    ->Unit(benchmark::kMillisecond);

void BM_Unicorn(benchmark::State& state) {
  uc_engine* uc = nullptr;
  uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc);
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0);
  uc_mem_map(uc, kFlash, sim::Bus::kFlashSize, UC_PROT_ALL);
  uc_mem_map(uc, kRam, 0x2000, UC_PROT_ALL);
  std::vector<std::uint8_t> flash(sim::Bus::kFlashSize, 0xFF);
  place(flash.data());
  uc_mem_write(uc, kFlash, flash.data(), flash.size());
  constexpr std::uint64_t kChunk = 2'000'000;
  std::uint64_t executed = 0;
  std::uint32_t pc = kCode | 1;
  for (auto _ : state) {
    uc_emu_start(uc, pc, 0, 0, kChunk);
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    pc |= 1;
    executed += kChunk;
  }
  state.counters["insn/s"] = benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate);
  uc_close(uc);
}
BENCHMARK(BM_Unicorn)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
