#include "analog.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sim::observe {

PeriodAverager::PeriodAverager(Time period, double high_volts) : period_(period), high_volts_(high_volts) {}

void PeriodAverager::close(Time end) {
  if (level_) high_ += end - level_since_;
  const double duty = static_cast<double>(high_) / static_cast<double>(end - start_);
  const Block b{start_, end, duty * high_volts_, changed_};
  start_ = end;
  level_since_ = end;
  high_ = 0;
  changed_ = false;
  if (holding_ && held_.end == b.start && held_.volts == b.volts && b.active) {
    held_.end = b.end;  // a run's last period: the run is whole
    release();
    return;
  }
  release();
  blocks_.push_back(b);
}

void PeriodAverager::release() {
  if (!holding_) return;
  holding_ = false;
  blocks_.push_back(held_);
}

void PeriodAverager::advance(Time t) {
  while (start_ + period_ <= t) {
    if (!changed_) {
      // A level held for whole periods is one block: cheap over long silences.
      const Time whole = (t - start_) / period_;
      close(start_ + whole * period_);
    } else {
      close(start_ + period_);
    }
  }
  release();
}

void PeriodAverager::edge(Time t, bool level) {
  advance(t);
  if (level == level_) return;
  if (level && t > start_) close(t);  // a rising edge starts a carrier period
  if (level_) high_ += t - level_since_;
  level_ = level;
  level_since_ = t;
  changed_ = true;
}

inline void PeriodAverager::run_of_periods(const PinPeriods& run) {
  if (run.count == 0) return;
  const bool pulses = run.high > 0 && run.high < run.period;
  if (pulses && run.period == period_ && !level_ && changed_ && start_ + period_ == run.start) {
    // The usual case, one run after another: the run's first rise closes the open
    // period, its first fall follows.
    close(run.start);
    high_ = run.high;
    level_since_ = run.start + run.high;
    changed_ = true;
  } else {
    // Only real level changes go in: an edge call also closes the periods before it.
    if (level_ != (run.high > 0)) edge(run.start, run.high > 0);
    if (!pulses) return;  // a level held
    edge(run.start + run.high, false);
  }
  if (run.count == 1) return;
  if (run.period != period_ || start_ != run.start) {
    for (std::uint64_t k = 1; k < run.count; ++k) {
      edge(run.start + k * run.period, true);
      edge(run.start + k * run.period + run.high, false);
    }
    return;
  }
  // Each rise closes the period before it, high for `high` of it: the periods before the
  // last are one block, held until the last closes too (then the run is one block).
  const Time last = run.start + (run.count - 1) * run.period;
  const double duty = static_cast<double>(run.high) / static_cast<double>(run.period);
  release();
  held_ = Block{run.start, last, duty * high_volts_, true};
  holding_ = true;
  start_ = last;
  level_since_ = last + run.high;
  high_ = run.high;
  level_ = false;
  changed_ = true;
}

namespace {
// A tick count as a double: the same double as from the unsigned count, which never
// reaches 2^63, without the conversion's test for that.
double as_double(Time ticks) { return static_cast<double>(static_cast<std::int64_t>(ticks)); }
}  // namespace

void PeriodAverager::periods(std::span<const PinPeriods> runs) {
  const PinPeriods* run = runs.data();
  const PinPeriods* const end = run + runs.size();
  while (run != end) {
    if (level_ || !changed_) {
      run_of_periods(*run++);
      continue;
    }
    // The usual runs, one after another, as run_of_periods takes them, with the state in
    // locals: each run's first rise closes the open period (high for `high_` of it, after
    // the run before, held), and the run's periods before its last are held in turn.
    Time start = start_, high = high_;
    Block held = held_;
    bool holding = holding_;
    bool made = false;  // `held` made here: it ends at `start`, with the open period's duty
    const PinPeriods* const from = run;
    const double period = as_double(period_);  // each run's, and the open period's length
    for (; run != end; ++run) {
      const PinPeriods r = *run;
      if (r.count == 0 || r.high == 0 || r.high >= r.period || r.period != period_ || start + period_ != r.start)
        break;
      if (holding && made) {
        // The open period is the held run's last: the run is whole.
        held.end = r.start;
        blocks_.push_back(held);
      } else {
        const double duty = as_double(high) / period;
        const Block b{start, r.start, duty * high_volts_, true};
        if (holding && held.end == b.start && held.volts == b.volts) {
          held.end = b.end;
          blocks_.push_back(held);
        } else {
          if (holding) blocks_.push_back(held);
          blocks_.push_back(b);
        }
      }
      holding = r.count > 1;
      start = r.start + (r.count - 1) * r.period;
      high = r.high;
      if (holding) {
        held = Block{r.start, start, as_double(r.high) / period * high_volts_, true};
        made = true;
      }
    }
    if (run != from) {
      start_ = start, high_ = high, level_since_ = start + high;
      held_ = held, holding_ = holding;
    }
    if (run != end) run_of_periods(*run++);
  }
}

