#pragma once
// The system bus of the STM32F042F6 as the core and the other masters see it: main
// flash, system memory, option bytes, SRAM, the boot alias at 0, the peripheral
// windows and the private peripheral bus.
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/bus_port.h"
#include "base/clock.h"
#include "base/device.h"
#include "base/diagnostics.h"
#include "bus/core_port.h"

namespace sim {

// What sits at address 0: chosen by the boot pins, later by SYSCFG_CFGR1.MEM_MODE.
enum class BootAlias : std::uint8_t { MainFlash, SystemMemory, Sram };

// Debugger watchpoint kinds; only the core's own accesses trigger them.
enum class WatchKind : std::uint8_t { Write, Read, Access };

class Bus final : public BusPort {
 public:
  static constexpr std::uint32_t kFlashBase = 0x0800'0000;
  static constexpr std::uint32_t kFlashSize = 32 * 1024;
  static constexpr std::uint32_t kSystemMemoryBase = 0x1FFF'C400;
  static constexpr std::uint32_t kSystemMemorySize = 0x1FFF'F800 - kSystemMemoryBase;
  static constexpr std::uint32_t kOptionBytesBase = 0x1FFF'F800;
  static constexpr std::uint32_t kOptionBytesSize = 16;
  static constexpr std::uint32_t kUniqueIdAddress = 0x1FFF'F7AC;
  static constexpr std::uint32_t kFlashSizeAddress = 0x1FFF'F7CC;
  static constexpr std::uint32_t kRamBase = 0x2000'0000;
  static constexpr std::uint32_t kRamSize = 6 * 1024;
  // Every memory region (flash, system memory, option bytes, SRAM, the alias at 0) lies
  // below this address, so the core's accesses at or above it go straight to a window.
  static constexpr std::uint32_t kWindowsFrom = 0x4000'0000;
  static constexpr std::uint32_t kScsBase = 0xE000'E000;
  static constexpr std::uint32_t kScsSize = 0x1000;

  Bus(Clock& clock, Diagnostics& diagnostics);
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Backing store, for loading images, a debugger's flash patching and tests. Writing
  // here bypasses the bus; taking it counts as a change (CorePort::changes). The core
  // decodes flash again after flash() was called, when it next runs: write through a
  // span from here only while the core is not running.
  std::span<std::uint8_t> flash() {
    ++core_port_.changes;
    ++core_port_.flash_writes;
    ++core_port_.rom_writes;
    return flash_;
  }
  std::span<std::uint8_t> ram() {
    ++core_port_.changes;
    return ram_;
  }
  std::span<std::uint8_t> system_memory() {
    ++core_port_.changes;
    ++core_port_.rom_writes;
    return system_memory_;
  }

  void set_boot_alias(BootAlias alias);
  BootAlias boot_alias() const { return alias_; }

  // A peripheral window. Windows must not overlap; an access inside a window goes to
  // the device with the offset from `base`.
  void map_device(std::uint32_t base, std::uint32_t size, Device& device);
  // Bus writes to main flash are errors unless a flash interface takes them (offset
  // relative to the flash base); nullptr restores the default.
  void set_flash_writer(Device* writer) { flash_writer_ = writer; }

  // BusPort: another master (DMA, debugger). Same decoding and side effects as the
  // core, no watchpoints.
  Access read(std::uint32_t address, unsigned size, std::uint32_t& value) override;
  Access write(std::uint32_t address, unsigned size, std::uint32_t value) override;
  Device* device_at(std::uint32_t address, std::uint32_t& offset) override;
  const std::uint8_t* memory_span(std::uint32_t address, std::uint32_t length) override;

  // Memory only, no device touched: what a debugger may read without side effects.
  // False for devices and holes.
  bool peek(std::uint32_t address, std::uint8_t& byte) const;

  void add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  void remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
  bool has_watchpoints() const { return !watchpoints_.empty(); }

