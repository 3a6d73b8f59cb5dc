#pragma once
// Framing of GDB's remote serial protocol: "$payload#cs" packets, the acknowledgement
// bytes '+' and '-', the interrupt byte 0x03, and the escaping of binary data.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim::debug {

std::uint8_t checksum(std::string_view payload);

// Wraps an already escaped payload as "$payload#cs".
std::string frame(std::string_view payload);

// Escapes the bytes that may not appear raw in a payload: '$', '#', '}' and '*'
// (the last would be read as a run-length marker).
std::string escape_binary(std::span<const std::uint8_t> bytes);
// Reverses escape_binary; nullopt when the data ends inside an escape.
std::optional<std::vector<std::uint8_t>> unescape_binary(std::string_view data);

std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view text);
// Hex digits in pairs; nullopt on an odd count or a non-hex character.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex);
// A whole field of hex digits as a number; nullopt when empty, not hex, or over 32 bits.
std::optional<std::uint32_t> parse_hex_number(std::string_view hex);
// A 32-bit value as GDB's target byte order sends it (little endian): 8 hex digits.
std::string le32_hex(std::uint32_t value);
std::optional<std::uint32_t> parse_le32_hex(std::string_view hex);

// Splits the byte stream from a debugger into what it carries.
class PacketDecoder {
 public:
  struct Event {
    enum class Kind : std::uint8_t {
      Packet,      // a packet with a good checksum: `payload` is still escaped
      BadPacket,   // checksum mismatch or overlong: answer '-' while acks are on
      Ack,         // '+'
      Nack,        // '-': resend the last reply
      Interrupt,   // 0x03 outside a packet
      Junk,        // a byte outside a packet that means nothing
    };
    Kind kind;
    std::string payload;  // Packet; for BadPacket the reason
  };

  static constexpr std::size_t kMaxPayload = 16384;

  // Returns the event completed by `byte`, if any.
  std::optional<Event> feed(char byte);

 private:
  enum class State : std::uint8_t { Idle, Payload, Checksum1, Checksum2 };
  State state_ = State::Idle;
  std::string payload_;
  bool overlong_ = false;
  char checksum_high_ = 0;
};

}  // namespace sim::debug
