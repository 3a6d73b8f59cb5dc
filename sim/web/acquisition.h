#pragma once
// What the bench's scope keeps of the recent past and how it draws a screen from it:
// the filtered outputs as carrier-period blocks (the RC output is exact at any instant
// from a block's start value), the raw pin edges, and the trigger search.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "base/virtual_time.h"
#include "observe/analog.h"

namespace sim::web {

enum class Slope : std::uint8_t { Rising, Falling };
enum class TriggerMode : std::uint8_t { Auto, Normal, Single };

struct ScopeSettings {
  double seconds_per_div = 2e-3;
  int trigger_channel = 1;  // 1 or 2
  double trigger_volts = 0.85;  // about the outputs' DC level
  Slope slope = Slope::Rising;
  TriggerMode mode = TriggerMode::Auto;
  bool running = true;
  double raw_window_seconds = 50e-6;  // the raw-pin view

  static constexpr double kMinPerDiv = 10e-6;
  static constexpr double kMaxPerDiv = 200e-3;
  static constexpr int kDivisions = 10;
  static constexpr std::size_t kColumns = 500;
};

// One screen of both channels: per column the least and the greatest voltage.
struct Trace {
  Time start = 0;          // time of the left edge
  Time span = 0;           // of the whole screen
  bool triggered = false;  // false: an auto scope running free
  Time trigger = 0;
  std::vector<float> low[2], high[2];
};

// Raw levels of PA6 and PA7 over a short window: level at the start, then edges.
struct RawPins {
  Time start = 0;
  Time span = 0;
  bool initial[2] = {};
  std::vector<Time> edges[2];  // times relative to start; each flips the level
  std::optional<double> duty[2];  // high share of the last whole carrier period
};

// The filter output of one channel over the recent past.
class ChannelHistory {
 public:
  ChannelHistory(double corner_hz, Time keep);
  void add(const observe::Block& block);
  // The output at `t` (within the kept past), and the range of times kept.
  double at(Time t) const;
  Time first() const { return blocks_.empty() ? 0 : blocks_.front().start; }
  Time last() const { return end_; }
  // Least and greatest output over each of `columns` equal parts of [start, start+span).
  void columns(Time start, Time span, std::size_t columns, std::vector<float>& low, std::vector<float>& high) const;
  // The latest time <= `latest` and >= `earliest` at which the output crosses `volts`
  // the given way; block-start resolution, interpolated between them.
  std::optional<Time> last_crossing(Time earliest, Time latest, double volts, Slope slope) const;
  // Uniform samples of the output, for the spectrum.
  void sample(Time start, Time step, std::span<double> out) const;

 private:
  struct Point {
    Time start;
    float volts;   // the carrier period's average, the filter's input
    float output;  // the filter's output at `start`
  };
  // Least and greatest output at the starts of kChunk blocks in a row, so that a column
  // over a long span takes a few steps instead of one per carrier period.
  struct Range {
    float low, high;
  };
  static constexpr std::uint64_t kChunk = 32;

  std::size_t index_at(Time t) const;  // the block that holds `t`
  // The last block from `i` on that starts before `t` (or at it, with `at_too`); block i must.
  std::size_t last_before(std::size_t i, Time t, bool at_too) const;
  double output_in(std::size_t i, Time t) const;
  void widen(std::size_t first, std::size_t last, double& low, double& high) const;  // by blocks first..last

  double tau_ticks_;
  Time keep_;
  std::deque<Point> blocks_;
  std::deque<Range> chunks_;   // whole chunks; chunk k holds blocks k*kChunk.. counted from the first
  Range open_{};               // the chunk being filled
  std::uint64_t added_ = 0;    // blocks added so far
  std::uint64_t dropped_ = 0;  // blocks dropped from the front so far
  Time end_ = 0;
  double y_ = 0;
};

// Finds where a screen goes: the latest trigger whose screen is complete; in auto
// mode without one, the latest complete screen.
std::optional<Trace> capture(const ChannelHistory& ch1, const ChannelHistory& ch2, const ScopeSettings& settings);

// Edges of PA6 and PA7 over the recent past.
class EdgeHistory {
 public:
  explicit EdgeHistory(Time keep) : keep_(keep) {}
  void edge(int channel, Time t, bool level);
  void advance(Time now) { now_ = now; }
  // The window of `span` that ends at the latest rising edge of channel 1 (or of 2,
  // or at now), so the carrier stands still on the screen.
  RawPins window(Time span, Time carrier_period) const;
  // Every edge of both pins in [from, to), merged in time order, for a VCD.
  struct Edge {
    Time time;
    int channel;
    bool level;
  };
  std::vector<Edge> between(Time from, Time to) const;
  Time first() const;
  bool level_at(int channel, Time t) const;

 private:
  struct Change {
    Time time;
    bool level;
  };
  Time keep_;
  Time now_ = 0;
  std::deque<Change> edges_[2];
  bool before_[2] = {};  // level before the first kept edge
};

}  // namespace sim::web
