// The command-line flags of the real clients: the debugger's port and the pseudo-terminal.
#include <gtest/gtest.h>

#include "app/options.h"

namespace sim::app {
namespace {

// The list is copied into a named vector that lives through the call. The views in it point at
// string literals, so they stay valid afterwards too.
Options parse(std::initializer_list<std::string_view> args) {
  const std::vector<std::string_view> v(args);
  return parse_options(v);
}

TEST(ClientOptions, GdbPortAddressWaitAndStepInterrupts) {
  const Options plain = parse({"image.elf"});
  EXPECT_FALSE(plain.gdb_port);
  EXPECT_FALSE(plain.pty);

  // Mixes the two spellings, a value as the next argument and a value after an equals sign, to
  // show that both land.
  const Options o = parse({"--gdb", "3333", "--gdb-address=0.0.0.0", "--gdb-wait", "--gdb-step-irqs",
                           "--pty", "image.elf"});
  EXPECT_EQ(o.gdb_port, 3333);
  EXPECT_EQ(o.gdb_address, "0.0.0.0");
  EXPECT_TRUE(o.gdb_wait);
  EXPECT_TRUE(o.gdb_step_irqs);
  EXPECT_TRUE(o.pty);
  EXPECT_EQ(parse({"--gdb=0", "image.elf"}).gdb_port, 0);  // any free port
}

TEST(ClientOptions, APseudoTerminalRunsInRealTimeUnlessFast) {
  // A script by itself runs unpaced; --pty makes the same run paced, and --fast in turn overrules
  // --pty.
  EXPECT_TRUE(parse({"--pty", "--script", "s.txt", "image.elf"}).paced());
  EXPECT_FALSE(parse({"--pty", "--fast", "image.elf"}).paced());
  EXPECT_FALSE(parse({"--gdb", "1", "--script", "s.txt", "image.elf"}).paced());
}

TEST(ClientOptions, BadValuesAreUsageErrors) {
  // 65536 is one past the largest 16-bit port number.
  const std::vector<std::vector<std::string_view>> bad = {
      {"--gdb", "65536", "image.elf"},
      {"--gdb", "port", "image.elf"},
      {"--gdb", "-1", "image.elf"},
      {"--gdb-address=", "--gdb", "1", "image.elf"},
      {"--gdb-wait", "image.elf"},       // without --gdb
      {"--gdb-step-irqs", "image.elf"},  // without --gdb
      {"--gdb-address", "::1", "image.elf"},
      {"--pty=yes", "image.elf"},
  };
  for (const auto& args : bad) {
    // A failing row is named by its first two arguments, so a row needs at least two.
    EXPECT_THROW(parse_options(args), UsageError) << args[0] << " " << args[1];
  }
}

}  // namespace
}  // namespace sim::app
