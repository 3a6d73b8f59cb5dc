/*
 * Checks spectrum, plot, audio output and the whole Scope by feeding them computed signals and
 * comparing with a second way of getting the answer: the plain Fourier sum, std::to_chars, or the
 * bytes of the files written. Where output goes to a file or a child process, the test feeds
 * everything, ends the stream with close(), finish() or write(), and only then reads back. The
 * last tests join the parts: synthetic PWM edges go into a Scope, and its report, status line and
 * three files must agree.
 */
#include "observe/scope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>

#include "observe/audio_out.h"
#include "observe/plot.h"
#include "observe/spectrum.h"
#include "synthetic.h"

namespace sim::observe {
namespace {

namespace fs = std::filesystem;

// The process id in the name keeps test processes that run at the same time from overwriting each
// other's files.
fs::path temp_file(const std::string& name) {
  return fs::temp_directory_path() / ("sinuvo-scope-" + std::to_string(::getpid()) + "-" + name);
}

// A file that cannot be opened reads as an empty string, so a missing output shows up in the
// caller's size or content check.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Spectrum, FftMatchesTheDefiningSumAtEverySize) {
  // Sizes from one point to many stages, run one after another (the twiddles are kept
  // between calls of one size and must be made again for the next).
  for (const std::size_t n : {1u, 2u, 4u, 8u, 64u, 1024u, 8u}) {
    std::vector<std::complex<double>> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = {std::sin(0.7 * i + 0.3) + 0.1 * i, std::cos(1.3 * i)};
    auto got = x;
    fft(got);
    // The reference sum reduces i * k modulo n as integers before forming the angle. The phase is
    // the same, but the angle stays below one turn, so its rounding error does not grow with n.
    // The tolerance grows with n instead, as the sums do.
    for (std::size_t k = 0; k < n; ++k) {
      std::complex<double> want = 0;
      for (std::size_t i = 0; i < n; ++i)
        want += x[i] * std::polar(1.0, -2 * std::numbers::pi * static_cast<double>(i * k % n) / static_cast<double>(n));
      EXPECT_NEAR(std::abs(got[k] - want), 0, 1e-9 * static_cast<double>(n)) << "n " << n << " bin " << k;
    }
  }
}

TEST(Spectrum, PeakHoldIsTheFftOfEachWindowedFrameBitForBit) {
  // The peak hold takes its own path for real input; each bin must be the very double
  // fft() gives. Sizes from one point up, frames with exact zeros, steps and a tone.
  for (const std::size_t n : {1u, 2u, 4u, 8u, 16u, 512u}) {
    PeakSpectrum spectrum(48'000, n);
    std::vector<double> signal(4 * n);
    // Every seventh sample is exactly zero, and so is every third through the factor i % 3. The
    // 1.5 offset on the first n samples makes a step at i = n, which the half-overlapping frames
    // straddle.
    for (std::size_t i = 0; i < signal.size(); ++i)
      signal[i] = i % 7 == 0 ? 0.0 : (i < n ? 1.5 : 0.0) + std::sin(0.37 * static_cast<double>(i)) * (i % 3);
    std::vector<double> want(n / 2 + 1, 0.0);
    std::vector<double> frame;
    for (double v : signal) {
      spectrum.push(v);
      frame.push_back(v);
      if (frame.size() < n) continue;
      double mean = 0;
      for (double f : frame) mean += f;
      mean /= static_cast<double>(n);
      std::vector<std::complex<double>> a(n);
      // The comparison below is for equal doubles, not near ones, so the order of operations here
      // matters: subtract the mean, then multiply by the Hann weight. Regrouping the terms could
      // change the last bit and fail the test.
      for (std::size_t i = 0; i < n; ++i)
        a[i] = (frame[i] - mean) * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n)));
      fft(a);
      // A sine of amplitude A in the middle of a bin gives A * n / 4 after the Hann window, so 4 /
      // n brings it back to volts. For n = 8 and 0.5 V the bin holds 1, and 1 * 4 / 8 is 0.5.
      for (std::size_t k = 0; k < want.size(); ++k) want[k] = std::max(want[k], std::abs(a[k]) * (4.0 / static_cast<double>(n)));
      // Frames overlap by half. For n = 1 half is zero, so at least one sample must go, or the
      // frame would keep its first sample for good.
      frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(n / 2, 1)));
    }
    ASSERT_EQ(spectrum.peaks().size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(spectrum.peaks()[k], want[k]) << "n " << n << " bin " << k;
  }
}

