// The core's direct path to a device (the bus's window table, taken while nothing is
// watched) against the bus's checked path (taken while a watchpoint exists), on the
// board's own devices: every word of every window, narrow accesses, the holes between,
// with the peripheral clocks off and on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "board/board.h"
#include "bus/bus.h"
#include "core/cpu.h"

namespace sim {
namespace {

constexpr std::uint32_t kCode = Bus::kFlashBase + 0x100;
constexpr std::uint32_t kHang = Bus::kFlashBase + 0x200;

// One Thumb instruction each, with the address in r0 and the data in r1.
enum Op : std::uint16_t {
  kLdr = 0x6801,
  kStr = 0x6001,
  kLdrh = 0x8801,
  kStrh = 0x8001,
  kLdrb = 0x7801,
  kStrb = 0x7001,
};

struct Outcome {
  std::uint32_t r1, pc, ipsr;
  std::uint64_t changes;
  std::vector<std::string> reports;
  bool operator==(const Outcome&) const = default;
};

class Rig {
 public:
  explicit Rig(bool checked) {
    auto flash = board_.bus().flash();
    put32(flash, 0, Bus::kRamBase + Bus::kRamSize);
    for (unsigned v = 1; v < 48; ++v) put32(flash, 4 * v, kHang | 1);
    const Op ops[] = {kLdr, kStr, kLdrh, kStrh, kLdrb, kStrb};
    for (unsigned i = 0; i < std::size(ops); ++i) put16(flash, kCode - Bus::kFlashBase + 2 * i, ops[i]);
    put16(flash, kHang - Bus::kFlashBase, 0xE7FE);  // b .
    // A watchpoint on a word nothing here touches sends every access down the checked path.
    if (checked) board_.cpu().add_watchpoint(Bus::kRamBase, 4, WatchKind::Write);
    board_.diagnostics().set_sink([this](const Diagnostic& d) { reports_.push_back(d.message); });
  }

  Outcome access(Op op, std::uint32_t address, std::uint32_t data) {
    Cpu& cpu = board_.cpu();
    cpu.reset();
    const Op ops[] = {kLdr, kStr, kLdrh, kStrh, kLdrb, kStrb};
    const auto at = static_cast<std::uint32_t>(std::find(std::begin(ops), std::end(ops), op) - ops);
    cpu.set_reg(0, address);
    cpu.set_reg(1, data);
    cpu.set_reg(15, kCode + 2 * at);
    reports_.clear();
    const std::uint64_t changes = board_.bus().core_port().changes;
    cpu.step();
    return {cpu.reg(1), cpu.reg(15), cpu.current_exception(), board_.bus().core_port().changes - changes,
            reports_};
  }
  Board& board() { return board_; }

 private:
  static void put32(std::span<std::uint8_t> flash, std::uint32_t at, std::uint32_t v) { std::memcpy(&flash[at], &v, 4); }
  static void put16(std::span<std::uint8_t> flash, std::uint32_t at, std::uint16_t v) { std::memcpy(&flash[at], &v, 2); }
  Board board_;
  std::vector<std::string> reports_;
};

// Every word of a page a device sits in, the first and last word of the pages between.
std::vector<std::uint32_t> probe_addresses(Bus& bus) {
  std::vector<std::uint32_t> addresses;
  auto span = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t page = from; page < to; page += 0x400) {
      std::uint32_t offset;
      if (bus.device_at(page, offset)) {
        for (std::uint32_t a = page; a < page + 0x400; a += 4) addresses.push_back(a);
      } else {
        addresses.insert(addresses.end(), {page, page + 0x3FC});
      }
    }
  };
  span(0x4000'0000, 0x4002'4400);
  span(0x4800'0000, 0x4800'1800);
  span(0xE000'E000, 0xE000'F000);
  addresses.insert(addresses.end(), {0x5000'0000, 0xA000'0000, 0xE000'0000, 0xE000'F000, 0xFFFF'FFFC});
  return addresses;
}

TEST(DeviceAccess, DirectPathAnswersAsTheCheckedPath) {
  Rig direct(false), checked(true);
  const std::vector<std::uint32_t> addresses = probe_addresses(direct.board().bus());
  int devices_reached = 0, faults = 0;
  auto both = [&](Op op, std::uint32_t address, std::uint32_t data) {
    const Outcome a = direct.access(op, address, data);
    const Outcome b = checked.access(op, address, data);
    EXPECT_EQ(a, b) << "op " << std::hex << op << " at " << address << ": r1 " << a.r1 << " / " << b.r1
                    << ", pc " << a.pc << " / " << b.pc << ", changes " << a.changes << " / " << b.changes
                    << ", reports " << a.reports.size() << " / " << b.reports.size();
    if (a.ipsr != 0) ++faults;
    else if (a.changes || a.r1 != data) ++devices_reached;
    return a.r1;
  };
  // Once with the clocks as reset leaves them (most models gated off), once with every
  // peripheral clock on.
  for (const bool clocks_on : {false, true}) {
    if (clocks_on)
      for (Rig* rig : {&direct, &checked})
        for (const std::uint32_t enable : {0x4002'1014u, 0x4002'1018u, 0x4002'101Cu})
          rig->board().write32(enable, 0xFFFF'FFFF);
    for (const std::uint32_t address : addresses) {
      // A read, then the value read written back (what a read-modify-write leaves), then
      // the narrow accesses inside the word.
      const std::uint32_t word = both(kLdr, address, 0xDEAD'BEEF);
      both(kStr, address, word);
      both(kLdrh, address + 2, 0xDEAD'BEEF);
      both(kLdrb, address + 1, 0xDEAD'BEEF);
      both(kStrh, address + 2, word >> 16);
      both(kStrb, address + 3, word >> 24);
    }
  }
  // The walk reached devices and faulted in the holes, so both paths were seen at work.
  EXPECT_GT(devices_reached, 1000);
  EXPECT_GT(faults, 100);
}

}  // namespace
}  // namespace sim
