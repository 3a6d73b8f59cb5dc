/*
 * Checks the script language at three levels: single lines turned into steps, whole texts with
 * line numbers and repeat blocks, and files read from disk. Accepted input is compared with the
 * expected action, refused input with the message that the user would see. The last test feeds the
 * escaping of bytes back through the step parser, so that writer and reader of quoted strings are
 * held to the same rules.
 */
#include "app/script.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace sim::app {
namespace {

struct GoodLine {
  const char* line;
  Action expected;
};

// Compares two steps by alternative first and then by the fields that matter for it. An expect
// step's within_text is left out; ExpectKeepsItsDurationAsWritten covers that field. The final
// else accepts steps without data, such as break and reset, so a new step type with fields needs
// its own branch or differing values would pass as equal.
bool same(const Action& a, const Action& b) {
  // Must come first: std::get below throws if b holds another alternative than a.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b);
        if constexpr (std::is_same_v<T, WaitStep>) return x.duration == y.duration;
        else if constexpr (std::is_same_v<T, SendStep>) return x.bytes == y.bytes;
        else if constexpr (std::is_same_v<T, PotStep>) return x.code == y.code;
        else if constexpr (std::is_same_v<T, ExpectStep>) return x.text == y.text && x.within == y.within;
        else if constexpr (std::is_same_v<T, FramingErrorStep>) return x.byte == y.byte;
        else if constexpr (std::is_same_v<T, InjectStep>) return x.fault == y.fault;
        else return true;
      },
      a);
}

TEST(ParseStep, GoodLines) {
  using namespace std::string_literals;
  // The expected strings with an s suffix contain NUL bytes, which a plain literal would be cut
  // at. In the long escape row \101 is octal for 'A', and \3770 is the byte 0xff followed by the
  // character 0, because an octal escape ends after three digits. The expected text is split
  // before that 0 since a C++ hex escape would otherwise swallow it.
  const GoodLine cases[] = {
      {"wait 600ms", WaitStep{milliseconds(600)}},
      {"  wait\t1.5s   # long enough for the menu", WaitStep{milliseconds(1500)}},
      {"send \"r+\\r\"", SendStep{"r+\r"}},
      {"send \"\\x00\\x7f\\xFF\\x1\"", SendStep{"\x00\x7f\xff\x01"s}},
      {"send \"\\n\\t\\\\\\\"\\e\\0\\101\\3770\"", SendStep{"\n\t\\\"\x1b\0A\xff" "0"s}},
      {"send \"# not a comment\" # a comment", SendStep{"# not a comment"}},
      {"send \"\"", SendStep{""}},
      {"pot 0", PotStep{0}},
      {"pot 4095", PotStep{4095}},
      {"pot 0x800", PotStep{2048}},
      {"expect \"frekvence1:     00150 Hz\\r\" within 1s",
       ExpectStep{"frekvence1:     00150 Hz\r", seconds(1)}},
      {"expect \"GENERATOR\"", ExpectStep{"GENERATOR", kDefaultExpectWithin}},
      {"expect \"x\" within 250us\r", ExpectStep{"x", microseconds(250)}},
      {"break", BreakStep{}},
      {"framing-error 0x41", FramingErrorStep{0x41}},
      {"framing-error 255", FramingErrorStep{255}},
      {"inject hsi48-never-ready", InjectStep{Fault::Hsi48NeverReady}},
      {"inject dma-transfer-error  # at once", InjectStep{Fault::DmaTransferError}},
      {"reset", ResetStep{}},
      {"wait 1234567ticks", WaitStep{1234567}},
  };
  for (const GoodLine& c : cases) {
    Action got;
    // True means the line held a step; blank and comment lines give false, and wrong ones throw.
    ASSERT_TRUE(parse_step(c.line, got)) << c.line;
    EXPECT_TRUE(same(got, c.expected)) << c.line;
  }
}

TEST(ParseStep, BlankAndCommentLinesAreNoSteps) {
  // The lone carriage return stands for an empty line of a file with CRLF line ends.
  for (const char* line : {"", "   ", "\t", "# wait 5s", "   # send \"x\"", "\r"}) {
    Action got;
    EXPECT_FALSE(parse_step(line, got)) << '"' << line << '"';
  }
}

