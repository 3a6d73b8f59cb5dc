// Terminal programs, unmodified, on sinuvo-sim --pty running the real image: socat as a
// script would use it, picocom as a person would, typed into through tmux.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <fstream>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/pty_console.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using sim::testing::ChildProcess;
using sim::testing::on_path;
using sim::testing::Tmux;

const std::string kReadout150 = "frekvence1:     00150 Hz\r";
const std::string kReadout160 = "frekvence1:     00160 Hz\r";
const std::string kStop = "        ukonceno        \r";

class PtyClients : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(SINUVO_FIRMWARE_ELF, R_OK) != 0) GTEST_SKIP() << "no firmware image at " SINUVO_FIRMWARE_ELF;
    dir_ = temp_.str();
  }

  // Starts the board with its console on a new pseudo-terminal; returns its path.
  std::string start_board(ChildProcess& sim) {
    const std::string path = sim::testing::pty_console_path(sim);
    EXPECT_FALSE(path.empty()) << sim.err();
    return path;
  }
  nlohmann::json report() const {
    std::ifstream in(dir_ + "/report.json");
    return nlohmann::json::parse(in, nullptr, false);
  }

  sim::testing::TempDir temp_{"sinuvo-pty"};
  std::string dir_;
};

TEST_F(PtyClients, SocatSendsKeysAndReadsTheReadoutsAndTheStopLine) {
  if (!on_path("socat")) GTEST_SKIP() << "socat is not installed";
  ChildProcess sim({SINUVO_SIM, "--pty", "--report", dir_ + "/report.json", SINUVO_FIRMWARE_ELF});
  const std::string pty = start_board(sim);
  ASSERT_FALSE(pty.empty());

  ChildProcess socat({"socat", "-", pty + ",raw,echo=0,b115200"});
  socat.write_stdin("r");
  ASSERT_TRUE(socat.wait_for(kReadout150, 10s)) << socat.out();
  socat.write_stdin("+");
  ASSERT_TRUE(socat.wait_for(kReadout160, 10s)) << socat.out();
  socat.write_stdin("e");
  ASSERT_TRUE(socat.wait_for(kStop, 10s)) << socat.out();
  socat.stop();

  // The line stays usable for the next client.
  ChildProcess again({"socat", "-", pty + ",raw,echo=0,b115200"});
  again.write_stdin("r");
  EXPECT_TRUE(again.wait_for(kReadout150, 10s)) << again.out();
  EXPECT_EQ(again.out().find("ukonceno"), std::string::npos);  // nothing left from before
  again.stop();

  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait_exit(10s), 128 + SIGTERM) << sim.err();
  const auto r = report();
  ASSERT_TRUE(r.contains("console")) << r.dump();
  EXPECT_EQ(r["console"]["firmware_baud"], 112412);
  EXPECT_EQ(r["console"]["client_baud"], 115200);
  EXPECT_EQ(r["console"]["baud_mismatch"], false);
}

TEST_F(PtyClients, AClientAtTheWrongRateIsFlagged) {
  if (!on_path("socat")) GTEST_SKIP() << "socat is not installed";
  ChildProcess sim({SINUVO_SIM, "--pty", "--report", dir_ + "/report.json", SINUVO_FIRMWARE_ELF});
  const std::string pty = start_board(sim);
  ASSERT_FALSE(pty.empty());
  ChildProcess socat({"socat", "-", pty + ",raw,echo=0,b9600"});
  socat.write_stdin("r");
  // Bytes still pass, as through a USB-serial bridge; the mismatch is reported.
  ASSERT_TRUE(socat.wait_for(kReadout150, 10s)) << socat.out();
  EXPECT_TRUE(sim.wait_for("set to 9600 baud", 5s, true)) << sim.err();
  socat.stop();
  sim.signal(SIGTERM);
  sim.wait_exit(10s);
  const auto r = report();
  ASSERT_TRUE(r.contains("console")) << r.dump();
  EXPECT_EQ(r["console"]["client_baud"], 9600);
  EXPECT_EQ(r["console"]["baud_mismatch"], true);
}

TEST_F(PtyClients, PicocomInTmuxShowsTheReadoutRewrittenInPlaceThenTheStopLine) {
  if (!on_path("picocom") || !on_path("tmux")) GTEST_SKIP() << "picocom or tmux is not installed";
  ChildProcess sim({SINUVO_SIM, "--pty", SINUVO_FIRMWARE_ELF});
  const std::string pty = start_board(sim);
  ASSERT_FALSE(pty.empty());

  Tmux tmux("sinuvo-pty-" + std::to_string(getpid()), "picocom -b 115200 " + pty, 100, 20);
  ASSERT_TRUE(tmux.started());
  ASSERT_TRUE(tmux.wait_screen("Terminal ready", 10s)) << tmux.capture();
  tmux.keys("r");
  ASSERT_TRUE(tmux.wait_screen("frekvence1:     00150 Hz", 10s)) << tmux.capture();
  tmux.keys("+");
  ASSERT_TRUE(tmux.wait_screen("frekvence1:     00160 Hz", 10s)) << tmux.capture();
  tmux.keys("e");
  ASSERT_TRUE(tmux.wait_screen("        ukonceno", 10s)) << tmux.capture();
  // The stop line overwrote the readout on the same terminal line.
  EXPECT_EQ(tmux.capture().find("frekvence1"), std::string::npos) << tmux.capture();
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait_exit(10s), 128 + SIGTERM) << sim.err();
}

// Peak memory of a running process from the kernel's accounting, in KB.
long peak_rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A client that writes faster than the line carries is held back by the terminal, as
// behind a real adapter, and the board's memory stays flat: in about two seconds the
// line takes 22 KB, the adapter's buffer 4 KB and the terminal's queue some KB more.
TEST_F(PtyClients, AFloodingClientMeetsBackPressureAndMemoryStaysFlat) {
  ChildProcess sim({SINUVO_SIM, "--pty", SINUVO_FIRMWARE_ELF});
  const std::string pty = start_board(sim);
  ASSERT_FALSE(pty.empty());
  const int client = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(client, 0);
  termios t{};
  tcgetattr(client, &t);
  cfmakeraw(&t);
  tcsetattr(client, TCSANOW, &t);
  std::this_thread::sleep_for(200ms);  // the board sees the client and starts reading it
  const long before_kb = peak_rss_kb(sim.pid());

  const std::string chunk(4096, 'x');
  std::size_t accepted = 0;
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until && accepted < (std::size_t{64} << 20)) {
    const ssize_t n = ::write(client, chunk.data(), chunk.size());
    if (n > 0) {
      accepted += static_cast<std::size_t>(n);
      continue;
    }
    pollfd p{client, POLLOUT, 0};
    ::poll(&p, 1, 50);
    char discard[4096];
    while (::read(client, discard, sizeof discard) > 0) {
    }
  }
  const long after_kb = peak_rss_kb(sim.pid());
  close(client);
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait_exit(10s), 128 + SIGTERM) << sim.err();
  EXPECT_LT(accepted, std::size_t{1} << 20) << accepted << " bytes taken";
  EXPECT_LT(after_kb, before_kb + 8 * 1024) << "before " << before_kb << " KB, after " << after_kb << " KB";
}

}  // namespace
