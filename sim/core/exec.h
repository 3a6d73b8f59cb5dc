#pragma once
#include <array>
#include <cstdint>

namespace sim {

class Cpu;
enum class StopReason : std::uint8_t;

// One body per first halfword; returns the cycles the instruction took (0 when it
// faulted before completing).
using Handler = std::uint32_t (*)(Cpu&, std::uint32_t);
using DecodeTable = std::array<Handler, 0x10000>;
const DecodeTable& decode_table();

// A halfword of main flash decoded once for the threaded loop: where to jump and the
// operands taken out of the encoding (register numbers, an immediate, a branch target
// as the distance to its entry in the same array, a literal's value). Flash does not
// change while the core runs; what changes it between runs (Bus::flash(), breakpoints)
// makes the core decode again, lazily, halfword by halfword.
struct Decoded {
  const void* body;
  std::uint32_t imm;
  // For an instruction of a fixed cost that goes on to the next one: the cycles (from
  // bit 24) and the instructions from it to the end of its straight run, charged at once
  // where the loop enters the run; 0 where the instruction accounts for itself.
  std::uint32_t ahead;
  std::uint8_t kind;  // the body without the breakpoint check
  std::uint8_t d, n, m;
  std::uint32_t at;  // the halfword's byte offset in flash: its PC without a division
};
inline constexpr std::uint32_t kDecodedEntries = 32 * 1024 / 2 + 1;  // main flash + an end mark

// Runs from main flash (either window onto it) with pc, time and the instruction count
// held locally, taking the run's boundaries (events, exceptions) itself, until a PC
// outside main flash (Left), a breakpoint (r15 on it), or a boundary that stops the run
// (Stopped, with its reason). The current instruction's breakpoint has been checked by
// the caller.
enum class FlashStop : std::uint8_t { Left, Breakpoint, Stopped };
FlashStop run_flash(Cpu& cpu, StopReason& reason);

}  // namespace sim
