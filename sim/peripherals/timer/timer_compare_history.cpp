// The compare registers' preload history: every value written with its time, so the
// value in effect at any past update can be told.
#include "peripherals/timer/timer_internal.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

namespace sim {

// ---------------------------------------------------------------------------------------
// Compare preload history.

std::uint32_t Timer::preload_value(int ch, Time t, bool inclusive) const {
  const auto& h = history_[static_cast<std::size_t>(ch)];
  auto before = [inclusive, t](const Write& w) { return inclusive ? w.first <= t : w.first < t; };
  const Write* found = nullptr;
  if (!h.empty() && before(h.back())) {
    found = &h.back();  // the usual case: asking about the present
  } else {
    // Last entry starting before t (or at t).
    auto it = std::upper_bound(h.begin(), h.end(), t, [inclusive](Time v, const Write& w) {
      return inclusive ? v < w.first : v <= w.first;
    });
    if (it == h.begin()) return history_base_[static_cast<std::size_t>(ch)];
    found = &*std::prev(it);
  }
  const Write& w = *found;
  if (w.period == 0) return w.at(0);
  const Time span = inclusive ? t - w.first : t - 1 - w.first;
  return w.at(std::min<std::uint64_t>(w.count - 1, span / w.period));
}

std::uint32_t Timer::carrier_runs(const CarrierShape& shape, std::uint64_t count, std::uint32_t value,
                                  PinSink& sink, bool& level) const {
  const Time step = shape.period, unit = shape.unit;
  // High for v ticks of the period: all of it above ARR (the period is ARR + 1 units).
  const std::uint64_t above = std::uint64_t{shape.arr} + 1;
  auto high_of = [unit, above](std::uint32_t v) { return std::min<std::uint64_t>(v, above) * unit; };
  // The run being built (kept in registers) and the runs ready to go.
  Time start = shape.start;
  std::uint64_t periods = 1;
  std::array<PinPeriods, 256> batch;
  PinPeriods* slot = batch.data();
  PinPeriods* const full = batch.data() + batch.size();
  auto hand_on = [&] {
    level = slot[-1].end_level();
    sink.period_runs({batch.data(), slot});
    slot = batch.data();
  };
  // The next `n` updates latch `v`: each starts a period with it. The loops over a table
  // make room for a stretch of values at a time and latch them unchecked.
  auto latch_in_room = [&](std::uint32_t v, std::uint64_t n) {
    if (v == value) {
      periods += n;
      return;
    }
    *slot++ = PinPeriods{start, step, periods, high_of(value)};
    start += periods * step;
    periods = n;
    value = v;
  };
  auto make_room = [&] {
    if (slot == full) hand_on();
  };
  auto latch = [&](std::uint32_t v, std::uint64_t n) {
    make_room();
    latch_in_room(v, n);
  };
  // One entry's part: update t latches value j of a run of writes when it comes after write
  // j and not after write j + 1; the last value holds on.
  auto latch_entry = [&](const Write& w, Time t, std::uint64_t n) {
    const std::uint64_t last = w.count - 1;
    if (w.period == 0 || !w.values || t - 1 - w.first >= last * w.period) {
      latch(w.at(w.period == 0 ? 0 : last), n);
      return;
    }
    const Time every = w.period;
    const Time from = t - 1 - w.first;  // update t latches value from / every
    const std::uint32_t* const values = w.values->data();
    const std::uint32_t* const end = values + w.values->size();
    const std::uint32_t mask = w.mask;
    const std::uint64_t j = from / every;
    const std::uint32_t* at = values + (w.index0 + j) % w.values->size();
    if (every >= step) {
      // Values j .. final - 1 are each latched by their q or q + 1 updates (q + 1 while the
      // next update comes at most r after the write that ends the value), the final one by
      // the rest (every = q * step + r).
      const std::uint64_t final = std::min(last, (from + (n - 1) * step) / every);
      const std::uint64_t q = every / step;
      const auto r = static_cast<std::int64_t>(every % step);
      const std::int64_t longer = static_cast<std::int64_t>(step) - r;  // the step when a value takes q + 1 updates
      std::uint64_t k = ((j + 1) * every - from - 1) / step + 1;
      // From the write that ends the value to the next update (1..step), less r.
      auto after = static_cast<std::int64_t>(from + 1 + k * step - (j + 1) * every) - r;
      // A stretch of the table at a time, so the index wraps outside the inner loop, and
      // no longer than the batch has room for.
      for (std::uint64_t i = j; i < final;) {
        make_room();
        const auto chunk = std::min<std::uint64_t>(
            {final - i, static_cast<std::uint64_t>(end - at), static_cast<std::uint64_t>(full - slot)});
        for (const std::uint32_t* const stop = at + chunk; at != stop; ++at) {
          latch_in_room(*at & mask, k);
          if (after <= 0) {
            k = q + 1;
            after += longer;
          } else {
            k = q;
            after -= r;
          }
        }
        i += chunk;
        if (at == end) at = values;
      }
      // The updates before the final value's write latched the values before it.
      latch(*at & mask, final > j ? n - ((final * every - from - 1) / step + 1) : n);
      return;
    }
    // Several writes to an update: each update up to the one that reaches the last value
    // latches its own, q or q + 1 writes on from the previous (step = q * every + r).
    const std::uint64_t before_last = std::min(n, (last * every - from - 1) / step + 1);
    const std::uint64_t q = step / every;
    const Time r = step % every;
    const std::ptrdiff_t skip = static_cast<std::ptrdiff_t>(q % w.values->size());
    const std::ptrdiff_t size = end - values;
    Time phase = from % every;  // since the write the update latches: 0..every - 1
    for (std::uint64_t i = 0; i < before_last;) {
      make_room();
      const auto chunk = std::min<std::uint64_t>(before_last - i, static_cast<std::uint64_t>(full - slot));
      for (std::uint64_t left = chunk; left > 0; --left) {
        latch_in_room(*at & mask, 1);
        at += skip;
        phase += r;
        if (phase >= every) {
          phase -= every;
          ++at;
        }
        if (at >= end) at -= size;
      }
      i += chunk;
    }
    if (n > before_last) latch(w.at(last), n - before_last);
  };

  // The updates at t, t + step, ...: each latches the last entry written before it. The
  // first entry written at or after t is usually among the last few.
  const auto& h = history_[0];
  Time t = shape.start + step;
  auto next = h.end();
  for (int i = 0; i < 4 && next != h.begin() && std::prev(next)->first >= t; ++i) --next;
  if (next != h.begin() && std::prev(next)->first >= t)
    next = std::upper_bound(h.begin(), next, t, [](Time v, const Write& w) { return v <= w.first; });
  for (std::uint64_t left = count; left > 0;) {
    while (next != h.end() && next->first < t) ++next;
    // The updates up to the next entry's time latch the entry before it.
    const std::uint64_t here = next == h.end() ? left : std::min(left, (next->first - t) / step + 1);
    if (next == h.begin()) latch(history_base_[0], here);
    else latch_entry(*std::prev(next), t, here);
    t += here * step;
    left -= here;
  }
  // The period the last update begins runs past the window.
  if (--periods > 0) {
    make_room();
    *slot++ = PinPeriods{start, step, periods, high_of(value)};
  }
  if (slot != batch.data()) hand_on();
  return value;
}

void Timer::record(int ch, const Write& w) {
  auto& h = history_[static_cast<std::size_t>(ch)];
  if (!h.empty()) {
    Write& last = h.back();
    if (w.values && last.values == w.values && last.period == w.period && last.count > 0 &&
        last.first + last.count * last.period == w.first &&
        (last.index0 + last.count) % w.values->size() == w.index0 % w.values->size()) {
      last.count += w.count;
      return;
    }
  }
  if (h.empty() || h.back().first <= w.first) {
    h.push_back(w);
  } else {
    h.insert(std::upper_bound(h.begin(), h.end(), w.first,
                              [](Time t, const Write& e) { return t < e.first; }),
             w);
  }
  if (h.size() >= 2) prunable_from_ = std::min(prunable_from_, h[1].first);
}

void Timer::prune() {
  Time need = state_->t;
  if (keep_history_) need = std::min(need, pin_state_->t);
  if (cfg_->dier & kAnyDmaEnable) need = std::min(need, anchor_->t);
  if (need <= prunable_from_) return;  // every entry is still needed
  prunable_from_ = kNever;
  for (std::size_t ch = 0; ch < 4; ++ch) {
    auto& h = history_[ch];
    std::size_t drop = 0;
    while (drop + 1 < h.size() && h[drop + 1].first < need) ++drop;
    if (drop > 0) {
      const Write& last_dropped = h[drop - 1];
      history_base_[ch] = last_dropped.at(last_dropped.count - 1);
      h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    if (h.size() >= 2) prunable_from_ = std::min(prunable_from_, h[1].first);
  }
}

}  // namespace sim
