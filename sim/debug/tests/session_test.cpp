/*
 * Drives one debug session without a socket: framed packets go into receive(), and callbacks
 * collect what it sends in sent_ and what it logs in log_. ask() is the usual path, one packet in
 * and the payload of the last packet out. The fake target holds registers, memory, breakpoints and
 * counters that tests set beforehand or inspect afterwards. A resumed target does not stop by
 * itself, so a test calls stopped() or sends the interrupt byte to play that part.
 */
#include "debug/session.h"

#include <gtest/gtest.h>

#include "fake_target.h"

namespace sim::debug {
namespace {

class SessionTest : public ::testing::Test {
 protected:
  explicit SessionTest(SessionOptions options = {})
      : session_(target_, options, [this](std::string_view b) { sent_ += b; },
                 [this](const std::string& line) { log_.push_back(line); }) {}

  // Sends one packet and returns the payload of the one reply it got ("<none>" if none).
  std::string ask(std::string_view payload) {
    // Clearing first ties both reply_payload() and console_text() to this one request.
    sent_.clear();
    session_.receive(frame(payload));
    return reply_payload();
  }
  std::string reply_payload() const {
    // Starting from the last '$' skips the ack and any console packets sent before the reply. In
    // "+$OK#9a" it is at index 1 and the '#' at 4, which leaves the two characters "OK". Neither
    // sign occurs inside a payload, because binary data is escaped.
    const auto last_packet = sent_.rfind('$');
    if (last_packet == std::string::npos) return "<none>";
    const auto end = sent_.find('#', last_packet);
    return sent_.substr(last_packet + 1, end - last_packet - 1);
  }
  // Text of the console-output ("O") packets sent since the last ask.
  std::string console_text() const {
    std::string text;
    // "$O" also matches the reply "$OK"; the rest, "K", is not valid hex, so from_hex refuses it
    // and nothing is added.
    for (std::size_t at = sent_.find("$O"); at != std::string::npos; at = sent_.find("$O", at + 1)) {
      const auto end = sent_.find('#', at);
      const auto bytes = from_hex(sent_.substr(at + 2, end - at - 2));
      if (bytes) text.append(bytes->begin(), bytes->end());
    }
    return text;
  }

