#pragma once
// --record: every input of a run (keys with their virtual times, trimmer moves, resets,
// from the terminal, a pseudo-terminal or the bench page alike) as a script that
// replays the same run with --script, byte for byte.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "hooks.h"
#include "options.h"

namespace sim::app {

class InputRecorder {
 public:
  // Listens to `board` from now on; `trimmer` is where the trimmer stands now.
  InputRecorder(Board& board, std::uint16_t trimmer);
  InputRecorder(const InputRecorder&) = delete;
  InputRecorder& operator=(const InputRecorder&) = delete;

  // The script of everything so far, running on to `end`.
  std::string script(Time end) const;

 private:
  std::uint16_t initial_trimmer_;
  std::vector<HostInput> inputs_;
};

// A wait as the script language writes it: exact, in ticks where no other unit is.
std::string wait_text(Time duration);

// The hook for --record, or nullptr without it.
std::unique_ptr<RunHook> make_record_hook(const Options& options);

}  // namespace sim::app
