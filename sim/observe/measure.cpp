#include "measure.h"

#include "base/target_clones.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <numeric>
#include <thread>
#include <tuple>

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


// A segment's filter output as float samples.
class SampleSignal {
 public:
  explicit SampleSignal(std::span<const float> x) : x_(x) {}
  std::size_t size() const { return x_.size(); }
  std::pair<double, double> minmax() const {
    const auto [lo, hi] = std::minmax_element(x_.begin(), x_.end());
    return {*lo, *hi};
  }
  // Mean of samples [a, b).
  double mean(std::size_t a, std::size_t b) const { return mean_of(x_.subspan(a, b - a)); }
  std::vector<double> rising_crossings(double level, double hysteresis) const {
    return observe::rising_crossings(x_, level, hysteresis);
  }
  // Phasors of samples [a, b), phases counted from sample 0.
  void phasors(std::size_t a, std::size_t b, double dc, double period, std::span<std::complex<double>> out) const {
    observe::phasors(x_.subspan(a, b - a), a, dc, period, out);
  }

 private:
  std::span<const float> x_;
};

// 1 - rho e^(j theta), accurate also when it is small.
std::complex<double> one_minus_polar(double rho, double theta) {
  if (rho == 1) {
    const double h = std::sin(theta / 2);
    return {2 * h * h, -std::sin(theta)};
  }
  return {1 - rho * std::cos(theta), -rho * std::sin(theta)};
}

// Per stretch length, each harmonic's two geometric sums (over r^i and (q r)^i, r the
// harmonic's rotation per sample) and its rotation over the whole stretch.
template <std::size_t n>
struct HarmonicTerms {
  double g1r[n], g1i[n], g2r[n], g2i[n], rr[n], ri[n];
};
constexpr std::uint32_t kNoTerms = ~std::uint32_t{0};
constexpr std::size_t kTermLengths = 256;

// The share of `count` whole stretches in the phasors of n harmonics (each stretch's two
// geometric sums weighted by its level above `dc` and its offset, turned by the rotation z
// at the stretch) and z turned on over each, while the terms of their lengths are made
// (`slot`: index into `terms` by length, kNoTerms if not). Returns the number taken.
// On separate arrays, local so that they may stay in registers, and so that the loop over
// the harmonics runs in vector lanes.
template <std::size_t n>
[[gnu::always_inline]] inline std::size_t harmonics_of_stretches(
    const SampleStretch* __restrict x, std::size_t count, const std::uint32_t* __restrict slot,
    const HarmonicTerms<n>* __restrict terms, double dc, double* __restrict zr, double* __restrict zi,
    double* __restrict sr, double* __restrict si) {
  double z_re[n], z_im[n], s_re[n], s_im[n];
  std::copy_n(zr, n, z_re), std::copy_n(zi, n, z_im), std::copy_n(sr, n, s_re), std::copy_n(si, n, s_im);
  std::size_t j = 0;
  for (; j < count; ++j) {
    if (x[j].count >= kTermLengths || slot[x[j].count] == kNoTerms) break;
    const HarmonicTerms<n>& t = terms[slot[x[j].count]];
    const double u = x[j].v - dc, c = x[j].c;
    for (std::size_t k = 0; k < n; ++k) {
      const double tr = u * t.g1r[k] + c * t.g2r[k], ti = u * t.g1i[k] + c * t.g2i[k];
      s_re[k] += z_re[k] * tr - z_im[k] * ti, s_im[k] += z_re[k] * ti + z_im[k] * tr;
      const double r = z_re[k] * t.rr[k] - z_im[k] * t.ri[k];
      z_im[k] = z_re[k] * t.ri[k] + z_im[k] * t.rr[k];
      z_re[k] = r;
    }
  }
  std::copy_n(z_re, n, zr), std::copy_n(z_im, n, zi), std::copy_n(s_re, n, sr), std::copy_n(s_im, n, si);
  return j;
}

// The ten harmonics in lanes of four where the processor has AVX2 (no fused multiply-add
// there, so the same roundings everywhere).
SINUVO_TARGET_CLONES("avx2", "default")
std::size_t ten_harmonics(const SampleStretch* x, std::size_t count, const std::uint32_t* slot,
                          const HarmonicTerms<10>* terms, double dc, double* zr, double* zi, double* sr, double* si) {
  return harmonics_of_stretches<10>(x, count, slot, terms, dc, zr, zi, sr, si);
}

