#pragma once
// One run of sinuvo-sim on a loaded board: a script (batch) or the interactive
// console, in slices of virtual time with the hooks polled between them.
#include <cstdio>
#include <string>

#include "board/board.h"
#include "exit_status.h"
#include "console/escape.h"
#include "hooks.h"
#include "options.h"
#include "pacing.h"
#include "script.h"

namespace sim::app {

struct RunResult {
  int exit_code = 0;    // 0 done, 1 expect failed, 3 halted, 128+N signal N
  std::string message;  // one line for stderr; empty when there is nothing to say
  // 128 + SIGPIPE with no message: stdout's reader went away, the program ends by that
  // signal once its files are complete.
};


class Session {
 public:
  // Slices of virtual time between looks at the keyboard, the pacer and the hooks.
  static constexpr Time kPacedSlice = milliseconds(1);
  static constexpr Time kFastSlice = milliseconds(10);
  // How finely an expect step looks for its text: about one character time.
  static constexpr Time kExpectSlice = microseconds(100);
  static constexpr std::uint16_t kTrimmerStep = 64;

  // `console_out`: where the firmware's bytes go as they arrive (may be null).
  Session(Board& board, const Options& options, RunHooks& hooks, std::FILE* console_out);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  RunResult run_script(const Script& script);
  RunResult run_interactive();

  const std::string& received() const { return received_; }

 private:
  // Runs to `until` in slices; false when the run must end (halt, hook, signal, quit).
  bool advance_to(Time until, Time slice);
  void flush_console();
  RunResult finish(RunResult result);
  RunResult halted_result() const;
  // Interactive: waits up to `wait` for keys and acts on them.
  void read_keys(std::chrono::nanoseconds wait);
  void notice(const std::string& text);
  void input_ended();

  Board& board_;
  const Options& options_;
  RunHooks& hooks_;
  std::FILE* console_out_;
  Pacer pacer_;
  std::string received_;     // every byte the firmware sent, for expect
  std::size_t pending_ = 0;  // received_[pending_..] not yet written out
  bool interactive_ = false;
  bool keyboard_open_ = false;
  bool keyboard_is_terminal_ = false;
  bool quit_ = false;
  bool hook_ended_ = false;
  int stdout_error_ = 0;     // errno of a failed write of the console to stdout
  std::uint16_t trimmer_ = 0;
  console::EscapeDecoder decoder_;
};

}  // namespace sim::app
