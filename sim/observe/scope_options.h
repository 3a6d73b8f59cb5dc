#pragma once
#include <cstdint>
#include <string>

namespace sim::observe {

// What the observers of a run should produce; empty paths produce nothing.
struct ScopeOptions {
  std::string vcd;                   // --vcd FILE
  std::string wav;                   // --wav FILE
  std::string plot;                  // --plot FILE.svg | FILE.png
  bool audio = false;                // --audio: play both outputs live
  bool measure = true;               // segments into the report and the status line
  double corner_hz = 20'000;         // --filter-corner HZ: the RC low-pass behind each pin
  std::uint32_t audio_rate = 48'000; // --audio-rate HZ: WAV, live audio and the plot

  bool analog() const { return !wav.empty() || !plot.empty() || audio; }
};

}  // namespace sim::observe
