#include "spectrum.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace sim::observe {

namespace {
// One group of a stage, on separate real and imaginary arrays (which never overlap), so
// that the loop runs in vector lanes; every value is computed as on complex pairs.
[[gnu::always_inline]] inline void butterflies(double* __restrict ur, double* __restrict ui, double* __restrict vr,
                                               double* __restrict vi, const double* __restrict wr,
                                               const double* __restrict wi, std::size_t half) {
  for (std::size_t k = 0; k < half; ++k) {
    const double tr = vr[k] * wr[k] - vi[k] * wi[k], ti = vr[k] * wi[k] + vi[k] * wr[k];
    vr[k] = ur[k] - tr, vi[k] = ui[k] - ti;
    ur[k] += tr, ui[k] += ti;
  }
}

// A stage of groups of `len`: in lanes of four where the processor has AVX2, which has
// no fused multiply-add, so every rounding is the same as in lanes of two. Chosen at run
// time (a plain test, not an indirect function, which sanitizers cannot start).
using Stage = void (*)(double*, double*, std::size_t, std::size_t, const double*, const double*);

void stage_plain(double* xr, double* xi, std::size_t n, std::size_t len, const double* wr, const double* wi) {
  const std::size_t half = len / 2;
  for (std::size_t i = 0; i < n; i += len) butterflies(xr + i, xi + i, xr + i + half, xi + i + half, wr, wi, half);
}

[[gnu::target("avx2")]] void stage_avx2(double* xr, double* xi, std::size_t n, std::size_t len, const double* wr,
                                        const double* wi) {
  const std::size_t half = len / 2;
  for (std::size_t i = 0; i < n; i += len) butterflies(xr + i, xi + i, xr + i + half, xi + i + half, wr, wi, half);
}

Stage stage_for_this_processor() {
  static const Stage stage = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? stage_avx2 : stage_plain;
  }();
  return stage;
}

// The twiddles of every stage of an FFT of size n, each stage's contiguous: stage `len`
// has len / 2 of them from index len / 2 - 1. All are taken from the last stage's
// (stage `len` takes every n/len-th), and the frames of a run all have one size, so
// they are made once.
struct Twiddles {
  std::size_t n = 0;
  std::vector<double> re, im;
};

const Twiddles& twiddles(std::size_t n) {
  thread_local Twiddles tw;
  if (tw.n != n) {
    tw.n = n;
    std::vector<double> last_re(n / 2), last_im(n / 2);
    for (std::size_t k = 0; k < n / 2; ++k) {
      const double ph = -2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
      last_re[k] = std::cos(ph), last_im[k] = std::sin(ph);
    }
    tw.re.clear(), tw.im.clear();
    for (std::size_t len = 2; len <= n; len <<= 1)
      for (std::size_t k = 0; k < len / 2; ++k)
        tw.re.push_back(last_re[k * (n / len)]), tw.im.push_back(last_im[k * (n / len)]);
  }
  return tw;
}

// The stages from `len` on, over data in bit-reversed order.
void stages_from(double* xr, double* xi, std::size_t n, std::size_t len, const Twiddles& tw) {
  const Stage stage = stage_for_this_processor();
  for (; len <= n; len <<= 1) stage(xr, xi, n, len, tw.re.data() + len / 2 - 1, tw.im.data() + len / 2 - 1);
}

std::size_t bit_reversed(std::size_t i, std::size_t n) {
  std::size_t r = 0;
  for (std::size_t bit = 1; bit < n; bit <<= 1) r = (r << 1) | ((i & bit) ? 1 : 0);
  return r;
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
  thread_local std::vector<double> re, im;
  re.resize(n), im.resize(n);
  for (std::size_t i = 0; i < n; ++i) re[i] = a[i].real(), im[i] = a[i].imag();
  stages_from(re.data(), im.data(), n, 2, twiddles(n));
  for (std::size_t i = 0; i < n; ++i) a[i] = {re[i], im[i]};
}

PeakSpectrum::PeakSpectrum(double rate_hz, std::size_t frame)
    : rate_(rate_hz),
      frame_(frame),
      buffer_(std::make_unique_for_overwrite<double[]>(frame)),
      peaks_(frame / 2 + 1, 0.0),
      switched_(peaks_) {}

