#pragma once
#include <cstdint>
#include <string_view>

namespace sim {

// Outcome of one bus access to a device. A `BusFault` becomes a HardFault in the core.
enum class Access : std::uint8_t { Ok, BusFault };

// A memory-mapped block on the bus. Offsets are relative to the block's base; size
// is 1, 2 or 4 bytes and the offset is aligned to it (the core faults unaligned
// accesses before they reach a device).
//
// What the core's fast-forward relies on: a device changes state only through its
// accesses, its scheduled events and host input. A read that changes state (a flag
// cleared by the read, a FIFO popped) sets `clock.read_side_effect`; a read whose value
// moves with time without an event (a counter, a pin driven by a timer) sets
// `clock.time_dependent_read`. A read that reports a diagnostic needs neither: the core
// counts reports.
class Device {
 public:
  virtual ~Device() = default;
  virtual std::string_view name() const = 0;
  virtual void reset() = 0;
  virtual Access read(std::uint32_t offset, unsigned size, std::uint32_t& value) = 0;
  virtual Access write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
  // What a read would return now, for a read with no effect at all: it changes nothing,
  // reports nothing and its value does not move with time. False when the read is not
  // such a read or the device cannot tell (the default). Lets the core find a proven
  // polling loop's device reads unchanged without reading them.
  virtual bool peek(std::uint32_t /*offset*/, unsigned /*size*/, std::uint32_t& /*value*/) const { return false; }
};

}  // namespace sim
