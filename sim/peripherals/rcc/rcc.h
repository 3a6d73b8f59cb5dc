#pragma once
// RCC: clock enables and resets of the peripherals, the HSI, HSI14 and HSI48 oscillators
// with their start-up delays, and the system-clock switch that sets the core's cycle length.
#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "base/clock_tree.h"
#include "base/device.h"
#include "base/diagnostics.h"
#include "base/irq.h"
#include "base/scheduler.h"
#include "base/registers.h"

namespace sim {

class Rcc final : public Device, public ClockTree {
 public:
  static constexpr std::uint32_t kBase = 0x4002'1000, kSize = 0x400;
  static constexpr int kIrq = 4;  // RCC_CRS
  // Oscillator start-up, from ON to RDY (a few microseconds, the order of the RC
  // oscillators' start-up times; drivers poll the flags with millisecond timeouts), and
  // the system-clock switch, from a write of SW with the source ready to SWS (in cycles
  // of the clock being left).
  static constexpr Time kHsi14Startup = microseconds(1);
  static constexpr Time kHsi48Startup = microseconds(5) / 2;
  static constexpr Time kHsiStartup = microseconds(2);
  static constexpr unsigned kSwitchCycles = 4;

  // RCC is the clock tree the other models' context refers to, so it takes the rest alone.
  Rcc(Clock& clock, Scheduler& scheduler, Diagnostics& diagnostics, IrqSink& irqs);

  std::string_view name() const override { return "RCC"; }
  void reset() override;
  Access read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

  bool hsi14_running() const override;

  // Called when software puts a peripheral into reset (a 1 written to its xxRST bit): the
  // board resets the model. While held in reset the peripheral's gate reads off.
  void on_peripheral_reset(std::function<void(Gate)> listener) { peripheral_reset_ = std::move(listener); }
  // The flash wait states, to check them at a switch above 24 MHz.
  void set_flash_latency_source(std::function<unsigned()> latency) { flash_latency_ = std::move(latency); }

  enum class Source : std::uint8_t { Hsi = 0, Hse = 1, Pll = 2, Hsi48 = 3 };
  Source sysclk_source() const;  // SWS

  // Injected faults, as a broken part shows them; they outlast resets. From now on the
  // oscillator's ready flag never rises (one already up stays up), or a system-clock
  // switch requested never completes (SWS keeps the source it has).
  enum class Stuck : std::uint8_t { Hsi14Ready, Hsi48Ready, ClockSwitch, Count };
  void inject(Stuck what) { stuck_[static_cast<std::size_t>(what)] = true; }

 private:
  enum class Osc : std::uint8_t { Hsi, Hsi14, Hsi48, Count };
  void set_on(Osc osc, bool on, Time now);
  void ready(Osc osc, Time now);
  void try_switch(Time now);
  void complete_switch(Time now);
  void update_irq();
  bool osc_ready(Osc osc) const;
  void update_gates();

  Clock& clock_;
  IrqSink& irq_;
  RegisterBank regs_;
  EventSlot hsi_ready_, hsi14_ready_, hsi48_ready_;
  EventSlot switch_slot_;
  std::function<void(Gate)> peripheral_reset_;
  std::function<unsigned()> flash_latency_;
  bool stuck_[static_cast<std::size_t>(Stuck::Count)] = {};
  bool stuck(Stuck what) const { return stuck_[static_cast<std::size_t>(what)]; }
};

}  // namespace sim
