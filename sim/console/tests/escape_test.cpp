/*
 * Feeds key strings to a fresh EscapeDecoder, one row per test, and compares the commands that
 * come out and whether a prefix is still waiting. A separate test checks that the help text names
 * the keys and keeps CR before LF.
 */
#include "console/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim::console {
namespace {

using K = Command::Kind;

struct Case {
  // Becomes part of the gtest name, so it must be unique and fit for an identifier.
  const char* name;
  // Built from a C literal, so it ends at the first NUL. A hex escape also swallows the hex digits
  // after it: "\x01" followed by 'e' needs a split literal.
  std::string keys;
  std::vector<Command> commands;
  bool pending_after;
};

class EscapeDecoderTest : public testing::TestWithParam<Case> {};

TEST_P(EscapeDecoderTest, DecodesKeys) {
  const Case& c = GetParam();
  EscapeDecoder decoder;
  std::vector<Command> got;
  for (const char key : c.keys)
    if (auto cmd = decoder.feed(static_cast<std::uint8_t>(key))) got.push_back(*cmd);
  // Equality covers `byte` too, so a row with {K::Quit} also demands a byte of 0.
  EXPECT_EQ(got, c.commands);
  EXPECT_EQ(decoder.pending(), c.pending_after);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, EscapeDecoderTest,
    testing::Values(
        Case{"PlainKeysPassThrough", "r+\r", {{K::Send, 'r'}, {K::Send, '+'}, {K::Send, '\r'}}, false},
        Case{"Quit", "\x01x", {{K::Quit}}, false},
        Case{"QuitWithCtrlX", "\x01\x18", {{K::Quit}}, false},
        Case{"TrimmerUpDown", "\x01+\x01-\x01=", {{K::TrimmerUp}, {K::TrimmerDown}, {K::TrimmerUp}}, false},
        Case{"DoublePrefixSendsOneCtrlA", "\x01\x01r", {{K::Send, 0x01}, {K::Send, 'r'}}, false},
        Case{"UnknownKeyShowsHelpAndIsNotSent", "\x01qr", {{K::Help}, {K::Send, 'r'}}, false},
        Case{"HelpAndStatus", "\x01h\x01s", {{K::Help}, {K::Status}}, false},
        Case{"PrefixWaitsForItsKey", "e\x01", {{K::Send, 'e'}}, true},
        // A '+' after a completed escape is an ordinary key again.
        Case{"PrefixLastsOneKey", "\x01++", {{K::TrimmerUp}, {K::Send, '+'}}, false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(EscapeHelp, ListsEveryKeyForARawTerminal) {
  const std::string text = help_text();
  for (const char* key : {"x ", "+ / -", "s ", "h ", "Ctrl-A "})
    EXPECT_NE(text.find(key), std::string::npos) << key;
  EXPECT_EQ(text.find("\n\r"), std::string::npos);  // raw mode needs CR before LF
}

}  // namespace
}  // namespace sim::console
