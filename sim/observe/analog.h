#pragma once
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/pins.h"
#include "base/virtual_time.h"

namespace sim::observe {

// The model of what an output pin gives behind its filter:
//  1. the 3.3 V PWM is averaged over each carrier period (a period starts at the pin's
//     rising edge, which in PWM mode 1 is the counter's wrap; without a rising edge it
//     is one nominal period after the last start), the average held over that period;
//  2. a first-order RC low-pass (corner `corner_hz`, 0 = none) follows, solved exactly
//     for the piecewise-constant input;
//  3. the filter output is sampled at any whole rate in hertz, either at each sample's
//     instant or (for audio) as its mean over the sample period that ends there, which
//     keeps the carrier-rate steps from aliasing into the audio band.
struct AnalogOptions {
  double high_volts = 3.3;
  Time carrier_period = 3360;  // 480 clocks at 48 MHz: 10 us, 100 kHz
  double corner_hz = 20'000;
};

// One carrier period (or a run of whole periods without any edge, or for the meter a run
// of periods of equal duty) and its mean voltage.
struct Block {
  Time start;
  Time end;
  double volts;
  bool active;  // the pin changed level within it: the carrier ran
};

// exp(-length / tau) of the last few lengths asked for: blocks of whole carrier periods
// repeat a handful, and a remembered value is the very same double.
class LengthDecay {
 public:
  double of(Time length, double tau) {
    for (unsigned i = 0; i < length_.size(); ++i)
      if (length_[i] == length) return value_[i];
    const unsigned i = next_;
    next_ = (next_ + 1) % length_.size();
    length_[i] = length;
    value_[i] = std::exp(-to_seconds(length) / tau);
    return value_[i];
  }

 private:
  std::array<Time, 4> length_{};
  std::array<double, 4> value_{1, 1, 1, 1};
  unsigned next_ = 0;
};

// Cuts one pin's edge stream into carrier periods. The blocks wait in `blocks()` for
// their owner, who takes them after each call (and clears them).
class PeriodAverager {
 public:
  PeriodAverager(Time period, double high_volts);
  // Times never decrease.
  void edge(Time t, bool level);
  // The edges of a run of equal PWM periods, with the same blocks as edge by edge except
  // that whole periods of equal duty come as one block (when the run's last closes, or
  // at the next advance).
  void periods(const PinPeriods& run);
  // Runs one after another, as periods() of each.
  void periods(std::span<const PinPeriods> runs);
  // Closes every period that ends at or before `t`: all edges before `t` are known.
  // Every block that ends by `t` is then in blocks().
  void advance(Time t);
  std::vector<Block>& blocks() { return blocks_; }

 private:
  void close(Time end);
  void release();
  void run_of_periods(const PinPeriods& run);

  Time period_;
  double high_volts_;
  std::vector<Block> blocks_;
  Block held_{};  // a run's periods before its last, until that one closes
  bool holding_ = false;
  Time start_ = 0;
  Time level_since_ = 0;
  Time high_ = 0;
  bool level_ = false;
  bool changed_ = false;
};

// A filter output sample. `index` counts from time 0 at the sampler's rate.
struct Sample {
  std::uint64_t index;
  double volts;
  bool active;
};

// Consecutive filter output samples: `volts[i]` is sample `first + i`.
struct SampleRun {
  std::uint64_t first;
  std::span<const double> volts;
  bool active;
};

// Averager, RC filter and samplers of one output pin.
class AnalogChannel {
 public:
  using SampleSink = std::function<void(const Sample&)>;
  using SampleRunSink = std::function<void(const SampleRun&)>;
  explicit AnalogChannel(const AnalogOptions& options = {});
  AnalogChannel(const AnalogChannel&) = delete;
  AnalogChannel& operator=(const AnalogChannel&) = delete;

  // Delivers the filter output at every multiple of 1/rate_hz seconds from now on;
  // with `average`, its mean over the 1/rate_hz seconds before.
  void add_sampler(std::uint32_t rate_hz, SampleSink sink, bool average = false);
  // The same, a block's samples at a time, and only while `*wanted` is true (nobody
  // pays for samples that would be thrown away); the first after a pause is the first
  // sample instant inside the block that resumed. `wanted` must outlive the channel.
  // With `average` (the means of add_sampler), runs span many blocks and arrive at the
  // latest when advance() returns.
  void add_sampler_runs(std::uint32_t rate_hz, SampleRunSink sink, const bool* wanted = nullptr,
                        bool average = false);
  // Blocks as they close, for observers of the averaged signal itself.
  using BlockSink = std::function<void(const Block&)>;
  void add_block_sink(BlockSink sink) { block_sinks_.push_back(std::move(sink)); }

