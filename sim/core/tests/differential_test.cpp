// Random instruction sequences without exceptions, run on this core and on unicorn's
// Cortex-M0 model: registers, flags and RAM must agree afterwards.
//
// Conventions that keep every sequence free of faults: r7 holds a word-aligned RAM
// base and r6 a small word-aligned offset, and only the load/store and LDM/STM forms
// touch them; SP stays inside RAM; branches only go forward within the sequence.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <vector>

#include "harness.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kCode = kFlash + 0x200;
// Immediate offsets reach at most 31 * 4 = 124 bytes above this base and r6 at most 60, so these
// accesses stay well below the stack area.
constexpr std::uint32_t kBase = kRam + 0x200;     // r7
// SP-relative loads and stores reach up to 200 * 4 = 0x320 bytes above SP, so the start leaves
// room above it as well as below: 0x700 + 0x320 = 0xA20, still inside the compared window.
constexpr std::uint32_t kSpStart = kRam + 0x700;
constexpr std::uint32_t kWindow = 0x1000;          // RAM bytes compared

using Code = std::vector<std::uint16_t>;

// Builds Thumb halfwords directly from random fields. Each case limits its registers and offsets
// so that the result obeys the conventions at the top; a new case must keep r6 and r7 intact, or
// restore them as the STM/LDM case does.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // The count is of generator picks, not halfwords: one pick can emit a branch together with its
  // body, at most 8 halfwords for a BL over three STM/subs pairs. The depth restarts at zero
  // because the tests put SP back to kSpStart for every sequence.
  Code sequence() {
    Code code;
    sp_depth_ = 0;
    const int count = pick(1, 40);
    for (int i = 0; i < count; ++i) instruction(code, true);
    return code;
  }

  std::uint32_t word() { return static_cast<std::uint32_t>(rng_()); }
  // Both bounds are inclusive. The standard leaves the distribution's algorithm open, so one seed
  // may give different sequences with different standard libraries.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  // Destinations stop at r5, because a write to r6 or r7 would break the addresses of later loads
  // and stores. Sources may use all eight low registers through low().
  unsigned low_dest() { return static_cast<unsigned>(pick(0, 5)); }
  unsigned low() { return static_cast<unsigned>(pick(0, 7)); }
  static std::uint16_t h(unsigned v) { return static_cast<std::uint16_t>(v); }

  void instruction(Code& c, bool allow_branch) {
    // Cases 18 to 21 are the branches. Bodies are generated without them, so branches never nest
    // and a skip always covers whole instructions. Forms listed under several case labels are
    // drawn more often.
    switch (pick(0, allow_branch ? 21 : 17)) {
      case 0:  // LSLS/LSRS/ASRS Rd, Rm, #imm5
        // Shift type 3 is left out because those bits (0x1800) encode the ADDS/SUBS of the next
        // case.
        c.push_back(h((pick(0, 2) << 11) | (pick(0, 31) << 6) | (low() << 3) | low_dest()));
        break;
      case 1:  // ADDS/SUBS Rd, Rn, Rm / #imm3
        c.push_back(h(0x1800 | (pick(0, 3) << 9) | (low() << 6) | (low() << 3) | low_dest()));
        break;
      case 2: {  // MOVS/CMP/ADDS/SUBS Rd, #imm8
        const unsigned op = static_cast<unsigned>(pick(0, 3));
        // Op 1 is CMP, which writes no register, so it alone may name r6 or r7 here.
        c.push_back(h(0x2000 | (op << 11) | ((op == 1 ? low() : low_dest()) << 8) | pick(0, 255)));
        break;
      }
      case 3: case 4: case 5: {  // data processing, register
        const unsigned op = static_cast<unsigned>(pick(0, 15));
        // TST, CMP and CMN only set flags, so their first operand can be any low register; the
        // other operations write it and must stay within r0 to r5.
        const bool no_write = op == 0x8 || op == 0xA || op == 0xB;
        c.push_back(h(0x4000 | (op << 6) | (low() << 3) | (no_write ? low() : low_dest())));
        break;
      }
      case 6: {  // ADD/MOV Rd, Rm with high registers, CMP high
        // r6 and r7 are missing to protect the addressing registers, and SP, LR and PC because a
        // write there would move the stack or branch.
        static constexpr unsigned kDest[] = {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12};
        const unsigned d = kDest[pick(0, 10)];
        const unsigned m = static_cast<unsigned>(pick(0, 12));
        const unsigned kind = static_cast<unsigned>(pick(0, 2));
        if (kind == 1) {  // CMP: not both low
          // The architecture leaves this encoding unpredictable when both operands are low
          // registers, so the first is taken from r8 to r12. Its top bit goes to bit 7: r10 gives
          // 0x80 | 2.
          const unsigned n = static_cast<unsigned>(pick(8, 12));
          c.push_back(h(0x4500 | ((n & 8) << 4) | (m << 3) | (n & 7)));
        } else {
          c.push_back(h((kind == 0 ? 0x4400 : 0x4600) | ((d & 8) << 4) | (m << 3) | (d & 7)));
        }
        break;
      }
      case 7:  // SXTH/SXTB/UXTH/UXTB, REV/REV16/REVSH
        if (pick(0, 1)) {
          c.push_back(h(0xB200 | (pick(0, 3) << 6) | (low() << 3) | low_dest()));
        } else {
          // Value 2 in this field is not one of the byte-reversal instructions, so it is skipped.
          static constexpr unsigned kRev[] = {0, 1, 3};
          c.push_back(h(0xBA00 | (kRev[pick(0, 2)] << 6) | (low() << 3) | low_dest()));
        }
        break;
      case 8:  // ADR Rd / ADD Rd, SP, #imm
        c.push_back(h((pick(0, 1) ? 0xA000 : 0xA800) | (low_dest() << 8) | pick(0, 255)));
        break;
      case 9: case 10: {  // LDR/STR/LDRB/STRB/LDRH/STRH Rt, [r7, #imm5*size]
        static constexpr unsigned kOps[] = {0x6000, 0x6800, 0x7000, 0x7800, 0x8000, 0x8800};
        const unsigned k = static_cast<unsigned>(pick(0, 5));
        // In kOps each store is followed by its load, so an odd index means a load. A store may
        // use r6 or r7 as its data, since that leaves them unchanged.
        const bool load = k & 1;
        c.push_back(h(kOps[k] | (pick(0, 31) << 6) | (7 << 3) | (load ? low_dest() : low())));
        break;
      }
      case 11: {  // register offset: [r7, r6]
        const unsigned op = static_cast<unsigned>(pick(0, 7));
        // Operations 0 to 2 are STR, STRH and STRB; 3 to 7 are the loads, including the
        // sign-extending ones. With r6 a multiple of 4, all sizes are aligned.
        const bool load = op >= 3;
        c.push_back(h(0x5000 | (op << 9) | (6 << 6) | (7 << 3) | (load ? low_dest() : low())));
        break;
      }
      case 12: {  // LDR/STR Rt, [SP, #imm8*4]
        const bool load = pick(0, 1);
        c.push_back(h((load ? 0x9800 : 0x9000) | ((load ? low_dest() : low()) << 8) | pick(0, 200)));
        break;
      }
      case 13: {  // PUSH, or POP of what was pushed
        if (sp_depth_ > 0 && pick(0, 1)) {
          unsigned list = 0;
          int n = pick(1, std::min(sp_depth_, 6));
          // The same register can be drawn twice, so the list may hold fewer than n registers. The
          // depth therefore drops by the bits actually set, which can't exceed n. The list is r0
          // to r5 only: a POP into r6 or r7 would lose the addressing registers, and PC would
          // branch.
          for (int i = 0; i < n; ++i) list |= 1u << pick(0, 5);
          sp_depth_ -= std::popcount(list);
          c.push_back(h(0xBC00 | list));
        } else if (sp_depth_ < 64) {
          // The limit is checked before the push, so the count can pass 64: from 63, eight
          // registers and LR bring it to 72.
          const unsigned list = static_cast<unsigned>(pick(1, 255));
          const unsigned lr = static_cast<unsigned>(pick(0, 1));
          sp_depth_ += std::popcount(list) + static_cast<int>(lr);
          c.push_back(h(0xB400 | (lr << 8) | list));
        }
        break;
      }
      case 14: {  // STM/LDM r7!, then put r7 back
        const bool load = pick(0, 1);
        // r7 is in neither list: an LDM that loads its base does no writeback, and the subs below
        // would then be wrong. A store may include r6, a load may not.
        unsigned list = static_cast<unsigned>(pick(1, load ? 63 : 127));
        c.push_back(h((load ? 0xC800 : 0xC000) | (7 << 8) | list));
        // Undoes the writeback: a list of r0 and r2 advances r7 by 8, so this is subs r7, #8. It
        // also sets the flags, which later conditional branches then see.
        c.push_back(h(0x3800 | (7 << 8) | (4 * std::popcount(list))));  // subs r7, #4n
        break;
      }
      case 15:  // ADD SP / SUB SP within the stack area
        if (pick(0, 1) && sp_depth_ >= 4) {
          const int words = pick(1, std::min(sp_depth_, 16));
          sp_depth_ -= words;
          c.push_back(h(0xB000 | words));
        } else if (sp_depth_ < 64) {
          const int words = pick(1, 16);
          sp_depth_ += words;
          c.push_back(h(0xB080 | words));
        }
        break;
      case 16:  // MULS
        c.push_back(h(0x4340 | (low() << 3) | low_dest()));
        break;
      case 17:  // LDR literal (reads the code itself)
        // The literal may lie past the end of the sequence, so whatever flash holds there has to
        // be the same on both sides of a comparison.
        c.push_back(h(0x4800 | (low_dest() << 8) | pick(0, 8)));
        break;
      case 18: case 19: {  // B<c> forward over a few instructions
        Code body;
        const int n = pick(1, 3);
        for (int i = 0; i < n; ++i) instruction(body, false);
        // The offset counts halfwords from the branch's address + 4, hence the - 1: a 3-halfword
        // body gives 2, and the target is branch + 4 + 4, just past the body. Conditions stop at
        // 13 because 14 and 15 encode UDF and SVC.
        c.push_back(h(0xD000 | (pick(0, 13) << 8) | (body.size() - 1)));
        c.insert(c.end(), body.begin(), body.end());
        break;
      }
      case 20: {  // B forward over junk that never runs
        const int n = pick(1, 3);
        // Same offset rule as the conditional branch: n = 1 encodes 0 and skips a single halfword.
        c.push_back(h(0xE000 | (n - 1)));
        for (int i = 0; i < n; ++i) c.push_back(0xDEFF);  // udf #255, skipped
        break;
      }
      default: {  // BL forward over a few instructions
        Code body;
        const int n = pick(1, 3);
        for (int i = 0; i < n; ++i) instruction(body, false);
        const auto off = static_cast<unsigned>(body.size());  // in halfwords
        c.push_back(0xF000);
        // BL is itself 4 bytes long, so its offset base is already the body's first halfword and
        // no - 1 is needed. The body never runs, but LR receives the return address, which a later
        // PUSH can store in RAM.
        c.push_back(h(0xF800 | off));
        c.insert(c.end(), body.begin(), body.end());
        break;
      }
    }
  }

  std::mt19937 rng_;
  int sp_depth_ = 0;  // words below the starting SP
};

