/*
 * Opens SerialPort on pseudo-terminals and on paths that cannot serve as a line, and checks
 * errors, settings and traffic. The test reads the settings through its own slave descriptor, so
 * it can compare them before, during and after a port's life. The master side plays the far end,
 * sending bytes and finally closing.
 */
#include "serial/serial_port.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "serial/tests/pty_pair.h"

namespace sim::serial {
namespace {

using namespace std::chrono_literals;
using testing::PtyPair;

LineSettings settings_of(int fd) {
  LineSettings s{};
  EXPECT_TRUE(get_line_settings(fd, s));
  return s;
}

bool same(const LineSettings& a, const LineSettings& b) { return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0; }

// Gives the error text, or an empty string if the port opened; such a port is closed again on
// leaving the try block.
std::string open_error(const std::string& path) {
  try {
    SerialPort port(path, 112500);
  } catch (const LineError& e) {
    return e.what();
  }
  return "";
}

TEST(SerialPort, DevicesThatCannotBeUsedSayWhyInOneLine) {
  // A writable array, because mkdtemp puts the name it chose over the X's.
  char dir[] = "/tmp/sinuvo-serial-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/plain";
  std::ofstream(file) << "x";
  struct Case {
    std::string path;
    const char* says;
  };
  const Case cases[] = {
      {"/dev/ttyNOSUCH7", "/dev/ttyNOSUCH7: no such device (is the adapter plugged in?)"},
      {file, ": not a terminal"},
      {"/dev/null", "/dev/null: not a terminal"},
      {dir, ": cannot open: Is a directory"},
  };
  for (const Case& c : cases) {
    const std::string error = open_error(c.path);
    EXPECT_NE(error.find(c.says), std::string::npos) << c.path << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  // The file goes first, since rmdir removes only an empty directory.
  std::remove(file.c_str());
  rmdir(dir);
}

TEST(SerialPort, ASecondUserFindsItBusy) {
  PtyPair line;
  // Must stay alive through both checks. The second open comes from the same process, so a lock
  // that excludes only other processes would not pass.
  SerialPort first(line.path(), 112500);
  EXPECT_NE(open_error(line.path()).find(line.path() + ": busy"), std::string::npos)
      << open_error(line.path());
}

TEST(SerialPort, RawAtTheOddRateWhileOpenAndAsFoundAfterwards) {
  PtyPair line;
  const LineSettings before = settings_of(line.slave());
  {
    SerialPort port(line.path(), 112500);
    EXPECT_EQ(port.rate(), 112500u);
    EXPECT_EQ(output_rate(settings_of(line.slave())), 112500u);
    EXPECT_FALSE(same(settings_of(line.slave()), before));
  }
  EXPECT_TRUE(same(settings_of(line.slave()), before));
  // Free again for the next run.
  EXPECT_NO_THROW(SerialPort(line.path(), 9600));
}

TEST(SerialPort, ACrashStillPutsTheSettingsBack) {
  PtyPair line;
  const LineSettings before = settings_of(line.slave());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SerialPort port(line.path(), 112500);
    // Death by a signal runs no destructors, so the restore cannot come from the end of the port's
    // scope.
    std::raise(SIGSEGV);
    // Reached only if the signal did not kill the child; a normal exit then fails the WIFSIGNALED
    // check.
    _exit(99);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  EXPECT_TRUE(same(settings_of(line.slave()), before));
}

TEST(SerialPort, ReadsWhatArrivesAndWritesWhatIsSent) {
  PtyPair line;
  SerialPort port(line.path(), 112500);
  port.write("r+");
  EXPECT_EQ(line.read(1s), "r+");
  line.write("frekvence1:     00150 Hz\r");
  std::string got;
  // A read may bring only part of the readout and adds it to `got`, so the loop goes on until all
  // 25 bytes are there or 2 s have passed.
  const auto until = SerialPort::Clock::now() + 2s;
  while (got.size() < 25 && SerialPort::Clock::now() < until) port.read(got, until);
  EXPECT_EQ(got, "frekvence1:     00150 Hz\r");
  // Nothing more: a read returns empty at its deadline.
  EXPECT_EQ(port.read(got, SerialPort::Clock::now() + 10ms), 0u);
}

TEST(SerialPort, TheFarEndGoingAwayIsALineError) {
  PtyPair line;
  SerialPort port(line.path(), 112500);
  line.write("last");
  std::string got;
  const auto until = SerialPort::Clock::now() + 2s;
  while (got.size() < 4 && SerialPort::Clock::now() < until) port.read(got, until);
  // Taken before the master closes, so the hang-up cannot cost these bytes.
  EXPECT_EQ(got, "last");
  line.close_master();
  std::string error;
  try {
    while (SerialPort::Clock::now() < until + 2s) port.read(got, until + 2s);
  } catch (const LineError& e) {
    error = e.what();
  }
  // If no read threw before the deadline, `error` is still empty and this fails.
  EXPECT_NE(error.find(line.path() + ": the line went away"), std::string::npos) << error;
  EXPECT_THROW(port.write("r"), LineError);
}

}  // namespace
}  // namespace sim::serial
