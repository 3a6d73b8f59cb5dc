#include "peripherals/dma/dma.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstdio>
#include <string>

#include "base/registers.h"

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

// The registers as the reference manual lists them: the two shared by all channels, and
// the four of channel 1 (channel n's at kStride (n - 1) further on, then a reserved word).
constexpr RegisterDef kSharedRegisters[] = {
    {.name = "ISR", .offset = kIsr, .reset = 0, .r = field(0, 4 * Dma::kChannels)},
    {.name = "IFCR", .offset = kIfcr, .reset = 0, .w1 = field(0, 4 * Dma::kChannels)},
};
constexpr RegisterDef kChannelRegisters[] = {
    {.name = "CCR", .offset = kCcr, .reset = 0, .rw = field(0, 15)},
    {.name = "CNDTR", .offset = kCndtr, .reset = 0, .rw = field(0, 16)},
    {.name = "CPAR", .offset = kCpar, .reset = 0, .rw = ~0u},
    {.name = "CMAR", .offset = kCmar, .reset = 0, .rw = ~0u},
};

constexpr int kIrqOfChannel[Dma::kChannels] = {9, 10, 10, 11, 11};

unsigned item_size(std::uint32_t field) { return field >= 2 ? 4u : field == 1 ? 2u : 1u; }
std::uint32_t size_mask(unsigned size) { return size >= 4 ? ~0u : (1u << (8 * size)) - 1; }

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

Dma::Dma(const ModelContext& context, BusPort& bus)
    : clock_(context.clock), clocks_(context.clocks), irqs_(context.irqs),
      diagnostics_(context.diagnostics), bus_(bus),
      event_(context.scheduler, "DMA1", 0, [this](Time when) {
        advance(when, true);
        schedule();
      }) {
  for (int n = 0; n < kChannels; ++n) {
    channels_[static_cast<std::size_t>(n)] = std::make_unique<Channel>();
    channels_[static_cast<std::size_t>(n)]->number = n + 1;
  }
  reset();
}

Dma::~Dma() = default;

Dma::Channel& Dma::channel(int n) { return *channels_.at(static_cast<std::size_t>(n - 1)); }

