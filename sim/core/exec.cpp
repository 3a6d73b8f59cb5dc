// Instruction bodies of the ARMv6-M Thumb set and the decode table that maps every
// 16-bit first halfword straight to its body. On entry r15 already holds the address
// of the next halfword; the architectural PC operand is r15 + 2.
#include <array>
#include <bit>
#include <cstdio>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "core/cpu.h"
#include "core/cpu_access.h"
#include "core/exec.h"

// The flag-setting bodies in x86 assembly where the host has it. SINUVO_PORTABLE_FLAGS picks
// the portable C++ bodies that other hosts run, so that a build here compiles and tests them.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(SINUVO_PORTABLE_FLAGS)
#define SINUVO_X86_FLAGS 1
#else
#define SINUVO_X86_FLAGS 0
#endif

namespace sim {

namespace {
// Register-list sizes by table: without a popcount instruction in the host's baseline,
// std::popcount is a library call on every PUSH and POP.
constexpr std::array<std::uint8_t, 256> kBitsIn = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<std::uint8_t>(std::popcount(i));
  return t;
}();
constexpr unsigned list_size(std::uint32_t list) { return kBitsIn[list & 0xFF] + kBitsIn[(list >> 8) & 0xFF]; }
}  // namespace

struct Exec {
  using R = std::uint32_t;

  static R pc_operand(const Cpu& c) { return c.r_[15] + 2; }
  static R this_pc(const Cpu& c) { return c.r_[15] - 2; }
  static R hi(const Cpu& c, unsigned n) { return n == 15 ? pc_operand(c) : c.r_[n]; }

  static void nz(Cpu& c, R r) { c.set_nz(r); }
  static R add_with_carry(Cpu& c, R x, R y, R carry) {
    const std::uint64_t wide = std::uint64_t{x} + y + carry;
    const R r = static_cast<R>(wide);
    c.set_nz(r);
    c.c_ = static_cast<R>(wide >> 32);
    c.v_ = (~(x ^ y) & (x ^ r)) >> 31;
    return r;
  }
  // AddWithCarry(x, y, 0) and AddWithCarry(x, ~y, 1), with the host's flags: on x86 one
  // add or sub gives carry (for a subtraction, NOT borrow) and overflow at once, which
  // the compiler's builtins would compute with an instruction each.
  static R adds(Cpu& c, R x, R y) {
#if SINUVO_X86_FLAGS
    std::uint64_t r = x;  // the 32-bit add clears the upper half: nz_ as it is
    asm("addl %[y], %k[r]\n\tsetc %[carry]\n\tseto %[overflow]"
        : [r] "+r"(r), [carry] "=m"(c.c_), [overflow] "=m"(c.v_)
        : [y] "rm"(y)
        : "cc");
    c.nz_ = r;
    return static_cast<R>(r);
#else
    R r;
    c.c_ = __builtin_add_overflow(x, y, &r);
    std::int32_t s;
    c.v_ = __builtin_add_overflow(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), &s);
    c.set_nz(r);
    return r;
#endif
  }
  static R subs(Cpu& c, R x, R y) {
#if SINUVO_X86_FLAGS
    std::uint64_t r = x;  // the 32-bit sub clears the upper half: nz_ as it is
    asm("subl %[y], %k[r]\n\tsetae %[carry]\n\tseto %[overflow]"
        : [r] "+r"(r), [carry] "=m"(c.c_), [overflow] "=m"(c.v_)
        : [y] "rm"(y)
        : "cc");
    c.nz_ = r;
    return static_cast<R>(r);
#else
    const R r = x - y;
    c.c_ = x >= y;
    std::int32_t s;
    c.v_ = __builtin_sub_overflow(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), &s);
    c.set_nz(r);
    return r;
