#pragma once
#include <array>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "analog.h"
#include "audio_out.h"
#include "base/pins.h"
#include "files/output_file.h"
#include "measure.h"
#include "plot.h"
#include "scope_options.h"
#include "vcd_writer.h"
#include "wav_writer.h"

namespace sim::observe {

// Everything that watches the output pins during one run, fed from the board's pin
// edges and sample-timer restarts; knows nothing of the board itself.
class Scope : public PinObserver {
 public:
  // Opens the files; throws std::runtime_error with a one-line message naming the file.
  explicit Scope(const ScopeOptions& options);
  ~Scope() override;
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  void on_edge(const PinEdge& edge) override { on_edges({&edge, 1}); }
  void on_edges(std::span<const PinEdge> edges) override;
  // Nothing here needs the carrier's edges one by one, only its periods: the VCD
  // spells them out on its own thread.
  bool takes_periods() const override;
  void on_periods(std::uint8_t pin, const PinPeriods& run) override;
  // channel 1 or 2; may arrive ahead of the edges up to `time`.
  void on_restart(int channel, Time time, std::uint32_t ticks);
  // Every edge before `now` has been delivered, of every pin.
  void advance(Time now);
  // A look at the run at `now` without its edges yet: the averaged signal is cut there
  // as advance(now) would cut it (a long quiet stretch ends at each look), so how often
  // the edges are fetched changes nothing. Times never decrease.
  void mark(Time now);
  // The run ended at `end`: completes the files. Throws std::runtime_error.
  void finish(Time end);

  // {"ch1": {"segments": [...]}, "ch2": {...}}, segments as measured so far.
  nlohmann::json report() const;
  // The current measurement of each channel in one short line.
  std::string status() const;
  // One line about live audio that could not start (no player, no device); else empty.
  const std::string& audio_problem() const { return audio_problem_; }

  const std::vector<Segment>& segments(int channel) const { return meters_[channel - 1]->segments(); }

 private:
  void on_samples(int channel, const SampleRun& run);
  // The marks of channel `c` up to `t`, before its items at `t`.
  void catch_up(int c, Time t) {
    auto& marks = marks_[static_cast<std::size_t>(c)];
    while (!marks.empty() && marks.front() <= t) {
      channels_[static_cast<std::size_t>(c)]->advance(marks.front());
      marks.pop_front();
    }
  }

  ScopeOptions options_;
  AnalogOptions analog_options_;
  std::unique_ptr<VcdWriter> vcd_;
  std::unique_ptr<WavWriter> wav_;
  std::unique_ptr<AudioOut> audio_;
  std::unique_ptr<PlotRecorder> plot_;
  std::unique_ptr<files::OutputFile> plot_file_;
  std::array<std::unique_ptr<AnalogChannel>, 2> channels_;
  std::array<std::unique_ptr<SegmentMeter>, 2> meters_;
  std::array<LineOut, 2> line_;  // for live audio (the WAV has its own)
  std::array<std::vector<double>, 2> pending_;  // audio-rate samples waiting for their pair
  std::vector<double> pairs_;                   // the pairs of one run, for the WAV and the plot
  std::string audio_problem_;
  std::array<std::deque<Time>, 2> marks_;  // per channel, not yet reached by its items
  Time last_ = 0;
  bool finished_ = false;
};

}  // namespace sim::observe
