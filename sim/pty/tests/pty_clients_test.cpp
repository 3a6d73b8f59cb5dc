// Terminal programs, unmodified, on sinuvo-sim --pty running the real image: socat as a
// script would use it, picocom as a person would, typed into through tmux.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "debug/tests/child_process.h"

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
    char dir_template[] = "/tmp/sinuvo-pty-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Starts the board with its console on a new pseudo-terminal; returns its path.
  std::string start_board(ChildProcess& sim) {
    EXPECT_TRUE(sim.wait_for("console on /dev/", 10s, true)) << sim.err();
    const std::string& err = sim.err();
    const auto at = err.find("console on ");
    if (at == std::string::npos) return "";
    const auto start = at + 11;
    return err.substr(start, err.find_first_of(" \r\n", start) - start);
  }
  nlohmann::json report() const {
    std::ifstream in(dir_ + "/report.json");
    return nlohmann::json::parse(in, nullptr, false);
  }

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

}  // namespace
