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
#include "batch_worker.h"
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
  // What a channel is told, in order, for the channels the audio path keeps on its
  // thread: an edge, a run of periods or an advance to `time`; or, where the meter's
  // channels average already, their blocks and the hand-over of the means at an advance.
  struct Call {
    enum class Kind : std::uint8_t { Edge, Periods, Advance, Block, HandOver };
    Kind kind;
    std::uint8_t channel;
    bool level;
    union {
      Time time;
      PinPeriods run;
      Block block;
    };
  };
  void call(Call::Kind kind, int c, auto&& set) {
    Call& k = calls_.emplace_back();
    k.kind = kind, k.channel = static_cast<std::uint8_t>(c);
    set(k);
  }
  bool watching() const { return channels_[0] || heard_[0]; }
  // Whether the audio path is told the calls of the averager (not its blocks).
  bool heard_averages(int c) const { return heard_[c] && !channels_[c]; }
  void advance_channel(int c, Time t) {
    if (channels_[c]) channels_[c]->advance(t);
    if (heard_[c]) call(channels_[c] ? Call::Kind::HandOver : Call::Kind::Advance, c, [t](Call& k) { k.time = t; });
  }
  // The marks of channel `c` up to `t`, before its items at `t`.
  void catch_up(int c, Time t) {
    auto& marks = marks_[static_cast<std::size_t>(c)];
    while (!marks.empty() && marks.front() <= t) {
      advance_channel(c, marks.front());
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
  std::array<std::unique_ptr<AnalogChannel>, 2> channels_;  // for the meters
  std::array<std::unique_ptr<SegmentMeter>, 2> meters_;
  // The audio path: channels of their own with the audio-rate means, told the same calls
  // on a thread of their own, which pairs the means into the WAV's, the player's and the
  // plot's frames (the members up to `pairs_` are that thread's).
  std::array<std::unique_ptr<AnalogChannel>, 2> heard_;
  std::vector<Call> calls_;  // not yet handed to the audio path
  std::array<LineOut, 2> line_;  // for live audio (the WAV has its own)
  std::array<std::vector<double>, 2> pending_;  // audio-rate samples waiting for their pair
  std::vector<double> pairs_;                   // the pairs of one run, for the WAV and the plot
  std::string audio_problem_;
  std::array<std::deque<Time>, 2> marks_;  // per channel, not yet reached by its items
  Time last_ = 0;
  bool finished_ = false;
  std::unique_ptr<BatchWorker<std::vector<Call>>> audio_path_;  // last: goes first
};

}  // namespace sim::observe
