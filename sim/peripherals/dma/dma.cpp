/*
 * Holds the register side of the DMA controller: its construction, reset and wiring, and the
 * guest's reads and writes. Channel state is kept lazily, so an access first brings it up to the
 * present as far as the register needs, then reads or changes it. After a change the interrupt
 * line is updated and the next event scheduled. Short paths serve what interrupt handlers do most,
 * reading ISR or CCR and writing IFCR; other accesses take the general path.
 */
#include "peripherals/dma/dma.h"

#include "peripherals/dma/dma_internal.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cstdio>
#include <string>

#include "base/registers.h"

namespace sim {

namespace {

// The registers as the reference manual lists them: the two shared by all channels, and
// the four of channel 1 (channel n's at kStride (n - 1) further on, then a reserved word).
constexpr RegisterDef kSharedRegisters[] = {
    {.name = "ISR", .offset = kIsr, .reset = 0, .r = field(0, 4 * Dma::kChannels)},
    {.name = "IFCR", .offset = kIfcr, .reset = 0, .w1 = field(0, 4 * Dma::kChannels)},
};
// The order matters: write_register() picks an entry by word number to mask off bits that cannot
// be written.
constexpr RegisterDef kChannelRegisters[] = {
    {.name = "CCR", .offset = kCcr, .reset = 0, .rw = field(0, 15)},
    {.name = "CNDTR", .offset = kCndtr, .reset = 0, .rw = field(0, 16)},
    {.name = "CPAR", .offset = kCpar, .reset = 0, .rw = ~0u},
    {.name = "CMAR", .offset = kCmar, .reset = 0, .rw = ~0u},
};

}  // namespace

Dma::Dma(const ModelContext& context, BusPort& bus)
    : clock_(context.clock), clocks_(context.clocks), irqs_(context.irqs),
      diagnostics_(context.diagnostics), bus_(bus),
      event_(context.scheduler, "DMA1", 0, [this](Time when) { on_event(when); }) {
  for (int n = 0; n < kChannels; ++n) {
    channels_[static_cast<std::size_t>(n)] = std::make_unique<Channel>();
    channels_[static_cast<std::size_t>(n)]->number = n + 1;
  }
  reset();
}

// Defined here because destroying the unique_ptr members needs the complete Channel type, which
// the class only declares.
Dma::~Dma() = default;

// Channels count from 1. A number outside 1..5 makes at() throw, including 0, which wraps to a
// huge index.
Dma::Channel& Dma::channel(int n) { return *channels_.at(static_cast<std::size_t>(n - 1)); }

// Time up to now is settled first, under the old register values. The transfer counts are not
// cleared, as they run since power-on. note_enables() comes after the CCRs are zeroed, and
// update_irq() last, when flags and enables are both clear.
void Dma::reset() {
  sync(clock_.now);
  for (auto& c : channels_) {
    deliver(*c);
    c->ccr = c->reload = c->cpar = c->cmar = c->ndt = c->pos = 0;
    c->plan.reset();
  }
  isr_ = 0;
  note_enables();
  synced_to_ = clock_.now;
  quiet_until_ = 0;
  event_.disarm();
  update_irq();
}

void Dma::connect_request(int ch, DmaRequestSource& source) {
  channel(ch).sources.push_back(&source);
  source.connect(*this, ch);
}

std::uint64_t Dma::transfers(int ch) const {
  // The count is part of the lazily kept state: bring it up to now before answering.
  const_cast<Dma*>(this)->sync(clock_.now);
  return channels_.at(static_cast<std::size_t>(ch - 1))->transfers;
}

// Requests up to now are served in the old mode before the switch. Plans and remembered requests
// are then dropped and the quiet spell ended, so nothing chosen in one mode carries over to the
// other.
void Dma::set_reference_mode(bool on) {
  sync(clock_.now);
  reference_ = on;
  quiet_until_ = 0;
  for (auto& c : channels_) {
    c->plan.unplan();
    c->plan.forget_requests();
  }
  schedule();
}

// ---------------------------------------------------------------------------------------
// Register access.

void Dma::connect_target(std::uint32_t base, std::uint32_t size, DmaTarget& target) {
  targets_.push_back({base, size, &target});
}

// The unsigned subtraction checks both ends at once: an address 4 below the base wraps to
// 0xfffffffc, which no window size exceeds. `offset` is written only on a match, and the first
// matching window wins.
DmaTarget* Dma::target_at(std::uint32_t address, std::uint32_t& offset) const {
  for (const TargetWindow& w : targets_)
    if (address - w.base < w.size) {
      offset = address - w.base;
      return w.target;
    }
  return nullptr;
}

static_assert([] {
  for (std::uint32_t i = 0; i < std::size(kChannelRegisters); ++i)
    if (kChannelRegisters[i].offset != kCcr + 4 * i) return false;
  return true;
}(), "a channel's registers are indexed by (offset - CCR) / 4");

// Which words of the window hold a register, from the two tables, for a look-up per access.
constexpr std::uint32_t kRegisterWords = (kCcr + kStride * Dma::kChannels) / 4;
// Built at compile time by marking the shared words and then each channel's four; the reserved
// words between channels stay false.
constexpr std::array<bool, kRegisterWords> kHasRegister = [] {
  std::array<bool, kRegisterWords> has{};
  for (const RegisterDef& d : kSharedRegisters) has[d.offset / 4] = true;
  for (int n = 0; n < Dma::kChannels; ++n)
    for (const RegisterDef& d : kChannelRegisters) has[(d.offset + kStride * static_cast<std::uint32_t>(n)) / 4] = true;
  return has;
}();

// The bound is tested first, so an offset beyond the last channel never indexes the array.
bool Dma::has_register(std::uint32_t reg) { return reg / 4 < kRegisterWords && kHasRegister[reg / 4]; }

// Expects an offset that has_register() accepts and does not catch up by itself, so callers
// advance first. With 20 bytes per channel, kCcr + 24 gives 24 / 20 = 1, channel 2, and 24 % 20 =
// 4, its CNDTR.
std::uint32_t Dma::register_value(std::uint32_t reg) const {
  if (reg == kIsr) return isr_;
  if (reg == kIfcr) return 0;
  const int n = static_cast<int>((reg - kCcr) / kStride) + 1;
  const Channel& ch = *channels_[static_cast<std::size_t>(n - 1)];
  switch ((reg - kCcr) % kStride + kCcr) {
    case kCcr: return ch.ccr;
    case kCndtr: return ch.ndt;
    case kCpar: return ch.cpar;
    case kCmar: return ch.cmar;
    default: return 0;
  }
}

Access Dma::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
  value = 0;
  if (!clocks_.gate_on(Gate::Dma1)) return Access::Ok;
  // An interrupt handler's reads first: the whole ISR, and a channel's CCR in a quiet spell
  // (what the general path below gives them, without its tests).
  if (size == 4 && offset == kIsr) {
    light_advance(clock_.now);
    // In a quiet spell the mask of moving channels is already known and replaces the search. The
    // mark tells the core that this value may change with time alone.
    if (quiet_until_ != 0 ? quiet_active_ != 0 : any_serviceable()) clock_.time_dependent_read = true;
    value = isr_;
    return Access::Ok;
  }
  // An offset below kCcr wraps to a large number and fails the range test, so the index stays
  // within the five channels.
  if (size == 4 && quiet_until_ != 0 && offset - kCcr < kStride * kChannels && (offset - kCcr) % kStride == 0) {
    value = channels_[(offset - kCcr) / kStride]->ccr;
    return Access::Ok;
  }
  return read_register(offset, size, value);
}

