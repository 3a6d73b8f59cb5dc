#pragma once
// Bits and fields of registers, and the one way diagnostics print an address, an offset
// or a register value: 0x0000ABCD.
#include <cstdint>
#include <cstdio>
#include <string>

namespace sim {

constexpr std::uint32_t bit(unsigned n) { return 1u << n; }
constexpr std::uint32_t field(unsigned lsb, unsigned width) {
  return (width >= 32 ? ~0u : (1u << width) - 1) << lsb;
}

inline std::string hex(std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", value);
  return buf;
}

}  // namespace sim
