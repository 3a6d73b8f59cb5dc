/*
 * Plays a script against a board over its serial port in real time and records what was sent and
 * what arrived. Incoming bytes all pass through read_some, which appends them to one growing
 * buffer, scans them for readouts, logs them and echoes them. Waits and expects are loops around
 * that call, and a cursor into the buffer marks where the next expect starts searching. A stop
 * signal ends those loops early and becomes an exit code of 128 plus its number, while port errors
 * leave as exceptions.
 */
#include "serial/line_run.h"

#include <cmath>
#include <variant>

#include "app/duration.h"
#include "app/exit_status.h"
#include "app/expect_message.h"
#include "console/terminal.h"

namespace sim::serial {

namespace {

// Ticks to nanoseconds, multiplying before dividing: at 16 ticks per microsecond, 8 ticks give
// 8000 / 16 = 500 ns.
std::chrono::nanoseconds wall(Time t) {
  return std::chrono::nanoseconds{static_cast<std::int64_t>(t * 1000 / (kTicksPerSecond / 1'000'000))};
}

double rounded_us(double seconds) { return std::round(seconds * 1e6) / 1e6; }

}  // namespace

LineRun::LineRun(SerialPort& port, LineRunSettings settings, std::vector<std::FILE*> console_out)
    : port_(port), settings_(settings), console_out_(std::move(console_out)), start_(Clock::now()) {}

double LineRun::since_start() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

// True also when nothing came. The signal is looked at last, so bytes read in the same slice are
// still logged and shown.
bool LineRun::read_some(Clock::time_point until) {
  const std::size_t before = received_.size();
  if (port_.read(received_, until) > 0) {
    const double t = since_start();
    const std::string_view bytes = std::string_view(received_).substr(before);
    readouts_.feed(bytes, t);
    received_log_.push_back({{"t", rounded_us(t)}, {"bytes", app::escape_bytes(bytes)}});
    for (std::FILE* out : console_out_) {
      if (!out) continue;
      std::fwrite(bytes.data(), 1, bytes.size(), out);
      std::fflush(out);
    }
  }
  return console::stop_signal() == 0;
}

// Reads at least once even when the time is already past, so a zero wait still collects what has
// arrived.
bool LineRun::read_until(Clock::time_point until) {
  do {
    if (!read_some(until)) return false;
  } while (Clock::now() < until);
  return true;
}

void LineRun::send(std::string_view bytes) {
  // Logged before the write, so a write that throws still leaves its entry in the report.
  sent_log_.push_back({{"t", rounded_us(since_start())}, {"bytes", app::escape_bytes(bytes)}});
  port_.write(bytes);
}

void LineRun::send_break() {
  sent_log_.push_back({{"t", rounded_us(since_start())}, {"break", true}});
  port_.send_break();
}

LineResult LineRun::stopped() const {
  const int sig = console::stop_signal();
  char when[32];
  std::snprintf(when, sizeof when, "%.3f s", since_start());
  return {128 + sig, "stopped by signal " + std::to_string(sig) + " at " + when};
}

LineResult LineRun::bring_to_menu() {
  constexpr int kAttempts = 2;  // the second for a board that was busy in a sweep
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    send("e");
    const auto settle_limit = Clock::now() + kSettleLimit;
    auto quiet_until = Clock::now() + kQuiet;
    // Each arrival restarts the silence: bytes at 0.5 s move its end from 1.0 s to 1.5 s. A board
    // that never falls quiet is cut off by the settle limit.
    while (Clock::now() < quiet_until && Clock::now() < settle_limit) {
      const std::size_t before = received_.size();
      if (!read_some(quiet_until)) return stopped();
      if (received_.size() > before) quiet_until = Clock::now() + kQuiet;
    }
    // Only bytes after this mark count, so a menu received earlier cannot pass for the answer.
    const std::size_t reply = received_.size();
    send("m");
    const auto deadline = Clock::now() + kMenuWithin + wall(settings_.line_slack);
    while (received_.find(kMenuEnd, reply) == std::string::npos && Clock::now() < deadline)
      if (!read_some(deadline)) return stopped();
    if (received_.find(kMenuEnd, reply) != std::string::npos) {
      // Lets the script's first expect match the menu itself.
      cursor_ = reply;
      return {};
    }
  }
  return {app::kExitExpectFailed,
          port_.shown_path() + ": the board showed no menu after 'e' and 'm' (got " +
              app::arrived_text(received_) + "): is the firmware running and the line at " +
              std::to_string(port_.rate()) + " baud?"};
}

LineResult LineRun::run(const app::Script& script) {
  if (settings_.menu_first)
    if (LineResult r = bring_to_menu(); r.exit_code != 0) return r;
  // Stays unset when the menu never came, and the report then shows null.
  script_start_ = since_start();
  for (const app::Step& step : script.steps) {
    if (const auto* wait = std::get_if<app::WaitStep>(&step.action)) {
      if (!read_until(Clock::now() + wall(wait->duration))) return stopped();
    } else if (const auto* s = std::get_if<app::SendStep>(&step.action)) {
      send(s->bytes);
    } else if (std::holds_alternative<app::BreakStep>(step.action)) {
      send_break();
    } else if (const auto* expect = std::get_if<app::ExpectStep>(&step.action)) {
      const auto deadline = Clock::now() + wall(expect->within) + wall(settings_.line_slack);
      while (true) {
        // Searched before the deadline is checked, so text that came in with the last slice, or
        // during an earlier wait, still matches.
        if (const auto found = received_.find(expect->text, cursor_); found != std::string::npos) {
          // Moves past the match, so the same bytes cannot satisfy two expects.
          cursor_ = found + expect->text.size();
          break;
        }
        if (Clock::now() >= deadline)
          return {app::kExitExpectFailed,
                  app::expect_failure(script.file, step, *expect,
                                      std::string_view(received_).substr(cursor_),
                                      " (+" + app::format_duration(settings_.line_slack) + " for the line)")};
        if (!read_some(deadline)) return stopped();
      }
    }
    // Anything else was refused before the line was opened.
  }
  return {};
}

nlohmann::json LineRun::report() const {
  nlohmann::json readouts = nlohmann::json::array();
  for (const Readout& r : readouts_.readouts())
    readouts.push_back({{"t", rounded_us(r.seconds)}, {"channel", r.channel}, {"frequency_hz", r.hz}});
  return {
      {"device", port_.path()},
      {"baud", port_.rate()},
      {"wall_seconds", since_start()},
      {"script_start_seconds", script_start_ ? nlohmann::json(rounded_us(*script_start_)) : nlohmann::json(nullptr)},
      {"console_bytes", received_.size()},
      {"received", received_log_},
      {"sent", sent_log_},
      {"readouts", readouts},
  };
}

}  // namespace sim::serial
