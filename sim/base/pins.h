#pragma once
#include <cstdint>
#include <functional>
#include <span>

#include "virtual_time.h"

namespace sim {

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
};

}  // namespace sim