  // session_ comes last because its callbacks write to sent_ and log_, which must be constructed
  // before it and destroyed after it.
  FakeTarget target_;
  std::string sent_;
  std::vector<std::string> log_;
  Session session_;
};

TEST_F(SessionTest, HandshakeOffersThePacketSizeAndTheTargetDescription) {
  const std::string supported = ask("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386");
  // The size is in hex: 0x4000 is 16,384 bytes.
  EXPECT_NE(supported.find("PacketSize=4000"), std::string::npos);
  EXPECT_NE(supported.find("qXfer:features:read+"), std::string::npos);
  EXPECT_EQ(sent_.front(), '+');  // acknowledged while acks are on

  EXPECT_EQ(ask("QStartNoAckMode"), "OK");
  // Acks are switched off only after this packet, since the client still expects one for the
  // request itself.
  EXPECT_EQ(sent_.substr(0, 2), "+$");  // that one still acknowledged
  ask("?");
  EXPECT_EQ(sent_.front(), '$');  // from then on without
}

TEST_F(SessionTest, TargetDescriptionReadsBackInChunks) {
  std::string xml;
  // Offset and length travel in hex, and a length of 64 is 100 bytes, the step of this loop. The
  // requests are therefore "0,64", "64,64", "c8,64" and so on, without gap or overlap.
  for (std::size_t offset = 0;; offset += 100) {
    char request[64];
    std::snprintf(request, sizeof request, "qXfer:features:read:target.xml:%zx,64", offset);
    const std::string answer = ask(request);
    ASSERT_FALSE(answer.empty());
    // The first character is a marker, 'm' for more to come and 'l' for the last piece; the
    // escaped data starts after it.
    const auto data = unescape_binary(answer.substr(1));
    ASSERT_TRUE(data);
    xml.append(data->begin(), data->end());
    if (answer[0] == 'l') break;
    ASSERT_EQ(answer[0], 'm');
  }
  EXPECT_EQ(xml, target_xml());
  EXPECT_NE(xml.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
  EXPECT_EQ(ask("qXfer:features:read:other.xml:0,64"), "E00");
}

TEST_F(SessionTest, RegistersAsABlockAndOneByOne) {
  // The low byte of each value gives away its register: pc, number 15, holds 0x0102030f and
  // appears as "0f030201". A register in the wrong slot or byte order would show.
  for (int r = 0; r < kRegCount; ++r) target_.regs[r] = 0x01020300u + static_cast<unsigned>(r);
  const std::string block = ask("g");
  ASSERT_EQ(block.size(), 8u * kRegCount);
  EXPECT_EQ(block.substr(8 * kPc, 8), "0f030201");
  EXPECT_EQ(block.substr(8 * kControl, 8), "14030201");

  // Register numbers are in hex, so "p10" asks for 16 and "P13" sets 19.
  EXPECT_EQ(ask("p10"), le32_hex(target_.regs[kXpsr]));  // register 16
  EXPECT_EQ(ask("P13=01000000"), "OK");                   // primask
  EXPECT_EQ(target_.regs[kPrimask], 1u);
  // 0x15 is 21, one past control, which is register 20.
  EXPECT_EQ(ask("p15"), "E00");

  std::string changed = block;
  changed.replace(8 * kPc, 8, le32_hex(0x08000200));
  EXPECT_EQ(ask("G" + changed), "OK");
  EXPECT_EQ(target_.regs[kPc], 0x08000200u);
}

TEST_F(SessionTest, MemoryReadsStopWhereTheBusFaults) {
  target_.memory[0] = 0xAB;
  target_.memory[1] = 0xCD;
  EXPECT_EQ(ask("m20000000,2"), "abcd");
  // A read that begins in valid memory and runs off its end gives a short answer; an error is sent
  // when not even the first byte can be read.
  EXPECT_EQ(ask("m2000fffe,4"), "0000");  // the last two bytes, then nothing there
  EXPECT_EQ(ask("m40000000,4"), "E14");
  EXPECT_EQ(ask("m20000000,0"), "");
}

TEST_F(SessionTest, HexAndBinaryWritesLandByteForByte) {
  EXPECT_EQ(ask("M20000010,3:a1b2c3"), "OK");
  EXPECT_EQ(target_.memory[0x10], 0xA1);
  EXPECT_EQ(target_.memory[0x12], 0xC3);

  // The bytes GDB must escape in an X packet, among ordinary ones.
  const std::vector<std::uint8_t> data = {'}', 0x00, '#', '$', '*', 0x7D ^ 0x20, 0xFF};
  // The length counts bytes after unescaping: 7, although four of them are escaped and 11
  // characters follow the colon.
  EXPECT_EQ(ask("X20000100,7:" + escape_binary(data)), "OK");
  EXPECT_TRUE(std::equal(data.begin(), data.end(), target_.memory.begin() + 0x100));

  EXPECT_EQ(ask("X20000000,0:"), "OK");  // GDB's probe
  EXPECT_EQ(ask("M40000000,1:00"), "E14");
}

TEST_F(SessionTest, MalformedPacketsAreAnsweredAndLoggedAndTheSessionGoesOn) {
  const std::string cases[] = {
      "m20000000",            // no length
      "mxyz,4",               // address not hex
      "M20000000,2:a1",       // length and data differ
      "M20000000,1:zz",       // data not hex
      "X20000000,2:a",        // length and data differ
      "X20000000,1:}",        // ends inside an escape
      "Z0,20000000",          // no kind
      "Z2,20000000,0",        // empty watch
      "P0",                   // no value
      "P0=123",               // short value
      "pzz",                  // register not hex
      "G0102",                // short register block
      "G" + std::string(8 * (kRegCount + 1), '0'),  // one register more than there are
      "vCont;x",              // unknown action
      "qRcmd,7",              // odd hex
      "qXfer:features:read:target.xml",  // no range
  };
  for (const std::string& packet : cases) {
    log_.clear();
    // E01 is the answer to a packet that cannot be parsed, unlike E14 for a fault on the bus, and
    // each one leaves exactly one line in the log.
    EXPECT_EQ(ask(packet), "E01") << packet;
    EXPECT_EQ(log_.size(), 1u) << packet;
  }
  EXPECT_EQ(ask("g").size(), 8u * kRegCount);
  // The rejected writes changed nothing, not even the first byte of "M20000000,2:a1", which was
  // valid by itself.
  EXPECT_EQ(target_.memory[0], 0);
}

TEST_F(SessionTest, ABadChecksumIsAskedForAgainAndANackResendsTheReply) {
  // The checksum of "g" is 67, so this counts as damaged and draws a "-" in place of any reply.
  session_.receive("$g#00");
  EXPECT_EQ(sent_, "-");
  EXPECT_EQ(log_.size(), 1u);
  const std::string answer = ask("m20000000,1");
  const std::string first = sent_;
  sent_.clear();
  session_.receive("-");
  // Only the reply packet is repeated, without the ack that preceded it the first time.
  EXPECT_EQ("+" + sent_, first);
  EXPECT_EQ(answer, "00");
}

TEST_F(SessionTest, UnknownPacketsGetTheEmptyAnswer) {
  // In this protocol an empty reply means "not supported", which differs from the error for a
  // malformed packet.
  EXPECT_EQ(ask("qTStatus"), "");
  EXPECT_EQ(ask("vMustReplyEmpty"), "");
  EXPECT_EQ(ask("Z9,0,0"), "");
  EXPECT_EQ(ask("Hg0"), "OK");
  EXPECT_EQ(ask("qAttached"), "1");
}

TEST_F(SessionTest, SoftwareAndHardwareBreakpointsAtOneAddressShareTheTargets) {
  EXPECT_EQ(ask("Z0,8000130,2"), "OK");
  EXPECT_EQ(ask("Z1,8000130,2"), "OK");
  EXPECT_EQ(target_.breakpoints.size(), 1u);
  // The hardware breakpoint still needs the address, so the target's own breakpoint stays until
  // the second removal.
  EXPECT_EQ(ask("z0,8000130,2"), "OK");
  EXPECT_TRUE(target_.breakpoints.contains(0x08000130));
  EXPECT_EQ(ask("z1,8000130,2"), "OK");
  EXPECT_TRUE(target_.breakpoints.empty());
  EXPECT_EQ(ask("z1,8000130,2"), "E01");  // not there
}

TEST_F(SessionTest, WatchpointKindsFollowTheZType) {
  EXPECT_EQ(ask("Z2,20000400,4"), "OK");
  EXPECT_EQ(ask("Z3,20000400,4"), "OK");
  EXPECT_EQ(ask("Z4,20000404,2"), "OK");
  EXPECT_TRUE(target_.watchpoints.contains({0x20000400, 4, WatchKind::Write}));
  EXPECT_TRUE(target_.watchpoints.contains({0x20000400, 4, WatchKind::Read}));
  EXPECT_TRUE(target_.watchpoints.contains({0x20000404, 2, WatchKind::Access}));
  EXPECT_EQ(ask("Z2,40000000,4"), "E01");  // the target refuses it
  EXPECT_EQ(ask("z3,20000400,4"), "OK");
  // Three were accepted and one removed; the refused one left nothing behind.
  EXPECT_EQ(target_.watchpoints.size(), 2u);

  session_.remove_all_points();
  EXPECT_TRUE(target_.watchpoints.empty());
}

TEST_F(SessionTest, ContinueAnswersWithTheStop) {
  EXPECT_EQ(ask("Z0,8000130,2"), "OK");
  // A resume has no immediate reply: the stop reply, sent later, is its answer.
  EXPECT_EQ(ask("c"), "<none>");
  EXPECT_TRUE(session_.running());
  target_.regs[kPc] = 0x08000130;
  sent_.clear();
  session_.stopped(Stop{Stop::Kind::Breakpoint});
  EXPECT_FALSE(session_.running());
  EXPECT_EQ(reply_payload(), "T05swbreak:;");
  // Asking again repeats the last stop in full, not just its signal number.
  EXPECT_EQ(ask("?"), "T05swbreak:;");

  EXPECT_EQ(ask("vCont;c:1"), "<none>");
  EXPECT_TRUE(session_.running());
  sent_.clear();
  // The interrupt byte comes unframed, and the session itself reports the stop without a call to
  // stopped().
  session_.receive("\x03");
  EXPECT_EQ(reply_payload(), "T02");
  EXPECT_FALSE(session_.running());
}

TEST_F(SessionTest, ContinueAtAnAddressMovesThePcFirst) {
  EXPECT_EQ(ask("c8000200"), "<none>");
  EXPECT_EQ(target_.regs[kPc], 0x08000200u);
}

TEST_F(SessionTest, WatchpointStopsCarryTheirKindAndAddress) {
  const struct {
    WatchKind kind;
    const char* reply;
  } cases[] = {{WatchKind::Write, "T05watch:20000404;"},
               {WatchKind::Read, "T05rwatch:20000404;"},
               {WatchKind::Access, "T05awatch:20000404;"}};
  for (const auto& c : cases) {
    // Each round resumes first, so that stopped() meets a running session and sends a reply.
    ask("c");
    sent_.clear();
    session_.stopped(Stop{Stop::Kind::Watchpoint, c.kind, 0x20000404});
    EXPECT_EQ(reply_payload(), c.reply);
  }
}

TEST_F(SessionTest, TheStepOverAWatchedAccessRunsNothingMore) {
  ask("c");
  session_.stopped(Stop{Stop::Kind::Watchpoint, WatchKind::Write, 0x20000404});
  // After a watchpoint stop GDB steps once to get past the access. The access has already been
  // made by then, so the session answers at once and the target stays where it is.
  EXPECT_EQ(ask("s"), "T05");
  EXPECT_EQ(target_.steps, 0);
  EXPECT_EQ(ask("s"), "T05");  // the user's own step runs one
  EXPECT_EQ(target_.steps, 1);
}

TEST_F(SessionTest, StepMasksInterruptsByDefault) {
  target_.regs[kPc] = 0x08000100;
  EXPECT_EQ(ask("s"), "T05");
  // The actions are taken in order: thread 1 matches "s:1", and the "c" is left for other threads.
  EXPECT_EQ(ask("vCont;s:1;c"), "T05");
  EXPECT_EQ(target_.steps, 2);
  // The fake target moves the pc by 2 for each step, so two steps lead from 0x08000100 to
  // 0x08000104.
  EXPECT_EQ(target_.regs[kPc], 0x08000104u);
  EXPECT_EQ(target_.step_masks, (std::vector<bool>{true, true}));
  EXPECT_FALSE(session_.running());
}

// The options go into the session's constructor, before a test body runs, so other options need a
// fixture of their own.
class SessionStepIrqsTest : public SessionTest {
 protected:
  SessionStepIrqsTest() : SessionTest(SessionOptions{.step_irqs = true}) {}
};

TEST_F(SessionStepIrqsTest, StepLetsInterruptsInWhenAsked) {
  ask("s");
  EXPECT_EQ(target_.step_masks, (std::vector<bool>{false}));
}

TEST_F(SessionTest, MonitorCommands) {
  const auto monitor = [this](std::string_view command) {
    // The command travels as hex, and its output comes in console packets ahead of the closing
    // "OK".
    EXPECT_EQ(ask("qRcmd," + to_hex(command)), "OK") << command;
    return console_text();
  };
  const std::string help = monitor("help");
  EXPECT_NE(help.find("monitor time"), std::string::npos);
  EXPECT_NE(help.find("monitor led"), std::string::npos);  // the target's own, before "help"
  EXPECT_LT(help.find("monitor led"), help.find("monitor help"));
  EXPECT_NE(monitor("reset").find("reset"), std::string::npos);
  EXPECT_EQ(target_.resets, 1);
  EXPECT_NE(monitor("time").find("1.500000123 s, 42 instructions"), std::string::npos);
  EXPECT_EQ(monitor("led"), "led on\n");
  EXPECT_EQ(target_.target_commands, (std::vector<std::string>{"led"}));
  EXPECT_NE(monitor("frobnicate").find("unknown monitor command"), std::string::npos);
}

TEST_F(SessionTest, DetachAnswersAndKillDoesNot) {
  EXPECT_EQ(ask("D"), "OK");
  // The session only records how it ended; acting on it is left to its owner.
  EXPECT_EQ(session_.ended(), Session::End::Detach);
}

TEST_F(SessionTest, KillEndsWithoutAnAnswer) {
  EXPECT_EQ(ask("k"), "<none>");
  EXPECT_EQ(session_.ended(), Session::End::Kill);
}

}  // namespace
}  // namespace sim::debug

namespace sim::debug {
namespace {

// Whatever arrives, framed right or not, the session answers or ignores it and goes on.
TEST_F(SessionTest, RandomPacketsNeverBreakTheSession) {
  // A fixed seed gives the same packets on every run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so only the upper half is used.
    return seed >> 16;
  };
  const std::string alphabet = "?gGpPmMXZzcsCSHTDkqvQ0123456789abcdefABCDEF,:;=#$}*-+\x03 xyz";
  for (int round = 0; round < 3000; ++round) {
    std::string payload;
    const unsigned length = next() % 40;
    for (unsigned i = 0; i < length; ++i) payload += alphabet[next() % alphabet.size()];
    // Detach and kill end the session by design, which would trip the check on ended() below.
    if (payload.starts_with('D') || payload.starts_with('k') || payload.starts_with("vK")) continue;
    // About one in four goes in unframed, so the decoder sees loose bytes as well as whole
    // packets.
    const std::string bytes = next() % 4 == 0 ? payload : frame(payload);
    session_.receive(bytes);
    // A random resume would leave the target running; stopping it here puts the next packet before
    // a halted session again.
    if (session_.running()) session_.stopped(Stop{Stop::Kind::Step});
    ASSERT_EQ(session_.ended(), Session::End::None) << payload;
  }
  // A '$' starts a new packet whatever came before, and 00 is the right checksum for an empty one.
  session_.receive("$#00");  // ends whatever packet a random byte left open
  // Only the length is checked, because a random write may have changed the byte.
  EXPECT_EQ(ask("m20000000,1").size(), 2u);
}

}  // namespace
}  // namespace sim::debug
