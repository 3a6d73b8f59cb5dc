#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "virtual_time.h"

namespace sim {

// Peripheral clock enables that gate the models: a peripheral whose clock is off
// ignores writes and reads 0, as on the chip.
enum class Gate : std::uint8_t { Dma1, GpioA, Syscfg, Pwr, Adc, Tim1, Tim2, Tim3, Tim14, Usart2, Count };

// What RCC tells the other models about the clock tree.
class ClockTree {
 public:
  virtual ~ClockTree() = default;
  // Asked on every access to a gated model: a bit, not a virtual call.
  bool gate_on(Gate gate) const { return (gates_on_ >> static_cast<unsigned>(gate)) & 1u; }
  // The ADC's kernel clock (HSI14) runs.
  virtual bool hsi14_running() const = 0;

  // Devices that count bus clocks register here; they are called with the time of a
  // system-clock switch before the new cycle length takes effect, so they can bring
  // their state up to that instant at the old rate.
  void on_sysclk_change(std::function<void(Time now)> listener) {
    listeners_.push_back(std::move(listener));
  }

 protected:
  void notify_sysclk_change(Time now) {
    for (auto& l : listeners_) l(now);
  }
  // A bit per Gate, set where the peripheral's clock runs.
  void set_gates_on(std::uint32_t gates) { gates_on_ = gates; }

 private:
  std::uint32_t gates_on_ = 0;
  std::vector<std::function<void(Time)>> listeners_;
};

}  // namespace sim
