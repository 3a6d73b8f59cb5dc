/*
 * Turns the terminal's key stream into commands with one bit of state: a key is sent on as it is
 * unless the key before it was an unconsumed prefix, in which case it is looked up as a command.
 */
#include "escape.h"

namespace sim::console {

std::optional<Command> EscapeDecoder::feed(std::uint8_t key) {
  using K = Command::Kind;
  if (!prefix_) {
    if (key == kEscapeKey) {
      prefix_ = true;
      return std::nullopt;
    }
    return Command{K::Send, key};
  }
  // Cleared before the lookup, so any second key ends the escape, even an unknown one: 0x01, 'q',
  // 'r' gives Help, then Send 'r'.
  prefix_ = false;
  switch (key) {
    case kEscapeKey: return Command{K::Send, kEscapeKey};
    case 'x': case 'X': case 0x18: return Command{K::Quit};  // 0x18: Ctrl-X
    case '+': case '=': return Command{K::TrimmerUp};  // '=' is '+' without shift
    case '-': case '_': return Command{K::TrimmerDown};
    case 's': case 'S': return Command{K::Status};
    default: return Command{K::Help};
  }
}

std::string help_text() {
  return "\r\nsinuvo-sim keys (Ctrl-A, then):\r\n"
         "  x        quit\r\n"
         "  + / -    turn the trimmer up / down\r\n"
         "  s        show virtual time, trimmer, state and each channel\r\n"
         "  h        this list\r\n"
         "  Ctrl-A   send a literal Ctrl-A\r\n"
         "Ctrl-C quits as well.\r\n";
}

}  // namespace sim::console
