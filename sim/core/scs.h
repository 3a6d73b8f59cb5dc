#pragma once
// The system control space at 0xE000E000: SysTick, the NVIC and the SCB registers,
// word access only.
#include "base/device.h"

namespace sim {

class Cpu;

class Scs final : public Device {
 public:
  explicit Scs(Cpu& cpu) : cpu_(cpu) {}
  std::string_view name() const override { return "SCS"; }
  void reset() override {}
  Access read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

  static constexpr std::uint32_t kCpuid = 0x410C'C200;
  static constexpr std::uint32_t kCcr = 0x0000'0208;  // STKALIGN, UNALIGN_TRP

 private:
  void report(bool unmodelled, std::uint32_t offset, const char* what);
  Cpu& cpu_;
};

}  // namespace sim
