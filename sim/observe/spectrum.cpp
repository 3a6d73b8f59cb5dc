#include "spectrum.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace sim::observe {

namespace {
// One group of a stage, on separate real and imaginary arrays (which never overlap), so
// that the loop runs in vector lanes; every value is computed as on complex pairs.
void butterflies(double* __restrict ur, double* __restrict ui, double* __restrict vr, double* __restrict vi,
                 const double* __restrict wr, const double* __restrict wi, std::size_t half) {
  for (std::size_t k = 0; k < half; ++k) {
    const double tr = vr[k] * wr[k] - vi[k] * wi[k], ti = vr[k] * wi[k] + vi[k] * wr[k];
    vr[k] = ur[k] - tr, vi[k] = ui[k] - ti;
    ur[k] += tr, ui[k] += ti;
  }
}
}  // namespace

void fft(std::span<std::complex<double>> a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // The twiddles of the last stage serve every stage (stage `len` takes every n/len-th);
  // each stage gets its own contiguous copy, and the frames of a run all have one size,
  // so they are made once.
  thread_local std::vector<double> tw_re, tw_im;
  thread_local std::size_t tw_size = 0;
  if (tw_size != n) {
    tw_size = n;
    std::vector<double> last_re(n / 2), last_im(n / 2);
    for (std::size_t k = 0; k < n / 2; ++k) {
      const double ph = -2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
      last_re[k] = std::cos(ph), last_im[k] = std::sin(ph);
    }
    tw_re.clear(), tw_im.clear();
    for (std::size_t len = 2; len <= n; len <<= 1)
      for (std::size_t k = 0; k < len / 2; ++k)
        tw_re.push_back(last_re[k * (n / len)]), tw_im.push_back(last_im[k * (n / len)]);
  }
  thread_local std::vector<double> re, im;
  re.resize(n), im.resize(n);
  for (std::size_t i = 0; i < n; ++i) re[i] = a[i].real(), im[i] = a[i].imag();
  double* const xr = re.data();
  double* const xi = im.data();
  std::size_t stage = 0;  // where this stage's twiddles start
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::size_t half = len / 2;
    const double* const wr = tw_re.data() + stage;
    const double* const wi = tw_im.data() + stage;
    for (std::size_t i = 0; i < n; i += len) butterflies(xr + i, xi + i, xr + i + half, xi + i + half, wr, wi, half);
    stage += half;
  }
  for (std::size_t i = 0; i < n; ++i) a[i] = {re[i], im[i]};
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
