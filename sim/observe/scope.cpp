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
  if (!options_.measure && !options_.analog()) return;
  for (int c = 0; c < 2; ++c) {
    averagers_[c] = std::make_unique<PeriodAverager>(analog_options_.carrier_period, analog_options_.high_volts);
    if (options_.measure) {
      meters_[c] = std::make_unique<SegmentMeter>(c + 1, analog_options_);
      if (plot_)
        meters_[c]->on_segment([this](const Segment& s) {
          if (s.measurement.frequency_hz)
            plot_->segment(s.channel, to_seconds(s.start), to_seconds(s.end), *s.measurement.frequency_hz);
        });
    }
    if (options_.analog()) {
      heard_[c] = std::make_unique<AnalogChannel>(analog_options_);
      heard_[c]->add_sampler_runs(
          options_.audio_rate,
          [this, c](const SampleRun& run) {
            auto& means = means_[c];
            means.volts.insert(means.volts.end(), run.volts.begin(), run.volts.end());
            // ~85 ms of audio at 48 kHz at a time: fewer hand-overs are fewer wake-ups.
            if (means.volts.size() >= 4096) hand_over_means(c);
          },
          nullptr, true);
    }
  }
  if (options_.analog()) {
    pairing_ = std::make_unique<BatchWorker<Means>>(
        [this](const Means& means) { on_samples(means.channel, SampleRun{0, means.volts, true}); });
    for (int c = 0; c < 2; ++c)
      audio_paths_[c] = std::make_unique<BatchWorker<std::vector<Call>>>([this, c](const std::vector<Call>& calls) {
        for (const Call& call : calls) {
          if (call.kind == Call::Kind::Block)
            heard_[c]->averaged(call.block);
          else
            heard_[c]->hand_over_samples();
        }
      });
  }
  for (int c = 0; c < 2; ++c) {
    Lane& lane = lanes_[c];
    lane.batch.items.reserve(kItems);
    lane.batch.runs.reserve(kRuns + 1024);
    if (meters_[c])
      lane.metering = std::make_unique<BatchWorker<Metered>>([this, c](const Metered& m) { meter(c, m); });
    lane.intake = std::make_unique<BatchWorker<Batch>>([this, c](const Batch& batch) { take(c, batch); });
  }
}

Scope::~Scope() = default;

void Scope::on_edges(std::span<const PinEdge> edges) {
  // In time order across pins, or pin by pin: the VCD puts them in order either way.
  if (vcd_) vcd_->pin_edges(edges);
  if (!watching()) return;
  for (const PinEdge& edge : edges) {
    const int c = edge.pin == 6 ? 0 : edge.pin == 7 ? 1 : -1;
    if (c < 0) continue;
    note(Item::Kind::Edge, c, edge.time, edge.level);
    hand_over_full(lanes_[c]);
  }
}

bool Scope::takes_periods() const { return true; }

void Scope::on_period_runs(std::uint8_t pin, std::span<const PinPeriods> runs) {
  if (vcd_) vcd_->pin_period_runs(pin, runs);
  const int c = pin == 6 ? 0 : pin == 7 ? 1 : -1;
  if (c < 0 || !watching()) return;
  Lane& lane = lanes_[c];
  auto& items = lane.batch.items;
  if (!items.empty() && items.back().kind == Item::Kind::Periods)
    items.back().runs += runs.size();
  else
    items.push_back(Item{Item::Kind::Periods, false, 0, 0, runs.size()});
  lane.batch.runs.insert(lane.batch.runs.end(), runs.begin(), runs.end());
  hand_over_full(lane);
}

void Scope::on_restart(int channel, Time time, std::uint32_t ticks) {
  if (channel < 1 || channel > 2 || !meters_[channel - 1]) return;
  note(Item::Kind::Restart, channel - 1, time, false, ticks);
  hand_over_full(lanes_[channel - 1]);
}

void Scope::advance(Time now) {
  if (vcd_) vcd_->end_window();
  if (!watching()) return;
  const bool cut = now > last_;  // else marked already: its cut is made
  if (cut) last_ = now;
  for (int c = 0; c < 2; ++c) {
    note(Item::Kind::Advance, c, now, cut);
    hand_over_full(lanes_[c]);
  }
}

void Scope::mark(Time now) {
  if (now <= last_ || !watching()) return;
  last_ = now;
  for (int c = 0; c < 2; ++c) {
    note(Item::Kind::Mark, c, now);
    hand_over_full(lanes_[c]);
  }
}

void Scope::settle() const {
  if (taken_) return;  // and nothing more is
  for (Lane& lane : lanes_)
    if (lane.intake) lane.intake->hand_over(lane.batch);
  for (Lane& lane : lanes_)
    if (lane.intake) lane.intake->wait_idle();
  for (Lane& lane : lanes_)
    if (lane.metering) lane.metering->wait_idle();
}

