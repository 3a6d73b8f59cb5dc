// The output pins of the timer replayed on request for any window of past time.
#include "peripherals/timer/timer_internal.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace sim {

// ---------------------------------------------------------------------------------------
// Pins.

bool Timer::level_at(Time t) {
  apply_cycle_change();
  if (keep_history_ && t >= pin_time_) {
    sync_writers(std::max(t, clock_.now));
    // The replay works on copies and leaves the epochs queued, so asking for a level does not move
    // the pin position that replay_pins continues from.
    State s = *pin_state_;
    Config c = *pin_cfg_;
    EdgeSink sink{nullptr, pin_level_};
    for (const Epoch& e : epochs_) {
      if (e.time > t) break;
      // The stretch up to an epoch runs under the configuration before it; only then do the
      // epoch's own state and configuration take over.
      advance(s, c, e.time, &sink, Purpose::Pins, 0);
      s = e.state;
      c = e.cfg;
    }
    advance(s, c, t, &sink, Purpose::Pins, 0);
    return output_level(s, c);
  }
  sync(clock_.now);
  return output_level(*state_, *cfg_);
}

void Timer::edges_between(Time from, Time to, const std::function<void(Time, bool)>& edge) {
  replay_pins(from, to, &edge, nullptr);
}

void Timer::periods_between(Time from, Time to, PinSink& sink) { replay_pins(from, to, nullptr, &sink); }

void Timer::replay_pins(Time from, Time to, const std::function<void(Time, bool)>* fn, PinSink* runs) {
  apply_cycle_change();
  if (!keep_history_) history_needed_from(from);
  sync_writers(std::max(to, clock_.now));
  auto replay = [&](Time until, EdgeSink sink) {
    // Epochs are consumed as the position passes them, so edges up to pin_time_ are not reported a
    // second time.
    while (!epochs_.empty() && epochs_.front().time <= until) {
      const Epoch& e = epochs_.front();
      advance(*pin_state_, *pin_cfg_, e.time, &sink, Purpose::Pins, 0);
      *pin_state_ = e.state;
      *pin_cfg_ = e.cfg;
      // A register change can move the output without any counter event, so the level is put again
      // at the epoch's own time.
      sink.put(e.time, output_level(*pin_state_, *pin_cfg_));
      epochs_.pop_front();
    }
    advance(*pin_state_, *pin_cfg_, until, &sink, Purpose::Pins, 0);
    pin_level_ = sink.level;
    pin_time_ = std::max(pin_time_, until);
  };
  // The stretch before the window is replayed without a callback, only to arrive at from with the
  // right level.
  if (from > pin_time_) replay(from, EdgeSink{nullptr, pin_level_});
  if (to > pin_time_) replay(to, EdgeSink{fn, pin_level_, runs});
  prune();
}

void Timer::history_needed_from(Time t) {
  if (t == kNever) {
    keep_history_ = false;
    epochs_.clear();
    return;
  }
  if (keep_history_) return;
  // The snapshot below must describe the present, so recording starts at now even when t is
  // earlier.
  sync(clock_.now);
  keep_history_ = true;
  epochs_.clear();
  *pin_state_ = *state_;
  *pin_cfg_ = *cfg_;
  pin_time_ = clock_.now;
  pin_level_ = output_level(*state_, *cfg_);
}

}  // namespace sim