void Dma::reset() {
  sync(clock_.now);
  for (auto& c : channels_) {
    deliver(*c);
    c->ccr = c->reload = c->cpar = c->cmar = c->ndt = c->pos = 0;
    c->bulk = false;
    c->stale = true;
    c->pieces_known = false;
    c->lagging = false;
    c->values.reset();
  }
  isr_ = 0;
  synced_to_ = clock_.now;
  event_.disarm();
  irq_told_.fill(-1);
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

void Dma::set_reference_mode(bool on) {
  sync(clock_.now);
  reference_ = on;
  for (auto& c : channels_) {
    c->stale = true;
    c->pieces_known = false;
  }
  schedule();
}

bool Dma::serviceable(const Channel& ch) const {
  return ch.on() && ch.ndt > 0 && !(ch.ccr & kMem2mem) && !ch.sources.empty();
}

// ---------------------------------------------------------------------------------------
// Requests.

// A source's pieces change only when it says so; an open-ended answer is kept until then.
void Dma::query(Channel& ch, Time after, Time until) {
  if (ch.pieces_known) return;
  ch.next_due = 0;
  ch.pieces.clear();
  ch.live_sources = 0;
  for (DmaRequestSource* s : ch.sources) {
    const std::size_t before = ch.pieces.size();
    s->requests(after, until, ch.pieces);
    if (ch.pieces.size() > before) ++ch.live_sources;
  }
  ch.pieces_known = ch.pieces.empty() || ch.pieces.back().end == kNever;
}

// First request of the channel's sources after `after` (ORed lines: equal times are one).
Time Dma::next_request(Channel& ch, Time after, Time until) {
  query(ch, after, until);
  Time best = kNever;
  for (const RequestPiece& p : ch.pieces) {
    Time t = p.first;
    if (t <= after) {
      if (p.period == 0) continue;
      t = p.first + ((after - p.first) / p.period + 1) * p.period;
    }
    if (t < p.end) best = std::min(best, t);
  }
  return best;
}

// ---------------------------------------------------------------------------------------
// Bulk service.

void Dma::snapshot(Channel& ch) {
  const unsigned ms = ch.msize();
  const std::uint32_t items = (ch.ccr & kMinc) ? ch.pos + ch.ndt : 1;
  const std::uint32_t mask = size_mask(ms) & size_mask(ch.psize());
  const std::uint8_t* bytes = ch.cmar % ms == 0 ? bus_.memory_span(ch.cmar, items * ms) : nullptr;
  if (bytes) {
    auto item = [&](std::uint32_t i) {
      std::uint32_t v = 0;
      for (unsigned b = 0; b < ms; ++b) v |= std::uint32_t{bytes[i * ms + b]} << (8 * b);
      return v & mask;
    };
    const bool words = ms == 4 && mask == ~0u && std::endian::native == std::endian::little;
    // A retune rarely changes the table: keep the items already read when they are the same.
    if (ch.values && ch.values->size() == items) {
      if (words) {
        if (std::memcmp(ch.values->data(), bytes, std::size_t{items} * 4) == 0) return;
      } else {
        std::uint32_t i = 0;
        while (i < items && (*ch.values)[i] == item(i)) ++i;
        if (i == items) return;
      }
    }
    auto values = std::make_shared<std::vector<std::uint32_t>>(items);
    if (words) std::memcpy(values->data(), bytes, std::size_t{items} * 4);
    else for (std::uint32_t i = 0; i < items; ++i) (*values)[i] = item(i);
    ch.values = std::move(values);
    return;
  }
  ch.values.reset();
  auto values = std::make_shared<std::vector<std::uint32_t>>();
  values->reserve(items);
  for (std::uint32_t i = 0; i < items; ++i) {
    const std::uint32_t address = ch.cmar + i * ms;
    std::uint32_t offset = 0;
    std::uint32_t v = 0;
    if (address % ms != 0 || bus_.device_at(address, offset) != nullptr ||
        bus_.read(address, ms, v) != Access::Ok)
      return;  // not plain memory: served one request at a time
    values->push_back(v & mask);
  }
  ch.values = std::move(values);
}

bool Dma::choose_bulk(Channel& ch) {
  if (!ch.stale) return ch.bulk;
  deliver(ch);
  ch.stale = false;
  ch.bulk = false;
  ch.target = nullptr;
  {
    std::uint32_t offset = 0;
    ch.timed = !(ch.ccr & kDirFromMemory) ||
               dynamic_cast<DmaTarget*>(bus_.device_at(ch.cpar, offset)) == nullptr;
  }
  if (reference_ || error_next_ || !serviceable(ch) || !(ch.ccr & kDirFromMemory) || (ch.ccr & kPinc))
    return false;
  if (ch.circular() && ch.pos + ch.ndt != ch.reload) return false;
  std::uint32_t offset = 0;
  Device* device = bus_.device_at(ch.cpar, offset);
  auto* target = dynamic_cast<DmaTarget*>(device);
  if (!target || !target->accepts_runs(offset, ch.psize())) return false;
  for (auto& other : channels_)
    if (other.get() != &ch && other->on()) {
      std::uint32_t o = 0;
      if (bus_.device_at(other->cpar, o) == device) return false;
    }
  snapshot(ch);
  if (!ch.values) return false;
  ch.target = target;
  ch.target_device = device;
  ch.target_offset = offset;
  target->set_writer_sync([this](Time now) { writer_sync(now); });
  ch.bulk = true;
  return true;
}

void Dma::serve_bulk(Channel& ch, Time from, Time to) {
  query(ch, from, to);
  if (ch.pieces_known && to < ch.next_due) return;  // no request in the window
  if (ch.live_sources > 1 ||
      !ch.target->accepts_runs(ch.target_offset, ch.psize())) {
    // Several live sources on one channel: their requests interleave, take them one by one.
    deliver(ch);
    ch.bulk = false;
    return;
  }
  // One periodic piece and its next request known from the last window: no search.
  Time next_after = kNever;
  bool next_known = false;
  const bool continues = ch.pieces_known && ch.pieces.size() == 1 && ch.pieces[0].period > 0 &&
                         ch.next_due > from && ch.next_due != kNever;
  for (const RequestPiece& p : ch.pieces) {
    if (!serviceable(ch)) break;
    // Requests of this piece inside (from, to].
    Time first = continues ? ch.next_due : p.first;
    if (first <= from) {
      if (p.period == 0) continue;
      first = p.first + ((from - p.first) / p.period + 1) * p.period;
    }
    const Time last_allowed = std::min(to, p.end == kNever ? kNever : p.end - 1);
    if (first > last_allowed) continue;
    const Time span = last_allowed - first;
    std::uint64_t k = p.period == 0 || span < p.period ? 1 : span / p.period + 1;
    if (continues) {
      const Time after = first + k * p.period;
      next_after = after < p.end ? after : kNever;
      next_known = true;
    }
    while (k > 0 && serviceable(ch)) {
      const std::uint64_t n = ch.circular() ? k : std::min<std::uint64_t>(k, ch.ndt);
      DmaWriteRun& run = ch.pending;
      const std::size_t items = ch.values->size();
      if (run.count > 0 && run.values == ch.values && run.period == p.period &&
          run.first + run.count * run.period == first &&
          (run.index0 + run.count) % items == ch.pos % items) {
        run.count += n;  // the run goes on
      } else {
        deliver(ch);
        run = DmaWriteRun{first, p.period, n, ch.values, ch.pos};
      }
      after_transfers(ch, n);
      k -= n;
      first += n * p.period;
    }
  }
  if (ch.pieces_known) ch.next_due = next_known ? next_after : next_request(ch, to, kNever);
}

// The run of writes a channel has made since it last told its target; the target asks for
// it (writer_sync) before it answers anything.
void Dma::deliver(Channel& ch) {
  if (ch.pending.count == 0) return;
  if (ch.target) ch.target->dma_write_run(ch.target_offset, ch.psize(), ch.pending);
  ch.pending.count = 0;
}

void Dma::writer_sync(Time now) {
  sync(now);
  for (auto& c : channels_) deliver(*c);
}

// ---------------------------------------------------------------------------------------
// One transfer at a time.

void Dma::transfer_error(Channel& ch, Time t, std::uint32_t address) {
  isr_ |= (kTeif | kGif) << (4 * (ch.number - 1));
  ch.ccr &= ~kEn;
  ch.stale = true;
  diagnostics_.report(Diagnostic::Kind::BusFault, t,
                      "DMA1 channel " + std::to_string(ch.number) +
                          ": transfer error at " + hex(address));
}

void Dma::serve_one(Channel& ch, Time t) {
  const unsigned ps = ch.psize(), ms = ch.msize();
  const bool from_memory = ch.ccr & kDirFromMemory;
  const std::uint32_t paddr = ch.cpar + ((ch.ccr & kPinc) ? ch.pos * ps : 0);
  const std::uint32_t maddr = ch.cmar + ((ch.ccr & kMinc) ? ch.pos * ms : 0);
  const std::uint32_t src = from_memory ? maddr : paddr, dst = from_memory ? paddr : maddr;
  const unsigned ssize = from_memory ? ms : ps, dsize = from_memory ? ps : ms;
  std::uint32_t v = 0;
  if (error_next_) {
    error_next_ = false;
    for (auto& c : channels_) c->stale = true;  // bulk service again where it fits
    transfer_error(ch, t, src);
    return;
  }
  if (bus_.read(src, ssize, v) != Access::Ok) {
    transfer_error(ch, t, src);
    return;
  }
  v &= size_mask(ssize) & size_mask(dsize);
  std::uint32_t offset = 0;
  auto* target = dynamic_cast<DmaTarget*>(bus_.device_at(dst, offset));
  if (target && offset % dsize == 0) {
    target->set_writer_sync([this](Time now) { writer_sync(now); });
    target->dma_write(t, offset, dsize, v);
  } else if (bus_.write(dst, dsize, v) != Access::Ok) {
    transfer_error(ch, t, dst);
    return;
  }
  after_transfers(ch, 1);
}

// Channels without bulk service, request by request in time order; equal times go by
// priority level, then by the lower channel number.
void Dma::serve_stepping(Time from, Time to) {
  bool any = false;
  for (auto& c : channels_) any = any || (serviceable(*c) && !c->bulk);
  if (!any) return;
  std::array<Time, kChannels> cursor{};
  cursor.fill(from);
  std::array<Time, kChannels> next{};
  next.fill(kNever);
  for (int i = 0; i < kChannels; ++i) {
    Channel& ch = *channels_[static_cast<std::size_t>(i)];
    if (serviceable(ch) && !ch.bulk) next[static_cast<std::size_t>(i)] = next_request(ch, from, to);
  }
  for (;;) {
    int best = -1;
    for (int i = 0; i < kChannels; ++i) {
      const Time t = next[static_cast<std::size_t>(i)];
      if (t > to) continue;
      if (best < 0) { best = i; continue; }
      const Time bt = next[static_cast<std::size_t>(best)];
      const unsigned pl = (channels_[static_cast<std::size_t>(i)]->ccr >> 12) & 3u;
      const unsigned bpl = (channels_[static_cast<std::size_t>(best)]->ccr >> 12) & 3u;
      if (t < bt || (t == bt && pl > bpl)) best = i;
    }
    if (best < 0) break;
    Channel& ch = *channels_[static_cast<std::size_t>(best)];
    const Time t = next[static_cast<std::size_t>(best)];
    serve_one(ch, t);
    cursor[static_cast<std::size_t>(best)] = t;
    // A transfer may have retuned a source: ask every channel again from its cursor.
    for (int i = 0; i < kChannels; ++i) {
      Channel& c = *channels_[static_cast<std::size_t>(i)];
      next[static_cast<std::size_t>(i)] =
          (serviceable(c) && !c.bulk) ? next_request(c, cursor[static_cast<std::size_t>(i)], to) : kNever;
    }
  }
}

void Dma::after_transfers(Channel& ch, std::uint64_t n) {
  if (n == 0) return;
  ch.transfers += n;
  const std::uint32_t half = ch.half();
  std::uint32_t flags = 0;
  const std::uint32_t r = ch.ndt;
  const std::uint64_t first = std::min<std::uint64_t>(n, r);
  if (r > half && r - first <= half) flags |= kHtif;
  ch.ndt = static_cast<std::uint32_t>(r - first);
  ch.pos += static_cast<std::uint32_t>(first);
  if (ch.ndt == 0) {
    flags |= kTcif;
    if (ch.circular() && ch.reload > 0) {
      ch.ndt = ch.reload;
      ch.pos = 0;
      const std::uint64_t rest = n - first;
      const std::uint64_t passes = rest / ch.reload;
      const std::uint32_t rem = static_cast<std::uint32_t>(rest % ch.reload);
      if (passes > 0) flags |= kTcif | kHtif;
      if (rem > 0 && ch.reload - rem <= half) flags |= kHtif;
      ch.ndt = ch.reload - rem;
      ch.pos = rem;
    }
  }
  if (flags) isr_ |= (flags | kGif) << (4 * (ch.number - 1));
}

// ---------------------------------------------------------------------------------------

void Dma::sync(Time now) { advance(now, false); }

// The request at which HTIF or TCIF of a bulk channel rises next, counted from `after`;
// 0 when that is not known without serving.
Time Dma::next_flag_time(const Channel& ch, Time after) const {
  if (!ch.pieces_known || ch.pieces.size() != 1 || ch.live_sources != 1) return 0;
  const RequestPiece& p = ch.pieces[0];
  if (p.period == 0 || ch.next_due <= after) return 0;
  if (ch.next_due == kNever) return kNever;
  const std::uint32_t half = ch.half();
  const std::uint64_t m = ch.ndt > half ? ch.ndt - half : ch.ndt;
  if (m == 0) return 0;
  return ch.next_due + (m - 1) * p.period;
}

void Dma::advance(Time now, bool light) {
  if (syncing_) return;
  if (now <= synced_to_) {
    if (!light) catch_up();
    return;
  }
  syncing_ = true;
  const Time from = synced_to_;
  const std::uint32_t isr_before = isr_;
  for (auto& c : channels_) {
    if (!serviceable(*c) || !choose_bulk(*c)) {
      c->lagging = false;
      continue;
    }
    const Time base = c->lagging ? c->lag_from : from;
    if (light && !reference_ && next_flag_time(*c, base) > now) {
      // Nothing in ISR changes before the next flag: the transfers can wait.
      if (!c->lagging) c->lag_from = from;
      c->lagging = true;
      continue;
    }
    c->lagging = false;
    serve_bulk(*c, base, now);
  }
  serve_stepping(from, now);
  synced_to_ = now;
  syncing_ = false;
  if (isr_ != isr_before) update_irq();
}

// Bulk channels left behind by a light advance, up to synced_to_.
void Dma::catch_up() {
  bool any = false;
  for (auto& c : channels_) any = any || c->lagging;
  if (!any || syncing_) return;
  syncing_ = true;
  const std::uint32_t isr_before = isr_;
  for (auto& c : channels_) {
    if (!c->lagging) continue;
    c->lagging = false;
    if (serviceable(*c) && choose_bulk(*c)) serve_bulk(*c, c->lag_from, synced_to_);
  }
  syncing_ = false;
  if (isr_ != isr_before) update_irq();
}

void Dma::source_changing(Time now) { sync(now); }

void Dma::source_changed(Time now, int n) {
  // Re-read the source items at the next bulk run: a retune is where a stream starts anew.
  catch_up();  // what is owed so far follows the requests as they were
  Channel& ch = channel(n);
  ch.stale = true;
  ch.pieces_known = false;
  if (syncing_) return;
  sync(now);
  schedule();
}

// Every channel is served request by request until the error has happened, so that it
// meets the first transfer due from now on, whichever channel makes it.
void Dma::inject_transfer_error() {
  sync(clock_.now);
  error_next_ = true;
  for (auto& c : channels_) c->stale = true;
  schedule();
}

void Dma::forced_request(Time now, int n) {
  sync(now);
  Channel& ch = channel(n);
  if (!serviceable(ch)) return;
  const bool was = syncing_;
  syncing_ = true;
  serve_one(ch, now);
  syncing_ = was;
  update_irq();
  schedule();
}

void Dma::enable(Channel& ch, Time now) {
  ch.pos = 0;
  ch.stale = true;
  if (ch.ccr & kMem2mem) {
    // Memory-to-memory runs at once, without requests: one block per enable. With CIRC as
    // well (which the silicon forbids) the count reloads after the block and the channel
    // then waits for the next enable, so the copy can never run on for ever.
    if (ch.circular())
      diagnostics_.report(Diagnostic::Kind::GuestError, now,
                          "DMA1 channel " + std::to_string(ch.number) +
                              ": MEM2MEM with CIRC is not allowed: one block copied, then idle");
    for (std::uint32_t left = ch.ndt; ch.on() && left > 0; --left) serve_one(ch, now);
  }
}

void Dma::update_irq() {
  bool level[3] = {};
  for (auto& c : channels_) {
    const std::uint32_t f = c->flags(isr_);
    const bool on = ((f & kTcif) && (c->ccr & kTcie)) || ((f & kHtif) && (c->ccr & kHtie)) ||
                    ((f & kTeif) && (c->ccr & kTeie));
    level[kIrqOfChannel[c->number - 1] - 9] |= on;
  }
  for (int i = 0; i < 3; ++i) {
    auto& told = irq_told_[static_cast<std::size_t>(i)];
    if (told == int{level[i]}) continue;
    told = level[i];
    irqs_.set_irq_level(9 + i, level[i]);
  }
}

// Arms the event for the next interrupt flag that will rise, and for every request of a
// channel whose transfers must happen at their own time (a destination that is not a
// timed DMA target).
void Dma::schedule() {
  Time next = kNever;
  for (auto& cp : channels_) {
    Channel& ch = *cp;
    if (!serviceable(ch)) continue;
    if (ch.stale) choose_bulk(ch);
    if (ch.timed || ((ch.ccr & kTeie) && !ch.bulk)) {
      next = std::min(next, next_request(ch, synced_to_, kNever));
      continue;
    }
    const std::uint32_t f = ch.flags(isr_);
    std::uint64_t m = ~0ull;
    if ((ch.ccr & kTcie) && !(f & kTcif)) m = std::min<std::uint64_t>(m, ch.ndt);
    if ((ch.ccr & kHtie) && !(f & kHtif)) {
      if (ch.ndt > ch.half()) m = std::min<std::uint64_t>(m, ch.ndt - ch.half());
      else if (ch.circular()) m = std::min<std::uint64_t>(m, ch.ndt + ch.reload - ch.half());
    }
    if (m == ~0ull) continue;
    // Time of the m-th request after the time the channel's state is for.
    const Time base = ch.lagging ? ch.lag_from : synced_to_;
    query(ch, base, kNever);
    std::vector<RequestPiece> sorted;
    if (ch.live_sources > 1) {
      sorted = ch.pieces;
      std::sort(sorted.begin(), sorted.end(),
                [](const RequestPiece& a, const RequestPiece& b) { return a.first < b.first; });
    }
    const std::vector<RequestPiece>& ps = ch.live_sources > 1 ? sorted : ch.pieces;
    Time at = kNever, last_seen = kNever;
    for (const RequestPiece& p : ps) {
      Time first = p.first;
      if (first <= base) {
        if (p.period == 0) continue;
        first = p.first + ((base - p.first) / p.period + 1) * p.period;
      }
      if (first >= p.end) continue;
      const std::uint64_t avail =
          p.period == 0 ? 1 : (p.end == kNever ? ~0ull : (p.end - 1 - first) / p.period + 1);
      if (m <= avail) {
        at = first + (m - 1) * p.period;
        break;
      }
      m -= avail;
      last_seen = first + (avail - 1) * p.period;
    }
    if (at == kNever) at = last_seen;  // look again where the known requests end
    next = std::min(next, at);
  }
  if (next == kNever) event_.disarm();
  else event_.arm(next);
}

// ---------------------------------------------------------------------------------------
// Register access.

bool Dma::has_register(std::uint32_t reg) {
  if (find_register(kSharedRegisters, reg)) return true;
  return reg >= kCcr && reg < kCcr + kStride * kChannels &&
         find_register(kChannelRegisters, (reg - kCcr) % kStride + kCcr);
}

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
  const std::uint32_t reg = offset & ~3u;
  if (!has_register(reg)) {
    diagnostics_.report(Diagnostic::Kind::GuestError, clock_.now,
                        "DMA1: read of reserved offset " + hex(offset));
    return Access::Ok;
  }
  const bool moving = reg == kIsr || (reg >= kCcr && (reg - kCcr) % kStride == kCndtr - kCcr);
  // CCR, CPAR and CMAR change on their own only by a transfer error, which a channel in
  // bulk service cannot meet: no need to catch up for them then.
  bool settled = !moving && reg != kIfcr;
  for (auto& c : channels_)
    if (settled && serviceable(*c) && (c->stale || !c->bulk)) settled = false;
  if (!settled) advance(clock_.now, reg == kIsr);
  if (moving) {
    for (auto& c : channels_)
      if (serviceable(*c)) clock_.time_dependent_read = true;
  }
  const std::uint32_t v = register_value(reg);
  const unsigned shift = (offset & 3u) * 8;
  value = size >= 4 ? v : (v >> shift) & size_mask(size);
  return Access::Ok;
}

