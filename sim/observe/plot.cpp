#include "plot.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <concepts>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <stdexcept>

namespace sim::observe {

namespace {
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
}  // namespace

char* one_decimal(char* out, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const unsigned biased = static_cast<unsigned>(bits >> 52) & 0x7FF;
  if (biased >= 1023 + 50) return std::to_chars(out, out + 400, v, std::chars_format::fixed, 1).ptr;
  if (bits >> 63) *out++ = '-';
  std::uint64_t tenths = 0;
  if (biased != 0) {  // subnormals are far below a twentieth
    const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const unsigned shift = 1075 - biased;  // v = m / 2^shift, shift > 2
    if (shift < 64) {  // else v < 2^-11: 0.0
      const std::uint64_t n = 10 * m;
      tenths = n >> shift;
      const std::uint64_t rest = n & ((std::uint64_t{1} << shift) - 1), half = std::uint64_t{1} << (shift - 1);
      tenths += rest > half || (rest == half && (tenths & 1));
    }
  }
  const std::uint64_t whole = tenths / 10;
  if (whole < 10000) {  // page coordinates: up to four digits, two at a time
    const auto pair = [](std::uint64_t v) { return kDigitPairs + 2 * v; };
    if (whole >= 1000) {
      std::memcpy(out, pair(whole / 100), 2);
      std::memcpy(out + 2, pair(whole % 100), 2);
      out += 4;
    } else if (whole >= 100) {
      *out = static_cast<char>('0' + whole / 100);
      std::memcpy(out + 1, pair(whole % 100), 2);
      out += 3;
    } else if (whole >= 10) {
      std::memcpy(out, pair(whole), 2);
      out += 2;
    } else {
      *out++ = static_cast<char>('0' + whole);
    }
  } else {
    out = std::to_chars(out, out + 24, whole).ptr;
  }
  out[0] = '.';
  out[1] = static_cast<char>('0' + tenths % 10);
  return out + 2;
}

namespace {
constexpr std::size_t kMaxBins = 2000;
constexpr const char* kColours[2] = {"#1f5fbf", "#d9661f"};
constexpr const char* kLabels[2] = {"PA6 (channel 1)", "PA7 (channel 2)"};

extern "C" char** environ;

// Runs a program found on PATH with `args`, its stdin on `in_fd` and stdout on `out_fd`,
// calls `feed` once it runs, then waits for it; -1 when it cannot start.
template <typename Feed>
int run_program(std::vector<std::string> args, int in_fd, int out_fd, Feed feed) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  pid_t pid;
  const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  feed();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A step of 1, 2 or 5 times a power of ten giving about `count` intervals over `span`.
double nice_step(double span, int count) {
  const double raw = span / count;
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (m * p >= raw) return m * p;
  return 10 * p;
}

// The SVG text. Numbers are page coordinates written with one decimal, exactly as
// printf's "%.1f" rounds them; a stream's formatting of some 30,000 numbers cost more
// than gathering the plot's data. The text is written in place, with room made ahead.
class SvgText {
 public:
  SvgText() : text_(1 << 18, '\0') {}
  SvgText& operator<<(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    used_ += s.size();
    return *this;
  }
  SvgText& operator<<(char c) {
    *room(1) = c;
    ++used_;
    return *this;
  }
  SvgText& operator<<(double v) {
    char* at = room(400);  // room for the largest double with its decimal
    used_ = static_cast<std::size_t>(one_decimal(at, v) - text_.data());
    return *this;
  }
  SvgText& operator<<(std::integral auto v) {
    char* at = room(24);
    used_ = static_cast<std::size_t>(std::to_chars(at, at + 24, v).ptr - text_.data());
    return *this;
  }
  std::string take() {
    text_.resize(used_);
    return std::move(text_);
  }

 private:
  char* room(std::size_t n) {
    if (text_.size() - used_ < n) [[unlikely]]
      text_.resize(std::max(2 * text_.size(), used_ + n));
    return text_.data() + used_;
  }
  std::string text_;  // the first `used_` written
  std::size_t used_ = 0;
};

std::string fmt(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", std::abs(v) < 1e-12 ? 0.0 : v);
  return buf;
}

// One panel: a frame, labelled axes and a mapping from data to page coordinates.
struct Panel {
  double x, y, w, h;          // page box of the plotting area
  double x0, x1, y0, y1;      // data range
  bool log_x = false;
  bool log_y = false;

