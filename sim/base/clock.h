#pragma once
#include "virtual_time.h"

namespace sim {

// The one virtual clock of the board. The core advances `now` as it executes;
// RCC sets how long a core cycle lasts (8 MHz out of reset, 48 MHz after the switch).
struct Clock {
  Time now = 0;
  Time cycle = kCycle8MHz;           // ticks per HCLK cycle (core, AHB, APB: undivided here)
  // Set by a device when a read returned a value that changes with time on its own,
  // without an event (a counter, a PWM pin level): the core then must not treat
  // the loop that read it as a side-effect-free spin.
  bool time_dependent_read = false;
  // Set by a device when a read changed its state (a flag cleared by the read, a
  // FIFO popped): such a read is not a side-effect-free poll either.
  bool read_side_effect = false;
};

}  // namespace sim
