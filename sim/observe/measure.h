#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "analog.h"
#include "batch_worker.h"
#include "base/virtual_time.h"

namespace sim::observe {

// The filter output at the sample instants inside one block, in closed form: sample
// `first + i` (i < count) is v + c * q^i, q the filter's decay per sample.
struct SampleStretch {
  std::uint64_t first;
  std::uint64_t count;
  double v;
  double c;
};

// What was measured on one stretch of an output. Quantities that the stretch is too
// short for (less than a full cycle) stay empty.
struct Measurement {
  enum class Method : std::uint8_t { None, ZeroCrossings, SampleSteps };
  Method method = Method::None;
  std::optional<double> frequency_hz;
  std::optional<double> amplitude_v;  // peak amplitude of the fundamental
  std::optional<double> dc_v;
  std::optional<double> thd_percent;  // harmonics 2 to 10, those below half the sample rate
  double cycles = 0;                  // whole cycles the figures rest on
};
std::string_view method_name(Measurement::Method method);  // "none", "zero_crossings", "sample_steps"

// Fundamental, DC, amplitude and THD of a uniformly sampled signal: the period from a
// least-squares line through the rising crossings of the mean level (linearly
// interpolated between samples), then DC and harmonics by correlation over the whole
// cycles between the first and the last crossing. Needs two crossings (one cycle).
Measurement analyze_samples(std::span<const float> x, double rate_hz);
// The same for samples given block by block in closed form (consecutive stretches).
Measurement analyze_stretches(std::span<const SampleStretch> x, double decay_per_sample, double rate_hz);

// For stretches shorter than a cycle: a table-driven output changes its level once per
// table entry, so the times at which the period averages change (`changes`, quantised to
// the carrier period) give the entry rate by a least-squares fit, and the frequency is
// that rate over `entries_per_cycle`. Works while an entry lasts two carrier periods or more.
std::optional<double> frequency_from_steps(std::span<const Time> changes, Time carrier_period,
                                           unsigned entries_per_cycle);

// One interval in which a channel's carrier ran with no restart of its sample timer.
struct Segment {
  int channel;
  Time start;
  Time end;
  std::uint32_t ticks;
  Measurement measurement;
};

struct MeterOptions {
  std::uint32_t rate_hz = 400'000;            // rate the filter output is analysed at
  Time carrier_gap = milliseconds(20);        // this long without an edge: the carrier is off
  Time retune_window = microseconds(100);     // restarts this close together: one retune
  std::size_t max_samples = std::size_t{1} << 21;  // ~5 s at 400 kHz: longer ones use their start
  unsigned entries_per_cycle = 256;
};

// Cuts one channel's filtered output into segments and measures each when it ends. It
// takes the blocks of `analog` (which it does not sample) and runs periods of equal duty,
// as one block each, through a filter of its own: the filter output over such a run is one
// decay, so its samples are one closed-form stretch. All that runs on a thread of the
// meter's own, which takes the blocks and restarts in the order they came (so the
// segments are what they would be taken at once), and a segment that ended is measured
// on another while the run goes on (the figures depend on its samples alone); whatever
// reads the meter waits for what was handed over.
class SegmentMeter {
 public:
  SegmentMeter(int channel, AnalogChannel& analog, const AnalogOptions& analog_options,
               const MeterOptions& options = {});
  // A meter its owner feeds (block(), restart(), finish()) on whichever thread it likes,
  // one at a time: the meter takes each at once, with no thread of its own for that, and
  // whoever reads it sees to it that nobody feeds it meanwhile.
  explicit SegmentMeter(int channel, const AnalogOptions& analog_options, const MeterOptions& options = {});
  // A block of the channel's averaged signal, for a meter its owner feeds.
  void block(const Block& b) { take({Event::Kind::Block, b}); }
  // Blocks one after another, as block() of each.
  void blocks(std::span<const Block> blocks);
  ~SegmentMeter();
  SegmentMeter(const SegmentMeter&) = delete;
  SegmentMeter& operator=(const SegmentMeter&) = delete;

