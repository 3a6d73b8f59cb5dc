// The compare registers' preload history: every value written with its time, so the
// value in effect at any past update can be told.
#include "peripherals/timer/timer_internal.h"

#include <algorithm>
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

std::uint32_t Timer::preload_run(int ch, Time t, Time step, std::uint64_t count, std::uint64_t& same,
                                  Latching& in) const {
  // The updates t, t + step, ... latch the same write while no later write comes before
  // them: up to the next entry, and within a DMA run up to the next value's write.
  const auto& h = history_[static_cast<std::size_t>(ch)];
  // The entry in effect at t is the last written before it; the caller's last one holds
  // while the next entry is not written before t (a DMA run's values, one after another).
  if (!in.known || t <= in.from || t > in.until) {
    // The first entry written at or after t: usually among the last few.
    auto next = h.end();
    for (int i = 0; i < 4 && next != h.begin() && std::prev(next)->first >= t; ++i) --next;
    if (next != h.begin() && std::prev(next)->first >= t)
      next = std::upper_bound(h.begin(), next, t, [](Time v, const Write& w) { return v <= w.first; });
    in.known = true;
    in.until = next == h.end() ? kNever : next->first;
    in.entry = next == h.begin() ? nullptr : &*std::prev(next);
    in.from = in.entry ? in.entry->first : 0;
  }
  Time limit = in.until;
  std::uint32_t value = history_base_[static_cast<std::size_t>(ch)];
  if (in.entry) {
    const Write& w = *in.entry;
    std::uint64_t j = 0;
    if (w.period != 0) {
      j = std::min<std::uint64_t>(w.count - 1, (t - 1 - w.first) / w.period);
      if (j + 1 < w.count) limit = std::min(limit, w.first + (j + 1) * w.period);
    }
    value = w.at(j);
  }
  same = limit == kNever ? count : std::min<std::uint64_t>(count, (limit - t) / step + 1);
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
    return;
  }
  h.insert(std::upper_bound(h.begin(), h.end(), w.first,
                            [](Time t, const Write& e) { return t < e.first; }),
           w);
}

void Timer::prune() {
  Time need = state_->t;
  if (keep_history_) need = std::min(need, pin_state_->t);
  if (cfg_->dier & kAnyDmaEnable) need = std::min(need, anchor_->t);
  for (std::size_t ch = 0; ch < 4; ++ch) {
    auto& h = history_[ch];
    std::size_t drop = 0;
    while (drop + 1 < h.size() && h[drop + 1].first < need) ++drop;
    if (drop == 0) continue;
    const Write& last_dropped = h[drop - 1];
    history_base_[ch] = last_dropped.at(last_dropped.count - 1);
    h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

}  // namespace sim