#endif
  }

  static R undefined(Cpu& c, R op) {
    c.undefined_instruction(op, this_pc(c));
    return 0;
  }
  static R unpredictable(Cpu& c, R op) {
    c.undefined_instruction(op, this_pc(c));
    return 0;
  }

  // LSLS/LSRS/ASRS Rd, Rm, #imm5; `shifted` for a shift by 1 to 31.
  template <int kind>
  static void shifted(Cpu& c, unsigned d, R m, unsigned imm) {
#if SINUVO_X86_FLAGS
    // By 1 to 31 the host's shift leaves the last bit shifted out in its carry, which is C.
    std::uint64_t wide = m;
    if constexpr (kind == 0) {
      asm("shll %%cl, %k[r]\n\tsetc %[carry]" : [r] "+r"(wide), [carry] "=m"(c.c_) : "c"(imm) : "cc");
    } else if constexpr (kind == 1) {
      asm("shrl %%cl, %k[r]\n\tsetc %[carry]" : [r] "+r"(wide), [carry] "=m"(c.c_) : "c"(imm) : "cc");
    } else {
      asm("sarl %%cl, %k[r]\n\tsetc %[carry]" : [r] "+r"(wide), [carry] "=m"(c.c_) : "c"(imm) : "cc");
    }
    c.r_[d] = static_cast<R>(wide);
    c.nz_ = wide;
#else
    R r;
    if constexpr (kind == 0) {  // LSLS
      c.c_ = (m >> (32 - imm)) & 1;
      r = m << imm;
    } else if constexpr (kind == 1) {  // LSRS
      c.c_ = (m >> (imm - 1)) & 1;
      r = m >> imm;
    } else {  // ASRS
      c.c_ = (m >> (imm - 1)) & 1;
      r = static_cast<R>(static_cast<std::int32_t>(m) >> imm);
    }
    c.r_[d] = r;
    nz(c, r);
#endif
  }
  template <int kind>
  static R shift_imm(Cpu& c, R op) {
    const unsigned d = op & 7, imm = (op >> 6) & 31;
    const R m = c.r_[(op >> 3) & 7];
    if (imm != 0) {
      shifted<kind>(c, d, m, imm);
      return 1;
    }
    R r = m;  // LSLS #0 is MOVS; LSRS and ASRS #0 shift by 32
    if constexpr (kind != 0) {
      c.c_ = m >> 31;
      r = kind == 1 ? 0 : static_cast<R>(static_cast<std::int32_t>(m) >> 31);
    }
    c.r_[d] = r;
    nz(c, r);
    return 1;
  }

  // ADDS/SUBS Rd, Rn, Rm and Rd, Rn, #imm3
  template <bool kSub, bool kImm>
  static R add_sub3(Cpu& c, R op) {
    const R n = c.r_[(op >> 3) & 7];
    const R m = kImm ? ((op >> 6) & 7) : c.r_[(op >> 6) & 7];
    c.r_[op & 7] = kSub ? subs(c, n, m) : adds(c, n, m);
    return 1;
  }

  // MOVS/CMP/ADDS/SUBS Rd, #imm8
  template <int kind>
  static R imm8(Cpu& c, R op) {
    const unsigned d = (op >> 8) & 7;
    const R i = op & 0xFF;
    if constexpr (kind == 0) {
      c.r_[d] = i;
      nz(c, i);
    } else if constexpr (kind == 1) {
      subs(c, c.r_[d], i);
    } else if constexpr (kind == 2) {
      c.r_[d] = adds(c, c.r_[d], i);
    } else {
      c.r_[d] = subs(c, c.r_[d], i);
    }
    return 1;
  }

  // ANDS, EORS, ORRS, MULS: on x86 the 32-bit operation leaves the result zero-extended,
  // so it is stored as nz_ without another instruction.
  template <int kind>
  static void logical(Cpu& c, unsigned d, R a, R m) {
    std::uint64_t wide = a;
#if SINUVO_X86_FLAGS
    if constexpr (kind == 0x0) asm("andl %[m], %k[r]" : [r] "+r"(wide) : [m] "rm"(m) : "cc");
    else if constexpr (kind == 0x1) asm("xorl %[m], %k[r]" : [r] "+r"(wide) : [m] "rm"(m) : "cc");
    else if constexpr (kind == 0xC) asm("orl %[m], %k[r]" : [r] "+r"(wide) : [m] "rm"(m) : "cc");
    else asm("imull %[m], %k[r]" : [r] "+r"(wide) : [m] "rm"(m) : "cc");
#else
    if constexpr (kind == 0x0) wide = a & m;
    else if constexpr (kind == 0x1) wide = a ^ m;
    else if constexpr (kind == 0xC) wide = a | m;
    else wide = R{a * m};
#endif
    c.r_[d] = static_cast<R>(wide);
    c.nz_ = wide;
  }

  // The sixteen register-to-register data-processing operations (0x4000-0x43FF).
  template <int kind>
  static void data_op(Cpu& c, unsigned d, R m) {
    const R a = c.r_[d];
    R r = 0;
    switch (kind) {
      case 0x0: logical<kind>(c, d, a, m); return;                 // ANDS
      case 0x1: logical<kind>(c, d, a, m); return;                 // EORS
      case 0x2: {                                                  // LSLS (register)
        const unsigned s = m & 0xFF;
        if (s == 0) r = a;
        else if (s < 32) { c.c_ = (a >> (32 - s)) & 1; r = a << s; }
        else if (s == 32) { c.c_ = a & 1; r = 0; }
        else { c.c_ = 0; r = 0; }
        break;
      }
      case 0x3: {                                                  // LSRS (register)
        const unsigned s = m & 0xFF;
        if (s == 0) r = a;
        else if (s < 32) { c.c_ = (a >> (s - 1)) & 1; r = a >> s; }
        else if (s == 32) { c.c_ = a >> 31; r = 0; }
        else { c.c_ = 0; r = 0; }
        break;
      }
      case 0x4: {                                                  // ASRS (register)
        const unsigned s = m & 0xFF;
        const auto sa = static_cast<std::int32_t>(a);
        if (s == 0) r = a;
        else if (s < 32) { c.c_ = (a >> (s - 1)) & 1; r = static_cast<R>(sa >> s); }
        else { c.c_ = a >> 31; r = static_cast<R>(sa >> 31); }
        break;
      }
      case 0x5: c.r_[d] = add_with_carry(c, a, m, c.c_); return;      // ADCS
      case 0x6: c.r_[d] = add_with_carry(c, a, ~m, c.c_); return;     // SBCS
      case 0x7: {                                                  // RORS
        const unsigned s = m & 0xFF;
        if (s == 0) r = a;
        else { r = std::rotr(a, static_cast<int>(s & 31)); c.c_ = r >> 31; }
        break;
      }
      case 0x8: nz(c, a & m); return;                              // TST
      case 0x9: c.r_[d] = subs(c, 0, m); return;                   // RSBS Rd, Rn, #0
      case 0xA: subs(c, a, m); return;                             // CMP
      case 0xB: adds(c, a, m); return;                             // CMN
      case 0xC: logical<kind>(c, d, a, m); return;                 // ORRS
      case 0xD: logical<kind>(c, d, a, m); return;                 // MULS
      case 0xE: r = a & ~m; break;                                 // BICS
      case 0xF: r = ~m; break;                                     // MVNS
    }
    c.r_[d] = r;
    nz(c, r);
  }
  template <int kind>
  static R data(Cpu& c, R op) {
    data_op<kind>(c, op & 7, c.r_[(op >> 3) & 7]);
    return 1;
  }

  static void write_sp(Cpu& c, R v) {
    c.r_[13] = v & ~3u;
    c.note_sp();
  }

  static R add_hi(Cpu& c, R op) {  // ADD Rdn, Rm
    const unsigned d = ((op >> 4) & 8) | (op & 7), m = (op >> 3) & 15;
    if (d == 15 && m == 15) return unpredictable(c, op);
    const R r = hi(c, d) + hi(c, m);
    if (d == 15) {
      c.r_[15] = r & ~1u;
      return 3;
    }
    if (d == 13) write_sp(c, r); else c.r_[d] = r;
    return 1;
  }
  static R cmp_hi(Cpu& c, R op) {  // CMP Rn, Rm
    const unsigned n = ((op >> 4) & 8) | (op & 7), m = (op >> 3) & 15;
    if ((n < 8 && m < 8) || n == 15 || m == 15) return unpredictable(c, op);
    subs(c, c.r_[n], c.r_[m]);
    return 1;
  }
  static R mov_hi(Cpu& c, R op) {  // MOV Rd, Rm
    const unsigned d = ((op >> 4) & 8) | (op & 7), m = (op >> 3) & 15;
    const R v = hi(c, m);
    if (d == 15) {
      c.r_[15] = v & ~1u;
      return 3;
    }
    if (d == 13) write_sp(c, v); else c.r_[d] = v;
    return 1;
  }
  static R bx(Cpu& c, R op) {  // BX Rm
    if (op & 7) return unpredictable(c, op);
    return 3 + c.bx_write_pc(hi(c, (op >> 3) & 15));
  }
  static R blx(Cpu& c, R op) {  // BLX Rm
    const unsigned m = (op >> 3) & 15;
    if ((op & 7) || m == 15) return unpredictable(c, op);
    const R target = c.r_[m];
    c.r_[14] = c.r_[15] | 1;
    c.branch_interworking(target);
    return 3;
  }

  static R ldr_literal(Cpu& c, R op) {  // LDR Rt, [PC, #imm8*4]
    R v = 0;
    if (!c.load((pc_operand(c) & ~3u) + (op & 0xFF) * 4, 4, v)) return 0;
    c.r_[(op >> 8) & 7] = v;
    return 2;
  }

  // STR/STRH/STRB/LDRSB/LDR/LDRH/LDRB/LDRSH Rt, [Rn, Rm]
  template <int kind>
  static R ldst_reg(Cpu& c, R op) {
    const R address = c.r_[(op >> 3) & 7] + c.r_[(op >> 6) & 7];
    const unsigned t = op & 7;
    R v = 0;
    switch (kind) {
      case 0: return c.store(address, 4, c.r_[t]) ? 2 : 0;
      case 1: return c.store(address, 2, c.r_[t]) ? 2 : 0;
      case 2: return c.store(address, 1, c.r_[t]) ? 2 : 0;
      case 3:
        if (!c.load(address, 1, v)) return 0;
        c.r_[t] = static_cast<R>(static_cast<std::int8_t>(v));
        return 2;
      case 4: if (!c.load(address, 4, v)) return 0; c.r_[t] = v; return 2;
      case 5: if (!c.load(address, 2, v)) return 0; c.r_[t] = v; return 2;
      case 6: if (!c.load(address, 1, v)) return 0; c.r_[t] = v; return 2;
      default:
        if (!c.load(address, 2, v)) return 0;
        c.r_[t] = static_cast<R>(static_cast<std::int16_t>(v));
        return 2;
    }
  }

  // STR/LDR/STRB/LDRB/STRH/LDRH Rt, [Rn, #imm5 * size]
  template <unsigned kSize, bool kLoad>
  static R ldst_imm(Cpu& c, R op) {
    const R address = c.r_[(op >> 3) & 7] + ((op >> 6) & 31) * kSize;
    const unsigned t = op & 7;
    if constexpr (kLoad) {
      R v = 0;
      if (!c.load(address, kSize, v)) return 0;
      c.r_[t] = v;
      return 2;
    } else {
      return c.store(address, kSize, c.r_[t]) ? 2 : 0;
    }
  }

  template <bool kLoad>
  static R ldst_sp(Cpu& c, R op) {  // STR/LDR Rt, [SP, #imm8*4]
    const R address = c.r_[13] + (op & 0xFF) * 4;
    const unsigned t = (op >> 8) & 7;
    if constexpr (kLoad) {
      R v = 0;
      if (!c.load(address, 4, v)) return 0;
      c.r_[t] = v;
      return 2;
    } else {
      return c.store(address, 4, c.r_[t]) ? 2 : 0;
    }
  }

  static R adr(Cpu& c, R op) {  // ADR Rd, label
    c.r_[(op >> 8) & 7] = (pc_operand(c) & ~3u) + (op & 0xFF) * 4;
    return 1;
  }
  static R add_rd_sp(Cpu& c, R op) {  // ADD Rd, SP, #imm8*4
    c.r_[(op >> 8) & 7] = c.r_[13] + (op & 0xFF) * 4;
    return 1;
  }
  static R add_sp(Cpu& c, R op) {  // ADD SP, SP, #imm7*4
    c.r_[13] += (op & 0x7F) * 4;
    return 1;
  }
  static R sub_sp(Cpu& c, R op) {  // SUB SP, SP, #imm7*4
    c.r_[13] -= (op & 0x7F) * 4;
    c.note_sp();
    return 1;
  }

  template <int kind>
  static R extended(R m) {  // SXTH, SXTB, UXTH, UXTB
    if constexpr (kind == 0) return static_cast<R>(static_cast<std::int16_t>(m));
    else if constexpr (kind == 1) return static_cast<R>(static_cast<std::int8_t>(m));
    else if constexpr (kind == 2) return m & 0xFFFF;
    else return m & 0xFF;
  }
  template <int kind>
  static R extend(Cpu& c, R op) {
    c.r_[op & 7] = extended<kind>(c.r_[(op >> 3) & 7]);
    return 1;
  }

  template <int kind>
  static R reversed(R m) {  // REV, REV16, REVSH
    if constexpr (kind == 0) return __builtin_bswap32(m);
    else if constexpr (kind == 1) return ((m & 0x00FF00FFu) << 8) | ((m >> 8) & 0x00FF00FFu);
    else return static_cast<R>(static_cast<std::int16_t>(((m & 0xFF) << 8) | ((m >> 8) & 0xFF)));
  }
  template <int kind>
  static R reverse(Cpu& c, R op) {
    c.r_[op & 7] = reversed<kind>(c.r_[(op >> 3) & 7]);
    return 1;
  }

  // Register lists: when the whole block lies in the RAM fast window (word aligned, no
  // watchpoints), one range check and the set bits only; anything else word by word
  // through the checked path, which faults at the first access that does.
  static std::uint8_t* ram_block(Cpu& c, R address, unsigned count) {
    const R off = address - Bus::kRamBase;
    if ((address & 3) || off >= c.ram_fast_size_ || c.ram_fast_size_ - off < 4 * count) return nullptr;
    return c.ram_host_ + off;
  }
  static void store_list(Cpu& c, std::uint8_t* p, R list) {
    R differ = 0;
    for (; list; list &= list - 1, p += 4) {
      const R v = c.r_[static_cast<unsigned>(std::countr_zero(list))];
      differ |= host_get(p, 4) ^ v;
      host_put(p, 4, v);
    }
    if (differ) c.memory_changed();
  }
  static bool store_list_checked(Cpu& c, R address, R list) {
    for (; list; list &= list - 1, address += 4)
      if (!c.store(address, 4, c.r_[std::countr_zero(list)])) return false;
    return true;
  }
  template <std::size_t kSize>
  static bool load_list(Cpu& c, R address, unsigned count, R list, std::array<R, kSize>& loaded) {
    if (const std::uint8_t* p = ram_block(c, address, count)) {
      for (; list; list &= list - 1, p += 4) loaded[std::countr_zero(list)] = host_get(p, 4);
      return true;
    }
    for (; list; list &= list - 1, address += 4)
      if (!c.load(address, 4, loaded[std::countr_zero(list)])) return false;
    return true;
  }

  static R push(Cpu& c, R op) {  // PUSH {list[, LR]}
    const R list = (op & 0xFF) | ((op & 0x100) << 6);
    if (list == 0) return unpredictable(c, op);
    const unsigned count = list_size(list);
    const R base = c.r_[13] - 4 * count;
    if (std::uint8_t* p = ram_block(c, base, count)) {
      store_list(c, p, list);
    } else if (!store_list_checked(c, base, list)) {
      return 0;
    }
    c.r_[13] = base;
    c.note_sp();
    return 1 + count;
  }

  static R pop(Cpu& c, R op) {  // POP {list[, PC]}
    const R list = (op & 0xFF) | ((op & 0x100) << 7);
    if (list == 0) return unpredictable(c, op);
    const unsigned count = list_size(list);
    std::array<R, 16> loaded;
    const R address = c.r_[13];
    if (!load_list(c, address, count, list, loaded)) return 0;
    for (R low = list & 0xFF; low; low &= low - 1) c.r_[std::countr_zero(low)] = loaded[std::countr_zero(low)];
    c.r_[13] = address + 4 * count;
    if (list & 0x8000) return 4 + count + c.bx_write_pc(loaded[15]);
    return 1 + count;
  }

  static R stm(Cpu& c, R op) {  // STM Rn!, {list}
    const unsigned n = (op >> 8) & 7;
    const R list = op & 0xFF;
    if (list == 0) return unpredictable(c, op);
    const unsigned count = list_size(list);
    const R address = c.r_[n];
    if (std::uint8_t* p = ram_block(c, address, count)) {
      store_list(c, p, list);
    } else if (!store_list_checked(c, address, list)) {
      return 0;
    }
    c.r_[n] = address + 4 * count;
    return 1 + count;
  }

  static R ldm(Cpu& c, R op) {  // LDM Rn{!}, {list}
    const unsigned n = (op >> 8) & 7;
    const R list = op & 0xFF;
    if (list == 0) return unpredictable(c, op);
    const unsigned count = list_size(list);
    std::array<R, 8> loaded;
    const R address = c.r_[n];
    if (!load_list(c, address, count, list, loaded)) return 0;
    if (!(list & (1u << n))) c.r_[n] = address + 4 * count;
    for (R bits = list; bits; bits &= bits - 1) c.r_[std::countr_zero(bits)] = loaded[std::countr_zero(bits)];
    return 1 + count;
  }

  static bool condition(const Cpu& c, unsigned cond) {
    switch (cond) {
      case 0x0: return c.flag_z();
      case 0x1: return !c.flag_z();
      case 0x2: return c.c_;
      case 0x3: return !c.c_;
      case 0x4: return c.flag_n();
      case 0x5: return !c.flag_n();
      case 0x6: return c.v_;
      case 0x7: return !c.v_;
      case 0x8: return c.c_ && !c.flag_z();
      case 0x9: return !c.c_ || c.flag_z();
      case 0xA: return c.flag_n() == c.v_;
      case 0xB: return c.flag_n() != c.v_;
      case 0xC: return !c.flag_z() && c.flag_n() == c.v_;
      default: return c.flag_z() || c.flag_n() != c.v_;
    }
  }

  template <unsigned kCond>
  static R b_cond(Cpu& c, R op) {  // B<c> label
    if (!condition(c, kCond)) return 1;
    const auto offset = static_cast<R>(static_cast<std::int8_t>(op & 0xFF)) * 2;
    const R branch = this_pc(c);
    const R target = pc_operand(c) + offset;
    c.r_[15] = target;
    if (target <= branch && c.fast_forward_) c.note_backward_branch(branch, 3);
    return 3;
  }

  static R b(Cpu& c, R op) {  // B label
    const R offset = static_cast<R>(static_cast<std::int32_t>(op << 21) >> 20);
    const R branch = this_pc(c);
    const R target = pc_operand(c) + offset;
    c.r_[15] = target;
    if (target <= branch && c.fast_forward_) c.note_backward_branch(branch, 3);
    return 3;
  }

  static R svc(Cpu& c, R) {  // SVC #imm8
    c.supervisor_call();
    return 1;
  }
  static R bkpt(Cpu& c, R op) {  // BKPT #imm8
    c.breakpoint_instruction(op & 0xFF, this_pc(c));
    return 0;
  }

  static R cps(Cpu& c, R op) {  // CPSIE i / CPSID i
    c.set_primask((op >> 4) & 1);
    return 1;
  }
  static R nop(Cpu&, R) { return 1; }  // NOP, YIELD, unallocated hints
  static R wfe(Cpu& c, R) {
    c.wait(true);
    return 2;
  }
  static R wfi(Cpu& c, R) {
    c.wait(false);
    return 2;
  }
  static R sev(Cpu& c, R) {
    c.event_register_ = true;
    return 1;
  }

  // 32-bit encodings: BL, MSR, MRS and the barriers; everything else is undefined.
  static R thumb32(Cpu& c, R op) {
    R hw2;
    if (!c.fetch16(c.r_[15], hw2)) return 0;
    if ((hw2 & 0xD000) == 0xD000) {  // BL label
      const R s = (op >> 10) & 1;
      const R i1 = ~((hw2 >> 13) ^ s) & 1;
      const R i2 = ~((hw2 >> 11) ^ s) & 1;
      R offset = (s << 24) | (i1 << 23) | (i2 << 22) | ((op & 0x3FF) << 12) | ((hw2 & 0x7FF) << 1);
      offset = static_cast<R>(static_cast<std::int32_t>(offset << 7) >> 7);
      const R next = c.r_[15] + 2;
      c.r_[14] = next | 1;
      c.r_[15] = next + offset;
      return 4;
    }
    if ((op & 0xFFF0) == 0xF380 && (hw2 & 0xFF00) == 0x8800) {  // MSR <sysm>, Rn
      if (!c.msr(hw2 & 0xFF, op & 15)) return undefined(c, op);
      c.r_[15] += 2;
      return 4;
    }
    if (op == 0xF3EF && (hw2 & 0xF000) == 0x8000) {  // MRS Rd, <sysm>
      if (!c.mrs(hw2 & 0xFF, (hw2 >> 8) & 15)) return undefined(c, op);
      c.r_[15] += 2;
      return 4;
    }
    if (op == 0xF3BF && (hw2 & 0xFFF0) >= 0x8F40 && (hw2 & 0xFFF0) <= 0x8F60) {  // DSB/DMB/ISB
      c.r_[15] += 2;
      return 4;
    }
    return undefined(c, op);
  }

  // --- the threaded loop over decoded main flash --------------------------------------

  // Cpu::load and Cpu::store where they need no bus: false, with nothing changed, where
  // the instruction must go the checked way (its body in the table).
  static bool fast_load(const Cpu& c, R address, unsigned size, R& value) {
    if (address & (size - 1)) return false;
    std::uint32_t off = address - Bus::kRamBase;
    if (off < c.ram_fast_size_) [[likely]] {
      value = host_get(c.ram_host_ + off, size);
      return true;
    }
    off = address - Bus::kFlashBase;
    if (off >= Bus::kFlashSize) return false;
    value = host_get(c.flash_host_ + off, size);
    return true;
  }
  static bool fast_store(Cpu& c, R address, unsigned size, R value) {
    const std::uint32_t off = address - Bus::kRamBase;
    if ((address & (size - 1)) || off >= c.ram_fast_size_) return false;
    std::uint8_t* p = c.ram_host_ + off;
    const std::uint32_t mask = size == 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1;
    if (host_get(p, size) != (value & mask)) {
      c.memory_changed();
      host_put(p, size, value);
    }
    return true;
  }

  // The low registers of `list` from consecutive words at `p` (POP from the RAM window).
  static void registers_from(Cpu& c, const std::uint8_t* p, R list) {
    for (; list; list &= list - 1, p += 4) c.r_[static_cast<unsigned>(std::countr_zero(list))] = host_get(p, 4);
  }

  static void note_sp(Cpu& c) {
    if (c.r_[13] < c.min_sp_) [[unlikely]] c.min_sp_ = c.r_[13];
  }

  static void decode(Decoded& out, R off, const std::uint8_t* flash);
  static void decode_run(Cpu& c, Decoded* dec, Decoded* first, const void* const* bodies,
                         const void* const* singles);
  static FlashStop run_flash(Cpu& c, StopReason& reason);
};