Access Dma::read_register(std::uint32_t offset, unsigned size, std::uint32_t& value) {
  const std::uint32_t reg = offset & ~3u;
  if (!has_register(reg)) {
    diagnostics_.report(Diagnostic::Kind::GuestError, clock_.now,
                        "DMA1: read of reserved offset " + hex(offset));
    return Access::Ok;
  }
  // ISR and the CNDTRs change as transfers happen. ISR needs only the light advance, while a count
  // needs the channel fully served.
  const bool moving = reg == kIsr || (reg >= kCcr && (reg - kCcr) % kStride == kCndtr - kCcr);
  if (moving) {
    if (reg == kIsr) light_advance(clock_.now);
    else advance(clock_.now, false);
    if (quiet_until_ != 0 ? quiet_active_ != 0 : any_serviceable()) clock_.time_dependent_read = true;
  } else if (reg == kIfcr || quiet_until_ == 0) {
    // CCR, CPAR and CMAR change on their own only by a transfer error, which a channel in
    // bulk service cannot meet: no need to catch up for them then (in a quiet spell every
    // active channel is one).
    bool settled = reg != kIfcr;
    // One serviceable channel that has yet to choose its plan, or is not streaming, is enough to
    // require catching up.
    for (auto& c : channels_)
      if (settled && serviceable(*c) && (c->plan.to_choose() || !c->plan.streaming())) settled = false;
    if (!settled) advance(clock_.now, false);
  }
  const std::uint32_t v = register_value(reg);
  const unsigned shift = (offset & 3u) * 8;
  // For a narrow read the wanted bytes move to the bottom: one byte at offset 1 of a register
  // holding 0x1234 gives a shift of 8 and the value 0x12.
  value = size >= 4 ? v : (v >> shift) & size_mask(size);
  return Access::Ok;
}

