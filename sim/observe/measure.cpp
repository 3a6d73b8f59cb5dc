#include "measure.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <numeric>

namespace sim::observe {

std::string_view method_name(Measurement::Method method) {
  switch (method) {
    case Measurement::Method::ZeroCrossings: return "zero_crossings";
    case Measurement::Method::SampleSteps: return "sample_steps";
    case Measurement::Method::None: break;
  }
  return "none";
}

namespace {

// Rising crossings of `level`, in fractional sample positions. A crossing counts only
// after the signal was below level - hysteresis, so ripple near the level is not a cycle.
std::vector<double> rising_crossings(std::span<const float> x, double level, double hysteresis) {
  std::vector<double> out;
  bool armed = false;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < level - hysteresis) armed = true;
    if (armed && x[i - 1] < level && x[i] >= level) {
      out.push_back(static_cast<double>(i - 1) + (level - x[i - 1]) / (x[i] - x[i - 1]));
      armed = false;
    }
  }
  return out;
}

// The longest run of crossings spaced like the typical cycle: a carrier switched on
// mid-cycle steps up from 0 V and gives one crossing that belongs to no cycle.
std::vector<double> regular_run(const std::vector<double>& c) {
  if (c.size() < 3) return c;
  std::vector<double> gaps;
  for (std::size_t i = 1; i < c.size(); ++i) gaps.push_back(c[i] - c[i - 1]);
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  const double typical = gaps[gaps.size() / 2];
  std::size_t best_first = 0, best_length = 1, first = 0;
  for (std::size_t i = 1; i <= c.size(); ++i) {
    const bool fits = i < c.size() && std::abs(c[i] - c[i - 1] - typical) <= 0.25 * typical;
    if (fits) continue;
    if (i - first > best_length) best_first = first, best_length = i - first;
    first = i;
  }
  return {c.begin() + static_cast<std::ptrdiff_t>(best_first),
          c.begin() + static_cast<std::ptrdiff_t>(best_first + best_length)};
}

// Slope of the least-squares line through (i, y[i]).
double fitted_slope(std::span<const double> y) {
  const double n = static_cast<double>(y.size());
  const double mean_i = (n - 1) / 2;
  const double mean_y = std::accumulate(y.begin(), y.end(), 0.0) / n;
  double sxy = 0, sxx = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double di = static_cast<double>(i) - mean_i;
    sxy += di * (y[i] - mean_y);
    sxx += di * di;
  }
  return sxy / sxx;
}

double mean_of(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += v;
  return sum / static_cast<double>(x.size());
}

// Phasors of x (DC removed) at 1, 2, ..., out.size() cycles per `period` samples, in one
// pass; x[0] is sample `origin` of the segment, so phases of different stretches compare.
void phasors(std::span<const float> x, std::size_t origin, double dc, double period,
             std::span<std::complex<double>> out) {
  constexpr std::size_t kMax = 10;
  const std::size_t n = std::min(out.size(), kMax);
  // The rotations by hand: std::complex multiplication checks for infinities on every step.
  double w[kMax], step_re[kMax], step_im[kMax], sum_re[kMax] = {}, sum_im[kMax] = {}, z_re[kMax], z_im[kMax];
  for (std::size_t k = 0; k < n; ++k) {
    w[k] = -2 * std::numbers::pi * (static_cast<double>(k + 1) / period);
    step_re[k] = std::cos(w[k]), step_im[k] = std::sin(w[k]);
  }
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (i % 4096 == 0) {
      for (std::size_t k = 0; k < n; ++k) {
        const double ph = w[k] * static_cast<double>(origin + i);
        z_re[k] = std::cos(ph), z_im[k] = std::sin(ph);
      }
    }
    const double v = x[i] - dc;
    for (std::size_t k = 0; k < n; ++k) {
      sum_re[k] += v * z_re[k], sum_im[k] += v * z_im[k];
      const double re = z_re[k] * step_re[k] - z_im[k] * step_im[k];
      z_im[k] = z_re[k] * step_im[k] + z_im[k] * step_re[k];
      z_re[k] = re;
    }
  }
  for (std::size_t k = 0; k < n; ++k) out[k] = {sum_re[k], sum_im[k]};
}

