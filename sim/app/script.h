#pragma once
// Batch scripts for sinuvo-sim: one step a line.
//
//   # comment, blank lines ignored; a '#' outside quotes ends a step
//   wait 600ms                   run the board for that long
//   send "r+\r"                  queue bytes on the console line (C escapes, \xNN)
//   pot 2000                     set the trimmer to an ADC code 0..4095
//   expect "text" within 1s      run until the text arrives (default: within 1s)
//   break                        send a break (a whole frame of zeros)
//   framing-error 0x41           send a byte whose stop bit is low
//   inject hsi48-never-ready     from now on the board shows that fault (--help lists them)
//   reset                        power-on reset of the board (virtual time goes on)
//   repeat 985                   the steps up to the matching `end`, 985 times
//   end
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/virtual_time.h"
#include "board/faults.h"

namespace sim::app {

struct WaitStep {
  Time duration;
};
struct SendStep {
  std::string bytes;
};
struct PotStep {
  std::uint16_t code;
};
struct ExpectStep {
  std::string text;
  Time within;
  std::string within_text{};  // as written ("1ns" is 0 ticks), for messages; empty: the default
};
struct BreakStep {};
struct FramingErrorStep {
  std::uint8_t byte;
};
struct InjectStep {
  Fault fault;
};
struct ResetStep {};
using Action = std::variant<WaitStep, SendStep, PotStep, ExpectStep, BreakStep, FramingErrorStep, InjectStep,
                            ResetStep>;

struct Step {
  int line;  // 1-based line in the script file
  Action action;
};

struct Script {
  std::string file;
  std::vector<Step> steps;
};

inline constexpr Time kDefaultExpectWithin = seconds(1);

// A bad script line; what() is "FILE:LINE: message", input text in it escaped.
class ScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a whole script; `file` names it in messages. Throws ScriptError.
Script parse_script(std::string_view text, const std::string& file);
// Reads and parses a file; an unreadable file is a ScriptError too.
Script load_script(const std::string& path);

// Parses one step; returns false for a blank or comment-only line. Throws
// std::invalid_argument with the bare message (no file or line). `repeat` and `end`
// are not steps: parse_script() handles them.
bool parse_step(std::string_view line, Action& action);

// Bounds on a script, so that a typo in a repeat count, a runaway generator or a device
// given as the script fails at once with a message instead of exhausting memory: the
// file's size, the steps it unrolls to, and the bytes it queues on the console line
// (a megabyte is a minute and a half of the line's time).
inline constexpr std::size_t kMaxScriptFileBytes = 4 << 20;
inline constexpr std::size_t kMaxScriptSteps = 1'000'000;
inline constexpr std::size_t kMaxScriptConsoleBytes = 1 << 20;

// Bytes as a C string literal body, for messages: "r+\r", "\x00".
std::string escape_bytes(std::string_view bytes);

}  // namespace sim::app
