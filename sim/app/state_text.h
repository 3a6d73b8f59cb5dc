#pragma once
// What the state key (Ctrl-A s) tells of the two output channels.
#include <string>

#include "board/board.h"

namespace sim::app {

// "ch1 on, Ticks 1250, 150.000 Hz | ch2 off, Ticks 426": each carrier on or off, the
// sample timer's period, and the tone it plays while on (the timer clock over Ticks
// samples, over the firmware's 256 entries a cycle).
std::string channels_text(const BoardStats& stats);

}  // namespace sim::app
