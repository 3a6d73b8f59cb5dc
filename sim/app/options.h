#pragma once
// The command line of sinuvo-sim. Each flag is one row of the table in options.cpp:
// to add a flag, add its field here (in its group) and its row there.
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/virtual_time.h"
#include "board/board.h"
#include "files/distinct_files.h"
#include "observe/scope_options.h"

namespace sim::app {

enum class Pacing : std::uint8_t {
  Default,   // real time when interactive, as fast as possible with a script
  Fast,      // --fast
  Realtime,  // --realtime
};

struct Options {
  // The image and how the board starts.
  std::string image;
  BoardOptions board;                  // --boot-system-memory, --no-fast-forward
  std::uint16_t trimmer = 2048;        // --pot: trimmer position at power-on
  struct Injection {
    Fault fault;
    Time at;
  };
  std::vector<Injection> inject;       // --inject FAULT[@TIME], as often as wanted

  // What drives the run.
  std::string script;                  // --script FILE: batch mode; empty: interactive
  std::optional<Time> duration;        // --duration: stop after this much virtual time
  Pacing pacing = Pacing::Default;

  // What the run leaves behind.
  std::string console_out;             // --console-out FILE: raw bytes the firmware sent
  std::string report;                  // --report FILE: JSON summary
  bool diagnostics = false;            // --diagnostics: print the board's reports on stderr
  observe::ScopeOptions observe;       // --vcd, --wav, --plot, --audio, --filter-corner

  // Real clients: a debugger on a TCP port, a terminal program on a pseudo-terminal.
  std::optional<std::uint16_t> gdb_port;  // --gdb PORT (0: any free port)
  std::string gdb_address;                // --gdb-address ADDR; empty: 127.0.0.1
  bool gdb_wait = false;                  // --gdb-wait: hold the core until the debugger resumes it
  bool gdb_step_irqs = false;             // --gdb-step-irqs: take interrupts during a single step
  bool pty = false;                       // --pty: the console on a pseudo-terminal
  std::optional<std::uint16_t> web_port;  // --web [ADDRESS:]PORT: the bench in a browser
  std::string web_address = "127.0.0.1";

  std::string record;                     // --record FILE: every input, as a script

  // A real board instead of the virtual one: the script drives its console over a serial line.
  std::string serial;                     // --serial DEVICE[:BAUD]; empty: the virtual board
  std::uint32_t serial_baud = 112500;
  Time line_slack = milliseconds(50);     // --line-slack: added to each expect's window
  bool menu_first = true;                 // --no-menu-first: start the script on the board as it is

  bool help = false;

  // The files the run reads and writes, each with the flag that names it, so that no
  // output overwrites an input or another output. A flag that takes a file adds it here.
  std::vector<files::NamedFile> input_files() const;
  std::vector<files::NamedFile> output_files() const;

  bool batch() const { return !script.empty(); }
  bool real_board() const { return !serial.empty(); }
  bool paced() const {
    // A terminal program on --pty is a person's too: real time unless --fast.
    return pacing == Pacing::Realtime || (pacing == Pacing::Default && (!batch() || pty));
  }
};

// A bad command line; what() is the one-line message without the program name.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Throws UsageError.
Options parse_options(std::span<const std::string_view> args);
Options parse_options(int argc, const char* const* argv);

// The --help text.
std::string usage();

}  // namespace sim::app
