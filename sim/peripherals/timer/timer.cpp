#include "peripherals/timer/timer.h"

#include "peripherals/timer/timer_internal.h"
#include "base/registers.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>

namespace sim {

namespace {

// The registers of each timer as the reference manual lists them: the writable bits of
// each, so a bit outside them reads 0 and ignores writes. CNT, ARR and CCRx hold as many
// bits as the counter. DMAR (DMA burst) is there but not modelled: every access to it is
// reported.
constexpr std::array<RegisterDef, 20> kTim1Registers{{
    {.name = "CR1", .offset = kCr1, .reset = 0, .rw = field(0, 10)},
    {.name = "CR2", .offset = kCr2, .reset = 0, .rw = 0x7FFDu},
    {.name = "SMCR", .offset = kSmcr, .reset = 0, .rw = field(0, 16)},
    {.name = "DIER", .offset = kDier, .reset = 0, .rw = field(0, 15)},
    {.name = "SR", .offset = kSr, .reset = 0, .rc_w0 = 0x1EFFu},
    {.name = "EGR", .offset = kEgr, .reset = 0, .w1 = field(0, 8)},
    {.name = "CCMR1", .offset = kCcmr1, .reset = 0, .rw = field(0, 16)},
    {.name = "CCMR2", .offset = kCcmr2, .reset = 0, .rw = field(0, 16)},
    {.name = "CCER", .offset = kCcer, .reset = 0, .rw = 0xBFFFu},
    {.name = "CNT", .offset = kCnt, .reset = 0, .rw = field(0, 16)},
    {.name = "PSC", .offset = kPsc, .reset = 0, .rw = field(0, 16)},
    {.name = "ARR", .offset = kArr, .reset = field(0, 16), .rw = field(0, 16)},
    {.name = "RCR", .offset = kRcr, .reset = 0, .rw = field(0, 8)},
    {.name = "CCR1", .offset = kCcr1, .reset = 0, .rw = field(0, 16)},
    {.name = "CCR2", .offset = kCcr1 + 4, .reset = 0, .rw = field(0, 16)},
    {.name = "CCR3", .offset = kCcr1 + 8, .reset = 0, .rw = field(0, 16)},
    {.name = "CCR4", .offset = kCcr1 + 12, .reset = 0, .rw = field(0, 16)},
    {.name = "BDTR", .offset = kBdtr, .reset = 0, .rw = field(0, 16)},
    {.name = "DCR", .offset = kDcr, .reset = 0, .rw = 0x1F1Fu},
    {.name = "DMAR", .offset = kDmar, .reset = 0},
}};

// TIM2 and TIM3: no repetition counter, break or complementary outputs; TIM2 counts 32 bits.
constexpr std::array<RegisterDef, 18> general_purpose_registers(unsigned counter_bits) {
  const std::uint32_t counter = field(0, counter_bits);
  return {{
      {.name = "CR1", .offset = kCr1, .reset = 0, .rw = field(0, 10)},
      {.name = "CR2", .offset = kCr2, .reset = 0, .rw = 0xF8u},
      {.name = "SMCR", .offset = kSmcr, .reset = 0, .rw = field(0, 16)},
      {.name = "DIER", .offset = kDier, .reset = 0, .rw = 0x5F5Fu},
      {.name = "SR", .offset = kSr, .reset = 0, .rc_w0 = 0x1E5Fu},
      {.name = "EGR", .offset = kEgr, .reset = 0, .w1 = 0x5Fu},
      {.name = "CCMR1", .offset = kCcmr1, .reset = 0, .rw = field(0, 16)},
      {.name = "CCMR2", .offset = kCcmr2, .reset = 0, .rw = field(0, 16)},
      {.name = "CCER", .offset = kCcer, .reset = 0, .rw = 0xBBBBu},
      {.name = "CNT", .offset = kCnt, .reset = 0, .rw = counter},
      {.name = "PSC", .offset = kPsc, .reset = 0, .rw = field(0, 16)},
      {.name = "ARR", .offset = kArr, .reset = counter, .rw = counter},
      {.name = "CCR1", .offset = kCcr1, .reset = 0, .rw = counter},
      {.name = "CCR2", .offset = kCcr1 + 4, .reset = 0, .rw = counter},
      {.name = "CCR3", .offset = kCcr1 + 8, .reset = 0, .rw = counter},
      {.name = "CCR4", .offset = kCcr1 + 12, .reset = 0, .rw = counter},
      {.name = "DCR", .offset = kDcr, .reset = 0, .rw = 0x1F1Fu},
      {.name = "DMAR", .offset = kDmar, .reset = 0},
  }};
}
constexpr auto kTim2Registers = general_purpose_registers(32);
constexpr auto kTim3Registers = general_purpose_registers(16);

// TIM14: one channel, no master mode, DMA or slave controller; OR selects the input.
constexpr std::array<RegisterDef, 11> kTim14Registers{{
    {.name = "CR1", .offset = kCr1, .reset = 0, .rw = 0x387u},
    {.name = "DIER", .offset = kDier, .reset = 0, .rw = 0x3u},
    {.name = "SR", .offset = kSr, .reset = 0, .rc_w0 = 0x203u},
    {.name = "EGR", .offset = kEgr, .reset = 0, .w1 = 0x3u},
    {.name = "CCMR1", .offset = kCcmr1, .reset = 0, .rw = 0x7Fu},
    {.name = "CCER", .offset = kCcer, .reset = 0, .rw = 0xBu},
    {.name = "CNT", .offset = kCnt, .reset = 0, .rw = field(0, 16)},
    {.name = "PSC", .offset = kPsc, .reset = 0, .rw = field(0, 16)},
    {.name = "ARR", .offset = kArr, .reset = field(0, 16), .rw = field(0, 16)},
    {.name = "CCR1", .offset = kCcr1, .reset = 0, .rw = field(0, 16)},
    {.name = "OR", .offset = kOr, .reset = 0, .rw = 0x3u},
}};

std::span<const RegisterDef> registers_of(const TimerShape& shape) {
  if (shape.advanced) return kTim1Registers;
  if (shape.has_master) return shape.counter_bits >= 32 ? std::span<const RegisterDef>(kTim2Registers)
                                                         : std::span<const RegisterDef>(kTim3Registers);
  return kTim14Registers;
}

}  // namespace

// ---------------------------------------------------------------------------------------

Timer::Timer(const TimerShape& shape, const ModelContext& context)
    : shape_(shape), registers_(registers_of(shape)), clock_(context.clock), clocks_(context.clocks),
      irqs_(context.irqs), diagnostics_(context.diagnostics),
      cfg_(std::make_unique<Config>()), state_(std::make_unique<State>()),
      anchor_(std::make_unique<State>()), anchor_cfg_(std::make_unique<Config>()),
      pin_state_(std::make_unique<State>()), pin_cfg_(std::make_unique<Config>()),
      cycle_event_(context.scheduler, std::string(shape.name) + " clock", 0,
                   [this](Time) { apply_cycle_change(); }),
      irq_event_(context.scheduler, std::string(shape.name) + " irq", 0, [this](Time when) {
        sync(when);
        update_irq();
        schedule();
      }) {
  for (int i = 0; i < 5; ++i)
    requests_[static_cast<std::size_t>(i)] =
        std::make_unique<Request>(*this, static_cast<TimerRequest>(i));
  clocks_.on_sysclk_change([this](Time now) {
    apply_cycle_change();
    sync(now);
    notify_changing(now, live_requests(cfg_->dier));
    cycle_change_pending_ = true;
    switch_time_ = now;
    cycle_event_.arm(now);
  });
  reset();
}

Timer::~Timer() = default;

DmaRequestSource& Timer::dma_request(TimerRequest which) {
  return *requests_[static_cast<std::size_t>(which)];
}

void Timer::on_software_update(std::function<void(Time, std::uint32_t)> listener) {
  update_listeners_.push_back(std::move(listener));
}

std::uint32_t Timer::counter_mask() const {
  return shape_.counter_bits >= 32 ? ~0u : ((1u << shape_.counter_bits) - 1);
}

void Timer::reset() {
  sync_writers(clock_.now);
  const std::uint32_t live_before = live_requests(cfg_->dier);
  notify_changing(clock_.now, live_before);
  *cfg_ = Config{};
  cfg_->arr = counter_mask();
  State s;
  s.t = clock_.now;
  s.cyc = clock_.cycle;
  s.arr = counter_mask();
  *state_ = s;
  // Compare registers read 0 from here on; what came before stays for the pin history.
  for (std::size_t ch = 0; ch < 4; ++ch) {
    Write w;
    w.first = clock_.now;
    record(static_cast<int>(ch), w);
  }
  dma_fed_ = {};
  on_total_ = 0;
  on_since_ = kNever;
  cycle_change_pending_ = false;
  rebased(clock_.now);
  notify_changed(clock_.now, live_before | live_requests(cfg_->dier));
  irq_event_.disarm();
  update_irq();
}

// ---------------------------------------------------------------------------------------
// Interrupts.

void Timer::update_irq() {
  const std::uint32_t sr = state_->sr, dier = cfg_->dier;
  const bool update = ((sr & kUif) && (dier & kUie)) || ((sr & kTif) && (dier & kTie)) ||
                      ((sr & kComif) && (dier & kComie)) || ((sr & kBif) && (dier & kBie));
  const bool cc = (sr & dier & kAnyCcFlag) != 0;
  if (shape_.irq_update == shape_.irq_cc) {
    irqs_.set_irq_level(shape_.irq_update, update || cc);
  } else {
    irqs_.set_irq_level(shape_.irq_update, update);
    irqs_.set_irq_level(shape_.irq_cc, cc);
  }
}

void Timer::schedule() {
  Time next = kNever;
  std::vector<RequestPiece> found;
  auto consider = [&](int ch) {
    found.clear();
    const Time gave_up =
        scan_events(*state_, *cfg_, ch, ch < 0, state_->t, kNever, found);
    if (!found.empty()) next = std::min(next, found.front().first);
    else if (gave_up != kNever) next = std::min(next, gave_up);
  };
  const std::uint32_t sr = state_->sr, dier = cfg_->dier;
  if ((dier & kUie) && !(sr & kUif)) consider(-1);
  for (unsigned ch = 0; ch < shape_.channels; ++ch) {
    if (!(dier & (2u << ch)) || (sr & (2u << ch))) continue;
    consider(static_cast<int>(ch));
    // A compare value fed by DMA can move the match: look again at the next update.
    if (dma_fed_[ch]) {
      found.clear();
      scan_events(*state_, *cfg_, -1, true, state_->t, kNever, found);
      if (!found.empty()) next = std::min(next, found.front().first);
    }
  }
  if (next == kNever) irq_event_.disarm();
  else irq_event_.arm(next);
}

// ---------------------------------------------------------------------------------------
// Register access.

bool Timer::has_register(std::uint32_t reg) const {
  return registers_.find(reg) != nullptr;
}

std::uint32_t Timer::register_value(std::uint32_t reg) const {
  const Config& c = *cfg_;
  switch (reg) {
    case kCr1: return (c.cr1 & ~kCen) | (state_->cen ? kCen : 0);
    case kCr2: return c.cr2;
    case kSmcr: return c.smcr;
    case kDier: return c.dier;
    case kSr: return state_->sr;
    case kCcmr1: return c.ccmr1;
    case kCcmr2: return c.ccmr2;
    case kCcer: return c.ccer;
    case kCnt: return state_->cnt & counter_mask();
    case kPsc: return c.psc;
    case kArr: return c.arr;
    case kRcr: return c.rcr;
    case kBdtr: return c.bdtr;
    case kDcr: return c.dcr;
    case kOr: return c.or_;
    default: break;
  }
  if (reg >= kCcr1 && reg < kCcr1 + 16) {
    const int ch = static_cast<int>((reg - kCcr1) / 4);
    return preload_value(ch, clock_.now, true);
  }
  return 0;
}

Access Timer::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
  value = 0;
  if (!gate_on()) return Access::Ok;
  const std::uint32_t reg = offset & ~3u;
  if (!has_register(reg)) {
    diagnostics_.report(Diagnostic::Kind::GuestError, clock_.now,
                        std::string(shape_.name) + ": read of reserved offset " + hex(offset));
    return Access::Ok;
  }
  if (reg == kDmar) {
    diagnostics_.report(Diagnostic::Kind::Unmodelled, clock_.now,
                        std::string(shape_.name) + ": DMAR (DMA burst) is not modelled");
    return Access::Ok;
  }
  // The other registers hold what was written, which time alone does not change (CR1's
  // enable clears itself only in one-pulse mode).
  take_inputs(clock_.now);
  if (reg == kCnt || reg == kSr || (reg == kCr1 && (cfg_->cr1 & kOpm))) count_to(clock_.now);
  if ((reg == kCnt || reg == kSr) && state_->counting()) clock_.time_dependent_read = true;
  if (reg >= kCcr1 && reg < kCcr1 + 16 && dma_fed_[(reg - kCcr1) / 4])
    clock_.time_dependent_read = true;
  const std::uint32_t v = register_value(reg);
  const unsigned shift = (offset & 3u) * 8;
  value = size >= 4 ? v >> shift : (v >> shift) & ((1u << (8 * size)) - 1);
  return Access::Ok;
}

