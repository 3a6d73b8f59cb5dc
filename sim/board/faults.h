#pragma once
// Faults the board's models can be made to show, each as the silicon shows it: a ready
// flag that never rises, a switch that never takes, a transfer that meets a bus error.
// Header-only, so that the command line and the scripts name them without a board.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sim {

// An injected fault lasts until the board is destroyed, resets included.
enum class Fault : unsigned char {
  Hsi48NeverReady,
  Hsi14NeverReady,
  ClockSwitchStuck,
  AdcNeverReady,
  AdcCalibrationStuck,
  UsartTeackStuck,
  UsartReackStuck,
  DmaTransferError,
};

struct FaultInfo {
  Fault fault;
  std::string_view name;    // as on the command line and in scripts
  std::string_view effect;  // what the registers show
};

inline constexpr FaultInfo kFaults[] = {
    {Fault::Hsi48NeverReady, "hsi48-never-ready", "RCC_CR2.HSI48RDY never rises"},
    {Fault::Hsi14NeverReady, "hsi14-never-ready", "RCC_CR2.HSI14RDY never rises"},
    {Fault::ClockSwitchStuck, "clock-switch-stuck", "RCC_CFGR.SWS never follows a new SW"},
    {Fault::AdcNeverReady, "adc-never-ready", "ADC_ISR.ADRDY never rises after ADEN"},
    {Fault::AdcCalibrationStuck, "adc-calibration-stuck", "ADC_CR.ADCAL never returns to 0"},
    {Fault::UsartTeackStuck, "usart-teack-stuck", "USART2_ISR.TEACK never follows TE"},
    {Fault::UsartReackStuck, "usart-reack-stuck", "USART2_ISR.REACK never follows RE"},
    {Fault::DmaTransferError, "dma-transfer-error",
     "the next DMA1 transfer meets a bus error: TEIF set, the channel disabled"},
};

inline std::span<const FaultInfo> fault_list() { return kFaults; }

inline std::optional<Fault> fault_named(std::string_view name) {
  for (const FaultInfo& f : kFaults)
    if (f.name == name) return f.fault;
  return std::nullopt;
}

// "hsi48-never-ready, hsi14-never-ready, ...", for messages.
inline std::string fault_names() {
  std::string names;
  for (const FaultInfo& f : kFaults) names += (names.empty() ? "" : ", ") + std::string(f.name);
  return names;
}

}  // namespace sim
