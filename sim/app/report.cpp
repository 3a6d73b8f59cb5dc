/*
 * Turns a run's statistics into a JSON object, and stores such an object as indented text with a
 * final newline in an output file that is then committed.
 */
#include "report.h"

#include <cstdio>

namespace sim::app {

nlohmann::json make_report(const BoardStats& stats, Halt halt, double wall_seconds) {
  nlohmann::json dma = nlohmann::json::object();
  // Indexes from 0 become keys from 1: dma_transfers[0] is reported under "1" and dma_transfers[4]
  // under "5".
  for (int ch = 0; ch < 5; ++ch) dma[std::to_string(ch + 1)] = stats.dma_transfers[ch];
  nlohmann::json report = {
      {"virtual_seconds", stats.virtual_seconds},
      {"wall_seconds", wall_seconds},
      {"instructions", stats.instructions},
      {"cycles", stats.cycles},
      {"exceptions", stats.exceptions},
      {"dma_transfers", dma},
      {"min_sp", stats.min_sp},
      {"halt", std::string(halt_name(halt))},
  };
  for (int ch = 0; ch < 2; ++ch)
    report["ch" + std::to_string(ch + 1)] = {
        {"carrier_on_seconds", stats.carrier_on_seconds[ch]},
        {"ticks", stats.ticks[ch]},
    };
  return report;
}

void write_report(files::OutputFile& file, const nlohmann::json& report) {
  const std::string text = report.dump(2) + "\n";
  std::fwrite(text.data(), 1, text.size(), file.stream());
  file.commit();
}

}  // namespace sim::app