namespace {

struct Pattern {
  std::uint16_t mask;
  std::uint16_t value;
  Handler handler;
};

// Every first halfword maps to one body. Patterns must not overlap: the table is
// refused at start-up if two of them claim the same encoding.
DecodeTable build_table() {
  std::vector<Pattern> p;
  auto add = [&](std::uint16_t mask, std::uint16_t value, Handler h) { p.push_back({mask, value, h}); };
  using E = Exec;
  add(0xF800, 0x0000, E::shift_imm<0>);
  add(0xF800, 0x0800, E::shift_imm<1>);
  add(0xF800, 0x1000, E::shift_imm<2>);
  add(0xFE00, 0x1800, E::add_sub3<false, false>);
  add(0xFE00, 0x1A00, E::add_sub3<true, false>);
  add(0xFE00, 0x1C00, E::add_sub3<false, true>);
  add(0xFE00, 0x1E00, E::add_sub3<true, true>);
  add(0xF800, 0x2000, E::imm8<0>);
  add(0xF800, 0x2800, E::imm8<1>);
  add(0xF800, 0x3000, E::imm8<2>);
  add(0xF800, 0x3800, E::imm8<3>);
  const Handler data[16] = {E::data<0>,  E::data<1>,  E::data<2>,  E::data<3>, E::data<4>,  E::data<5>,
                            E::data<6>,  E::data<7>,  E::data<8>,  E::data<9>, E::data<10>, E::data<11>,
                            E::data<12>, E::data<13>, E::data<14>, E::data<15>};
  for (unsigned k = 0; k < 16; ++k) add(0xFFC0, static_cast<std::uint16_t>(0x4000 | (k << 6)), data[k]);
  add(0xFF00, 0x4400, E::add_hi);
  add(0xFF00, 0x4500, E::cmp_hi);
  add(0xFF00, 0x4600, E::mov_hi);
  add(0xFF80, 0x4700, E::bx);
  add(0xFF80, 0x4780, E::blx);
  add(0xF800, 0x4800, E::ldr_literal);
  const Handler ldst[8] = {E::ldst_reg<0>, E::ldst_reg<1>, E::ldst_reg<2>, E::ldst_reg<3>,
                           E::ldst_reg<4>, E::ldst_reg<5>, E::ldst_reg<6>, E::ldst_reg<7>};
  for (unsigned k = 0; k < 8; ++k) add(0xFE00, static_cast<std::uint16_t>(0x5000 | (k << 9)), ldst[k]);
  add(0xF800, 0x6000, E::ldst_imm<4, false>);
  add(0xF800, 0x6800, E::ldst_imm<4, true>);
  add(0xF800, 0x7000, E::ldst_imm<1, false>);
  add(0xF800, 0x7800, E::ldst_imm<1, true>);
  add(0xF800, 0x8000, E::ldst_imm<2, false>);
  add(0xF800, 0x8800, E::ldst_imm<2, true>);
  add(0xF800, 0x9000, E::ldst_sp<false>);
  add(0xF800, 0x9800, E::ldst_sp<true>);
  add(0xF800, 0xA000, E::adr);
  add(0xF800, 0xA800, E::add_rd_sp);
  add(0xFF80, 0xB000, E::add_sp);
  add(0xFF80, 0xB080, E::sub_sp);
  add(0xFFC0, 0xB200, E::extend<0>);
  add(0xFFC0, 0xB240, E::extend<1>);
  add(0xFFC0, 0xB280, E::extend<2>);
  add(0xFFC0, 0xB2C0, E::extend<3>);
  add(0xFE00, 0xB400, E::push);
  add(0xFFFF, 0xB662, E::cps);
  add(0xFFFF, 0xB672, E::cps);
  add(0xFFC0, 0xBA00, E::reverse<0>);
  add(0xFFC0, 0xBA40, E::reverse<1>);
  add(0xFFC0, 0xBAC0, E::reverse<2>);
  add(0xFE00, 0xBC00, E::pop);
  add(0xFF00, 0xBE00, E::bkpt);
  add(0xFFFF, 0xBF00, E::nop);
  add(0xFFFF, 0xBF10, E::nop);
  add(0xFFFF, 0xBF20, E::wfe);
  add(0xFFFF, 0xBF30, E::wfi);
  add(0xFFFF, 0xBF40, E::sev);
  for (unsigned h = 5; h < 16; ++h) add(0xFFFF, static_cast<std::uint16_t>(0xBF00 | (h << 4)), E::nop);
  add(0xF800, 0xC000, E::stm);
  add(0xF800, 0xC800, E::ldm);
  const Handler bcc[14] = {E::b_cond<0>, E::b_cond<1>, E::b_cond<2>,  E::b_cond<3>,  E::b_cond<4>,
                           E::b_cond<5>, E::b_cond<6>, E::b_cond<7>,  E::b_cond<8>,  E::b_cond<9>,
                           E::b_cond<10>, E::b_cond<11>, E::b_cond<12>, E::b_cond<13>};
  for (unsigned k = 0; k < 14; ++k) add(0xFF00, static_cast<std::uint16_t>(0xD000 | (k << 8)), bcc[k]);
  add(0xFF00, 0xDF00, E::svc);
  add(0xF800, 0xE000, E::b);
  add(0xF800, 0xF000, E::thumb32);

  DecodeTable table;
  table.fill(nullptr);
  for (const auto& pat : p) {
    // Only the encodings a pattern matches: its value with every subset of the bits its
    // mask leaves free (the subsets walked as sub = (sub - free) & free).
    const std::uint16_t free = static_cast<std::uint16_t>(~pat.mask);
    if (pat.value & free) throw std::logic_error("decode table: a pattern's value has bits outside its mask");
    std::uint16_t sub = 0;
    do {
      const std::uint16_t op = pat.value | sub;
      sub = static_cast<std::uint16_t>((sub - free) & free);
      if (table[op]) {
        char msg[64];
        std::snprintf(msg, sizeof msg, "decode table: overlapping patterns at 0x%04X", op);
        throw std::logic_error(msg);
      }
      table[op] = pat.handler;
    } while (sub != 0);
  }
  // UDF, the unallocated and the Thumb-2-only encodings.
  for (auto& h : table)
    if (!h) h = E::undefined;
  return table;
}

}  // namespace

