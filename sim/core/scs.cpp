/*
 * Decodes guest word accesses to the system control space. SysTick and NVIC offsets are rebased
 * and handed to those objects; the remaining registers are assembled from, or applied to, the
 * core's own fields and the NVIC's exception state. Accesses of the wrong size fail with a bus
 * fault, while unknown registers only produce a diagnostic: the access still succeeds, and a read
 * gives 0.
 */
#include "core/scs.h"

#include <cstdio>

#include "core/cpu.h"

namespace sim {

namespace {

// Offsets from Bus::kScsBase. kNvicEnd is exclusive, and the NVIC itself decides which offsets
// inside its range exist.
constexpr std::uint32_t kSysTick = 0x010;
constexpr std::uint32_t kNvic = 0x100;
constexpr std::uint32_t kNvicEnd = 0x500;
constexpr std::uint32_t kCpuidOffset = 0xD00;
constexpr std::uint32_t kIcsr = 0xD04;
constexpr std::uint32_t kVtor = 0xD08;
constexpr std::uint32_t kAircr = 0xD0C;
constexpr std::uint32_t kScr = 0xD10;
constexpr std::uint32_t kCcrOffset = 0xD14;
constexpr std::uint32_t kShpr2 = 0xD1C;
constexpr std::uint32_t kShpr3 = 0xD20;

// The set bits for NMI, PendSV and SysTick double as status on a read, where they show that the
// exception is pending.
constexpr std::uint32_t kIcsrNmiPendSet = 1u << 31;
constexpr std::uint32_t kIcsrPendSvSet = 1u << 28;
constexpr std::uint32_t kIcsrPendSvClr = 1u << 27;
constexpr std::uint32_t kIcsrPendStSet = 1u << 26;
constexpr std::uint32_t kIcsrPendStClr = 1u << 25;
constexpr std::uint32_t kIcsrIsrPending = 1u << 22;
constexpr std::uint32_t kAircrSysResetReq = 1u << 2;

}  // namespace

void Scs::report(bool unmodelled, std::uint32_t offset, const char* what) {
  char buf[96];
  // Prints the full guest address, not the offset; snprintf cuts a message that would overrun the
  // buffer.
  std::snprintf(buf, sizeof buf, "%s at 0x%08X", what, Bus::kScsBase + offset);
  cpu_.diagnostics_.report(unmodelled ? Diagnostic::Kind::Unmodelled : Diagnostic::Kind::GuestError,
                           cpu_.clock_.now, buf);
}

Access Scs::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
  value = 0;
  if (size != 4) {
    report(false, offset, "sub-word read of a system control register");
    return Access::BusFault;
  }
  Nvic& nvic = cpu_.nvic_;
  if (offset >= kSysTick && offset < kSysTick + 0x10) {
    bool side_effect = false;
    value = cpu_.systick_.read(offset - kSysTick, side_effect);
    // Two different hints for the clock: this one says the read itself changed state by clearing
    // COUNTFLAG, the next that the value depends on when it was read. A stopped counter gives the
    // same value at any time, so it raises neither.
    if (side_effect) cpu_.clock_.read_side_effect = true;
    if (offset == kSysTick + 0x8 && cpu_.systick_.enabled()) cpu_.clock_.time_dependent_read = true;
    return Access::Ok;
  }
  if (offset >= kNvic && offset < kNvicEnd) {
    bool known;
    value = nvic.read(offset - kNvic, known);
    if (!known) report(true, offset, "read of an unimplemented NVIC register");
    return Access::Ok;
  }
  switch (offset) {
    case kCpuidOffset: value = kCpuid; break;
    case kIcsr: {
      int priority;
      // Only enabled exceptions compete here, and the active priority is not considered. With IRQ
      // 3 alone pending and enabled the field holds 19, adding 0x13000 to the value; with nothing
      // eligible it is 0.
      const int pending = nvic.best_pending(priority);
      value = cpu_.ipsr_ | (static_cast<std::uint32_t>(pending) << 12);
      // Unlike the number field, this flag ignores the enables: a disabled pending line sets bit
      // 22 while the field stays 0.
      for (int irq = 0; irq < Nvic::kIrqLines; ++irq)
        if (nvic.pending(exc::kIrq0 + irq)) value |= kIcsrIsrPending;
      if (nvic.pending(exc::kSysTick)) value |= kIcsrPendStSet;
      if (nvic.pending(exc::kPendSv)) value |= kIcsrPendSvSet;
      if (nvic.pending(exc::kNmi)) value |= kIcsrNmiPendSet;
      break;
    }
    // The upper half reads as 0xFA05, not the 0x05FA a write needs, so writing back an unmodified
    // read is rejected.
    case kAircr: value = 0xFA05'0000; break;
    case kScr: value = cpu_.scr_; break;
    case kCcrOffset: value = kCcr; break;
    case kShpr2: value = std::uint32_t{nvic.system_priority_byte(exc::kSvCall)} << 24; break;
    case kShpr3:
      value = (std::uint32_t{nvic.system_priority_byte(exc::kPendSv)} << 16) |
              (std::uint32_t{nvic.system_priority_byte(exc::kSysTick)} << 24);
      break;
    case kVtor: report(true, offset, "read of VTOR, which this core does not have"); break;
    default: report(true, offset, "read of an unimplemented system control register"); break;
  }
  return Access::Ok;
}