Access Timer::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (!gate_on()) return Access::Ok;
  const std::uint32_t reg = offset & ~3u;
  if (!has_register(reg)) {
    diagnostics_.report(Diagnostic::Kind::GuestError, clock_.now,
                        std::string(shape_.name) + ": write to reserved offset " + hex(offset));
    return Access::Ok;
  }
  take_inputs(clock_.now);
  // Rewriting a register with the value it holds, as a set-up run again does, is no change:
  // the counter need not be brought up to now for it, and nobody need hear of it.
  if (size == 4 && write_changes_nothing(reg, value, clock_.now)) return Access::Ok;
  count_to(clock_.now);
  access_write(offset, size, value, clock_.now);
  return Access::Ok;
}

bool Timer::write_changes_nothing(std::uint32_t reg, std::uint32_t value, Time now) const {
  // A watched pin keeps a snapshot at every write, and an armed interrupt event is armed
  // again by every write (which orders it among events at the same time): both take the
  // full path.
  if (keep_history_ || irq_event_.armed()) return false;
  const RegisterDef* def = registers_.find(reg);
  if (!def) return false;
  const std::uint32_t v = value & def->writable();
  const Config& c = *cfg_;
  switch (reg) {
    // Without one-pulse mode the enable is as written; without ARR preload so is the
    // auto-reload in effect.
    case kCr1: return v == c.cr1 && !(v & (kOpm | kCms));
    case kCr2: return v == c.cr2 && !(v & kCcpc);
    case kSmcr: return v == c.smcr && !(v & 7u);
    case kDier: return v == c.dier;
    // A mode written again freezes the reference where it stands: the modes that compute
    // the reference never read it, and for the others it is that value already.
    case kCcmr1: return v == c.ccmr1 && !(v & 0x0303u);
    case kCcmr2: return v == c.ccmr2 && !(v & 0x0303u);
    case kCcer:
      return v == c.ccer && !(shape_.advanced && (v & (kCcxNe | kCcxNe << 4 | kCcxNe << 8)));
    case kPsc: return v == c.psc;
    case kArr: return v == c.arr;
    case kRcr: return v == c.rcr;
    case kBdtr: return v == c.bdtr && !(v & (kBke | kAoe));
    case kDcr: return v == c.dcr;
    case kOr: return v == c.or_;
    default: break;
  }
  if (reg >= kCcr1 && reg < kCcr1 + 16) {
    // The value written last once more, after any run of DMA writes has ended; without
    // preload also the value in effect (which a preload turned off leaves behind).
    const int ch = static_cast<int>((reg - kCcr1) / 4);
    const auto& h = history_[static_cast<std::size_t>(ch)];
    return (h.empty() || h.back().last() < now) && preload_value(ch, now, true) == v &&
           (c.preload(ch) || state_->ccr[static_cast<std::size_t>(ch)] == v);
  }
  return false;
}

