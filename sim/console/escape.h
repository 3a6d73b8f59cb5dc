#pragma once
// The escape prefix of the interactive console, as in QEMU and picocom: Ctrl-A, then
// one key. Everything else goes to the firmware unchanged.
#include <cstdint>
#include <optional>
#include <string>

namespace sim::console {

inline constexpr std::uint8_t kEscapeKey = 0x01;  // Ctrl-A

struct Command {
  enum class Kind : std::uint8_t {
    Send,         // pass `byte` to the firmware
    Quit,         // Ctrl-A x
    TrimmerUp,    // Ctrl-A +
    TrimmerDown,  // Ctrl-A -
    Status,       // Ctrl-A s: virtual time, trimmer, halt state
    Help,         // Ctrl-A h, or any key without a meaning
  };
  Kind kind;
  std::uint8_t byte = 0;
  bool operator==(const Command&) const = default;
};

class EscapeDecoder {
 public:
  // One key from the terminal; nothing while the prefix waits for its second key.
  std::optional<Command> feed(std::uint8_t key);
  bool pending() const { return prefix_; }

 private:
  bool prefix_ = false;
};

// The text behind Ctrl-A h; lines end in "\r\n" for a terminal in raw mode.
std::string help_text();

}  // namespace sim::console
