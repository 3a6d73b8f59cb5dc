/*
 * Drives the command-line parser with literal argument lists and checks the resulting options or
 * the text of the UsageError. Good command lines are checked field by field, including the pacing,
 * batch and real-board answers derived from several flags together. Refused ones sit in a table
 * beside a piece of the message they must produce, so a changed wording shows up here.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim::app {
namespace {

// Takes the vector by value, so a braced list at the call site converts straight to it; the
// arguments start after the program name.
Options parse(std::vector<std::string_view> args) { return parse_options(args); }

TEST(Options, DefaultsAreInteractiveRealTimeWithFastForward) {
  const Options o = parse({"fw.elf"});
  EXPECT_EQ(o.image, "fw.elf");
  EXPECT_FALSE(o.batch());
  EXPECT_TRUE(o.paced());
  EXPECT_TRUE(o.board.fast_forward);
  EXPECT_FALSE(o.board.boot_from_system_memory);
  EXPECT_FALSE(o.duration.has_value());
  // 2048 is the middle of the 0..4095 range that --pot accepts.
  EXPECT_EQ(o.trimmer, 2048);
}

TEST(Options, ScriptsRunFastUnlessAskedForRealTime) {
  // With neither speed flag given, the presence of a script decides: unpaced with one, paced
  // without. Either flag overrules that default.
  EXPECT_FALSE(parse({"--script", "s.txt", "fw.elf"}).paced());
  EXPECT_TRUE(parse({"--script=s.txt", "--realtime", "fw.elf"}).paced());
  EXPECT_FALSE(parse({"--fast", "fw.elf"}).paced());
}

TEST(Options, EveryFlagLands) {
  // The bare -- ends the flags, so the next argument is taken as the image although it begins with
  // a dash.
  const Options o = parse({"--duration", "5s", "--console-out", "c.bin", "--report=r.json",
                           "--boot-system-memory", "--no-fast-forward", "--pot", "100",
                           "--diagnostics", "--", "-odd-name.elf"});
  EXPECT_EQ(o.image, "-odd-name.elf");
  EXPECT_EQ(o.duration, seconds(5));
  EXPECT_EQ(o.console_out, "c.bin");
  EXPECT_EQ(o.report, "r.json");
  EXPECT_TRUE(o.board.boot_from_system_memory);
  EXPECT_FALSE(o.board.fast_forward);
  EXPECT_EQ(o.trimmer, 100);
  EXPECT_TRUE(o.diagnostics);
}

TEST(Options, HelpNeedsNoImage) {
  // Both spellings must parse without the image argument instead of being refused for its absence.
  EXPECT_TRUE(parse({"--help"}).help);
  EXPECT_TRUE(parse({"-h"}).help);
  const std::string text = usage();
  for (const char* flag : {"--script FILE", "--duration TIME", "--fast", "--realtime",
                           "--console-out FILE", "--report FILE", "--boot-system-memory",
                           "--no-fast-forward", "Exit status"})
    EXPECT_NE(text.find(flag), std::string::npos) << flag;
}

TEST(Options, ARealBoardTakesADeviceAndAScriptOnly) {
  const Options o = parse({"--serial", "/dev/ttyUSB0", "--script", "s.txt", "--report", "r.json",
                           "--console-out", "c.bin", "--line-slack", "80ms"});
  EXPECT_TRUE(o.real_board());
  EXPECT_EQ(o.serial, "/dev/ttyUSB0");
  // No rate follows the device name here, so this is the default.
  EXPECT_EQ(o.serial_baud, 112500u);
  EXPECT_EQ(o.line_slack, milliseconds(80));
  EXPECT_TRUE(o.menu_first);
  // The path has two colons. The number after the last one is taken as the rate, and the colon
  // before it stays part of the device name.
  const Options rated = parse({"--serial=/dev/serial/by-id/usb-FTDI:if00:115200", "--script", "s.txt",
                               "--no-menu-first"});
  EXPECT_EQ(rated.serial, "/dev/serial/by-id/usb-FTDI:if00");
  EXPECT_EQ(rated.serial_baud, 115200u);
  EXPECT_FALSE(rated.menu_first);
  // What follows the colon is not a number, so the whole text remains the device name.
  EXPECT_EQ(parse({"--serial", "/dev/odd:name", "--script", "s.txt"}).serial, "/dev/odd:name");
}

TEST(Options, BadCommandLinesSayWhy) {
  struct Bad {
    std::vector<std::string_view> args;
    const char* reason;
  };
  // The rows with --serial show its two sides: options that act on the virtual board are refused
  // with it, while --line-slack and --no-menu-first are refused without it.
  const Bad cases[] = {
      {{"a.elf", "b.elf"}, "one image only, got 'a.elf' and 'b.elf'"},
      {{"--bogus", "a.elf"}, "unknown option '--bogus'"},
      {{"-x", "a.elf"}, "unknown option '-x'"},
      {{"a.elf", "--duration"}, "--duration wants a value (TIME)"},
      {{"--duration", "5", "a.elf"}, "--duration: duration '5' has no unit"},
      {{"--duration=fast", "a.elf"}, "does not start with a number"},
      {{"--fast=yes", "a.elf"}, "--fast takes no value"},
      {{"--fast", "--realtime", "a.elf"}, "exclude each other"},
      {{"--pot", "4096", "a.elf"}, "--pot wants a whole number 0..4095, not '4096'"},
      {{"--pot=", "a.elf"}, "--pot wants a whole number"},
      {{"--script=", "a.elf"}, "--script wants a non-empty value"},
      {{"--serial", "/dev/ttyUSB0", "--script", "s.txt", "a.elf"},
       "--serial runs the firmware already on the board: no image ('a.elf')"},
      {{"--serial", "/dev/ttyUSB0"}, "--serial wants --script FILE"},
      {{"--serial", "/dev/ttyUSB0", "--script", "s.txt", "--pot", "9"},
       "--pot needs the virtual board; with --serial a run takes --script"},
      {{"--serial", "/dev/ttyUSB0", "--script", "s.txt", "--vcd", "x.vcd"}, "--vcd needs the virtual board"},
      {{"--serial", "/dev/ttyUSB0", "--script", "s.txt", "--duration", "1s"}, "--duration needs the virtual board"},
      {{"--serial", "/dev/ttyUSB0:0", "--script", "s.txt"}, "--serial: the rate wants 50..4000000 baud, not '0'"},
      {{"--serial", "/dev/ttyUSB0:9000000", "--script", "s.txt"}, "--serial: the rate wants a whole number"},
      {{"--serial", ":115200", "--script", "s.txt"}, "--serial wants a non-empty value"},
      {{"--line-slack", "5ms", "a.elf"}, "--line-slack goes with --serial DEVICE"},
      {{"--no-menu-first", "a.elf"}, "--no-menu-first goes with --serial DEVICE"},
  };
  for (const Bad& c : cases) {
    try {
      parse(c.args);
      // Records the failure without leaving the loop, so the remaining rows are still tried.
      ADD_FAILURE() << "accepted: " << c.reason;
    } catch (const UsageError& e) {
      // A substring is enough, which lets a row quote just the telling part of a longer message.
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace sim::app