std::complex<double> phasor(std::span<const float> x, std::size_t origin, double dc, double period) {
  std::complex<double> p;
  phasors(x, origin, dc, period, {&p, 1});
  return p;
}

// Refines a period estimate with every sample instead of the crossings alone: the
// phase of the fundamental, taken over consecutive stretches of whole cycles, drifts
// linearly at the rate by which the estimate is off. Each stretch's phase comes from
// its first whole cycles within `kChunkSamples`: spread over the segment, they see the
// drift as well as the whole stretches would.
double refined_period(std::span<const float> span, std::size_t origin, double dc, double period, double cycles) {
  constexpr std::size_t kChunkSamples = 2048;
  const int chunks = static_cast<int>(std::min(16.0, cycles));
  if (chunks < 2) return period;
  const double per_chunk = std::floor(cycles / chunks) * period;
  const auto window = static_cast<std::size_t>(
      std::lround(std::max(1.0, std::floor(static_cast<double>(kChunkSamples) / period)) * period));
  std::vector<double> centre, phase;
  for (int j = 0; j < chunks; ++j) {
    const auto a = static_cast<std::size_t>(std::lround(j * per_chunk));
    auto b = std::min(span.size(), static_cast<std::size_t>(std::lround((j + 1) * per_chunk)));
    if (b <= a) break;
    b = std::min(b, a + window);
    double ph = std::arg(phasor(span.subspan(a, b - a), origin + a, dc, period));
    if (!phase.empty()) ph += 2 * std::numbers::pi * std::round((phase.back() - ph) / (2 * std::numbers::pi));
    centre.push_back(static_cast<double>(origin + a) + static_cast<double>(b - a - 1) / 2);
    phase.push_back(ph);
  }
  if (phase.size() < 2) return period;
  const double n = static_cast<double>(phase.size());
  double mc = 0, mp = 0, sxy = 0, sxx = 0;
  for (std::size_t j = 0; j < phase.size(); ++j) mc += centre[j] / n, mp += phase[j] / n;
  for (std::size_t j = 0; j < phase.size(); ++j)
    sxy += (centre[j] - mc) * (phase[j] - mp), sxx += (centre[j] - mc) * (centre[j] - mc);
  // The phasor at f0 of a tone at f turns by 2 pi (f - f0) per sample.
  const double f = 1 / period + (sxy / sxx) / (2 * std::numbers::pi);
  return 1 / f;
}

}  // namespace

Measurement analyze_samples(std::span<const float> x, double rate_hz) {
  Measurement m;
  if (x.size() < 8) return m;
  const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
  const double swing = *hi - *lo;
  if (swing < 0.01) return m;  // no tone: a level held or below 10 mV peak to peak
  const double hysteresis = swing / 8;
  auto crossings = regular_run(rising_crossings(x, mean_of(x), hysteresis));
  if (crossings.size() < 2) return m;
  // The whole-segment mean is off by the partial cycles at the ends; the mean over whole
  // cycles is the DC level whose crossings are equally spaced.
  const auto whole = [&](const std::vector<double>& c) {
    const auto first = static_cast<std::size_t>(std::ceil(c.front()));
    const auto last = static_cast<std::size_t>(std::floor(c.back()));
    return x.subspan(first, last - first + 1);
  };
  auto span = whole(crossings);
  double dc = mean_of(span);
  auto refined = regular_run(rising_crossings(x, dc, hysteresis));
  if (refined.size() >= 2) crossings = std::move(refined);
  span = whole(crossings);
  const auto first = static_cast<std::size_t>(std::ceil(crossings.front()));
  dc = mean_of(span);

  const double period_samples = refined_period(span, first, dc, fitted_slope(crossings),
                                               static_cast<double>(crossings.size() - 1));
  const double f = rate_hz / period_samples;
  std::size_t orders = 1;
  while (orders < 10 && static_cast<double>(orders + 1) * f < rate_hz / 2) ++orders;
  std::complex<double> bins[10];
  phasors(span, first, dc, period_samples, {bins, orders});
  const double scale = 2 / static_cast<double>(span.size());
  const double a1 = scale * std::abs(bins[0]);
  double harmonics = 0;
  for (std::size_t k = 1; k < orders; ++k) {
    const double ak = scale * std::abs(bins[k]);
    harmonics += ak * ak;
  }
  m.method = Measurement::Method::ZeroCrossings;
  m.frequency_hz = f;
  m.amplitude_v = a1;
  m.dc_v = dc;
  m.thd_percent = a1 > 0 ? 100 * std::sqrt(harmonics) / a1 : 0;
  m.cycles = static_cast<double>(crossings.size() - 1);
  return m;
}

