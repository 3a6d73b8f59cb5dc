#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "batch_worker.h"

namespace sim::observe {

// In-place radix-2 FFT; the size must be a power of two.
void fft(std::span<std::complex<double>> data);

// Peak-hold amplitude spectrum of a stream: Hann-windowed frames with half overlap,
// the mean of each frame removed, each bin the largest peak amplitude (volts) a frame
// showed. A sweep or a run of tones shows every frequency it visited. Only frames in
// which the output ran throughout count; the others (a switch on or off is a step with
// energy at every frequency) are shown only when there is nothing else, e.g. a beep
// shorter than a frame.
//
// Each full frame is analysed on a thread of the spectrum's own while the samples go
// on: the peaks are maxima, which do not depend on the order the frames finish in, and
// whatever reads them waits for every frame handed over.
class PeakSpectrum {
 public:
  PeakSpectrum(double rate_hz, std::size_t frame);
  ~PeakSpectrum();
  PeakSpectrum(const PeakSpectrum&) = delete;
  PeakSpectrum& operator=(const PeakSpectrum&) = delete;

  // `steady`: the output ran, and was not switched, at this sample.
  void push(double volts, bool steady = true) {
    buffer_[filled_++] = volts;
    steady_run_ = steady ? steady_run_ + 1 : 0;
    if (filled_ == frame_) next_frame();
  }
  // Bin k is at k * rate / frame hertz, k = 0 .. frame / 2.
  const std::vector<double>& peaks() const;
  bool steady() const;
  double bin_hz() const { return rate_ / static_cast<double>(frame_); }
  std::size_t frames() const;

 private:
  // One frame's samples for the worker, and whether they were steady throughout. The
  // storage goes round: the frame filled is handed over whole, and the next is filled in
  // the storage of one analysed already.
  struct Job {
    std::unique_ptr<double[]> samples;  // a frame of them while `full`
    bool full = false;
    bool steady = false;
    bool empty() const { return !full; }
    void clear() { full = false; }
  };
  void next_frame();
  void prepare();
  void analyse(const double* frame, bool steady);
  void wait_idle() const;

  double rate_;
  std::size_t frame_;
  std::unique_ptr<double[]> buffer_;  // the frame being filled, `filled_` samples so far
  std::size_t filled_ = 0;
  std::size_t steady_run_ = 0;  // samples since the last one not steady
  Job job_;  // the next frame handed over, in storage an earlier one left
  std::unique_ptr<BatchWorker<Job>> worker_;  // started with the first frame
  // The worker's alone until wait_idle() (made by its first frame):
  std::vector<double> window_;
  std::vector<std::uint32_t> reversed_;  // the frame index at each place of the FFT's input
  std::vector<double> re_, im_;
  std::vector<double> peaks_, switched_;
  std::size_t frames_ = 0, steady_frames_ = 0;
};

}  // namespace sim::observe
