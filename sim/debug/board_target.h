#pragma once
// The debugger's view of the virtual board: its core's registers, the bus with the
// side effects a core access has, breakpoints and watchpoints in the core.
#include <unordered_set>
#include <vector>

#include "board/board.h"
#include "debug/target.h"

namespace sim::debug {

class BoardTarget final : public Target {
 public:
  // Slice of virtual time for run_slice().
  static constexpr Time kSlice = milliseconds(1);

  explicit BoardTarget(Board& board);

  std::uint32_t read_register(int reg) override;
  void write_register(int reg, std::uint32_t value) override;
  std::size_t read_memory(std::uint32_t address, std::span<std::uint8_t> out) override;
  std::size_t write_memory(std::uint32_t address, std::span<const std::uint8_t> in) override;
  bool add_breakpoint(std::uint32_t address) override;
  bool remove_breakpoint(std::uint32_t address) override;
  bool add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) override;
  bool remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) override;
  Stop step(bool mask_interrupts) override;
  Stop run_slice() override;
  void reset() override;
  std::uint64_t virtual_time_ns() const override;
  std::uint64_t instructions() const override;
  // monitor pot N: the trimmer on PA4.
  std::string monitor_help() const override;
  std::optional<std::string> monitor(std::string_view command) override;

  // Why a run of the board stopped, as the debugger is told.
  Stop stop_for(Halt halt);

 private:
  struct Watch {
    std::uint32_t address, length;
    WatchKind kind;
  };
  Stop watch_stop();
  bool in_flash(std::uint32_t address, std::uint32_t& offset);

  Board& board_;
  std::unordered_set<std::uint32_t> breakpoints_;
  std::vector<Watch> watchpoints_;
};

}  // namespace sim::debug
