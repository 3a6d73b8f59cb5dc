#pragma once
// What the parts of the DMA model share: the register offsets and bits and a channel's
// state. Included by dma.cpp (the controller's registers as the reference manual has
// them) and dma_service.cpp (serving requests lazily: in bulk, or one at a time).
#include <algorithm>
#include <array>
#include <bit>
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

using SourceItems = std::shared_ptr<const std::vector<std::uint32_t>>;

// The lazily kept part of a channel, as one state: what its sources will request, how the
// requests are served and how far that has got. Its members change only through the
// transitions below, so the life of a channel reads here:
//
//   to choose --choose_stepping--> Stepping    request by request, at sync time into a device
//                                              that takes timed writes, else by events
//             --choose_stream----> Stream      a bulk stream: runs of writes into a target
//   Stream    --fall_behind(t)---> behind      served only up to t: only ISR was looked at,
//                                              and no flag rises before its next flag request
//             --catch_up---------> current     served up to the controller's time
//             --split------------> Stepping    several live sources: their requests interleave
//   any       --unplan-----------> to choose   CCR written, a source changed, an error, reset
//
// An unplanned channel keeps its service (and a stream its lag) until it is chosen again,
// which happens before it next moves. Beside the service the plan keeps the sources'
// request pieces (valid until a source reports a change), and for a stream the source
// items read when it began and the run of writes not yet told to the target.
class ChannelPlan {
 public:
  enum class Service : std::uint8_t { Stepping, Stream };

  // What the sources will request.
  bool requests_known() const { return requests_known_; }
  const std::vector<RequestPiece>& pieces() const { return pieces_; }
  int live_sources() const { return live_sources_; }
  // No request before this time (while the requests are known); kNever: none ahead.
  Time next_due() const { return next_due_; }
  // The single periodic piece of a lone live source, or nullptr: the case the flag times
  // follow from arithmetically.
  const RequestPiece* lone_periodic_piece() const {
    return requests_known_ && pieces_.size() == 1 && live_sources_ == 1 && pieces_[0].period > 0
               ? &pieces_[0]
               : nullptr;
  }

  // A source's pieces change only when it says so; an open-ended answer is kept until then.
  void learn_requests(const std::vector<DmaRequestSource*>& sources, Time after, Time until) {
    if (requests_known_) return;
    next_due_ = 0;
    pieces_.clear();
    live_sources_ = 0;
    for (DmaRequestSource* s : sources) {
      const std::size_t before = pieces_.size();
      s->requests(after, until, pieces_);
      if (pieces_.size() > before) ++live_sources_;
    }
    requests_known_ = pieces_.empty() || pieces_.back().end == kNever;
  }
  void forget_requests() { requests_known_ = false; }
  void due_at(Time t) { next_due_ = t; }

  // How the requests are served.
  bool to_choose() const { return to_choose_; }
  bool streaming() const { return service_ == Service::Stream; }
  // The destination needs each write at its own time (not a device that takes timed writes).
  bool timed() const { return timed_; }
  void unplan() { to_choose_ = true; }
  void choose_stepping(bool timed) {
    to_choose_ = false;
    service_ = Service::Stepping;
    timed_ = timed;
    target_ = nullptr;
  }
  void choose_stream(bool timed, DmaTarget& target, Device* device, std::uint32_t offset) {
    to_choose_ = false;
    service_ = Service::Stream;
    timed_ = timed;
    target_ = &target;
    target_device_ = device;
    target_offset_ = offset;
    target_gate_ = target.run_gate();
    runs_taken_at_ = 0;
  }
  void split() { service_ = Service::Stepping; }

  // How far a stream is served.
  bool behind() const { return behind_; }
  // The time the stream is served up to, `now` when it is current.
  Time served_to(Time now) const { return behind_ ? behind_from_ : now; }
  void fall_behind(Time served_to) {
    if (behind_) return;
    behind_ = true;
    behind_from_ = served_to;
  }
  void catch_up() { behind_ = false; }

