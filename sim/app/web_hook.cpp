/*
 * Runs the browser bench beside a simulated board. Pin edges go through an analog model per
 * channel into meters, scope history and sound, while console bytes and trimmer changes are picked
 * up through board callbacks. Each poll brings these up to the board's time, handles what the tabs
 * sent, sends what is due and then holds the board to the chosen speed. The tabs are served during
 * those waits and during a pause as well. attach() must come before polling, and finish() closes
 * the server after a last status and console flush.
 */
#include "app/web_hook.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app/recorder.h"
#include "console/terminal.h"
#include "observe/measure.h"
#include "observe/spectrum.h"
#include "observe/vcd_writer.h"
#include "observe/wav_writer.h"
#include "web/acquisition.h"
#include "web/assets.h"
#include "web/protocol.h"
#include "web/server.h"

namespace sim::app {

using namespace sim::web;

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr Time kHistory = milliseconds(2500);       // the scope's whole past: 2 s screens and a trigger search
constexpr Time kPinHistory = milliseconds(2000);    // raw edges, also the VCD download
constexpr auto kFrameInterval = std::chrono::milliseconds(25);   // scope and raw view: 40 a second
constexpr auto kStatusInterval = std::chrono::milliseconds(250);
constexpr auto kSpectrumInterval = std::chrono::milliseconds(250);
// Lag beyond this is forgiven by pace() instead of being caught up.
constexpr auto kMaxLag = std::chrono::milliseconds(100);
constexpr std::size_t kConsoleKept = 64 << 10;       // what a new tab is shown of the past
constexpr std::uint32_t kAudioRate = 48'000;
constexpr std::size_t kAudioChunk = kAudioRate / 50;  // 20 ms
constexpr std::size_t kWavKept = kAudioRate * 30;     // frames: the WAV download's last 30 s
// With the 50 kHz step below, 8192 samples cover 163.84 ms and give bins about 6.1 Hz apart.
// observe::fft works in place on a buffer of this size.
constexpr std::size_t kSpectrumSize = 8192;
constexpr Time kSpectrumStep = microseconds(20);      // 50 kHz

// The values go out as the first byte of a binary frame, so renumbering them changes the protocol.
enum class Frame : std::uint8_t { Console = 1, Scope = 2, Spectrum = 3, Audio = 4 };

// [type][0 0 0][header length, u32 LE][header JSON][pad to 4][payload]
std::string binary_frame(Frame type, const json& header, std::span<const std::byte> payload) {
  const std::string head = header.dump();
  std::string out(8, '\0');
  out[0] = static_cast<char>(type);
  const auto n = static_cast<std::uint32_t>(head.size());
  // Written byte by byte, lowest first, so the result does not depend on the host's byte order.
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  out += head;
  // Pads the header with spaces so that the payload starts at a multiple of four, as a 32-bit
  // float array over the buffer requires. The length field keeps the unpadded size: 21 bytes of
  // JSON end at 29, three spaces bring that to 32, and the field still says 21.
  out.resize((out.size() + 3) & ~std::size_t{3}, ' ');
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return out;
}

// An absent figure becomes JSON null, so its key is still present.
json optional_number(const std::optional<double>& v) { return v ? json(*v) : json(); }

// When a periodic job may run again: its interval after it began, or as long after it
// ended as it took, whichever is later. So screens and spectra never take more than about
// half of the board's thread: on a slow or busy host they come less often, and the board
// runs on instead of drawing screens of a past that no longer moves.
Clock::time_point next_run(Clock::time_point began, Clock::duration interval) {
  const auto done = Clock::now();
  // With a 25 ms interval, a job of 10 ms runs again 25 ms after it began; one of 40 ms waits
  // until 80 ms after it began.
  return std::max(began + interval, done + (done - began));
}

// The writer must have closed the file before this call, or buffered data would be absent from the
// result.
std::string slurp_and_remove(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  ::unlink(path.c_str());
  return text.str();
}

std::string temp_path(const char* suffix) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/sinuvo-bench-XXXXXX";
  // mkstemp writes the chosen name into its argument, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const int fd = ::mkstemp(buf.data());
  if (fd < 0) throw std::runtime_error(std::string("cannot make a temporary file: ") + std::strerror(errno));
  ::close(fd);
  const std::string base(buf.data());
  ::unlink(base.c_str());
  return base + suffix;
}