void PeriodAverager::periods(const PinPeriods& run) { run_of_periods(run); }

AnalogChannel::AnalogChannel(const AnalogOptions& options)
    : tau_seconds_(options.corner_hz > 0 ? 1.0 / (2 * std::numbers::pi * options.corner_hz) : 0),
      carrier_period_(options.carrier_period),
      averager_(options.carrier_period, options.high_volts) {}

void AnalogChannel::add_sampler(std::uint32_t rate_hz, SampleSink sink, bool average) {
  auto each = [sink = std::move(sink)](const SampleRun& run) {
    for (std::size_t i = 0; i < run.volts.size(); ++i) sink(Sample{run.first + i, run.volts[i], run.active});
  };
  samplers_.push_back(Sampler{rate_hz, 0, std::move(each), average, nullptr, decay_per_sample(rate_hz)});
}

void AnalogChannel::add_sampler_runs(std::uint32_t rate_hz, SampleRunSink sink, const bool* wanted, bool average) {
  samplers_.push_back(Sampler{rate_hz, 0, std::move(sink), average, wanted, decay_per_sample(rate_hz)});
}

double AnalogChannel::decay_per_sample(std::uint32_t rate_hz) const {
  return tau_seconds_ > 0 ? std::exp(-1.0 / (rate_hz * tau_seconds_)) : 0;
}

double AnalogChannel::decay_over(Time length) { return decay_.of(length, tau_seconds_); }

void AnalogChannel::advance(Time t) {
  averager_.advance(t);
  pass_on();
  hand_over_samples();
}

void AnalogChannel::pass_on() {
  auto& blocks = averager_.blocks();
  for (const Block& b : blocks) on_averaged(b);
  blocks.clear();
}

void AnalogChannel::hand_over_samples() {
  for (auto& s : samplers_)
    if (!s.pending.empty()) deliver(s);
}

void AnalogChannel::deliver(Sampler& s) {
  s.sink(SampleRun{s.pending_first, s.pending, s.pending_active});
  s.pending_first += s.pending.size();
  s.pending.clear();
}

namespace {
constexpr std::size_t kRun = 1024;  // means handed over at once at most
}  // namespace

void AnalogChannel::on_averaged(const Block& block) {
  for (auto& sink : block_sinks_) sink(block);
  if (samplers_.empty()) return;
  if (!block.active || block.end - block.start <= carrier_period_) return filter_block(block);
  // Whole carrier periods of equal duty, one block for the observers of the averaged
  // signal; the filter takes each period as its own step, as the periods' edges would
  // make it, so that every sample is the same double.
  if (samplers_.size() == 1 && samplers_[0].average && !samplers_[0].wanted && tau_seconds_ > 0)
    return periods_mean(samplers_[0], block);
  for (Time t = block.start; t < block.end; t += carrier_period_)
    filter_block(Block{t, t + carrier_period_, block.volts, true});
}

void AnalogChannel::filter_block(const Block& block) {
  const double y0 = y_;
  if (samplers_.empty()) return;  // the filter output is only ever seen through samplers
  for (auto& s : samplers_)
    if (!s.wanted || *s.wanted) s.average ? sample_mean(s, block, y0) : sample(s, block, y0);
  const double v = block.volts;
  y_ = tau_seconds_ > 0 ? v + (y0 - v) * decay_over(block.end - block.start) : v;
}

