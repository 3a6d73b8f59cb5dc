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
//   repeat 985                   the steps up to the matching `end`, 985 times
//   end
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/virtual_time.h"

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
};
struct BreakStep {};
struct FramingErrorStep {
  std::uint8_t byte;
};
using Action = std::variant<WaitStep, SendStep, PotStep, ExpectStep, BreakStep, FramingErrorStep>;

struct Step {
  int line;  // 1-based line in the script file
  Action action;
};

struct Script {
  std::string file;
  std::vector<Step> steps;
};

inline constexpr Time kDefaultExpectWithin = seconds(1);

// A bad script line; what() is "FILE:LINE: message".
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

// Upper bound on the steps a script unrolls to, so a typo in a repeat count fails
// cleanly instead of exhausting memory.
inline constexpr std::size_t kMaxScriptSteps = 10'000'000;

// Bytes as a C string literal body, for messages: "r+\r", "\x00".
std::string escape_bytes(std::string_view bytes);

}  // namespace sim::app
