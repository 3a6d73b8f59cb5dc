#pragma once
// Edge streams shaped like the generator's outputs, for tests that need no board.
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <vector>

#include "base/pins.h"
#include "base/virtual_time.h"

namespace sim::observe::testing {

inline constexpr Time kClock = kCycle48MHz;         // ticks per 48 MHz timer clock
inline constexpr Time kCarrier = 480 * kClock;      // 10 us

// The sine table the firmware plays: one period over 255 steps plus one more entry.
inline std::vector<std::uint32_t> sine_table() {
  std::vector<std::uint32_t> w(256);
  for (int k = 1; k <= 254; ++k)
    w[k] = static_cast<std::uint32_t>(std::lround(126.5 + 126.5 * std::sin(2 * std::numbers::pi * k / 255)));
  w[0] = 127;
  w[255] = 126;
  return w;
}

// A 100 kHz PWM carrier in mode 1 whose compare value is latched at each period start.
// `compare(t)` gives the compare register's content at time t.
inline void pwm(Time from, Time to, const std::function<std::uint32_t(Time)>& compare,
                std::vector<PinEdge>& out, std::uint8_t pin = 6) {
  for (Time start = from; start + kCarrier <= to; start += kCarrier) {
    const std::uint32_t ccr = compare(start);
    if (ccr == 0) continue;
    out.push_back({start, pin, true});
    if (ccr < 480) out.push_back({start + ccr * kClock, pin, false});
  }
}

// A table stream: one entry per `ticks` timer clocks from `restart` on, the table
// position continuing from `first_entry`. Returns the position reached at `to`.
struct Stream {
  Time restart;
  std::uint32_t ticks;
  std::uint64_t first_entry;
  std::uint64_t entry_at(Time t) const {
    return t < restart ? first_entry : first_entry + (t - restart) / (ticks * kClock);
  }
};

// The generator's output from a list of retunes (each restarting the sample period,
// the table position running on), with the carrier on over [on, off).
inline std::vector<PinEdge> tone(const std::vector<std::pair<Time, std::uint32_t>>& retunes, Time on,
                                 Time off, std::uint8_t pin = 6) {
  static const auto wave = sine_table();
  std::vector<Stream> streams;
  std::uint64_t entry = 0;
  for (auto [time, ticks] : retunes) {
    if (!streams.empty()) entry = streams.back().entry_at(time);
    streams.push_back({time, ticks, entry});
  }
  std::vector<PinEdge> out;
  pwm(on, off,
      [&](Time t) {
        const Stream* s = &streams.front();
        for (const auto& candidate : streams)
          if (candidate.restart <= t) s = &candidate;
        return wave[s->entry_at(t) % 256];
      },
      out, pin);
  return out;
}

}  // namespace sim::observe::testing
