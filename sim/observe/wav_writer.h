#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "batch_worker.h"
#include "files/output_file.h"

namespace sim::observe {

// What a line output behind a coupling capacitor carries: the filter voltage with its
// DC removed by a first-order high-pass (5 Hz), as 16-bit samples where full scale is
// 3.3 V, so the waveform keeps its true size in volts.
class LineOut {
 public:
  explicit LineOut(std::uint32_t rate_hz, double corner_hz = 5.0);
  std::int16_t operator()(double volts) {
    if (!primed_) {
      last_in_ = volts;
      primed_ = true;
    }
    last_out_ = a_ * (last_out_ + volts - last_in_);
    last_in_ = volts;
    const double x = last_out_ / kFullScaleVolts * 32767.0;
    // std::round (halves away from zero) without its call: whole part and the exact rest.
    double scaled;
    if (std::abs(x) < 0x1p52) {
      scaled = static_cast<double>(static_cast<std::int64_t>(x));
      const double rest = x - scaled;
      scaled += rest >= 0.5 ? 1.0 : rest <= -0.5 ? -1.0 : 0.0;
    } else {
      scaled = std::round(x);
    }
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
  }

  static constexpr double kFullScaleVolts = 3.3;

 private:
  double a_;
  double last_in_ = 0, last_out_ = 0;
  bool primed_ = false;
};

// 16-bit PCM stereo WAV, streamed beside the name: finish() patches the sizes in the
// header and puts the file in place.
class WavWriter {
 public:
  // Throws std::runtime_error naming the file and the reason when it cannot be created.
  WavWriter(const std::string& path, std::uint32_t rate_hz);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  void frame(std::int16_t left, std::int16_t right) {
    if (!file_ || (frames_ + 1) * 4 > kMaxDataBytes) return;
    if (used_ + 4 > sizeof buffer_) flush();
    put16(buffer_ + used_, static_cast<std::uint16_t>(left));
    put16(buffer_ + used_ + 2, static_cast<std::uint16_t>(right));
    used_ += 4;
    ++frames_;
  }
  // Frames from the outputs' filter voltages, pairs (left, right) one after another,
  // each channel through its LineOut and written by a thread of the writer's own, in
  // their order, so the run goes on meanwhile. Not mixed with frame() on one writer.
  void volts(std::span<const double> pairs);
  // Throws std::runtime_error when the file could not be written completely.
  void finish();
  // The same on a thread of its own, so the caller completes other files meanwhile;
  // finish() then waits for it and reports. No frame may come after it.
  void begin_finish();
  std::uint64_t frames() const { return frames_; }

 private:
  void complete();
  void header(std::uint32_t data_bytes);
  void flush();
  static void put16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
  }
  static constexpr std::uint32_t kHeaderBytes = 44;
  // The RIFF sizes are 32-bit: stop counting frames before they would overflow.
  static constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - kHeaderBytes;

  std::unique_ptr<files::OutputFile> output_;
  std::uint32_t rate_;
  std::FILE* file_ = nullptr;  // output_'s stream while open
  std::uint64_t frames_ = 0;
  // Frames gather here, a stdio call per frame cost more than making it; 4 KB is about
  // what the stream buffers anyway, so a reader of a pipe waits no longer.
  unsigned char buffer_[4096];
  std::size_t used_ = 0;

  std::array<LineOut, 2> line_;
  std::vector<double> batch_;  // pairs not yet handed to the worker
  std::unique_ptr<BatchWorker<std::vector<double>>> worker_;  // started by the first volts(); goes first
  // begin_finish's step on a thread of its own: alone with the members above until waited for.
  std::future<void> finishing_;
};

}  // namespace sim::observe
