#include "spectrum.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace sim::observe {

void fft(std::span<std::complex<double>> a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // The twiddles of the last stage serve every stage (stage `len` takes every n/len-th);
  // the frames of a run all have one size, so they are made once.
  thread_local std::vector<double> tw_re, tw_im;
  if (tw_re.size() != n / 2) {
    tw_re.resize(n / 2), tw_im.resize(n / 2);
    for (std::size_t k = 0; k < n / 2; ++k) {
      const double ph = -2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
      tw_re[k] = std::cos(ph), tw_im[k] = std::sin(ph);
    }
  }
  // Butterflies on plain doubles: std::complex multiplication checks for infinities.
  auto* d = reinterpret_cast<double*>(a.data());
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::size_t half = len / 2, stride = n / len;
    for (std::size_t i = 0; i < n; i += len) {
      for (std::size_t k = 0; k < half; ++k) {
        double* u = d + 2 * (i + k);
        double* v = d + 2 * (i + k + half);
        const double wr = tw_re[k * stride], wi = tw_im[k * stride];
        const double vr = v[0] * wr - v[1] * wi, vi = v[0] * wi + v[1] * wr;
        v[0] = u[0] - vr, v[1] = u[1] - vi;
        u[0] += vr, u[1] += vi;
      }
    }
  }
}

PeakSpectrum::PeakSpectrum(double rate_hz, std::size_t frame)
    : rate_(rate_hz), frame_(frame), window_(frame), peaks_(frame / 2 + 1, 0.0), switched_(peaks_) {
  for (std::size_t i = 0; i < frame; ++i)
    window_[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(frame));
  buffer_.reserve(frame);
}

void PeakSpectrum::push(double volts, bool steady) {
  buffer_.push_back(volts);
  steady_.push_back(steady);
  if (buffer_.size() == frame_) {
    analyse();
    const auto half = static_cast<std::ptrdiff_t>(frame_ / 2);
    buffer_.erase(buffer_.begin(), buffer_.begin() + half);
    steady_.erase(steady_.begin(), steady_.begin() + half);
  }
}

void PeakSpectrum::analyse() {
  const double mean = std::accumulate(buffer_.begin(), buffer_.end(), 0.0) / static_cast<double>(frame_);
  std::vector<std::complex<double>> a(frame_);
  for (std::size_t i = 0; i < frame_; ++i) a[i] = (buffer_[i] - mean) * window_[i];
  fft(a);
  // A Hann window's coherent gain is 1/2: a sine of amplitude A gives |X| = A * N / 4.
  const double scale = 4.0 / static_cast<double>(frame_);
  const bool steady = std::all_of(steady_.begin(), steady_.end(), [](bool s) { return s; });
  auto& peaks = steady ? peaks_ : switched_;
  for (std::size_t k = 0; k < peaks.size(); ++k) peaks[k] = std::max(peaks[k], std::abs(a[k]) * scale);
  ++frames_;
  steady_frames_ += steady;
}

}  // namespace sim::observe
