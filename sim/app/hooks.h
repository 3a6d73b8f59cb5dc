#pragma once
// Things that ride along a run of sinuvo-sim: observers that write files (waveforms,
// audio), the debugger stub. main() builds them from the options with make_hooks(),
// attaches them to the board before the first instruction and finishes them after
// the last, before the report is written.
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "board/board.h"
#include "options.h"

namespace sim::app {

class RunHook {
 public:
  virtual ~RunHook() = default;
  // The image is loaded and the board reset; nothing has run yet.
  virtual void attach(Board& board) = 0;
  // Between slices of the run (every ~1 ms of virtual time when paced, ~10 ms when
  // not) and when the board halts. May block, e.g. while a debugger holds the core.
  // Return false to end the run. The run also ends when the board is halted after the
  // polls, except at Halt::Breakpoint, which only a debugger hook causes and handles.
  virtual bool poll(Board& board, Halt halt) {
    (void)board;
    (void)halt;
    return true;
  }
  // The run is over (the board may be halted). Throw std::runtime_error with a
  // one-line message when the hook's output cannot be completed.
  virtual void finish(Board& board) { (void)board; }
  // True when the hook keeps the pace of the run itself (sleeping in poll()), so the
  // session must not pace it as well.
  virtual bool paces() const { return false; }
  // After finish(), with --report: add what the hook measured to the JSON summary.
  virtual void add_to_report(nlohmann::json& report) const { (void)report; }
};

using RunHooks = std::vector<std::unique_ptr<RunHook>>;

// Every hook the options ask for, in the order they are attached.
RunHooks make_hooks(const Options& options);

// Destroys finished hooks on a thread of its own and hands the memory they held back to
// the system; the future is ready when that is done. What the caller does meanwhile (a
// file's sync, say) hides the teardown's wait for the hooks' threads and page freeing.
std::future<void> tear_down_beside(RunHooks hooks);

}  // namespace sim::app