TEST(Spectrum, PeakHoldFindsEachToneAtItsAmplitude) {
  // 0.5 V at 1 kHz for a second, then 0.2 V at 5 kHz: both stay in the peak hold.
  PeakSpectrum spectrum(48'000, 4096);
  for (int i = 0; i < 96'000; ++i) {
    const double t = i / 48'000.0;
    spectrum.push(1.0 + (i < 48'000 ? 0.5 * std::sin(2 * std::numbers::pi * 1000 * t)
                                     : 0.2 * std::sin(2 * std::numbers::pi * 5000 * t)));
  }
  const auto& p = spectrum.peaks();
  // Takes the largest of three bins, since a tone seldom falls on a bin's centre: with 48000 /
  // 4096 = 11.72 Hz bins, 1 kHz lies at 85.33. The frequency must be well above zero, because k -
  // 1 is unsigned and wraps at bin 0.
  auto peak_near = [&](double f) {
    const auto k = static_cast<std::size_t>(std::lround(f / spectrum.bin_hz()));
    return std::max({p[k - 1], p[k], p[k + 1]});
  };
  EXPECT_NEAR(peak_near(1000), 0.5, 0.5 * 0.16);  // a Hann window loses at most 1.4 dB between bins
  EXPECT_NEAR(peak_near(5000), 0.2, 0.2 * 0.16);
  EXPECT_LT(peak_near(3000), 0.01);
  EXPECT_LT(p[0], 0.01);  // the DC of each frame is removed
}

TEST(Plot, NumbersAreWrittenAsPrintfRoundsThem) {
  // Ties (exact halves of a tenth) go to even, the signs of zero and of values that
  // round to it stay, and values out of the integer path's range still come out right.
  std::vector<double> values = {0.0, -0.0, 0.05, -0.05, 0.25, 0.35, 0.45, 2.5, 1.25, -1.75, 999.95, 1e-300,
                                -1e-300, 5e-324, 1125899906842623.5, 0x1p50, 0x1p50 + 0.5, 1e300, -1e300,
                                std::numeric_limits<double>::infinity(), 1000.0 / 3};
  // A fixed seed with a wrapping 64-bit multiply and add gives the same values on each run, so a
  // failure can be repeated.
  std::uint64_t bits = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20'000; ++i) {
    bits = bits * 6364136223846793005ull + 1442695040888963407ull;
    values.push_back(static_cast<double>(static_cast<std::int64_t>(bits >> 20) % 40'000'000) / 20'000);  // many ties
    // Raw bit patterns reach huge, subnormal, infinite and NaN values that the scaled integers
    // above, all from 0 to below 2000, never give.
    values.push_back(std::bit_cast<double>(bits));
  }
  for (const double v : values) {
    // The largest double has 309 digits before the point; with sign, point and one decimal that is
    // 312 characters, so 400 hold any value. Neither text is taken as null-terminated, hence the
    // lengths.
    char got[400], want[400];
    const auto got_length = static_cast<std::size_t>(one_decimal(got, v) - got);
    const auto want_length =
        static_cast<std::size_t>(std::to_chars(want, want + sizeof want, v, std::chars_format::fixed, 1).ptr - want);
    EXPECT_EQ(std::string(got, got_length), std::string(want, want_length)) << std::hexfloat << v;
  }
}

TEST(Plot, SvgHasLabelledAxesAndBothTraces) {
  PlotRecorder plot(48'000);
  for (int i = 0; i < 48'000 * 3; ++i) {
    const double t = i / 48'000.0;
    plot.frame(0.87 + 0.87 * std::sin(2 * std::numbers::pi * 150 * t), i > 48'000 ? 0.87 : 0.0);
  }
  plot.segment(1, 0.0, 1.0, 150);
  plot.segment(1, 1.0, 2.0, 160.12);
  plot.segment(2, 1.0, 3.0, 440.14);
  const std::string svg = plot.svg();
  for (const char* text : {"time (s)", "voltage (V)", "frequency (Hz)", "PA6 (channel 1)", "PA7 (channel 2)",
                           "Measured frequency of each segment", "<polyline", "</svg>"})
    EXPECT_NE(svg.find(text), std::string::npos) << text;
}

// Both outcomes pass: a real PNG where the converter works, or an error naming the package to
// install. A .gif path must throw either way, as its extension is not a supported format.
TEST(Plot, PngComesThroughRsvgConvertOrAClearError) {
  PlotRecorder plot(48'000);
  for (int i = 0; i < 4800; ++i) plot.frame(0.5, 0.5);
  const auto path = temp_file("plot.png");
  try {
    plot.write(path.string());
    // The PNG signature starts with a non-text byte, so the letters begin at index 1.
    EXPECT_EQ(slurp(path).substr(1, 3), "PNG");
    fs::remove(path);
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("librsvg2-bin"), std::string::npos) << e.what();
  }
  EXPECT_THROW(plot.write(temp_file("plot.gif").string()), std::runtime_error);
}

// The player here is a shell that copies its standard input to a file. The file is complete only
// once that child has ended, so the test relies on close() waiting for it.
TEST(Audio, FramesReachThePlayersInput) {
  const auto path = temp_file("audio.raw");
  {
    AudioOut audio({"sh", "-c", "cat > '" + path.string() + "'"}, 48'000);
    ASSERT_TRUE(audio.ok()) << audio.error();
    for (int i = 0; i < 3000; ++i) audio.frame(static_cast<std::int16_t>(i), -1);
    audio.close();
  }
  const std::string raw = slurp(path);
  // 3000 frames of two 16-bit samples make 12,000 bytes. Frame 258 is checked because its two
  // bytes differ: 0x0102 is stored as 2, then 1, which would show a swapped byte order.
  ASSERT_EQ(raw.size(), 12'000u);
  EXPECT_EQ(static_cast<unsigned char>(raw[4 * 258]), 258 & 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(raw[4 * 258 + 1]), 258 >> 8);
  EXPECT_EQ(static_cast<unsigned char>(raw[4 * 258 + 3]), 0xFF);
  fs::remove(path);
}

// The child exits without reading. One second of audio is 192,000 bytes, more than a default Linux
// pipe holds, so the writer must meet the closed pipe rather than leave all the data in its
// buffer.
TEST(Audio, APlayerThatQuitsIsReportedNotFatal) {
  AudioOut audio({"true"}, 48'000);
  for (int i = 0; i < 48'000; ++i) audio.frame(0, 0);
  audio.close();
  EXPECT_EQ(audio.error(), "--audio: the player stopped");
}

TEST(Scope, RunOfTwoTonesGivesFilesReportAndStatus) {
  const auto vcd = temp_file("scope.vcd"), wav = temp_file("scope.wav"), svg = temp_file("scope.svg");
  ScopeOptions options{.vcd = vcd.string(), .wav = wav.string(), .plot = svg.string()};
  Scope scope(options);
  // Channel 1 at 1250 ticks for 0.6 s; channel 2 beeps at 426 ticks for 75 ms.
  scope.on_restart(1, milliseconds(1), 1250);
  scope.on_restart(2, milliseconds(100), 426);
  auto edges = testing::tone({{milliseconds(1), 1250}}, milliseconds(1), milliseconds(601), 6);
  const auto beep = testing::tone({{milliseconds(100), 426}}, milliseconds(100), milliseconds(175), 7);
  edges.insert(edges.end(), beep.begin(), beep.end());
  // The two channels were appended one after the other and must be merged by time. Their carriers
  // share a 10 us grid, so rises coincide during the beep; the stable sort keeps channel 1 first
  // there.
  std::stable_sort(edges.begin(), edges.end(), [](const PinEdge& a, const PinEdge& b) { return a.time < b.time; });
  for (const auto& e : edges) scope.on_edge(e);
  // Read before finish(), while channel 1 still counts as playing; after finish() the same call
  // must report both channels off.
  EXPECT_NE(scope.status().find("ch1 150.000 Hz"), std::string::npos) << scope.status();
  scope.finish(milliseconds(700));

  const auto report = scope.report();
  ASSERT_EQ(report["ch1"]["segments"].size(), 1u);
  ASSERT_EQ(report["ch2"]["segments"].size(), 1u);
  const auto& s1 = report["ch1"]["segments"][0];
  EXPECT_EQ(s1["ticks"], 1250);
  EXPECT_NEAR(s1["frequency_hz"].get<double>(), 150, 150e-5);
  EXPECT_NEAR(s1["start"].get<double>(), 0.001, 1e-9);
  const auto& s2 = report["ch2"]["segments"][0];
  EXPECT_NEAR(s2["end"].get<double>() - s2["start"].get<double>(), 0.075, 1e-9);
  EXPECT_NEAR(s2["frequency_hz"].get<double>(), 440.14, 0.005);
  EXPECT_EQ(scope.status(), "ch1 off | ch2 off");

  // 0.7 s at 48 kHz, both channels.
  EXPECT_EQ(slurp(wav).size(), 44u + 4 * 33'600);
  EXPECT_NE(slurp(svg).find("</svg>"), std::string::npos);
  // The file must run to the time given to finish(), 0.7 s in picoseconds, although the last edge
  // comes before 0.601 s.
  EXPECT_NE(slurp(vcd).find("#700000000000"), std::string::npos);
  for (const auto& p : {vcd, wav, svg}) fs::remove(p);
}

// All three must fail in the constructor, before any edge is fed. That includes the plot, whose
// extension and directory are thus checked up front.
TEST(Scope, UncreatableFileIsAOneLineError) {
  EXPECT_THROW(Scope(ScopeOptions{.wav = "/nonexistent-dir/a.wav"}), std::runtime_error);
  EXPECT_THROW(Scope(ScopeOptions{.plot = "plot.jpg"}), std::runtime_error);
  EXPECT_THROW(Scope(ScopeOptions{.plot = "/nonexistent-dir/plot.svg"}), std::runtime_error);
}

}  // namespace
}  // namespace sim::observe