// Prints the raw halfwords in hex, not mnemonics, for pasting into a disassembler.
std::string disasm(const Code& code) {
  std::ostringstream os;
  os << std::hex;
  for (auto hw : code) os << "0x" << hw << ' ';
  return os.str();
}

// Owns one engine from uc_open to uc_close. Its memory lasts from sequence to sequence, so the
// test has to rewrite code, RAM and registers each time.
struct Unicorn {
  uc_engine* uc = nullptr;
  Unicorn() {
    if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc) != UC_ERR_OK) throw std::runtime_error("uc_open");
    // The model has to be chosen before the first mapping, which initialises the engine and fixes
    // the CPU.
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0);
    uc_mem_map(uc, kFlash, Bus::kFlashSize, UC_PROT_ALL);
    uc_mem_map(uc, kRam, 0x2000, UC_PROT_ALL);
    // Mapped memory starts as zeros, while a literal load can read beyond the sequence; filling
    // with 0xFF gives those reads the value of erased flash.
    const std::vector<std::uint8_t> erased(Bus::kFlashSize, 0xFF);
    uc_mem_write(uc, kFlash, erased.data(), erased.size());
  }
  ~Unicorn() { uc_close(uc); }
};

// Indexed by the core's register number, so 13, 14 and 15 line up with SP, LR and PC in the loops
// below.
constexpr int kRegs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                         UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                         UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                         UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