// What is remembered per open tab, keyed by the server's client id. Scope settings belong to the
// tab; the running mode, speed factor and trimmer are shared by the whole bench.
struct Client {
  ScopeSettings scope;
  bool audio = false;
  bool dirty = true;  // settings changed since the last screen
  Time shown = 0;     // the data the last screen rested on
};

// The callbacks registered in the constructor and in attach() capture this, so the object has to
// stay at one address.
class WebHook final : public RunHook, public PinObserver {
 public:
  WebHook(const Options& options, ReportMaker report)
      : options_(options), report_(std::move(report)),
        analog_options_{.corner_hz = options.observe.corner_hz},
        history_{ChannelHistory(options.observe.corner_hz, kHistory), ChannelHistory(options.observe.corner_hz, kHistory)},
        pins_(kPinHistory), line_{observe::LineOut(kAudioRate), observe::LineOut(kAudioRate)} {
    mode_ = options.paced() ? RunMode::Realtime : RunMode::Fast;
    for (int c = 0; c < 2; ++c) {
      // The meter is built on its channel, so the channel comes first. Samples and blocks then
      // arrive from within advance() and edge processing, not from a thread started here.
      analog_[c] = std::make_unique<observe::AnalogChannel>(analog_options_);
      meter_[c] = std::make_unique<observe::SegmentMeter>(c + 1, *analog_[c], analog_options_);
      analog_[c]->add_block_sink([this, c](const observe::Block& b) { history_[c].add(b); });
      analog_[c]->add_sampler(kAudioRate, [this, c](const observe::Sample& s) { on_audio(c, s); }, true);
    }
  }

  // The speed is held here, by pace() and the pause loop in poll().
  bool paces() const override { return true; }

  void attach(Board& board) override {
    Server::Config config;
    config.address = options_.web_address;
    // Dereferenced unchecked: make_web_hook() builds the hook only when a port was given.
    config.port = *options_.web_port;
    config.assets = page_assets();
    config.downloads = {"session.vcd", "session.wav", "report.json", "session-script.txt"};
    config.log = [](const std::string& line) { std::fprintf(stderr, "sinuvo-sim: %s\r\n", line.c_str()); };
    try {
      server_ = std::make_unique<Server>(std::move(config));
    } catch (const std::runtime_error& e) {
      // A server that cannot be started is reported like a wrong command line.
      throw UsageError(e.what());
    }
    std::fprintf(stderr, "sinuvo-sim: bench on %s\n", server_->url().c_str());
    std::fflush(stderr);
    trimmer_ = options_.trimmer;
    recorder_ = std::make_unique<InputRecorder>(board, options_.trimmer);
    board.add_pin_observer(*this);
    // Channels are numbered from 1 here and index the arrays from 0. A restart starts a new meter
    // segment with the new tick count.
    board.on_sample_timer_restart([this](const SampleTimerRestart& r) {
      if (r.channel < 1 || r.channel > 2) return;
      meter_[r.channel - 1]->restart(r.time, r.ticks);
      ticks_[r.channel - 1] = r.ticks;
    });
    // Bytes are only gathered here; flush_console() sends them in batches from service().
    board.on_console_byte([this](const ConsoleByte& b) { console_pending_ += static_cast<char>(b.byte); });
    board.on_host_input([this](const HostInput& in) {
      if (in.kind == HostInput::Kind::Trimmer) trimmer_ = in.code;
    });
    wall_start_ = Clock::now();
    // Done last, so the time spent setting up does not count as lag.
    restart_pace(board);
  }

  void on_edge(const PinEdge& edge) override {
    // Pins 6 and 7 are the two channels; other pins are ignored.
    const int c = edge.pin == 6 ? 0 : edge.pin == 7 ? 1 : -1;
    if (c < 0) return;
    // Brings both channels up to the edge under their old levels before one of them changes.
    advance(edge.time);
    analog_[c]->edge(edge.time, edge.level);
    pins_.edge(c, edge.time, edge.level);
  }

