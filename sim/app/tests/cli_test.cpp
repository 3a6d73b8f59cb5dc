// sinuvo-sim as a user runs it: exit codes and one-line messages for bad input, a
// script run with its report, and the same script twice giving the same results.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Result {
  int exit_code = -1;        // 128 + N when ended by signal N
  bool killed = false;       // ended by a signal, not by exit()
  std::string out, err;
  std::size_t accepted = 0;  // bytes stdin took before the program ended (with a flood)
  long max_rss_kb = 0;       // peak memory, from the kernel's accounting
};

// How the program is started, beyond its arguments.
struct Launch {
  std::size_t stdin_flood = 0;            // bytes written to stdin as fast as it takes them; 0: /dev/null
  std::string stdout_path;                // empty: a file of the test
  bool stdout_unread_pipe = false;        // stdout a pipe whose reader has gone
  rlim_t file_size_limit = RLIM_INFINITY;
  std::function<void(pid_t)> before_exec;  // the program's pid is known, nothing runs yet
  int signal_after_ms = 0;                 // SIGTERM that long after the start
  std::function<void()> before_signal;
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
    return launch(std::move(args), {.signal_after_ms = signal_after_ms});
  }

  Result launch(std::vector<std::string> args, const Launch& how) {
    const fs::path out = how.stdout_path.empty() ? dir_ / "stdout" : fs::path(how.stdout_path);
    const fs::path err = dir_ / "stderr";
    int in_pipe[2], out_pipe[2], go[2];
    EXPECT_EQ(pipe(in_pipe), 0);
    EXPECT_EQ(pipe(out_pipe), 0);
    EXPECT_EQ(pipe(go), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      const int in = how.stdin_flood ? in_pipe[0] : open("/dev/null", O_RDONLY);
      const int o = how.stdout_unread_pipe ? out_pipe[1] : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(o, 1);
      dup2(e, 2);
      for (const int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], go[1]}) close(fd);
      const rlimit limit{how.file_size_limit, how.file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
      std::signal(SIGXFSZ, SIG_DFL);
      std::signal(SIGPIPE, SIG_DFL);
      char byte;
      if (read(go[0], &byte, 1) != 1) _exit(126);
      std::vector<char*> argv{const_cast<char*>(SINUVO_SIM)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(SINUVO_SIM, argv.data());
      _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[0]);  // nobody reads the program's stdout pipe
    close(out_pipe[1]);
    close(go[0]);
    if (how.before_exec) how.before_exec(pid);
    (void)!write(go[1], "g", 1);
    close(go[1]);

    Result r;
    const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    const std::string chunk(64 * 1024, 'x');
    while (r.accepted < how.stdin_flood) {
      const ssize_t n = write(in_pipe[1], chunk.data(), std::min(chunk.size(), how.stdin_flood - r.accepted));
      if (n <= 0) break;  // the program has ended
      r.accepted += static_cast<std::size_t>(n);
    }
    close(in_pipe[1]);
    std::signal(SIGPIPE, old_pipe);
    if (how.signal_after_ms > 0) {
      usleep(static_cast<useconds_t>(how.signal_after_ms) * 1000);
      if (how.before_signal) how.before_signal();
      kill(pid, SIGTERM);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    r.killed = WIFSIGNALED(status);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (!how.stdout_unread_pipe && fs::is_regular_file(out)) r.out = slurp(out);
    r.err = slurp(err);
    r.max_rss_kb = usage.ru_maxrss;
    return r;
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
  const std::string ticks = std::string(SIM_TEST_IMAGES) + "/ticks.elf";
  const std::vector<Case> cases = {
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
      {{"--script", dir_.string(), ticks}, dir_.string() + ": the script is a directory, not a file"},
      {{"--script", (dir_ / "fifo.elf").string(), ticks}, "fifo.elf: the script is a FIFO, not a file"},
      {{"--script", "/dev/zero", ticks}, "/dev/zero: the script is a character device, not a file"},
      {{"--script", escapes.string(), ticks}, "escapes.txt:1: unknown step '\\x1b]0;owned\\x07\\x1b[2J'"},
      {{"--duration", "1ms", "--report", unwritable, std::string(SIM_TEST_IMAGES) + "/ticks.elf"},
       "--report " + unwritable + ": cannot create the file: No such file or directory"},
      {{"--duration", "1ms", "--console-out", unwritable, std::string(SIM_TEST_IMAGES) + "/ticks.elf"},
       "--console-out " + unwritable + ": cannot create the file: No such file or directory"},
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

// Without an image argument the program takes the build tree's image and says so.
TEST_F(Cli, NoImageRunsTheBuildTreesImageAndSaysWhich) {
  if (!fs::exists(SINUVO_FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image at " SINUVO_FIRMWARE_ELF;
  const Result r = run({"--duration", "10ms", "--console-out", (dir_ / "console.bin").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("sinuvo-sim: no image given: running the build tree's " SINUVO_FIRMWARE_ELF "\n"),
            std::string::npos) << r.err;
}

TEST_F(Cli, HelpListsTheOptions) {
  const Result r = run({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("--script FILE"), std::string::npos);
  EXPECT_TRUE(r.err.empty());
}

TEST_F(Cli, AHaltedFirmwareGivesExitThree) {
  const fs::path report = dir_ / "report.json";
  const Result r = run({"--duration", "50ms", "--report", report.string(),
                        std::string(SIM_TEST_IMAGES) + "/error_handler.elf"});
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
  const Result r = run({"--script", script.string(), std::string(SIM_TEST_IMAGES) + "/ticks.elf"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("s.txt:1: expected \"never\" within 1ns, got nothing"), std::string::npos)
      << r.err;
}

// A loop no symbol names, with interrupts masked and nothing it reads able to change.
TEST_F(Cli, AHangIsAHaltWithItsPcAndSymbol) {
  const fs::path report = dir_ / "report.json";
  const Result r = run({"--duration", "50ms", "--report", report.string(),
                        std::string(SIM_TEST_IMAGES) + "/dead_loop.elf"});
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
                        std::string(SIM_TEST_IMAGES) + "/ticks.elf"},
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
  const std::vector<std::string> args = {"--duration", "1s", std::string(SIM_TEST_IMAGES) + "/ticks.elf"};
  const Result quiet = launch(args, {});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  const Result flooded = launch(args, {.stdin_flood = std::size_t{8} << 20});
  ASSERT_EQ(flooded.exit_code, 0) << flooded.err;
  EXPECT_LT(flooded.accepted, std::size_t{256} << 10) << flooded.accepted << " bytes taken";
  EXPECT_LT(flooded.max_rss_kb, quiet.max_rss_kb + 8 * 1024)
      << "quiet " << quiet.max_rss_kb << " KB, flooded " << flooded.max_rss_kb << " KB";
}
// The interactive console on a pseudo-terminal standing in for the user's terminal.
class CliTerminal : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
    close(slave_);
    Cli::TearDown();
  }
  // Starts the board interactively on the terminal; true once raw mode is on.
  bool start() {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);  // a job of its own, as a shell starts it
      const int e = open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(slave_, 0);
      dup2(slave_, 1);
      dup2(e, 2);
      for (int sig = 1; sig < NSIG; ++sig) std::signal(sig, SIG_DFL);
      execl(SINUVO_SIM, SINUVO_SIM, SIM_TEST_IMAGES "/ticks.elf", nullptr);
      _exit(127);
    }
    return wait_mode(false);
  }
  bool sane() {
    termios t{};
    tcgetattr(slave_, &t);
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_oflag & OPOST);
  }
  // Waits (bounded) until the terminal is sane (or raw).
  bool wait_mode(bool want_sane) {
    for (int i = 0; i < 500; ++i) {
      if (sane() == want_sane) return true;
      char discard[256];
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) (void)!read(master_, discard, sizeof discard);
    }
    return false;
  }
  int wait_status(int options = 0) {
    int status = 0;
    if (waitpid(pid_, &status, options) == pid_ && !WIFSTOPPED(status)) pid_ = -1;
    return status;
  }

  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
};

// Any signal whose default would end the program ends the run cleanly instead: terminal
// restored, one line, 128+N. Before, these left the terminal raw.
TEST_F(CliTerminal, EveryTerminatingSignalRestoresTheTerminal) {
  for (const int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGVTALRM, SIGSYS, SIGTRAP, SIGPROF,
                        SIGXFSZ, SIGIO, SIGPWR, SIGRTMIN + 1, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    ASSERT_TRUE(start());
    kill(pid_, sig);
    const int status = wait_status();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    EXPECT_TRUE(sane());
    const std::string err = slurp(dir_ / "stderr");
    const std::string last = err.substr(err.rfind('\n', err.size() - 2) + 1);
    EXPECT_EQ(last.rfind("sinuvo-sim: stopped by signal " + std::to_string(sig) + " (SIG", 0), 0u) << err;
  }
}

// Stopped by job control, the program leaves a sane terminal to the shell and takes
// raw mode back when it resumes.
TEST_F(CliTerminal, StoppedTheTerminalIsSaneResumedRawAgain) {
  ASSERT_TRUE(start());
  kill(pid_, SIGTSTP);
  const int stopped = wait_status(WUNTRACED);
  ASSERT_TRUE(WIFSTOPPED(stopped));
  EXPECT_EQ(WSTOPSIG(stopped), SIGTSTP);
  EXPECT_TRUE(sane());
  kill(pid_, SIGCONT);
  EXPECT_TRUE(wait_mode(false)) << "raw mode did not come back";
  kill(pid_, SIGTERM);
  const int status = wait_status();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_TRUE(sane());
}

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

// Names in the test's directory other than the program's stdout and stderr: no
// temporary file may be left behind, whatever ended the run.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "stdout" && e.path().filename() != "stderr") names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class CliOutputs : public CliFirmware {
 protected:
  void SetUp() override {
    CliFirmware::SetUp();
    if (IsSkipped()) return;
    console_ = file("console.bin", std::string(800, 'c'));
    report_ = file("report.json", "{\"old\": true}\n");
    vcd_ = file("run.vcd", "old vcd\n");
  }
  std::vector<std::string> outputs() const {
    return {"--console-out", console_.string(), "--report", report_.string(), "--vcd", vcd_.string()};
  }
  void expect_old_files() const {
    EXPECT_EQ(slurp(console_), std::string(800, 'c'));
    EXPECT_EQ(slurp(report_), "{\"old\": true}\n");
    EXPECT_EQ(slurp(vcd_), "old vcd\n");
  }
  fs::path console_, report_, vcd_;
};