  // A stream's destination and source items.
  DmaTarget* target() const { return target_; }
  Device* target_device() const { return target_device_; }
  std::uint32_t target_offset() const { return target_offset_; }
  // The target said it takes the stream's runs when the controller's count of possible
  // target writes (Dma::target_writes_) stood at this; 0: not asked since it was chosen.
  std::uint64_t runs_taken_at() const { return runs_taken_at_; }
  void runs_taken(std::uint64_t at) { runs_taken_at_ = at; }
  const DmaTargetGate& target_gate() const { return target_gate_; }
  const SourceItems& items() const { return items_; }
  void take_items(SourceItems items) { items_ = std::move(items); }
  void drop_items() { items_.reset(); }

  // The run of writes made since the target was last told.
  const DmaWriteRun& run() const { return run_; }
  bool run_waiting() const { return run_.count > 0; }
  // Whether writes from `first` on, every `period`, from source item `pos` continue the run.
  bool run_goes_on(Time first, Time period, std::uint32_t pos) const {
    const std::size_t n = items_->size();
    return run_.count > 0 && run_.values == items_ && run_.period == period &&
           run_.first + run_.count * run_.period == first && run_end_item_ == (pos < n ? pos : pos % n);
  }
  void extend_run(std::uint64_t n) {
    run_.count += n;
    run_end_item_ = wrap_item(run_end_item_ + n);
  }
  void start_run(Time first, Time period, std::uint64_t n, std::uint32_t pos) {
    run_ = DmaWriteRun{first, period, n, items_, pos};
    run_end_item_ = wrap_item(std::uint64_t{pos} + n);
  }
  void run_told() { run_.count = 0; }

  // Power-on and reset: nothing known, nothing chosen, nothing owed.
  void reset() {
    service_ = Service::Stepping;
    to_choose_ = true;
    requests_known_ = false;
    behind_ = false;
    items_.reset();
  }

 private:
  std::vector<RequestPiece> pieces_;
  Time next_due_ = 0;
  int live_sources_ = 0;
  bool requests_known_ = false;
  Service service_ = Service::Stepping;
  bool to_choose_ = true;
  bool timed_ = false;
  bool behind_ = false;
  Time behind_from_ = 0;
  DmaTarget* target_ = nullptr;
  Device* target_device_ = nullptr;
  std::uint32_t target_offset_ = 0;
  DmaTargetGate target_gate_;
  std::uint64_t runs_taken_at_ = 0;
  SourceItems items_;
  DmaWriteRun run_;
  std::uint64_t run_end_item_ = 0;  // (run_.index0 + run_.count) mod the run's item count

  // An item index mod the item count, without a division for the usual step past the end.
  std::uint64_t wrap_item(std::uint64_t i) const {
    const std::size_t n = run_.values->size();
    if (i < n) return i;
    return i - n < n ? i - n : i % n;
  }
};