  // A software update of the channel's sample timer at `time`, with ARR + 1 = ticks.
  // May arrive before the edges up to `time` have been delivered.
  void restart(Time time, std::uint32_t ticks);
  // Ends the open segment at the end of the run (`end`: all edges before it delivered)
  // and waits for every segment's figures.
  void finish(Time end);
  // The same without the wait: finish() then has only to wait (several meters' last
  // segments are measured at once).
  void end_run(Time end);

  // The segments measured so far, told to the listener as they are taken from the
  // thread; waits for those that ended.
  const std::vector<Segment>& segments() const;
  // The carrier ran within the last `carrier_gap` of what was delivered.
  bool running() const {
    settle();
    return running_;
  }
  // The open segment measured on its last half second so far; empty when none is open.
  std::optional<Segment> current() const;
  void on_segment(std::function<void(const Segment&)> listener) { listener_ = std::move(listener); }

 private:
  struct Restart {
    Time time;
    std::uint32_t ticks;
  };
  // What a segment's figures are made from.
  struct Closed {
    Segment segment;  // its measurement still empty
    std::vector<SampleStretch> samples;
    std::vector<Time> changes;
  };
  struct Analyst;
  // What the meter is told, in order: a block, a restart (at block.start) or the end
  // (at block.start).
  struct Event {
    enum class Kind : std::uint8_t { Block, Restart, Finish } kind;
    Block block;
    std::uint32_t ticks = 0;
  };
  void post(const Event& e) {
    if (fed_) return take(e);
    inbox_.push_back(e);
    if (inbox_.size() >= kBatch) hand_over();
  }
  void hand_over() const;
  // Hands over what came and waits until the feeder has taken it all.
  void settle() const;
  void take(const Event& e);
  void merge(Block block);
  void append(const Block& block, bool fresh);
  void filter(const Block& block);
  void on_block(const Block& block);
  void on_stretch(const SampleStretch& stretch);
  void open(Time start);
  void close(Time end);
  Measurement measured(Time start, Time end, std::span<const SampleStretch> samples,
                       std::span<const Time> changes) const;
  void work();
  // With the analyst's lock held and its front segment not under way: measures that
  // one on the calling thread; holds the lock again on return.
  void measure_front(std::unique_lock<std::mutex>& lock) const;
  void stop_analyst();

  int channel_;
  bool fed_ = true;  // by its owner, else through its own thread
  Time carrier_period_;
  MeterOptions options_;
  // The filter the joined blocks go through, in closed form at the sample instants.
  double tau_seconds_;  // 0: no filter
  double y_ = 0;        // its output at the start of the next block
  std::uint64_t next_sample_ = 0;
  // exp(-dt / RC) of the last offset of a block's first sample into it, and of the last
  // few block lengths: runs of whole carrier periods repeat a handful of each.
  std::uint64_t offset_scaled_ = ~std::uint64_t{0};
  double offset_decay_ = 0;
  LengthDecay decay_;
  Block merged_{};        // the run being gathered
  bool merging_ = false;
  std::deque<Restart> pending_;
  std::uint32_t ticks_ = 1;  // the sample timers' period out of reset
  std::uint32_t segment_ticks_ = 1;
  Time last_restart_ = 0;
  bool running_ = false;     // the carrier ran within the last `carrier_gap`
  Time last_active_end_ = 0;
  bool open_ = false;
  bool ended_ = false;  // the run, by end_run()
  Time start_ = 0;
  std::uint64_t first_index_ = 0;
  double decay_per_sample_;
  std::vector<SampleStretch> samples_;  // the open segment's samples, block by block
  std::size_t stored_ = 0;              // samples in them
  std::vector<Time> changes_;  // the open segment's block starts at which the level changed
  double last_volts_ = 0;
  bool has_last_volts_ = false;
  std::function<void(const Segment&)> listener_;
  static constexpr std::size_t kBatch = 2048;  // events handed over at once
  static constexpr std::size_t kQueued = 16;   // batches, or ended segments, waiting at most
  mutable std::vector<Event> inbox_;           // not yet handed over
  mutable std::unique_ptr<BatchWorker<std::vector<Event>>> feeder_;     // started at the first hand-over
  std::unique_ptr<Analyst> analyst_;  // started at the first segment's end
  // Measured segments in order; the analyst's until segments() takes them.
  mutable std::vector<Segment> segments_;
};

}  // namespace sim::observe
