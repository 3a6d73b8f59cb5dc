#pragma once
// The addresses the core stops at before executing, looked up in constant time on every
// instruction however many there are: one bit per halfword in 64 KB pages, found through
// a byte per page of the address space. Page 0 is kept empty, so a lookup needs no test
// for "no page here".
#include <array>
#include <cstdint>
#include <vector>

namespace sim {

class BreakpointSet {
 public:
  // Regions of 64 KB that may hold breakpoints at once: far more than any debugging
  // session uses (this chip's code lives in two), few enough to keep the memory small.
  static constexpr std::size_t kMaxPages = 255;

  // False when it is already there, or when it would need a page beyond kMaxPages.
  bool add(std::uint32_t address);
  // False when it was not there.
  bool remove(std::uint32_t address);
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }

  bool contains(std::uint32_t address) const {
    if (index_.empty()) return false;
    const Page& page = pages_[index_[address >> 16]];
    const std::uint32_t halfword = (address & 0xFFFF) >> 1;
    return (page.bits[halfword >> 6] >> (halfword & 63)) & 1;
  }

 private:
  struct Page {
    std::array<std::uint64_t, 512> bits{};  // 32768 halfwords
    std::uint32_t count = 0;                 // 0: free for reuse (page 0 always is)
  };

  std::vector<std::uint8_t> index_;  // page number -> slot in pages_; empty until the first add
  std::vector<Page> pages_;
  std::size_t count_ = 0;
};

}  // namespace sim