const DecodeTable& decode_table() {
  static const DecodeTable table = build_table();
  return table;
}

}  // namespace sim

// --- the threaded loop over decoded main flash ----------------------------------------

namespace sim {

namespace {

// The bodies of the threaded loop, by kind (the index into run_flash's label tables). First
// those that account for their own cycles and instruction (branches, what takes the
// table's body, the breakpoint check, the end of flash):
#define SINUVO_OWN_BODIES(X)                                                                     \
  X(Undecoded) X(Slow) X(Leave) X(Breakpoint) X(PopPc)                                             \
  X(B0) X(B1) X(B2) X(B3) X(B4) X(B5) X(B6) X(B7) X(B8) X(B9) X(B10) X(B11) X(B12) X(B13)          \
  X(B) X(Bl) X(Bx) X(Blx)
// then those of a fixed cost that go on to the next instruction: a run of them is
// charged at once where the loop enters it.
#define SINUVO_STRAIGHT_BODIES(X)                                                                \
  X(LslImm) X(LsrImm) X(AsrImm) X(Movs) X(AddReg) X(SubReg) X(AddImm) X(SubImm) X(MovImm) X(CmpImm) \
  X(Data0) X(Data1) X(Data2) X(Data3) X(Data4) X(Data5) X(Data6) X(Data7)                          \
  X(Data8) X(Data9) X(Data10) X(Data11) X(Data12) X(Data13) X(Data14) X(Data15)                    \
  X(AddHi) X(Mov) X(LoadValue) X(Adr) X(AddNoFlags) X(SubSp)                                       \
  X(StrReg) X(StrhReg) X(StrbReg) X(LdrsbReg) X(LdrReg) X(LdrhReg) X(LdrbReg) X(LdrshReg)          \
  X(StrImm) X(StrhImm) X(StrbImm) X(LdrImm) X(LdrhImm) X(LdrbImm)                                  \
  X(Sxth) X(Sxtb) X(Uxth) X(Uxtb) X(Rev) X(Rev16) X(Revsh) X(Push) X(Pop) X(Nop)

#define SINUVO_KIND(name) k##name,
enum Kind : std::uint8_t { SINUVO_OWN_BODIES(SINUVO_KIND) SINUVO_STRAIGHT_BODIES(SINUVO_KIND) kKinds };
#undef SINUVO_KIND
constexpr unsigned kFirstStraight = kLslImm;

static_assert(kDecodedEntries == Bus::kFlashSize / 2 + 1);
static_assert(sizeof(Decoded) == 24, "an entry in three words");

// The loop's accumulator (see run_flash): cycles count from bit 24, instructions below.
constexpr int kCountBits = 24;
// A run charges at most this many cycles at once (they must fit in Decoded::ahead).
constexpr std::uint32_t kMostAhead = 255;

constexpr std::uint32_t straight_cycles(const Decoded& d) {
  if (d.kind == kLoadValue || (d.kind >= kStrReg && d.kind <= kLdrbImm)) return 2;
  if (d.kind == kPush || d.kind == kPop) return 1 + d.n;
  return 1;
}

// Whole cycles from `now` until `limit` is reached (0 when it has been).
std::int64_t cycles_until(Time now, Time limit, Time cycle) {
  if (limit <= now) return 0;
  const Time d = limit - now;
  const Time q = d / cycle + (d % cycle != 0);
  constexpr Time kFar = Time{1} << 62;
  return static_cast<std::int64_t>(q < kFar ? q : kFar);
}

}  // namespace

void Exec::decode(Decoded& out, R off, const std::uint8_t* flash) {
  const R op = host_get(flash + off, 2);
  unsigned kind = kSlow, d = 0, n = 0, m = 0;
  R imm = 0;
  const unsigned lo = op & 7, mid = (op >> 3) & 7, top = (op >> 6) & 7, r8 = (op >> 8) & 7;
  // A branch target inside flash, as the byte distance from this entry to its entry (so the
  // loop reaches it from the entry in hand); m tells a backward branch.
  auto target = [&](R offset) {
    const R t = off + 4 + offset;
    if (t >= Bus::kFlashSize) return false;
    imm = static_cast<R>((static_cast<std::int32_t>(t / 2) - static_cast<std::int32_t>(off / 2)) *
                         static_cast<std::int32_t>(sizeof(Decoded)));
    m = t <= off;
    return true;
  };
  auto list_in = [&](unsigned list_kind, R list) {
    if (list == 0) return;
    kind = list_kind;
    imm = list;
    n = list_size(list);
  };
  switch (op >> 11) {
    case 0x00: case 0x01: case 0x02:
      d = lo, m = mid, imm = (op >> 6) & 31;
      if (imm != 0) kind = kLslImm + (op >> 11);
      else if (op < 0x0800) kind = kMovs;  // LSRS and ASRS #32 are the table's
      break;
    case 0x03:
      d = lo, n = mid;
      kind = kAddReg + ((op >> 9) & 3);  // AddReg, SubReg, AddImm, SubImm
      if (op & 0x400) imm = top; else m = top;
      break;
    case 0x04: kind = kMovImm, d = r8, imm = op & 0xFF; break;
    case 0x05: kind = kCmpImm, n = r8, imm = op & 0xFF; break;
    case 0x06: kind = kAddImm, d = n = r8, imm = op & 0xFF; break;
    case 0x07: kind = kSubImm, d = n = r8, imm = op & 0xFF; break;
    case 0x08: {
      if ((op & 0xFC00) == 0x4000) {
        kind = kData0 + ((op >> 6) & 15), d = lo, m = mid;
        break;
      }
      const unsigned dn = ((op >> 4) & 8) | lo, rm = (op >> 3) & 15;
      switch ((op >> 8) & 3) {
        case 0: if (dn != 15 && dn != 13 && rm != 15) kind = kAddHi, d = dn, m = rm; break;
        case 1: if (!(dn < 8 && rm < 8) && dn != 15 && rm != 15) kind = kData10, d = dn, m = rm; break;
        case 2: if (dn != 15 && dn != 13 && rm != 15) kind = kMov, d = dn, m = rm; break;
        default: if (!(op & 7) && rm != 15) kind = (op & 0x80) ? unsigned{kBlx} : unsigned{kBx}, m = rm; break;
      }
      break;
    }
    case 0x09: {
      const R literal = ((off + 4) & ~3u) + (op & 0xFF) * 4;
      if (literal <= Bus::kFlashSize - 4) kind = kLoadValue, d = r8, imm = host_get(flash + literal, 4);
      break;
    }
    case 0x0A: case 0x0B: kind = kStrReg + ((op >> 9) & 7), d = lo, n = mid, m = top; break;
    case 0x0C: kind = kStrImm, d = lo, n = mid, imm = ((op >> 6) & 31) * 4; break;
    case 0x0D: kind = kLdrImm, d = lo, n = mid, imm = ((op >> 6) & 31) * 4; break;
    case 0x0E: kind = kStrbImm, d = lo, n = mid, imm = (op >> 6) & 31; break;
    case 0x0F: kind = kLdrbImm, d = lo, n = mid, imm = (op >> 6) & 31; break;
    case 0x10: kind = kStrhImm, d = lo, n = mid, imm = ((op >> 6) & 31) * 2; break;
    case 0x11: kind = kLdrhImm, d = lo, n = mid, imm = ((op >> 6) & 31) * 2; break;
    case 0x12: kind = kStrImm, d = r8, n = 13, imm = (op & 0xFF) * 4; break;
    case 0x13: kind = kLdrImm, d = r8, n = 13, imm = (op & 0xFF) * 4; break;
    case 0x14: kind = kAdr, d = r8, imm = ((off + 4) & ~3u) + (op & 0xFF) * 4; break;
    case 0x15: kind = kAddNoFlags, d = r8, n = 13, imm = (op & 0xFF) * 4; break;
    case 0x16: case 0x17:
      if ((op & 0xFF80) == 0xB000) kind = kAddNoFlags, d = n = 13, imm = (op & 0x7F) * 4;
      else if ((op & 0xFF80) == 0xB080) kind = kSubSp, imm = (op & 0x7F) * 4;
      else if ((op & 0xFF00) == 0xB200) kind = kSxth + ((op >> 6) & 3), d = lo, m = mid;
      else if ((op & 0xFE00) == 0xB400) list_in(kPush, (op & 0xFF) | ((op & 0x100) << 6));
      else if ((op & 0xFF80) == 0xBA00) kind = kRev + ((op >> 6) & 1), d = lo, m = mid;
      else if ((op & 0xFFC0) == 0xBAC0) kind = kRevsh, d = lo, m = mid;
      else if ((op & 0xFE00) == 0xBC00) list_in((op & 0x100) ? unsigned{kPopPc} : unsigned{kPop}, (op & 0xFF) | ((op & 0x100) << 7));
      else if ((op & 0xFF0F) == 0xBF00 && !((op >> 4) >= 0xBF2 && (op >> 4) <= 0xBF4)) kind = kNop;
      break;
    case 0x1A: case 0x1B: {
      const unsigned cond = (op >> 8) & 15;
      if (cond < 14 && target(static_cast<R>(static_cast<std::int8_t>(op & 0xFF)) * 2)) kind = kB0 + cond;
      break;
    }
    case 0x1C:
      if (target(static_cast<R>(static_cast<std::int32_t>(op << 21) >> 20))) kind = kB;
      break;
    case 0x1E: {  // BL when its second halfword is in flash too
      if (off + 2 >= Bus::kFlashSize) break;
      const R hw2 = host_get(flash + off + 2, 2);
      if ((hw2 & 0xD000) != 0xD000) break;
      const R s = (op >> 10) & 1;
      const R i1 = ~((hw2 >> 13) ^ s) & 1;
      const R i2 = ~((hw2 >> 11) ^ s) & 1;
      R offset = (s << 24) | (i1 << 23) | (i2 << 22) | ((op & 0x3FF) << 12) | ((hw2 & 0x7FF) << 1);
      offset = static_cast<R>(static_cast<std::int32_t>(offset << 7) >> 7);
      if (target(offset)) kind = kBl;
      break;
    }
    default: break;  // LDM/STM, SVC, UDF and the other 32-bit encodings: the table's bodies
  }
  if (kind == kSlow) d = n = m = 0, imm = 0;
  out.imm = imm;
  out.ahead = 0;
  out.kind = static_cast<std::uint8_t>(kind);
  out.d = static_cast<std::uint8_t>(d);
  out.n = static_cast<std::uint8_t>(n);
  out.m = static_cast<std::uint8_t>(m);
}

// Decodes from `first` to the end of its run: up to and including the first instruction
// that accounts for itself or has a breakpoint, or up to one decoded already (whose run
// is final). Then, from the back, what each straight instruction charges: itself and the
// run after it, so that a run entered anywhere is charged exactly once.
void Exec::decode_run(Cpu& c, Decoded* dec, Decoded* first, const void* const* bodies,
                      const void* const* singles) {
  Decoded* end = first;
  while (end->kind == kUndecoded) {
    const R off = static_cast<R>(end - dec) * 2;
    decode(*end, off, c.flash_host_);
    const bool flagged = !c.breakpoints_.empty() &&
                         (c.breakpoints_.contains(Bus::kFlashBase + off) || c.breakpoints_.contains(off));
    const bool straight = end->kind >= kFirstStraight;
    end->body = flagged ? bodies[kBreakpoint] : straight ? nullptr : bodies[end->kind];
    ++end;
    if (!straight || flagged) break;
  }
  for (Decoded* p = end; p-- != first;) {
    if (p->body) continue;
    const std::uint32_t cycles = straight_cycles(*p);
    const std::uint32_t rest = p[1].ahead;
    if (rest != 0 && (rest >> kCountBits) + cycles > kMostAhead) {
      p->body = singles[p->kind];  // a run too long to charge at once starts after it
      continue;
    }
    p->ahead = (cycles << kCountBits) + 1 + rest;
    p->body = bodies[p->kind];
  }
}

// Labels as values (a GNU extension both host compilers have): every body ends in a jump
// to the next one, so each instruction costs one indirect jump and no call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
FlashStop Exec::run_flash(Cpu& c, StopReason& reason) {
#define SINUVO_LABEL(name) &&L_##name,
#define SINUVO_SINGLE(name) &&L_##name##_1,
  // Where an entry jumps: inside a run, a body whose accounting the run's start did...
  static const void* const bodies[] = {SINUVO_OWN_BODIES(SINUVO_LABEL) SINUVO_STRAIGHT_BODIES(SINUVO_LABEL)};
  // ...and the same instruction accounting for itself, outside a run or near the limit.
  static const void* const singles[] = {SINUVO_OWN_BODIES(SINUVO_LABEL) SINUVO_STRAIGHT_BODIES(SINUVO_SINGLE)};
#undef SINUVO_LABEL
#undef SINUVO_SINGLE
  static_assert(std::size(bodies) == kKinds && std::size(singles) == kKinds);
  const DecodeTable& table = decode_table();

  if (!c.decoded_) {
    c.decoded_ = std::make_unique<Decoded[]>(kDecodedEntries);
    c.decoded_stale_ = true;
  }
  Decoded* const dec = c.decoded_.get();
  if (c.decoded_stale_ || c.decoded_flash_writes_ != c.port_.flash_writes) {
    for (std::uint32_t i = 0; i + 1 < kDecodedEntries; ++i)
      dec[i] = Decoded{bodies[kUndecoded], 0, 0, kUndecoded, 0, 0, 0, 2 * i};
    dec[kDecodedEntries - 1] = Decoded{bodies[kLeave], 0, 0, kLeave, 0, 0, 0, 2 * (kDecodedEntries - 1)};
    c.decoded_stale_ = false;
    c.decoded_flash_writes_ = c.port_.flash_writes;
  }

  // What only this loop knows: the instruction (e), the cycles left until the limit and
  // the instructions executed since the Cpu's counters were last brought up to date, in
  // one number: -left * 2^24 + count, which turns non-negative when the limit is reached.
  // A stretch is at most 2^23 cycles, so the count (at most one per cycle, and one
  // instruction that faulted, and one run charged ahead) stays below 2^24. Cpu time is
  // clock.now + (left0 - left) cycles; the limit was read as lim0 at t_seen.
  //
  // Where the loop enters a run of straight instructions (after a branch, a body that
  // accounted for itself, the table's body) it adds the whole run's cycles and count at
  // once and tests the limit once (SINUVO_ENTER); the run's bodies then only go on to
  // the next entry. A run that does not fit before the limit is executed one instruction
  // at a time, each accounting for itself, as every instruction did before. A body of a
  // charged run that must let someone outside look first takes back what the run charged
  // from it on (SINUVO_UNWIND), so the state seen is exact.
  R wbase = c.code_base_;
  Decoded* e = dec + (c.r_[15] - wbase) / 2;
  constexpr std::int64_t kLongest = std::int64_t{1} << (kCountBits - 1);
  std::int64_t acc, left0;
  Time t_seen, lim0;
#define SINUVO_LEFT() (-(acc >> kCountBits))
#define SINUVO_RECOMPUTE()                                         \
  do {                                                             \
    t_seen = c.clock_.now;                                         \
    lim0 = c.limit_;                                               \
    left0 = std::min(cycles_until(t_seen, lim0, c.cycle_), kLongest); \
    acc = -left0 * (std::int64_t{1} << kCountBits);                \
  } while (0)
  // Before anything outside the loop can look: the Cpu's time and count made exact.
#define SINUVO_FLUSH()                                                      \
  do {                                                                      \
    const std::int64_t left_now = SINUVO_LEFT();                            \
    c.clock_.now += Time(left0 - left_now) * c.cycle_;                      \
    c.instructions_ += static_cast<std::uint64_t>(acc & ((std::int64_t{1} << kCountBits) - 1)); \
    left0 = left_now;                                                       \
    acc = -left_now * (std::int64_t{1} << kCountBits);                      \
    t_seen = c.clock_.now;                                                  \
  } while (0)
  // The Cpu's time as a flush would make it, without the flush.
#define SINUVO_NOW() (c.clock_.now + Time(left0 - SINUVO_LEFT()) * c.cycle_)
  // After: what was called may have moved time (fast-forward) or the limit.
#define SINUVO_AFTER_CALL() \
  do {                      \
    if (c.clock_.now != t_seen || c.limit_ != lim0) SINUVO_RECOMPUTE(); \
  } while (0)
  // One instruction of `cycles` done.
#define SINUVO_COUNT(cycles) (acc += (static_cast<std::int64_t>(cycles) << kCountBits) + 1)
#define SINUVO_PC(entry) (wbase + (entry)->at)
#define SINUVO_TARGET() reinterpret_cast<Decoded*>(reinterpret_cast<char*>(e) + static_cast<std::int32_t>(e->imm))
  // Onto an entry other than by going on within its run: its run charged, or, when that
  // reaches the limit, the instruction on its own (L_Near).
#define SINUVO_ENTER(entry)            \
  do {                                 \
    e = (entry);                       \
    acc += e->ahead;                   \
    if (acc >= 0) goto L_Near;         \
    goto *e->body;                     \
  } while (0)
  // A straight body's two ends: on within a charged run, or on its own.
#define SINUVO_ON_IN_RUN() \
  do {                     \
    ++e;                   \
    goto *e->body;         \
  } while (0)
#define SINUVO_ON_ALONE(cycles) \
  do {                          \
    SINUVO_COUNT(cycles);       \
    SINUVO_ENTER(e + 1);        \
  } while (0)
  // In a straight body: what its run charged from this instruction on, taken back.
#define SINUVO_UNWIND() \
  do {                  \
    if (kCharged) acc -= e->ahead; \
  } while (0)
#define SINUVO_TO_SLOW() \
  do {                   \
    SINUVO_UNWIND();     \
    goto L_Slow;         \
  } while (0)
  // A straight body, twice: charged with its run (L_name), and on its own (L_name_1).
#define SINUVO_STRAIGHT(name, cycles, ...)                                         \
  L_##name: {                                                                      \
    [[maybe_unused]] constexpr bool kCharged = true;                               \
    __VA_ARGS__                                                                    \
  }                                                                                \
  SINUVO_ON_IN_RUN();                                                              \
  L_##name##_1: {                                                                  \
    [[maybe_unused]] constexpr bool kCharged = false;                              \
    __VA_ARGS__                                                                    \
  }                                                                                \
  SINUVO_ON_ALONE(cycles);
  // To an absolute target (even): on in the loop when it is in this window.
