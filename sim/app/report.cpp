#include "report.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace sim::app {

nlohmann::json make_report(const BoardStats& stats, Halt halt, double wall_seconds) {
  nlohmann::json dma = nlohmann::json::object();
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

void write_report(const std::string& path, const nlohmann::json& report) {
  std::ofstream out(path, std::ios::trunc);
  if (!out) throw std::runtime_error(path + ": cannot write the report: " + std::strerror(errno));
  out << report.dump(2) << "\n";
  out.close();
  if (!out) throw std::runtime_error(path + ": cannot write the report");
}

}  // namespace sim::app
