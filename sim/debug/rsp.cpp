/*
 * Converts between raw bytes and the packets of GDB's remote protocol. Outgoing text is
 * hex-encoded or escaped first and then wrapped by frame(); incoming bytes go one at a time
 * through PacketDecoder::feed(), which keeps its place between calls and hands out an event when
 * one is complete. The payload of such an event is still encoded, and the parse functions here
 * decode its fields. Malformed input comes back as nullopt or a BadPacket event, not as an
 * exception.
 */
#include "debug/rsp.h"

#include <array>

namespace sim::debug {
namespace {

constexpr char kEscape = '}';
constexpr std::array<char, 16> kHexDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// -1 marks a character that is not a hex digit; callers must test for it before shifting.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool needs_escape(std::uint8_t byte) {
  return byte == '$' || byte == '#' || byte == '}' || byte == '*';
}

}  // namespace

// The sum wraps modulo 256. For "OK" it is 0x4F + 0x4B = 0x9A, so the framed packet reads
// "$OK#9a".
std::uint8_t checksum(std::string_view payload) {
  std::uint8_t sum = 0;
  for (char c : payload) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  return sum;
}

std::string frame(std::string_view payload) {
  std::string out;
  // Four more characters: '$', '#' and two checksum digits.
  out.reserve(payload.size() + 4);
  out += '$';
  out += payload;
  out += '#';
  const std::uint8_t sum = checksum(payload);
  out += kHexDigits[sum >> 4];
  out += kHexDigits[sum & 0xF];
  return out;
}

std::string escape_binary(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    if (needs_escape(b)) {
      out += kEscape;
      // The same XOR undoes itself on the way back: '#' (0x23) travels as '}' and 0x03.
      out += static_cast<char>(b ^ 0x20);
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> unescape_binary(std::string_view data) {
  std::vector<std::uint8_t> out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == kEscape) {
      // Steps on to the escaped byte; an escape character at the very end has none.
      if (++i == data.size()) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(data[i] ^ 0x20));
    } else {
      out.push_back(static_cast<std::uint8_t>(data[i]));
    }
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  return out;
}

std::string to_hex(std::string_view text) {
  // Viewed as unsigned bytes, because a plain char may be signed and a negative value shifted
  // right would index outside the digit table.
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_value(hex[i]);
    const int low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "4f" gives 4 << 4 | 15 = 0x4F.
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

std::optional<std::uint32_t> parse_hex_number(std::string_view hex) {
  if (hex.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : hex) {
    const int digit = hex_value(c);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(digit);
    // Tested after every digit, so the 64-bit value cannot overflow however long the text is.
    // Leading zeros do no harm: "000000001" is 1.
    if (value > 0xFFFF'FFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string le32_hex(std::uint32_t value) {
  // Lowest byte first: 0x08000100 becomes "00010008".
  const std::array<std::uint8_t, 4> bytes = {
      static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return to_hex(bytes);
}

std::optional<std::uint32_t> parse_le32_hex(std::string_view hex) {
  // Exactly eight digits give the four bytes indexed below.
  if (hex.size() != 8) return std::nullopt;
  const auto bytes = from_hex(hex);
  if (!bytes) return std::nullopt;
  return static_cast<std::uint32_t>((*bytes)[0]) | static_cast<std::uint32_t>((*bytes)[1]) << 8 |
         static_cast<std::uint32_t>((*bytes)[2]) << 16 |
         static_cast<std::uint32_t>((*bytes)[3]) << 24;
}

std::optional<PacketDecoder::Event> PacketDecoder::feed(char byte) {
  using Kind = Event::Kind;
  switch (state_) {
    case State::Idle:
      switch (byte) {
        case '$':
          state_ = State::Payload;
          // Needed even after a finished packet: its payload was moved out, which leaves the
          // string in an unspecified state.
          payload_.clear();
          overlong_ = false;
          return std::nullopt;
        case '+': return Event{Kind::Ack, {}};
        case '-': return Event{Kind::Nack, {}};
        case '\x03': return Event{Kind::Interrupt, {}};
        default: return Event{Kind::Junk, std::string(1, byte)};
      }
    case State::Payload:
      if (byte == '#') {
        state_ = State::Checksum1;
      } else if (byte == '$') {
        // A new start inside a packet: the debugger gave up on the old one.
        payload_.clear();
        overlong_ = false;
      } else if (payload_.size() < kMaxPayload) {
        payload_ += byte;
      } else {
        // The excess is dropped but the packet is still followed to its checksum, so that the rest
        // of it is not taken for bytes between packets.
        overlong_ = true;
      }
      return std::nullopt;
    case State::Checksum1:
      // Kept as it came; both digits are checked when the second arrives.
      checksum_high_ = byte;
      state_ = State::Checksum2;
      return std::nullopt;
    case State::Checksum2: {
      // Set before the checks, so the decoder is ready for the next packet whatever their outcome.
      state_ = State::Idle;
      const int high = hex_value(checksum_high_);
      const int low = hex_value(byte);
      // Tested first: the payload was cut short, so its checksum would say nothing useful.
      if (overlong_) return Event{Kind::BadPacket, "packet longer than the packet size"};
      if (high < 0 || low < 0) return Event{Kind::BadPacket, "checksum is not hex"};
      // The sum covers the payload as sent, before any unescaping.
      if (checksum(payload_) != (high << 4 | low)) {
        return Event{Kind::BadPacket, "checksum mismatch"};
      }
      return Event{Kind::Packet, std::move(payload_)};
    }
  }
  return std::nullopt;
}

}  // namespace sim::debug