#define SINUVO_JUMP(cycles, to)                                      \
  do {                                                               \
    const R jump_target = (to);                                      \
    const R jump_off = jump_target - wbase;                          \
    SINUVO_COUNT(cycles);                                            \
    if (jump_off < Bus::kFlashSize) SINUVO_ENTER(dec + jump_off / 2); \
    SINUVO_FLUSH();                                                  \
    c.r_[15] = jump_target;                                          \
    goto L_Resume;                                                   \
  } while (0)
#define SINUVO_BRANCH()                                   \
  do {                                                    \
    Decoded* const to = SINUVO_TARGET();                  \
    if (e->m && c.fast_forward_ && !c.pass_over(SINUVO_PC(e), [&] { return SINUVO_NOW(); })) { \
      const R branch = SINUVO_PC(e);                      \
      SINUVO_FLUSH();                                     \
      c.r_[15] = SINUVO_PC(to);                           \
      c.note_backward_branch(branch, 3);                  \
      SINUVO_AFTER_CALL();                                \
    }                                                     \
    SINUVO_COUNT(3);                                      \
    SINUVO_ENTER(to);                                     \
  } while (0)
  // Loads and stores: RAM and flash here; a device or a hole straight to the checked
  // access (as Cpu::load and Cpu::store would go), a misaligned address by the table's
  // body, which reports it. After a device access the loop goes on only if the fetch
  // window still holds (a write may move the boot alias).
