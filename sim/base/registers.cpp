/*
 * Finds register definitions by offset and applies bus accesses to the stored values through each
 * definition's masks. An offset goes through find first, and the index it returns selects the
 * value for read and write; neither checks it, so -1 must not reach them. Reports carry the
 * clock's current time and the device name.
 */
#include "base/registers.h"

namespace sim {

const RegisterDef* find_register(std::span<const RegisterDef> table, std::uint32_t offset) {
  for (const RegisterDef& d : table)
    if (d.offset == offset) return &d;
  return nullptr;
}

RegisterBank::RegisterBank(std::string_view device, std::span<const RegisterDef> defs,
                           const Clock& clock, Diagnostics& diagnostics)
    : device_(device), clock_(clock), diagnostics_(diagnostics),
      values_(defs.size()), reported_(defs.size()), index_(defs) {
  reset();
}

// Leaves reported_ alone, so a tagged bit reported before a reset is not reported again after it.
void RegisterBank::reset() {
  const std::span<const RegisterDef> defs = index_.defs();
  for (std::size_t i = 0; i < defs.size(); ++i) values_[i] = defs[i].reset;
}

int RegisterBank::find(std::uint32_t offset, bool write) {
  if (const int i = index_.index(offset); i >= 0) return i;
  unmodelled(std::string(write ? "write to" : "read of") + " offset " + hex(offset) +
             ", no register there");
  return -1;
}

std::uint32_t RegisterBank::read(int index) const { return value(index) & ~def(index).w1; }

std::uint32_t RegisterBank::write(int index, std::uint32_t v, std::uint32_t lanes) {
  const RegisterDef& d = def(index);
  std::uint32_t& stored = value(index);
  const std::uint32_t storage = (d.rw | d.tagged) & lanes;
  // Bits outside the written lanes keep their stored value.
  stored = (stored & ~storage) | (v & storage);
  stored &= ~(v & d.rc_w1 & lanes);
  // The lanes mask comes after the inversion: bytes not written arrive as 0 in v and would
  // otherwise clear their flags. With rc_w0 0x101, lanes 0xFF and v 0, only bit 0 clears.
  stored &= ~(~v & d.rc_w0 & lanes);

  const std::uint32_t moved = (stored ^ d.reset) & d.tagged & ~reported_[static_cast<std::size_t>(index)];
  if (moved) {
    reported_[static_cast<std::size_t>(index)] |= moved;
    unmodelled(std::string(d.name) + " bits " + hex(moved) + " set to " + hex(stored & moved) +
               ": no modelled effect");
  }
  return v & (d.w1 | d.rs) & lanes;
}

bool RegisterBank::clock_off(const ClockTree& clocks, Gate gate, std::uint32_t offset, bool write) {
  if (clocks.gate_on(gate)) return false;
  guest_error(std::string(write ? "write to" : "read of") + " offset " + hex(offset) +
              " with the peripheral clock off (write lost, reads 0)");
  return true;
}

void RegisterBank::unmodelled(const std::string& message) {
  diagnostics_.report(Diagnostic::Kind::Unmodelled, clock_.now, device_ + ": " + message);
}

void RegisterBank::guest_error(const std::string& message) {
  diagnostics_.report(Diagnostic::Kind::GuestError, clock_.now, device_ + ": " + message);
}

}  // namespace sim