  void edge(Time t, bool level) {
    averager_.edge(t, level);
    pass_on();
  }
  void periods(const PinPeriods& run) {
    averager_.periods(run);
    pass_on();
  }
  // Also hands over the means over sample periods gathered so far.
  void advance(Time t);
  // Instead of edges and runs (never both on one channel): the blocks a PeriodAverager
  // elsewhere made, in order, and the hand-over of the means so far.
  void averaged(const Block& block) { on_averaged(block); }
  void hand_over_samples();

 private:
  struct Sampler {
    std::uint64_t rate;
    std::uint64_t next;  // index of the next sample to deliver
    SampleRunSink sink;
    bool average;
    const bool* wanted;
    double decay_per_sample;  // exp(-1 / (rate RC))
    double integral = 0;      // volt-seconds since the previous sample
    // exp(-dt / RC) of the last first-sample offset into a block: blocks of whole carrier
    // periods repeat a handful of offsets.
    std::uint64_t offset_scaled = ~std::uint64_t{0};
    double offset_decay = 0;
    // Results of exp and expm1 by argument: the means over sample periods need them at
    // a few arguments only (the offsets of sample instants into a carrier period and
    // the period's length repeat), and a remembered value is the very same double.
    struct Memo {
      std::uint64_t key[64];
      double value[64];
      double (*f)(double);
      explicit Memo(double (*fn)(double)) : f(fn) {
        for (int i = 0; i < 64; ++i) key[i] = 0, value[i] = f(0.0);  // the bits of +0.0
      }
      double operator()(double x) {
        const auto bits = std::bit_cast<std::uint64_t>(x);
        const auto slot = static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 58);
        if (key[slot] != bits) key[slot] = bits, value[slot] = f(x);
        return value[slot];
      }
    };
    Memo exp{[](double x) { return std::exp(x); }};
    Memo expm1{[](double x) { return std::expm1(x); }};
    // A block of `ticks` with at most one sample instant, `offset` into it (scaled by
    // the rate; kNoInstant: none), and what its means need: length and instant in
    // seconds, expm1 over the head and over the rest, exp at the instant. Carrier
    // periods repeat a handful of these.
    static constexpr std::uint64_t kNoInstant = ~std::uint64_t{0};
    struct Shape {
      Time ticks = 0;  // 0: empty
      std::uint64_t offset = 0;
      double length = 0, dt = 0, head_expm1 = 0, rest_expm1 = 0, decay = 0;
    };
    std::array<Shape, 32> shapes{};
    // Means over sample periods not yet handed over: they go in runs of many blocks.
    std::vector<double> pending;
    std::uint64_t pending_first = 0;
    bool pending_active = false;
  };
  static void deliver(Sampler& s);
  // The averager's blocks to the sinks and the filter.
  void pass_on();
  // The filter's decay from one sample to the next at `rate_hz`: exp(-1 / (rate RC)), 0 without a filter.
  double decay_per_sample(std::uint32_t rate_hz) const;
  void on_averaged(const Block& block);
  void filter_block(const Block& block);
  void periods_mean(Sampler& s, const Block& run);
  void sample(Sampler& s, const Block& block, double y0);
  void sample_mean(Sampler& s, const Block& block, double y0);
  void sample_mean_long(Sampler& s, const Block& block, double y0);
  const Sampler::Shape& shape(Sampler& s, Time ticks, std::uint64_t offset) const;
  void fill_shape(Sampler& s, Sampler::Shape& sh) const;
  double decay_over(Time length);

  double tau_seconds_;  // 0: no filter
  Time carrier_period_;
  double y_ = 0;        // filter output at the start of the next block
  LengthDecay decay_;  // over block lengths
  std::vector<double> run_;  // samples of the block being delivered
  std::vector<Sampler> samplers_;
  std::vector<BlockSink> block_sinks_;
  PeriodAverager averager_;
};

}  // namespace sim::observe
