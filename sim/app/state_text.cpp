/*
 * Builds a one-line summary of both channels from the board statistics, in channel order.
 */
#include "state_text.h"

#include <cstdio>

namespace sim::app {

namespace {
constexpr double kEntriesPerCycle = 256;  // the firmware's sine table, one entry per sample period
}

std::string channels_text(const BoardStats& stats) {
  std::string text;
  for (int ch = 0; ch < 2; ++ch) {
    if (ch) text += " | ";
    text += "ch" + std::to_string(ch + 1) + (stats.carrier_on[ch] ? " on" : " off") + ", Ticks " +
            std::to_string(stats.ticks[ch]);
    // Ticks is a divisor below, so a zero count gets no tone.
    if (stats.carrier_on[ch] && stats.ticks[ch] > 0) {
      char hz[32];
      // At 48 MHz and 1250 ticks: 48,000,000 / 1250 = 38,400 samples a second, / 256 = 150.000 Hz.
      std::snprintf(hz, sizeof hz, ", %.3f Hz", stats.bus_clock_hz / stats.ticks[ch] / kEntriesPerCycle);
      text += hz;
    }
  }
  return text;
}

}  // namespace sim::app