  bool poll(Board& board, Halt halt) override {
    (void)halt;
    // Edges the board still holds have to arrive before the analog time moves to now, because
    // advance() does not go back for earlier ones.
    board.flush_pins();
    advance(board.now());
    // on_edge() gives the pin history edges but does not move its end, so a quiet stretch is added
    // here.
    pins_.advance(board.now());
    service(board);
    pace(board);
    // The board stands still for as long as this loop does not return. Events are still served,
    // which is how a run command gets the bench out of the pause; a stop signal ends it too.
    while (mode_ == RunMode::Pause && console::stop_signal() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      service(board);
      // The wall time spent paused must not be taken for lag or owed time.
      if (mode_ != RunMode::Pause) restart_pace(board);
    }
    return true;
  }

  void finish(Board& board) override {
    board.flush_pins_at_end();
    advance(board.now());
    // Closes each meter's last segment at the final board time, after the last edges have been fed
    // in.
    for (auto& m : meter_) m->finish(board.now());
    send_status(board);
    flush_console();
    // Comes last because the status and console text above still go through the server.
    server_.reset();
  }

  void add_to_report(json& report) const override {
    // The server is gone by the time of the report, so this is the count saved by the last status
    // that was sent to a tab.
    report["web"] = {{"frames_dropped", dropped_at_end_}};
  }

 private:
  void advance(Time now) {
    // Edges and polls both come through here; a time already reached is a no-op.
    if (now <= advanced_) return;
    advanced_ = now;
    for (auto& a : analog_) a->advance(now);
  }

  // Everything that is not the board's running: what the tabs said, what they get.
  void service(Board& board) {
    // Events go first, so changed settings already apply to the screens sent in this round.
    // Console bytes still pending when a tab connects are not yet in its replay and reach it
    // through the flush below, without a repeat.
    for (ClientEvent& event : server_->take_events()) handle(board, event);
    for (DownloadRequest& request : server_->take_downloads()) download(board, request);
    flush_console();
    const auto now = Clock::now();
    if (now >= next_frame_) {
      for (auto& [id, client] : clients_) send_screens(id, client);
      next_frame_ = next_run(now, kFrameInterval);
    }
    if (now - last_status_ >= kStatusInterval) {
      last_status_ = now;
      send_status(board);
    }
    // Without tabs, or while board time stands still as in a pause, the transform is not computed.
    if (now >= next_spectrum_ && !clients_.empty() && advanced_ != spectrum_at_) {
      spectrum_at_ = advanced_;
      send_spectrum();
      next_spectrum_ = next_run(now, kSpectrumInterval);
    }
    flush_audio();
  }

  // Screens, spectra, sound and status are sent as droppable, since newer ones follow. Console
  // bytes, the greeting and error messages are not.
  void send(std::uint64_t id, std::string text, bool binary = false, bool droppable = false) {
    server_->send(id, std::make_shared<const std::string>(std::move(text)), binary, droppable);
  }
  void broadcast(const std::string& text, bool binary, bool droppable) {
    if (clients_.empty()) return;
    // One copy of the text is shared by the clients instead of being made for each.
    auto shared = std::make_shared<const std::string>(text);
    for (const auto& [id, client] : clients_) server_->send(id, shared, binary, droppable);
  }

  void handle(Board& board, ClientEvent& event) {
    switch (event.kind) {
      case ClientEvent::Kind::Connected: {
        // The lookup creates the entry with default settings, which the greeting then reports.
        Client& client = clients_[event.client];
        send(event.client, hello(client).dump());
        if (!console_kept_.empty())
          send(event.client, binary_frame(Frame::Console, json::object(),
                                          std::as_bytes(std::span(console_kept_.data(), console_kept_.size()))),
               true);
        return;
      }
      case ClientEvent::Kind::Closed: clients_.erase(event.client); return;
      case ClientEvent::Kind::Message: break;
    }
    const auto it = clients_.find(event.client);
    // A message from a client that has no entry is ignored.
    if (it == clients_.end()) return;
    Client& client = it->second;
    try {
      // The tab's present scope settings are passed along with the message, for the parser to
      // start from.
      const Command command = parse_command(event.text, client.scope);
      if (const auto* keys = std::get_if<KeysCommand>(&command)) {
        // The line takes keys as a serial adapter does; what its buffer cannot hold is lost.
        const std::size_t taken = board.console_offer(
            {reinterpret_cast<const std::uint8_t*>(keys->bytes.data()), keys->bytes.size()});
        // The keys that fitted stay queued; the exception tells this tab alone how many were lost.
        if (taken < keys->bytes.size())
          throw ProtocolError(std::to_string(keys->bytes.size() - taken) +
                              " keys dropped: the serial line's buffer is full");
      } else if (const auto* trimmer = std::get_if<TrimmerCommand>(&command)) {
        board.set_trimmer(trimmer->code);
      } else if (std::holds_alternative<ResetCommand>(command)) {
        board.reset();
      } else if (const auto* run = std::get_if<RunCommand>(&command)) {
        mode_ = run->mode;
        // The other modes leave the factor as it was, so status goes on showing the last one
        // chosen.
        if (run->mode == RunMode::Multiple) factor_ = run->factor;
        // Without new anchors the new factor would be applied to time already run. After 10 s of
        // board time at factor 2, a change to 1 would place the due time 5 s ahead and the board
        // would stall.
        restart_pace(board);
      } else if (const auto* scope = std::get_if<ScopeCommand>(&command)) {
        client.scope = scope->settings;
        // Forces one new screen even if no new data has come in, for instance during a pause.
        client.dirty = true;
      } else if (const auto* audio = std::get_if<AudioCommand>(&command)) {
        client.audio = audio->on;
      }
      last_status_ = {};  // show the change at once
    } catch (const ProtocolError& e) {
      // A refused command is answered to its sender and leaves the connection open.
      send(event.client, error_message(e.what()));
    }
  }

