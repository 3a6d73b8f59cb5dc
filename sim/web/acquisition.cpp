/*
 * Turns the recent past into scope screens. Blocks pass through a first-order low-pass into a
 * ChannelHistory, pin changes go into an EdgeHistory, and old entries fall off the front of both.
 * capture asks the trigger channel for its last crossing, then has both channels draw their
 * columns from the same start. Blocks and edges must come in time order, since many lookups are
 * binary searches. EdgeHistory measures its window back from the time given to advance, which edge
 * does not move.
 */
#include "web/acquisition.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace sim::web {

// A corner of zero or less gives a time constant of 0, which the other methods take as no filter.
ChannelHistory::ChannelHistory(double corner_hz, Time keep)
    : tau_ticks_(corner_hz > 0 ? kTicksPerSecond / (2 * std::numbers::pi * corner_hz) : 0), keep_(keep) {}

void ChannelHistory::add(const observe::Block& block) {
  const float output = static_cast<float>(y_);
  const std::uint64_t in_chunk = added_++ % kChunk;
  open_ = in_chunk == 0 ? Range{output, output} : Range{std::min(open_.low, output), std::max(open_.high, output)};
  if (in_chunk == kChunk - 1) chunks_.push_back(open_);
  blocks_.push_back({block.start, static_cast<float>(block.volts), output});
  const double length = static_cast<double>(block.end - block.start);
  // Exact response over one block: from 0 V towards 1 V, a block one time constant long ends at
  // about 0.632 V. This is the next block's starting output, so y_ changes only after this block
  // has been stored.
  y_ = tau_ticks_ > 0 ? block.volts + (y_ - block.volts) * std::exp(-length / tau_ticks_) : block.volts;
  end_ = block.end;
  // The front block ends where the second starts, so it goes only once all of it is older than
  // keep_; the newest block stays whatever its age.
  while (blocks_.size() > 1 && end_ - blocks_[1].start > keep_) {
    blocks_.pop_front();
    // A chunk's range leaves with the last of its 32 blocks, which keeps chunks_ in step with the
    // index used in widen.
    if (++dropped_ % kChunk == 0) chunks_.pop_front();
  }
}

void ChannelHistory::widen(std::size_t first, std::size_t last, double& low, double& high) const {
  // A whole chunk within the range has all its blocks still kept: only the front one can
  // have lost some, and it starts before the oldest kept block.
  const std::uint64_t front_chunk = dropped_ / kChunk;
  auto block = blocks_.begin() + static_cast<std::ptrdiff_t>(first);
  // Blocks are numbered from the first ever added, so chunk borders stay put as the front is
  // dropped. With dropped_ 40, first 3 and last 60, b steps singly through 43..63, takes 64..95
  // from chunks_[2 - 1], then steps through 96..100.
  for (std::uint64_t b = dropped_ + first, end = dropped_ + last + 1; b < end;) {
    if (b % kChunk == 0 && b + kChunk <= end) {
      const Range& r = chunks_[b / kChunk - front_chunk];
      low = std::min<double>(low, r.low);
      high = std::max<double>(high, r.high);
      b += kChunk;
      block += kChunk;
    } else {
      low = std::min<double>(low, block->output);
      high = std::max<double>(high, block->output);
      ++b;
      ++block;
    }
  }
}

std::size_t ChannelHistory::last_before(std::size_t i, Time t, bool at_too) const {
  const auto before = [t, at_too](const Point& p) { return at_too ? p.start <= t : p.start < t; };
  // A short span is a few steps on; a long one is searched.
  auto next = blocks_.begin() + static_cast<std::ptrdiff_t>(i) + 1;
  for (int step = 0; step < 8; ++step, ++next)
    if (next == blocks_.end() || !before(*next)) return static_cast<std::size_t>(next - blocks_.begin()) - 1;
  next = std::partition_point(next, blocks_.end(), before);
  return static_cast<std::size_t>(next - blocks_.begin()) - 1;
}

std::size_t ChannelHistory::index_at(Time t) const {
  const auto it = std::upper_bound(blocks_.begin(), blocks_.end(), t,
                                   [](Time value, const Point& p) { return value < p.start; });
  return it == blocks_.begin() ? 0 : static_cast<std::size_t>(it - blocks_.begin()) - 1;
}

