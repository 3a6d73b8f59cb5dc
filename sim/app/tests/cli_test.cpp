// sinuvo-sim as a user runs it: exit codes and one-line messages for bad input, a
// script run with its report, and the same script twice giving the same results.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Result {
  int exit_code = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Cli : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sinuvo-cli-" + std::to_string(getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // Runs the program with stdin from /dev/null, collecting stdout and stderr; with
  // `signal_after_ms`, sends SIGTERM that long after the start.
  Result run(std::vector<std::string> args, int signal_after_ms = 0) {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    const pid_t pid = fork();
    if (pid == 0) {
      const int in = open("/dev/null", O_RDONLY);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>(SINUVO_SIM)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(SINUVO_SIM, argv.data());
      _exit(127);
    }
    if (signal_after_ms > 0) {
      usleep(static_cast<useconds_t>(signal_after_ms) * 1000);
      kill(pid, SIGTERM);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Result r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  struct FloodResult {
    Result result;
    std::size_t accepted = 0;  // bytes the program's stdin took before it ended
    long max_rss_kb = 0;
  };
  // Runs the program with stdin a pipe that is written `flood` bytes as fast as it takes
  // them (none: stdin is /dev/null); the peak memory comes from the kernel's accounting.
  FloodResult run_flooded(std::vector<std::string> args, std::size_t flood) {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      const int in = flood ? pipe_fds[0] : open("/dev/null", O_RDONLY);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(o, 1);
      dup2(e, 2);
      close(pipe_fds[1]);
      std::vector<char*> argv{const_cast<char*>(SINUVO_SIM)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(SINUVO_SIM, argv.data());
      _exit(127);
    }
    close(pipe_fds[0]);
    FloodResult f;
    const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    const std::string chunk(64 * 1024, 'x');
    while (f.accepted < flood) {
      const ssize_t n = write(pipe_fds[1], chunk.data(), std::min(chunk.size(), flood - f.accepted));
      if (n <= 0) break;  // the program has ended
      f.accepted += static_cast<std::size_t>(n);
    }
    close(pipe_fds[1]);
    std::signal(SIGPIPE, old_pipe);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    f.result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    f.result.out = slurp(out);
    f.result.err = slurp(err);
    f.max_rss_kb = usage.ru_maxrss;
    return f;
  }

  static bool one_line(const std::string& s) {
    return !s.empty() && s.back() == '\n' && s.find('\n') == s.size() - 1;
  }

  fs::path dir_;
};

TEST_F(Cli, BadInputGivesExitTwoAndOneLineNamingIt) {
  const fs::path not_elf = file("notes.elf", "this is not an image\n");
  const fs::path script = file("bad.txt", "wait 10ms\nsend r\n");
  struct Case {
    std::vector<std::string> args;
    std::string mentions;
  };
  const std::string unwritable = (dir_ / "no" / "such" / "dir" / "r.json").string();
  fs::create_symlink(dir_ / "loop.elf", dir_ / "loop.elf");
  ASSERT_EQ(mkfifo((dir_ / "fifo.elf").c_str(), 0600), 0);  // nobody ever writes to it
  // A bad step that would retitle and clear the terminal the message lands on.
  const fs::path escapes = file("escapes.txt", "\x1b]0;owned\x07\x1b[2J\n");
#ifdef SIM_BOARD_IMAGES
  const std::string ticks = std::string(SIM_BOARD_IMAGES) + "/ticks.elf";
#endif
  const std::vector<Case> cases = {
      {{}, "no image given"},
      {{"--bogus", "x.elf"}, "unknown option '--bogus'"},
      {{"--duration", "5", "x.elf"}, "has no unit"},
      {{(dir_ / "missing.elf").string()}, (dir_ / "missing.elf").string()},
      {{not_elf.string()}, not_elf.string()},
      {{"--script", script.string(), not_elf.string()}, script.string() + ":2: send needs a quoted string"},
      {{"--script", (dir_ / "none.txt").string(), "x.elf"},
       "none.txt: cannot open the script: No such file or directory"},
      {{"--filter-corner", "0", "x.elf"}, "--filter-corner wants a whole number 1..1000000, not '0'"},
      {{"--bo\x1b[2Jgus", "x.elf"}, "unknown option '--bo\\x1b[2Jgus'"},
      {{(dir_ / "loop.elf").string()}, "loop.elf: cannot open the image: Too many levels of symbolic links"},
      {{(dir_ / "fifo.elf").string()}, "fifo.elf: the image is a FIFO, not a file"},
      {{"/dev/urandom"}, "/dev/urandom: the image is a character device, not a file"},
      {{"--inject", "hsi-never-ready", "x.elf"},
       "--inject: unknown fault 'hsi-never-ready' (hsi48-never-ready, hsi14-never-ready, clock-switch-stuck, "
       "adc-never-ready, adc-calibration-stuck, usart-teack-stuck, usart-reack-stuck, dma-transfer-error)"},
      {{"--inject", "adc-never-ready@soon", "x.elf"}, "--inject adc-never-ready@: "},
#ifdef SIM_BOARD_IMAGES
      {{"--script", dir_.string(), ticks}, dir_.string() + ": the script is a directory, not a file"},
      {{"--script", (dir_ / "fifo.elf").string(), ticks}, "fifo.elf: the script is a FIFO, not a file"},
      {{"--script", "/dev/zero", ticks}, "/dev/zero: the script is a character device, not a file"},
      {{"--script", escapes.string(), ticks}, "escapes.txt:1: unknown step '\\x1b]0;owned\\x07\\x1b[2J'"},
      {{"--duration", "1ms", "--report", unwritable, std::string(SIM_BOARD_IMAGES) + "/ticks.elf"},
       unwritable + ": cannot write the report"},
      {{"--duration", "1ms", "--console-out", unwritable, std::string(SIM_BOARD_IMAGES) + "/ticks.elf"},
       unwritable + ": cannot write"},
#endif
  };
  for (const Case& c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.mentions << "\n" << r.err;
    EXPECT_TRUE(one_line(r.err)) << r.err;
    EXPECT_EQ(r.err.rfind("sinuvo-sim: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "an escape reached the terminal";
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

TEST_F(Cli, HelpListsTheOptions) {
  const Result r = run({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("--script FILE"), std::string::npos);
  EXPECT_TRUE(r.err.empty());
}

#ifdef SIM_BOARD_IMAGES
TEST_F(Cli, AHaltedFirmwareGivesExitThree) {
  const fs::path report = dir_ / "report.json";
  const Result r = run({"--duration", "50ms", "--report", report.string(),
                        std::string(SIM_BOARD_IMAGES) + "/error_handler.elf"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_TRUE(one_line(r.err)) << r.err;
  EXPECT_NE(r.err.find("error_handler"), std::string::npos) << r.err;
  // Timed where it began, a few instructions after reset, not at the next look (1 ms).
  EXPECT_NE(r.err.find(") at 0.0000"), std::string::npos) << r.err;
  const auto json = nlohmann::json::parse(slurp(report));
  EXPECT_EQ(json["halt"], "error_handler");
}

TEST_F(Cli, AFailedExpectShowsItsDurationAsWritten) {
  const fs::path script = file("s.txt", "expect \"never\" within 1ns\n");
  const Result r = run({"--script", script.string(), std::string(SIM_BOARD_IMAGES) + "/ticks.elf"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("s.txt:1: expected \"never\" within 1ns, got nothing"), std::string::npos)
      << r.err;
}

// A loop no symbol names, with interrupts masked and nothing it reads able to change.
TEST_F(Cli, AHangIsAHaltWithItsPcAndSymbol) {
  const fs::path report = dir_ / "report.json";
  const Result r = run({"--duration", "50ms", "--report", report.string(),
                        std::string(SIM_BOARD_IMAGES) + "/dead_loop.elf"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_TRUE(one_line(r.err)) << r.err;
  EXPECT_NE(r.err.find("(hang, pc 0x"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" in Reset_Handler)"), std::string::npos) << r.err;
  const auto json = nlohmann::json::parse(slurp(report));
  EXPECT_EQ(json["halt"], "hang");
  EXPECT_EQ(json["halt_symbol"], "Reset_Handler");
  EXPECT_EQ(json["halt_pc"].get<std::string>().rfind("0x0800", 0), 0u) << json["halt_pc"];
}

TEST_F(Cli, SigtermEndsARunCleanlyWithItsReport) {
  const fs::path report = dir_ / "report.json";
  const Result r = run({"--duration", "1000s", "--report", report.string(),
                        std::string(SIM_BOARD_IMAGES) + "/ticks.elf"},
                       500);
  EXPECT_EQ(r.exit_code, 128 + SIGTERM) << r.err;
  EXPECT_TRUE(one_line(r.err)) << r.err;
  EXPECT_NE(r.err.find("stopped by signal"), std::string::npos) << r.err;
  const auto json = nlohmann::json::parse(slurp(report));
  EXPECT_EQ(json["halt"], "running");
  EXPECT_GT(json["virtual_seconds"].get<double>(), 0.0);
}

// Keys from a pipe reach the board at the line's rate and no faster: a writer that
// floods stdin waits, as behind a serial adapter, and memory stays flat. One second of
// the line is 11,241 bytes; the kernel's pipe holds 64 KB more.
TEST_F(Cli, StdinFloodMeetsBackPressureAndMemoryStaysFlat) {
  const std::vector<std::string> args = {"--duration", "1s", std::string(SIM_BOARD_IMAGES) + "/ticks.elf"};
  const FloodResult quiet = run_flooded(args, 0);
  ASSERT_EQ(quiet.result.exit_code, 0) << quiet.result.err;
  const FloodResult flooded = run_flooded(args, std::size_t{8} << 20);
  ASSERT_EQ(flooded.result.exit_code, 0) << flooded.result.err;
  EXPECT_LT(flooded.accepted, std::size_t{256} << 10) << flooded.accepted << " bytes taken";
  EXPECT_LT(flooded.max_rss_kb, quiet.max_rss_kb + 8 * 1024)
      << "quiet " << quiet.max_rss_kb << " KB, flooded " << flooded.max_rss_kb << " KB";
}
#endif

class CliFirmware : public Cli {
 protected:
  void SetUp() override {
    if (!fs::exists(SINUVO_FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image at " SINUVO_FIRMWARE_ELF;
    Cli::SetUp();
  }
};

TEST_F(CliFirmware, ScriptRunsAndReports) {
  const fs::path report = dir_ / "report.json";
  const fs::path console = dir_ / "console.bin";
  const Result r = run({"--script", SINUVO_SCENARIOS "/menu_manual.txt", "--report", report.string(),
                        "--console-out", console.string(), SINUVO_FIRMWARE_ELF});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.empty());  // the console went to the file
  const std::string bytes = slurp(console);
  EXPECT_EQ(bytes.rfind("\n\rGENERATOR\n\r", 0), 0u);
  EXPECT_NE(bytes.find("frekvence1:     00160 Hz\r"), std::string::npos);
  const auto json = nlohmann::json::parse(slurp(report));
  for (const char* key : {"virtual_seconds", "wall_seconds", "instructions", "cycles", "exceptions",
                          "dma_transfers", "min_sp", "halt", "ch1", "ch2"})
    EXPECT_TRUE(json.contains(key)) << key;
  EXPECT_EQ(json["halt"], "running");
  EXPECT_GT(json["exceptions"]["SysTick_Handler"].get<int>(), 1000);
  EXPECT_EQ(json["dma_transfers"].size(), 5u);
  EXPECT_EQ(json["ch1"]["ticks"], 1250);  // retuned to 150 Hz by the `e`
  EXPECT_GT(json["ch1"]["carrier_on_seconds"].get<double>(), 0.5);
}

TEST_F(CliFirmware, WithoutConsoleOutTheBytesGoToStdout) {
  const fs::path script = file("s.txt", "expect \"GENERATOR\" within 1s\nwait 10ms\n");
  const Result r = run({"--script", script.string(), SINUVO_FIRMWARE_ELF});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("\n\rGENERATOR\n\r", 0), 0u);
}

TEST_F(CliFirmware, FailedExpectShowsWhatArrived) {
  const fs::path script = file("s.txt", "wait 200ms\nsend \"r\"\nexpect \"00999 Hz\" within 700ms\n");
  const Result r = run({"--script", script.string(), "--console-out", (dir_ / "c.bin").string(),
                        SINUVO_FIRMWARE_ELF});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(one_line(r.err)) << r.err;
  EXPECT_NE(r.err.find("s.txt:3: expected \"00999 Hz\" within 700ms, got "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("frekvence1:     00150 Hz\\r"), std::string::npos) << r.err;
}

// A start-up whose oscillator never gets ready: Error_Handler before the menu, exit 3.
TEST_F(CliFirmware, AnInjectedStartUpFaultIsAHaltWithExitThree) {
  const fs::path report = dir_ / "r.json", console = dir_ / "c.bin";
  const Result r = run({"--inject", "hsi48-never-ready", "--duration", "1s", "--report", report.string(),
                        "--console-out", console.string(), SINUVO_FIRMWARE_ELF});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_TRUE(one_line(r.err)) << r.err;
  EXPECT_NE(r.err.find("the firmware halted (error_handler, pc 0x"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" in Error_Handler)"), std::string::npos) << r.err;
  const auto json = nlohmann::json::parse(slurp(report));
  EXPECT_EQ(json["halt"], "error_handler");
  EXPECT_EQ(json["halt_symbol"], "Error_Handler");
  EXPECT_LT(json["virtual_seconds"].get<double>(), 0.01);
  EXPECT_TRUE(slurp(console).empty());
}

// The step in a script: a transfer error stops one stream; the console goes on.
TEST_F(CliFirmware, TheInjectStepTakesEffectWhereItStands) {
  const fs::path script = file("s.txt",
                               "expect \"GENERATOR\" within 200ms\nsend \"r\"\nexpect \"00150 Hz\"\n"
                               "inject dma-transfer-error\nwait 5ms\nsend \"+\"\nexpect \"00160 Hz\"\n");
  const fs::path report = dir_ / "r.json";
  const Result r = run({"--script", script.string(), "--report", report.string(), "--console-out",
                        (dir_ / "c.bin").string(), SINUVO_FIRMWARE_ELF});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto json = nlohmann::json::parse(slurp(report));
  EXPECT_EQ(json["halt"], "running");
  EXPECT_GE(json["diagnostics"].get<int>(), 1);  // the bus error is reported
}

// --record writes what was applied, when: its script replays the run to the same bytes
// and the same pin edges, inputs at odd instants, a reset and the trimmer included.
TEST_F(CliFirmware, RecordedRunReplaysIdentically) {
  const fs::path script = file("s.txt",
                               "wait 300.000123ms\nsend \"t\"\nwait 1234ns\npot 1000\nwait 600ms\n"
                               "send \"e\"\nwait 70.5ms\nreset\nwait 400ms\nsend \"r+\\x00\"\nframing-error 0x41\n"
                               "wait 100us\nbreak\nwait 700.000001ms\n");
  const fs::path record = dir_ / "recorded.txt";
  std::string console[2], vcd[2];
  for (int i = 0; i < 2; ++i) {
    const fs::path con = dir_ / ("c" + std::to_string(i) + ".bin"), wave = dir_ / ("w" + std::to_string(i) + ".vcd");
    std::vector<std::string> args = {"--script", i == 0 ? script.string() : record.string(), "--console-out",
                                     con.string(), "--vcd", wave.string(), SINUVO_FIRMWARE_ELF};
    if (i == 0) args.insert(args.begin(), {"--record", record.string(), "--pot", "300"});
    const Result r = run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    console[i] = slurp(con);
    vcd[i] = slurp(wave);
  }
  const std::string recorded = slurp(record);
  EXPECT_NE(recorded.find("pot 300\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("ticks\nsend \"t\"\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("reset\n"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("send \"r+\\x00\"\nframing-error 65\n"), std::string::npos) << recorded;
  EXPECT_NE(console[0].find("frekvence1:     02500 Hz"), std::string::npos);
  EXPECT_EQ(console[0], console[1]);
  EXPECT_GT(vcd[0].size(), 100'000u);
  EXPECT_TRUE(vcd[0] == vcd[1]) << "the pin edges differ";
}

TEST_F(CliFirmware, SameScriptTwiceSameResults) {
  std::string console[2];
  nlohmann::json report[2];
  for (int i = 0; i < 2; ++i) {
    const fs::path rep = dir_ / ("r" + std::to_string(i) + ".json");
    const fs::path con = dir_ / ("c" + std::to_string(i) + ".bin");
    const Result r = run({"--script", SINUVO_SCENARIOS "/menu_manual.txt", "--report", rep.string(),
                          "--console-out", con.string(), SINUVO_FIRMWARE_ELF});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    console[i] = slurp(con);
    report[i] = nlohmann::json::parse(slurp(rep));
    report[i].erase("wall_seconds");
  }
  EXPECT_FALSE(console[0].empty());
  EXPECT_EQ(console[0], console[1]);
  EXPECT_EQ(report[0], report[1]);
}

}  // namespace
