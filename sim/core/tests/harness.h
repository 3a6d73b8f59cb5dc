/*
 * Builds a complete simulated core whose memory a test fills directly, without going through bus
 * accesses. Every put, get and code call resolves its guest address through one lookup into the
 * bus's flash or RAM storage, while a binary image is copied straight to the start of flash. Write
 * the vector table and code first, then reset the core, which takes its stack pointer and entry
 * point from that table.
 */
#pragma once
// A bare core on its bus, for the core's own tests: flash, RAM, the SCS, nothing else.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "base/scheduler.h"
#include "bus/bus.h"
#include "core/cpu.h"

namespace sim::test {

inline constexpr std::uint32_t kFlash = Bus::kFlashBase;
inline constexpr std::uint32_t kRam = Bus::kRamBase;
// One past the last RAM byte: a push decrements first, so the first word lands at kStackTop - 4.
inline constexpr std::uint32_t kStackTop = Bus::kRamBase + Bus::kRamSize;

struct Harness {
  // Declaration order matters: bus and cpu are constructed from the members above them.
  Clock clock;
  Scheduler scheduler;
  Diagnostics diagnostics;
  Bus bus{clock, diagnostics};
  Cpu cpu{bus, clock, scheduler, diagnostics};

  void put32(std::uint32_t address, std::uint32_t v) {
    auto span = region(address);
    std::memcpy(span, &v, 4);
  }
  std::uint32_t get32(std::uint32_t address) {
    std::uint32_t v;
    std::memcpy(&v, region(address), 4);
    return v;
  }
  void put16(std::uint32_t address, std::uint16_t v) { std::memcpy(region(address), &v, 2); }
  // Halfwords from `address` on.
  void code(std::uint32_t address, std::initializer_list<std::uint16_t> halfwords) {
    code(address, std::vector<std::uint16_t>(halfwords));
  }
  void code(std::uint32_t address, const std::vector<std::uint16_t>& halfwords) {
    for (std::uint16_t h : halfwords) {
      put16(address, h);
      address += 2;
    }
  }
  void load_binary(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() > Bus::kFlashSize) throw std::runtime_error("too big: " + path);
    std::memcpy(bus.flash().data(), bytes.data(), bytes.size());
  }
  // Minimal vector table: SP at the top of RAM, reset at `entry`, every other vector
  // at `entry` too unless set afterwards.
  void vectors(std::uint32_t entry) {
    put32(kFlash, kStackTop);
    // Starts at 1 because word 0 holds the stack pointer; bit 0 set marks a Thumb handler.
    for (int e = 1; e < exc::kCount; ++e) put32(kFlash + 4 * e, entry | 1);
  }
  void vector(int exception, std::uint32_t handler) { put32(kFlash + 4 * exception, handler | 1); }

 private:
  std::uint8_t* region(std::uint32_t address) {
    // Unsigned subtraction wraps below the base, so kFlash - 4 becomes 0xFFFFFFFC and one
    // comparison rejects both sides.
    if (address - kFlash < Bus::kFlashSize) return &bus.flash()[address - kFlash];
    if (address - kRam < Bus::kRamSize) return &bus.ram()[address - kRam];
    throw std::out_of_range("harness: address outside flash and RAM");
  }
};

}  // namespace sim::test
