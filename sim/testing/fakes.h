#pragma once
// The stand-ins model tests put around a device: a clock tree whose gates the test sets,
// an interrupt sink that records levels and rising edges, and a bus with RAM at
// 0x20000000 and devices at their bases.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/bus_port.h"
#include "base/clock_tree.h"
#include "base/device.h"
#include "base/irq.h"
#include "base/virtual_time.h"

namespace sim::testing {

class TestClocks final : public ClockTree {
 public:
  TestClocks() { update(); }
  bool hsi14_running() const override { return hsi14; }
  void set_gate(Gate gate, bool on) {
    off_[static_cast<std::size_t>(gate)] = !on;
    update();
  }
  // false: every gate off, whatever set_gate said; true: back to what it said.
  void set_all_gates(bool on) {
    all_on_ = on;
    update();
  }
  void switch_clock(Time now) { notify_sysclk_change(now); }

  bool hsi14 = true;

 private:
  void update() {
    std::uint32_t gates = 0;
    for (std::size_t i = 0; i < off_.size(); ++i)
      if (all_on_ && !off_[i]) gates |= 1u << i;
    set_gates_on(gates);
  }
  bool all_on_ = true;
  std::array<bool, static_cast<std::size_t>(Gate::Count)> off_{};
};

class IrqRecorder final : public IrqSink {
 public:
  bool level(int irq) const { return irq_level(irq); }
  int rises(int irq) const { return rises_[static_cast<std::size_t>(irq)]; }
  Time last_rise(int irq) const { return last_rise_[static_cast<std::size_t>(irq)]; }
  const Time* now = nullptr;  // where rises take their time from, if set

 private:
  void lines_rose(std::uint32_t lines) override {
    for (; lines != 0; lines &= lines - 1) {
      const auto i = static_cast<std::size_t>(std::countr_zero(lines));
      ++rises_[i];
      last_rise_[i] = now ? *now : 0;
    }
  }

  std::array<int, 32> rises_{};
  std::array<Time, 32> last_rise_{};
};

// RAM at 0x20000000 and devices at their bases; everything else is a hole.
class FakeBus final : public BusPort {
 public:
  static constexpr std::uint32_t kRam = 0x2000'0000, kRamSize = 6 * 1024;
  void map(std::uint32_t base, std::uint32_t size, Device& d) { devices_.push_back({base, size, &d}); }
  Access read(std::uint32_t a, unsigned size, std::uint32_t& v) override {
    std::uint32_t off = 0;
    if (Device* d = device_at(a, off)) return d->read(off, size, v);
    if (a >= kRam && a + size <= kRam + kRamSize) {
      v = 0;
      std::memcpy(&v, &ram_[a - kRam], size);
      return Access::Ok;
    }
    return Access::BusFault;
  }
  Access write(std::uint32_t a, unsigned size, std::uint32_t v) override {
    std::uint32_t off = 0;
    if (Device* d = device_at(a, off)) return d->write(off, size, v);
    if (a >= kRam && a + size <= kRam + kRamSize) {
      std::memcpy(&ram_[a - kRam], &v, size);
      return Access::Ok;
    }
    return Access::BusFault;
  }
  const std::uint8_t* memory_span(std::uint32_t a, std::uint32_t length) override {
    if (length == 0 || a < kRam || a - kRam > kRamSize || length > kRamSize - (a - kRam)) return nullptr;
    return &ram_[a - kRam];
  }
  Device* device_at(std::uint32_t a, std::uint32_t& off) override {
    for (const auto& m : devices_)
      if (a >= m.base && a - m.base < m.size) {
        off = a - m.base;
        return m.device;
      }
    return nullptr;
  }

 private:
  struct Mapping {
    std::uint32_t base, size;
    Device* device;
  };
  std::vector<Mapping> devices_;
  std::array<std::uint8_t, kRamSize> ram_{};
};

}  // namespace sim::testing
