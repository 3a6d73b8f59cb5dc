#pragma once
#include <array>
#include <cstdint>

namespace sim {

class Cpu;

// One body per first halfword; returns the cycles the instruction took (0 when it
// faulted before completing).
using Handler = std::uint32_t (*)(Cpu&, std::uint32_t);
using DecodeTable = std::array<Handler, 0x10000>;
const DecodeTable& decode_table();

}  // namespace sim