// A segment's filter output as the closed form of each block's samples (v + c q^i):
// sums and phasors of a block come in a few operations, whatever its length, and no
// sample needs to be made or stored.
class StretchSignal {
 public:
  // One pass at the start gives every stretch's first and last sample and the running
  // sum before it, for the extremes, the means and the crossings, and the extremes of
  // each group of stretches, so that the crossings pass over groups far from the level.
  StretchSignal(std::span<const SampleStretch> s, double q)
      : s_(s),
        q_(q),
        starts_(std::make_unique_for_overwrite<std::size_t[]>(s.size() + 1)),
        first_(std::make_unique_for_overwrite<double[]>(s.size())),
        last_(std::make_unique_for_overwrite<double[]>(s.size())),
        sums_(std::make_unique_for_overwrite<double[]>(s.size() + 1)),
        groups_((s.size() + kGroup - 1) / kGroup) {
    std::size_t at = 0;
    double sum = 0;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      Group& group = groups_[g];
      for (std::size_t k = g * kGroup, end = std::min(k + kGroup, s.size()); k < end; ++k) {
        const SampleStretch& x = s[k];
        starts_[k] = at, at += x.count;
        const double first = x.v + x.c, last = x.v + x.c * power(x.count - 1);
        first_[k] = first, last_[k] = last;
        sums_[k] = sum, sum = add_sum(sum, x);
        group.lo = std::min({group.lo, first, last}), group.hi = std::max({group.hi, first, last});
        group.has_empty |= x.count == 0;
      }
    }
    starts_[s.size()] = at;
    sums_[s.size()] = sum;
  }
  std::size_t size() const { return starts_[s_.size()]; }

  std::pair<double, double> minmax() const {
    double lo = INFINITY, hi = -INFINITY;
    for (const Group& g : groups_) lo = std::min(lo, g.lo), hi = std::max(hi, g.hi);
    return {lo, hi};
  }

  double mean(std::size_t a, std::size_t b) const {
    // Whole stretches from the running sums, the cut ones at the ends by themselves.
    const std::size_t ka = stretch_at(a), kb = stretch_at(b - 1);
    double sum = 0;
    if (a == 0 && b == size()) {
      sum = sums_[s_.size()];
    } else if (ka == kb) {
      each(a, b, [&](const SampleStretch& x, std::size_t) { sum = add_sum(sum, x); });
    } else {
      double ends = 0;
      each(a, starts_[ka + 1], [&](const SampleStretch& x, std::size_t) { ends = add_sum(ends, x); });
      each(starts_[kb], b, [&](const SampleStretch& x, std::size_t) { ends = add_sum(ends, x); });
      sum = (sums_[kb] - sums_[ka + 1]) + ends;
    }
    return sum / static_cast<double>(b - a);
  }

  std::vector<double> rising_crossings(double level, double hysteresis) const {
    std::vector<double> out;
    bool armed = false, started = false;
    double prev = 0;
    auto pair = [&](double a, double b, std::size_t i) {  // samples i - 1 and i
      if (a < level - hysteresis) armed = true;
      if (armed && a < level && b >= level) {
        out.push_back(static_cast<double>(i - 1) + (level - a) / (b - a));
        armed = false;
      }
    };
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      const std::size_t k0 = g * kGroup, k1 = std::min(k0 + kGroup, s_.size());
      const Group& group = groups_[g];
      // A group wholly at or above the level arms nothing and crosses nothing inside; one
      // wholly below it crosses nothing and arms when a sample is below the band. Either
      // way only its first sample pairs with the one before.
      if (!group.has_empty && (group.lo >= level || group.hi < level)) {
        if (started) pair(prev, first_[k0], starts_[k0]);
        started = true;
        if (group.hi < level && group.lo < level - hysteresis) armed = true;
        prev = last_[k1 - 1];
        continue;
      }
      for (std::size_t k = k0; k < k1; ++k) {
        const SampleStretch& x = s_[k];
        if (x.count == 0) continue;
        const std::size_t at = starts_[k];
        const double first = first_[k], last = last_[k];
        const double lo = std::min(first, last), hi = std::max(first, last);
        if (started) pair(prev, first, at);
        started = true;
        if (lo >= level) {
          // Inside: nothing below the level, so nothing arms and nothing crosses.
        } else if (hi < level - hysteresis) {
          if (x.count >= 2) armed = true;  // inside: all below, none reaching the level
        } else if (last < level || x.c >= 0) {
          // A stretch is monotonic: one that stays below the level or falls crosses
          // nothing inside; it arms when a sample before its last is below the band.
          const double lowest = x.c >= 0 ? x.v + x.c * power(x.count - 2) : first;
          if (x.count >= 2 && lowest < level - hysteresis) armed = true;
        } else {
          double y = first, cq = x.c;
          for (std::size_t i = 1; i < x.count; ++i) {
            cq *= q_;
            const double next = x.v + cq;
            pair(y, next, at + i);
            if (next >= level) break;  // rising: the rest stay at or above the level
            y = next;
          }
        }
        prev = last;
      }
    }
    return out;
  }

  // The fundamental alone, or every harmonic up to the 10th (those not asked for are
  // made too, so that the loop over them has a fixed length and runs in vector lanes).
  void phasors(std::size_t a, std::size_t b, double dc, double period, std::span<std::complex<double>> out) const {
    std::complex<double> all[10];
    if (out.size() == 1) {
      phasors_of<1>(a, b, dc, period, all);
    } else {
      phasors_of<10>(a, b, dc, period, all);
    }
    std::copy_n(all, std::min<std::size_t>(out.size(), 10), out.begin());
  }

 private:
  template <std::size_t n>
  void phasors_of(std::size_t a, std::size_t b, double dc, double period, std::complex<double>* out) const {
    constexpr std::size_t kMax = n, kResync = 1024;
    double w[kMax];
    for (std::size_t k = 0; k < n; ++k) w[k] = 2 * std::numbers::pi * (static_cast<double>(k + 1) / period);
    // Sum over i < m of r^i = (1 - r^m) / (1 - r), for r = e^-jw and r = q e^-jw.
    // Per stretch length and harmonic, made when first needed: the two geometric sums and
    // the rotation over the stretch, as plain doubles (complex multiplication checks for
    // infinities on every step), kept for the next call at the same period, as are the
    // sums' denominators.
    TermCache<n>& cache = std::get<TermCache<n>>(caches_);
    if (!(cache.period == period)) {
      cache.period = period;
      cache.terms.clear();
      cache.slot.assign(kTermLengths, kNoTerms);
      for (std::size_t k = 0; k < n; ++k)
        cache.one_minus_r[k] = one_minus_polar(1, -w[k]), cache.one_minus_qr[k] = one_minus_polar(q_, -w[k]);
    }
    auto sums = [&](std::size_t k, std::uint64_t m, std::complex<double>& s1, std::complex<double>& s2) {
      const double md = static_cast<double>(m);
      s1 = one_minus_polar(1, -w[k] * md) / cache.one_minus_r[k];
      s2 = q_ == 0 ? std::complex<double>(1) : one_minus_polar(power(m), -w[k] * md) / cache.one_minus_qr[k];
    };
    auto& terms = cache.terms;
    auto& slot = cache.slot;
    auto make_terms = [&](std::uint64_t m) {
      if (slot[m] == kNoTerms) {
        slot[m] = static_cast<std::uint32_t>(terms.size());
        HarmonicTerms<n>& t = terms.emplace_back();
        for (std::size_t k = 0; k < n; ++k) {
          std::complex<double> s1, s2;
          sums(k, m, s1, s2);
          const double md = static_cast<double>(m);
          t.g1r[k] = s1.real(), t.g1i[k] = s1.imag(), t.g2r[k] = s2.real(), t.g2i[k] = s2.imag();
          t.rr[k] = std::cos(w[k] * md), t.ri[k] = -std::sin(w[k] * md);
        }
      }
    };
    double zr[kMax] = {}, zi[kMax] = {};  // the rotation at the current stretch
    double sr[kMax] = {}, si[kMax] = {};
    std::size_t taken = 0;  // stretches so far: the rotation is made afresh at every kResync-th
    auto take = [&](const SampleStretch& x, std::size_t at) {
      if (taken++ % kResync == 0) {
        for (std::size_t k = 0; k < n; ++k) {
          zr[k] = std::cos(w[k] * static_cast<double>(at)), zi[k] = -std::sin(w[k] * static_cast<double>(at));
        }
      }
      if (x.count < kTermLengths) {
        make_terms(x.count);
        harmonics_of_stretches<n>(&x, 1, slot.data(), terms.data(), dc, zr, zi, sr, si);
        return;
      }
      const double u = x.v - dc, c = x.c;
      for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> s1, s2;
        sums(k, x.count, s1, s2);
        const std::complex<double> t = u * s1 + c * s2, z(zr[k], zi[k]);
        const std::complex<double> term = z * t, next = z * std::polar(1.0, -w[k] * static_cast<double>(x.count));
        sr[k] += term.real(), si[k] += term.imag();
        zr[k] = next.real(), zi[k] = next.imag();
      }
    };
    if (b <= a) {
      std::fill_n(out, n, 0.0);
      return;
    }
    // The stretches that overlap [a, b); those before `whole_end` end by b.
    const std::size_t last = stretch_at(b - 1), whole_end = last + (starts_[last + 1] <= b ? 1 : 0);
    std::size_t k = stretch_at(a);
    while (k <= last) {
      const std::size_t lo = std::max(a, starts_[k]), hi = std::min(b, starts_[k + 1]);
      // Whole stretches whose terms are made go through in one loop, up to the next fresh
      // rotation.
      if (lo == starts_[k] && k < whole_end && taken % kResync != 0) {
        const std::size_t limit = std::min(whole_end, k + (kResync - taken % kResync));
        std::size_t done;
        if constexpr (n == 10) {
          done = ten_harmonics(s_.data() + k, limit - k, slot.data(), terms.data(), dc, zr, zi, sr, si);
        } else {
          done = harmonics_of_stretches<n>(s_.data() + k, limit - k, slot.data(), terms.data(), dc, zr, zi, sr, si);
        }
        taken += done, k += done;
        if (done > 0) continue;
      }
      SampleStretch x = s_[k];
      if (lo > starts_[k]) x.c *= std::pow(q_, static_cast<double>(lo - starts_[k]));
      x.count = hi - lo;
      take(x, lo);
      ++k;
    }
    for (std::size_t k = 0; k < n; ++k) out[k] = {sr[k], si[k]};
  }

  // `sum` plus the sum of the samples of x.
  double add_sum(double sum, const SampleStretch& x) const {
    sum += static_cast<double>(x.count) * x.v;
    if (x.c != 0) sum += x.c * (1 - power(x.count)) / (1 - q_);
    return sum;
  }
  // q^m, remembered for the short lengths that stretches have.
  double power(std::uint64_t m) const {
    if (m >= kRemembered) return std::pow(q_, static_cast<double>(m));
    double& p = powers_[m];
    if (std::isnan(p)) p = std::pow(q_, static_cast<double>(m));
    return p;
  }
  // Calls f(stretch cut to [a, b), index of its first sample) for each that overlaps.
  std::size_t stretch_at(std::size_t i) const {
    return static_cast<std::size_t>(std::upper_bound(starts_.get(), starts_.get() + s_.size() + 1, i) - starts_.get()) - 1;
  }
  template <class F>
  void each(std::size_t a, std::size_t b, F&& f) const {
    auto k = stretch_at(a);
    for (; k < s_.size() && starts_[k] < b; ++k) {
      SampleStretch x = s_[k];
      const std::size_t lo = std::max(a, starts_[k]), hi = std::min(b, starts_[k + 1]);
      if (lo > starts_[k]) x.c *= std::pow(q_, static_cast<double>(lo - starts_[k]));
      x.count = hi - lo;
      f(x, lo);
    }
  }

  template <std::size_t n>
  struct TermCache {
    double period = NAN;
    std::vector<HarmonicTerms<n>> terms;
    std::vector<std::uint32_t> slot;  // index into terms by stretch length
    std::complex<double> one_minus_r[n], one_minus_qr[n];  // 1 - r and 1 - q r per harmonic
  };
  struct Group {
    double lo = INFINITY, hi = -INFINITY;  // over its stretches' first and last samples
    bool has_empty = false;
  };
  static constexpr std::size_t kGroup = 8;

  std::span<const SampleStretch> s_;
  double q_;
  // Per stretch (and one past the last for starts_ and sums_), each written once before
  // it is read: where it starts, its first and last sample, the sum of all before it.
  std::unique_ptr<std::size_t[]> starts_;
  std::unique_ptr<double[]> first_, last_, sums_;
  std::vector<Group> groups_;  // of kGroup stretches each
  static constexpr std::size_t kRemembered = 256;
  mutable std::vector<double> powers_ = std::vector<double>(kRemembered, NAN);
  mutable std::tuple<TermCache<1>, TermCache<10>> caches_;
};

