#pragma once
// The register toolkit every peripheral model is written on: a table of register
// definitions, one mask per access kind, as the reference manual lists them; the lanes a
// narrow access touches; and (for models whose registers are plain storage) a bank that
// keeps the values and applies the access kinds, so the model keeps only its side effects
// in code. Models whose state is worked out lazily (timers, DMA) keep their own storage
// and use the table for decoding and the writable bits.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bits.h"
#include "base/clock.h"
#include "base/clock_tree.h"
#include "base/diagnostics.h"

namespace sim {

// A bit in none of the masks is reserved: it reads 0 (or its reset value) and ignores writes.
struct RegisterDef {
  std::string_view name;
  std::uint32_t offset;
  std::uint32_t reset;
  std::uint32_t rw = 0;      // read/write, modelled
  std::uint32_t r = 0;       // read-only, the model sets it
  std::uint32_t rc_w1 = 0;   // read; writing 1 clears
  std::uint32_t rc_w0 = 0;   // read; writing 0 clears
  std::uint32_t w1 = 0;      // writing 1 triggers an action, reads 0
  std::uint32_t rs = 0;      // software writes 1 to set or start, hardware clears
  std::uint32_t tagged = 0;  // stored like rw but without a modelled effect: reported when set

  // Every bit software may write to some effect.
  std::uint32_t writable() const { return rw | rc_w1 | rc_w0 | w1 | rs | tagged; }
};

// The definition at the word offset `offset`, or null when the table has none there.
const RegisterDef* find_register(std::span<const RegisterDef> table, std::uint32_t offset);

// A register table found by word offset in one look-up: what find_register finds (the
// first definition at an offset), without its search.
class RegisterIndex {
 public:
  static constexpr std::uint32_t kWords = 256;  // a 1 KB window
  constexpr explicit RegisterIndex(std::span<const RegisterDef> defs) : defs_(defs) {
    by_word_.fill(-1);
    for (std::size_t i = defs.size(); i-- > 0;)
      if (defs[i].offset % 4 == 0 && defs[i].offset / 4 < kWords)
        by_word_[defs[i].offset / 4] = static_cast<std::int16_t>(i);
  }
  // The definition's place in the table, or -1.
  int index(std::uint32_t offset) const {
    if (offset % 4 == 0 && offset / 4 < kWords) return by_word_[offset / 4];
    const RegisterDef* d = find_register(defs_, offset);
    return d ? static_cast<int>(d - defs_.data()) : -1;
  }
  const RegisterDef* find(std::uint32_t offset) const {
    const int i = index(offset);
    return i < 0 ? nullptr : &defs_[static_cast<std::size_t>(i)];
  }
  std::span<const RegisterDef> defs() const { return defs_; }

 private:
  std::span<const RegisterDef> defs_;
  std::array<std::int16_t, kWords> by_word_{};
};

// Which bytes of a 32-bit register a 1-, 2- or 4-byte access at `offset` touches.
struct Lanes {
  std::uint32_t register_offset;
  unsigned shift;
  std::uint32_t mask;  // in register bit positions
  static Lanes of(std::uint32_t offset, unsigned size) {
    const unsigned shift = (offset & 3u) * 8;
    const std::uint32_t width = size >= 4 ? 0xffff'ffffu : (1u << (8 * size)) - 1;
    return Lanes{offset & ~3u, shift, width << shift};
  }
  std::uint32_t place(std::uint32_t bus_value) const { return (bus_value << shift) & mask; }
  std::uint32_t extract(std::uint32_t register_value) const { return (register_value & mask) >> shift; }
  // A narrow write merged into what the register holds: the bytes it leaves out keep `held`.
  std::uint32_t merge(std::uint32_t held, std::uint32_t bus_value) const {
    return (held & ~mask) | place(bus_value);
  }
};

class RegisterBank {
 public:
  RegisterBank(std::string_view device, std::span<const RegisterDef> defs, const Clock& clock,
               Diagnostics& diagnostics);

  void reset();
  // The register at a word offset, or -1 after reporting an access to no register.
  int find(std::uint32_t offset, bool write);
  std::uint32_t& value(int index) { return values_[static_cast<std::size_t>(index)]; }
  std::uint32_t value(int index) const { return values_[static_cast<std::size_t>(index)]; }
  const RegisterDef& def(int index) const { return index_.defs()[static_cast<std::size_t>(index)]; }

  // The stored value as the bus reads it: w1 bits read 0.
  std::uint32_t read(int index) const;
  // Applies a bus write (`value` already in register bit positions, `lanes` the bits
  // written): rw and tagged bits take the new value, rc_w1 bits written 1 and rc_w0 bits
  // written 0 clear, tagged bits moved away from their reset value are reported once each.
  // Returns the w1 and rs bits written 1, for the model to act on.
  std::uint32_t write(int index, std::uint32_t value, std::uint32_t lanes);

  // True, after a report, when the peripheral's clock is off: the access is lost.
  bool clock_off(const ClockTree& clocks, Gate gate, std::uint32_t offset, bool write);

  void unmodelled(const std::string& message);
  void guest_error(const std::string& message);
  const Clock& clock() const { return clock_; }

 private:
  std::string device_;
  const Clock& clock_;
  Diagnostics& diagnostics_;
  std::vector<std::uint32_t> values_;
  std::vector<std::uint32_t> reported_;  // tagged bits already reported, per register
  RegisterIndex index_;
};

}  // namespace sim