int sequence_count() {
  // atoi turns text that is no number into 0, which the max raises to 1, so the test never passes
  // without running a sequence.
  if (const char* env = std::getenv("SINUVO_DIFF_COUNT")) return std::max(1, std::atoi(env));
  return 4000;
}

TEST(Differential, RandomSequencesAgreeWithUnicorn) {
  Generator gen(20261221);
  Unicorn oracle;
  Harness h;
  h.vectors(kFlash + 0x100);
  h.code(kFlash + 0x100, {0xBE01});  // a fault would end here: bkpt #1
  std::vector<std::uint8_t> ram(kWindow);
  const int count = sequence_count();
  int failures = 0;
  // Five differing sequences are enough to show a pattern; stopping there keeps one broken
  // instruction from flooding the log.
  for (int seq = 0; seq < count && failures < 5; ++seq) {
    Code code = gen.sequence();
    const std::uint32_t end = kCode + 2 * static_cast<std::uint32_t>(code.size());
    std::array<std::uint32_t, 16> regs{};
    for (int r = 0; r < 15; ++r) regs[r] = gen.word();
    regs[6] = 4 * static_cast<std::uint32_t>(gen.pick(0, 15));
    regs[7] = kBase;
    regs[13] = kSpStart;
    regs[15] = kCode;
    const std::uint32_t flags = gen.word() & 0xF000'0000;
    for (auto& b : ram) b = static_cast<std::uint8_t>(gen.word());

    // This core.
    h.code(kCode, code);
    // Gives the breakpoint address a valid instruction. The core stops before it, so the nop is
    // not part of the executed count.
    h.code(end, {0xBF00});
    std::memcpy(h.bus.ram().data(), ram.data(), ram.size());
    h.cpu.reset();
    // Registers go in after the reset, which would otherwise replace SP and PC with the vector
    // table's values.
    for (int r = 0; r < 15; ++r) h.cpu.set_reg(r, regs[r]);
    h.cpu.set_reg(15, kCode);
    // Bit 24 is the Thumb bit; with it clear, a Cortex-M0 faults on the first instruction.
    h.cpu.set_xpsr(flags | (1u << 24));
    h.cpu.add_breakpoint(end);
    // The count is taken as a difference around the run, so it doesn't matter what earlier
    // sequences left in it.
    const std::uint64_t executed_before = h.cpu.instructions();
    const StopReason stop = h.cpu.run_until(h.clock.now + seconds(1));
    h.cpu.remove_breakpoint(end);

    // Unicorn.
    uc_mem_write(oracle.uc, kCode, code.data(), code.size() * 2);
    const std::uint16_t nop = 0xBF00;
    uc_mem_write(oracle.uc, end, &nop, 2);
    // Every sequence is written to the same address, so blocks translated from the previous one
    // must be dropped. The range is well above the longest sequence, 40 * 8 halfwords or 640
    // bytes.
    uc_ctl_remove_cache(oracle.uc, kCode, kCode + 0x1000);
    uc_mem_write(oracle.uc, kRam, ram.data(), ram.size());
    // PC is left out because uc_emu_start sets it; the low bit of its start address selects Thumb.
    for (int r = 0; r < 15; ++r) {
      std::uint32_t v = regs[r];
      uc_reg_write(oracle.uc, kRegs[r], &v);
    }
    std::uint32_t apsr = flags;
    uc_reg_write(oracle.uc, UC_ARM_REG_APSR, &apsr);
    // Unicorn may run past `end` into stale translated code, so it is also told how
    // many instructions this core took; a different path shows up in the PC.
    const uc_err err = uc_emu_start(oracle.uc, kCode | 1, end, 0, h.cpu.instructions() - executed_before);

    ::testing::ScopedTrace trace(__FILE__, __LINE__, "sequence " + std::to_string(seq) + ": " + disasm(code));
    // Printed before the assertions, so the sequence is in the log even when one of them ends the
    // test.
    if (std::getenv("SINUVO_DIFF_TRACE")) std::printf("%d: %s\n", seq, disasm(code).c_str());
    ASSERT_EQ(err, UC_ERR_OK) << uc_strerror(err);
    ASSERT_EQ(stop, StopReason::Breakpoint) << "this core stopped early at pc 0x" << std::hex << h.cpu.reg(15);
    // Differences are collected without leaving the loop, so one sequence reports all its
    // registers yet counts as a single failure.
    bool same = true;
    for (int r = 0; r < 16; ++r) {
      std::uint32_t v;
      uc_reg_read(oracle.uc, kRegs[r], &v);
      if (r == 15) v &= ~1u;
      if (h.cpu.reg(r) != v) {
        ADD_FAILURE() << "r" << r << ": core 0x" << std::hex << h.cpu.reg(r) << " unicorn 0x" << v;
        same = false;
      }
    }
    std::uint32_t xpsr;
    uc_reg_read(oracle.uc, UC_ARM_REG_XPSR, &xpsr);
    // Only the four flag bits are compared; the rest of the xPSR is left out.
    if ((h.cpu.xpsr() >> 28) != (xpsr >> 28)) {
      ADD_FAILURE() << "NZCV: core " << (h.cpu.xpsr() >> 28) << " unicorn " << (xpsr >> 28);
      same = false;
    }
    std::vector<std::uint8_t> theirs(kWindow);
    uc_mem_read(oracle.uc, kRam, theirs.data(), theirs.size());
    for (std::uint32_t i = 0; i < kWindow; i += 4) {
      if (std::memcmp(&theirs[i], &h.bus.ram()[i], 4) != 0) {
        ADD_FAILURE() << "RAM differs at 0x" << std::hex << kRam + i;
        same = false;
        // Only the first differing word is reported, as one bad store can spoil many.
        break;
      }
    }
    if (!same) ++failures;
  }
}