// A run that cannot start touches no file; before the old code made console.bin empty.
TEST_F(CliOutputs, ARunThatFailsToStartLeavesEveryOldFileWhole) {
  const fs::path script = file("s.txt", "wait 10ms\n");
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--wav", "/nonexistent/x.wav"},
                                              {"--plot", (dir_ / "no" / "p.svg").string()}}) {
    std::vector<std::string> args = outputs();
    args.insert(args.end(), bad.begin(), bad.end());
    args.insert(args.end(), {"--script", script.string(), SINUVO_FIRMWARE_ELF});
    const Result r = run(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(one_line(r.err)) << r.err;
    EXPECT_NE(r.err.find(bad[0] + " " + bad[1] + ": cannot create the file: No such file"), std::string::npos) << r.err;
    expect_old_files();
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"console.bin", "report.json", "run.vcd", "s.txt"}));
  }
}

// Every run that got going leaves its files complete, in place of the old ones: also a
// failed expect, a halt and a stop signal, whose files show why. While it runs, the
// old files stay as they were.
TEST_F(CliOutputs, EveryRunThatStartedPutsItsCompleteFilesInPlace) {
  struct Case {
    const char* name;
    std::string script;  // empty: no script
    std::string image;
    int signal_after_ms;
    int exit_code;
    const char* halt;
  };
  const Case cases[] = {
      {"done", "expect \"GENERATOR\" within 1s\nwait 10ms\n", SINUVO_FIRMWARE_ELF, 0, 0, "running"},
      {"expect failed", "expect \"not sent\" within 300ms\n", SINUVO_FIRMWARE_ELF, 0, 1, "running"},
      {"stopped by SIGTERM", "", SINUVO_FIRMWARE_ELF, 700, 128 + SIGTERM, "running"},
      {"halted", "", std::string(SIM_TEST_IMAGES) + "/error_handler.elf", 0, 3, "error_handler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "s.txt");
    file("console.bin", std::string(800, 'c'));
    file("report.json", "{\"old\": true}\n");
    file("run.vcd", "old vcd\n");
    std::vector<std::string> args = outputs();
    if (!c.script.empty()) args.insert(args.end(), {"--script", file("s.txt", c.script).string()});
    else args.insert(args.end(), {"--duration", c.signal_after_ms ? "1000s" : "100ms"});
    args.push_back(c.image);
    bool old_while_running = false;
    const Result r = launch(args, {.signal_after_ms = c.signal_after_ms, .before_signal = [&] {
                                     old_while_running = slurp(console_) == std::string(800, 'c') &&
                                                         slurp(vcd_) == "old vcd\n";
                                   }});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.signal_after_ms) {
      EXPECT_TRUE(old_while_running);
    }
    const auto json = nlohmann::json::parse(slurp(report_), nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << slurp(report_);
    EXPECT_EQ(json["halt"], c.halt);
    EXPECT_EQ(slurp(vcd_).rfind("$version sinuvo-sim $end", 0), 0u);
    if (c.image == SINUVO_FIRMWARE_ELF) {
      EXPECT_EQ(slurp(console_).rfind("\n\rGENERATOR\n\r", 0), 0u);
    }
    std::vector<std::string> expected = {"console.bin", "report.json", "run.vcd"};
    if (!c.script.empty()) expected.push_back("s.txt");
    EXPECT_EQ(names_in(dir_), expected);
  }
}

// An output that fails only as the run ends (a full device takes nothing) is one line
// naming it and a non-zero exit, and the other outputs are still completed in place.
TEST_F(CliOutputs, AnOutputFailingAtTheEndIsOneLineAndTheOthersComplete) {
  const fs::path script = file("s.txt", "expect \"GENERATOR\" within 1s\nwait 10ms\n");
  for (const std::string failing : {"--report", "--console-out"}) {
    SCOPED_TRACE(failing);
    file("console.bin", std::string(800, 'c'));
    file("report.json", "{\"old\": true}\n");
    file("run.vcd", "old vcd\n");
    std::vector<std::string> args = outputs();
    *(std::find(args.begin(), args.end(), failing) + 1) = "/dev/full";
    args.insert(args.end(), {"--script", script.string(), SINUVO_FIRMWARE_ELF});
    const Result r = run(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(one_line(r.err)) << r.err;
    EXPECT_NE(r.err.find(failing + " /dev/full: cannot write the file: No space left on device"), std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(vcd_).rfind("$version sinuvo-sim $end", 0), 0u);
    if (failing != "--report") {
      const auto json = nlohmann::json::parse(slurp(report_), nullptr, false);
      ASSERT_FALSE(json.is_discarded()) << slurp(report_);
      EXPECT_EQ(json["halt"], "running");
    }
    if (failing != "--console-out") {
      EXPECT_EQ(slurp(console_).rfind("\n\rGENERATOR\n\r", 0), 0u);
    }
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"console.bin", "report.json", "run.vcd", "s.txt"}));
  }
}

