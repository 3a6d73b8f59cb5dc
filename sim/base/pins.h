#pragma once
#include <cstdint>
#include <functional>
#include <span>

#include "virtual_time.h"

namespace sim {

// Whole periods of a PWM output: `count` periods of `period` ticks from `start`, the pin
// high for the first `high` ticks of each (0: low throughout; `period`: high throughout)
// and low for the rest. The level at `start` may have been told already as an edge.
struct PinPeriods {
  Time start;
  Time period;
  std::uint64_t count;
  Time high;
  // The level the run leaves the pin at.
  bool end_level() const { return high >= period; }
};

// What a driver tells a pin's level changes to, where it knows them as runs of equal PWM
// periods: far cheaper than their edges for whoever needs only the periods' duty.
class PinSink {
 public:
  virtual ~PinSink() = default;
  virtual void edge(Time t, bool level) = 0;
  virtual void periods(const PinPeriods& run) = 0;
  // Consecutive runs (none empty) at once: one call for many carrier periods' values.
  virtual void period_runs(std::span<const PinPeriods> runs) {
    for (const PinPeriods& run : runs) periods(run);
  }
};

// A peripheral output that can drive a pin through its alternate function (a
// timer channel, a USART TX line). Drivers that change level many times between
// events (a 100 kHz PWM) keep no per-edge events: they answer for any window of
// past time on request, which keeps the board fast when nobody watches the pins.
class PinDriver {
 public:
  virtual ~PinDriver() = default;
  virtual bool level_at(Time t) = 0;
  // Calls `edge(time, level)` for every level change in (from, to], in time order.
  // `from` is never earlier than the end of the previous call's window.
  virtual void edges_between(Time from, Time to,
                             const std::function<void(Time, bool)>& edge) = 0;
  // The same window, with runs of equal PWM periods told as such; edges only by default.
  virtual void periods_between(Time from, Time to, PinSink& sink) {
    edges_between(from, to, [&sink](Time t, bool level) { sink.edge(t, level); });
  }
};

// A pin driver that keeps past levels on request: the port tells it from which time on
// it may still ask, so the driver can forget older history.
class PinHistory {
 public:
  virtual ~PinHistory() = default;
  virtual void history_needed_from(Time t) = 0;
};

// One level change of a watched pin, as a scope would see it.
struct PinEdge {
  Time time;
  std::uint8_t pin;  // pin number within its port
  bool level;
};

class PinObserver {
 public:
  virtual ~PinObserver() = default;
  // Edges arrive in nondecreasing time order across all pins, in batches, up to
  // at most the board's current time.
  virtual void on_edge(const PinEdge& edge) = 0;
  // A run of such edges in that order; observers that take many edges override it.
  virtual void on_edges(std::span<const PinEdge> edges) {
    for (const PinEdge& e : edges) on_edge(e);
  }
  // An observer that needs only the duty of each carrier period says so: it is then given
  // runs of equal PWM periods (on_periods) where the driver knows them, and each pin's
  // edges and runs come pin by pin, in time order within a pin only.
  virtual bool takes_periods() const { return false; }
  virtual void on_periods(std::uint8_t /*pin*/, const PinPeriods& /*run*/) {}
  // Consecutive runs of one pin (none empty) at once.
  virtual void on_period_runs(std::uint8_t pin, std::span<const PinPeriods> runs) {
    for (const PinPeriods& run : runs) on_periods(pin, run);
  }
};

}  // namespace sim
