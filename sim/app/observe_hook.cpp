#include "app/observe_hook.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <utility>

#include "observe/scope.h"

namespace sim::app {

namespace {

class ObserveHook : public RunHook {
 public:
  ObserveHook(const observe::ScopeOptions& options, bool title)
      : scope_(options), title_(title), fetch_every_(options.audio ? milliseconds(1) : milliseconds(64)) {}

  void attach(Board& board) override {
    board.add_pin_observer(scope_);
    board.on_sample_timer_restart(
        [this](const SampleTimerRestart& r) { scope_.on_restart(r.channel, r.time, r.ticks); });
    if (!scope_.audio_problem().empty()) std::fprintf(stderr, "sinuvo-sim: %s\r\n", scope_.audio_problem().c_str());
  }

  bool poll(Board& board, Halt halt) override {
    // Edges are fetched now and then (a script waiting for console text polls every
    // 100 us), or for the title's figures; the polls between only mark where the scope
    // looked, which is where its quiet stretches end. What the scope measures and writes
    // depends on the looks alone, not on the fetches, so they are rare unless the outputs
    // play live.
    const Time now = board.now();
    // The wall clock only for a title (reading it costs more than the mark).
    const auto wall = title_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const bool title_due = title_ && wall - last_title_ >= std::chrono::milliseconds(500);
    if (halt == Halt::Running && !title_due && now < fetched_ + fetch_every_) {
      scope_.mark(now);
      return true;
    }
    fetched_ = now;
    board.flush_pins();
    scope_.advance(now);
    if (title_due) {
      last_title_ = wall;
      set_title("sinuvo " + scope_.status());
    }
    return true;
  }

  void finish(Board& board) override {
    board.flush_pins_at_end();
    scope_.finish(board.now());
    if (title_) set_title("sinuvo-sim");
  }

  void add_to_report(nlohmann::json& report) const override {
    nlohmann::json measured = scope_.report();
    for (auto& [channel, value] : measured.items()) report[channel]["segments"] = std::move(value["segments"]);
  }

 private:
  // The terminal's title (OSC 2) on stderr: the firmware's console on stdout rewrites
  // its readout line with carriage returns, and a title never touches that line.
  static void set_title(const std::string& text) {
    std::fprintf(stderr, "\033]2;%s\007", text.c_str());
    std::fflush(stderr);
  }

  observe::Scope scope_;
  Time fetched_ = 0;
  bool title_;
  Time fetch_every_;
  std::chrono::steady_clock::time_point last_title_{};
};

}  // namespace

std::unique_ptr<RunHook> make_observe_hook(const Options& options) {
  observe::ScopeOptions scope = options.observe;
  const bool title = !options.batch() && ::isatty(STDERR_FILENO);
  scope.measure = !options.report.empty() || title;
  if (!scope.analog() && scope.vcd.empty() && !scope.measure) return nullptr;
  if (scope.audio && !options.paced())
    throw UsageError("--audio plays in real time: use it without --fast (with --script add --realtime)");
  try {
    return std::make_unique<ObserveHook>(scope, title);
  } catch (const std::runtime_error& e) {
    throw UsageError(e.what());
  }
}

}  // namespace sim::app