double ChannelHistory::output_in(std::size_t i, Time t) const {
  const Point& p = blocks_[i];
  if (t <= p.start || tau_ticks_ <= 0) return t <= p.start ? p.output : p.volts;
  return p.volts + (p.output - p.volts) * std::exp(-static_cast<double>(t - p.start) / tau_ticks_);
}

double ChannelHistory::at(Time t) const {
  if (blocks_.empty()) return 0;
  // Past the last block the input is unknown, so the output is held at its value at end_.
  return output_in(index_at(t), std::min(t, end_));
}

void ChannelHistory::columns(Time start, Time span, std::size_t n, std::vector<float>& low,
                             std::vector<float>& high) const {
  constexpr float kNone = std::numeric_limits<float>::quiet_NaN();
  low.assign(n, kNone);
  high.assign(n, kNone);
  if (blocks_.empty() || n == 0) return;
  std::size_t i = index_at(start);
  for (std::size_t c = 0; c < n; ++c) {
    // Both ends are worked out from the whole span, so rounding does not add up and each column
    // begins exactly where the one before ended.
    const Time a = start + span * c / n;
    const Time b = start + span * (c + 1) / n;
    if (a < first() || b > end_) continue;
    i = last_before(i, a, true);                     // the block that holds a
    const std::size_t last = last_before(i, b, false);  // the last one that starts before b
    // Within a block the output moves one way only, towards the block's voltage, so the extremes
    // lie at the column's two ends or at a block start between them.
    double lo = output_in(i, a), hi = lo;
    if (last > i) widen(i + 1, last, lo, hi);
    i = std::max(i, last);
    const double yb = output_in(i, b);
    low[c] = static_cast<float>(std::min(lo, yb));
    high[c] = static_cast<float>(std::max(hi, yb));
  }
}

std::optional<Time> ChannelHistory::last_crossing(Time earliest, Time latest, double volts, Slope slope) const {
  if (blocks_.size() < 2 || latest < first()) return std::nullopt;
  for (std::size_t i = index_at(latest); i >= 1 && blocks_[i].start >= earliest; --i) {
    const double p = blocks_[i - 1].output, q = blocks_[i].output;
    const bool crosses = slope == Slope::Rising ? (p < volts && q >= volts) : (p > volts && q <= volts);
    if (!crosses) continue;
    // Within a block the output runs exponentially towards the block's input: solve
    // for the instant exactly.
    const double length = static_cast<double>(blocks_[i].start - blocks_[i - 1].start);
    // Solves volts = v + (p - v) * exp(-dt / tau): from 0 V towards 1 V, a 0.5 V threshold gives
    // ratio 0.5 and dt = 0.693 tau. The straight-line estimate stays when there is no filter or
    // the ratio is out of range.
    const double v = blocks_[i - 1].volts, ratio = (volts - v) / (p - v);
    double dt = (volts - p) / (q - p) * length;
    if (tau_ticks_ > 0 && ratio > 0 && ratio <= 1) dt = std::min(length, -tau_ticks_ * std::log(ratio));
    const Time t = blocks_[i - 1].start + static_cast<Time>(dt);
    if (t <= latest && t >= earliest) return t;
  }
  return std::nullopt;
}

void ChannelHistory::sample(Time start, Time step, std::span<double> out) const {
  if (blocks_.empty()) {
    std::fill(out.begin(), out.end(), 0.0);
    return;
  }
  std::size_t i = index_at(start);
  for (std::size_t k = 0; k < out.size(); ++k) {
    const Time t = std::min(start + step * k, end_);
    while (i + 1 < blocks_.size() && blocks_[i + 1].start <= t) ++i;
    out[k] = output_in(i, t);
  }
}