#define SINUVO_LOAD_BODY(address, size, convert)                         \
  const R at = address;                                                  \
  R value;                                                               \
  if (!fast_load(c, at, size, value)) {                                  \
    if (at & ((size) - 1)) SINUVO_TO_SLOW();                             \
    SINUVO_UNWIND();                                                     \
    const R pc = SINUVO_PC(e);                                           \
    SINUVO_FLUSH();                                                      \
    c.r_[15] = pc + 2;                                                   \
    const std::uint64_t loaded = c.load_beyond(at, size);                \
    SINUVO_AFTER_CALL();                                                 \
    if (loaded & Cpu::kFaulted) {                                        \
      SINUVO_COUNT(0);                                                   \
      SINUVO_FLUSH();                                                    \
      goto L_Resume;                                                     \
    }                                                                    \
    c.r_[e->d] = convert(static_cast<R>(loaded));                        \
    SINUVO_ON_ALONE(2);                                                  \
  }                                                                      \
  c.r_[e->d] = convert(value);
#define SINUVO_STORE_BODY(address, size)                                 \
  const R at = address;                                                  \
  if (!fast_store(c, at, size, c.r_[e->d])) {                            \
    if (at & ((size) - 1)) SINUVO_TO_SLOW();                             \
    SINUVO_UNWIND();                                                     \
    const R pc = SINUVO_PC(e);                                           \
    SINUVO_FLUSH();                                                      \
    c.r_[15] = pc + 2;                                                   \
    const bool stored = c.store_beyond(at, size, c.r_[e->d]);            \
    SINUVO_AFTER_CALL();                                                 \
    if (!stored || c.code_size_ == 0 || c.code_host_ != c.flash_host_) { \
      SINUVO_COUNT(stored ? 2 : 0);                                      \
      SINUVO_FLUSH();                                                    \
      goto L_Resume;                                                     \
    }                                                                    \
    SINUVO_ON_ALONE(2);                                                  \
  }