  // Gives the page the fixed rates, the column count and the limits, so that it need not carry its
  // own copies.
  json hello(const Client& client) const {
    return {{"type", "hello"},
            {"corner_hz", options_.observe.corner_hz},
            {"audio_rate", kAudioRate},
            {"columns", ScopeSettings::kColumns},
            {"per_div", client.scope.seconds_per_div},
            {"limits", {{"min_per_div", ScopeSettings::kMinPerDiv}, {"max_per_div", ScopeSettings::kMaxPerDiv},
                        {"min_factor", kMinFactor}, {"max_factor", kMaxFactor}}}};
  }

  void flush_console() {
    if (console_pending_.empty()) return;
    // Not droppable: a lost byte would leave the tab's terminal text wrong from there on.
    broadcast(binary_frame(Frame::Console, json::object(),
                           std::as_bytes(std::span(console_pending_.data(), console_pending_.size()))),
              true, false);
    console_kept_ += console_pending_;
    // Keeps the newest 65,536 bytes; at 65,546 the oldest ten go.
    if (console_kept_.size() > kConsoleKept) console_kept_.erase(0, console_kept_.size() - kConsoleKept);
    console_pending_.clear();
  }

  void send_screens(std::uint64_t id, Client& client) {
    // A screen shows both channels, so it can reach only as far as the one that lags.
    const Time complete = std::min(history_[0].last(), history_[1].last());
    if (!client.scope.running || (complete == client.shown && !client.dirty)) return;
    const auto trace = capture(history_[0], history_[1], client.scope);
    client.shown = complete;
    client.dirty = false;
    const Time raw_span = static_cast<Time>(client.scope.raw_window_seconds * kTicksPerSecond);
    const RawPins raw = pins_.window(raw_span, analog_options_.carrier_period);
    json pins = json::array();
    for (int c = 0; c < 2; ++c) {
      json edges = json::array();
      // Ticks to whole nanoseconds: 42 ticks become 125.
      for (const Time t : raw.edges[c]) edges.push_back(std::llround(static_cast<double>(t) * 1e9 / kTicksPerSecond));
      pins.push_back({{"initial", raw.initial[c]}, {"edges_ns", edges}, {"duty", optional_number(raw.duty[c])}});
    }
    // Sent before the trace is looked at, so the raw view goes on updating while the scope has
    // nothing to show.
    send(id, json{{"type", "raw"}, {"start", to_seconds(raw.start)}, {"span", to_seconds(raw.span)}, {"pins", pins}}.dump(),
         false, true);
    if (!trace) return;
    std::vector<float> data;
    data.reserve(4 * ScopeSettings::kColumns);
    // The payload is the first channel's lows and highs, then the second channel's, in the order
    // the page has to read them back.
    for (int c = 0; c < 2; ++c) {
      data.insert(data.end(), trace->low[c].begin(), trace->low[c].end());
      data.insert(data.end(), trace->high[c].begin(), trace->high[c].end());
    }
    // A single-shot scope stops itself at its first triggered screen. The flag is cleared before
    // the header is built, so that same frame already says it has stopped.
    const bool single_done = client.scope.mode == TriggerMode::Single && trace->triggered;
    if (single_done) client.scope.running = false;
    const json header = {{"start", to_seconds(trace->start)},     {"span", to_seconds(trace->span)},
                         {"triggered", trace->triggered},          {"trigger", to_seconds(trace->trigger)},
                         {"columns", ScopeSettings::kColumns},     {"stopped", !client.scope.running}};
    send(id, binary_frame(Frame::Scope, header, std::as_bytes(std::span(data))), true, true);
  }

