#pragma once
#include <cstdint>
#include <string_view>

namespace sim {

// Outcome of one bus access to a device. A `BusFault` becomes a HardFault in the core.
enum class Access : std::uint8_t { Ok, BusFault };

// A memory-mapped block on the bus. Offsets are relative to the block's base; size
// is 1, 2 or 4 bytes and the offset is aligned to it (the core faults unaligned
// accesses before they reach a device).
class Device {
 public:
  virtual ~Device() = default;
  virtual std::string_view name() const = 0;
  virtual void reset() = 0;
  virtual Access read(std::uint32_t offset, unsigned size, std::uint32_t& value) = 0;
  virtual Access write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
};

}  // namespace sim
