#pragma once
// The whole virtual STM32F042F6 board: core, bus, every peripheral model, wired as
// on the chip, with the firmware image loaded. This is the one interface that the
// program `sinuvo-sim`, the debugger stub, the observers and the system tests use.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/pins.h"
#include "board/faults.h"
#include "base/virtual_time.h"

namespace sim {

class Cpu;
class Bus;
class ElfImage;
class Diagnostics;

// Why the board stopped or what it is doing at the end of a run.
enum class Halt : std::uint8_t {
  Running,       // still running normally
  ErrorHandler,  // halted for good (see Hang) in Error_Handler
  Hang,          // interrupts masked, in a loop that reads nothing that can change: never leaves
  HardFault,     // in HardFault_Handler (or any fault handler loop)
  Lockup,        // the core locked up (fault inside a fault handler)
  Bkpt,          // a BKPT instruction
  Breakpoint,    // a debugger breakpoint or watchpoint (only with a debugger attached)
};
// "running", "error_handler", "hang", "hardfault", "lockup", "bkpt", "breakpoint"
std::string_view halt_name(Halt halt);

struct BoardOptions {
  // Start as the chip's bootloader leaves it: system memory aliased at 0.
  bool boot_from_system_memory = false;
  // Skip side-effect-free polling loops exactly; off gives the same results, slower.
  bool fast_forward = true;
};

// A byte the firmware sent, timed at the end of its stop bit on PA2.
struct ConsoleByte {
  Time time;
  std::uint8_t byte;
};

// One software update event of a sample timer: a retune restarts the sample period.
struct SampleTimerRestart {
  int channel;          // 1 (TIM1) or 2 (TIM2)
  Time time;
  std::uint32_t ticks;  // ARR + 1 after the event
};

// An input from the host side (console line, trimmer, reset button) as it is applied:
// what a recorder needs to replay a run exactly.
struct HostInput {
  enum class Kind : std::uint8_t { Bytes, FramingError, Break, Trimmer, Reset };
  Kind kind;
  Time time;
  std::vector<std::uint8_t> bytes;  // Bytes; FramingError: the one byte
  std::uint16_t code = 0;           // Trimmer, as clamped
};

struct BoardStats {
  double virtual_seconds = 0;
  std::uint64_t instructions = 0;
  std::uint64_t cycles = 0;
  std::map<std::string, std::uint64_t> exceptions;  // entries by handler name
  std::uint64_t dma_transfers[5] = {};               // DMA1 channels 1..5
  std::uint32_t min_sp = 0;
  double carrier_on_seconds[2] = {};                 // output channel 1, 2
  std::uint32_t ticks[2] = {};                       // sample-timer period (ARR + 1) now
  bool carrier_on[2] = {};                           // TIM3 / TIM14 counting with CC1E set, now
  double bus_clock_hz = 0;                           // the timers' clock now
};

class Board {
 public:
  explicit Board(BoardOptions options = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Loads the image's segments into flash and RAM and keeps its symbols; then resets.
  void load(const ElfImage& image);
  // Power-on reset of the core and every model; virtual time goes on.
  void reset();

  // Runs until virtual time `until` or until the core stops.
  Halt run_until(Time until);
  Halt run_for(Time duration) { return run_until(now() + duration); }
  Time now() const;
  Halt halt() const;
  // When the present halt began (the fault, the entry into the endless loop), which may
  // be before now(): a halt is seen at the board's next look. Meaningless while running.
  Time halt_time() const;
  // Where the core stopped for a halt other than Running: its PC and the symbol around it
  // ("" when no symbol covers it).
  std::uint32_t halt_pc() const;
  std::string halt_symbol() const;
  // A debugger resumed the core after a lasting halt (a fault loop, Error_Handler,
  // lockup, BKPT): the next run executes again from the core's state.
  void resume();

  // Console, host side. Bytes are framed at the firmware's own line rate (BRR) and
  // queued one after the other from now on.
  void console_send(std::span<const std::uint8_t> bytes);
  // A live source (keyboard, pseudo-terminal, browser) feeds the line as a serial
  // adapter does: at most kConsoleInputBuffer bytes wait ahead of the wire, and the
  // source takes from its host side no more than console_room(), so a writer faster
  // than the line meets back-pressure instead of filling memory.
  static constexpr std::size_t kConsoleInputBuffer = 4096;
  std::size_t console_room() const;
  // Queues the first console_room() of `bytes` at most; returns how many it took.
  std::size_t console_offer(std::span<const std::uint8_t> bytes);
  void console_send_framing_error(std::uint8_t byte);  // a frame whose stop bit is low
  void console_send_break();                           // a whole frame of zeros
  const std::vector<ConsoleByte>& console_output() const;
  void on_console_byte(std::function<void(const ConsoleByte&)> listener);

  // From now on, or from virtual time `at` on, the models show `fault`.
  void inject(Fault fault);
  void inject(Fault fault, Time at);

  // The trimmer on PA4, as the 12-bit code the ADC would read (clamped to 0..4095).
  void set_trimmer(std::uint16_t code);

  // Every console_send*, set_trimmer and reset from now on.
  void on_host_input(std::function<void(const HostInput&)> listener);

  // Pins PA2, PA6, PA7 as a scope sees them. Edges reach observers lazily, in time
  // order. flush_pins() delivers every edge before now: an edge at now itself can still
  // be joined by a later event of the same tick (a byte written to the USART in the tick
  // a run stopped at), so it waits for the next flush. When the run is over,
  // flush_pins_at_end() delivers those too.
  void add_pin_observer(PinObserver& observer);
  void flush_pins();
  void flush_pins_at_end();
  void on_sample_timer_restart(std::function<void(const SampleTimerRestart&)> listener);

  // Symbols of the loaded image.
  std::optional<std::uint32_t> symbol(std::string_view name) const;
  // Bus reads and writes with the same side effects as the core's.
  std::uint32_t read32(std::uint32_t address);
  void write32(std::uint32_t address, std::uint32_t value);
  std::uint32_t read_symbol32(std::string_view name);  // throws std::runtime_error if missing

  BoardStats stats() const;
  Cpu& cpu();
  Bus& bus();
  Diagnostics& diagnostics();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