// The same sequences run by run_until (from flash: the threaded loop over decoded
// halfwords; from RAM: the table) and by single steps (always the table): registers,
// flags, RAM, cycles and instruction counts must be the same.
class RunAgreesWithSteps : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RunAgreesWithSteps, RandomSequences) {
  const std::uint32_t code_at = GetParam();
  Generator gen(20261222);
  Harness run, steps;
  for (Harness* h : {&run, &steps}) h->vectors(kFlash + 0x100);
  const int count = sequence_count();
  int failures = 0;
  for (int seq = 0; seq < count && failures < 5; ++seq) {
    Code code = gen.sequence();
    // A bkpt marks the end for both sides, so neither needs a breakpoint address and both report
    // the same stop reason.
    code.push_back(0xBE02);  // bkpt #2: the end
    std::array<std::uint32_t, 15> regs{};
    for (auto& r : regs) r = gen.word();
    regs[6] = 4 * static_cast<std::uint32_t>(gen.pick(0, 15));
    regs[7] = kBase;
    regs[13] = kSpStart;
    const std::uint32_t flags = gen.word() & 0xF000'0000;
    std::vector<std::uint8_t> ram(kWindow);
    for (auto& b : ram) b = static_cast<std::uint8_t>(gen.word());
    for (Harness* h : {&run, &steps}) {
      h->code(code_at, code);
      // This overwrites the first 0x1000 bytes of RAM after the code is in place; code at kRam +
      // 0x1200 survives because it lies above the window.
      std::memcpy(h->bus.ram().data(), ram.data(), ram.size());
      h->cpu.reset();
      for (int r = 0; r < 15; ++r) h->cpu.set_reg(r, regs[static_cast<std::size_t>(r)]);
      h->cpu.set_reg(15, code_at);
      h->cpu.set_xpsr(flags | (1u << 24));
    }
    // Each harness has its own starting counts, so only what this sequence added is compared.
    const std::uint64_t cycles_before = run.cpu.cycles(), steps_cycles_before = steps.cpu.cycles();
    const std::uint64_t executed_before = run.cpu.instructions(), steps_executed_before = steps.cpu.instructions();
    ASSERT_EQ(run.cpu.run_until(run.clock.now + seconds(1)), StopReason::Bkpt);
    StopReason stop = StopReason::Deadline;
    // Branches only go forward, so a sequence takes at most 321 steps with its bkpt; the limit of
    // 1000 only ends a run that has gone astray.
    for (int i = 0; i < 1000 && stop != StopReason::Bkpt; ++i) stop = steps.cpu.step();
    ASSERT_EQ(stop, StopReason::Bkpt);

    ::testing::ScopedTrace trace(__FILE__, __LINE__, "sequence " + std::to_string(seq) + ": " + disasm(code));
    bool same = run.cpu.cycles() - cycles_before == steps.cpu.cycles() - steps_cycles_before &&
                run.cpu.instructions() - executed_before == steps.cpu.instructions() - steps_executed_before &&
                run.cpu.xpsr() == steps.cpu.xpsr();
    EXPECT_TRUE(same) << "cycles, instructions or xPSR differ";
    for (int r = 0; r < 16; ++r) {
      if (run.cpu.reg(r) != steps.cpu.reg(r)) {
        ADD_FAILURE() << "r" << r << ": run 0x" << std::hex << run.cpu.reg(r) << " steps 0x" << steps.cpu.reg(r);
        same = false;
      }
    }
    if (std::memcmp(run.bus.ram().data(), steps.bus.ram().data(), kWindow) != 0) {
      ADD_FAILURE() << "RAM differs";
      same = false;
    }
    if (!same) ++failures;
  }
}

// The RAM address leaves the compared window untouched by code, and the longest sequence ends
// below kRam + 0x1500.
INSTANTIATE_TEST_SUITE_P(CodeIn, RunAgreesWithSteps, ::testing::Values(kCode, kRam + 0x1200),
                         [](const auto& info) { return info.param == kCode ? "Flash" : "Ram"; });

}  // namespace
}  // namespace sim::test
