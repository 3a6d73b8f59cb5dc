#pragma once
// What the parts of the DMA model share: the register offsets and bits and a channel's
// state. Included by dma.cpp (the controller's registers as the reference manual has
// them) and dma_service.cpp (serving requests lazily: in bulk, or one at a time).
#include <cstdint>
#include <memory>
#include <vector>

#include "peripherals/dma/dma.h"

namespace sim {

namespace {

// Register table (offsets); channel n (1..5) registers at 0x08 + 20 (n - 1).
constexpr std::uint32_t kIsr = 0x00;   // r, 4 flags a channel: GIF, TCIF, HTIF, TEIF
constexpr std::uint32_t kIfcr = 0x04;  // w1, same positions
constexpr std::uint32_t kCcr = 0x08;   // rw
constexpr std::uint32_t kCndtr = 0x0C; // rw, read-only while EN
constexpr std::uint32_t kCpar = 0x10;  // rw, fixed while EN
constexpr std::uint32_t kCmar = 0x14;  // rw, fixed while EN
constexpr std::uint32_t kStride = 20;

// CCR
constexpr std::uint32_t kEn = 1u << 0, kTcie = 1u << 1, kHtie = 1u << 2, kTeie = 1u << 3;
constexpr std::uint32_t kDirFromMemory = 1u << 4, kCirc = 1u << 5, kPinc = 1u << 6;
constexpr std::uint32_t kMinc = 1u << 7, kMem2mem = 1u << 14;
// ISR/IFCR, per channel at 4 (n - 1)
constexpr std::uint32_t kGif = 1u << 0, kTcif = 1u << 1, kHtif = 1u << 2, kTeif = 1u << 3;

constexpr int kIrqOfChannel[Dma::kChannels] = {9, 10, 10, 11, 11};

constexpr unsigned item_size(std::uint32_t field) { return field >= 2 ? 4u : field == 1 ? 2u : 1u; }
constexpr std::uint32_t size_mask(unsigned size) { return size >= 4 ? ~0u : (1u << (8 * size)) - 1; }

}  // namespace

struct Dma::Channel {
  int number = 0;
  std::uint32_t ccr = 0, reload = 0, cpar = 0, cmar = 0;
  std::uint32_t ndt = 0;  // transfers left
  std::uint32_t pos = 0;  // transfers since the addresses were (re)loaded
  std::uint64_t transfers = 0;
  std::vector<DmaRequestSource*> sources;
  std::vector<RequestPiece> pieces;
  bool pieces_known = false;  // `pieces` hold every future request
  int live_sources = 0;       // sources that gave any of them
  Time next_due = 0;          // no request before this time (with `pieces` known)
  DmaWriteRun pending;        // bulk writes not yet told to the target
  bool lagging = false;       // bulk service done only up to `lag_from`, not to synced_to_
  Time lag_from = 0;
  // Bulk service: the destination and the source items read when the run began.
  bool bulk = false;
  bool timed = false;  // the destination needs each write at its own time
  bool stale = true;
  DmaTarget* target = nullptr;
  Device* target_device = nullptr;
  std::uint32_t target_offset = 0;
  std::shared_ptr<const std::vector<std::uint32_t>> values;

  bool on() const { return ccr & kEn; }
  bool circular() const { return ccr & kCirc; }
  unsigned psize() const { return item_size((ccr >> 8) & 3u); }
  unsigned msize() const { return item_size((ccr >> 10) & 3u); }
  std::uint32_t half() const { return reload / 2; }
  std::uint32_t flags(std::uint32_t isr) const { return (isr >> (4 * (number - 1))) & 0xFu; }
};

inline bool Dma::serviceable(const Channel& ch) const {
  return ch.on() && ch.ndt > 0 && !(ch.ccr & kMem2mem) && !ch.sources.empty();
}

}  // namespace sim
