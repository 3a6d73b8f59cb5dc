#pragma once
// The core's data accesses: RAM and flash straight from the backing store, everything
// else through the bus. Shared by the instruction bodies and the exception logic.
#include <cstring>

#include "core/cpu.h"

namespace sim {

inline std::uint32_t host_get(const std::uint8_t* p, unsigned size) {
  if (size == 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  if (size == 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  return *p;
}

inline void host_put(std::uint8_t* p, unsigned size, std::uint32_t v) {
  if (size == 4) {
    std::memcpy(p, &v, 4);
  } else if (size == 2) {
    const auto h = static_cast<std::uint16_t>(v);
    std::memcpy(p, &h, 2);
  } else {
    *p = static_cast<std::uint8_t>(v);
  }
}

// Where the threaded loop inlines a rare path: what it reads of the Cpu is read again
// here, so that the compiler does not hold it in a register from the common path's test
// (ram_fast_size_ there), which would cost that test an instruction.
inline void fresh_reads() { asm("" ::: "memory"); }

// A device may have armed an event: the loop looks up when it falls due. An interrupt line
// that changed has told the NVIC, which asks for a boundary itself; a clock switch or a stop
// needs one at once.
inline void Cpu::after_device_access() {
  if (stop_ || clock_.cycle != cycle_) {
    attention();
  } else {
    limit_ = std::min(limit_, scheduler_.next_time());
  }
}

// A device access with nothing to check around it (no watchpoint, no pass being recorded:
// exactly while the RAM fast path is on) goes from the bus's window table straight to the
// device; everything else (and a page windows share) takes the bus's checked access.
inline std::uint64_t Cpu::load_beyond(std::uint32_t address, unsigned size) {
  const Bus::Window* w;
  fresh_reads();
  if (address < Bus::kWindowsFrom || ram_fast_size_ == 0 || !(w = bus_.page_window(address)))
    return load_checked(address, size);
  std::uint32_t value = 0;
  const Access a = bus_.device_read(*w, address, size, value);
  after_device_access();
  if (a == Access::Ok) [[likely]] return value;
  fault("bus error on a load", r_[15] - 2);
  return kFaulted;
}

inline bool Cpu::store_beyond(std::uint32_t address, unsigned size, std::uint32_t value) {
  const Bus::Window* w;
  fresh_reads();
  if (address < Bus::kWindowsFrom || ram_fast_size_ == 0 || !(w = bus_.page_window(address)))
    return store_checked(address, size, value);
  const Access a = bus_.device_write(*w, address, size, value);
  after_device_access();
  if (a == Access::Ok) [[likely]] return true;
  fault("bus error on a store", r_[15] - 2);
  return false;
}

inline bool Cpu::load(std::uint32_t address, unsigned size, std::uint32_t& value) {
  if (address & (size - 1)) return misaligned(address);
  std::uint32_t off = address - Bus::kRamBase;
  if (off < ram_fast_size_) {
    value = host_get(ram_host_ + off, size);
    return true;
  }
  off = address - Bus::kFlashBase;
  if (off < Bus::kFlashSize) {
    value = host_get(flash_host_ + off, size);
    return true;
  }
  const std::uint64_t slow = load_slow(address, size);
  if (slow & kFaulted) return false;
  value = static_cast<std::uint32_t>(slow);
  return true;
}

inline bool Cpu::store(std::uint32_t address, unsigned size, std::uint32_t value) {
  if (address & (size - 1)) return misaligned(address);
  const std::uint32_t off = address - Bus::kRamBase;
  if (off < ram_fast_size_) {
    std::uint8_t* p = ram_host_ + off;
    const std::uint32_t mask = size == 4 ? 0xFFFF'FFFFu : (1u << (8 * size)) - 1;
    if (host_get(p, size) != (value & mask)) {
      memory_changed();
      host_put(p, size, value);
    }
    return true;
  }
  return store_slow(address, size, value);
}

}  // namespace sim