struct Dma::Channel {
  int number = 0;
  std::uint32_t ccr = 0, reload = 0, cpar = 0, cmar = 0;
  std::uint32_t ndt = 0;  // transfers left
  std::uint32_t pos = 0;  // transfers since the addresses were (re)loaded
  std::uint64_t transfers = 0;
  std::vector<DmaRequestSource*> sources;
  ChannelPlan plan;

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

// A flag's enable bit in CCR sits where the flag sits in the channel's nibble of ISR, so
// the raised and enabled flags of every channel are one AND.
static_assert(kTcie == kTcif && kHtie == kHtif && kTeie == kTeif);
namespace {
constexpr std::array<std::uint32_t, 3> kChannelsOfLine = [] {
  std::array<std::uint32_t, 3> nibbles{};
  for (int n = 0; n < Dma::kChannels; ++n) nibbles[static_cast<std::size_t>(kIrqOfChannel[n] - 9)] |= 0xFu << (4 * n);
  return nibbles;
}();
}  // namespace

// The interrupt lines follow the raised and enabled flags (the sink keeps the levels and is
// called only for a rise).
constexpr std::uint32_t kDmaLines = 0b111u << 9;
static_assert(kIrqOfChannel[0] == 9 && kIrqOfChannel[Dma::kChannels - 1] == 11);
inline void Dma::update_irq() {
  const std::uint32_t raised = isr_ & irq_enables_;
  const std::uint32_t levels = std::uint32_t{(raised & kChannelsOfLine[0]) != 0} << 9 |
                               std::uint32_t{(raised & kChannelsOfLine[1]) != 0} << 10 |
                               std::uint32_t{(raised & kChannelsOfLine[2]) != 0} << 11;
  irqs_.set_irq_levels(kDmaLines, levels);
}

// Arms the event for the next interrupt flag that will rise, and for every request of a
// channel whose transfers must happen at their own time (a destination that is not a
// timed DMA target). In a quiet spell the flag times are known: the first enabled one not
// raised yet.
inline void Dma::schedule() {
  if (quiet_until_ == 0) {
    schedule_requests();
    return;
  }
  Time next = kNever;
  for (std::uint32_t a = quiet_active_; a != 0; a &= a - 1)
    next = std::min(next, irq_due_[static_cast<std::size_t>(std::countr_zero(a))]);
  if (next == kNever) event_.disarm();
  else event_.arm(next);
}

// A flag that is already raised rises again unseen: only the rise of a lowered flag changes
// what ISR shows, so a stream whose flags are all up (the half-transfer flag nobody clears)
// need not be served for them.
inline void Dma::note_seen_flag(int i) {
  const auto n = static_cast<std::size_t>(i);
  const std::uint32_t f = channels_[n]->flags(isr_);
  const Time tc = f & kTcif ? kNever : tc_due_[n], ht = f & kHtif ? kNever : ht_due_[n];
  flag_due_[n] = std::min(tc, ht);
  const std::uint32_t on = channels_[n]->ccr;
  irq_due_[n] = std::min(on & kTcie ? tc : kNever, on & kHtie ? ht : kNever);
}

// An IFCR write: every channel's nibble at once. CGIF clears the whole nibble, and GIF is
// then set exactly where a TC, HT or TE flag is left, so a write that lowers nothing
// changes nothing.
inline void Dma::lower_flags(std::uint32_t clear) {
  constexpr std::uint32_t kNibbleLow = 0x11111u;  // the GIF bit of each channel
  const std::uint32_t left = isr_ & ~clear & (kNibbleLow * (kTcif | kHtif | kTeif));
  isr_ = left | ((left >> 1 | left >> 2 | left >> 3) & kNibbleLow);
}

inline void Dma::clear_flags(std::uint32_t v) {
  constexpr std::uint32_t kNibbleLow = 0x11111u;
  const std::uint32_t clear = v | ((v & kNibbleLow) * 0xFu);
  const std::uint32_t lowered = isr_ & clear;
  if (lowered == 0) return;
  // A handler's acknowledgement in a quiet spell: the TC or HT flags of one moving channel,
  // whose lowered flags have not risen unseen since it was served (what flags_lowering and
  // flags_lowered do for it).
  const std::uint32_t lowered_at = (lowered | lowered >> 1) & 0x22222u;  // TCIF's place in each nibble
  if (quiet_until_ != 0 && lowered_at != 0 && (lowered_at & (lowered_at - 1)) == 0) {
    const int i = std::countr_zero(lowered_at) >> 2;
    const auto n = static_cast<std::size_t>(i);
    const std::uint32_t f = (lowered >> (4 * i)) & (kTcif | kHtif);
    if ((quiet_active_ & (1u << i)) && !((f & kTcif) && tc_due_[n] <= synced_to_) &&
        !((f & kHtif) && ht_due_[n] <= synced_to_)) {
      lower_flags(clear);
      note_seen_flag(i);
      quiet_until_ = std::min(quiet_until_, flag_due_[n]);
      return;
    }
  }
  clear_flags_generally(lowered, clear);
}

// Whether a stream's target still takes its runs: its answer holds while nothing may have
// written the target's registers since and its clock runs (what else it depends on).
inline bool Dma::target_takes_runs(Channel& ch) {
  ChannelPlan& plan = ch.plan;
  if (plan.runs_taken_at() == target_writes_ && plan.target_gate().on()) return true;
  if (!plan.target()->accepts_runs(plan.target_offset(), ch.psize())) return false;
  plan.runs_taken(target_writes_);
  return true;
}

inline bool Dma::any_serviceable() const {
  for (const auto& c : channels_)
    if (serviceable(*c)) return true;
  return false;
}

}  // namespace sim
