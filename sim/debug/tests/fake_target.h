/*
 * Stands in for a real core behind the Target interface, holding its whole state in public fields.
 * A test presets registers, memory or a scripted stop, lets calls arrive through the overrides,
 * then reads the fields back to see what was asked. Nothing is executed: running only counts
 * slices, and a reset is counted but leaves registers and memory as they were.
 */
#pragma once
// A target with registers, 64 KB of memory at 0x20000000 and a scripted run: enough to
// see what the stub does with each packet.
#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "debug/target.h"

namespace sim::debug {

class FakeTarget : public Target {
 public:
  static constexpr std::uint32_t kBase = 0x2000'0000;
  std::array<std::uint32_t, kRegCount> regs{};
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(0x10000);
  std::set<std::uint32_t> breakpoints;
  std::set<std::tuple<std::uint32_t, std::uint32_t, WatchKind>> watchpoints;
  int steps = 0;
  std::vector<bool> step_masks;
  int slices = 0;
  int resets = 0;
  std::vector<std::string> target_commands;  // the monitor commands it answered
  // run_slice returns this stop once `slices_until_stop` slices have run.
  Stop scripted_stop{Stop::Kind::None};
  int slices_until_stop = -1;

  std::uint32_t read_register(int reg) override { return regs.at(reg); }
  void write_register(int reg, std::uint32_t value) override { regs.at(reg) = value; }

  // Copies up to the first address outside memory and returns the count, so 4 bytes asked at
  // 0x2000FFFE give 2.
  std::size_t read_memory(std::uint32_t address, std::span<std::uint8_t> out) override {
    std::size_t n = 0;
    for (; n < out.size() && contains(address + n); ++n) out[n] = memory[address + n - kBase];
    return n;
  }
  std::size_t write_memory(std::uint32_t address, std::span<const std::uint8_t> in) override {
    std::size_t n = 0;
    for (; n < in.size() && contains(address + n); ++n) memory[address + n - kBase] = in[n];
    return n;
  }

  // False for an address already in the set, which stays unchanged.
  bool add_breakpoint(std::uint32_t address) override {
    return breakpoints.insert(address).second;
  }
  bool remove_breakpoint(std::uint32_t address) override { return breakpoints.erase(address); }
  bool add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) override {
    if (!contains(address) || !contains(address + length - 1)) return false;
    return watchpoints.insert({address, length, kind}).second;
  }
  // All three values must match the inserted entry, or nothing is removed and the result is false.
  bool remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) override {
    return watchpoints.erase({address, length, kind});
  }

  // The pc moves by 2 whatever memory holds there.
  Stop step(bool mask_interrupts) override {
    ++steps;
    step_masks.push_back(mask_interrupts);
    regs[kPc] += 2;
    return Stop{Stop::Kind::Step};
  }
  Stop run_slice() override {
    ++slices;
    // A negative count never stops. Starting from 2, two slices return None, the third returns
    // scripted_stop and leaves -1, so later slices return None until a test sets the count again.
    if (slices_until_stop >= 0 && --slices_until_stop < 0) return scripted_stop;
    return Stop{Stop::Kind::None};
  }
  void reset() override { ++resets; }

  std::uint64_t virtual_time_ns() const override { return 1'500'000'123; }
  std::uint64_t instructions() const override { return 42; }
  std::string monitor_help() const override { return "monitor led     the fake's own command\n"; }
  std::optional<std::string> monitor(std::string_view command) override {
    if (command != "led") return std::nullopt;
    target_commands.emplace_back(command);
    return "led on\n";
  }

 private:
  static bool contains(std::uint64_t address) {
    return address >= kBase && address < kBase + 0x10000;
  }
};

}  // namespace sim::debug
