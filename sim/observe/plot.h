#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "batch_worker.h"
#include "files/output_file.h"
#include "spectrum.h"

namespace sim::observe {

// Writes v as printf's "%.1f" does, exactly (the binary value times ten rounded to the
// nearest whole number, ties to even), at a tenth of std::to_chars' cost; returns the
// end. Values from 2^50 on, infinities and NaN take std::to_chars. Room: 400 chars.
char* one_decimal(char* out, double v);

// Gathers what the plot shows while the run goes on, in bounded memory: the envelope of
// both outputs over the whole run, the measured frequency of each segment, the last
// 20 ms in which a carrier ran, and the peak-hold spectrum of each output.
class PlotRecorder {
 public:
  explicit PlotRecorder(std::uint32_t rate_hz);
  ~PlotRecorder();
  PlotRecorder(const PlotRecorder&) = delete;
  PlotRecorder& operator=(const PlotRecorder&) = delete;
  void frame(double left, double right);
  // The same for frames as pairs (left, right) one after another, taken in their order
  // by a thread of the recorder's own while the run goes on; what reads the plot waits
  // for them. Not mixed with frame() on one recorder.
  void frames(std::span<const double> pairs);
  // A measured segment of output `channel` (1 or 2), times in seconds.
  void segment(int channel, double start, double end, double frequency_hz);

  // SVG for a name ending in .svg, PNG (through rsvg-convert) for .png, put in place
  // whole. Throws std::runtime_error with a one-line message naming the file on failure.
  void write(const std::string& path) const;
  // The same into an output file opened for `path` (not yet completed).
  void write(files::OutputFile& file, const std::string& path) const;
  std::string svg() const;
  // Whether `path` names a format write() can produce.
  static bool supported(const std::string& path);

 private:
  struct Bin {
    float lo[2], hi[2];
  };
  void take_frames(const double* pairs, std::size_t count);
  void merge_bins();
  void wait_idle() const;  // every frame given to frames() taken

  std::uint32_t rate_;
  std::uint64_t frames_ = 0;
  std::uint64_t bin_frames_ = 1;  // frames per envelope bin, doubled as the run grows
  std::vector<Bin> bins_;
  Bin partial_{};
  std::uint64_t partial_count_ = 0;
  // The detail window: a ring of the last `detail_length_` frames with a carrier on.
  std::size_t detail_length_;
  std::vector<std::array<float, 2>> detail_;
  std::size_t detail_count_ = 0, detail_next_ = 0;
  std::uint64_t detail_end_ = 0;  // frame index just after the detail window
  std::array<PeakSpectrum, 2> spectra_;
  struct Span {
    double start, end, hz;
  };
  std::array<std::vector<Span>, 2> segments_;
  // An output whose filter voltage stays below 1 mV for 5 ms is off; the table's
  // lowest entries last under 3 ms even at the slowest tone.
  std::uint64_t quiet_limit_;
  std::array<std::uint64_t, 2> quiet_{};
  std::array<bool, 2> on_{};
  // The frames the spectra have yet to take, each with whether its output was on: a
  // ring of quiet_limit_ + 1. A frame counts as steady when no switch came while it
  // waited, i.e. after the last switch.
  struct Delayed {
    float volts;
    bool on;
  };
  std::array<std::vector<Delayed>, 2> delayed_;
  std::size_t delayed_count_ = 0, delayed_next_ = 0;
  std::array<std::uint64_t, 2> last_switch_{};  // frame index + 1 of each output's last switch

  mutable std::vector<double> batch_;  // pairs not yet handed to the worker
  std::unique_ptr<BatchWorker<std::vector<double>>> worker_;  // started by the first frames()
};

}  // namespace sim::observe
