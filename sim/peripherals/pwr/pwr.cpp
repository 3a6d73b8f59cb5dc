/*
 * Serves the two PWR registers from a register bank, with no behaviour behind the bits. An access
 * first passes the clock gate, then its offset is split into a register and byte lanes, and the
 * bank does the rest. Every access returns Ok, including gated and unmapped ones.
 */
#include "pwr.h"

namespace sim {
namespace {

// CR
constexpr std::uint32_t LPDS = bit(0), PDDS = bit(1), CWUF = bit(2), CSBF = bit(3), PVDE = bit(4);
constexpr std::uint32_t PLS = field(5, 3), DBP = bit(8);
// CSR
constexpr std::uint32_t WUF = bit(0), SBF = bit(1), PVDO = bit(2), VREFINTRDY = bit(3);
constexpr std::uint32_t EWUP = field(8, 8);

enum : int { CR, CSR };

// The board never enters Stop or Standby, so wake-up and standby flags stay 0; the
// internal reference is up from power-on.
constexpr RegisterDef kRegisters[] = {
    {.name = "CR", .offset = 0x00, .reset = 0, .w1 = CWUF | CSBF,
     .tagged = LPDS | PDDS | PVDE | PLS | DBP},
    {.name = "CSR", .offset = 0x04, .reset = VREFINTRDY, .r = WUF | SBF | PVDO | VREFINTRDY,
     .tagged = EWUP},
};

}  // namespace

Pwr::Pwr(const ModelContext& context)
    : clocks_(context.clocks), regs_("PWR", kRegisters, context.clock, context.diagnostics) {}

void Pwr::reset() { regs_.reset(); }

Access Pwr::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
  // Zeroed before the early exits, so a gated or unmapped read yields 0.
  value = 0;
  if (regs_.clock_off(clocks_, Gate::Pwr, offset, false)) return Access::Ok;
  const Lanes lanes = Lanes::of(offset, size);
  const int i = regs_.find(lanes.register_offset, false);
  if (i >= 0) value = lanes.extract(regs_.read(i));
  return Access::Ok;
}

// The value is shifted into its lanes and the mask limits the update to them: a byte write of 1 at
// offset 1 touches only bits 15:8 of CR and sets DBP.
Access Pwr::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (regs_.clock_off(clocks_, Gate::Pwr, offset, true)) return Access::Ok;
  const Lanes lanes = Lanes::of(offset, size);
  const int i = regs_.find(lanes.register_offset, true);
  if (i >= 0) regs_.write(i, lanes.place(value), lanes.mask);  // CWUF/CSBF: flags already 0
  return Access::Ok;
}

}  // namespace sim
