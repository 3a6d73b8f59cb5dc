#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "board/board.h"
#include "files/output_file.h"

namespace sim::app {

// The JSON summary of a run (--report): the board's statistics, why it stopped and
// how long it took on the wall clock.
nlohmann::json make_report(const BoardStats& stats, Halt halt, double wall_seconds);

// Writes `report` into `file` and puts it in place; throws std::runtime_error with the
// file's name and the reason on failure.
void write_report(files::OutputFile& file, const nlohmann::json& report);

}  // namespace sim::app