Access Dma::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (!clocks_.gate_on(Gate::Dma1)) return Access::Ok;
  // An interrupt handler's acknowledgement first: what the general path below does for it.
  if (size == 4 && offset == kIfcr) {
    // Flags due by now must rise before the clear, or they would appear after the guest had
    // acknowledged them.
    light_advance(clock_.now);
    clear_flags(value);
    update_irq();
    schedule();
    return Access::Ok;
  }
  return write_access(offset, size, value);
}

Access Dma::write_access(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const std::uint32_t reg = offset & ~3u;
  if (!has_register(reg)) {
    diagnostics_.report(Diagnostic::Kind::GuestError, clock_.now,
                        "DMA1: write to reserved offset " + hex(offset));
    return Access::Ok;
  }
  if (reg == kIfcr) light_advance(clock_.now);
  else advance(clock_.now, false);
  if (size < 4) {
    const unsigned shift = (offset & 3u) * 8;
    const std::uint32_t mask = size_mask(size) << shift;
    // A narrow write is merged into the current value: byte 0x05 at offset 1 of 0x1234 gives
    // 0x0534. For IFCR the other bytes count as 0, so they clear nothing.
    const std::uint32_t keep = reg == kIfcr ? 0 : register_value(reg);
    value = (keep & ~mask) | ((value << shift) & mask);
  }
  write_register(reg, value, clock_.now);
  update_irq();
  schedule();
  return Access::Ok;
}

// Expects the channel to be advanced to `now` and the value to be a full word. The caller updates
// the interrupt line and the schedule afterwards.
void Dma::write_register(std::uint32_t reg, std::uint32_t v, Time now) {
  if (reg == kIsr) {
    diagnostics_.report(Diagnostic::Kind::GuestError, now, "DMA1: write to ISR");
    return;
  }
  if (reg == kIfcr) {
    clear_flags(v);
    return;
  }
  const int n = static_cast<int>((reg - kCcr) / kStride) + 1;
  Channel& ch = channel(n);
  // A spell rests on the channel settings staying as they are, so a write to any channel register
  // ends it.
  quiet_until_ = 0;
  auto name = [n] { return "DMA1 channel " + std::to_string(n); };
  const std::uint32_t channel_reg = (reg - kCcr) % kStride + kCcr;
  v &= kChannelRegisters[(channel_reg - kCcr) / 4].writable();
  switch (channel_reg) {
    case kCcr: {
      // Only a change from off to on enables the channel; rewriting CCR with it already on drops
      // the plan but does not start it anew.
      const bool was_on = ch.on();
      ch.ccr = v;
      note_enables();
      ch.plan.unplan();
      if (!was_on && ch.on()) enable(ch, now);
      break;
    }
    case kCndtr:
      if (ch.on()) {
        diagnostics_.report(Diagnostic::Kind::GuestError, now, name() + ": CNDTR written while enabled");
        return;
      }
      // ndt is the count the guest reads back as transfers go on; reload keeps the value as
      // written.
      ch.reload = ch.ndt = v;
      break;
    case kCpar:
    case kCmar:
      if (ch.on()) {
        diagnostics_.report(Diagnostic::Kind::GuestError, now,
                            name() + ": address written while enabled");
        return;
      }
      (channel_reg == kCpar ? ch.cpar : ch.cmar) = v;
      break;
  }
}

}  // namespace sim