  json channel_status(int c) const {
    const auto& meter = *meter_[c];
    auto s = meter.current();
    // Just after a retune the open segment holds too little for a good figure: until
    // it has whole cycles, show the segment before it.
    if (s && s->measurement.method != observe::Measurement::Method::ZeroCrossings && !meter.segments().empty())
      s = meter.segments().back();
    json out = {{"on", meter.running()}, {"ticks", ticks_[c]}};
    // A silent channel gets no measurement keys at all, whereas a running one may have null for a
    // figure that could not be measured.
    if (s && meter.running()) {
      const auto& m = s->measurement;
      out["frequency_hz"] = optional_number(m.frequency_hz);
      out["amplitude_v"] = optional_number(m.amplitude_v);
      out["dc_v"] = optional_number(m.dc_v);
      out["thd_percent"] = optional_number(m.thd_percent);
      // The tick count these figures belong to. Just after a retune it can differ from "ticks",
      // which already holds the new value.
      out["segment_ticks"] = s->ticks;
    }
    return out;
  }

  void send_status(Board& board) {
    const auto wall = Clock::now();
    // The speed actually achieved, over about the last second.
    speed_samples_.push_back({wall, board.now()});
    // Drops the oldest sample while the next one is also more than a second old, so the span stays
    // just over a second and two samples remain for a difference.
    while (speed_samples_.size() > 2 && wall - speed_samples_[1].first > std::chrono::seconds(1))
      speed_samples_.pop_front();
    double achieved = 0;
    if (speed_samples_.size() >= 2) {
      const double dw = std::chrono::duration<double>(wall - speed_samples_.front().first).count();
      const double dv = to_seconds(board.now() - speed_samples_.front().second);
      // With one sample, or no wall time between two, the speed is given as 0.
      if (dw > 0) achieved = dv / dw;
    }
    // The speed samples above are taken even without tabs, so a tab that connects gets a true
    // figure at once.
    if (clients_.empty()) return;
    dropped_at_end_ = server_->frames_dropped();
    // keys_waiting is the console input buffer's size less the room left in it.
    const json status = {{"type", "status"},
                         {"time", to_seconds(board.now())},
                         {"achieved", achieved},
                         {"mode", std::string(run_mode_name(mode_))},
                         {"factor", factor_},
                         {"trimmer", trimmer_},
                         {"halt", std::string(halt_name(board.halt()))},
                         {"keys_waiting", Board::kConsoleInputBuffer - board.console_room()},
                         {"frames_dropped", dropped_at_end_},
                         {"channels", {channel_status(0), channel_status(1)}}};
    broadcast(status.dump(), false, true);
  }

