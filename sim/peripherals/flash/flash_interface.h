#pragma once
// FLASH interface: the access control register (wait states, prefetch). The programming
// interface is known but not modelled: the board's flash is read-only to the firmware.
#include <cstdint>

#include "base/clock.h"
#include "base/device.h"
#include "base/diagnostics.h"
#include "base/registers.h"
#include "base/model_context.h"

namespace sim {

class FlashInterface final : public Device {
 public:
  static constexpr std::uint32_t kBase = 0x4002'2000, kSize = 0x400;

  explicit FlashInterface(const ModelContext& context);

  std::string_view name() const override { return "FLASH"; }
  void reset() override;
  Access read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

  unsigned latency() const;  // ACR.LATENCY: wait states of a flash read
  bool prefetch_enabled() const;

 private:
  const Clock& clock_;
  RegisterBank regs_;
};

}  // namespace sim
