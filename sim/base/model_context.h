#pragma once
// What every peripheral model works with, handed over in one piece: the time, the event
// queue, the reports, the clock gates and the interrupt lines. The board builds one for
// all its models but RCC (which is the clock tree); a model test builds one from fakes.
#include "base/clock.h"
#include "base/clock_tree.h"
#include "base/diagnostics.h"
#include "base/irq.h"
#include "base/scheduler.h"

namespace sim {

struct ModelContext {
  Clock& clock;
  Scheduler& scheduler;
  Diagnostics& diagnostics;
  ClockTree& clocks;
  IrqSink& irqs;
};

}  // namespace sim
