#pragma once
#include <bit>
#include <cstdint>

namespace sim {

// Peripheral interrupt lines are level signals into the NVIC: pending while the
// peripheral's flag-and-enable condition holds. A device calls set_irq_level after
// every state change that may alter its condition (its update_irq()). The levels are
// kept here, so a fall or an unchanged level costs no call: only lines that rise are
// told to the sink (lines_rose), which is where a line pends.
class IrqSink {
 public:
  static constexpr int kLines = 32;

  virtual ~IrqSink() = default;
  void set_irq_level(int irq, bool level) {
    if (static_cast<unsigned>(irq) >= kLines) return;
    const std::uint32_t bit = std::uint32_t{1} << irq;
    set_irq_levels(bit, level ? bit : 0);
  }
  // Several lines at once (a bit per line): those in `lines` take their level from `levels`.
  void set_irq_levels(std::uint32_t lines, std::uint32_t levels) {
    const std::uint32_t rising = levels & lines & ~levels_;
    levels_ ^= (levels_ ^ levels) & lines;
    if (rising != 0) lines_rose(rising);
  }
  bool irq_level(int irq) const { return (levels_ >> irq) & 1u; }

 protected:
  // The lines that have just risen, a bit per line.
  virtual void lines_rose(std::uint32_t lines) = 0;

 private:
  std::uint32_t levels_ = 0;
};

}  // namespace sim