  double px(double v) const {
    const double f = log_x ? (std::log10(v) - logs().x0) / (logs().x1 - logs().x0) : (v - x0) / (x1 - x0);
    return x + std::clamp(f, 0.0, 1.0) * w;
  }
  double py(double v) const {
    const double f = log_y ? (std::log10(v) - logs().y0) / (logs().y1 - logs().y0) : (v - y0) / (y1 - y0);
    return y + h - std::clamp(f, 0.0, 1.0) * h;
  }

  // The logarithms of the data range, made again only when the range changed.
  struct Logs {
    double of[4] = {};  // x0, x1, y0, y1 they are of
    double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  };
  mutable Logs logs_;
  mutable bool logs_made_ = false;
  const Logs& logs() const {
    if (!logs_made_ || logs_.of[0] != x0 || logs_.of[1] != x1 || logs_.of[2] != y0 || logs_.of[3] != y1) {
      logs_ = {{x0, x1, y0, y1}, std::log10(x0), std::log10(x1), std::log10(y0), std::log10(y1)};
      logs_made_ = true;
    }
    return logs_;
  }

  void draw_axes(SvgText& o, const std::string& title, const std::string& x_label,
                 const std::string& y_label) const {
    o << "<rect x='" << x << "' y='" << y << "' width='" << w << "' height='" << h
      << "' fill='white' stroke='#444'/>\n";
    o << "<text x='" << x << "' y='" << y - 8 << "' font-size='15' font-weight='bold'>" << title << "</text>\n";
    o << "<text x='" << x + w / 2 << "' y='" << y + h + 38 << "' text-anchor='middle'>" << x_label << "</text>\n";
    o << "<text transform='translate(" << x - 52 << ' ' << y + h / 2 << ") rotate(-90)' text-anchor='middle'>"
      << y_label << "</text>\n";
    auto grid_x = [&](double v, const std::string& label) {
      o << "<line x1='" << px(v) << "' y1='" << y << "' x2='" << px(v) << "' y2='" << y + h
        << "' stroke='#ddd'/>\n<text x='" << px(v) << "' y='" << y + h + 18 << "' text-anchor='middle'>" << label
        << "</text>\n";
    };
    if (log_x) {
      for (double d = std::pow(10.0, std::ceil(std::log10(x0))); d <= x1 * 1.0001; d *= 10) {
        grid_x(d, d >= 1000 ? fmt(d / 1000) + " k" : fmt(d));
        for (int m = 2; m < 10; ++m)
          if (d * m < x1)
            o << "<line x1='" << px(d * m) << "' y1='" << y << "' x2='" << px(d * m) << "' y2='" << y + h
              << "' stroke='#f0f0f0'/>\n";
      }
    } else {
      const double step = nice_step(x1 - x0, 8);
      for (double v = std::ceil(x0 / step) * step; v <= x1 + step * 1e-9; v += step) grid_x(v, fmt(v));
    }
    auto grid_y = [&](double v, const std::string& label) {
      o << "<line x1='" << x << "' y1='" << py(v) << "' x2='" << x + w << "' y2='" << py(v)
        << "' stroke='#ddd'/>\n<text x='" << x - 6 << "' y='" << py(v) + 4 << "' text-anchor='end'>" << label
        << "</text>\n";
    };
    if (log_y) {
      for (double d = std::pow(10.0, std::floor(std::log10(y0))); d <= y1 * 1.0001; d *= 10)
        for (int m : {1, 2, 5})
          if (d * m >= y0 * 0.9999 && d * m <= y1 * 1.0001) grid_y(d * m, fmt(d * m));
    } else {
      const double step = nice_step(y1 - y0, 5);
      for (double v = std::ceil(y0 / step) * step; v <= y1 + step * 1e-9; v += step) grid_y(v, fmt(v));
    }
  }
};

void legend(SvgText& o, double x, double y) {
  for (int c = 0; c < 2; ++c)
    o << "<rect x='" << x + c * 170 << "' y='" << y - 10 << "' width='14' height='4' fill='" << kColours[c]
      << "'/><text x='" << x + c * 170 + 20 << "' y='" << y - 5 << "'>" << kLabels[c] << "</text>\n";
}
}  // namespace

PlotRecorder::PlotRecorder(std::uint32_t rate_hz)
    : rate_(rate_hz),
      detail_length_(rate_hz / 50),
      detail_(detail_length_),
      spectra_{PeakSpectrum(rate_hz, 8192), PeakSpectrum(rate_hz, 8192)},
      quiet_limit_(rate_hz / 200),
      delayed_{std::vector<Delayed>(quiet_limit_ + 1), std::vector<Delayed>(quiet_limit_ + 1)} {}

// The worker goes first: it takes what was handed over, into the spectra.
PlotRecorder::~PlotRecorder() { worker_.reset(); }

void PlotRecorder::frames(std::span<const double> pairs) {
  if (!worker_)
    worker_ = std::make_unique<BatchWorker<std::vector<double>>>([this](const std::vector<double>& batch) {
      take_frames(batch.data(), batch.size() / 2);
    }, 3);  // a few batches waiting at most: less memory first touched
  batch_.insert(batch_.end(), pairs.begin(), pairs.end());
  if (batch_.size() >= 8192) worker_->hand_over(batch_);
}

void PlotRecorder::wait_idle() const {
  if (!worker_) return;
  worker_->hand_over(batch_);
  worker_->wait_idle();
}

bool PlotRecorder::supported(const std::string& path) { return ends_with(path, ".svg") || ends_with(path, ".png"); }

void PlotRecorder::segment(int channel, double start, double end, double frequency_hz) {
  if ((channel == 1 || channel == 2) && frequency_hz > 0) segments_[channel - 1].push_back({start, end, frequency_hz});
}

void PlotRecorder::merge_bins() {
  std::vector<Bin> merged;
  for (std::size_t i = 0; i + 1 < bins_.size(); i += 2) {
    Bin b;
    for (int c = 0; c < 2; ++c) {
      b.lo[c] = std::min(bins_[i].lo[c], bins_[i + 1].lo[c]);
      b.hi[c] = std::max(bins_[i].hi[c], bins_[i + 1].hi[c]);
    }
    merged.push_back(b);
  }
  // An odd bin left over becomes the start of the new, twice as wide partial bin.
  if (bins_.size() % 2) {
    const Bin& last = bins_.back();
    for (int c = 0; c < 2; ++c) {
      partial_.lo[c] = std::min(partial_.lo[c], last.lo[c]);
      partial_.hi[c] = std::max(partial_.hi[c], last.hi[c]);
    }
    partial_count_ += bin_frames_;
  }
  bins_ = std::move(merged);
  bin_frames_ *= 2;
}

void PlotRecorder::frame(double left, double right) {
  const double pair[2] = {left, right};
  take_frames(pair, 1);
}

// Frames one after another, the recorder's state in locals while they go (the compiler
// must assume a store into the recorder's tables changes any of its counters, and would
// load them all again after each).
void PlotRecorder::take_frames(const double* pairs, std::size_t count) {
  std::uint64_t frames = frames_, quiet[2] = {quiet_[0], quiet_[1]};
  bool on[2] = {on_[0], on_[1]};
  Bin partial = partial_;
  std::uint64_t partial_count = partial_count_;
  std::size_t detail_count = detail_count_, detail_next = detail_next_;
  std::uint64_t detail_end = detail_end_;
  std::size_t delayed_count = delayed_count_, delayed_next = delayed_next_;
  std::uint64_t last_switch[2] = {last_switch_[0], last_switch_[1]};
  const std::uint64_t quiet_limit = quiet_limit_;
  const std::size_t detail_length = detail_length_, delayed_length = delayed_[0].size();
  std::array<float, 2>* const detail = detail_.data();
  Delayed* const delayed[2] = {delayed_[0].data(), delayed_[1].data()};
  for (std::size_t f = 0; f < count; ++f) {
    const float v[2] = {static_cast<float>(pairs[2 * f]), static_cast<float>(pairs[2 * f + 1])};
    bool switched[2];
    for (int c = 0; c < 2; ++c) {
      quiet[c] = std::abs(v[c]) < 1e-3f ? quiet[c] + 1 : 0;
      const bool now_on = quiet[c] < quiet_limit;
      switched[c] = now_on != on[c];
      on[c] = now_on;
    }
    const bool active = on[0] || on[1];
    if (partial_count == 0) partial = Bin{{v[0], v[1]}, {v[0], v[1]}};
    for (int c = 0; c < 2; ++c) {
      partial.lo[c] = std::min(partial.lo[c], v[c]);
      partial.hi[c] = std::max(partial.hi[c], v[c]);
    }
    if (++partial_count >= bin_frames_) {
      bins_.push_back(partial);
      partial_count = 0;
      if (bins_.size() >= kMaxBins) {
        partial_ = partial, partial_count_ = partial_count;
        merge_bins();
        partial = partial_, partial_count = partial_count_;
      }
    }
    if (active) {
      if (detail_end != frames) detail_count = 0;  // a new stretch of activity
      if (detail_length > 0) {
        detail[detail_next] = {v[0], v[1]};
        detail_next = detail_next + 1 == detail_length ? 0 : detail_next + 1;
        detail_count = std::min(detail_count + 1, detail_length);
      }
      detail_end = frames + 1;
    }
    // The spectra run 5 ms behind, so a switch off, seen only after 5 ms of quiet, still
    // marks the samples where the step was.
    const std::size_t slot = delayed_next;
    for (int c = 0; c < 2; ++c) {
      if (switched[c]) last_switch[c] = frames + 1;
      if (delayed_count == quiet_limit + 1) {
        // The oldest frame, `quiet_limit + 1` frames ago, leaves the ring for the spectrum.
        const Delayed& d = delayed[c][slot];
        const std::uint64_t index = frames - (quiet_limit + 1);
        spectra_[static_cast<std::size_t>(c)].push(d.volts, d.on && index >= last_switch[c]);
      }
      delayed[c][slot] = {v[c], on[c]};
    }
    delayed_next = slot + 1 == delayed_length ? 0 : slot + 1;
    if (delayed_count < quiet_limit + 1) ++delayed_count;
    ++frames;
  }
  frames_ = frames, quiet_[0] = quiet[0], quiet_[1] = quiet[1];
  on_[0] = on[0], on_[1] = on[1];
  partial_ = partial, partial_count_ = partial_count;
  detail_count_ = detail_count, detail_next_ = detail_next, detail_end_ = detail_end;
  delayed_count_ = delayed_count, delayed_next_ = delayed_next;
  last_switch_[0] = last_switch[0], last_switch_[1] = last_switch[1];
}

std::string PlotRecorder::svg() const {
  wait_idle();
  SvgText o;  // page coordinates: a tenth of a pixel is plenty
  const double width = 1000, height = 1290;
  o << "<svg xmlns='http://www.w3.org/2000/svg' width='" << width << "' height='" << height
    << "' font-family='DejaVu Sans, sans-serif' font-size='12'>\n"
    << "<rect width='100%' height='100%' fill='#fafafa'/>\n";
  const double seconds = static_cast<double>(frames_) / rate_;
  double vmax = 0.1;
  for (const auto& b : bins_) vmax = std::max({vmax, double(b.hi[0]), double(b.hi[1])});
  vmax = std::ceil(vmax * 1.1 * 10) / 10;

  // Whole run: the band between each bin's lowest and highest value.
  Panel run{80, 50, 880, 230, 0, std::max(seconds, 1e-3), 0, vmax};
  run.draw_axes(o, "Both outputs behind the filter, whole run", "time (s)", "voltage (V)");
  legend(o, 620, 44);
  for (int c = 0; c < 2; ++c) {
    if (bins_.empty()) break;
    o << "<polygon fill='" << kColours[c] << "' fill-opacity='0.6' stroke='" << kColours[c]
      << "' stroke-width='0.8' points='";
    auto t = [&](std::size_t i) { return static_cast<double>((i + 0.5) * bin_frames_) / rate_; };
    for (std::size_t i = 0; i < bins_.size(); ++i) o << run.px(t(i)) << ',' << run.py(bins_[i].hi[c]) << ' ';
    for (std::size_t i = bins_.size(); i-- > 0;) o << run.px(t(i)) << ',' << run.py(bins_[i].lo[c]) << ' ';
    o << "'/>\n";
  }

  // The frequency of each measured segment, on a log scale when it spans a decade.
  double f_lo = 1e300, f_hi = 0;
  for (const auto& list : segments_)
    for (const auto& s : list) f_lo = std::min(f_lo, s.hz), f_hi = std::max(f_hi, s.hz);
  if (f_hi == 0) f_lo = 100, f_hi = 1000;
  const bool log_f = f_hi / f_lo > 10;
  Panel freq{80, 360, 880, 230, run.x0, run.x1, 0, 0};
  freq.log_y = log_f;
  if (log_f) {
    freq.y0 = std::pow(10.0, std::floor(std::log10(f_lo))), freq.y1 = std::pow(10.0, std::ceil(std::log10(f_hi)));
  } else {
    const double pad = std::max((f_hi - f_lo) * 0.1, f_hi * 0.02);
    const double step = nice_step(f_hi - f_lo + 2 * pad, 5);
    freq.y0 = std::floor((f_lo - pad) / step) * step, freq.y1 = std::ceil((f_hi + pad) / step) * step;
  }
  freq.draw_axes(o, "Measured frequency of each segment", "time (s)", "frequency (Hz)");
  for (int c = 0; c < 2; ++c) {
    o << "<path fill='none' stroke='" << kColours[c] << "' stroke-width='2.5' d='";
    for (const auto& s : segments_[c]) {
      const double y = freq.py(s.hz);
      o << 'M' << freq.px(s.start) << ' ' << y << 'H' << std::max(freq.px(s.end), freq.px(s.start) + 1);
    }
    o << "'/>\n";
  }

  // Detail: the last 20 ms with a carrier on, sample by sample.
  const double t_end = static_cast<double>(detail_end_) / rate_;
  const double t_start = t_end - static_cast<double>(detail_count_) / rate_;
  Panel detail{80, 670, 880, 230, t_start, std::max(t_end, t_start + 1e-3), 0, vmax};
  detail.draw_axes(o, "Last 20 ms with a carrier on", "time (s)", "voltage (V)");
  for (int c = 0; c < 2; ++c) {
    o << "<polyline fill='none' stroke='" << kColours[c] << "' stroke-width='1.3' points='";
    const std::size_t oldest = (detail_next_ + detail_length_ - detail_count_) % std::max<std::size_t>(detail_length_, 1);
    for (std::size_t i = 0; i < detail_count_; ++i)
      o << detail.px(t_start + static_cast<double>(i) / rate_) << ','
        << detail.py(detail_[(oldest + i) % detail_length_][c]) << ' ';
    o << "'/>\n";
  }

  // Spectra in dB relative to 1 V peak.
  Panel bands{80, 980, 880, 240, 10, rate_ / 2.0, -100, 10, true};
  char bins[32];
  std::snprintf(bins, sizeof bins, "%.1f", spectra_[0].bin_hz());
  bands.draw_axes(o, std::string("Spectra, peak hold over the run (Hann window, ") + bins + " Hz bins)",
                 "frequency (Hz)", "amplitude (dB re 1 V peak)");
  std::vector<double> band_x;  // the same bins' places for both outputs
  for (int c = 0; c < 2; ++c) {
    o << "<polyline fill='none' stroke='" << kColours[c] << "' stroke-width='1' points='";
    const auto& p = spectra_[c].peaks();
    const bool same_bins = c == 1 && spectra_[1].bin_hz() == spectra_[0].bin_hz() && p.size() == band_x.size();
    if (!same_bins) band_x.assign(p.size(), -1);
    for (std::size_t k = 1; k < p.size(); ++k) {
      if (!same_bins) {
        const double f = static_cast<double>(k) * spectra_[c].bin_hz();
        if (f >= 10) band_x[k] = bands.px(f);
      }
      if (band_x[k] < 0) continue;  // below 10 Hz
      o << band_x[k] << ',' << bands.py(20 * std::log10(std::max(p[k], 1e-6))) << ' ';
    }
    o << "'/>\n";
  }
  o << "</svg>\n";
  return o.take();
}

void PlotRecorder::write(const std::string& path) const {
  if (!supported(path)) throw std::runtime_error("--plot " + path + ": name must end in .svg or .png");
  files::OutputFile file("--plot " + path, path);
  write(file, path);
  file.commit();
}

void PlotRecorder::write(files::OutputFile& file, const std::string& path) const {
  const std::string text = svg();
  if (!ends_with(path, ".png")) {
    std::fwrite(text.data(), 1, text.size(), file.stream());
    return;
  }
  // The SVG goes to rsvg-convert on its stdin and the PNG comes back straight into the
  // file: no file of its own in a shared directory. A socket, so a converter that quits
  // early is an error here, not a SIGPIPE.
  std::fflush(file.stream());
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error(file.label() + ": cannot start rsvg-convert: " + std::strerror(errno));
  const int rc = run_program({"rsvg-convert", "-b", "white"}, fds[1], file.fd(), [&] {
    ::close(fds[1]);
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = send(fds[0], text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
  });
  if (rc == -1) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error(file.label() + ": PNG needs rsvg-convert (Debian package librsvg2-bin)");
  }
  if (rc != 0) throw std::runtime_error(file.label() + ": rsvg-convert could not convert the plot");
}

}  // namespace sim::observe