std::optional<double> frequency_from_steps(std::span<const Block> blocks, Time carrier_period,
                                           unsigned entries_per_cycle) {
  std::vector<double> changes;
  for (std::size_t i = 1; i < blocks.size(); ++i)
    if (blocks[i].volts != blocks[i - 1].volts) changes.push_back(static_cast<double>(blocks[i].start));
  if (changes.size() < 4) return std::nullopt;
  std::vector<double> gaps;
  for (std::size_t i = 1; i < changes.size(); ++i) gaps.push_back(changes[i] - changes[i - 1]);
  const double period = static_cast<double>(carrier_period);
  const double shortest = *std::min_element(gaps.begin(), gaps.end());
  if (shortest < 2 * period) return std::nullopt;  // entries too short to tell apart

  // Entry numbers: equal neighbouring entries show no change, so a gap may span several
  // entries. Quantised to the carrier period, the gap of a single entry is the shortest
  // gap or one period more, and those gaps average to the entry period; with that, then
  // with each fitted period, the entry numbers are counted again.
  double sum = 0, count = 0;
  for (std::size_t i = 1; i < changes.size(); ++i) {
    const double gap = changes[i] - changes[i - 1];
    if (gap <= shortest + period) sum += gap, count += 1;
  }
  double entry_ticks = sum / count;
  std::vector<double> entry(changes.size());
  std::vector<bool> use(changes.size(), true);
  auto number = [&] {
    entry[0] = 0;
    for (std::size_t i = 1; i < changes.size(); ++i)
      entry[i] = entry[i - 1] + std::max(1.0, std::round((changes[i] - changes[i - 1]) / entry_ticks));
  };
  auto fit = [&](double& offset) {
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (!use[i]) continue;
      n += 1, sx += entry[i], sy += changes[i], sxx += entry[i] * entry[i], sxy += entry[i] * changes[i];
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    offset = (sy - slope * sx) / n;
    return slope;
  };
  double offset = 0;
  for (int pass = 0; pass < 3; ++pass) {
    number();
    entry_ticks = fit(offset);
  }
  // A restart abandons the entry in progress: drop changes that miss the line by more
  // than the carrier period's quantisation, then fit again.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    use[i] = std::abs(changes[i] - (offset + entry_ticks * entry[i])) <= 1.5 * period;
    kept += use[i];
  }
  if (kept < 4) return std::nullopt;
  entry_ticks = fit(offset);
  return static_cast<double>(kTicksPerSecond) / (entry_ticks * entries_per_cycle);
}

SegmentMeter::SegmentMeter(int channel, AnalogChannel& analog, const AnalogOptions& analog_options,
                           const MeterOptions& options)
    : channel_(channel), carrier_period_(analog_options.carrier_period), options_(options) {
  analog.add_block_sink([this](const Block& b) { on_block(b); });
  analog.add_sampler_runs(options_.rate_hz, [this](const SampleRun& r) { on_samples(r); }, &open_);
}

void SegmentMeter::restart(Time time, std::uint32_t ticks) { pending_.push_back({time, ticks}); }

void SegmentMeter::open(Time start) {
  open_ = true;
  start_ = start;
  samples_.clear();
  blocks_.clear();
  segment_ticks_ = ticks_;
  first_index_ = (start * options_.rate_hz + kTicksPerSecond - 1) / kTicksPerSecond;
}

void SegmentMeter::close(Time end) {
  if (!open_) return;
  open_ = false;
  if (end < start_ + 2 * carrier_period_) return;  // a glimpse between two retunes
  // Drop what was gathered after the end (while waiting to see whether the carrier stopped).
  // Sample i lies at floor(i * kTicksPerSecond / rate) ticks, before `end` exactly when
  // i * kTicksPerSecond < end * rate.
  const std::uint64_t first_after = (end * options_.rate_hz + kTicksPerSecond - 1) / kTicksPerSecond;
  if (first_after <= first_index_) {
    samples_.clear();
  } else if (first_after - first_index_ < samples_.size()) {
    samples_.resize(first_after - first_index_);
  }
  while (!blocks_.empty() && blocks_.back().start >= end) blocks_.pop_back();

  segments_.push_back(measured(end, samples_, blocks_));
  if (listener_) listener_(segments_.back());
}

