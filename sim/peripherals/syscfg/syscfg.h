#pragma once
// SYSCFG: CFGR1.MEM_MODE, the memory aliased at address 0. It reads back the boot choice
// after reset; a write hands the new mode to the bus.
#include <cstdint>
#include <functional>

#include "base/clock.h"
#include "base/clock_tree.h"
#include "base/device.h"
#include "base/diagnostics.h"
#include "base/registers.h"
#include "base/model_context.h"

namespace sim {

class Syscfg final : public Device {
 public:
  static constexpr std::uint32_t kBase = 0x4001'0000, kSize = 0x400;
  // MEM_MODE codes: 00 and 10 main flash, 01 system memory, 11 SRAM.
  static constexpr unsigned kMainFlash = 0, kSystemMemory = 1, kSram = 3;

  explicit Syscfg(const ModelContext& context);

  std::string_view name() const override { return "SYSCFG"; }
  void reset() override;
  Access read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override;

  // What the boot pins and option bytes chose; MEM_MODE reads it after every reset.
  void set_boot_mem_mode(unsigned mem_mode);
  // Called with MEM_MODE after every write of CFGR1 (the board remaps address 0).
  void on_mem_mode(std::function<void(unsigned mem_mode)> listener) { mem_mode_listener_ = std::move(listener); }
  unsigned mem_mode() const;

 private:
  const ClockTree& clocks_;
  RegisterBank regs_;
  unsigned boot_mem_mode_ = kMainFlash;
  std::function<void(unsigned)> mem_mode_listener_;
};

}  // namespace sim
