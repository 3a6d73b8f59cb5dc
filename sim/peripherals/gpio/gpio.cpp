/*
 * Works out who decides the level of each port A pin and turns changes of that into edges for an
 * observer. Register writes, reset, attached drivers and external levels all end in
 * config_changed(), which recomputes current_ and logs a Change for watched pins whose source
 * differs. flush_edges() later replays those changes, asks the drivers for their edges in between,
 * and moves flushed_to forward. release_history() then tells drivers which past they must still
 * keep, so it has to run after any update of current_ or flushed_to.
 */
#include "peripherals/gpio/gpio.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>

#include "base/registers.h"

namespace sim {

namespace {

// Register table of a GPIO port (offsets).
constexpr std::uint32_t kModer = 0x00;    // 2 bits a pin
constexpr std::uint32_t kOtyper = 0x04;   // 1 bit a pin
constexpr std::uint32_t kOspeedr = 0x08;  // 2 bits a pin
constexpr std::uint32_t kPupdr = 0x0C;    // 2 bits a pin
constexpr std::uint32_t kIdr = 0x10;      // pin levels
constexpr std::uint32_t kOdr = 0x14;      // output latch
constexpr std::uint32_t kBsrr = 0x18;     // set (0..15) / reset (16..31), set wins
constexpr std::uint32_t kLckr = 0x1C;     // lock key sequence
constexpr std::uint32_t kAfrl = 0x20;     // 4 bits a pin, pins 0..7
constexpr std::uint32_t kAfrh = 0x24;     // 4 bits a pin, pins 8..15
constexpr std::uint32_t kBrr = 0x28;      // reset (0..15)

// Port A comes out of reset with PA13/PA14 in the debug alternate function.
constexpr RegisterDef kRegisters[] = {
    {.name = "MODER", .offset = kModer, .reset = 0x2800'0000, .rw = ~0u},
    {.name = "OTYPER", .offset = kOtyper, .reset = 0, .rw = field(0, 16)},
    {.name = "OSPEEDR", .offset = kOspeedr, .reset = 0x0C00'0000, .rw = ~0u},
    {.name = "PUPDR", .offset = kPupdr, .reset = 0x2400'0000, .rw = ~0u},
    {.name = "IDR", .offset = kIdr, .reset = 0, .r = field(0, 16)},
    {.name = "ODR", .offset = kOdr, .reset = 0, .rw = field(0, 16)},
    {.name = "BSRR", .offset = kBsrr, .reset = 0, .w1 = ~0u},
    {.name = "LCKR", .offset = kLckr, .reset = 0, .rw = field(0, 17)},
    {.name = "AFRL", .offset = kAfrl, .reset = 0, .rw = ~0u},
    {.name = "AFRH", .offset = kAfrh, .reset = 0, .rw = ~0u},
    {.name = "BRR", .offset = kBrr, .reset = 0, .w1 = field(0, 16)},
};

constexpr RegisterIndex kIndex{kRegisters};
// The offset must be in kRegisters, as the lookup result is dereferenced unchecked.
const RegisterDef& def(std::uint32_t offset) { return *kIndex.find(offset); }

constexpr std::uint32_t kLckk = bit(16);
constexpr std::uint32_t kPinBits = field(0, 16);

constexpr unsigned kInput = 0, kOutput = 1, kAlternate = 2, kAnalog = 3;

// Widens a pin mask to registers with two bits a pin: pins 0 and 2 (0x5) give 0x33.
std::uint32_t two_bit_mask(std::uint32_t pins) {
  std::uint32_t m = 0;
  for (int p = 0; p < 16; ++p)
    if (pins & (1u << p)) m |= 3u << (2 * p);
  return m;
}

// Widens eight pins, starting at `first`, to four bits each: pins 8 and 9 (0x300) with first 8
// give 0xFF.
std::uint32_t nibble_mask(std::uint32_t pins, int first) {
  std::uint32_t m = 0;
  for (int p = first; p < first + 8; ++p)
    if (pins & (1u << p)) m |= 0xFu << (4 * (p - first));
  return m;
}

}  // namespace

Gpio::Gpio(const ModelContext& context)
    : clock_(context.clock), clocks_(context.clocks), diagnostics_(context.diagnostics) {
  reset();
}

// Restores the registers only. External levels, attached drivers and watches survive, so a level
// that changes through reset still shows up as an edge on a watched pin.
void Gpio::reset() {
  moder_ = def(kModer).reset;
  otyper_ = def(kOtyper).reset;
  ospeedr_ = def(kOspeedr).reset;
  pupdr_ = def(kPupdr).reset;
  odr_ = def(kOdr).reset;
  afrl_ = def(kAfrl).reset;
  afrh_ = def(kAfrh).reset;
  lckr_ = def(kLckr).reset;
  lock_step_ = 0;
  locked_ = false;
  // Runs once all registers are restored, so no half-reset state is logged as a change.
  config_changed(clock_.now);
}

unsigned Gpio::af(int pin) const {
  return pin < 8 ? (afrl_ >> (4 * pin)) & 0xFu : (afrh_ >> (4 * (pin - 8))) & 0xFu;
}

// Only the pull-up setting (1) gives a high level; no pull and pull-down both count as low. The
// PUPDR reset value thus makes PA13 high and PA14 low.
bool Gpio::pull_level(int pin) const { return ((pupdr_ >> (2 * pin)) & 3u) == 1u; }

Gpio::Source Gpio::source_of(int pin) const {
  // A level set from outside takes precedence over the pull resistor.
  const bool external =
      (driven_inputs_ & (1u << pin)) ? ((inputs_ >> pin) & 1u) != 0 : pull_level(pin);
  switch (mode(pin)) {
    case kOutput: {
      const bool latch = (odr_ >> pin) & 1u;
      const bool open_drain = (otyper_ >> pin) & 1u;
      // An open-drain output with its latch at 1 releases the pin, so the outside or the pull
      // decides; with the latch at 0 it drives low.
      return {Source::Kind::Fixed, open_drain && latch ? external : latch, nullptr};
    }
    case kAlternate:
      // The first attachment with the selected AF number wins; with no match the pin floats to its
      // external level.
      for (const Alternate& a : alternates_[pin])
        if (a.af == static_cast<int>(af(pin))) return {Source::Kind::Driver, false, a.driver};
      return {Source::Kind::Fixed, external, nullptr};
    default:
      return {Source::Kind::Fixed, external, nullptr};
  }
}

bool Gpio::level_of(const Source& s, int, Time t) {
  return s.kind == Source::Kind::Driver ? s.driver->level_at(t) : s.level;
}

void Gpio::config_changed(Time now) {
  for (int p = 0; p < kPins; ++p) {
    const Source s = source_of(p);
    // Sources are compared, not levels: switching between two drivers at the same level is still
    // logged, since their later edges differ.
    if (watched_[p].on && !(s == current_[p])) watched_[p].changes.push_back({now, s});
    current_[p] = s;
  }
  release_history(now);
}

void Gpio::release_history(Time now) {
  // Tell every attached driver from when on this port may still ask it about the past.
  for (std::uint32_t pins = history_pins_; pins != 0; pins &= pins - 1) {
    // The loop clears the lowest set bit each time round, so countr_zero visits the pins in
    // ascending order.
    const int p = std::countr_zero(pins);
    for (const Alternate& a : alternates_[p]) {
      PinHistory* h = a.history;
      if (!h) continue;
      Time need = kNever;
      const Watched& w = watched_[p];
      if (w.on) {
        // The driver may be the source at flushed_to or one that took over since; either way the
        // next flush will ask it about that stretch.
        bool uses = w.source.driver == a.driver;
        for (const Change& c : w.changes) uses = uses || c.source.driver == a.driver;
        if (uses) need = w.flushed_to;
      }
      // Outside a watched stretch, a driver that is connected now is needed only from now on. One
      // that is not connected is told kNever.
      if (need == kNever && current_[p].driver == a.driver) need = now;
      h->history_needed_from(need);
    }
  }
}

// Keeps pointers to the driver and its history, so both must outlive their use by the port. A pin
// number out of range throws.
void Gpio::attach_alternate(int pin, int af_number, PinDriver& driver, PinHistory* history) {
  alternates_.at(static_cast<std::size_t>(pin)).push_back({af_number, &driver, history});
  if (history) history_pins_ |= 1u << pin;
  // The pin may already be in this alternate function, in which case the driver takes over at
  // once.
  config_changed(clock_.now);
}

void Gpio::set_input_level(int pin, bool level) {
  const std::uint32_t bit = 1u << pin;
  // No code clears this bit again, so after the first call the pull no longer decides the pin's
  // external level.
  driven_inputs_ |= bit;
  inputs_ = level ? (inputs_ | bit) : (inputs_ & ~bit);
  config_changed(clock_.now);
}

bool Gpio::level_at(int pin, Time t) {
  const Watched& w = watched_.at(static_cast<std::size_t>(pin));
  if (w.on && t >= w.flushed_to) {
    // Starts from the source at flushed_to and takes the last change at or before `t`, which
    // relies on the changes being in time order.
    Source s = w.source;
    for (const Change& c : w.changes)
      if (c.time <= t) s = c.source;
    return level_of(s, pin, t);
  }
  return level_of(current_[pin], pin, t);
}

void Gpio::watch(int pin) {
  Watched& w = watched_.at(static_cast<std::size_t>(pin));
  // A repeated call must not restart the recording, or changes not yet flushed would be lost.
  if (w.on) return;
  w.on = true;
  watched_pins_ |= 1u << pin;
  // These fields form the baseline of the first flush and must be set before release_history(),
  // which reads flushed_to.
  w.flushed_to = clock_.now;
  w.source = current_[pin];
  w.level = level_of(w.source, pin, clock_.now);
  w.changes.clear();
  release_history(clock_.now);
}

namespace {

// One pin's edges, with the driver's runs of equal PWM periods passed on as they come
// (the edges before a run first, so the pin's order holds) when the observer takes them.
class PinCollector final : public PinSink {
 public:
  PinCollector(std::uint8_t pin, bool level, std::vector<PinEdge>& edges, PinObserver* periods_to)
      : pin_(pin), level_(level), edges_(edges), periods_to_(periods_to) {}
  void edge(Time t, bool l) override {
    // Drops repeats of the current level, so callers may report a level without checking whether
    // it changed.
    if (l == level_) return;
    level_ = l;
    edges_.push_back({t, pin_, l});
  }
  void periods(const PinPeriods& run) override {
    if (run.count == 0) return;
    if (!periods_to_) {
      // Expands the run into single edges: start 100, period 10, high 3 and count 2 give a rise at
      // 100 and 110 and a fall at 103 and 113. With high 0 or high equal to the period there is at
      // most one edge, at the start.
      for (std::uint64_t k = 0; k < run.count; ++k) {
        const Time t = run.start + k * run.period;
        edge(t, run.high > 0);
        if (run.high > 0 && run.high < run.period) edge(t + run.high, false);
      }
      return;
    }
    deliver();
    periods_to_->on_periods(pin_, run);
    // The run bypasses edge(), so the level is carried over here for the next comparison.
    level_ = run.end_level();
  }
  void period_runs(std::span<const PinPeriods> runs) override {
    if (!periods_to_) {
      for (const PinPeriods& run : runs) periods(run);
      return;
    }
    deliver();
    periods_to_->on_period_runs(pin_, runs);
    level_ = runs.back().end_level();
  }
  // Hands the edges gathered so far to the observer that takes periods.
  void deliver() {
    // Without an observer for periods the edges stay in the vector, where flush_edges() merges
    // them afterwards.
    if (!periods_to_ || edges_.empty()) return;
    periods_to_->on_edges(edges_);
    edges_.clear();
  }
  bool level() const { return level_; }

 private:
  std::uint8_t pin_;
  bool level_;
  std::vector<PinEdge>& edges_;
  PinObserver* periods_to_;
};

}  // namespace

void Gpio::flush_edges(Time upto, PinObserver& observer) {
  // An observer that takes runs of periods gets each pin's items as they come, pin by pin;
  // any other gets all pins' edges merged in time order below.
  const bool periods = observer.takes_periods();
  for (std::uint32_t pins = watched_pins_; pins != 0; pins &= pins - 1) {
    const int p = std::countr_zero(pins);
    Watched& w = watched_[p];
    std::vector<PinEdge>& edges = w.pending;
    // Cleared even if the pin is then skipped; otherwise the merge below would deliver the
    // previous flush's edges again.
    edges.clear();
    if (upto <= w.flushed_to) continue;
    PinCollector collect(static_cast<std::uint8_t>(p), w.level, edges, periods ? &observer : nullptr);
    auto run = [&](const Source& s, Time from, Time to) {
      // A fixed source makes no edges of its own; its level changes only through a logged Change.
      if (s.kind == Source::Kind::Driver && to > from) s.driver->periods_between(from, to, collect);
    };
    Source s = w.source;
    Time t0 = w.flushed_to;
    std::size_t used = 0;
    for (; used < w.changes.size() && w.changes[used].time <= upto; ++used) {
      const Change& c = w.changes[used];
      // The old source answers only up to the tick before the change, since the new one decides at
      // c.time. From 100 with a change at 105, it is asked about 100 to 104.
      if (c.time > t0 + 1) run(s, t0, c.time - 1);
      s = c.source;
      collect.edge(c.time, level_of(s, p, c.time));
      // Keeps t0 from moving back when a change is stamped earlier than the last flush.
      t0 = std::max(t0, c.time);
    }
    run(s, t0, upto);
    collect.deliver();
    // Changes later than `upto` remain for the next flush.
    w.changes.erase(w.changes.begin(), w.changes.begin() + static_cast<std::ptrdiff_t>(used));
    w.source = s;
    w.level = collect.level();
    w.flushed_to = upto;
  }
  if (periods) {
    release_history(clock_.now);
    return;
  }
  // Each pin's edges are in order already: merge them, the lower pin first at equal times.
  struct Cursor {
    const PinEdge* at;
    const PinEdge* end;
  };
  std::array<Cursor, kPins> live{};
  int n = 0;
  for (std::uint32_t pins = watched_pins_; pins != 0; pins &= pins - 1) {
    const auto& e = watched_[std::countr_zero(pins)].pending;
    if (!e.empty()) live[static_cast<std::size_t>(n++)] = {e.data(), e.data() + e.size()};
  }
  while (n > 0) {
    int best = 0;
    // The strict comparison leaves a tie with the lower index, which is the lower pin because
    // `live` is filled in ascending order.
    for (int i = 1; i < n; ++i)
      if (live[static_cast<std::size_t>(i)].at->time < live[static_cast<std::size_t>(best)].at->time) best = i;
    Cursor& c = live[static_cast<std::size_t>(best)];
    // This pin's edges that come before every other pin's next edge.
    Time limit = kNever;
    // A lower pin goes first at equal times, so its edge at 50 sets the limit to 50; a higher
    // pin's edge at 50 sets it to 51. The chosen edge is therefore below the limit, and each pass
    // hands over at least one edge.
    for (int i = 0; i < n; ++i)
      if (i != best) limit = std::min(limit, live[static_cast<std::size_t>(i)].at->time + (i < best ? 0 : 1));
    const PinEdge* from = c.at;
    while (c.at != c.end && c.at->time < limit) ++c.at;
    observer.on_edges({from, c.at});
    if (c.at == c.end) {
      // Shifts instead of swapping in the last cursor, to keep the pin order that ties depend on.
      for (int i = best; i + 1 < n; ++i) live[static_cast<std::size_t>(i)] = live[static_cast<std::size_t>(i + 1)];
      --n;
    }
  }
  release_history(clock_.now);
}

Access Gpio::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
  value = 0;
  // With the port's clock gated off a read gives 0 and a write is dropped, both without a
  // diagnostic.
  if (!clocks_.gate_on(Gate::GpioA)) return Access::Ok;
  const Lanes lanes = Lanes::of(offset, size);
  const std::uint32_t reg = lanes.register_offset;
  if (!kIndex.find(reg)) {
    diagnostics_.report(Diagnostic::Kind::GuestError, clock_.now,
                        "GPIOA: read of reserved offset " + hex(offset));
    return Access::Ok;
  }
  std::uint32_t v = 0;
  switch (reg) {
    case kModer: v = moder_; break;
    case kOtyper: v = otyper_; break;
    case kOspeedr: v = ospeedr_; break;
    case kPupdr: v = pupdr_; break;
    case kIdr:
      for (int p = 0; p < kPins; ++p) {
        // A pin in analog mode reads as 0 whatever its level.
        if (mode(p) == kAnalog) continue;
        // A driver can change its level without any register write, so the result holds only for
        // this moment.
        if (current_[p].kind == Source::Kind::Driver) clock_.time_dependent_read = true;
        if (level_of(current_[p], p, clock_.now)) v |= 1u << p;
      }
      break;
    case kOdr: v = odr_; break;
    case kBsrr: case kBrr: v = 0; break;
    // lckr_ stores just the pin bits; LCKK is added from locked_.
    case kLckr: v = lckr_ | (locked_ ? kLckk : 0); break;
    case kAfrl: v = afrl_; break;
    case kAfrh: v = afrh_; break;
    default: break;
  }
  value = lanes.extract(v);
  return Access::Ok;
}

Access Gpio::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (!clocks_.gate_on(Gate::GpioA)) return Access::Ok;
  const Lanes lanes = Lanes::of(offset, size);
  const std::uint32_t reg = lanes.register_offset;
  const RegisterDef* d = kIndex.find(reg);
  if (!d) {
    diagnostics_.report(Diagnostic::Kind::GuestError, clock_.now,
                        "GPIOA: write to reserved offset " + hex(offset));
    return Access::Ok;
  }
  value = lanes.place(value);
  // Stays 0 until the key sequence completes, so selecting pins in LCKR alone protects nothing.
  const std::uint32_t locked_pins = locked_ ? (lckr_ & kPinBits) : 0;
  // The written bytes change the writable bits that no lock protects.
  auto merge = [&](std::uint32_t& r, std::uint32_t protect) {
    const std::uint32_t m = lanes.mask & d->rw & ~protect;
    r = (r & ~m) | (value & m);
  };
  switch (reg) {
    case kModer: merge(moder_, two_bit_mask(locked_pins)); break;
    case kOtyper: merge(otyper_, locked_pins); break;
    case kOspeedr: merge(ospeedr_, two_bit_mask(locked_pins)); break;
    case kPupdr: merge(pupdr_, two_bit_mask(locked_pins)); break;
    case kIdr:
      diagnostics_.report(Diagnostic::Kind::GuestError, clock_.now, "GPIOA: write to IDR");
      return Access::Ok;
    // The lock covers configuration only; output levels of locked pins can still change.
    case kOdr: merge(odr_, 0); break;
    case kBsrr: {
      const std::uint32_t set = value & kPinBits;
      // A pin named in both halves is set: 0x0001'0001 leaves clear at 0 and turns bit 0 on.
      const std::uint32_t clear = (value >> 16) & ~set;
      odr_ = (odr_ | set) & ~clear;
      break;
    }
    case kBrr: odr_ &= ~(value & d->w1); break;
    case kLckr: {
      // Once locked, LCKR ignores writes until reset() clears locked_.
      if (locked_) return Access::Ok;
      std::uint32_t v = lckr_;
      merge(v, 0);
      // Key sequence: LCKK 1, 0, 1 with the same pin mask; the third write locks.
      const bool key = v & kLckk;
      const std::uint32_t pins = v & kPinBits;
      // Compares with the mask of the previous write. For pin 0 the sequence is 0x10001, 0x00001,
      // 0x10001; a write that breaks it starts over, at step 1 if it has LCKK set.
      const bool same = pins == (lckr_ & kPinBits);
      if (lock_step_ == 0 && key) lock_step_ = 1;
      else if (lock_step_ == 1 && !key && same) lock_step_ = 2;
      else if (lock_step_ == 2 && key && same) { lock_step_ = 0; locked_ = true; }
      else lock_step_ = key ? 1 : 0;
      lckr_ = pins;
      break;
    }
    case kAfrl: merge(afrl_, nibble_mask(locked_pins, 0)); break;
    case kAfrh: merge(afrh_, nibble_mask(locked_pins, 8)); break;
    default: break;
  }
  // Recomputes after every accepted write; pins whose source stays equal log nothing.
  config_changed(clock_.now);
  return Access::Ok;
}

}  // namespace sim