  // A peripheral window and what an access through it does beyond the device's own
  // work (the port's change count), for the core's direct path to a device.
  struct Window {
    std::uint32_t base;
    std::uint32_t size;
    Device* device;
  };
  // The window `address` falls in, or null: two table look-ups; only a page that
  // windows share, or that one covers in part, is searched.
  const Window* window_at(std::uint32_t address) const {
    const std::uint8_t page = page_entry(address);
    if (page - 1u < kSharedPage - 1u) return &windows_[page - 1u];
    return page == kNoWindow ? nullptr : search_window(address);
  }
  // The window that covers the whole page `address` lies in, from the table alone: null
  // for a page without one and for a page window_at searches.
  const Window* page_window(std::uint32_t address) const {
    const std::uint8_t page = page_entry(address);
    return page - 1u < kSharedPage - 1u ? &windows_[page - 1u] : nullptr;
  }
  // A core read or write of a device, as core_read/core_write do it without watchpoints:
  // a device write, or a read that says it was one with an effect or of a moving value,
  // counts as a change.
  Access device_read(const Window& w, std::uint32_t address, unsigned size, std::uint32_t& value) {
    clock_.time_dependent_read = false;
    clock_.read_side_effect = false;
    const Access a = w.device->read(address - w.base, size, value);
    if (clock_.time_dependent_read || clock_.read_side_effect) ++core_port_.changes;
    return a;
  }
  Access device_write(const Window& w, std::uint32_t address, unsigned size, std::uint32_t value) {
    ++core_port_.changes;
    return w.device->write(address - w.base, size, value);
  }

  // The core's side of the bus (see CorePort): its checked accesses, which check
  // watchpoints and note side effects in the port, and the host memory behind its fast
  // paths.
  CorePort& core_port() { return core_port_; }
  Access core_read(std::uint32_t address, unsigned size, std::uint32_t& value);
  Access core_write(std::uint32_t address, unsigned size, std::uint32_t value);
  // Host pointer for instruction fetch at `address`, with the bounds of the block it
  // lies in; nullptr when nothing executable is there.
  const std::uint8_t* code_block(std::uint32_t address, std::uint32_t& block_base,
                                 std::uint32_t& block_size) const;
  // Memory regions: host pointer or nullptr. `writable` is false for flash, system
  // memory and option bytes.
  std::uint8_t* memory_at(std::uint32_t address, unsigned size, bool& writable) {
    // Stack frames, recorded accesses and DMA spans are nearly always in RAM: answer
    // that inline and leave the other regions to the call.
    if (address - kRamBase < kRamSize && address + size - 1 - kRamBase < kRamSize) {
      writable = true;
      return &ram_[address - kRamBase];
    }
    return memory_beyond_ram(address, size, writable);
  }

 private:
  struct Watchpoint {
    std::uint32_t address;
    std::uint32_t length;
    WatchKind kind;
  };

  std::uint8_t* memory_beyond_ram(std::uint32_t address, unsigned size, bool& writable);

  std::uint8_t page_entry(std::uint32_t address) const {
    return blocks_[block_of_[address >> kBlockShift]][(address >> kPageShift) & (kPagesPerBlock - 1)];
  }
  const Window* search_window(std::uint32_t address) const;
  void build_window_table();
  Access unmapped(std::uint32_t address, unsigned size, bool is_write);
  void check_watch(std::uint32_t address, unsigned size, bool is_write);

  Clock& clock_;
  Diagnostics& diagnostics_;
  std::array<std::uint8_t, kFlashSize> flash_{};
  std::array<std::uint8_t, kRamSize> ram_{};
  std::array<std::uint8_t, kSystemMemorySize> system_memory_{};
  std::array<std::uint8_t, kOptionBytesSize> option_bytes_{};
  BootAlias alias_ = BootAlias::MainFlash;
  std::vector<Window> windows_;  // sorted by base
  // The window table: 1 MB blocks, each a table of 1 KB pages. A page holds one of
  // kNoWindow, kSharedPage or the index + 1 of the window that covers all of it. Block
  // 0 is all kNoWindow and stands for every megabyte without a window.
  static constexpr unsigned kPageShift = 10;
  static constexpr unsigned kBlockShift = 20;
  static constexpr std::uint32_t kPagesPerBlock = 1u << (kBlockShift - kPageShift);
  static constexpr std::uint8_t kNoWindow = 0;
  static constexpr std::uint8_t kSharedPage = 0xFF;
  using PageTable = std::array<std::uint8_t, kPagesPerBlock>;
  std::array<std::uint16_t, std::size_t{1} << (32 - kBlockShift)> block_of_{};
  std::vector<PageTable> blocks_{PageTable{}};
  Device* flash_writer_ = nullptr;
  std::vector<Watchpoint> watchpoints_;
  CorePort core_port_;
};

}  // namespace sim
