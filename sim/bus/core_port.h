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
  // watchpoint hit with the first watched byte touched.
  bool watch_hit = false;
  std::uint32_t watch_address = 0;
  // Grows with everything that may have changed memory or a device: a device write by
  // any master, RAM that changed by any path (the core's fast stores count here too), a
  // device read that set time_dependent_read or read_side_effect, a writer taking the
  // backing store. A fast-forward pass compares it; it never goes down.
  std::uint64_t changes = 0;
  // Counts the times the flash image was handed out for writing (Bus::flash()): the core
  // decodes flash again when it moved.
  std::uint64_t flash_writes = 0;
  // Grows when flash or system memory may have been written (a writer taking the backing
  // store, a bus write the flash interface takes), which the core reads straight.
  std::uint64_t rom_writes = 0;
  // Called when the boot alias or the set of watchpoints changed: the core drops its
  // fetch window and, while watchpoints exist, its RAM fast path.
  std::function<void()> on_change;
};

}  // namespace sim