// Refines a period estimate with every sample instead of the crossings alone: the
// phase of the fundamental, taken over consecutive stretches of whole cycles, drifts
// linearly at the rate by which the estimate is off. Each stretch's phase comes from
// its first whole cycles within `kChunkSamples`: spread over the segment, they see the
// drift as well as the whole stretches would. The span is samples [origin, origin + size).
template <class Signal>
double refined_period(const Signal& x, std::size_t origin, std::size_t size, double dc, double period, double cycles) {
  constexpr std::size_t kChunkSamples = 2048;
  const int chunks = static_cast<int>(std::min(16.0, cycles));
  if (chunks < 2) return period;
  const double per_chunk = std::floor(cycles / chunks) * period;
  const auto window = static_cast<std::size_t>(
      std::lround(std::max(1.0, std::floor(static_cast<double>(kChunkSamples) / period)) * period));
  std::vector<double> centre, phase;
  for (int j = 0; j < chunks; ++j) {
    const auto a = static_cast<std::size_t>(std::lround(j * per_chunk));
    auto b = std::min(size, static_cast<std::size_t>(std::lround((j + 1) * per_chunk)));
    if (b <= a) break;
    b = std::min(b, a + window);
    std::complex<double> p;
    x.phasors(origin + a, origin + b, dc, period, {&p, 1});
    double ph = std::arg(p);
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

template <class Signal>
Measurement analyze(const Signal& x, double rate_hz) {
  Measurement m;
  if (x.size() < 8) return m;
  const auto [lo, hi] = x.minmax();
  const double swing = hi - lo;
  if (swing < 0.01) return m;  // no tone: a level held or below 10 mV peak to peak
  const double hysteresis = swing / 8;
  auto crossings = regular_run(x.rising_crossings(x.mean(0, x.size()), hysteresis));
  if (crossings.size() < 2) return m;
  // The whole-segment mean is off by the partial cycles at the ends; the mean over whole
  // cycles is the DC level whose crossings are equally spaced.
  const auto whole = [&](const std::vector<double>& c) {
    const auto first = static_cast<std::size_t>(std::ceil(c.front()));
    const auto last = static_cast<std::size_t>(std::floor(c.back()));
    return std::pair{first, last + 1};
  };
  auto [a, b] = whole(crossings);
  double dc = x.mean(a, b);
  auto refined = regular_run(x.rising_crossings(dc, hysteresis));
  if (refined.size() >= 2) crossings = std::move(refined);
  std::tie(a, b) = whole(crossings);
  dc = x.mean(a, b);

  const double period_samples = refined_period(x, a, b - a, dc, fitted_slope(crossings),
                                               static_cast<double>(crossings.size() - 1));
  const double f = rate_hz / period_samples;
  std::size_t orders = 1;
  while (orders < 10 && static_cast<double>(orders + 1) * f < rate_hz / 2) ++orders;
  std::complex<double> bins[10];
  x.phasors(a, b, dc, period_samples, {bins, orders});
  const double scale = 2 / static_cast<double>(b - a);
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

}  // namespace

Measurement analyze_samples(std::span<const float> x, double rate_hz) { return analyze(SampleSignal(x), rate_hz); }

Measurement analyze_stretches(std::span<const SampleStretch> x, double decay_per_sample, double rate_hz) {
  return analyze(StretchSignal(x, decay_per_sample), rate_hz);
}

std::optional<double> frequency_from_steps(std::span<const Time> change_times, Time carrier_period,
                                           unsigned entries_per_cycle) {
  if (change_times.size() < 4) return std::nullopt;
  std::vector<double> changes(change_times.begin(), change_times.end());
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

struct SegmentMeter::Analyst {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Closed> closed;     // handed over, oldest first
  std::vector<Segment> measured;  // in order, not yet taken by segments()
  std::vector<Closed> spare;      // emptied, for their storage
  bool busy = false;              // the front one is being measured (by one thread at a time)
  bool stop = false;
  std::thread thread;
};

SegmentMeter::SegmentMeter(int channel, AnalogChannel& analog, const AnalogOptions& analog_options,
                           const MeterOptions& options)
    : SegmentMeter(channel, analog_options, options) {
  fed_ = false;
  analog.add_block_sink([this](const Block& b) { post({Event::Kind::Block, b}); });
}

SegmentMeter::SegmentMeter(int channel, const AnalogOptions& analog_options, const MeterOptions& options)
    : channel_(channel),
      carrier_period_(analog_options.carrier_period),
      options_(options),
      tau_seconds_(analog_options.corner_hz > 0 ? 1.0 / (2 * std::numbers::pi * analog_options.corner_hz) : 0),
      decay_per_sample_(tau_seconds_ > 0 ? std::exp(-1.0 / (options.rate_hz * tau_seconds_)) : 0) {}

void SegmentMeter::hand_over() const {
  if (inbox_.empty()) return;
  // Reading the meter hands over what came (const to its readers); the feeder changes it.
  // A feeder that lags holds the run back rather than its memory growing.
  if (!feeder_)
    feeder_ = std::make_unique<BatchWorker<std::vector<Event>>>(
        [this](const std::vector<Event>& batch) {
          for (const Event& e : batch) const_cast<SegmentMeter*>(this)->take(e);
        },
        kQueued);
  feeder_->hand_over(inbox_);
  inbox_.reserve(kBatch);
}

void SegmentMeter::settle() const {
  hand_over();
  if (feeder_) feeder_->wait_idle();
}

void SegmentMeter::take(const Event& e) {
  switch (e.kind) {
    case Event::Kind::Block: merge(e.block); break;
    case Event::Kind::Restart: pending_.push_back({e.block.start, e.ticks}); break;
    case Event::Kind::Finish:
      if (merging_) filter(merged_);
      merging_ = false;
      if (open_) close(std::min(e.block.start, last_active_end_));
      running_ = false;
      break;
  }
}

void SegmentMeter::filter(const Block& block) {
  on_block(block);
  const double y0 = y_;
  const double v = block.volts;
  if (open_) {
    // Sample n lies at n / rate seconds = n * kTicksPerSecond / rate ticks; it belongs
    // to this block when start <= that time < end. Those of the block are v + c q^i.
    const std::uint64_t rate = options_.rate_hz;
    const std::uint64_t start_scaled = block.start * rate;
    const std::uint64_t end_scaled = block.end * rate;
    if (next_sample_ * kTicksPerSecond < start_scaled)
      next_sample_ = (start_scaled + kTicksPerSecond - 1) / kTicksPerSecond;
    const std::uint64_t end_index = (end_scaled + kTicksPerSecond - 1) / kTicksPerSecond;
    if (end_index > next_sample_) {
      double c = 0;
      if (tau_seconds_ > 0) {
        const std::uint64_t offset = next_sample_ * kTicksPerSecond - start_scaled;
        if (offset != offset_scaled_) {
          const double scale = static_cast<double>(rate * kTicksPerSecond);
          offset_scaled_ = offset;
          offset_decay_ = std::exp(-(static_cast<double>(offset) / scale) / tau_seconds_);
        }
        c = (y0 - v) * offset_decay_;
      }
      on_stretch(SampleStretch{next_sample_, end_index - next_sample_, v, c});
      next_sample_ = end_index;
    }
  }
  y_ = tau_seconds_ > 0 ? v + (y0 - v) * decay_.of(block.end - block.start, tau_seconds_) : v;
}

void SegmentMeter::merge(Block b) {
  // A restart is taken at the first block that ends after it, with the state before that
  // block, and that block begins a run of its own. A block of several active periods (a
  // run of equal duty) stands for its single periods: it is cut where the restart's
  // period starts. Others (single periods, long quiet blocks) are taken whole, as they
  // came. Restarts are known before any block that reaches past them.
  const bool periods = b.active && b.end - b.start > carrier_period_;
  bool fresh = false;
  for (const Restart& r : pending_) {
    if (r.time >= b.end) break;
    if (r.time < b.start) continue;
    const Time cut = b.start + (r.time - b.start) / carrier_period_ * carrier_period_;
    if (periods && cut > b.start) {
      append(Block{b.start, cut, b.volts, b.active}, fresh);
      b.start = cut;
    }
    fresh = true;
  }
  append(b, fresh);
}

void SegmentMeter::append(const Block& b, bool fresh) {
  if (merging_ && !fresh && merged_.end == b.start && merged_.volts == b.volts && merged_.active == b.active) {
    merged_.end = b.end;
    return;
  }
  if (merging_) filter(merged_);
  merged_ = b;
  merging_ = true;
}

// merge() of each block, with the usual case in one loop and the state it changes in
// locals: the blocks end before any restart that waits (none is cut at or taken), a
// segment is open, the filter is on and each gathered run is active, so filter(),
// on_block() and on_stretch() come down to the sums below, the same operations in the
// same order. Anything else goes to them, with the state stored before and loaded after.
void SegmentMeter::blocks(std::span<const Block> blocks) {
  const Block* b = blocks.data();
  const Block* const end = b + blocks.size();
  const std::uint64_t rate = options_.rate_hz;
  const double tau = tau_seconds_;
  while (b != end) {
    // merge() and on_block() stop at the first waiting restart that a block ends by.
    const Time restart = pending_.empty() ? ~Time{0} : pending_.front().time;
    if (!merging_ || !open_ || tau <= 0 || merged_.end > restart || b->end > restart) {
      merge(*b++);
      continue;
    }
    Block merged = merged_;
    double y = y_;
    std::uint64_t next = next_sample_;
    std::uint64_t offset_scaled = offset_scaled_;
    double offset_decay = offset_decay_;
    // The stored samples are first_index_ to stored_end, in one piece.
    std::uint64_t stored_from = first_index_;
    std::uint64_t stored_end = stored_from + stored_;
    double last_volts = last_volts_;
    bool has_last_volts = has_last_volts_;
    bool ran = false;
    Time last_active_end = last_active_end_;
    const Time changes_until = start_ + options_.max_samples / 4 * carrier_period_;
    Time length = 0;  // of the last block filtered, and the filter's decay over it
    double decay = 1;
    for (; b != end; ++b) {
      if (b->end > restart) break;
      if (merged.end == b->start && merged.volts == b->volts && merged.active == b->active) {
        merged.end = b->end;
        continue;
      }
      if (!merged.active) break;
      // on_block() of an active run while a segment is open, before any restart.
      ran = true;
      last_active_end = merged.end;
      if (merged.start < changes_until) {
        if (has_last_volts && merged.volts != last_volts) changes_.push_back(merged.start);
        last_volts = merged.volts;
        has_last_volts = true;
      }
      // Its samples, v + c q^i, and the filter's output after it.
      const double y0 = y;
      const double v = merged.volts;
      const std::uint64_t start_scaled = merged.start * rate;
      const std::uint64_t end_scaled = merged.end * rate;
      if (next * kTicksPerSecond < start_scaled) next = (start_scaled + kTicksPerSecond - 1) / kTicksPerSecond;
      const std::uint64_t end_index = (end_scaled + kTicksPerSecond - 1) / kTicksPerSecond;
      if (end_index > next) {
        const std::uint64_t offset = next * kTicksPerSecond - start_scaled;
        if (offset != offset_scaled) {
          const double scale = static_cast<double>(rate * kTicksPerSecond);
          offset_scaled = offset;
          offset_decay = std::exp(-(static_cast<double>(offset) / scale) / tau);
        }
        const SampleStretch x{next, end_index - next, v, (y0 - v) * offset_decay};
        if (stored_end != stored_from && next == stored_end && end_index - stored_from <= options_.max_samples) {
          stored_end = end_index;
          SampleStretch& last = samples_.back();
          if (last.v == x.v && last.first + last.count == x.first)
            last.count += x.count;
          else
            samples_.push_back(x);
        } else {
          // The first stored, one past the limit or after a gap: as on_stretch() takes it.
          stored_ = stored_end - stored_from;
          on_stretch(x);
          stored_from = first_index_;
          stored_end = stored_from + stored_;
        }
        next = end_index;
      }
      if (merged.end - merged.start != length) {
        length = merged.end - merged.start;
        decay = decay_.of(length, tau);
      }
      y = v + (y0 - v) * decay;
      merged = *b;
    }
    merged_ = merged;
    y_ = y;
    next_sample_ = next;
    offset_scaled_ = offset_scaled;
    offset_decay_ = offset_decay;
    stored_ = stored_end - stored_from;
    last_volts_ = last_volts;
    has_last_volts_ = has_last_volts;
    last_active_end_ = last_active_end;
    if (ran) running_ = true;
    if (b != end) merge(*b++);  // after an inactive run or up to a restart: the general path
  }
}

void SegmentMeter::restart(Time time, std::uint32_t ticks) { post({Event::Kind::Restart, Block{time, time, 0, false}, ticks}); }

void SegmentMeter::open(Time start) {
  open_ = true;
  start_ = start;
  samples_.clear();
  stored_ = 0;
  changes_.clear();
  has_last_volts_ = false;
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
  while (!samples_.empty() && samples_.back().first >= first_after) {
    stored_ -= samples_.back().count;
    samples_.pop_back();
  }
  if (!samples_.empty() && samples_.back().first + samples_.back().count > first_after) {
    stored_ -= samples_.back().first + samples_.back().count - first_after;
    samples_.back().count = first_after - samples_.back().first;
  }
  while (!changes_.empty() && changes_.back() >= end) changes_.pop_back();

  if (!analyst_) {
    analyst_ = std::make_unique<Analyst>();
    analyst_->thread = std::thread([this] { work(); });
  }
  {
    std::unique_lock lock(analyst_->mutex);
    analyst_->changed.wait(lock, [&] { return analyst_->closed.size() < kQueued; });
    analyst_->closed.push_back({Segment{channel_, start_, end, segment_ticks_, {}}, std::move(samples_), std::move(changes_)});
    // The next segment gathers into storage a measured one left, or room for as much as
    // this one had, so that it rarely grows.
    const std::size_t samples = analyst_->closed.back().samples.size();
    const std::size_t changes = analyst_->closed.back().changes.size();
    samples_ = {};
    changes_ = {};
    if (!analyst_->spare.empty()) {
      samples_ = std::move(analyst_->spare.back().samples);
      changes_ = std::move(analyst_->spare.back().changes);
      analyst_->spare.pop_back();
    }
    samples_.reserve(samples);
    changes_.reserve(changes);
  }
  analyst_->changed.notify_all();
}

void SegmentMeter::work() {
  Analyst& a = *analyst_;
  std::unique_lock lock(a.mutex);
  while (true) {
    a.changed.wait(lock, [&] { return !a.busy && (a.stop || !a.closed.empty()); });
    if (a.closed.empty()) return;
    measure_front(lock);
  }
}

void SegmentMeter::measure_front(std::unique_lock<std::mutex>& lock) const {
  Analyst& a = *analyst_;
  Closed& c = a.closed.front();
  a.busy = true;
  lock.unlock();
  // Only the thread that set `busy` touches the front entry until it is popped.
  Segment seg = c.segment;
  seg.measurement = measured(seg.start, seg.end, c.samples, c.changes);
  c.samples.clear();
  c.changes.clear();
  lock.lock();
  if (a.spare.size() < 2) a.spare.push_back(std::move(c));
  a.closed.pop_front();
  a.measured.push_back(std::move(seg));
  a.busy = false;
  a.changed.notify_all();
}

void SegmentMeter::stop_analyst() {
  if (!analyst_) return;
  {
    const std::lock_guard lock(analyst_->mutex);
    analyst_->stop = true;
  }
  analyst_->changed.notify_all();
}

SegmentMeter::~SegmentMeter() {
  if (feeder_) {
    feeder_->drop_waiting();
    feeder_.reset();
  }
  if (!analyst_) return;
  stop_analyst();
  analyst_->thread.join();
}

const std::vector<Segment>& SegmentMeter::segments() const {
  settle();
  if (!analyst_) return segments_;
  std::vector<Segment> taken;
  {
    // Rather than wait for the analyst, this thread measures what it has not begun.
    std::unique_lock lock(analyst_->mutex);
    for (;;) {
      analyst_->changed.wait(lock, [&] { return !analyst_->busy; });
      if (analyst_->closed.empty()) break;
      measure_front(lock);
    }
    taken.swap(analyst_->measured);
  }
  for (Segment& seg : taken) {
    segments_.push_back(std::move(seg));
    if (listener_) listener_(segments_.back());
  }
  return segments_;
}

Measurement SegmentMeter::measured(Time start, Time end, std::span<const SampleStretch> samples,
                                   std::span<const Time> changes) const {
  Measurement m = analyze_stretches(samples, decay_per_sample_, options_.rate_hz);
  if (m.method == Measurement::Method::None) {
    if (auto f = frequency_from_steps(changes, carrier_period_, options_.entries_per_cycle)) {
      m.method = Measurement::Method::SampleSteps;
      m.frequency_hz = f;
      m.cycles = to_seconds(end - start) * *f;
    }
  }
  return m;
}

std::optional<Segment> SegmentMeter::current() const {
  settle();
  if (!open_ || !running_) return std::nullopt;
  // The last half second is plenty for a live figure and keeps the look cheap.
  const std::size_t keep = options_.rate_hz / 2;
  std::size_t from = samples_.size(), kept = 0;
  while (from > 0 && kept < keep) kept += samples_[--from].count;
  const std::span<const SampleStretch> recent(samples_.data() + from, samples_.size() - from);
  const Time since = last_active_end_ > milliseconds(500) ? last_active_end_ - milliseconds(500) : 0;
  const auto recent_changes = std::upper_bound(changes_.begin(), changes_.end(), since);
  return Segment{channel_, start_, last_active_end_, segment_ticks_,
                 measured(start_, last_active_end_, recent, {recent_changes, changes_.end()})};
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

  // As many carrier periods as samples are kept (four samples a period).
  if (open_ && block.start < start_ + options_.max_samples / 4 * carrier_period_) {
    if (has_last_volts_ && block.volts != last_volts_) changes_.push_back(block.start);
    last_volts_ = block.volts;
    has_last_volts_ = true;
  }
}

void SegmentMeter::on_stretch(const SampleStretch& stretch) {
  if (!open_) return;
  SampleStretch x = stretch;
  if (x.first < first_index_) {
    const std::uint64_t skip = std::min(first_index_ - x.first, x.count);
    x.c *= std::pow(decay_per_sample_, static_cast<double>(skip));
    x.first += skip, x.count -= skip;
  }
  if (x.count == 0) return;
  if (stored_ == 0) first_index_ = x.first;
  if (x.first != first_index_ + stored_) return;
  x.count = std::min<std::uint64_t>(x.count, options_.max_samples - std::min(options_.max_samples, stored_));
  if (x.count == 0) return;
  stored_ += x.count;
  // Periods of equal duty hold the filter's input at one level, so its output goes on as
  // one decay towards it: the stretch before simply grows (often 2-3 periods per entry).
  if (!samples_.empty()) {
    SampleStretch& last = samples_.back();
    if (last.v == x.v && last.first + last.count == x.first) {
      last.count += x.count;
      return;
    }
  }
  samples_.push_back(x);
}

void SegmentMeter::end_run(Time end) {
  if (!ended_) post({Event::Kind::Finish, Block{end, end, 0, false}});
  ended_ = true;
}

void SegmentMeter::finish(Time end) {
  end_run(end);
  segments();  // every segment measured, and told to the listener
  stop_analyst();  // nothing more comes: it ends without being woken at the destructor
}

}  // namespace sim::observe
