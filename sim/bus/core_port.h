#pragma once
// What the core and the bus share beyond BusPort, in one named place instead of each
// reaching into the other: the backing arrays of the core's fast paths, and what the
// core's checked accesses leave behind for it to collect.
#include <cstdint>
#include <functional>

namespace sim {

struct CorePort {
  std::uint8_t* ram = nullptr;          // Bus::kRamSize bytes at Bus::kRamBase
  const std::uint8_t* flash = nullptr;  // Bus::kFlashSize bytes at Bus::kFlashBase
  // Left by a checked access (Bus::core_read, core_write) for the core to collect: a
  // watchpoint hit with the first watched byte touched, and whether the access may have
  // changed anything (a device write, RAM that changed, a device read that set
  // time_dependent_read or read_side_effect), which ends a fast-forward pass.
  bool watch_hit = false;
  std::uint32_t watch_address = 0;
  bool side_effect = false;
  // Called when the boot alias or the set of watchpoints changed: the core drops its
  // fetch window and, while watchpoints exist, its RAM fast path.
  std::function<void()> on_change;
};

}  // namespace sim