// Outputs that would overwrite an input or each other are refused before anything is
// written, however the same file is named; before, each of these exited 0.
TEST_F(CliOutputs, AnOutputOnAnInputOrOnAnotherOutputIsRefused) {
  const fs::path image = dir_ / "fw.elf";
  fs::copy_file(SINUVO_FIRMWARE_ELF, image);
  fs::create_hard_link(image, dir_ / "same.elf");
  const fs::path script = file("s.txt", "wait 10ms\n");
  const std::string x = (dir_ / "x").string(), dot_x = (dir_ / "." / "x").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--vcd", x, "--wav", x}, "--vcd " + x + " and --wav " + x + " are the same file"},
      {{"--vcd", x, "--wav", dot_x}, "--vcd " + x + " and --wav " + dot_x + " are the same file"},
      {{"--vcd", image.string()}, "--vcd " + image.string() + " is the same file as the image"},
      {{"--report", (dir_ / "same.elf").string()}, "is the same file as the image " + image.string()},
      {{"--console-out", script.string()}, "--console-out " + script.string() + " is the same file as --script"},
      {{"--vcd", (dir_ / "stdout").string()}, "and stdout /dev/stdout are the same file"},
  };
  const std::string image_bytes = slurp(image);
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--script", script.string(), image.string()});
    const Result r = run(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(one_line(r.err)) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(slurp(image), image_bytes);
    EXPECT_EQ(slurp(script), "wait 10ms\n");
    EXPECT_FALSE(fs::exists(x));
  }
}

