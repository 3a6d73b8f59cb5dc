#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "files/output_file.h"

namespace sim::observe {

// 16-bit PCM stereo WAV, streamed beside the name: finish() patches the sizes in the
// header and puts the file in place.
class WavWriter {
 public:
  // Throws std::runtime_error naming the file and the reason when it cannot be created.
  WavWriter(const std::string& path, std::uint32_t rate_hz);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  void frame(std::int16_t left, std::int16_t right);
  // Throws std::runtime_error when the file could not be written completely.
  void finish();
  std::uint64_t frames() const { return frames_; }

 private:
  void header(std::uint32_t data_bytes);
  void flush();

  std::unique_ptr<files::OutputFile> output_;
  std::uint32_t rate_;
  std::FILE* file_ = nullptr;  // output_'s stream while open
  std::uint64_t frames_ = 0;
  // Frames gather here, a stdio call per frame cost more than making it; 4 KB is about
  // what the stream buffers anyway, so a reader of a pipe waits no longer.
  unsigned char buffer_[4096];
  std::size_t used_ = 0;
};

// What a line output behind a coupling capacitor carries: the filter voltage with its
// DC removed by a first-order high-pass (5 Hz), as 16-bit samples where full scale is
// 3.3 V, so the waveform keeps its true size in volts.
class LineOut {
 public:
  explicit LineOut(std::uint32_t rate_hz, double corner_hz = 5.0);
  std::int16_t operator()(double volts);

  static constexpr double kFullScaleVolts = 3.3;

 private:
  double a_;
  double last_in_ = 0, last_out_ = 0;
  bool primed_ = false;
};

}  // namespace sim::observe
