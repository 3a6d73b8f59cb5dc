#include "scope.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>

namespace sim::observe {

Scope::Scope(const ScopeOptions& options)
    : options_(options),
      analog_options_{.corner_hz = options.corner_hz},
      line_{LineOut(options.audio_rate), LineOut(options.audio_rate)} {
  if (!options_.plot.empty() && !PlotRecorder::supported(options_.plot))
    throw std::runtime_error("--plot " + options_.plot + ": name must end in .svg or .png");
  if (!options_.vcd.empty()) vcd_ = std::make_unique<VcdWriter>(options_.vcd);
  if (!options_.wav.empty()) wav_ = std::make_unique<WavWriter>(options_.wav, options_.audio_rate);
  if (!options_.plot.empty()) {
    // The plot is written at the end into a file made now, so a name that cannot be
    // written is known before the run.
    plot_file_ = std::make_unique<files::OutputFile>("--plot " + options_.plot, options_.plot);
    plot_ = std::make_unique<PlotRecorder>(options_.audio_rate);
    options_.measure = true;  // the plot shows the measured segments
  }
  if (options_.audio) {
    audio_ = std::make_unique<AudioOut>(options_.audio_rate);
    if (!audio_->ok()) audio_problem_ = audio_->error();
  }
  for (int c = 0; c < 2; ++c) {
    if (options_.measure) {
      channels_[c] = std::make_unique<AnalogChannel>(analog_options_);
      meters_[c] = std::make_unique<SegmentMeter>(c + 1, *channels_[c], analog_options_);
      if (plot_)
        meters_[c]->on_segment([this](const Segment& s) {
          if (s.measurement.frequency_hz)
            plot_->segment(s.channel, to_seconds(s.start), to_seconds(s.end), *s.measurement.frequency_hz);
        });
    }
    if (options_.analog()) {
      heard_[c] = std::make_unique<AnalogChannel>(analog_options_);
      heard_[c]->add_sampler_runs(
          options_.audio_rate, [this, c](const SampleRun& run) { on_samples(c, run); }, nullptr, true);
      // The meter's channel averages already: the audio path takes its blocks.
      if (channels_[c])
        channels_[c]->add_block_sink([this, c](const Block& b) {
          call(Call::Kind::Block, c, [&b](Call& k) { k.block = b; });
        });
    }
  }
  if (options_.analog())
    audio_path_ = std::make_unique<BatchWorker<std::vector<Call>>>([this](const std::vector<Call>& calls) {
      for (const Call& call : calls) {
        AnalogChannel& ch = *heard_[call.channel];
        switch (call.kind) {
          case Call::Kind::Edge: ch.edge(call.time, call.level); break;
          case Call::Kind::Periods: ch.periods(call.run); break;
          case Call::Kind::Advance: ch.advance(call.time); break;
          case Call::Kind::Block: ch.averaged(call.block); break;
          case Call::Kind::HandOver: ch.hand_over_samples(); break;
        }
      }
    });
}

Scope::~Scope() = default;

void Scope::on_edges(std::span<const PinEdge> edges) {
  // In time order across pins, or pin by pin: the VCD puts them in order either way.
  if (vcd_) vcd_->pin_edges(edges);
  if (!watching()) return;
  // The channels are independent: the other one catches up at the next advance().
  for (const PinEdge& edge : edges) {
    const int c = edge.pin == 6 ? 0 : edge.pin == 7 ? 1 : -1;
    if (c < 0) continue;
    catch_up(c, edge.time);
    if (channels_[c]) channels_[c]->edge(edge.time, edge.level);
    if (heard_averages(c))
      call(Call::Kind::Edge, c, [&edge](Call& k) { k.level = edge.level, k.time = edge.time; });
  }
}

bool Scope::takes_periods() const { return true; }

void Scope::on_periods(std::uint8_t pin, const PinPeriods& run) {
  if (vcd_) vcd_->pin_periods(pin, run);
  const int c = pin == 6 ? 0 : pin == 7 ? 1 : -1;
  if (c < 0 || !watching()) return;
  catch_up(c, run.start);
  if (channels_[c]) channels_[c]->periods(run);
  if (heard_averages(c)) call(Call::Kind::Periods, c, [&run](Call& k) { k.run = run; });
}

void Scope::on_restart(int channel, Time time, std::uint32_t ticks) {
  if (channel >= 1 && channel <= 2 && meters_[channel - 1]) meters_[channel - 1]->restart(time, ticks);
}

void Scope::advance(Time now) {
  if (vcd_) vcd_->end_window();
  if (!watching()) return;
  for (int c = 0; c < 2; ++c) catch_up(c, now);
  if (now > last_) {  // else marked already: its cut is made
    last_ = now;
    for (int c = 0; c < 2; ++c) advance_channel(c, now);
  }
  if (audio_path_ && calls_.size() >= 4096) audio_path_->hand_over(calls_);
}

void Scope::mark(Time now) {
  if (now <= last_ || !watching()) return;
  last_ = now;
  for (auto& marks : marks_) marks.push_back(now);
}

void Scope::on_samples(int channel, const SampleRun& run) {
  // At most one channel has samples waiting: those pair with the run's first ones.
  auto& other = pending_[1 - channel];
  const std::size_t pairs = std::min(other.size(), run.volts.size());
  const double* left = channel == 0 ? run.volts.data() : other.data();
  const double* right = channel == 0 ? other.data() : run.volts.data();
  if (audio_) {
    // Live audio plays the line-out samples as they come; the WAV takes the same.
    for (std::size_t i = 0; i < pairs; ++i) {
      const std::int16_t a = line_[0](left[i]), b = line_[1](right[i]);
      if (wav_) wav_->frame(a, b);
      audio_->frame(a, b);
    }
  }
  if ((plot_ || (wav_ && !audio_)) && pairs > 0) {
    pairs_.resize(2 * pairs);
    for (std::size_t i = 0; i < pairs; ++i) pairs_[2 * i] = left[i], pairs_[2 * i + 1] = right[i];
    if (wav_ && !audio_) wav_->volts(pairs_);
    if (plot_) plot_->frames(pairs_);
  }
  other.erase(other.begin(), other.begin() + static_cast<std::ptrdiff_t>(pairs));
  pending_[channel].insert(pending_[channel].end(), run.volts.begin() + static_cast<std::ptrdiff_t>(pairs),
                           run.volts.end());
}

void Scope::finish(Time end) {
  if (finished_) return;
  finished_ = true;
  advance(end);
  if (audio_path_) {
    audio_path_->hand_over(calls_);
    audio_path_.reset();  // every call taken: the frames are all made
  }
  for (auto& m : meters_)
    if (m) m->finish(end);
  if (audio_) {
    audio_->close();
    if (audio_problem_.empty() && !audio_->error().empty()) audio_problem_ = audio_->error();
  }
  // Each file is completed even when another fails; the first failure is reported.
  std::exception_ptr failure;
  const auto complete = [&failure](auto&& step) {
    try {
      step();
    } catch (const std::runtime_error&) {
      if (!failure) failure = std::current_exception();
    }
  };
  if (vcd_) complete([&] { vcd_->finish(end); });
  if (wav_) complete([&] { wav_->finish(); });
  if (plot_) complete([&] {
    const auto file = std::move(plot_file_);
    plot_->write(*file, options_.plot);
    file->commit();
  });
  if (failure) std::rethrow_exception(failure);
}

nlohmann::json Scope::report() const {
  nlohmann::json out = nlohmann::json::object();
  auto opt = [](const std::optional<double>& v) -> nlohmann::json { return v ? nlohmann::json(*v) : nlohmann::json(); };
  for (int c = 0; c < 2; ++c) {
    if (!meters_[c]) continue;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& s : meters_[c]->segments()) {
      const auto& m = s.measurement;
      list.push_back({{"start", to_seconds(s.start)},
                      {"end", to_seconds(s.end)},
                      {"ticks", s.ticks},
                      {"frequency_hz", opt(m.frequency_hz)},
                      {"amplitude_v", opt(m.amplitude_v)},
                      {"dc_v", opt(m.dc_v)},
                      {"thd_percent", opt(m.thd_percent)},
                      {"method", std::string(method_name(m.method))}});
    }
    out["ch" + std::to_string(c + 1)] = {{"segments", list}};
  }
  return out;
}

std::string Scope::status() const {
  std::string line;
  for (int c = 0; c < 2; ++c) {
    if (!line.empty()) line += " | ";
    line += "ch" + std::to_string(c + 1) + " ";
    auto s = meters_[c] ? meters_[c]->current() : std::nullopt;
    // Just after a retune the open segment holds too little for a good figure: until
    // it has whole cycles, show the segment before it.
    if (s && s->measurement.method != Measurement::Method::ZeroCrossings && !meters_[c]->segments().empty())
      s = meters_[c]->segments().back();
    if (!s || !s->measurement.frequency_hz) {
      line += meters_[c] && meters_[c]->running() ? "..." : "off";
      continue;
    }
    char buf[96];
    const auto& m = s->measurement;
    if (m.amplitude_v)
      std::snprintf(buf, sizeof buf, "%.3f Hz %.3f V THD %.2f %%", *m.frequency_hz, *m.amplitude_v, *m.thd_percent);
    else
      std::snprintf(buf, sizeof buf, "%.2f Hz", *m.frequency_hz);
    line += buf;
  }
  return line;
}

}  // namespace sim::observe
