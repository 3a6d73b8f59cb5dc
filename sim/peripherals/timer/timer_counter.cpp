// The timer's counter worked out analytically: passes, jumps over whole periods, the
// events ahead, the DMA request pieces, and keeping the state in step with time.
#include "peripherals/timer/timer_internal.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

namespace sim {

// ---------------------------------------------------------------------------------------
// The counter engine.

struct Timer::Pass {
  Time over = kNever;                 // the overflow that ends the pass
  std::array<Time, 4> match{};        // compare matches before it (kNever: none)
};

Timer::Pass Timer::pass_of(const State& s, const Config& c) const {
  Pass p;
  const std::uint64_t step = s.step();
  const std::uint64_t first_inc = step - s.pc;
  if (c.down()) {
    // cnt, cnt - 1, ..., 0, then the underflow back to ARR.
    p.over = s.t + (first_inc + std::uint64_t{s.cnt} * step) * s.cyc;
    for (unsigned ch = 0; ch < 4; ++ch) {
      const std::uint32_t v = s.ccr[ch];
      p.match[ch] = (ch < shape_.channels && v < s.cnt)
                        ? s.t + (first_inc + (std::uint64_t{s.cnt} - v - 1) * step) * s.cyc
                        : kNever;
    }
    return p;
  }
  const std::uint64_t wrap =
      s.cnt <= s.arr ? std::uint64_t{s.arr} + 1 : std::uint64_t{counter_mask()} + 1;
  p.over = s.t + (first_inc + (wrap - 1 - s.cnt) * step) * s.cyc;
  for (unsigned ch = 0; ch < 4; ++ch) {
    const std::uint32_t v = s.ccr[ch];
    p.match[ch] = (ch < shape_.channels && v > s.cnt && v < wrap)
                      ? s.t + (first_inc + (std::uint64_t{v} - 1 - s.cnt) * step) * s.cyc
                      : kNever;
  }
  return p;
}

std::uint64_t Timer::counts_to_event(const State& s, const Config& c) const {
  // The counts before the pass's first event: as pass_of, in counts rather than time.
  std::uint64_t room;
  if (c.down()) {
    room = std::uint64_t{s.cnt} + 1;
    for (unsigned ch = 0; ch < shape_.channels; ++ch)
      if (s.ccr[ch] < s.cnt) room = std::min<std::uint64_t>(room, s.cnt - s.ccr[ch]);
    return room;
  }
  const std::uint64_t wrap =
      s.cnt <= s.arr ? std::uint64_t{s.arr} + 1 : std::uint64_t{counter_mask()} + 1;
  room = wrap - s.cnt;
  for (unsigned ch = 0; ch < shape_.channels; ++ch)
    if (s.ccr[ch] > s.cnt && s.ccr[ch] < wrap) room = std::min<std::uint64_t>(room, s.ccr[ch] - s.cnt);
  return room;
}

void Timer::match(State& s, const Config& c, int ch) const {
  s.sr |= 2u << ch;
  switch (c.mode(ch)) {
    case kModeActive: s.ocref |= 1u << ch; break;
    case kModeInactive: s.ocref &= ~(1u << ch); break;
    case kModeToggle: s.ocref ^= 1u << ch; break;
    default: break;
  }
}

void Timer::load_shadows(State& s, const Config& c, Time t, bool writes_at_t) const {
  s.psc = c.psc;
  s.arr = c.arr;
  s.rcr = c.rcr;
  s.rep = s.rcr;
  s.cnt = s.wrap_value(c);
  for (unsigned ch = 0; ch < shape_.channels; ++ch)
    if (c.preload(static_cast<int>(ch))) s.ccr[ch] = preload_value(static_cast<int>(ch), t, writes_at_t);
}

bool Timer::overflow(State& s, const Config& c, Time t) const {
  s.t = t;
  s.pc = 0;
  s.cnt = s.wrap_value(c);
  bool uev = false;
  if (s.rep == 0) {
    uev = true;
  } else {
    --s.rep;
  }
  if (!uev || c.udis()) {
    if (uev) s.rep = s.rcr;
    return false;
  }
  load_shadows(s, c, t, false);
  s.sr |= kUif;
  if (c.cr1 & kOpm) s.cen = false;
  return true;
}

bool Timer::stable(const State& s, const Config& c, int ch) const {
  if (!c.preload(ch) || c.udis()) return true;
  const auto& h = history_[static_cast<std::size_t>(ch)];
  if (!h.empty() && h.back().last() >= s.t) return false;
  return s.ccr[static_cast<std::size_t>(ch)] == preload_value(ch, s.t, true);
}

bool Timer::can_jump(const State& s, const Config& c, Purpose purpose, int ch) const {
  if (!c.udis() && (s.psc != c.psc || s.arr != c.arr || s.rcr != c.rcr || (c.cr1 & kOpm)))
    return false;
  switch (purpose) {
    case Purpose::Sync:
      for (unsigned n = 0; n < shape_.channels; ++n) {
        const int i = static_cast<int>(n);
        const unsigned m = c.mode(i);
        const bool dont_care = (s.sr & (2u << n)) &&
                               (m == kModeFrozen || m >= kModeForceLow);
        if (!stable(s, c, i) && !dont_care) return false;
      }
      return true;
    case Purpose::Seek:
      return ch < 0 || stable(s, c, ch);
    case Purpose::Pins: {
      if (!output_enabled(c)) return true;
      const unsigned m = c.mode(0);
      if (m == kModeFrozen || m == kModeForceLow || m == kModeForceHigh) return true;
      if (m == kModePwm1 || m == kModePwm2)
        return stable(s, c, 0) && ((!c.down() && s.ccr[0] == 0) || s.ccr[0] > s.arr);
      return false;
    }
  }
  return false;
}

void Timer::jump(State& s, const Config& c, std::uint64_t k) const {
  const Time period = s.period();
  // Overflows 1..k; the first update comes with overflow rep + 1, then every rcr + 1.
  std::uint64_t updates = 0;
  Time last_update = kNever;
  if (k <= s.rep) {
    s.rep -= static_cast<std::uint32_t>(k);
  } else {
    const std::uint64_t after_first = k - s.rep - 1;
    const std::uint64_t every = std::uint64_t{s.rcr} + 1;
    updates = 1 + after_first / every;
    last_update = s.t + (s.rep + 1 + (updates - 1) * every) * period;
    s.rep = static_cast<std::uint32_t>(s.rcr - after_first % every);
  }
  if (updates > 0 && !c.udis()) {
    s.sr |= kUif;
    for (unsigned ch = 0; ch < shape_.channels; ++ch)
      if (c.preload(static_cast<int>(ch)))
        s.ccr[ch] = preload_value(static_cast<int>(ch), last_update, false);
  }
  for (unsigned ch = 0; ch < shape_.channels; ++ch) {
    if (s.ccr[ch] > s.arr) continue;
    s.sr |= 2u << ch;
    const unsigned m = c.mode(static_cast<int>(ch));
    if (m == kModeActive) s.ocref |= 1u << ch;
    if (m == kModeInactive) s.ocref &= ~(1u << ch);
    if (m == kModeToggle && (k & 1)) s.ocref ^= 1u << ch;
  }
  s.t += k * period;
}

bool Timer::carrier_periods(State& s, const Config& c, Time to, EdgeSink& edge) const {
  // The carrier's usual shape: PWM mode 1 counting up, CCR1 preloaded and every overflow
  // an update. Each period is then its rise at the overflow (unless CCR1 = 0) and its
  // fall at the match (unless CCR1 > ARR), with the value latched at that overflow: no
  // pass of the general walk is needed, also not for the period under way at either end
  // of the window.
  if (!s.counting() || c.down() || s.cnt > s.arr || !output_enabled(c) ||
      c.mode(0) != kModePwm1 || !c.preload(0) || c.udis() || (c.cr1 & kOpm) || s.rep != 0 ||
      s.rcr != 0 || c.rcr != 0 || s.psc != c.psc || s.arr != c.arr)
    return false;
  const Time period = s.period();
  const std::uint64_t step = s.step();
  const Time unit = step * s.cyc;
  const bool inverted = c.ccer & kCcxP;
  auto emit = [&](Time t, bool reference) { edge.put(t, reference != inverted); };
  Time updated = kNever;  // the last overflow passed
  if (s.cnt != 0 || s.pc != 0) {
    // The rest of the period under way, when it ends in the window.
    const std::uint64_t first_inc = step - s.pc;
    const Time over = s.t + (first_inc + (std::uint64_t{s.arr} - s.cnt) * step) * s.cyc;
    if (over > to) return false;
    const std::uint32_t v = s.ccr[0];
    if (v > s.cnt && v <= s.arr) emit(s.t + (first_inc + (std::uint64_t{v} - 1 - s.cnt) * step) * s.cyc, false);
    s.t = updated = over;
    s.cnt = 0;
    s.pc = 0;
    s.ccr[0] = preload_value(0, over, false);
    emit(over, s.ccr[0] > 0);
  }
  if (s.t + period <= to) {
    if (edge.runs && !inverted) {
      // As runs of periods that latch the same value, from the compare history's runs of
      // writes: one step per value, none per period.
      const Time base = s.t;
      const std::uint64_t whole = (to - base) / period;  // periods that end by `to`
      // The overflows 1..whole each latch a value; period k (k < whole) runs with it.
      s.ccr[0] = carrier_runs({base, period, unit, s.arr}, whole, s.ccr[0], *edge.runs, edge.level);
      s.t = base + whole * period;
      edge.put(s.t, s.ccr[0] > 0);
    } else {
      while (s.t + period <= to) {
        const std::uint32_t v = s.ccr[0];
        if (v > 0 && v <= s.arr) emit(s.t + v * unit, false);
        s.t += period;
        s.ccr[0] = preload_value(0, s.t, false);
        emit(s.t, s.ccr[0] > 0);
      }
    }
    updated = s.t;
  }
  // The start of the period that `to` falls in, counted up to its last clock.
  const std::uint32_t v = s.ccr[0];
  if (v > 0 && v <= s.arr && s.t + v * unit <= to) emit(s.t + v * unit, false);
  const std::uint64_t ticks = (to - s.t) / s.cyc;
  s.cnt = static_cast<std::uint32_t>(ticks / step);
  s.pc = static_cast<std::uint32_t>(ticks % step);
  s.t += ticks * s.cyc;
  if (updated == kNever) return true;
  // The other channels' latches as the overflows left them; their matches do not move
  // channel 1's output.
  for (unsigned n = 1; n < shape_.channels; ++n)
    if (c.preload(static_cast<int>(n))) s.ccr[n] = preload_value(static_cast<int>(n), updated, false);
  s.sr |= kUif;
  return true;
}

void Timer::advance(State& s, const Config& c, Time to, EdgeSink* edge, Purpose purpose,
                    int ch) const {
  auto emit = [&](Time t) {
    if (edge) edge->put(t, output_level(s, c));
  };
  while (to > s.t) {
    if (!s.counting()) {
      s.t += ((to - s.t) / s.cyc) * s.cyc;
      return;
    }
    if (s.cnt == s.wrap_value(c) && s.pc == 0) {
      const Time period = s.period();
      if (to - s.t >= period && can_jump(s, c, purpose, ch)) {
        jump(s, c, (to - s.t) / period);
        emit(s.t);
        continue;
      }
    }
    // The carrier's periods reach `to` up to less than a clock, where nothing happens.
    if (purpose == Purpose::Pins && edge && carrier_periods(s, c, to, *edge)) return;
    // Up to `to` the counter only counts, the usual case between two accesses close together.
    const std::uint64_t ticks = (to - s.t) / s.cyc;
    const std::uint64_t counts = (std::uint64_t{s.pc} + ticks) / s.step();
    if (counts < counts_to_event(s, c)) {
      s.cnt = static_cast<std::uint32_t>(c.down() ? s.cnt - counts : s.cnt + counts);
      s.pc = static_cast<std::uint32_t>((std::uint64_t{s.pc} + ticks) % s.step());
      s.t += ticks * s.cyc;
      return;
    }
    const Pass p = pass_of(s, c);
    std::array<std::pair<Time, int>, 4> order{};
    int n = 0;
    for (int i = 0; i < 4; ++i)
      if (p.match[static_cast<std::size_t>(i)] < p.over && p.match[static_cast<std::size_t>(i)] <= to)
        order[static_cast<std::size_t>(n++)] = {p.match[static_cast<std::size_t>(i)], i};
    for (int i = 1; i < n; ++i)  // at most four: insertion sort
      for (int j = i; j > 0 && order[static_cast<std::size_t>(j)] < order[static_cast<std::size_t>(j - 1)]; --j)
        std::swap(order[static_cast<std::size_t>(j)], order[static_cast<std::size_t>(j - 1)]);
    for (int i = 0; i < n; ++i) {
      const auto [t, which] = order[static_cast<std::size_t>(i)];
      s.cnt = s.ccr[static_cast<std::size_t>(which)];
      s.pc = 0;
      s.t = t;
      match(s, c, which);
      emit(t);
    }
    if (p.over > to) {
      const std::uint64_t ticks = (to - s.t) / s.cyc;
      const std::uint64_t first_inc = s.step() - s.pc;
      if (ticks < first_inc) {
        s.pc += static_cast<std::uint32_t>(ticks);
      } else {
        const auto counts = static_cast<std::uint32_t>(1 + (ticks - first_inc) / s.step());
        s.cnt = c.down() ? s.cnt - counts : s.cnt + counts;
        s.pc = static_cast<std::uint32_t>((ticks - first_inc) % s.step());
      }
      s.t += ticks * s.cyc;
      return;
    }
    overflow(s, c, p.over);
    for (unsigned i = 0; i < shape_.channels; ++i)
      if (s.ccr[i] == s.wrap_value(c)) match(s, c, static_cast<int>(i));
    emit(p.over);
  }
}

bool Timer::output_enabled(const Config& c) const {
  if (!(c.ccer & kCcxE)) return false;
  return !shape_.advanced || (c.bdtr & kMoe);
}

bool Timer::reference(const State& s, const Config& c, int ch) const {
  const std::uint32_t v = s.ccr[static_cast<std::size_t>(ch)];
  switch (c.mode(ch)) {
    case kModeForceLow: return false;
    case kModeForceHigh: return true;
    case kModePwm1: return c.down() ? s.cnt <= v : s.cnt < v;
    case kModePwm2: return c.down() ? s.cnt > v : s.cnt >= v;
    default: return (s.ocref >> ch) & 1u;
  }
}

bool Timer::output_level(const State& s, const Config& c) const {
  if (!output_enabled(c)) return false;
  return reference(s, c, 0) != static_cast<bool>(c.ccer & kCcxP);
}

// Event times of one flag (ch < 0: update events) from state `s` on.
Time Timer::scan_events(State s, const Config& c, int ch, bool at_update, Time after, Time until,
                        std::vector<RequestPiece>& out) const {
  PieceBuilder b(out, after);
  if (s.t < after) advance(s, c, after, nullptr, Purpose::Seek, ch);
  for (int guard = 0; guard < 4096; ++guard) {
    if (!s.counting() || s.t > until) {
      b.flush();
      return kNever;
    }
    if (s.cnt == s.wrap_value(c) && s.pc == 0 && can_jump(s, c, Purpose::Seek, ch)) {
      const Time period = s.period();
      if (at_update) {
        if (!c.udis()) b.periodic(s.t + (std::uint64_t{s.rep} + 1) * period,
                                  (std::uint64_t{s.rcr} + 1) * period);
      } else {
        const std::uint32_t v = s.ccr[static_cast<std::size_t>(ch)];
        if (v <= s.arr)
          b.periodic(v == s.wrap_value(c)
                         ? s.t + period
                         : s.t + (c.down() ? s.arr - v : v) * s.step() * s.cyc,
                     period);
      }
      b.flush();
      return kNever;
    }
    const Pass p = pass_of(s, c);
    if (!at_update && p.match[static_cast<std::size_t>(ch)] < p.over)
      b.add(p.match[static_cast<std::size_t>(ch)]);
    const bool update = overflow(s, c, p.over);
    if (at_update ? update : s.ccr[static_cast<std::size_t>(ch)] == s.wrap_value(c))
      b.add(p.over);
  }
  b.flush();
  return s.t;  // gave up here: look again from this time
}

void Timer::pieces(TimerRequest which, Time after, Time until, std::vector<RequestPiece>& out) {
  apply_cycle_change();
  if (!shape_.has_dma) return;
  const Config& c = *anchor_cfg_;
  const int ch = which == TimerRequest::Update ? -1 : static_cast<int>(which) - 1;
  if (ch >= static_cast<int>(shape_.channels)) return;
  const std::uint32_t bit = ch < 0 ? kUde : (kCc1de << ch);
  if (!(c.dier & bit)) return;
  const bool at_update = ch < 0 || (c.cr2 & kCcds);
  const Time gave_up = scan_events(*anchor_, c, ch, at_update, after, until, out);
  if (gave_up != kNever && gave_up <= until) {
    // Irregular requests (a compare value fed by DMA into its own timer): one by one.
    State s = *anchor_;
    advance(s, c, gave_up, nullptr, Purpose::Seek, ch);
    for (int guard = 0; until != kNever && s.t <= until && s.counting() && guard < (1 << 22);
         ++guard) {
      const Pass p = pass_of(s, c);
      if (!at_update && p.match[static_cast<std::size_t>(ch)] < p.over)
        out.push_back({p.match[static_cast<std::size_t>(ch)], 0,
                       p.match[static_cast<std::size_t>(ch)] + 1});
      const bool update = overflow(s, c, p.over);
      if (at_update ? update : s.ccr[static_cast<std::size_t>(ch)] == s.wrap_value(c))
        out.push_back({p.over, 0, p.over + 1});
    }
  }
}


// ---------------------------------------------------------------------------------------

void Timer::apply_cycle_change() {
  if (state_->cyc == clock_.cycle && !cycle_change_pending_) return;
  const Time at = cycle_change_pending_ ? switch_time_ : state_->t;
  cycle_change_pending_ = false;
  if (state_->cyc == clock_.cycle) return;
  state_->t = std::max(state_->t, at);
  state_->cyc = clock_.cycle;
  rebased(at);
  notify_changed(at, live_requests(cfg_->dier));
  schedule();
}

std::uint32_t Timer::peek_auto_reload() {
  take_inputs(clock_.now);
  return cfg_->arr;
}

void Timer::sync(Time now) {
  take_inputs(now);
  count_to(now);
}

void Timer::take_inputs(Time now) {
  if (state_->cyc != clock_.cycle || cycle_change_pending_) apply_cycle_change();
  sync_writers(now);
}

void Timer::count_to(Time now) {
  advance(*state_, *cfg_, now, nullptr, Purpose::Sync, -1);
  prune();
}

void Timer::rebased(Time now) {
  *anchor_ = *state_;
  *anchor_cfg_ = *cfg_;
  if (keep_history_) epochs_.push_back({now, *state_, *cfg_});
  const bool on = state_->cen && (cfg_->ccer & kCcxE);
  if (on && on_since_ == kNever) on_since_ = now;
  if (!on && on_since_ != kNever) {
    on_total_ += now - on_since_;
    on_since_ = kNever;
  }
}

double Timer::output_on_seconds(Time now) const {
  Time total = on_total_;
  if (on_since_ != kNever && now > on_since_) total += now - on_since_;
  return to_seconds(total);
}

std::uint32_t Timer::live_requests(std::uint32_t dier) const {
  if (!shape_.has_dma) return 0;
  // UDE and CC1DE..CC4DE are DIER bits 8..12, in TimerRequest's order.
  static_assert(kCc1de == kUde << 1 && static_cast<int>(TimerRequest::Cc1) == 1);
  return (dier >> 8) & ((2u << shape_.channels) - 1);
}

void Timer::notify_changing(Time now, std::uint32_t requests) {
  for (std::size_t i = 0; i < requests_.size(); ++i)
    if (requests & (1u << i)) requests_[i]->changing(now);
}

void Timer::notify_changed(Time now, std::uint32_t requests) {
  for (std::size_t i = 0; i < requests_.size(); ++i)
    if (requests & (1u << i)) requests_[i]->changed(now);
}

}  // namespace sim
