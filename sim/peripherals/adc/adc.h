#pragma once
// ADC with its common CCR: calibration, enable and ready, software-started conversion
// sequences timed in ADC clock cycles, EOC/EOS/overrun flags and the data register.
// The analog inputs are codes set by the board (the trimmer on PA4 is channel 4).
#include <array>
#include <cstdint>

#include "base/clock.h"
#include "base/clock_tree.h"
#include "base/device.h"
#include "base/diagnostics.h"
#include "base/irq.h"
#include "base/scheduler.h"
#include "base/registers.h"
#include "base/model_context.h"

namespace sim {

class Adc final : public Device {
 public:
  static constexpr std::uint32_t kBase = 0x4001'2400, kSize = 0x400;  // CCR at 0x308
  static constexpr int kIrq = 12;
  static constexpr int kChannels = 19;
  // Calibration and the time from ADEN to ADRDY, in ADC clock cycles.
  static constexpr unsigned kCalibrationCycles = 83;
  static constexpr unsigned kEnableCycles = 14;
  // ADEN is refused this many ADC cycles after calibration ends.
  static constexpr unsigned kCalibrationToEnableCycles = 4;
  static constexpr std::uint16_t kCalibrationFactor = 0x42;  // DR[6:0] after calibration

  explicit Adc(const ModelContext& context);

  std::string_view name() const override { return "ADC"; }
  void reset() override;
  Access read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

  // The level at a channel's input as a 12-bit code (clamped to 4095); sampled when a
  // conversion of that channel ends its sampling phase.
  void set_input_code(int channel, std::uint16_t code);
  // Injected faults, outlasting resets: from now on a calibration never ends (ADCAL stays
  // 1), or enabling never sets ADRDY.
  void inject_calibration_stuck() { calibration_stuck_ = true; }
  void inject_never_ready() { never_ready_ = true; }
  std::uint16_t input_code(int channel) const;

 private:
  enum class Phase : std::uint8_t { Idle, Calibrating, Enabling, Sampling, Converting };
  bool calibration_stuck_ = false, never_ready_ = false;
  Time adc_cycle() const;  // 0 when the ADC clock does not run
  Time half_cycles(unsigned n) const { return adc_cycle() * n / 2; }
  void start_calibration(Time now);
  void start_enable(Time now);
  void start_sequence(Time now);
  void start_channel(Time now);
  void stop_conversions();
  void on_event(Time now);
  void end_of_conversion(Time now);
  int next_channel(int after) const;
  std::uint32_t result(std::uint16_t code) const;
  void update_irq();

  Clock& clock_;
  const ClockTree& clocks_;
  IrqSink& irq_;
  RegisterBank regs_;
  EventSlot event_;
  Phase phase_ = Phase::Idle;
  int channel_ = -1;  // being converted
  std::uint16_t sampled_ = 0;
  Time calibration_end_ = 0;
  bool calibrated_once_ = false;
  std::array<std::uint16_t, kChannels> inputs_{};
  bool irq_level_ = false;
};

}  // namespace sim
