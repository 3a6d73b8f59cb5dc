// Serving the channels' requests without a call per request: the sources' request pieces,
// bulk service into a target that takes runs of writes, one transfer at a time otherwise,
// and the catching up, flags and events that keep it in step with time.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "base/registers.h"
#include "peripherals/dma/dma_internal.h"

namespace sim {

// ---------------------------------------------------------------------------------------
// Requests.

void Dma::query(Channel& ch, Time after, Time until) { ch.plan.learn_requests(ch.sources, after, until); }

// First request of the channel's sources after `after` (ORed lines: equal times are one).
Time Dma::next_request(Channel& ch, Time after, Time until) {
  query(ch, after, until);
  Time best = kNever;
  for (const RequestPiece& p : ch.plan.pieces()) {
    const Time t = p.first_after(after);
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
    const SourceItems& held = ch.plan.items();
    if (held && held->size() == items) {
      if (words) {
        if (std::memcmp(held->data(), bytes, std::size_t{items} * 4) == 0) return;
      } else {
        std::uint32_t i = 0;
        while (i < items && (*held)[i] == item(i)) ++i;
        if (i == items) return;
      }
    }
    auto values = std::make_shared<std::vector<std::uint32_t>>(items);
    if (words) std::memcpy(values->data(), bytes, std::size_t{items} * 4);
    else for (std::uint32_t i = 0; i < items; ++i) (*values)[i] = item(i);
    ch.plan.take_items(std::move(values));
    return;
  }
  ch.plan.drop_items();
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
  ch.plan.take_items(std::move(values));
}

bool Dma::choose_bulk(Channel& ch) {
  if (!ch.plan.to_choose()) return ch.plan.streaming();
  std::uint32_t offset = 0;
  const bool timed = !(ch.ccr & kDirFromMemory) || target_at(ch.cpar, offset) == nullptr;
  if (!may_stream(ch, timed)) return false;
  Device* device = bus_.device_at(ch.cpar, offset);
  DmaTarget* target = target_at(ch.cpar, offset);
  return choose_stream(ch, timed, device, target, offset);
}

// choose_bulk for a stream whose source has changed: its registers have not (any write to
// them unplans it first), so its destination is where it was.
bool Dma::choose_stream_again(Channel& ch) {
  const ChannelPlan& plan = ch.plan;
  DmaTarget* target = plan.target();
  Device* device = plan.target_device();
  const std::uint32_t offset = plan.target_offset();
  const bool timed = plan.timed();
  return may_stream(ch, timed) && choose_stream(ch, timed, device, target, offset);
}

// Chosen as stepping, and whether the channel's own state lets it be a stream.
bool Dma::may_stream(Channel& ch, bool timed) {
  quiet_until_ = 0;
  deliver(ch);
  ch.plan.choose_stepping(timed);
  if (reference_ || error_next_ || !serviceable(ch) || !(ch.ccr & kDirFromMemory) || (ch.ccr & kPinc))
    return false;
  return !(ch.circular() && ch.pos + ch.ndt != ch.reload);
}

bool Dma::choose_stream(Channel& ch, bool timed, Device* device, DmaTarget* target, std::uint32_t offset) {
  if (!target || !target->accepts_runs(offset, ch.psize())) return false;
  for (auto& other : channels_)
    if (other.get() != &ch && other->on()) {
      std::uint32_t o = 0;
      if (bus_.device_at(other->cpar, o) == device) return false;
    }
  snapshot(ch);
  if (!ch.plan.items()) return false;
  ch.plan.choose_stream(timed, *target, device, offset);
  target->set_writer(*this);
  return true;
}

inline void Dma::serve_steady(Channel& ch, Time first, Time period, Time to) {
  ChannelPlan& plan = ch.plan;
  const Time span = to - first;
  const std::uint64_t k = span < period ? 1 : span / period + 1;
  if (plan.run_goes_on(first, period, ch.pos)) {
    plan.extend_run(k);
  } else {
    deliver(ch);
    plan.start_run(first, period, k, ch.pos);
  }
  after_transfers(ch, k);
  plan.due_at(first + k * period);
}

void Dma::serve_bulk(Channel& ch, Time from, Time to) {
  ChannelPlan& plan = ch.plan;
  query(ch, from, to);
  if (plan.requests_known() && to < plan.next_due()) return;  // no request in the window
  if (plan.live_sources() > 1 || !target_takes_runs(ch)) {
    // Several live sources on one channel: their requests interleave, take them one by one.
    deliver(ch);
    plan.split();
    return;
  }
  // One periodic piece and its next request known from the last window: no search.
  Time next_after = kNever;
  bool next_known = false;
  const bool continues = plan.requests_known() && plan.pieces().size() == 1 &&
                         plan.pieces()[0].period > 0 && plan.next_due() > from &&
                         plan.next_due() != kNever;
  if (continues && ch.circular() && serviceable(ch)) {
    // The steady stream: the requests in (from, to] are the next k of its open-ended piece
    // (known: the piece ends never), and a circular channel takes them all in one run.
    serve_steady(ch, plan.next_due(), plan.pieces()[0].period, to);
    return;
  }
  for (const RequestPiece& p : plan.pieces()) {
    if (!serviceable(ch)) break;
    // Requests of this piece inside (from, to].
    Time first = continues ? plan.next_due() : p.first;
    if (first <= from) {
      first = p.first_after(from);
      if (first == kNever) continue;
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
      if (plan.run_goes_on(first, p.period, ch.pos)) {
        plan.extend_run(n);
      } else {
        deliver(ch);
        plan.start_run(first, p.period, n, ch.pos);
      }
      after_transfers(ch, n);
      k -= n;
      first += n * p.period;
    }
  }
  if (plan.requests_known()) plan.due_at(next_known ? next_after : next_request(ch, to, kNever));
}

// The run of writes a channel has made since it last told its target; the target asks for
// it (writer_sync) before it answers anything.
void Dma::deliver(Channel& ch) {
  if (!ch.plan.run_waiting()) return;
  if (ch.plan.target()) ch.plan.target()->dma_write_run(ch.plan.target_offset(), ch.psize(), ch.plan.run());
  ch.plan.run_told();
}

void Dma::writer_sync(Time now) {
  if (!sync_steadily(now)) sync(now);
  for (auto& c : channels_) deliver(*c);
  ++target_writes_;  // the target may now change what it takes
}

// sync(now) inside a quiet spell whose streams are all steady (circular, one periodic piece
// of one live source): what the full pass over the channels does, by arithmetic. Every
// stream is served up to now, as serve_bulk's steady case serves it, and the spell goes on:
// before it ends no flag rises that ISR would show, so the flag times stay, but for those of
// flags already raised that the serving passes, which move on by whole cycles as the full
// pass's note_flag_times would put them. False, with nothing done but settling the streams
// whose flags are ahead (the full pass's first step), when any stream is not so.
bool Dma::sync_steadily(Time now) {
  if (syncing_ || quiet_until_ == 0 || now >= quiet_until_ || now <= synced_to_) return false;
  settle_flags_ahead();
  for (std::uint32_t a = quiet_active_; a != 0; a &= a - 1) {
    const int i = std::countr_zero(a);
    Channel& c = *channels_[static_cast<std::size_t>(i)];
    if (!(quiet_steady_ & (1u << i)) || !c.plan.lone_periodic_piece() || c.plan.next_due() == kNever)
      return false;
    if (c.plan.next_due() <= now && !target_takes_runs(c))
      return false;
  }
  const std::uint32_t isr_before = isr_;
  for (std::uint32_t a = quiet_active_; a != 0; a &= a - 1) {
    const int i = std::countr_zero(a);
    const auto n = static_cast<std::size_t>(i);
    Channel& c = *channels_[n];
    ChannelPlan& plan = c.plan;
    plan.catch_up();
    const Time first = plan.next_due();
    if (first > now) continue;
    serve_steady(c, first, plan.pieces()[0].period, now);
    const Time cycle = cycle_[n];
    for (Time* due : {&tc_due_[n], &ht_due_[n]})
      if (*due <= now) *due += ((now - *due) / cycle + 1) * cycle;
    note_seen_flag(i);
  }
  synced_to_ = now;
  streams_current_ = true;
  open_quiet_spell(quiet_active_);
  if (isr_ != isr_before) update_irq();
  return true;
}

// ---------------------------------------------------------------------------------------
// One transfer at a time.

void Dma::transfer_error(Channel& ch, Time t, std::uint32_t address) {
  quiet_until_ = 0;
  isr_ |= (kTeif | kGif) << (4 * (ch.number - 1));
  ch.ccr &= ~kEn;
  ch.plan.unplan();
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
    for (auto& c : channels_) c->plan.unplan();  // bulk service again where it fits
    transfer_error(ch, t, src);
    return;
  }
  if (bus_.read(src, ssize, v) != Access::Ok) {
    transfer_error(ch, t, src);
    return;
  }
  v &= size_mask(ssize) & size_mask(dsize);
  std::uint32_t offset = 0;
  DmaTarget* target = target_at(dst, offset);
  if (target && offset % dsize == 0) {
    target->set_writer(*this);
    target->dma_write(t, offset, dsize, v);
    ++target_writes_;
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
  for (auto& c : channels_) any = any || (serviceable(*c) && !c->plan.streaming());
  if (!any) return;
  std::array<Time, kChannels> cursor{};
  cursor.fill(from);
  std::array<Time, kChannels> next{};
  next.fill(kNever);
  for (int i = 0; i < kChannels; ++i) {
    Channel& ch = *channels_[static_cast<std::size_t>(i)];
    if (serviceable(ch) && !ch.plan.streaming()) next[static_cast<std::size_t>(i)] = next_request(ch, from, to);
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
          (serviceable(c) && !c.plan.streaming()) ? next_request(c, cursor[static_cast<std::size_t>(i)], to) : kNever;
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
  const RequestPiece* p = ch.plan.lone_periodic_piece();
  if (!p || ch.plan.next_due() <= after) return 0;
  if (ch.plan.next_due() == kNever) return kNever;
  const std::uint32_t half = ch.half();
  const std::uint64_t m = ch.ndt > half ? ch.ndt - half : ch.ndt;
  if (m == 0) return 0;
  return ch.plan.next_due() + (m - 1) * p->period;
}

void Dma::advance(Time now, bool light) {
  if (syncing_) return;
  if (now <= synced_to_) {
    if (!light) catch_up();
    return;
  }
  if (light && now < quiet_until_) {
    // Every active channel is a stream whose next flag lies beyond `now`: ISR is as it was.
    if (streams_current_) {
      for (int i = 0; i < kChannels; ++i)
        if (quiet_active_ & (1u << i)) channels_[static_cast<std::size_t>(i)]->plan.fall_behind(synced_to_);
      streams_current_ = false;
    }
    synced_to_ = now;
    return;
  }
  if (light && quiet_until_ != 0) {
    end_quiet_spell(now);
    return;
  }
  settle_flags_ahead();
  syncing_ = true;
  const Time from = synced_to_;
  const std::uint32_t isr_before = isr_;
  bool stepping = false;  // a channel served request by request
  for (auto& c : channels_) {
    if (!serviceable(*c) || !choose_bulk(*c)) {
      c->plan.catch_up();  // nothing is owed by a channel that is not a stream
      stepping = stepping || serviceable(*c);
      continue;
    }
    const Time base = c->plan.served_to(from);
    if (light && !reference_ && next_flag_time(*c, base) > now) {
      // Nothing in ISR changes before the next flag: the transfers can wait.
      c->plan.fall_behind(from);
      continue;
    }
    c->plan.catch_up();
    serve_bulk(*c, base, now);
    stepping = stepping || (serviceable(*c) && !c->plan.streaming());
  }
  // Serving one channel never changes how another is served, so `stepping` still holds.
  if (stepping) serve_stepping(from, now);
  synced_to_ = now;
  syncing_ = false;
  if (stepping) quiet_until_ = 0;
  else plan_quiet_spell();
  if (isr_ != isr_before) update_irq();
}

// How long light advances may let every stream fall behind without looking at it: until
// the first flag of any stream, when every active channel is a stream whose flags follow
// from its request period (no channel served request by request, none to be chosen again).
// The spell also keeps, for each stream, the times its TCIF and HTIF rise next, from which
// the event is armed without asking the streams again.
void Dma::plan_quiet_spell() {
  if (!syncing_) settle_flags_ahead();
  quiet_until_ = 0;
  streams_current_ = false;
  quiet_active_ = 0;
  if (reference_ || syncing_) return;
  std::uint32_t active = 0;
  for (int i = 0; i < kChannels; ++i) {
    const Channel& c = *channels_[static_cast<std::size_t>(i)];
    if (!serviceable(c)) {
      if (c.plan.behind()) return;
      continue;
    }
    if (c.plan.to_choose() || !c.plan.streaming() || !note_flag_times(i)) return;
    streams_current_ = streams_current_ || !c.plan.behind();
    active |= 1u << i;
  }
  open_quiet_spell(active);
}

void Dma::open_quiet_spell(std::uint32_t active) {
  quiet_active_ = active;
  Time until = kNever, irq = kNever;
  for (std::uint32_t a = active; a != 0; a &= a - 1) {
    const auto n = static_cast<std::size_t>(std::countr_zero(a));
    until = std::min(until, flag_due_[n]);
    irq = std::min(irq, irq_due_[n]);
  }
  quiet_until_ = until;
  spell_irq_ = irq;
}

// A stream's next flag times, from where it is served to; false when they do not follow
// from its request period.
bool Dma::note_flag_times(int i) {
  const Channel& c = *channels_[static_cast<std::size_t>(i)];
  const Time flag = next_flag_time(c, c.plan.served_to(synced_to_));
  if (flag == 0 || c.plan.next_due() == kNever) return false;
  // The k-th request from now is at next_due + (k - 1) period: the lone piece's first
  // request after the time the stream is served to is the one known to be due.
  const Time due = c.plan.next_due(), period = c.plan.pieces()[0].period;
  const std::uint32_t half = c.half();
  auto at = [&](std::uint64_t k) { return due + (k - 1) * period; };
  const auto n = static_cast<std::size_t>(i);
  tc_due_[n] = at(c.ndt);
  ht_due_[n] = c.ndt > half ? at(c.ndt - half)
               : c.circular() ? at(std::uint64_t{c.ndt} + c.reload - half)
                              : kNever;
  note_seen_flag(i);
  // Whether serving the stream in this spell stays arithmetic on this channel: nothing that
  // decides it (the request pieces, CCR, the reload count) changes before the spell ends.
  if (c.circular() && c.reload > 0) {
    quiet_steady_ |= 1u << i;
    cycle_[n] = Time{c.reload} * period;
  } else {
    quiet_steady_ &= ~(1u << i);
  }
  return true;
}

// clear_flags beyond its quiet-spell case: from ISR as it is then, since lowering may first
// bring the streams up to date.
void Dma::clear_flags_generally(std::uint32_t lowered, std::uint32_t clear) {
  const std::uint32_t watch = flags_lowering(lowered);
  lower_flags(clear);
  flags_lowered(watch);
}

// An IFCR write in a quiet spell that lowers `lowered` (raised flags, ISR's layout): a
// stream whose lowered flag has risen unseen since it was served is served first, so that
// the rise stays before the write. Returns the channels (bit n - 1) whose flags to watch
// again once lowered.
std::uint32_t Dma::flags_lowering(std::uint32_t lowered) {
  if (quiet_until_ == 0) return 0;
  std::uint32_t watch = 0;
  // The channels with a lowered TC or HT flag, at the TCIF bit of their nibble, in order.
  for (std::uint32_t m = (lowered | lowered >> 1) & 0x22222u; m != 0; m &= m - 1) {
    const int i = std::countr_zero(m) >> 2;
    if (!(quiet_active_ & (1u << i))) continue;
    const auto n = static_cast<std::size_t>(i);
    const std::uint32_t f = (lowered >> (4 * i)) & (kTcif | kHtif);
    if (((f & kTcif) && tc_due_[n] <= synced_to_) || ((f & kHtif) && ht_due_[n] <= synced_to_)) {
      catch_up();  // plans the spell anew: every channel is watched again
      return quiet_until_ != 0 ? quiet_active_ : 0;
    }
    watch |= 1u << i;
  }
  return watch;
}

// The lowered flags rise into view again: their streams' next seen flag can only come sooner.
void Dma::flags_lowered(std::uint32_t watch) {
  if (quiet_until_ == 0) return;
  for (; watch != 0; watch &= watch - 1) {
    const int i = std::countr_zero(watch);
    note_seen_flag(i);
    quiet_until_ = std::min(quiet_until_, flag_due_[static_cast<std::size_t>(i)]);
  }
}

// A light advance at or past the end of a quiet spell: what a full pass over the channels
// would do, from the flag times the spell keeps. The streams whose flag has come are
// served, the others fall behind; the spell then goes on from the served streams' new
// flag times.
void Dma::end_quiet_spell(Time now) {
  if (end_quiet_spell_steadily(now)) return;
  settle_flags_ahead();
  syncing_ = true;
  const Time from = synced_to_;
  const std::uint32_t isr_before = isr_;
  std::uint32_t active = quiet_active_, served = 0;
  bool stepping = false, replan = false;
  for (std::uint32_t a = quiet_active_; a != 0; a &= a - 1) {
    const int i = std::countr_zero(a);
    Channel& c = *channels_[static_cast<std::size_t>(i)];
    if (flag_due_[static_cast<std::size_t>(i)] > now) {
      c.plan.fall_behind(from);
      continue;
    }
    const Time base = c.plan.served_to(from);
    c.plan.catch_up();
    serve_bulk(c, base, now);
    if (!serviceable(c)) active &= ~(1u << i);
    else if (!c.plan.streaming()) stepping = true;
    else if (!note_flag_times(i)) replan = true;
    else served |= 1u << i;
  }
  if (stepping) serve_stepping(from, now);
  synced_to_ = now;
  syncing_ = false;
  if (stepping) {
    quiet_until_ = 0;
  } else if (replan) {
    plan_quiet_spell();
  } else {
    // A stream served up to now is the same as one behind from now; kept so, the next
    // light advance only moves the controller's time.
    for (; served != 0; served &= served - 1)
      channels_[static_cast<std::size_t>(std::countr_zero(served))]->plan.fall_behind(now);
    open_quiet_spell(active);
    streams_current_ = false;
  }
  if (isr_ != isr_before) update_irq();
}

// end_quiet_spell in the usual case, where every stream whose flag has come goes on as it
// went: a circular channel with a count to reload (so it stays serviceable and its flags
// rise once a cycle) whose one live source has one open-ended periodic piece with a request
// in the window, into a target that still takes runs, continuing the run not yet told.
// Serving such a stream would be arithmetic on that channel alone, and all it changes
// that anyone sees before they look at the channel is its flags: those rise here from the
// spell's flag times, and the transfers wait (the flags are ahead, settle_flags_ahead).
// Everything is checked for every due stream first; false, with nothing done, when any
// is not so.
bool Dma::end_quiet_spell_steadily(Time now) {
  const Time from = synced_to_;
  std::uint32_t due = 0;
  for (std::uint32_t a = quiet_active_; a != 0; a &= a - 1) {
    const int i = std::countr_zero(a);
    if (flag_due_[static_cast<std::size_t>(i)] > now) continue;
    Channel& c = *channels_[static_cast<std::size_t>(i)];
    if (!(flags_ahead_ & (1u << i))) {
      // A stream whose flags are ahead already met these when it fell ahead, and nothing
      // that changes them can have happened since without settling it.
      const Time first = c.plan.next_due();
      if (!(quiet_steady_ & (1u << i)) || first <= c.plan.served_to(from) || first > now) return false;
      if (!c.plan.run_goes_on(first, c.plan.pieces()[0].period, c.pos) && c.plan.run_waiting())
        return false;  // the target would be told of that run first
    }
    if (!target_takes_runs(c)) return false;
    due |= 1u << i;
  }
  const std::uint32_t isr_before = isr_;
  for (std::uint32_t d = due; d != 0; d &= d - 1) {
    const int i = std::countr_zero(d);
    const auto n = static_cast<std::size_t>(i);
    Channel& c = *channels_[n];
    // The flags whose rise has come, and their next rises a whole cycle of requests on
    // (mostly the next cycle: no division then).
    const Time cycle = cycle_[n];
    auto step = [cycle, now](Time& due) {
      const Time past = now - due;
      due += past < cycle ? cycle : (past / cycle + 1) * cycle;
    };
    std::uint32_t raised = kGif;
    if (tc_due_[n] <= now) {
      raised |= kTcif;
      step(tc_due_[n]);
    }
    if (ht_due_[n] <= now) {
      raised |= kHtif;
      step(ht_due_[n]);
    }
    isr_ |= raised << (4 * i);
    note_seen_flag(i);
    c.plan.fall_behind(from);
    flags_ahead_ |= 1u << i;
    flags_to_[n] = now;
  }
  if (streams_current_)
    for (std::uint32_t a = quiet_active_ & ~due; a != 0; a &= a - 1)
      channels_[static_cast<std::size_t>(std::countr_zero(a))]->plan.fall_behind(from);
  synced_to_ = now;
  open_quiet_spell(quiet_active_);
  streams_current_ = false;
  if (isr_ != isr_before) update_irq();
  return true;
}

// The streams whose flags are ahead are served up to the last time their flags rose, as
// they would have been there: one run, the transfer count, CNDTR and the request due,
// while their flags stay as ISR shows them (every rise up to then is in it, and every
// clear after it). Whatever looks at a channel beyond its flags, or changes how it is
// served, comes here first.
void Dma::settle_flags_ahead() {
  for (; flags_ahead_ != 0; flags_ahead_ &= flags_ahead_ - 1) {
    const int i = std::countr_zero(flags_ahead_);
    const auto n = static_cast<std::size_t>(i);
    Channel& c = *channels_[n];
    const Time first = c.plan.next_due(), period = c.plan.pieces()[0].period, to = flags_to_[n];
    const std::uint64_t k = (to - first) / period + 1;
    if (c.plan.run_goes_on(first, period, c.pos)) c.plan.extend_run(k);
    else c.plan.start_run(first, period, k, c.pos);  // no run was waiting when it fell ahead
    const std::uint32_t nibble = 0xFu << (4 * i), flags = isr_ & nibble;
    after_transfers(c, k);
    isr_ = (isr_ & ~nibble) | flags;
    c.plan.due_at(first + k * period);
    // Served up to `to` is the same as behind from `to`, the state it would be in.
    c.plan.catch_up();
    c.plan.fall_behind(to);
  }
}

// The DMA's own event: a light advance to its time, mostly a quiet spell's flag.
void Dma::on_event(Time when) {
  const bool spell_ends = !syncing_ && when > synced_to_ && quiet_until_ != 0 && when >= quiet_until_;
  if (spell_ends && end_quiet_spell_steadily(when)) {
    // What schedule() arms in the spell, found as the spell was opened again.
    if (spell_irq_ == kNever) event_.disarm();
    else event_.arm(spell_irq_);
    return;
  }
  advance(when, true);
  schedule();
}

// Bulk channels left behind by a light advance, up to synced_to_.
void Dma::catch_up() {
  if (!syncing_) settle_flags_ahead();
  bool any = false;
  for (auto& c : channels_) any = any || c->plan.behind();
  if (!any || syncing_) return;
  syncing_ = true;
  const std::uint32_t isr_before = isr_;
  for (auto& c : channels_) {
    if (!c->plan.behind()) continue;
    const Time from = c->plan.served_to(synced_to_);
    c->plan.catch_up();
    if (serviceable(*c) && choose_bulk(*c)) serve_bulk(*c, from, synced_to_);
  }
  syncing_ = false;
  plan_quiet_spell();
  if (isr_ != isr_before) update_irq();
}

// One channel left behind by a light advance, up to synced_to_.
void Dma::catch_up_channel(Channel& ch) {
  if (!syncing_) settle_flags_ahead();
  if (!ch.plan.behind() || syncing_) return;
  syncing_ = true;
  const std::uint32_t isr_before = isr_;
  const Time from = ch.plan.served_to(synced_to_);
  ch.plan.catch_up();
  if (serviceable(ch) && choose_bulk(ch)) serve_bulk(ch, from, synced_to_);
  syncing_ = false;
  if (isr_ != isr_before) update_irq();
}

// In a quiet spell every active stream keeps the request pieces it learnt, so what it owes
// up to now follows the requests as they were even when it is served later (source_changed
// catches up before it forgets them): a light advance is enough.
void Dma::source_changing(Time now) {
  if (quiet_until_ != 0) light_advance(now);
  else sync(now);
  ++target_writes_;  // the source, a target too, is about to change its registers
}

void Dma::source_changed(Time now, int n) {
  // Re-read the source items at the next bulk run: a retune is where a stream starts anew.
  // What the channel owes so far follows the requests as they were; the other channels
  // keep the pieces they learnt and may stay behind.
  Channel& ch = channel(n);
  catch_up_channel(ch);
  const bool stream = !ch.plan.to_choose() && ch.plan.streaming();
  ch.plan.unplan();
  ch.plan.forget_requests();
  quiet_until_ = 0;
  if (syncing_) return;
  if (now > synced_to_) {
    sync(now);
  } else {
    // Already served up to now (the source said it was changing): choose the channel's
    // service again and learn its next request at once, so that the quiet spell holds
    // again before anyone looks.
    syncing_ = true;
    if (serviceable(ch) && (stream ? choose_stream_again(ch) : choose_bulk(ch))) serve_bulk(ch, synced_to_, synced_to_);
    syncing_ = false;
    plan_quiet_spell();
  }
  schedule();
}

// Every channel is served request by request until the error has happened, so that it
// meets the first transfer due from now on, whichever channel makes it.
void Dma::inject_transfer_error() {
  sync(clock_.now);
  error_next_ = true;
  for (auto& c : channels_) c->plan.unplan();
  quiet_until_ = 0;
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
  quiet_until_ = 0;
  update_irq();
  schedule();
}

void Dma::enable(Channel& ch, Time now) {
  ch.pos = 0;
  ch.plan.unplan();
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

// The flag enables of every channel in ISR's layout, kept beside CCR.
void Dma::note_enables() {
  irq_enables_ = 0;
  for (int n = 0; n < kChannels; ++n)
    irq_enables_ |= (channels_[static_cast<std::size_t>(n)]->ccr & (kTcie | kHtie | kTeie)) << (4 * n);
}

// Arms the event for the next interrupt flag that will rise, and for every request of a
// channel whose transfers must happen at their own time (a destination that is not a
// timed DMA target).
void Dma::schedule_requests() {
  Time next = kNever;
  for (auto& cp : channels_) {
    Channel& ch = *cp;
    if (!serviceable(ch)) continue;
    if (ch.plan.to_choose()) choose_bulk(ch);
    if (ch.plan.timed() || ((ch.ccr & kTeie) && !ch.plan.streaming())) {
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
    const Time base = ch.plan.served_to(synced_to_);
    query(ch, base, kNever);
    std::vector<RequestPiece> sorted;
    if (ch.plan.live_sources() > 1) {
      sorted = ch.plan.pieces();
      std::sort(sorted.begin(), sorted.end(),
                [](const RequestPiece& a, const RequestPiece& b) { return a.first < b.first; });
    }
    const std::vector<RequestPiece>& ps = ch.plan.live_sources() > 1 ? sorted : ch.plan.pieces();
    Time at = kNever, last_seen = kNever;
    for (const RequestPiece& p : ps) {
      const Time first = p.first_after(base);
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

}  // namespace sim