// Channel `c`'s items in order, the marks before them.
void Scope::take(int c, const Batch& batch) {
  PeriodAverager& averager = *averagers_[c];
  const auto& marks = marks_[static_cast<std::size_t>(c)];
  const PinPeriods* run = batch.runs.data();
  for (const Item& item : batch.items) {
    switch (item.kind) {
      case Item::Kind::Edge:
        catch_up(c, item.time);
        averager.edge(item.time, item.flag);
        break;
      case Item::Kind::Periods:
        // The runs up to the next mark at a time, and the mark.
        for (const PinPeriods* end = run + item.runs; run != end;) {
          catch_up(c, run->start);
          const PinPeriods* to = run + 1;
          if (marks.empty())
            to = end;
          else
            while (to != end && to->start < marks.front()) ++to;
          averager.periods({run, to});
          run = to;
        }
        break;
      case Item::Kind::Mark: marks_[c].push_back(item.time); break;
      case Item::Kind::Advance: {
        catch_up(c, item.time);
        if (item.flag) advance_channel(c, item.time);
        auto& calls = lanes_[c].calls;
        if (audio_paths_[c] && calls.size() >= 2048) {
          tell_audio(c);
          audio_paths_[c]->hand_over(calls);
        }
        break;
      }
      case Item::Kind::Restart:
        lanes_[c].metered.restarts.push_back({averager.blocks().size(), item.time, item.ticks});
        break;
    }
  }
  pass_on(c);
}

void Scope::meter(int c, const Metered& metered) {
  SegmentMeter& m = *meters_[c];
  const std::span<const Block> blocks = metered.blocks;
  std::size_t from = 0;
  for (const Metered::Restart& r : metered.restarts) {
    m.blocks(blocks.subspan(from, r.at - from));
    m.restart(r.time, r.ticks);
    from = r.at;
  }
  m.blocks(blocks.subspan(from));
}

void Scope::on_samples(int channel, const SampleRun& run) {
  // At most one channel has samples waiting: those pair with the run's first ones.
  auto& other = pending_[1 - channel];
  std::size_t& taken = pending_taken_[1 - channel];
  const std::size_t pairs = std::min(other.size() - taken, run.volts.size());
  const double* left = channel == 0 ? run.volts.data() : other.data() + taken;
  const double* right = channel == 0 ? other.data() + taken : run.volts.data();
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
  // One channel's blocks may come well ahead of the other's: the paired samples leave
  // from the front only now and then, not one run at a time.
  taken += pairs;
  if (taken == other.size()) {
    other.clear(), taken = 0;
  } else if (taken >= 4096 && 2 * taken >= other.size()) {
    other.erase(other.begin(), other.begin() + static_cast<std::ptrdiff_t>(taken));
    taken = 0;
  }
  pending_[channel].insert(pending_[channel].end(), run.volts.begin() + static_cast<std::ptrdiff_t>(pairs),
                           run.volts.end());
}

void Scope::finish(Time end) {
  if (finished_) return;
  finished_ = true;
  advance(end);
  if (vcd_) vcd_->begin_finish(end);  // on its own thread while the rest completes
  // What is left goes through on this thread wherever a worker is not at it already:
  // the intakes, then the meters, each time the lane that waits for less first, while
  // the other's worker goes on.
  const auto take_rest = [this](auto worker, auto last) {
    const bool second_first = (lanes_[1].*worker)->waiting() < (lanes_[0].*worker)->waiting();
    for (const int c : {second_first ? 1 : 0, second_first ? 0 : 1}) {
      (lanes_[c].*worker)->take_here(lanes_[c].*last);
      (lanes_[c].*worker)->stop();
    }
  };
  if (watching()) take_rest(&Lane::intake, &Lane::batch);
  if (meters_[0]) take_rest(&Lane::metering, &Lane::metered);
  taken_ = true;
  if (pairing_) {
    for (int c = 0; c < 2; ++c) {
      audio_paths_[c]->take_here(lanes_[c].calls);
      audio_paths_[c]->stop();
      hand_over_means(c);
    }
    Means none;
    pairing_->take_here(none);  // the frames are all made
    pairing_->stop();
  }
  if (wav_) wav_->begin_finish();
  // Both meters' last segments are measured at once.
  for (auto& m : meters_)
    if (m) m->end_run(end);
  for (auto& m : meters_)
    if (m) m->finish(end);
  if (audio_) {
    audio_->close();
    if (audio_problem_.empty() && !audio_->error().empty()) audio_problem_ = audio_->error();
  }
  // Each file is completed even when another fails; the first failure in the order VCD,
  // WAV, plot is reported. The plot is written and put in place here while the VCD and
  // the WAV complete on their threads.
  std::exception_ptr failures[3];
  const auto complete = [](std::exception_ptr& failure, auto&& step) {
    try {
      step();
    } catch (const std::runtime_error&) {
      failure = std::current_exception();
    }
  };
  if (plot_) complete(failures[2], [&] {
    const auto file = std::move(plot_file_);
    plot_->write(*file, options_.plot);
    file->commit();
  });
  if (vcd_) complete(failures[0], [&] { vcd_->finish(end); });
  if (wav_) complete(failures[1], [&] { wav_->finish(); });
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

nlohmann::json Scope::report() const {
  settle();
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
  settle();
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
