/*
 * Turns a 32-bit address into host memory, a device window or a reported fault, and carries out
 * the access. Other masters come in through read and write, the core through core_read and
 * core_write, which add watchpoint checks. Memory goes before windows, and what neither answers
 * ends in unmapped. map_device keeps the windows sorted and rebuilds the page table behind
 * window_at. Counters and a callback in core_port_ tell the core that something it relies on may
 * have changed.
 */
#include "bus/bus.h"
#include "base/bits.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

// Peripheral windows of the chip, so a fault names what the firmware was reaching for.
struct KnownBlock {
  std::uint32_t base;
  std::uint32_t size;
  const char* name;
};
constexpr KnownBlock kKnownBlocks[] = {
    {0x4000'0000, 0x400, "TIM2"},    {0x4000'0400, 0x400, "TIM3"},   {0x4000'2000, 0x400, "TIM14"},
    {0x4000'2800, 0x400, "RTC"},     {0x4000'2C00, 0x400, "WWDG"},   {0x4000'3000, 0x400, "IWDG"},
    {0x4000'4400, 0x400, "USART2"},  {0x4000'5400, 0x400, "I2C1"},   {0x4000'5C00, 0x400, "USB"},
    {0x4000'6000, 0x400, "USB SRAM"}, {0x4000'6400, 0x400, "CAN"},   {0x4000'6C00, 0x400, "CRS"},
    {0x4000'7000, 0x400, "PWR"},     {0x4000'7800, 0x400, "CEC"},    {0x4001'0000, 0x400, "SYSCFG"},
    {0x4001'0400, 0x400, "EXTI"},    {0x4001'2400, 0x400, "ADC"},    {0x4001'2C00, 0x400, "TIM1"},
    {0x4001'3000, 0x400, "SPI1"},    {0x4001'3800, 0x400, "USART1"}, {0x4001'4400, 0x400, "TIM16"},
    {0x4001'4800, 0x400, "TIM17"},   {0x4001'5800, 0x400, "DBGMCU"}, {0x4002'0000, 0x400, "DMA1"},
    {0x4002'1000, 0x400, "RCC"},     {0x4002'2000, 0x400, "FLASH"},  {0x4002'3000, 0x400, "CRC"},
    {0x4002'4000, 0x400, "TSC"},     {0x4800'0000, 0x400, "GPIOA"},  {0x4800'0400, 0x400, "GPIOB"},
    {0x4800'0800, 0x400, "GPIOC"},   {0x4800'1400, 0x400, "GPIOF"},
};

// One unsigned compare checks both bounds, since an address below the base wraps to a huge
// difference. 0x4000'2810 gives 0x10 for RTC and matches; 0x4000'27FF gives 0xFFFF'FFFF and does
// not.
const char* block_name(std::uint32_t address) {
  for (const auto& b : kKnownBlocks)
    if (address - b.base < b.size) return b.name;
  return nullptr;
}

std::uint32_t get_le(const std::uint8_t* p, unsigned size) {
  switch (size) {
    case 1: return p[0];
    case 2: return p[0] | (p[1] << 8);
    // Any size but 1 or 2 reads four bytes. The top byte is widened first, because a byte promotes
    // to int and 0x80 << 24 does not fit there.
    default: return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
  }
}

void put_le(std::uint8_t* p, unsigned size, std::uint32_t v) {
  for (unsigned i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// read and write would still find a region above kWindowsFrom, but core_write looks only for
// windows there, so the two would disagree.
static_assert(Bus::kFlashBase + Bus::kFlashSize <= Bus::kWindowsFrom &&
                  Bus::kRamBase + Bus::kRamSize <= Bus::kWindowsFrom &&
                  Bus::kOptionBytesBase + Bus::kOptionBytesSize <= Bus::kWindowsFrom,
              "the core's checked path looks for memory only below the peripheral windows");

Bus::Bus(Clock& clock, Diagnostics& diagnostics) : clock_(clock), diagnostics_(diagnostics) {
  core_port_.ram = ram_.data();
  core_port_.flash = flash_.data();
  // Erased flash and an empty bootloader area; the identification words a driver may read.
  flash_.fill(0xFF);
  system_memory_.fill(0xFF);
  constexpr std::uint8_t kUniqueId[12] = {0x35, 0x00, 0x2E, 0x00, 0x12, 0x47, 0x33, 0x34,
                                          0x30, 0x32, 0x36, 0x31};
  std::memcpy(&system_memory_[kUniqueIdAddress - kSystemMemoryBase], kUniqueId, sizeof kUniqueId);
  put_le(&system_memory_[kFlashSizeAddress - kSystemMemoryBase], 2, kFlashSize / 1024);
  // Factory option bytes: level 0 read protection, everything else erased; each byte
  // is followed by its complement.
  constexpr std::uint8_t kOptions[16] = {0xAA, 0x55, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                                         0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
  std::memcpy(option_bytes_.data(), kOptions, sizeof kOptions);
}

void Bus::set_boot_alias(BootAlias alias) {
  alias_ = alias;
  // Called after the alias is stored, so a core that asks code_block again from here sees the new
  // mapping.
  if (core_port_.on_change) core_port_.on_change();
}

void Bus::map_device(std::uint32_t base, std::uint32_t size, Device& device) {
  // Subtracting one first lets a window end at the very top: 0xFFFF'F000 + 0xFFF does not wrap,
  // while base + size would give 0.
  if (size == 0 || base + (size - 1) < base)
    throw std::invalid_argument("map_device: empty or wrapping window at " + hex(base));
  for (const auto& w : windows_)
    if (base < w.base + w.size && w.base < base + size)
      throw std::invalid_argument("map_device: window at " + hex(base) + " overlaps " +
                                  std::string(w.device->name()));
  // A page entry is one byte holding index + 1, with 0 and 0xFF taken, so 254 windows are the
  // limit.
  if (windows_.size() + 1 >= kSharedPage)
    throw std::invalid_argument("map_device: more than " + std::to_string(kSharedPage - 1) + " windows");
  windows_.push_back({base, size, &device});
  // search_window needs base order. Sorting shifts indices and may move windows, so the table is
  // rebuilt and Window pointers taken earlier no longer hold.
  std::sort(windows_.begin(), windows_.end(),
            [](const Window& a, const Window& b) { return a.base < b.base; });
  build_window_table();
}

void Bus::build_window_table() {
  block_of_.fill(0);
  blocks_.assign(1, PageTable{});
  constexpr std::uint64_t kPage = std::uint64_t{1} << kPageShift;
  for (std::size_t i = 0; i < windows_.size(); ++i) {
    const Window& w = windows_[i];
    // Held in 64 bits: a window that reaches the top of the address space ends at 0x1'0000'0000.
    const std::uint64_t end = std::uint64_t{w.base} + w.size;
    for (std::uint64_t page = w.base & ~(kPage - 1); page < end; page += kPage) {
      std::uint16_t& block = block_of_[page >> kBlockShift];
      // Block 0 is shared by the megabytes without a window, so an entry written there would show
      // up in all of them.
      if (block == 0) {
        block = static_cast<std::uint16_t>(blocks_.size());
        blocks_.emplace_back();
      }
      // Taken after emplace_back, which may move the blocks; the reference into the fixed array
      // block_of_ stays good.
      std::uint8_t& entry = blocks_[block][(page >> kPageShift) & (kPagesPerBlock - 1)];
      // A window at 0x4000'0A00 of size 0x900 covers only the page at 0x4000'0C00 whole; those at
      // 0x4000'0800 and 0x4000'1000 become kSharedPage and are searched.
      const bool whole = w.base <= page && page + kPage <= end;
      // Windows do not overlap, so a page a second window reaches is shared.
      entry = entry == kNoWindow && whole ? static_cast<std::uint8_t>(i + 1) : kSharedPage;
    }
  }
}

// upper_bound finds the first window that starts above the address. Since windows do not overlap,
// the one before it is the only candidate, and it still fails when the address lies in the gap
// behind it.
const Bus::Window* Bus::search_window(std::uint32_t address) const {
  auto it = std::upper_bound(windows_.begin(), windows_.end(), address,
                             [](std::uint32_t a, const Window& w) { return a < w.base; });
  if (it == windows_.begin()) return nullptr;
  --it;
  if (address - it->base >= it->size) return nullptr;
  return &*it;
}

std::uint8_t* Bus::memory_beyond_ram(std::uint32_t address, unsigned size, bool& writable) {
  const std::uint32_t last = address + size - 1;
  // First and last byte must both lie in the region, so an access across its end is refused: a
  // word at 0x0800'7FFE ends at offset 0x8001, past the 0x8000 bytes of flash.
  auto in = [&](std::uint32_t base, std::uint32_t length) {
    return address - base < length && last - base < length;
  };
  writable = false;
  if (in(kFlashBase, kFlashSize)) return &flash_[address - kFlashBase];
  if (in(kSystemMemoryBase, kSystemMemorySize)) return &system_memory_[address - kSystemMemoryBase];
  if (in(kOptionBytesBase, kOptionBytesSize)) return &option_bytes_[address - kOptionBytesBase];
  switch (alias_) {
    case BootAlias::MainFlash:
      if (in(0, kFlashSize)) return &flash_[address];
      break;
    case BootAlias::SystemMemory:
      if (in(0, kSystemMemorySize)) return &system_memory_[address];
      break;
    case BootAlias::Sram:
      if (in(0, kRamSize)) {
        writable = true;
        return &ram_[address];
      }
      break;
  }
  return nullptr;
}

// Only the address itself has to lie in the block, and the bounds describe all of it. Under an
// alias the base is 0, not the region's own. Option bytes count as not executable; on nullptr the
// outputs stay untouched.
const std::uint8_t* Bus::code_block(std::uint32_t address, std::uint32_t& block_base,
                                    std::uint32_t& block_size) const {
  auto pick = [&](std::uint32_t base, std::uint32_t size, const std::uint8_t* host) {
    block_base = base;
    block_size = size;
    return host;
  };
  if (address - kFlashBase < kFlashSize) return pick(kFlashBase, kFlashSize, flash_.data());
  if (address - kRamBase < kRamSize) return pick(kRamBase, kRamSize, ram_.data());
  if (address - kSystemMemoryBase < kSystemMemorySize)
    return pick(kSystemMemoryBase, kSystemMemorySize, system_memory_.data());
  switch (alias_) {
    case BootAlias::MainFlash:
      if (address < kFlashSize) return pick(0, kFlashSize, flash_.data());
      break;
    case BootAlias::SystemMemory:
      if (address < kSystemMemorySize) return pick(0, kSystemMemorySize, system_memory_.data());
      break;
    case BootAlias::Sram:
      if (address < kRamSize) return pick(0, kRamSize, ram_.data());
      break;
  }
  return nullptr;
}

Access Bus::unmapped(std::uint32_t address, unsigned size, bool is_write) {
  std::string msg = std::string(is_write ? "write" : "read") + std::to_string(size * 8) + " at " +
                    hex(address);
  if (const char* name = block_name(address))
    msg += std::string(" (") + name + ", not modelled)";
  else
    msg += " (nothing mapped)";
  diagnostics_.report(Diagnostic::Kind::BusFault, clock_.now, std::move(msg));
  return Access::BusFault;
}

Access Bus::read(std::uint32_t address, unsigned size, std::uint32_t& value) {
  value = 0;
  bool writable;
  if (const std::uint8_t* p = memory_at(address, size, writable)) {
    value = get_le(p, size);
    return Access::Ok;
  }
  if (const Window* w = window_at(address)) return w->device->read(address - w->base, size, value);
  return unmapped(address, size, false);
}

Access Bus::write(std::uint32_t address, unsigned size, std::uint32_t value) {
  bool writable;
  // Counted before decoding, so even a refused write or one that stores the same value counts;
  // core_write is finer for RAM.
  ++core_port_.changes;
  if (std::uint8_t* p = memory_at(address, size, writable)) {
    if (writable) {
      put_le(p, size, value);
      return Access::Ok;
    }
    // Only flash at its own address goes to the writer. Through the alias, address 0x10 minus
    // kFlashBase wraps to 0xF800'0010, so that write is reported as an error.
    if (flash_writer_ && address - kFlashBase < kFlashSize) {
      ++core_port_.rom_writes;
      return flash_writer_->write(address - kFlashBase, size, value);
    }
    diagnostics_.report(Diagnostic::Kind::GuestError, clock_.now,
                        "write" + std::to_string(size * 8) + " to read-only memory at " +
                            hex(address));
    return Access::BusFault;
  }
  if (const Window* w = window_at(address)) return w->device->write(address - w->base, size, value);
  return unmapped(address, size, true);
}

Device* Bus::device_at(std::uint32_t address, std::uint32_t& offset) {
  bool writable;
  if (address < kWindowsFrom && memory_at(address, 1, writable)) return nullptr;
  const Window* w = window_at(address);
  if (!w) return nullptr;
  offset = address - w->base;
  return w->device;
}

const std::uint8_t* Bus::memory_span(std::uint32_t address, std::uint32_t length) {
  // With length 0 the last byte would be address - 1, which passes inside a region; refusing it
  // here gives nullptr for every empty span.
  if (length == 0) return nullptr;
  bool writable;
  return memory_at(address, length, writable);
}

bool Bus::peek(std::uint32_t address, std::uint8_t& byte) const {
  bool writable;
  const std::uint8_t* p = const_cast<Bus*>(this)->memory_at(address, 1, writable);
  if (!p) return false;
  byte = *p;
  return true;
}

void Bus::check_watch(std::uint32_t address, unsigned size, bool is_write) {
  for (const auto& w : watchpoints_) {
    if (w.kind == WatchKind::Write && !is_write) continue;
    if (w.kind == WatchKind::Read && is_write) continue;
    if (address < w.address + w.length && w.address < address + size) {
      // A second hit before the flag is cleared keeps the first address. The larger start is the
      // first watched byte touched: a word at 0x2000'0010 against a watch on 0x2000'0012 gives
      // 0x2000'0012.
      if (!core_port_.watch_hit) core_port_.watch_address = std::max(address, w.address);
      core_port_.watch_hit = true;
      return;
    }
  }
}

Access Bus::core_read(std::uint32_t address, unsigned size, std::uint32_t& value) {
  if (!watchpoints_.empty()) check_watch(address, size, false);
  value = 0;
  bool writable;
  if (address < kWindowsFrom) {
    // memory_at answers RAM inline: the core's RAM reads come here while a watchpoint
    // exists (it reads RAM itself otherwise).
    if (const std::uint8_t* p = memory_at(address, size, writable)) {
      value = get_le(p, size);
      return Access::Ok;
    }
  }
  if (const Window* w = window_at(address)) return device_read(*w, address, size, value);
  return unmapped(address, size, false);
}

Access Bus::core_write(std::uint32_t address, unsigned size, std::uint32_t value) {
  if (!watchpoints_.empty()) check_watch(address, size, true);
  bool writable;
  if (address >= kWindowsFrom) {
    if (const Window* w = window_at(address)) return device_write(*w, address, size, value);
    ++core_port_.changes;
    return unmapped(address, size, true);
  }
  if (std::uint8_t* p = memory_at(address, size, writable)) {
    if (writable) {
      // Compared before the store, so rewriting the value already there leaves the count alone.
      if (get_le(p, size) != value) ++core_port_.changes;
      put_le(p, size, value);
      return Access::Ok;
    }
    // write counts the change itself and chooses between the flash writer and an error.
    return write(address, size, value);
  }
  if (const Window* w = window_at(address)) return device_write(*w, address, size, value);
  ++core_port_.changes;
  return unmapped(address, size, true);
}

void Bus::add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  if (length == 0) length = 1;
  watchpoints_.push_back({address, length, kind});
  if (core_port_.on_change) core_port_.on_change();
}

void Bus::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  // Same rule as in add_watchpoint, or a watchpoint set with length 0 would not be found again.
  if (length == 0) length = 1;
  auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watchpoint& w) {
    return w.address == address && w.length == length && w.kind == kind;
  });
  // Removes one match, so a watchpoint added twice has to be removed twice.
  if (it != watchpoints_.end()) watchpoints_.erase(it);
  if (core_port_.on_change) core_port_.on_change();
}

}  // namespace sim