std::optional<Trace> capture(const ChannelHistory& ch1, const ChannelHistory& ch2, const ScopeSettings& settings) {
  const Time span = static_cast<Time>(settings.seconds_per_div * ScopeSettings::kDivisions * kTicksPerSecond);
  const Time complete = std::min(ch1.last(), ch2.last());
  const Time first = std::max(ch1.first(), ch2.first());
  if (complete <= first + span / 2) {
    if (settings.mode != TriggerMode::Auto) return std::nullopt;
  }
  Trace trace;
  trace.span = span;
  const ChannelHistory& source = settings.trigger_channel == 2 ? ch2 : ch1;
  if (complete >= first + span) {
    // The trigger sits in the middle of the screen.
    const Time latest = complete - span / 2;
    // At 2 ms per division the span is 20 ms, so the search goes back 250 ms. The crossing must
    // also have half a screen of kept past on its left.
    const Time look_back = std::max<Time>(2 * span, milliseconds(250));
    const Time earliest = std::max(first + span / 2, latest > look_back ? latest - look_back : 0);
    if (const auto t = source.last_crossing(earliest, latest, settings.trigger_volts, settings.slope)) {
      trace.triggered = true;
      trace.trigger = *t;
      trace.start = *t - span / 2;
    }
  }
  if (!trace.triggered) {
    if (settings.mode != TriggerMode::Auto) return std::nullopt;
    // A free-running screen shows the newest span; early on it starts at 0, and columns leaves the
    // parts without data as NaN.
    trace.start = complete > span ? complete - span : 0;
  }
  for (int c = 0; c < 2; ++c)
    (c == 0 ? ch1 : ch2).columns(trace.start, span, ScopeSettings::kColumns, trace.low[c], trace.high[c]);
  return trace;
}

void EdgeHistory::edge(int channel, Time t, bool level) {
  auto& list = edges_[channel];
  list.push_back({t, level});
  // The level set by the last dropped edge is remembered, so level_at can still answer for times
  // before the first kept one.
  while (list.size() > 1 && t - list.front().time > keep_) {
    before_[channel] = list.front().level;
    list.pop_front();
  }
}

Time EdgeHistory::first() const {
  Time t = now_;
  for (const auto& list : edges_)
    if (!list.empty()) t = std::min(t, list.front().time);
  return t;
}

bool EdgeHistory::level_at(int channel, Time t) const {
  const auto& list = edges_[channel];
  const auto it = std::upper_bound(list.begin(), list.end(), t,
                                   [](Time value, const Change& c) { return value < c.time; });
  return it == list.begin() ? before_[channel] : std::prev(it)->level;
}

RawPins EdgeHistory::window(Time span, Time carrier_period) const {
  RawPins raw;
  raw.span = span;
  raw.start = now_ > span ? now_ - span : 0;
  for (int c = 0; c < 2; ++c) {
    bool found = false;
    // Newest first, so the latest rising edge with a full span after it wins; for a 50 us span and
    // a 10 us period only the last 70 us are searched. Index 1 is tried only when index 0 has
    // none.
    for (auto it = edges_[c].rbegin(); it != edges_[c].rend() && now_ - it->time < span + 2 * carrier_period; ++it)
      if (it->level && it->time + span <= now_) {
        raw.start = it->time;
        found = true;
        break;
      }
    if (found) break;
  }
  for (int c = 0; c < 2; ++c) {
    raw.initial[c] = level_at(c, raw.start);
    const auto& list = edges_[c];
    auto it = std::upper_bound(list.begin(), list.end(), raw.start,
                               [](Time value, const Change& e) { return value < e.time; });
    std::optional<Time> rise, fall;
    for (; it != list.end() && it->time < raw.start + span; ++it) {
      raw.edges[c].push_back(it->time - raw.start);
      if (it->level) {
        // Needs a rise, a fall and another rise after the start; later periods overwrite earlier
        // ones. Rise 10, fall 13, rise 20 gives 3 / 10 = 0.3.
        if (rise && fall && *fall > *rise)
          raw.duty[c] = static_cast<double>(*fall - *rise) / static_cast<double>(it->time - *rise);
        rise = it->time;
      } else {
        fall = it->time;
      }
    }
  }
  return raw;
}

std::vector<EdgeHistory::Edge> EdgeHistory::between(Time from, Time to) const {
  std::vector<Edge> out;
  for (int c = 0; c < 2; ++c)
    for (const auto& e : edges_[c])
      if (e.time >= from && e.time < to) out.push_back({e.time, c, e.level});
  // Stable, so when both pins change at the same instant channel 0 comes first.
  std::stable_sort(out.begin(), out.end(), [](const Edge& a, const Edge& b) { return a.time < b.time; });
  return out;
}

}  // namespace sim::web