#define SINUVO_LOAD(name, address, size, convert) SINUVO_STRAIGHT(name, 2, SINUVO_LOAD_BODY(address, size, convert))
#define SINUVO_STORE(name, address, size) SINUVO_STRAIGHT(name, 2, SINUVO_STORE_BODY(address, size))
#define SINUVO_DATA(k) SINUVO_STRAIGHT(Data##k, 1, data_op<k>(c, e->d, c.r_[e->m]);)
#define SINUVO_COND(k)                  \
  L_B##k:                               \
  if (!condition(c, k)) SINUVO_ON_ALONE(1); \
  SINUVO_BRANCH();

  SINUVO_RECOMPUTE();
  if (left0 <= 0) return FlashStop::Left;
  if (e->kind == kUndecoded) decode_run(c, dec, e, bodies, singles);
  // The caller has checked this instruction's breakpoint.
  if (e->body == bodies[kBreakpoint]) goto *singles[e->kind];
  SINUVO_ENTER(e);

L_Resume:
  // The Cpu is up to date (time, count, r15): the run loop's boundary, here, and on in
  // this loop while the PC is in main flash.
  if (c.clock_.now >= c.limit_) {
    if (c.boundary(c.deadline_, reason, true)) return FlashStop::Stopped;
    goto L_Resume;
  }
  {
    // Flash or breakpoints changed by someone the boundary ran: decoded again on entry.
    const R off = c.r_[15] - c.code_base_;
    if (off >= c.code_size_ || (off & 1) || c.code_host_ != c.flash_host_ || c.decoded_stale_ ||
        c.decoded_flash_writes_ != c.port_.flash_writes)
      return FlashStop::Left;
    wbase = c.code_base_;
    SINUVO_RECOMPUTE();
    SINUVO_ENTER(dec + off / 2);
  }

L_Near:
  // The run from e reaches the limit: its instructions one at a time from here.
  acc -= e->ahead;
  if (acc >= 0) goto L_Leave;
  goto *(e->ahead != 0 ? singles[e->kind] : e->body);
L_Undecoded:
  decode_run(c, dec, e, bodies, singles);
  SINUVO_ENTER(e);
L_Breakpoint: {
  const R pc = SINUVO_PC(e);
  if (c.breakpoints_.contains(pc)) {
    SINUVO_FLUSH();
    c.r_[15] = pc;
    return FlashStop::Breakpoint;
  }
  goto *singles[e->kind];
}
L_Leave:
  SINUVO_FLUSH();
  c.r_[15] = SINUVO_PC(e);
  goto L_Resume;
L_Slow: {
  // The table's body, exactly as the table's loop runs it.
  const R pc = SINUVO_PC(e);
  SINUVO_FLUSH();
  c.r_[15] = pc + 2;
  const R op = host_get(c.flash_host_ + (pc - wbase), 2);
  const R cycles = table[op](c, op);
  SINUVO_AFTER_CALL();
  SINUVO_COUNT(cycles);
  const R off = c.r_[15] - c.code_base_;
  if (acc >= 0 || off >= c.code_size_ || (off & 1) || c.code_host_ != c.flash_host_) {
    SINUVO_FLUSH();
    goto L_Resume;
  }
  wbase = c.code_base_;
  SINUVO_ENTER(dec + off / 2);
}

  SINUVO_STRAIGHT(LslImm, 1, shifted<0>(c, e->d, c.r_[e->m], e->imm);)
  SINUVO_STRAIGHT(LsrImm, 1, shifted<1>(c, e->d, c.r_[e->m], e->imm);)
  SINUVO_STRAIGHT(AsrImm, 1, shifted<2>(c, e->d, c.r_[e->m], e->imm);)
  SINUVO_STRAIGHT(Movs, 1, const R v = c.r_[e->m]; c.r_[e->d] = v; nz(c, v);)
  SINUVO_STRAIGHT(AddReg, 1, c.r_[e->d] = adds(c, c.r_[e->n], c.r_[e->m]);)
  SINUVO_STRAIGHT(SubReg, 1, c.r_[e->d] = subs(c, c.r_[e->n], c.r_[e->m]);)
  SINUVO_STRAIGHT(AddImm, 1, c.r_[e->d] = adds(c, c.r_[e->n], e->imm);)
  SINUVO_STRAIGHT(SubImm, 1, c.r_[e->d] = subs(c, c.r_[e->n], e->imm);)
  SINUVO_STRAIGHT(MovImm, 1, c.r_[e->d] = e->imm; nz(c, e->imm);)
  SINUVO_STRAIGHT(CmpImm, 1, subs(c, c.r_[e->n], e->imm);)
  SINUVO_DATA(0) SINUVO_DATA(1) SINUVO_DATA(2) SINUVO_DATA(3) SINUVO_DATA(4) SINUVO_DATA(5) SINUVO_DATA(6)
  SINUVO_DATA(7) SINUVO_DATA(8) SINUVO_DATA(9) SINUVO_DATA(10) SINUVO_DATA(11) SINUVO_DATA(12) SINUVO_DATA(13)
  SINUVO_DATA(14) SINUVO_DATA(15)
  SINUVO_STRAIGHT(AddHi, 1, c.r_[e->d] += c.r_[e->m];)
  SINUVO_STRAIGHT(Mov, 1, c.r_[e->d] = c.r_[e->m];)
  // Through the boot alias a literal load is a checked access (watchpoints see it).
  SINUVO_STRAIGHT(LoadValue, 2, if (wbase != Bus::kFlashBase) SINUVO_TO_SLOW(); c.r_[e->d] = e->imm;)
  SINUVO_STRAIGHT(Adr, 1, c.r_[e->d] = wbase + e->imm;)
  SINUVO_STRAIGHT(AddNoFlags, 1, c.r_[e->d] = c.r_[e->n] + e->imm;)
  SINUVO_STRAIGHT(SubSp, 1, c.r_[13] -= e->imm; note_sp(c);)