Access Dma::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (!clocks_.gate_on(Gate::Dma1)) return Access::Ok;
  const std::uint32_t reg = offset & ~3u;
  if (!has_register(reg)) {
    diagnostics_.report(Diagnostic::Kind::GuestError, clock_.now,
                        "DMA1: write to reserved offset " + hex(offset));
    return Access::Ok;
  }
  advance(clock_.now, reg == kIfcr);
  if (size < 4) {
    const unsigned shift = (offset & 3u) * 8;
    const std::uint32_t mask = size_mask(size) << shift;
    const std::uint32_t keep = reg == kIfcr ? 0 : register_value(reg);
    value = (keep & ~mask) | ((value << shift) & mask);
  }
  write_register(reg, value, clock_.now);
  update_irq();
  schedule();
  return Access::Ok;
}

void Dma::write_register(std::uint32_t reg, std::uint32_t v, Time now) {
  if (reg == kIsr) {
    diagnostics_.report(Diagnostic::Kind::GuestError, now, "DMA1: write to ISR");
    return;
  }
  if (reg == kIfcr) {
    for (auto& c : channels_) {
      const unsigned shift = 4 * static_cast<unsigned>(c->number - 1);
      std::uint32_t clear = (v >> shift) & 0xFu;
      if (clear & kGif) clear = 0xFu;
      std::uint32_t f = (isr_ >> shift) & 0xFu;
      f &= ~clear;
      f = (f & (kTcif | kHtif | kTeif)) ? (f | kGif) : 0;
      isr_ = (isr_ & ~(0xFu << shift)) | (f << shift);
    }
    return;
  }
  const int n = static_cast<int>((reg - kCcr) / kStride) + 1;
  Channel& ch = channel(n);
  const std::string name = "DMA1 channel " + std::to_string(n);
  const std::uint32_t channel_reg = (reg - kCcr) % kStride + kCcr;
  v &= find_register(kChannelRegisters, channel_reg)->writable();
  switch (channel_reg) {
    case kCcr: {
      const bool was_on = ch.on();
      ch.ccr = v;
      ch.stale = true;
      if (!was_on && ch.on()) enable(ch, now);
      break;
    }
    case kCndtr:
      if (ch.on()) {
        diagnostics_.report(Diagnostic::Kind::GuestError, now, name + ": CNDTR written while enabled");
        return;
      }
      ch.reload = ch.ndt = v;
      break;
    case kCpar:
    case kCmar:
      if (ch.on()) {
        diagnostics_.report(Diagnostic::Kind::GuestError, now,
                            name + ": address written while enabled");
        return;
      }
      (channel_reg == kCpar ? ch.cpar : ch.cmar) = v;
      break;
  }
}

}  // namespace sim
