#pragma once
// What the debugger stub needs of the thing it debugs. The board implements it for the
// real image; tests implement it with a few registers and an array of memory.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sim::debug {

// Register numbers as the stub's target description lists them.
enum Reg : int {
  kR0 = 0,
  kSp = 13,
  kLr = 14,
  kPc = 15,
  kXpsr = 16,
  kMsp = 17,
  kPsp = 18,
  kPrimask = 19,
  kControl = 20,
  kRegCount = 21,
};

enum class WatchKind : std::uint8_t { Write, Read, Access };

struct Stop {
  enum class Kind : std::uint8_t {
    None,        // ran the whole slice
    Step,        // a single step finished
    Breakpoint,  // at a breakpoint, before its instruction
    Watchpoint,  // after the instruction that touched a watched range
    Bkpt,        // a BKPT instruction in the image
    Lockup,      // the core locked up
    Fault,       // in a fault handler's endless loop (HardFault, NMI, the catch-all)
    ErrorHandler,  // in the firmware's fatal-error loop
    Interrupt,   // the debugger asked the running target to stop
    Reset,       // the target was reset and holds at its first instruction
    Attach,      // halted where it was when a debugger connected
  };
  Kind kind = Kind::None;
  WatchKind watch = WatchKind::Write;
  std::uint32_t address = 0;  // of the access that hit a watchpoint
};

class Target {
 public:
  virtual ~Target() = default;

  virtual std::uint32_t read_register(int reg) = 0;
  virtual void write_register(int reg, std::uint32_t value) = 0;

  // Through the bus, with the side effects a core access has. Return how many bytes
  // from the start were transferred; fewer than asked means a bus fault there.
  virtual std::size_t read_memory(std::uint32_t address, std::span<std::uint8_t> out) = 0;
  virtual std::size_t write_memory(std::uint32_t address, std::span<const std::uint8_t> in) = 0;

  virtual bool add_breakpoint(std::uint32_t address) = 0;
  virtual bool remove_breakpoint(std::uint32_t address) = 0;
  // False when the range cannot be watched (the stub then answers with an error).
  virtual bool add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) = 0;
  virtual bool remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) = 0;

  // One instruction; with `mask_interrupts` no pending exception is taken before it.
  virtual Stop step(bool mask_interrupts) = 0;
  // Runs on for a while (the board: one slice of virtual time) and says why it stopped.
  virtual Stop run_slice() = 0;
  virtual void reset() = 0;

  // For the monitor commands.
  virtual std::uint64_t virtual_time_ns() const = 0;
  virtual std::uint64_t instructions() const = 0;
  // Monitor commands the target adds to the stub's own (inputs of a board, say): their
  // help lines, and the text that answers `command`, or nullopt when it is none of them.
  virtual std::string monitor_help() const { return {}; }
  virtual std::optional<std::string> monitor(std::string_view command) {
    (void)command;
    return std::nullopt;
  }
};

}  // namespace sim::debug