TEST(ParseStep, BadLinesSayWhatIsWrong) {
  struct Bad {
    const char* line;
    const char* reason;
  };
  // Steps are case-sensitive, and a duration is one word: in "wait 5 s" the parser takes 5 alone
  // and finds no unit.
  const Bad cases[] = {
      {"wait", "wait needs a duration"},
      {"wait 5", "has no unit"},
      {"wait 5 s", "duration '5' has no unit"},
      {"wait 1s 2s", "unexpected '2s'"},
      {"send r+", "send needs a quoted string"},
      {"send \"r+", "unterminated string"},
      {"send \"ab\\", "unterminated string"},
      {"send \"\\q\"", "unknown escape '\\q'"},
      {"send \"\\xg\"", "\\x needs one or two hex digits"},
      {"send \"\\777\"", "octal escape beyond"},
      {"send \"a\" \"b\"", "unexpected '\"b\"' after the string"},
      {"pot", "pot needs a number"},
      {"pot 4096", "out of range 0..4095"},
      {"pot -1", "'-1' is not a number"},
      {"pot 12ab", "'12ab' is not a number"},
      {"expect", "expect needs a quoted string"},
      {"expect \"\"", "non-empty"},
      {"expect \"x\" in 1s", "'within DURATION'"},
      {"expect \"x\" within", "within needs a duration"},
      {"expect \"x\" within 1 s", "has no unit"},
      {"framing-error 256", "out of range 0..255"},
      {"break now", "unexpected 'now' after break"},
      {"inject", "inject wants a fault (hsi48-never-ready, hsi14-never-ready"},
      {"inject hsi-never-ready", "not 'hsi-never-ready'"},
      {"inject adc-never-ready now", "unexpected 'now' after the fault"},
      {"sned \"x\"", "unknown step 'sned'"},
      {"Wait 1s", "unknown step 'Wait'"},
  };
  for (const Bad& c : cases) {
    Action got;
    try {
      parse_step(c.line, got);
      ADD_FAILURE() << "accepted: " << c.line;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.line << " -> " << e.what();
    }
  }
}

TEST(ParseScript, KeepsLineNumbersAndNamesTheLineOfAnError) {
  const Script script = parse_script("# boot\n\nwait 600ms\nsend \"r\"\r\nexpect \"x\"\n", "a.txt");
  ASSERT_EQ(script.steps.size(), 3u);
  EXPECT_EQ(script.steps[0].line, 3);
  EXPECT_EQ(script.steps[1].line, 4);
  EXPECT_EQ(script.steps[2].line, 5);
  EXPECT_TRUE(std::holds_alternative<ExpectStep>(script.steps[2].action));

  // The error names the line in the file, 3, and not the position among the steps, which would be
  // 2.
  try {
    parse_script("wait 1s\n\npot 9999\nwait 1s", "dir/s.txt");
    FAIL() << "accepted";
  } catch (const ScriptError& e) {
    EXPECT_STREQ(e.what(), "dir/s.txt:3: pot: 9999 is out of range 0..4095");
  }
}

TEST(ParseScript, RepeatUnrollsItsBodyAndNests) {
  const Script script = parse_script(
      "send \"d\"\n"
      "repeat 3  # three presses\n"
      "  send \"+\"\n"
      "  repeat 2\n"
      "    wait 1ms\n"
      "  end\n"
      "end\n"
      "repeat 0\n"
      "  send \"never\"\n"
      "end\n"
      "send \"e\"\n",
      "r.txt");
  std::vector<int> lines;
  for (const Step& s : script.steps) lines.push_back(s.line);
  EXPECT_EQ(lines, (std::vector<int>{1, 3, 5, 5, 3, 5, 5, 3, 5, 5, 11}));
  EXPECT_EQ(std::get<SendStep>(script.steps.back().action).bytes, "e");
}

