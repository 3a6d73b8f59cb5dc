#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "board/board.h"

namespace sim::app {

// The JSON summary of a run (--report): the board's statistics, why it stopped and
// how long it took on the wall clock.
nlohmann::json make_report(const BoardStats& stats, Halt halt, double wall_seconds);

// Writes `report` to `path`; throws std::runtime_error("<path>: <reason>") on failure.
void write_report(const std::string& path, const nlohmann::json& report);

}  // namespace sim::app
