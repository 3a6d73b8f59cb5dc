#pragma once
// The messages a tab may send, parsed and checked before the board sees any of them.
// A tab can type keys, turn the trimmer, reset the board, set the pace, set its own
// scope and switch its own sound; it names no file and runs no command.
//
//   {"type":"keys","data":"r"}                       at most 256 bytes (as UTF-8)
//   {"type":"trimmer","code":2048}                   0..4095
//   {"type":"reset"}
//   {"type":"run","mode":"realtime"|"multiple"|"fast"|"pause","factor":2}
//   {"type":"scope","per_div":0.002,"trigger_channel":1,"trigger_volts":1.65,
//    "slope":"rising"|"falling","mode":"auto"|"normal"|"single","running":true,
//    "raw_window":5e-5}                              every field optional
//   {"type":"audio","on":true}
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "web/acquisition.h"

namespace sim::web {

enum class RunMode : std::uint8_t { Realtime, Multiple, Fast, Pause };
std::string_view run_mode_name(RunMode mode);

struct KeysCommand {
  std::string bytes;
};
struct TrimmerCommand {
  std::uint16_t code;
};
struct ResetCommand {};
struct RunCommand {
  RunMode mode;
  double factor = 1;  // Multiple: 0.01 .. 100
};
struct ScopeCommand {
  ScopeSettings settings;  // the tab's settings with the message's fields applied
};
struct AudioCommand {
  bool on;
};
using Command = std::variant<KeysCommand, TrimmerCommand, ResetCommand, RunCommand, ScopeCommand, AudioCommand>;

inline constexpr std::size_t kMaxKeys = 256;
inline constexpr double kMinFactor = 0.01;
inline constexpr double kMaxFactor = 100;

// What is wrong with a message, in words for the tab.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `scope`: the tab's scope settings now, which a scope message changes in part.
Command parse_command(std::string_view text, const ScopeSettings& scope);

// {"type":"error","message":...}
std::string error_message(std::string_view text);

}  // namespace sim::web
