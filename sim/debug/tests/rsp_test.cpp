/*
 * Checks the text layer of GDB's remote serial protocol: framing with a checksum, binary escaping,
 * hex numbers and words, and the decoder that turns a byte stream into events. The encoding
 * helpers are compared with literal strings and by round trip. The decoder tests go through
 * decode(), which feeds single bytes, so an event can depend on state the decoder keeps between
 * them.
 */
#include "debug/rsp.h"

#include <gtest/gtest.h>

namespace sim::debug {
namespace {

using Kind = PacketDecoder::Event::Kind;

// One decoder sees the whole string, so a packet left unfinished at its end yields no event.
std::vector<PacketDecoder::Event> decode(std::string_view bytes) {
  PacketDecoder decoder;
  std::vector<PacketDecoder::Event> events;
  for (char c : bytes) {
    if (auto e = decoder.feed(c)) events.push_back(*e);
  }
  return events;
}

// For "OK" the sum is 0x4f + 0x4b = 0x9a, written as two lowercase hex digits.
TEST(RspFrame, ChecksumIsTheByteSumModulo256) {
  // Values as GDB's own packets carry them.
  EXPECT_EQ(frame("OK"), "$OK#9a");
  EXPECT_EQ(frame(""), "$#00");
  EXPECT_EQ(frame("qSupported"), "$qSupported#37");
  EXPECT_EQ(checksum(std::string(256, '\x01')), 0);  // wraps
}

TEST(RspEscape, SpecialBytesAreEscapedAndComeBack) {
  const std::vector<std::uint8_t> all = [] {
    std::vector<std::uint8_t> v;
    for (int i = 0; i < 256; ++i) v.push_back(static_cast<std::uint8_t>(i));
    return v;
  }();
  const std::string escaped = escape_binary(all);
  // '}' is not in this list because it stays in the output as the escape byte itself.
  for (char special : {'$', '#', '*'}) {
    EXPECT_EQ(escaped.find(special), std::string::npos) << special;
  }
  EXPECT_EQ(escaped.size(), 256u + 4u);  // one escape byte for each of $ # } *
  // An escaped byte is '}' and then the byte XOR 0x20: 0x7d becomes 0x5d, which is ']'.
  EXPECT_EQ(escape_binary(std::vector<std::uint8_t>{'}'}), "}]");
  EXPECT_EQ(unescape_binary(escaped), all);
}

TEST(RspEscape, DataEndingInsideAnEscapeIsRefused) {
  EXPECT_FALSE(unescape_binary("ab}"));
  EXPECT_EQ(unescape_binary("}]}\x03"), (std::vector<std::uint8_t>{'}', '#'}));
}

TEST(RspHex, NumbersAndLittleEndianWords) {
  EXPECT_EQ(parse_hex_number("20000400"), 0x20000400u);
  EXPECT_EQ(parse_hex_number("FFFFFFFF"), 0xFFFFFFFFu);
  EXPECT_FALSE(parse_hex_number("100000000"));  // 33 bits
  EXPECT_FALSE(parse_hex_number(""));
  EXPECT_FALSE(parse_hex_number("12g"));
  EXPECT_EQ(le32_hex(0x08000131), "31010008");
  EXPECT_EQ(parse_le32_hex("31010008"), 0x08000131u);
  EXPECT_FALSE(parse_le32_hex("3101000"));
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  EXPECT_EQ(to_hex(std::string_view("reset")), "7265736574");
}

TEST(RspDecoder, PacketsAcksAndInterruptsBetweenThem) {
  // The 0x03 is an interrupt here because no packet is open; inside a payload it is plain data.
  const auto events = decode("+$g#67-\x03$m0,4#fd+");
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0].kind, Kind::Ack);
  EXPECT_EQ(events[1].kind, Kind::Packet);
  EXPECT_EQ(events[1].payload, "g");
  EXPECT_EQ(events[2].kind, Kind::Nack);
  EXPECT_EQ(events[3].kind, Kind::Interrupt);
  EXPECT_EQ(events[4].payload, "m0,4");
  EXPECT_EQ(events[5].kind, Kind::Ack);
}

TEST(RspDecoder, BadPacketsAreReportedAndTheNextOneStillDecodes) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"wrong checksum", "$g#00"},
      {"checksum not hex", "$g#zz"},
      {"overlong", "$" + std::string(PacketDecoder::kMaxPayload + 1, 'a') + "#00"},
  };
  for (const auto& c : cases) {
    // 'g' is 0x67, so the appended packet is valid and must follow exactly one BadPacket event.
    const auto events = decode(c.bytes + "$g#67");
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_EQ(events[0].kind, Kind::BadPacket) << c.name;
    EXPECT_EQ(events[1].kind, Kind::Packet) << c.name;
    EXPECT_EQ(events[1].payload, "g") << c.name;
  }
}

TEST(RspDecoder, ADollarInsideAPacketStartsAfresh) {
  // The packet cut short is dropped without a BadPacket event.
  const auto events = decode("$m0,4$g#67");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, "g");
}

TEST(RspDecoder, BinaryPayloadKeepsItsEscapes) {
  // X packet carrying 0x23 ('#') escaped as "}\x03": the checksum covers the escaped form.
  const std::string payload = "X20000000,1:}\x03";
  const auto events = decode(frame(payload));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, payload);
}

}  // namespace
}  // namespace sim::debug