Segment SegmentMeter::measured(Time end, std::span<const float> samples, std::span<const Block> blocks) const {
  Segment seg{channel_, start_, end, segment_ticks_, analyze_samples(samples, options_.rate_hz)};
  if (seg.measurement.method == Measurement::Method::None) {
    if (auto f = frequency_from_steps(blocks, carrier_period_, options_.entries_per_cycle)) {
      seg.measurement.method = Measurement::Method::SampleSteps;
      seg.measurement.frequency_hz = f;
      seg.measurement.cycles = to_seconds(end - start_) * *f;
    }
  }
  return seg;
}

std::optional<Segment> SegmentMeter::current() const {
  if (!open_ || !running_) return std::nullopt;
  // The last half second is plenty for a live figure and keeps the look cheap.
  const std::size_t keep = options_.rate_hz / 2;
  const std::span<const float> recent(samples_.data() + (samples_.size() > keep ? samples_.size() - keep : 0),
                                      std::min(samples_.size(), keep));
  const std::size_t keep_blocks = static_cast<std::size_t>(milliseconds(500) / carrier_period_);
  const std::span<const Block> recent_blocks(
      blocks_.data() + (blocks_.size() > keep_blocks ? blocks_.size() - keep_blocks : 0),
      std::min(blocks_.size(), keep_blocks));
  return measured(last_active_end_, recent, recent_blocks);
}

void SegmentMeter::on_block(const Block& block) {
  // A quiet stretch may come as one long block (nothing else made the channel catch up):
  // cut it where a block of single periods would have shown the carrier gone.
  const Time gone = last_active_end_ + options_.carrier_gap;
  if (!block.active && running_ && block.start < gone && block.end > gone) {
    const Time cut = block.start + (gone - block.start + carrier_period_ - 1) / carrier_period_ * carrier_period_;
    if (cut < block.end) {
      on_block(Block{block.start, cut, block.volts, false});
      on_block(Block{cut, block.end, block.volts, false});
      return;
    }
  }
  while (!pending_.empty() && pending_.front().time < block.end) {
    const Restart r = pending_.front();
    pending_.pop_front();
    // A retune is two update events some microseconds apart (the set-up routine runs
    // between them): one restart. The firmware never retunes again within a millisecond.
    if (open_ && (r.time < start_ + 2 * carrier_period_ || r.time < last_restart_ + options_.retune_window)) {
      ticks_ = segment_ticks_ = r.ticks;
      last_restart_ = r.time;
      continue;
    }
    if (open_) close(running_ ? r.time : last_active_end_);
    ticks_ = r.ticks;
    last_restart_ = r.time;
    if (running_) open(r.time);
  }
  if (block.active) {
    if (!open_) open(std::max(block.start, last_restart_));
    running_ = true;
    last_active_end_ = block.end;
  } else if (running_ && block.end >= last_active_end_ + options_.carrier_gap) {
    running_ = false;
    close(last_active_end_);
  }
  if (open_ && blocks_.size() < options_.max_samples / 4) blocks_.push_back(block);
}

void SegmentMeter::on_samples(const SampleRun& run) {
  if (!open_) return;
  std::size_t i = 0;
  if (run.first < first_index_) i = static_cast<std::size_t>(std::min<std::uint64_t>(first_index_ - run.first, run.volts.size()));
  if (i == run.volts.size()) return;
  if (samples_.empty()) first_index_ = run.first + i;
  if (run.first + i != first_index_ + samples_.size()) return;
  const std::size_t n = std::min(run.volts.size() - i, options_.max_samples - std::min(options_.max_samples, samples_.size()));
  for (std::size_t k = 0; k < n; ++k) samples_.push_back(static_cast<float>(run.volts[i + k]));
}

void SegmentMeter::finish(Time end) {
  if (open_) close(std::min(end, last_active_end_));
  running_ = false;
}

}  // namespace sim::observe