// On the worker's thread, at its first frame: the run does not wait for the tables.
void PeakSpectrum::prepare() {
  const std::size_t n = frame_;
  window_.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    window_[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
  reversed_.resize(n);
  for (std::size_t i = 0; i < n; ++i) reversed_[i] = static_cast<std::uint32_t>(bit_reversed(i, n));
  re_.resize(n), im_.resize(n);
}

// The worker takes every frame handed over before it stops.
PeakSpectrum::~PeakSpectrum() { worker_.reset(); }

void PeakSpectrum::next_frame() {
  // A few frames ahead at most: memory stays bounded when the samples come faster.
  if (!worker_)
    worker_ = std::make_unique<BatchWorker<Job>>([this](const Job& job) { analyse(job.samples.get(), job.steady); }, 4);
  std::swap(job_.samples, buffer_);
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<double[]>(frame_);
  // Half overlap: the next frame starts half a frame later (a frame of one, one later).
  const std::size_t hop = std::max<std::size_t>(frame_ / 2, 1);
  std::copy(job_.samples.get() + hop, job_.samples.get() + frame_, buffer_.get());
  filled_ = frame_ - hop;
  job_.full = true;
  job_.steady = steady_run_ >= frame_;
  worker_->hand_over(job_);
}

void PeakSpectrum::wait_idle() const {
  if (worker_) worker_->wait_idle();
}

const std::vector<double>& PeakSpectrum::peaks() const {
  wait_idle();
  return steady_frames_ ? peaks_ : switched_;
}

bool PeakSpectrum::steady() const {
  wait_idle();
  return steady_frames_ > 0;
}

std::size_t PeakSpectrum::frames() const {
  wait_idle();
  return frames_;
}

// The frame's spectrum is fft()'s of the windowed frame, bit for bit in every magnitude.
// The input is real, so the first two stages have nothing imaginary to multiply: their
// products with a zero imaginary part are zeros (whose sign no magnitude depends on),
// and the twiddle of k = 0 is 1, so those stages are sums and the products by the one
// twiddle (c, s) of k = 1, on four values at a time.
void PeakSpectrum::analyse(const double* frame, bool steady) {
  if (reversed_.empty()) prepare();
  const std::size_t n = frame_;
  const double mean = std::accumulate(frame, frame + n, 0.0) / static_cast<double>(n);
  double* const re = re_.data();
  double* const im = im_.data();
  for (std::size_t j = 0; j < n; ++j) {
    const std::size_t i = reversed_[j];
    re[j] = (frame[i] - mean) * window_[i];
  }
  const Twiddles& tw = twiddles(n);
  if (n >= 4) {
    const double c = tw.re[2], s = tw.im[2];  // stage 4, k = 1
    for (std::size_t i = 0; i < n; i += 4) {
      const double a0 = re[i] + re[i + 1], a1 = re[i] - re[i + 1];
      const double a2 = re[i + 2] + re[i + 3], a3 = re[i + 2] - re[i + 3];
      const double tr = a3 * c, ti = a3 * s;
      re[i] = a0 + a2, im[i] = 0;
      re[i + 2] = a0 - a2, im[i + 2] = 0;
      re[i + 1] = a1 + tr, im[i + 1] = ti;
      re[i + 3] = a1 - tr, im[i + 3] = -ti;
    }
    stages_from(re, im, n, 8, tw);
  } else if (n == 2) {
    const double a0 = re[0] + re[1], a1 = re[0] - re[1];
    re[0] = a0, re[1] = a1, im[0] = im[1] = 0;
  } else if (n == 1) {
    im[0] = 0;
  }
  // A Hann window's coherent gain is 1/2: a sine of amplitude A gives |X| = A * N / 4.
  const double scale = 4.0 / static_cast<double>(n);
  auto& peaks = steady ? peaks_ : switched_;
  for (std::size_t k = 0; k < peaks.size(); ++k) {
    // A bin clearly below its peak leaves it as it is: the squared magnitude, good to
    // a few parts in 1e16, tells without the exact (and slower) hypot.
    const double m2 = re[k] * re[k] + im[k] * im[k], p = peaks[k];
    if (m2 > 1e-250 && m2 < 1e250 && p > 1e-100 && p < 1e100 && m2 * (scale * scale) * (1 + 1e-9) < p * p) continue;
    peaks[k] = std::max(p, std::hypot(re[k], im[k]) * scale);
  }
  ++frames_;
  steady_frames_ += steady;
}

}  // namespace sim::observe
