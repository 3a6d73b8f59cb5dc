/*
 * Models the SYSCFG registers on a register bank. An access first passes the clock gate, then is
 * split into byte lanes, looked up by register offset and handed to the bank. MEM_MODE is the one
 * field declared plain read-write; a write that covers it is passed on to the listener, while a
 * reset loads it from the boot choice without telling the listener.
 */
#include "syscfg.h"

namespace sim {
namespace {

// CFGR1
constexpr std::uint32_t MEM_MODE = field(0, 2), PA11_PA12_RMP = bit(4), ADC_DMA_RMP = bit(8);
constexpr std::uint32_t USART1_DMA_RMP = bit(9) | bit(10), TIM16_17_DMA_RMP = bit(11) | bit(12);
constexpr std::uint32_t I2C_FMP = field(16, 4) | bit(20) | bit(22) | bit(23);

enum : int { CFGR1, EXTICR1, EXTICR2, EXTICR3, EXTICR4, CFGR2 };

constexpr RegisterDef kRegisters[] = {
    {.name = "CFGR1", .offset = 0x00, .reset = 0, .rw = MEM_MODE,
     .tagged = PA11_PA12_RMP | ADC_DMA_RMP | USART1_DMA_RMP | TIM16_17_DMA_RMP | I2C_FMP},
    {.name = "EXTICR1", .offset = 0x08, .reset = 0, .tagged = 0xffff},
    {.name = "EXTICR2", .offset = 0x0c, .reset = 0, .tagged = 0xffff},
    {.name = "EXTICR3", .offset = 0x10, .reset = 0, .tagged = 0xffff},
    {.name = "EXTICR4", .offset = 0x14, .reset = 0, .tagged = 0xffff},
    {.name = "CFGR2", .offset = 0x18, .reset = 0, .rc_w1 = bit(8), .tagged = field(0, 3)},
};

}  // namespace

Syscfg::Syscfg(const ModelContext& context)
    : clocks_(context.clocks), regs_("SYSCFG", kRegisters, context.clock, context.diagnostics) {
  reset();
}

void Syscfg::reset() {
  regs_.reset();
  // The bank resets CFGR1 to 0, so the boot choice must go in after regs_.reset().
  regs_.value(CFGR1) = boot_mem_mode_ & MEM_MODE;
}

void Syscfg::set_boot_mem_mode(unsigned mem_mode) { boot_mem_mode_ = mem_mode & MEM_MODE; }

unsigned Syscfg::mem_mode() const { return regs_.value(CFGR1) & MEM_MODE; }

Access Syscfg::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
  // Zeroed first, so a gated-off block or an unknown offset reads as 0 and still returns Ok.
  value = 0;
  if (regs_.clock_off(clocks_, Gate::Syscfg, offset, false)) return Access::Ok;
  const Lanes lanes = Lanes::of(offset, size);
  const int i = regs_.find(lanes.register_offset, false);
  if (i >= 0) value = lanes.extract(regs_.read(i));
  return Access::Ok;
}

Access Syscfg::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (regs_.clock_off(clocks_, Gate::Syscfg, offset, true)) return Access::Ok;
  const Lanes lanes = Lanes::of(offset, size);
  const int i = regs_.find(lanes.register_offset, true);
  if (i < 0) return Access::Ok;
  regs_.write(i, lanes.place(value), lanes.mask);
  // A half-word write at offset 2 has no lane over bits 0 and 1 and skips the call; writing the
  // same mode again does not.
  if (i == CFGR1 && (lanes.mask & MEM_MODE) && mem_mode_listener_) mem_mode_listener_(mem_mode());
  return Access::Ok;
}

}  // namespace sim