  void send_spectrum() {
    const Time complete = std::min(history_[0].last(), history_[1].last());
    const Time length = kSpectrumStep * kSpectrumSize;
    // The first 163.84 ms of a run cannot fill the window yet.
    if (complete < length) return;
    const Time start = complete - length;
    std::vector<float> data;
    std::vector<double> x(kSpectrumSize);
    std::vector<std::complex<double>> z(kSpectrumSize);
    // The sum of the Hann weights, 4096 for 8192 points, is used below to undo the window's loss
    // of amplitude.
    double window_sum = 0;
    for (std::size_t i = 0; i < kSpectrumSize; ++i)
      window_sum += 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / kSpectrumSize);
    for (int c = 0; c < 2; ++c) {
      history_[c].sample(start, kSpectrumStep, x);
      double mean = 0;
      for (const double v : x) mean += v;
      // The mean is taken out first; otherwise the channel's resting voltage would spill over the
      // lowest bins and hide them.
      mean /= kSpectrumSize;
      for (std::size_t i = 0; i < kSpectrumSize; ++i)
        z[i] = (x[i] - mean) * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / kSpectrumSize));
      observe::fft(z);
      // The upper half mirrors the lower for real input, so bins 0 to 4096 are sent, 4097 per
      // channel.
      for (std::size_t k = 0; k <= kSpectrumSize / 2; ++k) {
        // Half of a sine's amplitude sits in the mirrored bin, hence the 2. A 1 V sine centred on
        // a bin comes out as 1, which is 0 dB.
        const double amplitude = 2 * std::abs(z[k]) / window_sum;
        // The floor of 1e-7 stops at -140 dB and keeps the logarithm away from zero.
        data.push_back(static_cast<float>(20 * std::log10(std::max(amplitude, 1e-7))));
      }
    }
    const json header = {{"bin_hz", 1.0 / (to_seconds(kSpectrumStep) * kSpectrumSize)}, {"bins", kSpectrumSize / 2 + 1}};
    broadcast(binary_frame(Frame::Spectrum, header, std::as_bytes(std::span(data))), true, true);
  }

  // advance() moves one channel after the other, so a run of samples for the first arrives before
  // the matching ones of the second. The queues hold them until a pair is complete.
  void on_audio(int c, const observe::Sample& s) {
    audio_pending_[c].push_back(s.volts);
    while (!audio_pending_[0].empty() && !audio_pending_[1].empty()) {
      const std::int16_t l = line_[0](audio_pending_[0].front()), r = line_[1](audio_pending_[1].front());
      audio_pending_[0].pop_front();
      audio_pending_[1].pop_front();
      audio_out_.push_back(l);
      audio_out_.push_back(r);
      wav_.push_back(l);
      wav_.push_back(r);
    }
    // Two values make a frame. Trimming waits for a second beyond the 30 s, so the costly erase at
    // the front runs about once per second of sound. Values are added and removed in pairs, so
    // index 0 remains a left sample.
    if (wav_.size() > 2 * kWavKept + 2 * kAudioRate) wav_.erase(wav_.begin(), wav_.begin() + static_cast<std::ptrdiff_t>(wav_.size() - 2 * kWavKept));
  }

  void flush_audio() {
    // Waits for at least 960 frames, which are 1920 values.
    if (audio_out_.size() < 2 * kAudioChunk) return;
    // Sound makes sense at real time only; at other speeds it is left out.
    bool any = false;
    for (const auto& [id, client] : clients_) any = any || client.audio;
    if (any && mode_ == RunMode::Realtime) {
      auto frame = std::make_shared<const std::string>(
          binary_frame(Frame::Audio, json{{"rate", kAudioRate}}, std::as_bytes(std::span(audio_out_))));
      for (const auto& [id, client] : clients_)
        if (client.audio) server_->send(id, frame, true, true);
    }
    // Cleared even when nobody listened, so the buffer cannot grow and a tab that turns sound on
    // does not get old sound.
    audio_out_.clear();
  }

  void download(Board& board, DownloadRequest& request) {
    // A failure while building a file is sent to the browser as text and does not end the run.
    try {
      if (request.name == "report.json") {
        json report = report_(board, std::chrono::duration<double>(Clock::now() - wall_start_).count());
        // The download adds the meter's finished segments to what the report maker returns.
        for (int c = 0; c < 2; ++c) report["ch" + std::to_string(c + 1)]["segments"] = segments_json(c);
        return request.respond(report.dump(2) + "\n", "application/json");
      }
      if (request.name == "session-script.txt")
        return request.respond(recorder_->script(board.now()), "text/plain; charset=utf-8");
      if (request.name == "session.vcd") {
        const std::string path = temp_path(".vcd");
        {
          observe::VcdWriter vcd(path);
          const Time from = pins_.first();
          // Each pin's level at the start of the kept history is written first, as the edges alone
          // would leave it unknown until the first change.
          for (int c = 0; c < 2; ++c) vcd.on_edge({from, static_cast<std::uint8_t>(6 + c), pins_.level_at(c, from)});
          for (const auto& e : pins_.between(from, board.now()))
            vcd.on_edge({e.time, static_cast<std::uint8_t>(6 + e.channel), e.level});
          vcd.finish(board.now());
        }
        return request.respond(slurp_and_remove(path), "text/plain");
      }
      if (request.name == "session.wav") {
        const std::string path = temp_path(".wav");
        {
          observe::WavWriter wav(path, kAudioRate);
          // Takes the interleaved values two at a time, left then right.
          for (std::size_t i = 0; i + 1 < wav_.size(); i += 2) wav.frame(wav_[i], wav_[i + 1]);
          wav.finish();
        }
        return request.respond(slurp_and_remove(path), "audio/wav");
      }
      request.respond("no such download\n", "text/plain");
    } catch (const std::exception& e) {
      request.respond(std::string("cannot make the download: ") + e.what() + "\n", "text/plain");
    }
  }

  // Lists finished segments; the one still open is seen only in channel_status().
  json segments_json(int c) const {
    json list = json::array();
    for (const auto& s : meter_[c]->segments()) {
      const auto& m = s.measurement;
      list.push_back({{"start", to_seconds(s.start)}, {"end", to_seconds(s.end)}, {"ticks", s.ticks},
                      {"frequency_hz", optional_number(m.frequency_hz)}, {"amplitude_v", optional_number(m.amplitude_v)},
                      {"dc_v", optional_number(m.dc_v)}, {"thd_percent", optional_number(m.thd_percent)}});
    }
    return list;
  }

  void restart_pace(Board& board) {
    // The two anchors mark the same moment in wall and board time and have to be set together, as
    // pace() measures both from there.
    anchor_wall_ = Clock::now();
    anchor_virtual_ = board.now();
  }

  // Holds the board to the chosen multiple of real time; the tabs are served while it waits.
  void pace(Board& board) {
    // Fast and Pause have no due time; the pause is held in poll().
    if (mode_ != RunMode::Realtime && mode_ != RunMode::Multiple) return;
    const double factor = mode_ == RunMode::Multiple ? factor_ : 1.0;
    // 50 ms of board time at factor 2 is due 25 ms after the anchor.
    const auto virtual_ns = static_cast<std::int64_t>(to_seconds(board.now() - anchor_virtual_) * 1e9 / factor);
    const auto due = anchor_wall_ + std::chrono::nanoseconds(virtual_ns);
    auto now = Clock::now();
    if (now > due + kMaxLag) {
      restart_pace(board);  // fallen behind: let the lost time go instead of racing
      return;
    }
    while (now < due && console::stop_signal() == 0) {
      // Sleeps at most 5 ms at a time, so tabs and a stop signal are noticed during a long wait.
      std::this_thread::sleep_for(std::min<Clock::duration>(due - now, std::chrono::milliseconds(5)));
      now = Clock::now();
      if (now < due) service(board);
      // service() may have switched to Fast or Pause, and then the rest of the wait no longer
      // applies.
      if (mode_ != RunMode::Realtime && mode_ != RunMode::Multiple) return;
    }
  }

  Options options_;
  ReportMaker report_;
  observe::AnalogOptions analog_options_;
  std::unique_ptr<Server> server_;
  std::array<std::unique_ptr<observe::AnalogChannel>, 2> analog_;
  std::array<std::unique_ptr<observe::SegmentMeter>, 2> meter_;
  std::array<ChannelHistory, 2> history_;
  web::EdgeHistory pins_;
  std::array<observe::LineOut, 2> line_;
  std::array<std::deque<double>, 2> audio_pending_;
  std::vector<std::int16_t> audio_out_;
  std::vector<std::int16_t> wav_;
  std::unique_ptr<InputRecorder> recorder_;
  std::map<std::uint64_t, Client> clients_;
  std::string console_pending_, console_kept_;
  // The board time the analog channels have been brought to; advance() does not let it go back.
  Time advanced_ = 0;
  Time spectrum_at_ = 0;
  std::uint32_t ticks_[2] = {1, 1};
  std::uint16_t trimmer_ = 0;
  RunMode mode_ = RunMode::Realtime;
  double factor_ = 2;
  Clock::time_point anchor_wall_, wall_start_;
  Time anchor_virtual_ = 0;
  // Zero time points count as long past, so the first service() finds its jobs due.
  Clock::time_point next_frame_{}, last_status_{}, next_spectrum_{};
  std::deque<std::pair<Clock::time_point, Time>> speed_samples_;
  std::uint64_t dropped_at_end_ = 0;
};

}  // namespace

std::unique_ptr<RunHook> make_web_hook(const Options& options, ReportMaker report) {
  // No web port means no bench; the caller gets a null pointer.
  if (!options.web_port) return nullptr;
  return std::make_unique<WebHook>(options, std::move(report));
}

}  // namespace sim::app