// The usual audio path, one averaging sampler behind the filter over a run of whole
// periods: sample_mean's usual case with the run's constants and the sampler's state in
// locals, the same operations in the same order.
void AnalogChannel::periods_mean(Sampler& s, const Block& run) {
  const double v = run.volts;
  const double tau = tau_seconds_;
  const double decay = decay_over(carrier_period_);
  const double rate = static_cast<double>(s.rate);
  const std::uint64_t period_scaled = carrier_period_ * s.rate;
  const Sampler::Shape& quiet = shape(s, carrier_period_, Sampler::kNoInstant);  // no instant inside
  const double quiet_length = quiet.length, quiet_expm1 = quiet.rest_expm1;
  double y = y_;
  double integral = s.integral;
  std::uint64_t next = s.next;
  std::uint64_t start_scaled = run.start * s.rate;
  std::uint64_t at = next * kTicksPerSecond;
  for (Time t = run.start; t < run.end; t += carrier_period_, start_scaled += period_scaled) {
    const std::uint64_t end_scaled = start_scaled + period_scaled;
    const double d = y - v;
    if (at >= end_scaled) {
      integral += d == 0 ? v * quiet_length + ((v + d) - v) * tau * 0.0
                         : v * quiet_length + ((v + d * 1.0) - v) * tau * -quiet_expm1;
    } else if (at >= start_scaled && at + kTicksPerSecond >= end_scaled) {
      const Sampler::Shape& sh = shape(s, carrier_period_, at - start_scaled);
      integral += d == 0 ? v * sh.dt + ((v + d) - v) * tau * 0.0
                         : v * sh.dt + ((v + d * 1.0) - v) * tau * -sh.head_expm1;
      if (s.pending.empty()) {
        s.pending_first = next, s.pending_active = true;
      } else if (!s.pending_active || s.pending_first + s.pending.size() != next) {
        deliver(s);
        s.pending_first = next, s.pending_active = true;
      }
      s.pending.push_back(integral * rate);
      integral = 0;
      if (s.pending.size() == kRun) deliver(s);
      ++next;
      at += kTicksPerSecond;
      const double rest = sh.length - sh.dt;
      integral += d == 0 ? v * rest + ((v + d) - v) * tau * 0.0
                         : v * rest + ((v + d * sh.decay) - v) * tau * -sh.rest_expm1;
    } else {
      s.integral = integral, s.next = next;
      sample_mean_long(s, Block{t, t + carrier_period_, v, true}, y);
      integral = s.integral, next = s.next, at = next * kTicksPerSecond;
    }
    y = v + (y - v) * decay;
  }
  s.integral = integral;
  s.next = next;
  y_ = y;
}

void AnalogChannel::sample(Sampler& s, const Block& block, double y0) {
  const double v = block.volts;
  // Sample n lies at n / rate seconds = n * kTicksPerSecond / rate ticks; it belongs
  // to this block when start <= that time < end.
  const std::uint64_t start_scaled = block.start * s.rate;
  const std::uint64_t end_scaled = block.end * s.rate;
  const double scale = static_cast<double>(s.rate * kTicksPerSecond);
  if (s.next * kTicksPerSecond < start_scaled) {
    s.next = (start_scaled + kTicksPerSecond - 1) / kTicksPerSecond;
  }
  constexpr std::size_t kRun = 256;
  run_.clear();
  std::uint64_t first = s.next;
  // exp(-dt / RC) from one sample to the next is a constant factor.
  double decay = -1;
  for (; s.next * kTicksPerSecond < end_scaled; ++s.next) {
    const std::uint64_t offset = s.next * kTicksPerSecond - start_scaled;
    const double dt = static_cast<double>(offset) / scale;
    double y = v;
    if (tau_seconds_ > 0) {
      if (decay >= 0) {
        decay *= s.decay_per_sample;
      } else {
        if (offset != s.offset_scaled) s.offset_scaled = offset, s.offset_decay = std::exp(-dt / tau_seconds_);
        decay = s.offset_decay;
      }
      y = v + (y0 - v) * decay;
    }
    run_.push_back(y);
    if (run_.size() == kRun) {
      s.sink(SampleRun{first, run_, block.active});
      first += run_.size();
      run_.clear();
    }
  }
  if (!run_.empty()) s.sink(SampleRun{first, run_, block.active});
}

inline const AnalogChannel::Sampler::Shape& AnalogChannel::shape(Sampler& s, Time ticks,
                                                                  std::uint64_t offset) const {
  auto& sh = s.shapes[((ticks * 0x9E3779B97F4A7C15ull) ^ (offset * 0xC2B2AE3D27D4EB4Full)) >> 59];
  if (sh.ticks != ticks || sh.offset != offset) {
    sh.ticks = ticks, sh.offset = offset;
    fill_shape(s, sh);
  }
  return sh;
}

void AnalogChannel::fill_shape(Sampler& s, Sampler::Shape& sh) const {
  const double tau = tau_seconds_;
  sh.length = to_seconds(sh.ticks);
  if (sh.offset == Sampler::kNoInstant) {
    sh.rest_expm1 = s.expm1(-(sh.length - 0.0) / tau);
    return;
  }
  sh.dt = static_cast<double>(sh.offset) / static_cast<double>(s.rate * kTicksPerSecond);
  sh.head_expm1 = s.expm1(-(sh.dt - 0.0) / tau);
  sh.rest_expm1 = s.expm1(-(sh.length - sh.dt) / tau);
  sh.decay = sh.dt == 0 ? 1.0 : s.exp(-sh.dt / tau);
}