void Timer::access_write(std::uint32_t offset, unsigned size, std::uint32_t value, Time now) {
  const std::uint32_t reg = offset & ~3u;
  if (size < 4) {
    // A narrow write changes only its own bytes; the flags it leaves out stay set.
    const unsigned shift = (offset & 3u) * 8;
    const std::uint32_t mask = ((1u << (8 * size)) - 1) << shift;
    const std::uint32_t keep = reg == kSr ? ~0u : reg == kEgr ? 0u : register_value(reg);
    value = (keep & ~mask) | ((value << shift) & mask);
  }
  if (reg == kDmar) {
    diagnostics_.report(Diagnostic::Kind::Unmodelled, now,
                        std::string(shape_.name) + ": DMAR (DMA burst) is not modelled");
    return;
  }
  const bool affects_requests = reg != kSr && reg != kCcer && reg != kBdtr && reg != kOr;
  const Config cfg_before = *cfg_;
  const State state_before = *state_;
  // Only requests that ask for transfers, before or after, can change; a DIER write may
  // start some.
  const std::uint32_t live_before = live_requests(cfg_before.dier);
  if (affects_requests) notify_changing(now, live_before | (reg == kDier ? live_requests(value) : 0u));
  write_register(reg, value, now);
  rebased(now);
  // Rewriting a register with the value it holds (as a re-run set-up does) changes nothing
  // ahead; events and compare writes always may.
  const bool changed = reg == kEgr || (reg >= kCcr1 && reg < kCcr1 + 16) ||
                       !(cfg_before == *cfg_) || !state_before.same_counting(*state_);
  if (affects_requests && changed) notify_changed(now, live_before | live_requests(cfg_->dier));
  if (reg == kEgr && (value & kUg))
    for (auto& l : update_listeners_) l(now, state_->arr);
  schedule();
  update_irq();
}