#define SINUVO_REG_ADDRESS (c.r_[e->n] + c.r_[e->m])
#define SINUVO_IMM_ADDRESS (c.r_[e->n] + e->imm)
#define SINUVO_AS_IS(v) (v)
#define SINUVO_SIGNED8(v) static_cast<R>(static_cast<std::int8_t>(v))
#define SINUVO_SIGNED16(v) static_cast<R>(static_cast<std::int16_t>(v))
  SINUVO_STORE(StrReg, SINUVO_REG_ADDRESS, 4)
  SINUVO_STORE(StrhReg, SINUVO_REG_ADDRESS, 2)
  SINUVO_STORE(StrbReg, SINUVO_REG_ADDRESS, 1)
  SINUVO_LOAD(LdrsbReg, SINUVO_REG_ADDRESS, 1, SINUVO_SIGNED8)
  SINUVO_LOAD(LdrReg, SINUVO_REG_ADDRESS, 4, SINUVO_AS_IS)
  SINUVO_LOAD(LdrhReg, SINUVO_REG_ADDRESS, 2, SINUVO_AS_IS)
  SINUVO_LOAD(LdrbReg, SINUVO_REG_ADDRESS, 1, SINUVO_AS_IS)
  SINUVO_LOAD(LdrshReg, SINUVO_REG_ADDRESS, 2, SINUVO_SIGNED16)
  SINUVO_STORE(StrImm, SINUVO_IMM_ADDRESS, 4)
  SINUVO_STORE(StrhImm, SINUVO_IMM_ADDRESS, 2)
  SINUVO_STORE(StrbImm, SINUVO_IMM_ADDRESS, 1)
  SINUVO_LOAD(LdrImm, SINUVO_IMM_ADDRESS, 4, SINUVO_AS_IS)
  SINUVO_LOAD(LdrhImm, SINUVO_IMM_ADDRESS, 2, SINUVO_AS_IS)
  SINUVO_LOAD(LdrbImm, SINUVO_IMM_ADDRESS, 1, SINUVO_AS_IS)

  SINUVO_STRAIGHT(Sxth, 1, c.r_[e->d] = extended<0>(c.r_[e->m]);)
  SINUVO_STRAIGHT(Sxtb, 1, c.r_[e->d] = extended<1>(c.r_[e->m]);)
  SINUVO_STRAIGHT(Uxth, 1, c.r_[e->d] = extended<2>(c.r_[e->m]);)
  SINUVO_STRAIGHT(Uxtb, 1, c.r_[e->d] = extended<3>(c.r_[e->m]);)
  SINUVO_STRAIGHT(Rev, 1, c.r_[e->d] = reversed<0>(c.r_[e->m]);)
  SINUVO_STRAIGHT(Rev16, 1, c.r_[e->d] = reversed<1>(c.r_[e->m]);)
  SINUVO_STRAIGHT(Revsh, 1, c.r_[e->d] = reversed<2>(c.r_[e->m]);)

  SINUVO_STRAIGHT(Push, 1 + e->n,
    const unsigned words = e->n;
    const R base = c.r_[13] - 4 * words;
    std::uint8_t* p = ram_block(c, base, words);
    if (!p) SINUVO_TO_SLOW();
    store_list(c, p, e->imm);
    c.r_[13] = base;
    note_sp(c);)
  SINUVO_STRAIGHT(Pop, 1 + e->n,
    const unsigned words = e->n;
    const R address = c.r_[13];
    const std::uint8_t* p = ram_block(c, address, words);
    if (!p) SINUVO_TO_SLOW();
    registers_from(c, p, e->imm);
    c.r_[13] = address + 4 * words;)
  SINUVO_STRAIGHT(Nop, 1, )

L_PopPc: {
  // A target without the Thumb bit goes the table's way.
  const unsigned words = e->n;
  const R address = c.r_[13];
  const std::uint8_t* p = ram_block(c, address, words);
  if (!p) goto L_Slow;
  const R to = host_get(p + 4 * (words - 1), 4);
  if (c.ipsr_ != 0 && (to >> 28) == 0xF) {
    // An exception return, as the table's POP makes it: from the instruction's own time,
    // with r15 past it and the registers popped.
    const R pc = SINUVO_PC(e);
    SINUVO_FLUSH();
    c.r_[15] = pc + 2;
    registers_from(c, p, e->imm & 0xFF);
    c.r_[13] = address + 4 * words;
    const R extra = c.exception_return(to);
    SINUVO_AFTER_CALL();
    // On where it returned to, unless the Thumb bit is clear (the fetch there faults).
    if (c.code_size_ != 0) SINUVO_JUMP(4 + words + extra, c.r_[15]);
    SINUVO_COUNT(4 + words + extra);
    SINUVO_FLUSH();
    goto L_Resume;
  }
  if (!(to & 1)) goto L_Slow;
  registers_from(c, p, e->imm & 0xFF);
  c.r_[13] = address + 4 * words;
  SINUVO_JUMP(4 + words, to & ~1u);
}

  SINUVO_COND(0) SINUVO_COND(1) SINUVO_COND(2) SINUVO_COND(3) SINUVO_COND(4) SINUVO_COND(5) SINUVO_COND(6)
  SINUVO_COND(7) SINUVO_COND(8) SINUVO_COND(9) SINUVO_COND(10) SINUVO_COND(11) SINUVO_COND(12) SINUVO_COND(13)
L_B: SINUVO_BRANCH();
L_Bl:
  c.r_[14] = (SINUVO_PC(e) + 4) | 1;
  SINUVO_COUNT(4);
  SINUVO_ENTER(SINUVO_TARGET());
L_Bx: {
  const R to = c.r_[e->m];
  if (!(to & 1) || (c.ipsr_ != 0 && (to >> 28) == 0xF)) goto L_Slow;
  SINUVO_JUMP(3, to & ~1u);
}
L_Blx: {
  const R to = c.r_[e->m];
  if (!(to & 1)) goto L_Slow;
  c.r_[14] = (SINUVO_PC(e) + 2) | 1;
  SINUVO_JUMP(3, to & ~1u);
}

#undef SINUVO_LEFT
#undef SINUVO_COUNT
#undef SINUVO_RECOMPUTE
#undef SINUVO_FLUSH
#undef SINUVO_AFTER_CALL
#undef SINUVO_NOW
#undef SINUVO_PC
#undef SINUVO_TARGET
#undef SINUVO_ENTER
#undef SINUVO_ON_IN_RUN
#undef SINUVO_ON_ALONE
#undef SINUVO_UNWIND
#undef SINUVO_TO_SLOW
#undef SINUVO_STRAIGHT
#undef SINUVO_JUMP
#undef SINUVO_BRANCH
#undef SINUVO_LOAD_BODY
#undef SINUVO_STORE_BODY
#undef SINUVO_LOAD
#undef SINUVO_STORE
#undef SINUVO_DATA
#undef SINUVO_COND
#undef SINUVO_REG_ADDRESS
#undef SINUVO_IMM_ADDRESS
#undef SINUVO_AS_IS
#undef SINUVO_SIGNED8
#undef SINUVO_SIGNED16
}
#pragma GCC diagnostic pop
#undef SINUVO_OWN_BODIES
#undef SINUVO_STRAIGHT_BODIES

FlashStop run_flash(Cpu& cpu, StopReason& reason) { return Exec::run_flash(cpu, reason); }

}  // namespace sim