Access Scs::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  // Checked before any decoding, so a byte or halfword write changes no register.
  if (size != 4) {
    report(false, offset, "sub-word write of a system control register");
    return Access::BusFault;
  }
  Nvic& nvic = cpu_.nvic_;
  if (offset >= kSysTick && offset < kSysTick + 0x10) {
    if (offset == kSysTick + 0xC) report(false, offset, "write to read-only SYST_CALIB");
    cpu_.systick_.write(offset - kSysTick, value);
    return Access::Ok;
  }
  if (offset >= kNvic && offset < kNvicEnd) {
    if (!nvic.write(offset - kNvic, value)) report(true, offset, "write of an unimplemented NVIC register");
    return Access::Ok;
  }
  switch (offset) {
    case kIcsr:
      // Contradictory bits are reported and PendSV is left as it was. SysTick is judged separately
      // below, so one write can still change it.
      if ((value & kIcsrPendSvSet) && (value & kIcsrPendSvClr)) {
        report(false, offset, "ICSR write sets and clears PendSV at once");
      } else if (value & kIcsrPendSvSet) {
        nvic.set_pending(exc::kPendSv);
      } else if (value & kIcsrPendSvClr) {
        nvic.clear_pending(exc::kPendSv);
      }
      if ((value & kIcsrPendStSet) && (value & kIcsrPendStClr)) {
        report(false, offset, "ICSR write sets and clears SysTick pending at once");
      } else if (value & kIcsrPendStSet) {
        nvic.set_pending(exc::kSysTick);
      } else if (value & kIcsrPendStClr) {
        nvic.clear_pending(exc::kSysTick);
      }
      // NMI has a set bit but no clear bit here.
      if (value & kIcsrNmiPendSet) nvic.set_pending(exc::kNmi);
      break;
    case kAircr:
      // The key is checked first; without it the reset request bit has no effect.
      if ((value >> 16) != 0x05FA) {
        report(false, offset, "AIRCR write without the VECTKEY");
      } else if (value & kAircrSysResetReq) {
        // The reset is not carried out here: the request, the stop flag and its reason are
        // recorded, then attention() makes the core look at them.
        cpu_.reset_requested_ = true;
        cpu_.stop_ = true;
        cpu_.stop_reason_ = StopReason::ResetRequested;
        cpu_.attention();
      }
      break;
    case kScr:
      // Other bits are dropped, so they read back as 0.
      cpu_.scr_ = value & (Cpu::kScrSleepOnExit | Cpu::kScrSleepDeep | Cpu::kScrSevOnPend);
      break;
    case kShpr2: nvic.set_system_priority(exc::kSvCall, static_cast<std::uint8_t>(value >> 24)); break;
    case kShpr3:
      // The cast keeps one byte of the word: PendSV takes bits 16 to 23, SysTick bits 24 to 31.
      // The NVIC then reduces each to its top two bits.
      nvic.set_system_priority(exc::kPendSv, static_cast<std::uint8_t>(value >> 16));
      nvic.set_system_priority(exc::kSysTick, static_cast<std::uint8_t>(value >> 24));
      break;
    case kCpuidOffset: report(false, offset, "write to read-only CPUID"); break;
    case kCcrOffset: report(false, offset, "write to read-only CCR"); break;
    case kVtor: report(true, offset, "write of VTOR, which this core does not have"); break;
    default: report(true, offset, "write of an unimplemented system control register"); break;
  }
  return Access::Ok;
}

}  // namespace sim