void Timer::unmodelled(Time now, const std::string& what) {
  diagnostics_.report(Diagnostic::Kind::Unmodelled, now, std::string(shape_.name) + ": " + what);
}

void Timer::write_register(std::uint32_t reg, std::uint32_t v, Time now) {
  Config& c = *cfg_;
  State& s = *state_;
  const RegisterDef* def = registers_.find(reg);
  if (!def) return;  // a DMA write to an offset this timer has no register at
  v &= def->writable();
  switch (reg) {
    case kCr1: {
      c.cr1 = v;
      s.cen = v & kCen;
      if (c.cr1 & kCms) unmodelled(now, "centre-aligned modes (counting goes on as edge-aligned)");
      if (!(c.cr1 & kArpe)) s.arr = c.arr;
      break;
    }
    case kCr2:
      c.cr2 = v;
      if (c.cr2 & kCcpc) unmodelled(now, "preloaded capture/compare control (CCPC)");
      break;
    case kSmcr:
      c.smcr = v;
      if (c.smcr & 7u) unmodelled(now, "slave mode controller (SMCR.SMS)");
      break;
    case kDier:
      c.dier = v;
      break;
    case kSr:
      s.sr &= v;
      break;
    case kEgr:
      if (v & kUg) software_update(now);
      for (unsigned ch = 0; ch < shape_.channels; ++ch)
        if (v & (2u << ch)) force_compare(static_cast<int>(ch), now);
      if (shape_.has_master && (v & kTg)) s.sr |= kTif;
      if (shape_.advanced && (v & kBg)) {
        s.sr |= kBif;
        c.bdtr &= ~kMoe;
      }
      if (shape_.advanced && (v & kComg)) unmodelled(now, "commutation event (EGR.COMG)");
      break;
    case kCcmr1:
    case kCcmr2: {
      const int base = reg == kCcmr1 ? 0 : 2;
      const std::uint32_t nv = v;
      for (int i = base; i < base + 2 && i < static_cast<int>(shape_.channels); ++i) {
        // Freeze the reference where it stands; forced modes set it.
        if (reference(s, c, i)) s.ocref |= 1u << i;
        else s.ocref &= ~(1u << i);
        const std::uint32_t bits = (nv >> (8 * (i - base))) & 0xFFu;
        if (bits & 3u) unmodelled(now, "input capture (CCxS != 0)");
        const unsigned m = (bits >> 4) & 7u;
        if (m == kModeForceLow) s.ocref &= ~(1u << i);
        if (m == kModeForceHigh) s.ocref |= 1u << i;
      }
      if (reg == kCcmr1) c.ccmr1 = nv;
      else c.ccmr2 = nv;
      break;
    }
    case kCcer:
      c.ccer = v;
      if (shape_.advanced && (c.ccer & (kCcxNe | kCcxNe << 4 | kCcxNe << 8)))
        unmodelled(now, "complementary outputs (CCxNE)");
      break;
    case kCnt:
      s.cnt = v;
      break;
    case kPsc:
      c.psc = v;
      break;
    case kArr:
      c.arr = v;
      if (!(c.cr1 & kArpe)) s.arr = c.arr;
      break;
    case kRcr:
      c.rcr = v;
      break;
    case kBdtr:
      c.bdtr = v;
      if (c.bdtr & (kBke | kAoe)) unmodelled(now, "break input and automatic output enable");
      break;
    case kDcr:
      c.dcr = v;
      break;
    case kOr:
      c.or_ = v;
      break;
    default:
      if (reg >= kCcr1 && reg < kCcr1 + 16) {
        // The written value is kept either way; without preload it is in effect at once.
        const int ch = static_cast<int>((reg - kCcr1) / 4);
        Write w;
        w.first = now;
        w.value = v;
        w.mask = counter_mask();
        record(ch, w);
        if (!c.preload(ch)) s.ccr[static_cast<std::size_t>(ch)] = v;
      }
      break;
  }
}

void Timer::software_update(Time now) {
  Config& c = *cfg_;
  State& s = *state_;
  s.pc = 0;
  s.cnt = s.wrap_value(c);
  if (c.udis()) return;  // counter and prescaler restart, but no update event
  load_shadows(s, c, now, true);
  if (c.cr1 & kOpm) s.cen = false;
  if (c.cr1 & kUrs) return;  // an update event that raises no flag and no request
  s.sr |= kUif;
  if (shape_.has_dma) {
    if (c.dier & kUde) requests_[0]->forced(now);
    if (c.cr2 & kCcds)
      for (unsigned ch = 0; ch < shape_.channels; ++ch)
        if (c.dier & (kCc1de << ch)) requests_[ch + 1]->forced(now);
  }
}

void Timer::force_compare(int ch, Time now) {
  state_->sr |= 2u << ch;
  if (shape_.has_dma && (cfg_->dier & (kCc1de << ch)) && !(cfg_->cr2 & kCcds))
    requests_[static_cast<std::size_t>(ch) + 1]->forced(now);
}

}  // namespace sim