// The mean of the filter output over each sample period: the integral over the part of
// the period in each block, v (b - a) + (y(a) - v) RC (1 - exp(-(b - a) / RC)) with
// y(a) = v + (y0 - v) exp(-a / RC), summed and times the rate. The same operations in
// the same order as ever, so every sample is the same double; exp and expm1 come from
// the sampler's memo (or the block's shape), and exp(-0) is 1 exactly.
void AnalogChannel::sample_mean(Sampler& s, const Block& block, double y0) {
  const double tau = tau_seconds_;
  const std::uint64_t start_scaled = block.start * s.rate;
  const std::uint64_t end_scaled = block.end * s.rate;
  const std::uint64_t at = s.next * kTicksPerSecond;
  // At most one sample instant: the usual carrier period, from its shape's values.
  if (tau <= 0 || at < start_scaled || at + kTicksPerSecond < end_scaled) return sample_mean_long(s, block, y0);
  const double v = block.volts;
  const double d = y0 - v;
  const bool one = at < end_scaled;
  const Sampler::Shape& sh = shape(s, block.end - block.start, one ? at - start_scaled : Sampler::kNoInstant);
  if (!one) {
    s.integral += d == 0 ? v * sh.length + ((v + d) - v) * tau * 0.0
                         : v * sh.length + ((v + d * 1.0) - v) * tau * -sh.rest_expm1;
    return;
  }
  s.integral += d == 0 ? v * sh.dt + ((v + d) - v) * tau * 0.0
                       : v * sh.dt + ((v + d * 1.0) - v) * tau * -sh.head_expm1;
  if (!s.pending.empty() && (s.pending_active != block.active || s.pending_first + s.pending.size() != s.next))
    deliver(s);
  if (s.pending.empty()) s.pending_first = s.next, s.pending_active = block.active;
  s.pending.push_back(s.integral * static_cast<double>(s.rate));
  s.integral = 0;
  if (s.pending.size() == kRun) deliver(s);
  ++s.next;
  const double rest = sh.length - sh.dt;
  s.integral += d == 0 ? v * rest + ((v + d) - v) * tau * 0.0
                       : v * rest + ((v + d * sh.decay) - v) * tau * -sh.rest_expm1;
}

// Any block: no filter, a gap to resume after, or several sample instants (a long quiet block).
void AnalogChannel::sample_mean_long(Sampler& s, const Block& block, double y0) {
  const double v = block.volts;
  const double tau = tau_seconds_;
  const double d = y0 - v;
  auto integral = [&](double a, double b) {
    if (tau <= 0) return v * (b - a);
    // Settled (y0 = v): the decaying term is +0 whatever exp and expm1 give, which
    // spares them at the many distinct instants inside a long quiet block.
    if (d == 0) return v * (b - a) + ((v + d) - v) * tau * 0.0;
    return v * (b - a) + ((v + d * (a == 0 ? 1.0 : s.exp(-a / tau))) - v) * tau * -s.expm1(-(b - a) / tau);
  };
  const double length = to_seconds(block.end - block.start);
  const std::uint64_t start_scaled = block.start * s.rate;
  const std::uint64_t end_scaled = block.end * s.rate;
  if (s.next * kTicksPerSecond < start_scaled) {
    s.next = (start_scaled + kTicksPerSecond - 1) / kTicksPerSecond;
    s.integral = 0;
  }
  if (s.next * kTicksPerSecond >= end_scaled) {  // no sample instant in this block
    s.integral += integral(0, length);
    return;
  }
  const double scale = static_cast<double>(s.rate * kTicksPerSecond);
  const double rate = static_cast<double>(s.rate);
  if (!s.pending.empty() && (s.pending_active != block.active || s.pending_first + s.pending.size() != s.next))
    deliver(s);
  if (s.pending.empty()) s.pending_first = s.next, s.pending_active = block.active;
  double from = 0;  // seconds into the block already integrated
  for (; s.next * kTicksPerSecond < end_scaled; ++s.next) {
    const double dt = static_cast<double>(s.next * kTicksPerSecond - start_scaled) / scale;
    s.integral += integral(from, dt);
    from = dt;
    s.pending.push_back(s.integral * rate);
    s.integral = 0;
    if (s.pending.size() == kRun) deliver(s);
    if (v == 0 && !std::signbit(v) && (tau <= 0 || d == 0)) {
      // Silent and settled: every integral from here on is +0 whatever its bounds, so
      // every further mean is +0 (the usual stretch of an output that is off).
      std::uint64_t left = (end_scaled - 1) / kTicksPerSecond - s.next;
      s.next += left + 1;
      while (left > 0) {
        const std::size_t take = std::min<std::uint64_t>(left, kRun - s.pending.size());
        s.pending.insert(s.pending.end(), take, 0.0);
        left -= take;
        if (s.pending.size() == kRun) deliver(s);
      }
      s.integral = 0;
      return;
    }
  }
  s.integral += integral(from, length);
}

}  // namespace sim::observe
