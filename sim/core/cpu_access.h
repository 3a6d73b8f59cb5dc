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
