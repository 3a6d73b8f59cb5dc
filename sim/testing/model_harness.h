#pragma once
// What a model test needs around a device: the clock, the scheduler, diagnostics, an IRQ
// recorder, a clock tree whose gates the test sets, the context made of them, and time
// advanced by hand.
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/device.h"
#include "base/diagnostics.h"
#include "base/model_context.h"
#include "base/scheduler.h"
#include "testing/fakes.h"

namespace sim::testing {

struct ModelHarness {
  Clock clock;
  Scheduler scheduler;
  Diagnostics diagnostics;
  IrqRecorder irq;
  TestClocks clocks;
  ModelContext context{clock, scheduler, diagnostics, clocks, irq};

  // Runs every event up to `t`, each with the clock at its own time, then stops at `t`.
  void advance_to(Time t) {
    while (scheduler.next_time() <= t) {
      clock.now = scheduler.next_time();
      scheduler.run_due(clock.now);
    }
    clock.now = t;
  }
  void advance(Time dt) { advance_to(clock.now + dt); }

  std::size_t count(Diagnostic::Kind kind) const {
    std::size_t n = 0;
    for (const auto& d : diagnostics.entries()) n += d.kind == kind;
    return n;
  }
  bool reported(Diagnostic::Kind kind, const std::string& part) const {
    for (const auto& d : diagnostics.entries())
      if (d.kind == kind && d.message.find(part) != std::string::npos) return true;
    return false;
  }
};

inline std::uint32_t read32(Device& d, std::uint32_t offset) {
  std::uint32_t v = 0;
  d.read(offset, 4, v);
  return v;
}
inline void write32(Device& d, std::uint32_t offset, std::uint32_t v) { d.write(offset, 4, v); }

}  // namespace sim::testing