// The console on stdout is an output like any other: a write that fails is one line and
// a non-zero exit, while a reader that went away ends the run quietly, files complete.
TEST_F(CliOutputs, AFailedWriteOnStdoutIsAnErrorAClosedPipeAQuietEnd) {
  // About 11 KB of menus.
  const fs::path script = file("s.txt", "expect \"e - exit\" within 1s\nrepeat 40\nsend \"m\"\nwait 150ms\nend\n");
  const std::vector<std::string> args = {"--report", report_.string(), "--script", script.string(),
                                         SINUVO_FIRMWARE_ELF};
  const Result full = launch(args, {.stdout_path = "/dev/full"});
  EXPECT_EQ(full.exit_code, 2) << full.err;
  EXPECT_TRUE(one_line(full.err)) << full.err;
  EXPECT_NE(full.err.find("stdout: cannot write the console: No space left on device"), std::string::npos)
      << full.err;

  // Under a limit of 4 KB a file (the report here is 12 KB), stdout alone.
  const Result limited = launch({"--script", script.string(), SINUVO_FIRMWARE_ELF}, {.file_size_limit = 4096});
  EXPECT_FALSE(limited.killed) << limited.exit_code;
  EXPECT_EQ(limited.exit_code, 2) << limited.err;
  EXPECT_TRUE(one_line(limited.err)) << limited.err;
  EXPECT_NE(limited.err.find("stdout: cannot write the console: File too large"), std::string::npos)
      << limited.err;
  EXPECT_EQ(limited.out.size(), 4096u);

  const Result closed = launch(args, {.stdout_unread_pipe = true});
  EXPECT_TRUE(closed.killed);
  EXPECT_EQ(closed.exit_code, 128 + SIGPIPE);
  EXPECT_EQ(closed.err, "");
  const auto json = nlohmann::json::parse(slurp(report_), nullptr, false);
  EXPECT_FALSE(json.is_discarded()) << slurp(report_);
}

