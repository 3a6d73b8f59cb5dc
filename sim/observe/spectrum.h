#pragma once
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace sim::observe {

// In-place radix-2 FFT; the size must be a power of two.
void fft(std::span<std::complex<double>> data);

// Peak-hold amplitude spectrum of a stream: Hann-windowed frames with half overlap,
// the mean of each frame removed, each bin the largest peak amplitude (volts) any frame
// showed. A sweep or a run of tones shows every frequency it visited.
class PeakSpectrum {
 public:
  PeakSpectrum(double rate_hz, std::size_t frame);
  void push(double volts);
  // Bin k is at k * rate / frame hertz, k = 0 .. frame / 2.
  const std::vector<double>& peaks() const { return peaks_; }
  double bin_hz() const { return rate_ / static_cast<double>(frame_); }
  std::size_t frames() const { return frames_; }

 private:
  void analyse();
  double rate_;
  std::size_t frame_;
  std::vector<double> window_;
  std::vector<double> buffer_;
  std::vector<double> peaks_;
  std::size_t frames_ = 0;
};

}  // namespace sim::observe
