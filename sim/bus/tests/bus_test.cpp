// The memory map as any bus master sees it: regions, the boot alias, read-only memory,
// peripheral windows, holes that fault and say so.
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "bus/bus.h"

namespace sim {
namespace {

// A device that remembers what reached it.
class Recorder final : public Device {
 public:
  std::string_view name() const override { return "recorder"; }
  void reset() override {}
  Access read(std::uint32_t offset, unsigned size, std::uint32_t& value) override {
    last_offset = offset;
    last_size = size;
    // The answer carries the offset, so 0xAB08 shows that offset 8 arrived and not the full
    // address.
    value = 0xAB00 + offset;
    return Access::Ok;
  }
  Access write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
    last_offset = offset;
    last_size = size;
    written[offset] = value;
    return Access::Ok;
  }
  std::uint32_t last_offset = ~0u;
  unsigned last_size = 0;
  std::map<std::uint32_t, std::uint32_t> written;
};

class BusTest : public ::testing::Test {
 protected:
  // Reads through the bus as another master does. A fault fails the test without ending it, and
  // the 0 that Bus::read sets beforehand comes back.
  std::uint32_t read(std::uint32_t a, unsigned size = 4) {
    std::uint32_t v = 0;
    EXPECT_EQ(bus.read(a, size, v), Access::Ok) << std::hex << a;
    return v;
  }
  // Declared before bus, which holds references to both: they are built first and outlive it.
  Clock clock;
  Diagnostics diagnostics;
  Bus bus{clock, diagnostics};
};

// 0x1122'3344 lies in memory as 44 33 22 11, so the halfword at offset 2 is 0x1122, and the byte
// 0xEE at offset 1 replaces 33.
TEST_F(BusTest, RamIsLittleEndianAtEverySize) {
  ASSERT_EQ(bus.write(0x2000'0010, 4, 0x1122'3344), Access::Ok);
  EXPECT_EQ(read(0x2000'0010, 1), 0x44u);
  EXPECT_EQ(read(0x2000'0012, 2), 0x1122u);
  ASSERT_EQ(bus.write(0x2000'0011, 1, 0xEE), Access::Ok);
  EXPECT_EQ(read(0x2000'0010), 0x1122'EE44u);
  EXPECT_EQ(read(0x2000'17FC), 0u) << "last word of the 6 KB";
}

struct Hole {
  // Becomes part of the gtest name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::uint32_t address;
  const char* expected_text;
};

class BusHoles : public BusTest, public ::testing::WithParamInterface<Hole> {};

// Both directions fault with one report each, and the read comes first, so entry 0 is the read's
// message.
TEST_P(BusHoles, FaultAndReportTheAddress) {
  const Hole& hole = GetParam();
  std::uint32_t v;
  EXPECT_EQ(bus.read(hole.address, 4, v), Access::BusFault);
  EXPECT_EQ(bus.write(hole.address, 4, 1), Access::BusFault);
  ASSERT_EQ(diagnostics.count(), 2u);
  EXPECT_EQ(diagnostics.entries()[0].kind, Diagnostic::Kind::BusFault);
  EXPECT_NE(diagnostics.entries()[0].message.find(hole.expected_text), std::string::npos)
      << diagnostics.entries()[0].message;
}

// The fixture maps no device, so even addresses of real peripherals fault, with the name from
// kKnownBlocks in the text. The past_ entries are the first byte behind a region: 0x8000 is the
// end of the 32 KB flash alias active at start.
INSTANTIATE_TEST_SUITE_P(
    Map, BusHoles,
    ::testing::Values(Hole{"past_ram", 0x2000'1800, "0x20001800"},
                      Hole{"past_flash", 0x0800'8000, "0x08008000"},
                      Hole{"past_flash_alias", 0x0000'8000, "nothing mapped"},
                      Hole{"unmodelled_peripheral", 0x4000'2800, "RTC"},
                      Hole{"gpiob_window", 0x4800'0400, "GPIOB"},
                      Hole{"external_ram_region", 0x6000'0000, "0x60000000"},
                      Hole{"ppb_outside_scs", 0xE000'0000, "0xE0000000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BusTest, FlashIsReadOnlyToTheBus) {
  bus.flash()[0x10] = 0x5A;
  EXPECT_EQ(read(0x0800'0010, 1), 0x5Au);
  // To the master this looks like a hole, BusFault, but it is reported as GuestError because
  // memory does exist there.
  EXPECT_EQ(bus.write(0x0800'0010, 1, 0), Access::BusFault);
  EXPECT_EQ(bus.flash()[0x10], 0x5A);
  ASSERT_EQ(diagnostics.count(), 1u);
  EXPECT_EQ(diagnostics.entries()[0].kind, Diagnostic::Kind::GuestError);
  EXPECT_EQ(read(0x0800'0100), 0xFFFF'FFFFu) << "erased flash";
}

// The writer gets the offset in flash, 0x402, and takes the place of the store: Bus itself leaves
// the array alone and reports nothing.
TEST_F(BusTest, FlashWriterTakesFlashWrites) {
  Recorder programmer;
  bus.set_flash_writer(&programmer);
  EXPECT_EQ(bus.write(0x0800'0402, 2, 0x1234), Access::Ok);
  EXPECT_EQ(programmer.written.at(0x402), 0x1234u);
  EXPECT_EQ(diagnostics.count(), 0u);
}

TEST_F(BusTest, AliasAtZeroFollowsTheBootChoice) {
  bus.flash()[0] = 0x11;
  bus.system_memory()[0] = 0x22;
  bus.ram()[0] = 0x33;
  EXPECT_EQ(bus.boot_alias(), BootAlias::MainFlash);
  EXPECT_EQ(read(0, 1), 0x11u);
  bus.set_boot_alias(BootAlias::SystemMemory);
  EXPECT_EQ(read(0, 1), 0x22u);
  EXPECT_EQ(read(Bus::kSystemMemoryBase, 1), 0x22u);
  bus.set_boot_alias(BootAlias::Sram);
  EXPECT_EQ(read(0, 1), 0x33u);
  ASSERT_EQ(bus.write(4, 4, 0xCAFE), Access::Ok) << "SRAM at 0 is writable";
  EXPECT_EQ(read(0x2000'0004), 0xCAFEu);
  std::uint32_t v;
  // 0x1800 would lie inside the 32 KB flash alias, so the fault shows that the limit follows the
  // chosen region.
  EXPECT_EQ(bus.read(0x1800, 4, v), Access::BusFault) << "the SRAM alias is 6 KB";
}

TEST_F(BusTest, IdentificationAndOptionBytes) {
  EXPECT_EQ(read(Bus::kFlashSizeAddress, 2), 32u);
  // Bytes AA 55 FF 00 read little-endian, each value with its complement above it.
  EXPECT_EQ(read(Bus::kOptionBytesBase), 0x00FF'55AAu) << "RDP level 0, user byte erased";
  EXPECT_NE(read(Bus::kUniqueIdAddress), 0xFFFF'FFFFu);
  // A flash writer would make no difference here: both addresses lie outside main flash.
  EXPECT_EQ(bus.write(Bus::kOptionBytesBase, 4, 0), Access::BusFault);
  EXPECT_EQ(bus.write(Bus::kSystemMemoryBase, 4, 0), Access::BusFault);
}

TEST_F(BusTest, DeviceWindowsGetOffsetsAndSizes) {
  Recorder a, b;
  bus.map_device(0x4000'4400, 0x400, a);
  bus.map_device(0x4002'1000, 0x400, b);
  EXPECT_EQ(read(0x4000'4408, 2), 0xAB08u);
  EXPECT_EQ(a.last_size, 2u);
  ASSERT_EQ(bus.write(0x4002'1004, 4, 9), Access::Ok);
  EXPECT_EQ(b.written.at(4), 9u);
  std::uint32_t offset = 0;
  EXPECT_EQ(bus.device_at(0x4002'1010, offset), &b);
  EXPECT_EQ(offset, 0x10u);
  EXPECT_EQ(bus.device_at(0x2000'0000, offset), nullptr) << "memory is not a device";
  EXPECT_EQ(bus.device_at(0x4000'2800, offset), nullptr);
  std::uint8_t byte;
  EXPECT_FALSE(bus.peek(0x4000'4400, byte)) << "peek never touches a device";
  EXPECT_TRUE(bus.peek(0x2000'0000, byte));
}

// A master reads a whole table through one span; it must lie in one memory region.
TEST_F(BusTest, MemorySpanOnlyWithinOneRegion) {
  Recorder a;
  bus.map_device(0x4000'4400, 0x400, a);
  const std::uint32_t ram_end = Bus::kRamBase + Bus::kRamSize;
  EXPECT_EQ(bus.memory_span(Bus::kRamBase + 8, 1024), bus.ram().data() + 8);
  EXPECT_EQ(bus.memory_span(ram_end - 16, 16), bus.ram().data() + Bus::kRamSize - 16);
  EXPECT_EQ(bus.memory_span(ram_end - 16, 17), nullptr) << "runs past the end of RAM";
  EXPECT_EQ(bus.memory_span(Bus::kFlashBase + 4, 64), bus.flash().data() + 4);
  EXPECT_EQ(bus.memory_span(0x4000'4400, 4), nullptr) << "a device is not memory";
  // The last byte wraps to 0x0F, inside the flash alias at 0; testing that end alone would accept
  // the span.
  EXPECT_EQ(bus.memory_span(0xFFFF'FFF0, 0x20), nullptr) << "wraps around";
  EXPECT_EQ(bus.memory_span(Bus::kRamBase, 0), nullptr);
}

TEST_F(BusTest, OverlappingWindowsAreRefused) {
  Recorder a, b;
  bus.map_device(0x4000'0000, 0x400, a);
  EXPECT_THROW(bus.map_device(0x4000'03FC, 0x10, b), std::invalid_argument);
  EXPECT_THROW(bus.map_device(0xFFFF'FF00, 0x200, b), std::invalid_argument);
  // Touching windows are allowed. The first refused one would have reached 0x4000'040B, so this
  // also shows that it left nothing behind.
  EXPECT_NO_THROW(bus.map_device(0x4000'0400, 0x400, b));
}

// The window table against a plain search of the windows, at every word around each
// window: a window smaller than a page, one that starts and one that ends inside a page,
// two that share a page, windows in different megabytes and at the top of the address
// space, and the pages and megabytes between them.
TEST_F(BusTest, WindowTableFindsWhatASearchOfTheWindowsFinds) {
  struct Mapped {
    std::uint32_t base, size;
    Recorder device;
  };
  std::array<Mapped, 8> windows{{{0x4000'0000, 0x400, {}},
                                 {0x4000'0400, 0x100, {}},
                                 {0x4000'0600, 0x200, {}},
                                 {0x4000'0A00, 0x900, {}},
                                 {0x4001'3C00, 0x800, {}},
                                 {0x4800'0000, 0x1800, {}},
                                 {0x1000'0000, 0x400, {}},
                                 {0xFFFF'F000, 0x1000, {}}}};
  // The list is not in base order, 0x1000'0000 comes late, so the look-ups below also depend on
  // the sort in map_device.
  for (auto& w : windows) bus.map_device(w.base, w.size, w.device);
  // A linear search over the test's own list, independent of the sorted windows and the table it
  // is compared with.
  auto expected = [&](std::uint32_t address, std::uint32_t& offset) -> Device* {
    for (auto& w : windows)
      if (address - w.base < w.size) {
        offset = address - w.base;
        return &w.device;
      }
    return nullptr;
  };
  int checked = 0;
  for (const auto& w : windows) {
    const std::uint64_t from = w.base >= 0x1000 ? w.base - 0x1000 : 0;
    // Covers up to four pages on each side. The counter has 64 bits because the limit for the
    // topmost window lies beyond 32 bits, where a narrower one would wrap and never stop.
    for (std::uint64_t a = from; a < std::uint64_t{w.base} + w.size + 0x1000 && a <= 0xFFFF'FFFC; a += 4) {
      const auto address = static_cast<std::uint32_t>(a);
      if (address - Bus::kRamBase < Bus::kRamSize || address - Bus::kFlashBase < Bus::kFlashSize) continue;
      std::uint32_t offset = ~0u, want_offset = ~0u;
      Device* want = expected(address, want_offset);
      ASSERT_EQ(bus.device_at(address, offset), want) << std::hex << address;
      const Bus::Window* found = bus.window_at(address);
      ASSERT_EQ(found ? found->device : nullptr, want) << std::hex << address;
      if (want) {
        ASSERT_EQ(offset, want_offset) << std::hex << address;
        ASSERT_EQ(address - found->base, want_offset) << std::hex << address;
      }
      // The table alone answers for a page one window covers whole, and only there.
      const std::uint64_t page = address & ~0x3FFu;
      // Meaningless when want is null, but then whole is false before found is dereferenced.
      const std::uint64_t base = address - want_offset;
      // The window of 0x100 bytes at 0x4000'0400 ends before its page does, so window_at finds it
      // by search while page_window must give null.
      const bool whole = want && base <= page && page + 0x400 <= base + found->size;
      const Bus::Window* from_table = bus.page_window(address);
      ASSERT_EQ(from_table, whole ? found : nullptr) << std::hex << address;
      ++checked;
    }
  }
  // Guards against loops that skip everything and pass without having compared anything.
  EXPECT_GT(checked, 8 * 1024);
  // Mapping one more window rebuilds the table around the ones already there.
  Recorder late;
  // Fills the gap in a page two windows already share. It sorts between them, so the indices of
  // those behind it move up by one.
  bus.map_device(0x4000'0500, 0x100, late);
  EXPECT_EQ(bus.window_at(0x4000'0580)->device, &late);
  EXPECT_EQ(bus.window_at(0x4000'04FC)->device, &windows[1].device);
  EXPECT_EQ(bus.window_at(0x4000'0600)->device, &windows[2].device);
  // The window at 0x4000'0A00 begins in this page, so the table sends the look-up to a search,
  // which finds nothing at the page's start.
  EXPECT_EQ(bus.window_at(0x4000'0800), nullptr);
}

}  // namespace
}  // namespace sim
