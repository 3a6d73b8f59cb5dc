/*
 * Checks the WAV writer byte by byte and the DC-removing line output by its level, then both
 * together by letting sox measure the pitch of a written file. Frames go in first, finish()
 * completes the file or throws the write error, and only then is the file read. begin_finish() is
 * an optional step before finish(), and the results must be the same with and without it.
 */
#include "observe/wav_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

namespace sim::observe {
namespace {

namespace fs = std::filesystem;

std::uint32_t le32(const std::vector<unsigned char>& b, std::size_t at) {
  // The top byte is cast before the shift because a promoted int has no room for bit 31. The
  // caller must make sure that at + 3 is inside the buffer.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(WavFile, HeaderIsPatchedWithTheSizesAtTheEnd) {
  const auto path = fs::temp_directory_path() / ("sinuvo-observe-" + std::to_string(::getpid()) + ".wav");
  for (const bool begun : {false, true}) {  // finished here, or on a thread of its own
    {
      WavWriter wav(path.string(), 48'000);
      for (int i = 0; i < 1000; ++i) wav.frame(static_cast<std::int16_t>(i), static_cast<std::int16_t>(-i));
      if (begun) wav.begin_finish();
      wav.finish();
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> b{std::istreambuf_iterator<char>(in), {}};
    // 1000 frames of 4 bytes follow a 44-byte header. ASSERT stops the test here if the file is
    // short, since the checks below index into it.
    ASSERT_EQ(b.size(), 44u + 4000) << begun;
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // The RIFF size leaves out its own 8-byte chunk header: 4044 - 8 = 4036.
    EXPECT_EQ(le32(b, 4), 36u + 4000);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le32(b, 24), 48'000u);
    EXPECT_EQ(le32(b, 28), 192'000u);
    EXPECT_EQ(le32(b, 40), 4000u);
    // Frame 3: left 3, right -3, little-endian.
    EXPECT_EQ(b[44 + 12], 3);
    // -3 is 0xFFFD in 16 bits, so the low byte 0xFD comes first. Frame 3 starts 12 bytes into the
    // data, its right sample 2 bytes later.
    EXPECT_EQ(b[44 + 14], 0xFD);
    EXPECT_EQ(b[44 + 15], 0xFF);
    fs::remove(path);
  }
}

// On Linux /dev/full opens normally but fails writes with "No space left on device", so the
// constructor succeeds and the error must surface in finish(), even if another thread met it.
TEST(WavFile, AFailedWriteIsReportedByFinishAlsoWhenItsThreadCompletes) {
  for (const bool begun : {false, true}) {
    WavWriter wav("/dev/full", 48'000);
    for (int i = 0; i < 1000; ++i) wav.frame(1, 2);
    if (begun) wav.begin_finish();
    try {
      wav.finish();
      ADD_FAILURE() << "no error, begun " << begun;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "--wav /dev/full: cannot write the file: No space left on device") << begun;
    }
  }
}

TEST(WavFile, UnwritablePathIsAOneLineError) {
  EXPECT_THROW(WavWriter("/nonexistent-dir/x.wav", 48'000), std::runtime_error);
}

TEST(LineOutput, RemovesTheDcAndKeepsVoltsToScale) {
  // 0.87 V DC with a 0.87 V, 440 Hz swing: after a second the DC is gone and the peak is
  // 0.87 / 3.3 of full scale.
  LineOut line(48'000);
  std::int16_t lo = 0, hi = 0;
  for (int i = 0; i < 96'000; ++i) {
    const auto s = line(0.87 + 0.87 * std::sin(2 * std::numbers::pi * 440 * i / 48'000));
    // The first second is left out because the offset is still fading from the output then.
    if (i >= 48'000) lo = std::min(lo, s), hi = std::max(hi, s);
  }
  EXPECT_NEAR(hi, 0.87 / 3.3 * 32767, 100);
  EXPECT_NEAR(lo, -0.87 / 3.3 * 32767, 100);
}

// sox reads the file and finds the tone: 440.14 Hz on the left, 1002.67 Hz on the right.
TEST(WavFile, SoxMeasuresTheTone) {
  if (std::system("sox --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox not installed";
  const auto path = fs::temp_directory_path() / ("sinuvo-observe-sox-" + std::to_string(::getpid()) + ".wav");
  {
    WavWriter wav(path.string(), 48'000);
    // Each channel has its own LineOut, because the DC removal carries state from one sample to
    // the next.
    LineOut left(48'000), right(48'000);
    for (int i = 0; i < 48'000; ++i) {
      const double t = i / 48'000.0;
      wav.frame(left(0.87 + 0.87 * std::sin(2 * std::numbers::pi * 187'500 / 426 * t)),
                right(0.87 + 0.87 * std::sin(2 * std::numbers::pi * 187'500 / 187 * t)));
    }
    wav.finish();
  }
  for (auto [channel, expected] : {std::pair{1, 440.14}, std::pair{2, 1002.67}}) {
    // Skips the first half second, where the offset still fades, and keeps one channel. sox prints
    // its statistics to stderr, hence the redirect before sed picks out the number.
    const std::string cmd = "sox " + path.string() + " -n trim 0.5 remix " + std::to_string(channel) +
                            " stat 2>&1 | sed -n 's/^Rough *frequency: *//p'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    double rough = 0;
    ASSERT_EQ(std::fscanf(p, "%lf", &rough), 1);
    ::pclose(p);
    // sox gives only a rough estimate, so 1 % is allowed, about 4.4 Hz on the left channel.
    EXPECT_NEAR(rough, expected, expected * 0.01) << channel;
  }
  fs::remove(path);
}

}  // namespace
}  // namespace sim::observe
