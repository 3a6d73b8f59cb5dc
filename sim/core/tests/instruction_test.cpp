// One instruction from a known state: registers, flags, memory and cycles afterwards.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "harness.h"

namespace sim::test {
namespace {

constexpr std::uint32_t kCode = kFlash + 0x100;  // first instruction
constexpr std::uint32_t kN = 8, kZ = 4, kC = 2, kV = 1;  // NZCV nibble
constexpr std::uint32_t kKeep = 0x10;                  // expected flags: same as before

struct Case {
  const char* name;
  std::vector<std::uint16_t> code;
  std::vector<std::pair<int, std::uint32_t>> regs_in;
  std::uint32_t flags_in;
  std::vector<std::pair<int, std::uint32_t>> regs_out;
  std::uint32_t flags_out;  // NZCV nibble, or kKeep
  std::uint32_t cycles;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> mem_in = {};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> mem_out = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Instruction : public ::testing::TestWithParam<Case> {};

TEST_P(Instruction, ResultFlagsCycles) {
  const Case& tc = GetParam();
  Harness h;
  h.vectors(kCode);
  h.code(kCode, tc.code);
  h.code(kCode + 2 * static_cast<std::uint32_t>(tc.code.size()), {0xBF00, 0xBF00});
  for (auto [a, v] : tc.mem_in) h.put32(a, v);
  h.cpu.reset();
  for (auto [r, v] : tc.regs_in) h.cpu.set_reg(r, v);
  h.cpu.set_xpsr((tc.flags_in << 28) | (1u << 24));
  const auto cycles_before = h.cpu.cycles();
  EXPECT_EQ(h.cpu.step(), StopReason::Deadline);
  for (auto [r, v] : tc.regs_out) EXPECT_EQ(h.cpu.reg(r), v) << "r" << r;
  const std::uint32_t flags = h.cpu.xpsr() >> 28;
  EXPECT_EQ(flags, tc.flags_out == kKeep ? tc.flags_in : tc.flags_out) << "NZCV";
  EXPECT_EQ(h.cpu.cycles() - cycles_before, tc.cycles);
  for (auto [a, v] : tc.mem_out) EXPECT_EQ(h.get32(a), v) << "memory at " << std::hex << a;
  EXPECT_EQ(h.cpu.current_exception(), 0u) << "no fault expected";
}

constexpr std::uint32_t kPc4 = kCode + 4;  // PC as an operand of the first instruction

const Case kCases[] = {
    // Shifts by immediate.
    {"movs_imm_zero", {0x2000}, {{0, 5}}, kC | kV, {{0, 0}}, kZ | kC | kV, 1},  // movs r0, #0
    {"lsls_imm0_keeps_carry", {0x0008}, {{1, 0x80000000}}, kC, {{0, 0x80000000}}, kN | kC, 1},  // movs r0, r1
    {"lsls_imm1_carry_out", {0x0048}, {{1, 0x80000001}}, 0, {{0, 2}}, kC, 1},  // lsls r0, r1, #1
    {"lsrs_imm32", {0x0808}, {{1, 0x80000000}}, 0, {{0, 0}}, kZ | kC, 1},      // lsrs r0, r1, #32
    {"lsrs_imm1", {0x0848}, {{1, 3}}, 0, {{0, 1}}, kC, 1},                     // lsrs r0, r1, #1
    {"asrs_imm32", {0x1008}, {{1, 0x80000000}}, 0, {{0, 0xFFFFFFFF}}, kN | kC, 1},  // asrs r0, r1, #32
    {"asrs_imm4", {0x1108}, {{1, 0x80000018}}, kC, {{0, 0xF8000001}}, kN | kC, 1},  // asrs r0, r1, #4
    // Add and subtract.
    {"adds_overflow", {0x1888}, {{1, 0x7FFFFFFF}, {2, 1}}, 0, {{0, 0x80000000}}, kN | kV, 1},  // adds r0, r1, r2
    {"adds_carry_zero", {0x1888}, {{1, 0xFFFFFFFF}, {2, 1}}, 0, {{0, 0}}, kZ | kC, 1},
    {"subs_borrow", {0x1A88}, {{1, 0}, {2, 1}}, 0, {{0, 0xFFFFFFFF}}, kN, 1},   // subs r0, r1, r2
    {"subs_equal", {0x1A88}, {{1, 7}, {2, 7}}, 0, {{0, 0}}, kZ | kC, 1},
    {"subs_overflow", {0x1A88}, {{1, 0x80000000}, {2, 1}}, 0, {{0, 0x7FFFFFFF}}, kC | kV, 1},
    {"adds_imm3", {0x1DC8}, {{1, 1}}, 0, {{0, 8}}, 0, 1},                      // adds r0, r1, #7
    {"subs_imm3", {0x1E48}, {{1, 1}}, 0, {{0, 0}}, kZ | kC, 1},                // subs r0, r1, #1
    {"adds_imm8", {0x30FF}, {{0, 0xFFFFFF01}}, 0, {{0, 0}}, kZ | kC, 1},       // adds r0, #255
    {"subs_imm8", {0x3801}, {{0, 0}}, 0, {{0, 0xFFFFFFFF}}, kN, 1},            // subs r0, #1
    {"cmp_imm8_less", {0x2805}, {{0, 4}}, 0, {{0, 4}}, kN, 1},                 // cmp r0, #5
    {"adcs_carry_in", {0x4148}, {{0, 0xFFFFFFFF}, {1, 0}}, kC, {{0, 0}}, kZ | kC, 1},  // adcs r0, r1
    {"adcs_no_carry_in", {0x4148}, {{0, 0x7FFFFFFF}, {1, 0}}, 0, {{0, 0x7FFFFFFF}}, 0, 1},
    {"adcs_overflow_by_carry", {0x4148}, {{0, 0x7FFFFFFF}, {1, 0}}, kC, {{0, 0x80000000}}, kN | kV, 1},
    {"sbcs_borrow_in", {0x4188}, {{0, 0}, {1, 0}}, 0, {{0, 0xFFFFFFFF}}, kN, 1},  // sbcs r0, r1
    {"sbcs_no_borrow", {0x4188}, {{0, 5}, {1, 5}}, kC, {{0, 0}}, kZ | kC, 1},
    {"rsbs_one", {0x4248}, {{1, 1}}, 0, {{0, 0xFFFFFFFF}}, kN, 1},             // rsbs r0, r1, #0
    {"rsbs_zero", {0x4248}, {{1, 0}}, 0, {{0, 0}}, kZ | kC, 1},
    {"rsbs_min_int", {0x4248}, {{1, 0x80000000}}, 0, {{0, 0x80000000}}, kN | kV, 1},
    {"cmn_to_zero", {0x42C8}, {{0, 1}, {1, 0xFFFFFFFF}}, 0, {}, kZ | kC, 1},   // cmn r0, r1
    {"cmp_reg_equal", {0x4288}, {{0, 9}, {1, 9}}, 0, {}, kZ | kC, 1},          // cmp r0, r1
    // Logic and multiply.
    {"ands", {0x4008}, {{0, 0xF0F0}, {1, 0x0FF0}}, kC | kV, {{0, 0x00F0}}, kC | kV, 1},  // ands r0, r1
    {"eors_zero", {0x4048}, {{0, 0x55}, {1, 0x55}}, 0, {{0, 0}}, kZ, 1},       // eors r0, r1
    {"orrs_negative", {0x4308}, {{0, 0x80000000}, {1, 1}}, 0, {{0, 0x80000001}}, kN, 1},  // orrs r0, r1
    {"bics", {0x4388}, {{0, 0xFF}, {1, 0x0F}}, 0, {{0, 0xF0}}, 0, 1},          // bics r0, r1
    {"mvns", {0x43C8}, {{1, 0}}, 0, {{0, 0xFFFFFFFF}}, kN, 1},                 // mvns r0, r1
    {"tst_zero", {0x4208}, {{0, 0xF0}, {1, 0x0F}}, kC, {{0, 0xF0}}, kZ | kC, 1},  // tst r0, r1
    {"muls_keeps_cv", {0x4348}, {{0, 0x10000}, {1, 0x10000}}, kC | kV, {{0, 0}}, kZ | kC | kV, 1},  // muls r0, r1, r0
    {"muls_negative", {0x4348}, {{0, 0xFFFFFFFF}, {1, 3}}, 0, {{0, 0xFFFFFFFD}}, kN, 1},
    // Shifts by register: only the low byte counts.
    {"lsls_reg_0_keeps_carry", {0x4088}, {{0, 0x80000001}, {1, 0x100}}, kC, {{0, 0x80000001}}, kN | kC, 1},  // lsls r0, r1
    {"lsls_reg_31", {0x4088}, {{0, 3}, {1, 31}}, 0, {{0, 0x80000000}}, kN | kC, 1},
    {"lsls_reg_32", {0x4088}, {{0, 1}, {1, 32}}, 0, {{0, 0}}, kZ | kC, 1},
    {"lsls_reg_33", {0x4088}, {{0, 0xFFFFFFFF}, {1, 33}}, kC, {{0, 0}}, kZ, 1},
    {"lsrs_reg_32", {0x40C8}, {{0, 0x80000000}, {1, 32}}, 0, {{0, 0}}, kZ | kC, 1},  // lsrs r0, r1
    {"lsrs_reg_255", {0x40C8}, {{0, 0xFFFFFFFF}, {1, 255}}, kC, {{0, 0}}, kZ, 1},
    {"asrs_reg_40", {0x4108}, {{0, 0x80000000}, {1, 40}}, 0, {{0, 0xFFFFFFFF}}, kN | kC, 1},  // asrs r0, r1
    {"asrs_reg_1", {0x4108}, {{0, 0x80000001}, {1, 1}}, 0, {{0, 0xC0000000}}, kN | kC, 1},
    {"rors_reg_4", {0x41C8}, {{0, 0x12345678}, {1, 4}}, 0, {{0, 0x81234567}}, kN | kC, 1},  // rors r0, r1
    {"rors_reg_32", {0x41C8}, {{0, 0x80000000}, {1, 32}}, 0, {{0, 0x80000000}}, kN | kC, 1},
    {"rors_reg_0", {0x41C8}, {{0, 0x1}, {1, 0}}, kC, {{0, 1}}, kC, 1},
    // Byte order and extension.
    {"rev", {0xBA08}, {{1, 0x11223344}}, 0, {{0, 0x44332211}}, kKeep, 1},     // rev r0, r1
    {"rev16", {0xBA48}, {{1, 0x11223344}}, 0, {{0, 0x22114433}}, kKeep, 1},   // rev16 r0, r1
    {"revsh", {0xBAC8}, {{1, 0x000080FF}}, 0, {{0, 0xFFFFFF80}}, kKeep, 1},   // revsh r0, r1
    {"sxth", {0xB208}, {{1, 0x00018000}}, 0, {{0, 0xFFFF8000}}, kKeep, 1},    // sxth r0, r1
    {"sxtb", {0xB248}, {{1, 0x0000017F}}, 0, {{0, 0x0000007F}}, kKeep, 1},    // sxtb r0, r1
    {"uxth", {0xB288}, {{1, 0xFFFF8001}}, 0, {{0, 0x00008001}}, kKeep, 1},    // uxth r0, r1
    {"uxtb", {0xB2C8}, {{1, 0xFFFFFF80}}, 0, {{0, 0x00000080}}, kKeep, 1},    // uxtb r0, r1
    // High registers and the PC.
    {"add_hi", {0x4488}, {{8, 0xFFFFFFFF}, {1, 2}}, 0, {{8, 1}}, 0, 1},       // add r8, r1 (no flags)
    {"mov_from_pc", {0x4678}, {}, 0, {{0, kPc4}}, kKeep, 1},                  // mov r0, pc
    {"mov_to_pc", {0x468F}, {{1, 0x08000201}}, 0, {{15, 0x08000200}}, kKeep, 3},  // mov pc, r1
    {"add_pc_reg", {0x448F}, {{1, 0x10}}, 0, {{15, kPc4 + 0x10}}, kKeep, 3},  // add pc, r1
    {"cmp_hi", {0x4588}, {{8, 5}, {1, 6}}, 0, {{8, 5}}, kN, 1},                // cmp r8, r1
    {"adr", {0xA001}, {}, 0, {{0, ((kPc4) & ~3u) + 4}}, kKeep, 1},            // adr r0, .+8
    {"add_rd_sp", {0xA802}, {}, 0, {{0, kStackTop + 8}}, kKeep, 1},           // add r0, sp, #8
    {"add_sp_imm", {0xB004}, {}, 0, {{13, kStackTop + 16}}, kKeep, 1},        // add sp, #16
    {"sub_sp_imm", {0xB084}, {}, 0, {{13, kStackTop - 16}}, kKeep, 1},        // sub sp, #16
    // Loads and stores.
    {"ldr_literal", {0x4801}, {}, 0, {{0, 0xCAFEF00D}}, kKeep, 2, {{(kPc4 & ~3u) + 4, 0xCAFEF00D}}},  // ldr r0, [pc, #4]
    {"str_imm", {0x6048}, {{0, 0xA5A5A5A5}, {1, kRam + 0x10}}, 0, {}, kKeep, 2, {}, {{kRam + 0x14, 0xA5A5A5A5}}},  // str r0, [r1, #4]
    {"strb_reg", {0x5488}, {{0, 0x1FF}, {1, kRam + 0x20}, {2, 1}}, 0, {}, kKeep, 2, {{kRam + 0x20, 0}}, {{kRam + 0x20, 0xFF00}}},  // strb r0, [r1, r2]
    {"strh_imm", {0x8048}, {{0, 0x12345678}, {1, kRam + 0x20}}, 0, {}, kKeep, 2, {{kRam + 0x20, 0}}, {{kRam + 0x20, 0x56780000}}},  // strh r0, [r1, #2]
    {"ldrsb_reg", {0x5688}, {{1, kRam + 0x30}, {2, 3}}, 0, {{0, 0xFFFFFF80}}, kKeep, 2, {{kRam + 0x30, 0x80000000}}},  // ldrsb r0, [r1, r2]
    {"ldrsh_reg", {0x5E88}, {{1, kRam + 0x30}, {2, 2}}, 0, {{0, 0xFFFF8001}}, kKeep, 2, {{kRam + 0x30, 0x80010000}}},  // ldrsh r0, [r1, r2]
    {"ldrh_imm", {0x8848}, {{1, kRam + 0x30}}, 0, {{0, 0x8001}}, kKeep, 2, {{kRam + 0x30, 0x80010000}}},  // ldrh r0, [r1, #2]
    {"ldrb_imm", {0x79C8}, {{1, kRam + 0x30}}, 0, {{0, 0x80}}, kKeep, 2, {{kRam + 0x34, 0x80000000}}},  // ldrb r0, [r1, #7]
    {"ldr_sp", {0x9801}, {{13, kRam + 0x40}}, 0, {{0, 77}}, kKeep, 2, {{kRam + 0x44, 77}}},  // ldr r0, [sp, #4]
    {"str_sp", {0x9001}, {{13, kRam + 0x40}, {0, 66}}, 0, {}, kKeep, 2, {}, {{kRam + 0x44, 66}}},  // str r0, [sp, #4]
    {"push_r0_lr", {0xB501}, {{0, 1}, {14, 0x2222}}, 0, {{13, kStackTop - 8}}, kKeep, 3, {},
     {{kStackTop - 8, 1}, {kStackTop - 4, 0x2222}}},  // push {r0, lr}
    {"pop_r0_r1", {0xBC03}, {{13, kRam + 0x50}}, 0, {{0, 10}, {1, 11}, {13, kRam + 0x58}}, kKeep, 3,
     {{kRam + 0x50, 10}, {kRam + 0x54, 11}}},  // pop {r0, r1}
    {"pop_pc", {0xBD01}, {{13, kRam + 0x50}}, 0, {{0, 10}, {15, 0x08000300}, {13, kRam + 0x58}}, kKeep, 6,
     {{kRam + 0x50, 10}, {kRam + 0x54, 0x08000301}}},  // pop {r0, pc}
    {"stm_writeback", {0xC006}, {{0, kRam + 0x60}, {1, 1}, {2, 2}}, 0, {{0, kRam + 0x68}}, kKeep, 3, {},
     {{kRam + 0x60, 1}, {kRam + 0x64, 2}}},  // stmia r0!, {r1, r2}
    {"ldm_base_in_list", {0xC803}, {{0, kRam + 0x70}}, 0, {{0, 5}, {1, 6}}, kKeep, 3,
     {{kRam + 0x70, 5}, {kRam + 0x74, 6}}},  // ldmia r0, {r0, r1}
    {"ldm_writeback", {0xC806}, {{0, kRam + 0x70}}, 0, {{0, kRam + 0x78}, {1, 5}, {2, 6}}, kKeep, 3,
     {{kRam + 0x70, 5}, {kRam + 0x74, 6}}},  // ldmia r0!, {r1, r2}
    // Branches.
    {"b_self", {0xE7FE}, {}, 0, {{15, kCode}}, kKeep, 3},                     // b .
    {"beq_taken", {0xD001}, {}, kZ, {{15, kPc4 + 2}}, kKeep, 3},               // beq .+6
    {"beq_not_taken", {0xD001}, {}, 0, {{15, kCode + 2}}, kKeep, 1},
    {"bgt_not_when_v", {0xDC01}, {}, kV, {{15, kCode + 2}}, kKeep, 1},         // bgt .+6
    {"ble_backward", {0xDDFD}, {}, kZ, {{15, kCode - 2}}, kKeep, 3},           // ble .-2
    {"bl_forward", {0xF000, 0xF802}, {}, 0, {{15, kCode + 8}, {14, (kCode + 4) | 1}}, kKeep, 4},  // bl .+8
    {"bl_backward", {0xF7FF, 0xFFFE}, {}, 0, {{15, kCode}, {14, (kCode + 4) | 1}}, kKeep, 4},    // bl .
    {"bx_thumb", {0x4708}, {{1, 0x08000201}}, 0, {{15, 0x08000200}}, kKeep, 3},  // bx r1
    {"blx_reg", {0x4788}, {{1, 0x08000201}}, 0, {{15, 0x08000200}, {14, (kCode + 2) | 1}}, kKeep, 3},  // blx r1
    // System.
    {"nop", {0xBF00}, {}, kN, {}, kKeep, 1},                                  // nop
    {"dsb", {0xF3BF, 0x8F4F}, {}, 0, {{15, kCode + 4}}, kKeep, 4},            // dsb sy
    {"mrs_apsr", {0xF3EF, 0x8000}, {}, kN | kC, {{0, 0xA0000000}}, kKeep, 4}, // mrs r0, apsr
    {"mrs_xpsr_thread", {0xF3EF, 0x8003}, {}, kZ, {{0, 0x40000000}}, kKeep, 4},  // mrs r0, xpsr
    {"msr_apsr", {0xF380, 0x8800}, {{0, 0x90000000}}, 0, {}, kN | kV, 4},     // msr apsr_nzcvq, r0
    {"msr_apsr_n_and_z", {0xF380, 0x8800}, {{0, 0xF0000000}}, 0, {}, kN | kZ | kC | kV, 4},
    {"bmi_with_n_and_z", {0xD401}, {}, kN | kZ, {{15, kPc4 + 2}}, kKeep, 3},   // bmi .+6
    {"bne_with_n_and_z", {0xD101}, {}, kN | kZ, {{15, kCode + 2}}, kKeep, 1},  // bne .+6
    {"mrs_msp", {0xF3EF, 0x8008}, {}, 0, {{0, kStackTop}}, kKeep, 4},         // mrs r0, msp
};

INSTANTIATE_TEST_SUITE_P(Thumb, Instruction, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// PRIMASK and the stack pointers are not in the general register file.
TEST(SystemRegisters, CpsAndMsrReachPrimaskControlAndPsp) {
  Harness h;
  h.vectors(kCode);
  h.code(kCode, {
                    0xB672,          // cpsid i
                    0xF3EF, 0x8010,  // mrs r0, primask
                    0xB662,          // cpsie i
                    0xF381, 0x8809,  // msr psp, r1
                    0xF382, 0x8814,  // msr control, r2
                    0xF3EF, 0x8314,  // mrs r3, control
                });
  h.cpu.reset();
  h.cpu.set_reg(1, kRam + 0x400);
  h.cpu.set_reg(2, 2);
  h.cpu.step();
  EXPECT_EQ(h.cpu.primask(), 1u);
  h.cpu.step();
  EXPECT_EQ(h.cpu.reg(0), 1u);
  h.cpu.step();
  EXPECT_EQ(h.cpu.primask(), 0u);
  h.cpu.step();
  EXPECT_EQ(h.cpu.psp(), kRam + 0x400);
  h.cpu.step();
  EXPECT_EQ(h.cpu.control(), 2u);
  EXPECT_EQ(h.cpu.reg(13), kRam + 0x400) << "thread mode now on the process stack";
  EXPECT_EQ(h.cpu.msp(), kStackTop);
  h.cpu.step();
  EXPECT_EQ(h.cpu.reg(3), 2u);
}

}  // namespace
}  // namespace sim::test
