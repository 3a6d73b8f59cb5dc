#pragma once
// PWR: control and status registers kept as storage; low-power modes are not modelled.
#include <cstdint>

#include "base/clock.h"
#include "base/clock_tree.h"
#include "base/device.h"
#include "base/diagnostics.h"
#include "base/registers.h"
#include "base/model_context.h"

namespace sim {

class Pwr final : public Device {
 public:
  static constexpr std::uint32_t kBase = 0x4000'7000, kSize = 0x400;

  explicit Pwr(const ModelContext& context);

  std::string_view name() const override { return "PWR"; }
  void reset() override;
  Access read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

 private:
  const ClockTree& clocks_;
  RegisterBank regs_;
};

}  // namespace sim
