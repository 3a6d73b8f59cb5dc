#pragma once

namespace sim {

// Peripheral interrupt lines are level signals into the NVIC: pending while the
// peripheral's flag-and-enable condition holds. A device calls set_irq_level after
// every state change that may alter its condition (its update_irq()).
class IrqSink {
 public:
  virtual ~IrqSink() = default;
  virtual void set_irq_level(int irq, bool level) = 0;
};

}  // namespace sim
