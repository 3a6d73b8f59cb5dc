/*
 * Answers the firmware's accesses to the flash controller's registers from a RegisterBank, and
 * acts further on a write only for ACR. An access is first turned into byte lanes of a 32-bit
 * register, then looked up in kRegisters; an offset that is not found reads as 0 and ignores
 * writes. After an ACR write the stored value is checked against the clock's current cycle.
 * latency() and prefetch_enabled() decode that same stored value.
 */
#include "flash_interface.h"

namespace sim {
namespace {

// ACR
constexpr std::uint32_t LATENCY = 0x7, PRFTBE = bit(4), PRFTBS = bit(5);
// CR
constexpr std::uint32_t PG = bit(0), PER = bit(1), MER = bit(2), OPTPG = bit(4), OPTER = bit(5);
constexpr std::uint32_t STRT = bit(6), LOCK = bit(7), OPTWRE = bit(9), ERRIE = bit(10), EOPIE = bit(12);
constexpr std::uint32_t OBL_LAUNCH = bit(13);

// The values index kRegisters, so both lists must keep the same order.
enum : int { ACR, KEYR, OPTKEYR, SR, CR, AR, OBR, WRPR };

// The programming interface is tagged: the board's flash cannot be written by the firmware.
constexpr RegisterDef kRegisters[] = {
    {.name = "ACR", .offset = 0x00, .reset = 0, .rw = LATENCY | PRFTBE, .r = PRFTBS},
    {.name = "KEYR", .offset = 0x04, .reset = 0, .tagged = 0xffff'ffff},
    {.name = "OPTKEYR", .offset = 0x08, .reset = 0, .tagged = 0xffff'ffff},
    {.name = "SR", .offset = 0x0c, .reset = 0, .r = bit(0), .tagged = bit(2) | bit(4) | bit(5)},
    {.name = "CR", .offset = 0x10, .reset = LOCK, .r = LOCK,
     .tagged = PG | PER | MER | OPTPG | OPTER | STRT | OPTWRE | ERRIE | EOPIE | OBL_LAUNCH},
    {.name = "AR", .offset = 0x14, .reset = 0, .tagged = 0xffff'ffff},
    // Option bytes as erased-and-defaulted: no read protection, BOOT_SEL and nBOOT1 set.
    {.name = "OBR", .offset = 0x1c, .reset = 0x03ff'ff02 & ~0x6u, .r = 0xffff'ffff},
    {.name = "WRPR", .offset = 0x20, .reset = 0xffff'ffff, .r = 0xffff'ffff},
};

}  // namespace

FlashInterface::FlashInterface(const ModelContext& context)
    : clock_(context.clock), regs_("FLASH", kRegisters, context.clock, context.diagnostics) {}

void FlashInterface::reset() { regs_.reset(); }

unsigned FlashInterface::latency() const { return regs_.value(ACR) & LATENCY; }
bool FlashInterface::prefetch_enabled() const { return regs_.value(ACR) & PRFTBE; }

Access FlashInterface::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
  const Lanes lanes = Lanes::of(offset, size);
  const int i = regs_.find(lanes.register_offset, false);
  if (i < 0) {
    value = 0;
    return Access::Ok;
  }
  // Reading a register of the programming interface is reported, but the bank's value is still
  // returned.
  if (i != ACR && i != OBR && i != WRPR) regs_.unmodelled(std::string(regs_.def(i).name) + " read");
  value = lanes.extract(regs_.read(i));
  return Access::Ok;
}

Access FlashInterface::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const Lanes lanes = Lanes::of(offset, size);
  const int i = regs_.find(lanes.register_offset, true);
  if (i < 0) return Access::Ok;
  regs_.write(i, lanes.place(value), lanes.mask);
  if (i != ACR) return Access::Ok;

  std::uint32_t& acr = regs_.value(ACR);
  // A reserved value is only reported: it stays stored, and latency() returns it.
  if ((acr & LATENCY) > 1) regs_.guest_error("ACR.LATENCY " + std::to_string(acr & LATENCY) + " is reserved");
  // The prefetch buffer follows its enable at once.
  acr = (acr & ~PRFTBS) | ((acr & PRFTBE) ? PRFTBS : 0);
  // A shorter cycle means a faster clock: at 48 MHz the cycle is half the limit and is reported,
  // while exactly 24 MHz passes.
  if ((acr & LATENCY) == 0 && clock_.cycle < ticks_per_cycle(24'000'000))
    regs_.guest_error("flash wait states lowered to 0 with the system clock above 24 MHz");
  return Access::Ok;
}

}  // namespace sim
