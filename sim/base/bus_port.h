#pragma once
#include <cstdint>

#include "device.h"

namespace sim {

// The system bus as a bus master other than the core sees it (the DMA controller,
// the debugger): any address, any device, with the same side effects as a core access.
class BusPort {
 public:
  virtual ~BusPort() = default;
  virtual Access read(std::uint32_t address, unsigned size, std::uint32_t& value) = 0;
  virtual Access write(std::uint32_t address, unsigned size, std::uint32_t value) = 0;
  // The device that decodes `address` and the offset within it; nullptr for memory
  // (flash, RAM, system memory) and for holes. Lets a master talk to a device directly.
  virtual Device* device_at(std::uint32_t address, std::uint32_t& offset) = 0;
  // Host bytes of `length` bytes of plain memory (flash, RAM, system memory) from
  // `address`, all in one region; nullptr otherwise. Reading them has no side effect.
  virtual const std::uint8_t* memory_span(std::uint32_t /*address*/, std::uint32_t /*length*/) {
    return nullptr;
  }
};

}  // namespace sim
