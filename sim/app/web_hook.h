#pragma once
// sinuvo-sim --web: the bench in the browser. Serves the page, streams the console,
// the scope, the counters, the spectrum and the sound to every open tab, applies what
// the tabs send (keys, trimmer, reset, pace), and keeps the run's pace itself.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/hooks.h"
#include "app/options.h"

namespace sim::app {

// The run's JSON summary so far (the board's statistics), for the report download.
using ReportMaker = std::function<nlohmann::json(Board& board, double wall_seconds)>;

// The hook for --web, or nullptr without it.
std::unique_ptr<RunHook> make_web_hook(const Options& options, ReportMaker report);

}  // namespace sim::app
