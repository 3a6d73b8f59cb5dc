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
  void on_periods(std::uint8_t pin, const PinPeriods& run) override { on_period_runs(pin, {&run, 1}); }
  void on_period_runs(std::uint8_t pin, std::span<const PinPeriods> runs) override;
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

  const std::vector<Segment>& segments(int channel) const {
    settle();
    return meters_[channel - 1]->segments();
  }

 private:
  // What the channels are told, in the order it came: the scope only notes it down, and
  // a thread of its own (an intake) averages it, feeds the meter and the audio path.
  struct Item {
    enum class Kind : std::uint8_t { Edge, Periods, Mark, Advance, Restart };
    Kind kind;
    bool flag;            // an edge's level; an advance that cuts (not marked there already)
    std::uint32_t ticks;  // a restart's
    Time time;            // every kind's but runs of periods
    std::size_t runs;     // runs of periods: how many of the batch's next runs are the channel's
  };
  // The runs are copied as they came, beside the other items: next to no work per run.
  struct Batch {
    std::vector<Item> items;
    std::vector<PinPeriods> runs;
    bool empty() const { return items.empty(); }
    void clear() { items.clear(), runs.clear(); }
  };
  // What a channel's audio path is told, in order: its averager's blocks and the hand-over
  // of the means at an advance.
  struct Call {
    enum class Kind : std::uint8_t { Block, HandOver };
    Kind kind;
    Block block;
  };
  // An audio path's means, for the thread that pairs them.
  struct Means {
    std::uint8_t channel = 0;
    std::vector<double> volts;
    bool empty() const { return volts.empty(); }
    void clear() { volts.clear(); }
  };
  void hand_over_means(int c) {
    means_[c].channel = static_cast<std::uint8_t>(c);
    pairing_->hand_over(means_[c]);
  }
  // A batch's blocks for the meter, and the restarts among them (each before the block
  // at `at`).
  struct Metered {
    struct Restart {
      std::size_t at;
      Time time;
      std::uint32_t ticks;
    };
    std::vector<Block> blocks;
    std::vector<Restart> restarts;
    bool empty() const { return blocks.empty() && restarts.empty(); }
    void clear() { blocks.clear(), restarts.clear(); }
  };
  // Each channel has an intake of its own, and its meter a thread of its own behind it:
  // the averager, the meter's intake and the blocks for the audio path depend on that
  // channel alone, and the averager and the meter each keep up with the simulation where
  // the two on one thread would not (a tone of single carrier periods).
  struct Lane {
    Batch batch;              // not yet handed over
    std::vector<Call> calls;  // the intake's, not yet handed to the audio path
    std::size_t told = 0;     // of the averager's blocks, in calls already
    Metered metered;          // the intake's, not yet handed to the meter
    std::unique_ptr<BatchWorker<Metered>> metering;
    std::unique_ptr<BatchWorker<Batch>> intake;  // last: goes first
  };
  void note(Item::Kind kind, int c, Time t, bool flag = false, std::uint32_t ticks = 0) {
    lanes_[c].batch.items.push_back(Item{kind, flag, ticks, t, 0});
  }
  void hand_over_full(Lane& lane) {
    if (lane.batch.items.size() < kItems && lane.batch.runs.size() < kRuns) return;
    if (taken_)
      lane.batch.clear();  // told after the end
    else
      lane.intake->hand_over(lane.batch);
  }
  // Waits until the intakes and the meters have taken every item noted.
  void settle() const;
  // On channel `c`'s intake thread.
  void take(int c, const Batch& batch);
  void on_samples(int channel, const SampleRun& run);
  bool watching() const { return averagers_[0] != nullptr; }
  // The blocks channel `c`'s averager made since, to its audio path: in order with the
  // hand-overs at the advances.
  void tell_audio(int c) {
    if (!heard_[c]) return;
    const auto& blocks = averagers_[c]->blocks();
    for (std::size_t i = lanes_[c].told; i < blocks.size(); ++i)
      lanes_[c].calls.push_back(Call{Call::Kind::Block, blocks[i]});
    lanes_[c].told = blocks.size();
  }
  // Every block channel `c`'s averager made, to the meter as well (at the end of a
  // batch: the meter needs them only in order with the restarts).
  void pass_on(int c) {
    tell_audio(c);
    Lane& lane = lanes_[c];
    auto& blocks = averagers_[c]->blocks();
    if (lane.metering) {
      std::swap(lane.metered.blocks, blocks);  // both keep their storage
      lane.metering->hand_over(lane.metered);
      if (blocks.capacity() < kRuns) blocks.reserve(2 * kRuns);  // storage new to the meter: a batch's
    }
    blocks.clear();
    lane.told = 0;
  }
  // On channel `c`'s meter's thread.
  void meter(int c, const Metered& metered);
  void advance_channel(int c, Time t) {
    averagers_[c]->advance(t);
    tell_audio(c);
    if (heard_[c]) lanes_[c].calls.push_back(Call{Call::Kind::HandOver, {}});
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
  // The averaged signal of each output (on its intake's thread), for the meters and the audio path.
  std::array<std::unique_ptr<PeriodAverager>, 2> averagers_;
  std::array<std::unique_ptr<SegmentMeter>, 2> meters_;
  // The audio path: channels of their own with the audio-rate means of the averaged
  // signal's blocks, each on a thread of its own, and a thread that pairs their means
  // into the WAV's, the player's and the plot's frames (the members from `line_` to
  // `pairs_`); a pair is the same whichever channel's means come first.
  std::array<std::unique_ptr<AnalogChannel>, 2> heard_;
  std::array<Means, 2> means_;  // each audio path's, not yet handed over
  std::array<LineOut, 2> line_;  // for live audio (the WAV has its own)
  std::array<std::vector<double>, 2> pending_;  // audio-rate samples waiting for their pair
  std::array<std::size_t, 2> pending_taken_{};  // from the front of those, paired already
  std::vector<double> pairs_;                   // the pairs of one run, for the WAV and the plot
  std::string audio_problem_;
  std::array<std::deque<Time>, 2> marks_;  // the intakes': per channel, not yet reached by its items
  Time last_ = 0;
  bool finished_ = false;
  bool taken_ = false;  // every item the intakes had, taken at the end of the run
  std::unique_ptr<BatchWorker<Means>> pairing_;
  std::array<std::unique_ptr<BatchWorker<std::vector<Call>>>, 2> audio_paths_;  // go after the intakes, before the pairing
  static constexpr std::size_t kItems = 4096, kRuns = 4096;  // handed to an intake at once at most
  mutable std::array<Lane, 2> lanes_;  // last: their intakes go first
};

}  // namespace sim::observe