// A PNG plot is converted without a file of its own in /tmp: a link planted at the name
// the old code used (/tmp/sinuvo-plot-<pid>.svg) is neither followed nor removed.
TEST_F(CliOutputs, APngPlotLeavesAPlantedLinkAlone) {
  if (std::system("rsvg-convert --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "rsvg-convert not installed";
  const fs::path victim = file("victim.txt", "precious\n");
  const fs::path plot = dir_ / "run.png";
  fs::path planted;
  const Result r = launch({"--duration", "50ms", "--fast", "--plot", plot.string(), SINUVO_FIRMWARE_ELF},
                          {.before_exec = [&](pid_t pid) {
                            planted = fs::path("/tmp") / ("sinuvo-plot-" + std::to_string(pid) + ".svg");
                            fs::remove(planted);
                            fs::create_symlink(victim, planted);
                          }});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(slurp(victim), "precious\n");
  EXPECT_TRUE(fs::is_symlink(planted));
  EXPECT_EQ(slurp(plot).substr(1, 3), "PNG");
  fs::remove(planted);
}

// Piped input that runs out does not end a run without --duration: it says so, once.
TEST_F(CliFirmware, StdinThatEndsSaysTheRunGoesOn) {
  const std::string notice = "sinuvo-sim: console input ended; running until --duration or a signal\n";
  const Result r = run({SINUVO_FIRMWARE_ELF}, 500);
  EXPECT_EQ(r.exit_code, 128 + SIGTERM) << r.err;
  EXPECT_EQ(r.err.rfind(notice, 0), 0u) << r.err;
  EXPECT_EQ(r.err.find(notice, 1), std::string::npos) << r.err;
  const Result bounded = run({"--duration", "100ms", SINUVO_FIRMWARE_ELF});
  EXPECT_EQ(bounded.exit_code, 0);
  EXPECT_EQ(bounded.err, "");
}

}  // namespace