TEST(ParseScript, UnbalancedOrHugeRepeatsAreErrors) {
  struct Bad {
    std::string text;
    const char* message;
  };
  const Bad cases[] = {
      {"wait 1ms\nend\n", "b.txt:2: 'end' without 'repeat'"},
      {"repeat 2\nwait 1ms\n", "b.txt:1: 'repeat' without 'end'"},
      {"repeat\nend\n", "b.txt:1: repeat needs a number"},
      {"repeat 2 times\nend\n", "b.txt:1: unexpected 'times' after the count"},
      {"repeat 1000\nrepeat 10000\nwait 1ms\nend\nend\n",
       "b.txt:5: the repeat of line 1 unrolls to more than 1000000 steps"},
      {"repeat 2000000\nend\n", "b.txt:1: repeat: 2000000 is out of range 0..1000000"},
      // Large blocks sent again and again: bounded by what the line is given, not by memory.
      {"send \"ab\"\nrepeat 200000\n  wait 1ms\n  send \"0123456789\"\nend\n",
       "b.txt:5: the repeat of line 2 queues more than 1 MB on the console line"},
      {"repeat 6\n  repeat 1000\n    send \"" + std::string(200, 'x') + "\"\n  end\nend\n",
       "b.txt:5: the repeat of line 1 queues more than 1 MB on the console line"},
  };
  for (const Bad& c : cases) {
    try {
      parse_script(c.text, "b.txt");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ScriptError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ParseScript, InputInAMessageIsShownEscapedAndWhole) {
  using namespace std::string_literals;
  struct Case {
    std::string text, file, message;
  };
  // Control bytes, and bytes from 0x80 up, must come out as \xNN, in the file name as well as in
  // the script text. The s suffix on the second row keeps the text whole past its NUL. The literal
  // with \x9b is split so that the following 2 is not read as another hex digit.
  const Case cases[] = {
      // Would retitle and clear the terminal the message is printed on.
      {"\x1b]0;owned\x07\x1b[2J\n", "a.txt",
       "a.txt:1: unknown step '\\x1b]0;owned\\x07\\x1b[2J' (wait, send, pot, expect, break, "
       "framing-error, inject, reset, repeat, end)"},
      {"wait 1\0ms\n"s, "a.txt", "a.txt:1: duration '1\\x00ms' has an unknown unit '\\x00ms' (ns, us, ms, s, ticks)"},
      {"pot 1\x1b\n", "a.txt", "a.txt:1: pot: '1\\x1b' is not a number"},
      {"break \x9b" "2J\n", "a.txt", "a.txt:1: unexpected '\\x9b2J' after break"},
      {"send \"\\\x1b\"\n", "a.txt", "a.txt:1: unknown escape '\\\\x1b'"},
      {"bogus\n", "evil\x1b[2J.txt", "evil\\x1b[2J.txt:1: unknown step 'bogus' (wait, send, pot, "
       "expect, break, framing-error, inject, reset, repeat, end)"},
  };
  for (const Case& c : cases) {
    try {
      parse_script(c.text, c.file);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const ScriptError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(ParseScript, AByteOrderMarkAtTheStartIsNoPartOfTheFirstStep) {
  // The three bytes EF BB BF are the UTF-8 byte order mark; left in place they would make the
  // first word an unknown step.
  const Script script = parse_script("\xEF\xBB\xBFwait 1ms\nsend \"x\"\n", "bom.txt");
  ASSERT_EQ(script.steps.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<WaitStep>(script.steps[0].action));
  // Only at the start: elsewhere it is text like any other.
  EXPECT_THROW(parse_script("wait 1ms\n\xEF\xBB\xBFwait 1ms\n", "bom.txt"), ScriptError);
}

TEST(ParseScript, ExpectKeepsItsDurationAsWritten) {
  Action got;
  ASSERT_TRUE(parse_step("expect \"x\" within 1ns", got));
  // The written text is kept beside the ticks because rounding loses it: 1ns is 0.336 ticks and
  // becomes 0.
  EXPECT_EQ(std::get<ExpectStep>(got).within_text, "1ns");
  EXPECT_EQ(std::get<ExpectStep>(got).within, 0u);  // a third of a tick
  ASSERT_TRUE(parse_step("expect \"x\" within 1.50ms", got));
  EXPECT_EQ(std::get<ExpectStep>(got).within_text, "1.50ms");
}

TEST(LoadScript, AFileThatCannotBeTheScriptIsRefusedWithTheReason) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("sinuvo-script-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string big = (dir / "big.txt").string();
  {
    // The enclosing block closes the stream, so the bytes are on disk before file_size is asked
    // for them in the table below.
    std::ofstream out(big, std::ios::binary);
    const std::string line = "wait 1ms\n";
    // The <= writes one line more than fits. With a limit of 100 bytes and 9-byte lines, 100 / 9 =
    // 11, so 12 lines or 108 bytes are written.
    for (std::size_t n = 0; n <= kMaxScriptFileBytes / line.size(); ++n) out << line;
  }
  struct Case {
    std::string path, message;
  };
  // /dev/zero never reaches its end, so it has to be refused by its kind and not by counting what
  // was read.
  const Case cases[] = {
      {"/nonexistent/script.txt", "/nonexistent/script.txt: cannot open the script: No such file or directory"},
      {dir.string(), dir.string() + ": the script is a directory, not a file"},
      {"/dev/zero", "/dev/zero: the script is a character device, not a file"},
      {big, big + ": the script is larger than 4 MB (" + std::to_string(std::filesystem::file_size(big)) +
                " bytes)"},
  };
  for (const Case& c : cases) {
    try {
      load_script(c.path);
      ADD_FAILURE() << "accepted " << c.path;
    } catch (const ScriptError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(EscapeBytes, RoundTripsThroughTheParser) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the embedded NUL.
  const std::string bytes = "frekvence1:\r\n\t\"q\"\\\x00\x01\x7f\xff"s;
  const std::string escaped = escape_bytes(bytes);
  // Two hex digits are written even for small values. The parser accepts one or two, so a hex
  // digit following in the text cannot be drawn into the escape.
  EXPECT_EQ(escaped, "frekvence1:\\r\\n\\t\\\"q\\\"\\\\\\x00\\x01\\x7f\\xff");
  Action got;
  ASSERT_TRUE(parse_step("send \"" + escaped + "\"", got));
  EXPECT_EQ(std::get<SendStep>(got).bytes, bytes);
}

}  // namespace
}  // namespace sim::app
