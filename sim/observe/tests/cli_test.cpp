// sinuvo-sim with the observers' flags, as a user runs it: files, report, one-line errors.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

namespace fs = std::filesystem;

// The outcome of one run of the simulator: an exit status, and everything it wrote to stderr. Its
// stdout is thrown away.
struct Result {
  int status;
  std::string stderr_text;
};

// Builds one shell command line and blocks until it ends. Nothing is quoted here, so `args` must
// already be fit for the shell, and `env` is joined straight to the program's path, so a non-empty
// one has to end in a space.
Result run(const std::string& args, const std::string& env = "") {
  // The process id keeps test processes running side by side apart; calls within one process reuse
  // the name, which works because they follow one another.
  const auto err = fs::temp_directory_path() / ("sinuvo-cli-observe-" + std::to_string(::getpid()) + ".err");
  const std::string cmd = env + std::string(SINUVO_SIM) + " " + args + " >/dev/null 2>" + err.string();
  const int rc = std::system(cmd.c_str());
  std::ifstream in(err);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  fs::remove(err);
  // A status of -1 means the shell did not exit normally or could not be started, so it matches
  // neither the 0 nor the 2 the tests expect.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, text};
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from here, before dir_ is set, and the test body does not run.
    if (!fs::exists(SINUVO_FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image at " SINUVO_FIRMWARE_ELF;
    dir_ = fs::temp_directory_path() / ("sinuvo-cli-observe-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The doubled backslashes leave \n and \r as escapes for the script to read, while the single
    // ones end its lines. The temporary stream closes with the statement, so the file is complete
    // before a run opens it.
    std::ofstream(dir_ / "beep.txt") << "expect \"e - exit\\n\\r\" within 1s\nsend \"m\"\nwait 300ms\n";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string image() const { return SINUVO_FIRMWARE_ELF; }
  fs::path dir_;
};

TEST_F(Cli, BeepRunWritesEveryFileAndMeasuresInTheReport) {
  const auto r = run("--script " + path("beep.txt") + " --vcd " + path("a.vcd") + " --wav " + path("a.wav") +
                     " --plot " + path("a.svg") + " --report " + path("a.json") + " " + image());
  ASSERT_EQ(r.status, 0) << r.stderr_text;
  for (const char* f : {"a.vcd", "a.wav", "a.svg"}) EXPECT_GT(fs::file_size(path(f)), 1000u) << f;
  std::ifstream in(path("a.json"));
  const auto report = nlohmann::json::parse(in);
  // Fatal on a mismatch, because the next line indexes the first segment.
  ASSERT_EQ(report["ch2"]["segments"].size(), 1u);
  const auto& beep = report["ch2"]["segments"][0];
  EXPECT_EQ(beep["ticks"], 426);
  // 187500 / 426 = 440.141 Hz; one tick fewer would give 441.18 Hz, far outside the tolerance.
  EXPECT_NEAR(beep["frequency_hz"].get<double>(), 440.14, 0.005);
  for (const char* key : {"start", "end", "amplitude_v", "dc_v", "thd_percent"}) EXPECT_TRUE(beep[key].is_number()) << key;
  EXPECT_TRUE(report["ch1"]["segments"].empty());
  EXPECT_TRUE(report["ch1"].contains("carrier_on_seconds"));  // the board's own figures stay
}

TEST_F(Cli, LiveAudioPlaysOrSaysInOneLineWhyNot) {
  // Whether this host has a player and a device is its own affair: either the run is
  // silent about it or it names the reason in one line, and runs on regardless.
  const auto r = run("--script " + path("beep.txt") + " --realtime --audio " + image());
  EXPECT_EQ(r.status, 0) << r.stderr_text;
  const std::string allowed[] = {"", "sinuvo-sim: --audio: no audio output device on this host\r\n",
                                 "sinuvo-sim: --audio: no audio player found (install alsa-utils or sox)\r\n"};
  EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), r.stderr_text), std::end(allowed)) << r.stderr_text;
}

TEST_F(Cli, LiveAudioStreamsBothOutputsToThePlayer) {
  // A stand-in aplay on PATH: it says there is a card and keeps what it is played.
  fs::create_directories(path("bin"));
  const auto player = path("bin/aplay");
  // Called with -l it exits with success at once; called in any other way it becomes cat and
  // copies its stdin to played.raw until the stream ends.
  std::ofstream(player) << "#!/bin/sh\n[ \"$1\" = -l ] && exit 0\nexec cat > '" << path("played.raw") << "'\n";
  fs::permissions(player, fs::perms::owner_all);
  const auto r = run("--script " + path("beep.txt") + " --realtime --audio " + image(),
                     "PATH=" + path("bin") + ":\"$PATH\" ");
  ASSERT_EQ(r.status, 0) << r.stderr_text;
  EXPECT_EQ(r.stderr_text, "");
  std::ifstream in(path("played.raw"), std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), {});
  // 16-bit stereo frames at 48 kHz for at least the script's closing 300 ms, and the beep
  // on the right (PA7) channel.
  EXPECT_EQ(raw.size() % 4, 0u);
  // 300 ms at 48 frames a millisecond and 4 bytes a frame: 57600 bytes.
  EXPECT_GT(raw.size(), 300u * 48 * 4);
  int loudest_right = 0;
  for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) {
    // Bytes 2 and 3 of a frame are the right sample, low byte first. Going through unsigned char
    // stops a low byte of 0x80 or more from spreading its sign over the high one: 0x18, 0xFC gives
    // 0xFC18, which is -1000.
    const auto right = static_cast<std::int16_t>(static_cast<unsigned char>(raw[i + 2]) |
                                                 static_cast<unsigned char>(raw[i + 3]) << 8);
    loudest_right = std::max(loudest_right, std::abs(int{right}));
  }
  EXPECT_GT(loudest_right, 1000);
}

TEST_F(Cli, BadOutputsAreOneLineErrors) {
  struct Case {
    std::string args;
    std::string message;
  };
  const Case cases[] = {
      {"--vcd /nonexistent-dir/a.vcd", "sinuvo-sim: --vcd /nonexistent-dir/a.vcd: cannot create the file: No such file or directory\n"},
      {"--wav /nonexistent-dir/a.wav", "sinuvo-sim: --wav /nonexistent-dir/a.wav: cannot create the file: No such file or directory\n"},
      {"--plot a.gif", "sinuvo-sim: --plot a.gif: name must end in .svg or .png\n"},
      {"--plot /nonexistent-dir/a.png", "sinuvo-sim: --plot /nonexistent-dir/a.png: cannot create the file: No such file or directory\n"},
      {"--audio --fast", "sinuvo-sim: --audio plays in real time: use it without --fast (with --script add --realtime)\n"},
      {"--filter-corner 0", "sinuvo-sim: --filter-corner wants a whole number 1..1000000, not '0' (see --help)\n"},
  };
  for (const auto& c : cases) {
    const auto r = run("--script " + path("beep.txt") + " " + c.args + " " + image());
    EXPECT_EQ(r.status, 2) << c.args;
    // The whole of stderr is compared, so a second line would fail the case too.
    EXPECT_EQ(r.stderr_text, c.message) << c.args;
  }
}

}  // namespace
