// sinuvo-sim --serial as a board owner runs it, with the virtual board standing in for
// the real one: one sinuvo-sim --pty plays the board in real time, a second drives it
// through the pseudo-terminal as it would a USB-serial adapter.
#include <dirent.h>
#include <sys/file.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/pty_console.h"
#include "serial/line_settings.h"
#include "serial/tests/pty_pair.h"
#include "testing/temp_dir.h"

namespace sim::serial {
namespace {

using namespace std::chrono_literals;
using sim::testing::ChildProcess;
using testing::PtyPair;

// Counts only at the very start of a scenario file; scenarios() sorts the files by it.
const std::string kVirtualOnly = "# virtual board only";

// Binary mode keeps every byte, so a console capture can be compared with what a program printed.
// A file that cannot be opened reads as empty.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives the scenario names without ".txt", either the marked ones or the rest. A directory that
// cannot be opened gives an empty list, not an error.
std::vector<std::string> scenarios(bool virtual_only) {
  std::vector<std::string> names;
  DIR* dir = opendir(SINUVO_SCENARIOS);
  if (!dir) return names;
  while (const dirent* e = readdir(dir)) {
    const std::string file = e->d_name;
    // The length test comes first so the subtraction cannot wrap; "a.txt", 5 characters, is the
    // shortest name taken.
    if (file.size() < 5 || file.substr(file.size() - 4) != ".txt") continue;
    const bool marked = read_file(SINUVO_SCENARIOS "/" + file).rfind(kVirtualOnly, 0) == 0;
    if (marked == virtual_only) names.push_back(file.substr(0, file.size() - 4));
  }
  closedir(dir);
  // readdir gives no fixed order; sorting keeps the order of the tests the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// Counts line ends, so 1 means one finished line; text without a final newline would count one
// less.
int line_count(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// Gives each test its own temporary directory for scripts, the report and the console capture,
// along with the command line that writes them there.
class RealLine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.str();
  }

  // The virtual board, real-time paced, its console on a pseudo-terminal; returns its path.
  std::string start_board(ChildProcess& sim) {
    // A function that returns a value cannot use ASSERT, so a failure is recorded here and the
    // caller stops on the empty path.
    const std::string path = sim::testing::pty_console_path(sim);
    EXPECT_FALSE(path.empty()) << sim.err();
    return path;
  }
  std::string script(const std::string& name, const std::string& text) const {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before a child is given its path.
    std::ofstream(path) << text;
    return path;
  }
  nlohmann::json report() const {
    std::ifstream in(dir_ + "/report.json");
    // With exceptions off, a missing or broken report becomes a discarded value instead of a parse
    // exception.
    return nlohmann::json::parse(in, nullptr, false);
  }
  std::vector<std::string> serial(const std::string& device, const std::string& script_path) const {
    return {SINUVO_SIM, "--serial", device, "--script", script_path, "--report", dir_ + "/report.json",
            "--console-out", dir_ + "/console.bin"};
  }

  sim::testing::TempDir temp_{"sinuvo-serial"};
  std::string dir_;
};

class RealBoardScenario : public RealLine, public ::testing::WithParamInterface<std::string> {};

TEST_P(RealBoardScenario, PassesThroughTheSerialLine) {
  // The virtual board needs a firmware image to run; without one the test is skipped, not failed.
  if (access(SINUVO_FIRMWARE_ELF, R_OK) != 0) GTEST_SKIP() << "no firmware image";
  ChildProcess board({SINUVO_SIM, "--pty", SINUVO_FIRMWARE_ELF});
  const std::string pty = start_board(board);
  ASSERT_FALSE(pty.empty());
  // The parameter is a bare scenario name, so the directory and the extension are put back here.
  ChildProcess run(serial(pty, SINUVO_SCENARIOS "/" + GetParam() + ".txt"));
  EXPECT_EQ(run.wait_exit(60s), 0) << run.err();
  EXPECT_EQ(run.err(), "");
  // Shown on stdout and kept in the file alike; the readouts are in the report.
  EXPECT_EQ(read_file(dir_ + "/console.bin"), run.out());
  const auto r = report();
  EXPECT_EQ(r["exit_status"], 0) << r.dump();
  EXPECT_EQ(r["device"], pty);
  EXPECT_EQ(r["baud"], 112500);
  EXPECT_EQ(r["console_bytes"], run.out().size());
  ASSERT_FALSE(r["readouts"].empty()) << r.dump();
  EXPECT_EQ(r["readouts"][0]["channel"], 1);
  EXPECT_EQ(r["readouts"][0]["frequency_hz"], 150);
  board.stop();
}

// The file name becomes part of the test name, and GoogleTest takes only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Examples, RealBoardScenario, ::testing::ValuesIn(scenarios(false)),
                         [](const auto& info) { return info.param; });

// The other tests loop over these lists, and a loop over an empty list would pass without checking
// anything. These minimums catch a wrong directory or a lost mark.
TEST_F(RealLine, TheExamplesSplitIntoRealBoardAndVirtualOnes) {
  EXPECT_GE(scenarios(false).size(), 4u);
  EXPECT_GE(scenarios(true).size(), 2u);
}

TEST_F(RealLine, VirtualBoardScenariosAreRefusedByLineBeforeAnythingIsSent) {
  for (const std::string& name : scenarios(true)) {
    const std::string path = SINUVO_SCENARIOS "/" + name + ".txt";
    // The first step a line cannot carry, found here independently of the parser.
    std::istringstream text(read_file(path));
    std::string line;
    int number = 0, first = 0;
    // Stops once a step is found, so `first` keeps the earliest line, counted from 1 as in the
    // error message.
    while (std::getline(text, line) && first == 0) {
      ++number;
      const auto word = line.find_first_not_of(" \t");
      // Looks past indentation, since a step may stand inside a repeat. The space after the word
      // makes it match whole: in "  pot 100", `word` is 2 and "pot " is compared.
      if (word != std::string::npos &&
          (line.compare(word, 4, "pot ") == 0 || line.compare(word, 14, "framing-error ") == 0))
        first = number;
    }
    ASSERT_GT(first, 0) << name << " is marked but has no step of the virtual board";
    // No board is behind this pair; its master side is there to show whether a byte was sent.
    PtyPair device;
    ChildProcess run(serial(device.path(), path));
    // Status 2 means the run could not be carried out; a script whose expect fails gives 1.
    EXPECT_EQ(run.wait_exit(20s), 2) << name;
    EXPECT_EQ(line_count(run.err()), 1) << run.err();
    EXPECT_NE(run.err().find(path + ":" + std::to_string(first) + ": '"), std::string::npos) << run.err();
    EXPECT_NE(run.err().find("needs the virtual board"), std::string::npos) << run.err();
    EXPECT_EQ(device.read(100ms), "") << name;
  }
}

TEST_F(RealLine, AFailedExpectExitsOneWithTheEscapedBytesThatArrived) {
  if (access(SINUVO_FIRMWARE_ELF, R_OK) != 0) GTEST_SKIP() << "no firmware image";
  ChildProcess board({SINUVO_SIM, "--pty", SINUVO_FIRMWARE_ELF});
  const std::string pty = start_board(board);
  ASSERT_FALSE(pty.empty());
  const std::string path = script("wrong.txt", "# the menu, but not this\nexpect \"frekvence9\" within 300ms\n");
  ChildProcess run(serial(pty, path));
  EXPECT_EQ(run.wait_exit(30s), 1) << run.err();
  EXPECT_EQ(line_count(run.err()), 1) << run.err();
  // The menu that arrived, its tail escaped: line ends and the zero bytes after its rule.
  EXPECT_NE(run.err().find(path + ":2: expected \"frekvence9\" within 300ms (+50ms for the line), got "
                                  "... \""),
            std::string::npos)
      << run.err();
  // The doubled backslashes look for escapes written out as text: `\x00` is four printed
  // characters here, not a zero byte.
  EXPECT_NE(run.err().find("\\tn - nastav\\n\\r\\x00s - sweep\\n\\re - exit\\n\\r----"),
            std::string::npos)
      << run.err();
  EXPECT_EQ(report()["exit_status"], 1);
  board.stop();
}

TEST_F(RealLine, TheBoardGoingAwayMidRunIsOneLineAndExitTwo) {
  if (access(SINUVO_FIRMWARE_ELF, R_OK) != 0) GTEST_SKIP() << "no firmware image";
  ChildProcess board({SINUVO_SIM, "--pty", SINUVO_FIRMWARE_ELF});
  const std::string pty = start_board(board);
  ASSERT_FALSE(pty.empty());
  // The wait is longer than the 10 s allowed for the exit below, so the script cannot simply
  // finish and hide a lost line.
  ChildProcess run(serial(pty, script("long.txt", "send \"r\"\nwait 30s\n")));
  // Seeing the readout first proves the run is under way and has bytes to keep when the board
  // dies.
  ASSERT_TRUE(run.wait_for("frekvence1:     00150 Hz\r", 20s)) << run.err();
  // SIGKILL leaves the board no chance to say goodbye; the system closes its end of the
  // pseudo-terminal.
  board.signal(SIGKILL);
  EXPECT_EQ(run.wait_exit(10s), 2) << run.err();
  EXPECT_EQ(line_count(run.err()), 1) << run.err();
  EXPECT_NE(run.err().find("sinuvo-sim: " + pty + ": the line went away"), std::string::npos) << run.err();
  // What did arrive is kept.
  EXPECT_NE(read_file(dir_ + "/console.bin").find("frekvence1:     00150 Hz\r"), std::string::npos);
  EXPECT_EQ(report()["exit_status"], 2);
}

TEST_F(RealLine, AStopSignalPutsTheLineBackAsItWas) {
  PtyPair device;
  LineSettings before{};
  ASSERT_TRUE(get_line_settings(device.slave(), before));
  // Without the menu sequence, the script's `r` is the first byte on the line.
  ChildProcess run({SINUVO_SIM, "--serial", device.path(), "--no-menu-first", "--script",
                    script("idle.txt", "send \"r\"\nwait 30s\n")});
  // The arrival of `r` shows that the port is open and set up. Reading the settings earlier would
  // race with the child.
  EXPECT_EQ(device.read(10s), "r");
  LineSettings during{};
  ASSERT_TRUE(get_line_settings(device.slave(), during));
  EXPECT_EQ(output_rate(during), 112500u);
  run.signal(SIGTERM);
  // wait_exit gives 128 plus the signal number, 143 here, both for a death by SIGTERM and for a
  // plain exit with that status.
  EXPECT_EQ(run.wait_exit(10s), 128 + SIGTERM);
  EXPECT_NE(run.err().find("stopped by signal 15"), std::string::npos) << run.err();
  LineSettings after{};
  // The test's own slave descriptor is still open, so the settings can be read after the child has
  // gone.
  ASSERT_TRUE(get_line_settings(device.slave(), after));
  EXPECT_EQ(std::memcmp(before.bytes, after.bytes, sizeof before.bytes), 0);
}

TEST_F(RealLine, AClosedConsolePipeEndsTheRunWithTheLineAsItWas) {
  PtyPair device;
  LineSettings before{};
  ASSERT_TRUE(get_line_settings(device.slave(), before));
  const std::string command = std::string(SINUVO_SIM) + " --serial " + device.path() +
                              " --no-menu-first --script " + script("idle.txt", "send \"r\"\nwait 30s\n") +
                              " | head -c 4 >/dev/null";
  // The pipe needs a shell, since ChildProcess passes its arguments on without one.
  ChildProcess run({"sh", "-c", command});
  EXPECT_EQ(device.read(10s), "r");
  device.write("frekvence1:     00150 Hz\r");  // head takes 4 bytes and goes
  // Gives `head` time to exit; if the second readout came sooner, its write could still find the
  // pipe open.
  std::this_thread::sleep_for(200ms);
  device.write("frekvence1:     00150 Hz\r");  // the write after that meets the closed pipe
  // Only the end within the limit is checked: the shell's status is that of `head`, the last
  // command in the pipe, not of the simulator.
  EXPECT_TRUE(run.wait_exit(10s).has_value());
  LineSettings after{};
  ASSERT_TRUE(get_line_settings(device.slave(), after));
  EXPECT_EQ(std::memcmp(before.bytes, after.bytes, sizeof before.bytes), 0);
}

TEST_F(RealLine, ADeviceThatCannotBeUsedIsOneLineAndExitTwo) {
  PtyPair held;
  // O_NOCTTY keeps the terminal from becoming the test's controlling terminal. The lock belongs to
  // this open descriptor, so it stays open until the cases are done.
  const int holder = open(held.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);  // as picocom holds a port
  // Serves twice: as a valid script for each case, and as the plain file that is not a terminal.
  const std::string ok = script("ok.txt", "send \"r\"\n");
  struct Case {
    std::string device;
    std::string says;
  };
  const Case cases[] = {
      {"/dev/ttyNOSUCH3", "sinuvo-sim: /dev/ttyNOSUCH3: no such device"},
      {ok, "sinuvo-sim: " + ok + ": not a terminal"},
      {held.path(), "sinuvo-sim: " + held.path() + ": busy"},
  };
  for (const Case& c : cases) {
    ChildProcess run(serial(c.device, ok));
    EXPECT_EQ(run.wait_exit(20s), 2) << c.device;
    EXPECT_EQ(line_count(run.err()), 1) << run.err();
    EXPECT_EQ(run.err().rfind(c.says, 0), 0u) << run.err();
  }
  // The refused run sent nothing down the line that another program holds.
  EXPECT_EQ(held.read(100ms), "");
  close(holder);
}

TEST_F(RealLine, BoardTestRunsEveryRealBoardScenarioOnOneBoardInTurn) {
  if (access(SINUVO_FIRMWARE_ELF, R_OK) != 0) GTEST_SKIP() << "no firmware image";
  ChildProcess board({SINUVO_SIM, "--pty", SINUVO_FIRMWARE_ELF});
  const std::string pty = start_board(board);
  ASSERT_FALSE(pty.empty());
  // `env` sets the variables for the board test alone, leaving the environment of this process as
  // it is.
  ChildProcess run({"env", "SINUVO_SIM=" SINUVO_SIM, "BOARD_TEST_OUT=" + dir_, SINUVO_BOARD_TEST, pty});
  EXPECT_EQ(run.wait_exit(120s), 0) << run.out() << run.err();
  for (const std::string& name : scenarios(false))
    EXPECT_NE(run.out().find("pass  " + name + "\n"), std::string::npos) << run.out();
  for (const std::string& name : scenarios(true))
    EXPECT_NE(run.out().find("skip  " + name + ": "), std::string::npos) << run.out();
  // The total guards against scenarios run beyond the expected list, which the name checks above
  // would not notice.
  EXPECT_NE(run.out().find(std::to_string(scenarios(false).size()) + " passed, 0 failed"), std::string::npos)
      << run.out();
  board.stop();
}

}  // namespace
}  // namespace sim::serial
