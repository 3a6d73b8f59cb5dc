/*
 * Holds a device's register values and applies the access masks from its table of specs. Callers
 * turn an offset into an index with find, then read or write by index. A write returns the action
 * bits it carried, which the caller must act on since the bank does not store them. Accesses and
 * settings without a modelled effect go to the diagnostics, stamped with the current time.
 */
#include "register_bank.h"

#include <cstdio>

namespace sim {

std::string hex32(std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", value);
  return buf;
}

RegisterBank::RegisterBank(std::string_view device, std::span<const RegisterSpec> specs,
                           const Clock& clock, Diagnostics& diagnostics)
    : device_(device), specs_(specs), clock_(clock), diagnostics_(diagnostics),
      values_(specs.size()), reported_(specs.size()) {
  reset();
}

void RegisterBank::reset() {
  for (std::size_t i = 0; i < specs_.size(); ++i) values_[i] = specs_[i].reset;
}

// The write flag only selects the wording of the message; callers must check for -1 before using
// the index.
int RegisterBank::find(std::uint32_t offset, bool write) {
  for (std::size_t i = 0; i < specs_.size(); ++i)
    if (specs_[i].offset == offset) return static_cast<int>(i);
  unmodelled(std::string(write ? "write to" : "read of") + " offset " + hex32(offset) +
             ", no register there");
  return -1;
}

std::uint32_t RegisterBank::read(int index) const { return value(index) & ~spec(index).w1; }

std::uint32_t RegisterBank::write(int index, std::uint32_t v, std::uint32_t lanes) {
  const RegisterSpec& s = spec(index);
  std::uint32_t& stored = value(index);
  const std::uint32_t storage = (s.rw | s.tagged) & lanes;
  stored = (stored & ~storage) | (v & storage);
  stored &= ~(v & s.rc_w1 & lanes);

  // Reports tagged bits that differ from their reset value, once per bit. If bit 8 resets to 0,
  // the first write of 0x100 is reported and later ones are not, even after reset(), which leaves
  // reported_ alone.
  const std::uint32_t moved = (stored ^ s.reset) & s.tagged & ~reported_[static_cast<std::size_t>(index)];
  if (moved) {
    reported_[static_cast<std::size_t>(index)] |= moved;
    unmodelled(std::string(s.name) + " bits " + hex32(moved) + " set to " + hex32(stored & moved) +
               ": no modelled effect");
  }
  return v & (s.w1 | s.rs) & lanes;
}

bool RegisterBank::clock_off(const ClockTree& clocks, Gate gate, std::uint32_t offset, bool write) {
  if (clocks.gate_on(gate)) return false;
  guest_error(std::string(write ? "write to" : "read of") + " offset " + hex32(offset) +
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
