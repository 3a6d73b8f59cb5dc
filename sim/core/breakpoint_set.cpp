/*
 * Sets and clears breakpoint bits, handing out 64 KB pages on demand and taking them back when
 * their last bit goes.
 */
#include "core/breakpoint_set.h"

namespace sim {

bool BreakpointSet::add(std::uint32_t address) {
  if (contains(address)) return false;
  if (index_.empty()) {
    index_.assign(std::size_t{1} << 16, 0);
    pages_.resize(1);
  }
  std::uint8_t& slot = index_[address >> 16];
  if (slot == 0) {
    // Slot 0 means "no page", so the search starts at 1; a page whose count fell to 0 has no bits
    // left and is reused as it is.
    std::size_t free = 1;
    while (free < pages_.size() && pages_[free].count != 0) ++free;
    if (free > kMaxPages) return false;
    if (free == pages_.size()) pages_.emplace_back();
    slot = static_cast<std::uint8_t>(free);
  }
  Page& page = pages_[slot];
  const std::uint32_t halfword = (address & 0xFFFF) >> 1;
  // Page offset 0x102 is halfword 129, so word 2, bit 1.
  page.bits[halfword >> 6] |= std::uint64_t{1} << (halfword & 63);
  ++page.count;
  ++count_;
  return true;
}

bool BreakpointSet::remove(std::uint32_t address) {
  if (!contains(address)) return false;
  std::uint8_t& slot = index_[address >> 16];
  Page& page = pages_[slot];
  const std::uint32_t halfword = (address & 0xFFFF) >> 1;
  page.bits[halfword >> 6] &= ~(std::uint64_t{1} << (halfword & 63));
  if (--page.count == 0) slot = 0;
  --count_;
  return true;
}

}  // namespace sim
