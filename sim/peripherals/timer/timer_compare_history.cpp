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
