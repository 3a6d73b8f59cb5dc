#include "peripherals/timer/timer.h"
#include "base/registers.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>

namespace sim {

namespace {

// Register table (offsets); which ones a timer has depends on its shape.
constexpr std::uint32_t kCr1 = 0x00;    // rw
constexpr std::uint32_t kCr2 = 0x04;    // rw            (TIM1/2/3)
constexpr std::uint32_t kSmcr = 0x08;   // rw            (TIM1/2/3)
constexpr std::uint32_t kDier = 0x0C;   // rw
constexpr std::uint32_t kSr = 0x10;     // rc_w0
constexpr std::uint32_t kEgr = 0x14;    // w1
constexpr std::uint32_t kCcmr1 = 0x18;  // rw
constexpr std::uint32_t kCcmr2 = 0x1C;  // rw            (TIM1/2/3)
constexpr std::uint32_t kCcer = 0x20;   // rw
constexpr std::uint32_t kCnt = 0x24;    // rw
constexpr std::uint32_t kPsc = 0x28;    // rw, preloaded
constexpr std::uint32_t kArr = 0x2C;    // rw, preloaded when ARPE
constexpr std::uint32_t kRcr = 0x30;    // rw, preloaded (TIM1)
constexpr std::uint32_t kCcr1 = 0x34;   // rw, preloaded when OCxPE; CCR2..4 follow
constexpr std::uint32_t kBdtr = 0x44;   // rw            (TIM1)
constexpr std::uint32_t kDcr = 0x48;    // rw            (TIM1/2/3)
constexpr std::uint32_t kDmar = 0x4C;   // rw, DMA burst (TIM1/2/3), not modelled
constexpr std::uint32_t kOr = 0x50;     // rw            (TIM14)

// CR1
constexpr std::uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3;
constexpr std::uint32_t kDir = 1u << 4, kCms = 3u << 5, kArpe = 1u << 7;
// CR2
constexpr std::uint32_t kCcpc = 1u << 0, kCcds = 1u << 3;
// DIER
constexpr std::uint32_t kUie = 1u << 0, kComie = 1u << 5, kTie = 1u << 6, kBie = 1u << 7;
constexpr std::uint32_t kUde = 1u << 8, kCc1de = 1u << 9;
constexpr std::uint32_t kAnyDmaEnable = field(8, 5);  // UDE, CC1DE..CC4DE
// SR
constexpr std::uint32_t kUif = 1u << 0, kComif = 1u << 5, kTif = 1u << 6, kBif = 1u << 7;
constexpr std::uint32_t kAnyCcFlag = field(1, 4);  // CC1IF..CC4IF
// EGR
constexpr std::uint32_t kUg = 1u << 0, kComg = 1u << 5, kTg = 1u << 6, kBg = 1u << 7;
// CCER, per channel at 4n
constexpr std::uint32_t kCcxE = 1u << 0, kCcxP = 1u << 1, kCcxNe = 1u << 2;
// BDTR
constexpr std::uint32_t kBke = 1u << 12, kAoe = 1u << 14, kMoe = 1u << 15;

constexpr unsigned kModeFrozen = 0, kModeActive = 1, kModeInactive = 2, kModeToggle = 3;
constexpr unsigned kModeForceLow = 4, kModeForceHigh = 5, kModePwm1 = 6, kModePwm2 = 7;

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

struct Timer::Config {
  std::uint32_t cr1 = 0, cr2 = 0, smcr = 0, dier = 0, ccmr1 = 0, ccmr2 = 0, ccer = 0;
  std::uint32_t psc = 0, arr = 0, rcr = 0, bdtr = 0, dcr = 0, or_ = 0;

  bool operator==(const Config&) const = default;
  std::uint32_t ccmr(int ch) const { return ((ch < 2 ? ccmr1 : ccmr2) >> (8 * (ch & 1))) & 0xFFu; }
  unsigned mode(int ch) const { return (ccmr(ch) >> 4) & 7u; }
  bool preload(int ch) const { return ccmr(ch) & (1u << 3); }
  bool udis() const { return cr1 & kUdis; }
  bool down() const { return (cr1 & kDir) && !(cr1 & kCms); }
};

// The counter and what changes with it, valid at clock edge `t`.
struct Timer::State {
  Time t = 0;
  Time cyc = kCycle8MHz;
  std::uint32_t cnt = 0, pc = 0, rep = 0;
  std::uint32_t psc = 0, arr = 0, rcr = 0;  // shadows in effect
  std::array<std::uint32_t, 4> ccr{};       // compare values in effect
  std::uint32_t sr = 0;
  std::uint8_t ocref = 0;
  bool cen = false;

  bool counting() const { return cen && arr != 0; }
  // Everything the future counting depends on (not the flags or the output reference).
  bool same_counting(const State& o) const {
    return t == o.t && cyc == o.cyc && cnt == o.cnt && pc == o.pc && rep == o.rep &&
           psc == o.psc && arr == o.arr && rcr == o.rcr && ccr == o.ccr && cen == o.cen;
  }
  // The value the counter takes at the overflow (up) or underflow (down).
  std::uint32_t wrap_value(const Config& c) const { return c.down() ? arr : 0; }
  std::uint64_t step() const { return std::uint64_t{psc} + 1; }
  Time period() const { return (std::uint64_t{arr} + 1) * step() * cyc; }
};

// A value written into a compare preload register: one write, or a DMA run of them.
struct Timer::Write {
  Time first = 0;
  Time period = 0;
  std::uint64_t count = 1;
  std::uint32_t value = 0;
  std::shared_ptr<const std::vector<std::uint32_t>> values;
  std::uint64_t index0 = 0;
  std::uint32_t mask = ~0u;

  Time last() const { return first + (count - 1) * period; }
  std::uint32_t at(std::uint64_t j) const {
    return (values ? (*values)[(index0 + j) % values->size()] : value) & mask;
  }
};

struct Timer::Epoch {
  Time time;
  State state;
  Config cfg;
};

class Timer::Request final : public DmaRequestSource {
 public:
  Request(Timer& timer, TimerRequest which) : timer_(timer), which_(which) {}
  void requests(Time after, Time until, std::vector<RequestPiece>& out) override {
    timer_.pieces(which_, after, until, out);
  }
  using DmaRequestSource::changed;
  using DmaRequestSource::changing;
  using DmaRequestSource::forced;

 private:
  Timer& timer_;
  TimerRequest which_;
};

namespace {

// Collects event times into periodic pieces.
class PieceBuilder {
 public:
  PieceBuilder(std::vector<RequestPiece>& out, Time after) : out_(out), after_(after) {}
  void add(Time e) {
    if (e <= after_) return;
    if (n_ == 0) {
      first_ = e;
      n_ = 1;
    } else if (n_ == 1) {
      period_ = e - first_;
      n_ = 2;
    } else if (e == first_ + n_ * period_) {
      ++n_;
    } else {
      flush();
      first_ = e;
      n_ = 1;
    }
  }
  void periodic(Time first, Time period) {
    while (first <= after_) first += period;
    if (n_ >= 1 && ((n_ == 1 && first > first_) || (n_ >= 2 && period == period_ &&
                                                     first == first_ + n_ * period_))) {
      if (n_ == 1) period_ = first - first_;
      if (period_ == period) {
        out_.push_back({first_, period, kNever});
        n_ = 0;
        return;
      }
    }
    flush();
    out_.push_back({first, period, kNever});
  }
  void flush() {
    if (n_ == 0) return;
    const Time p = n_ >= 2 ? period_ : 0;
    out_.push_back({first_, p, first_ + (n_ - 1) * p + 1});
    n_ = 0;
  }
  Time last_added() const { return n_ == 0 ? kNever : first_ + (n_ - 1) * (n_ >= 2 ? period_ : 0); }

 private:
  std::vector<RequestPiece>& out_;
  Time after_;
  Time first_ = 0, period_ = 0;
  std::uint64_t n_ = 0;
};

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
    notify_changing(now);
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

bool Timer::gate_on() const { return clocks_.gate_on(shape_.gate); }

void Timer::reset() {
  sync_writers(clock_.now);
  notify_changing(clock_.now);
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
  notify_changed(clock_.now);
  irq_event_.disarm();
  update_irq();
}

// ---------------------------------------------------------------------------------------
// The counter engine.

struct Timer::Pass {
  Time over = kNever;                 // the overflow that ends the pass
  std::array<Time, 4> match{};        // compare matches before it (kNever: none)
};

Timer::Pass Timer::pass_of(const State& s, const Config& c) const {
  Pass p;
  const std::uint64_t step = s.step();
  const std::uint64_t first_inc = step - s.pc;
  if (c.down()) {
    // cnt, cnt - 1, ..., 0, then the underflow back to ARR.
    p.over = s.t + (first_inc + std::uint64_t{s.cnt} * step) * s.cyc;
    for (unsigned ch = 0; ch < 4; ++ch) {
      const std::uint32_t v = s.ccr[ch];
      p.match[ch] = (ch < shape_.channels && v < s.cnt)
                        ? s.t + (first_inc + (std::uint64_t{s.cnt} - v - 1) * step) * s.cyc
                        : kNever;
    }
    return p;
  }
  const std::uint64_t wrap =
      s.cnt <= s.arr ? std::uint64_t{s.arr} + 1 : std::uint64_t{counter_mask()} + 1;
  p.over = s.t + (first_inc + (wrap - 1 - s.cnt) * step) * s.cyc;
  for (unsigned ch = 0; ch < 4; ++ch) {
    const std::uint32_t v = s.ccr[ch];
    p.match[ch] = (ch < shape_.channels && v > s.cnt && v < wrap)
                      ? s.t + (first_inc + (std::uint64_t{v} - 1 - s.cnt) * step) * s.cyc
                      : kNever;
  }
  return p;
}

void Timer::match(State& s, const Config& c, int ch) const {
  s.sr |= 2u << ch;
  switch (c.mode(ch)) {
    case kModeActive: s.ocref |= 1u << ch; break;
    case kModeInactive: s.ocref &= ~(1u << ch); break;
    case kModeToggle: s.ocref ^= 1u << ch; break;
    default: break;
  }
}

bool Timer::overflow(State& s, const Config& c, Time t) const {
  s.t = t;
  s.pc = 0;
  s.cnt = s.wrap_value(c);
  bool uev = false;
  if (s.rep == 0) {
    uev = true;
  } else {
    --s.rep;
  }
  if (!uev || c.udis()) {
    if (uev) s.rep = s.rcr;
    return false;
  }
  s.psc = c.psc;
  s.arr = c.arr;
  s.rcr = c.rcr;
  s.rep = s.rcr;
  s.cnt = s.wrap_value(c);
  for (unsigned ch = 0; ch < shape_.channels; ++ch)
    if (c.preload(static_cast<int>(ch))) s.ccr[ch] = preload_value(static_cast<int>(ch), t, false);
  s.sr |= kUif;
  if (c.cr1 & kOpm) s.cen = false;
  return true;
}

bool Timer::stable(const State& s, const Config& c, int ch) const {
  if (!c.preload(ch) || c.udis()) return true;
  const auto& h = history_[static_cast<std::size_t>(ch)];
  if (!h.empty() && h.back().last() >= s.t) return false;
  return s.ccr[static_cast<std::size_t>(ch)] == preload_value(ch, s.t, true);
}

bool Timer::can_jump(const State& s, const Config& c, Purpose purpose, int ch) const {
  if (!c.udis() && (s.psc != c.psc || s.arr != c.arr || s.rcr != c.rcr || (c.cr1 & kOpm)))
    return false;
  switch (purpose) {
    case Purpose::Sync:
      for (unsigned n = 0; n < shape_.channels; ++n) {
        const int i = static_cast<int>(n);
        const unsigned m = c.mode(i);
        const bool dont_care = (s.sr & (2u << n)) &&
                               (m == kModeFrozen || m >= kModeForceLow);
        if (!stable(s, c, i) && !dont_care) return false;
      }
      return true;
    case Purpose::Seek:
      return ch < 0 || stable(s, c, ch);
    case Purpose::Pins: {
      if (!output_enabled(c)) return true;
      const unsigned m = c.mode(0);
      if (m == kModeFrozen || m == kModeForceLow || m == kModeForceHigh) return true;
      if (m == kModePwm1 || m == kModePwm2)
        return stable(s, c, 0) && ((!c.down() && s.ccr[0] == 0) || s.ccr[0] > s.arr);
      return false;
    }
  }
  return false;
}

void Timer::jump(State& s, const Config& c, std::uint64_t k) const {
  const Time period = s.period();
  // Overflows 1..k; the first update comes with overflow rep + 1, then every rcr + 1.
  std::uint64_t updates = 0;
  Time last_update = kNever;
  if (k <= s.rep) {
    s.rep -= static_cast<std::uint32_t>(k);
  } else {
    const std::uint64_t after_first = k - s.rep - 1;
    const std::uint64_t every = std::uint64_t{s.rcr} + 1;
    updates = 1 + after_first / every;
    last_update = s.t + (s.rep + 1 + (updates - 1) * every) * period;
    s.rep = static_cast<std::uint32_t>(s.rcr - after_first % every);
  }
  if (updates > 0 && !c.udis()) {
    s.sr |= kUif;
    for (unsigned ch = 0; ch < shape_.channels; ++ch)
      if (c.preload(static_cast<int>(ch)))
        s.ccr[ch] = preload_value(static_cast<int>(ch), last_update, false);
  }
  for (unsigned ch = 0; ch < shape_.channels; ++ch) {
    if (s.ccr[ch] > s.arr) continue;
    s.sr |= 2u << ch;
    const unsigned m = c.mode(static_cast<int>(ch));
    if (m == kModeActive) s.ocref |= 1u << ch;
    if (m == kModeInactive) s.ocref &= ~(1u << ch);
    if (m == kModeToggle && (k & 1)) s.ocref ^= 1u << ch;
  }
  s.t += k * period;
}

bool Timer::carrier_periods(State& s, const Config& c, Time to, EdgeSink& edge) const {
  // The carrier's usual shape: PWM mode 1 counting up, CCR1 preloaded and every overflow
  // an update. Each period is then its rise at the overflow (unless CCR1 = 0) and its
  // fall at the match (unless CCR1 > ARR), with the value latched at that overflow: no
  // pass of the general walk is needed.
  if (!s.counting() || c.down() || s.cnt != 0 || s.pc != 0 || !output_enabled(c) ||
      c.mode(0) != kModePwm1 || !c.preload(0) || c.udis() || (c.cr1 & kOpm) || s.rep != 0 ||
      s.rcr != 0 || c.rcr != 0 || s.psc != c.psc || s.arr != c.arr)
    return false;
  const Time period = s.period();
  if (s.t + period > to) return false;
  const Time unit = s.step() * s.cyc;
  const bool inverted = c.ccer & kCcxP;
  auto emit = [&](Time t, bool reference) {
    const bool l = reference != inverted;
    if (l == edge.level) return;
    edge.level = l;
    if (edge.fn) (*edge.fn)(t, l);
  };
  while (s.t + period <= to) {
    const std::uint32_t v = s.ccr[0];
    if (v > 0 && v <= s.arr) emit(s.t + v * unit, false);
    s.t += period;
    s.ccr[0] = preload_value(0, s.t, false);
    emit(s.t, s.ccr[0] > 0);
  }
  // The other channels' latches as the overflows left them; their matches do not move
  // channel 1's output.
  for (unsigned n = 1; n < shape_.channels; ++n)
    if (c.preload(static_cast<int>(n))) s.ccr[n] = preload_value(static_cast<int>(n), s.t, false);
  s.sr |= kUif;
  return true;
}

void Timer::advance(State& s, const Config& c, Time to, EdgeSink* edge, Purpose purpose,
                    int ch) const {
  auto emit = [&](Time t) {
    if (!edge) return;
    const bool l = output_level(s, c);
    if (l == edge->level) return;
    edge->level = l;
    if (edge->fn) (*edge->fn)(t, l);
  };
  while (to > s.t) {
    if (!s.counting()) {
      s.t += ((to - s.t) / s.cyc) * s.cyc;
      return;
    }
    if (s.cnt == s.wrap_value(c) && s.pc == 0 && can_jump(s, c, purpose, ch)) {
      const std::uint64_t k = (to - s.t) / s.period();
      if (k > 0) {
        jump(s, c, k);
        emit(s.t);
        continue;
      }
    }
    if (purpose == Purpose::Pins && edge && carrier_periods(s, c, to, *edge)) continue;
    const Pass p = pass_of(s, c);
    std::array<std::pair<Time, int>, 4> order{};
    int n = 0;
    for (int i = 0; i < 4; ++i)
      if (p.match[static_cast<std::size_t>(i)] < p.over && p.match[static_cast<std::size_t>(i)] <= to)
        order[static_cast<std::size_t>(n++)] = {p.match[static_cast<std::size_t>(i)], i};
    for (int i = 1; i < n; ++i)  // at most four: insertion sort
      for (int j = i; j > 0 && order[static_cast<std::size_t>(j)] < order[static_cast<std::size_t>(j - 1)]; --j)
        std::swap(order[static_cast<std::size_t>(j)], order[static_cast<std::size_t>(j - 1)]);
    for (int i = 0; i < n; ++i) {
      const auto [t, which] = order[static_cast<std::size_t>(i)];
      s.cnt = s.ccr[static_cast<std::size_t>(which)];
      s.pc = 0;
      s.t = t;
      match(s, c, which);
      emit(t);
    }
    if (p.over > to) {
      const std::uint64_t ticks = (to - s.t) / s.cyc;
      const std::uint64_t first_inc = s.step() - s.pc;
      if (ticks < first_inc) {
        s.pc += static_cast<std::uint32_t>(ticks);
      } else {
        const auto counts = static_cast<std::uint32_t>(1 + (ticks - first_inc) / s.step());
        s.cnt = c.down() ? s.cnt - counts : s.cnt + counts;
        s.pc = static_cast<std::uint32_t>((ticks - first_inc) % s.step());
      }
      s.t += ticks * s.cyc;
      return;
    }
    overflow(s, c, p.over);
    for (unsigned i = 0; i < shape_.channels; ++i)
      if (s.ccr[i] == s.wrap_value(c)) match(s, c, static_cast<int>(i));
    emit(p.over);
  }
}

bool Timer::output_enabled(const Config& c) const {
  if (!(c.ccer & kCcxE)) return false;
  return !shape_.advanced || (c.bdtr & kMoe);
}

bool Timer::reference(const State& s, const Config& c, int ch) const {
  const std::uint32_t v = s.ccr[static_cast<std::size_t>(ch)];
  switch (c.mode(ch)) {
    case kModeForceLow: return false;
    case kModeForceHigh: return true;
    case kModePwm1: return c.down() ? s.cnt <= v : s.cnt < v;
    case kModePwm2: return c.down() ? s.cnt > v : s.cnt >= v;
    default: return (s.ocref >> ch) & 1u;
  }
}

bool Timer::output_level(const State& s, const Config& c) const {
  if (!output_enabled(c)) return false;
  return reference(s, c, 0) != static_cast<bool>(c.ccer & kCcxP);
}

// Event times of one flag (ch < 0: update events) from state `s` on.
Time Timer::scan_events(State s, const Config& c, int ch, bool at_update, Time after, Time until,
                        std::vector<RequestPiece>& out) const {
  PieceBuilder b(out, after);
  if (s.t < after) advance(s, c, after, nullptr, Purpose::Seek, ch);
  for (int guard = 0; guard < 4096; ++guard) {
    if (!s.counting() || s.t > until) {
      b.flush();
      return kNever;
    }
    if (s.cnt == s.wrap_value(c) && s.pc == 0 && can_jump(s, c, Purpose::Seek, ch)) {
      const Time period = s.period();
      if (at_update) {
        if (!c.udis()) b.periodic(s.t + (std::uint64_t{s.rep} + 1) * period,
                                  (std::uint64_t{s.rcr} + 1) * period);
      } else {
        const std::uint32_t v = s.ccr[static_cast<std::size_t>(ch)];
        if (v <= s.arr)
          b.periodic(v == s.wrap_value(c)
                         ? s.t + period
                         : s.t + (c.down() ? s.arr - v : v) * s.step() * s.cyc,
                     period);
      }
      b.flush();
      return kNever;
    }
    const Pass p = pass_of(s, c);
    if (!at_update && p.match[static_cast<std::size_t>(ch)] < p.over)
      b.add(p.match[static_cast<std::size_t>(ch)]);
    const bool update = overflow(s, c, p.over);
    if (at_update ? update : s.ccr[static_cast<std::size_t>(ch)] == s.wrap_value(c))
      b.add(p.over);
  }
  b.flush();
  return s.t;  // gave up here: look again from this time
}

void Timer::pieces(TimerRequest which, Time after, Time until, std::vector<RequestPiece>& out) {
  apply_cycle_change();
  if (!shape_.has_dma) return;
  const Config& c = *anchor_cfg_;
  const int ch = which == TimerRequest::Update ? -1 : static_cast<int>(which) - 1;
  if (ch >= static_cast<int>(shape_.channels)) return;
  const std::uint32_t bit = ch < 0 ? kUde : (kCc1de << ch);
  if (!(c.dier & bit)) return;
  const bool at_update = ch < 0 || (c.cr2 & kCcds);
  const Time gave_up = scan_events(*anchor_, c, ch, at_update, after, until, out);
  if (gave_up != kNever && gave_up <= until) {
    // Irregular requests (a compare value fed by DMA into its own timer): one by one.
    State s = *anchor_;
    advance(s, c, gave_up, nullptr, Purpose::Seek, ch);
    for (int guard = 0; until != kNever && s.t <= until && s.counting() && guard < (1 << 22);
         ++guard) {
      const Pass p = pass_of(s, c);
      if (!at_update && p.match[static_cast<std::size_t>(ch)] < p.over)
        out.push_back({p.match[static_cast<std::size_t>(ch)], 0,
                       p.match[static_cast<std::size_t>(ch)] + 1});
      const bool update = overflow(s, c, p.over);
      if (at_update ? update : s.ccr[static_cast<std::size_t>(ch)] == s.wrap_value(c))
        out.push_back({p.over, 0, p.over + 1});
    }
  }
}

// ---------------------------------------------------------------------------------------
// Compare preload history.

std::uint32_t Timer::preload_value(int ch, Time t, bool inclusive) const {
  const auto& h = history_[static_cast<std::size_t>(ch)];
  auto before = [inclusive, t](const Write& w) { return inclusive ? w.first <= t : w.first < t; };
  const Write* found = nullptr;
  if (!h.empty() && before(h.back())) {
    found = &h.back();  // the usual case: asking about the present
  } else {
    // Last entry starting before t (or at t).
    auto it = std::upper_bound(h.begin(), h.end(), t, [inclusive](Time v, const Write& w) {
      return inclusive ? v < w.first : v <= w.first;
    });
    if (it == h.begin()) return history_base_[static_cast<std::size_t>(ch)];
    found = &*std::prev(it);
  }
  const Write& w = *found;
  if (w.period == 0) return w.at(0);
  const Time span = inclusive ? t - w.first : t - 1 - w.first;
  return w.at(std::min<std::uint64_t>(w.count - 1, span / w.period));
}

void Timer::record(int ch, const Write& w) {
  auto& h = history_[static_cast<std::size_t>(ch)];
  if (!h.empty()) {
    Write& last = h.back();
    if (w.values && last.values == w.values && last.period == w.period && last.count > 0 &&
        last.first + last.count * last.period == w.first &&
        (last.index0 + last.count) % w.values->size() == w.index0 % w.values->size()) {
      last.count += w.count;
      return;
    }
  }
  if (h.empty() || h.back().first <= w.first) {
    h.push_back(w);
    return;
  }
  h.insert(std::upper_bound(h.begin(), h.end(), w.first,
                            [](Time t, const Write& e) { return t < e.first; }),
           w);
}

void Timer::prune() {
  Time need = state_->t;
  if (keep_history_) need = std::min(need, pin_state_->t);
  if (cfg_->dier & kAnyDmaEnable) need = std::min(need, anchor_->t);
  for (std::size_t ch = 0; ch < 4; ++ch) {
    auto& h = history_[ch];
    std::size_t drop = 0;
    while (drop + 1 < h.size() && h[drop + 1].first < need) ++drop;
    if (drop == 0) continue;
    const Write& last_dropped = h[drop - 1];
    history_base_[ch] = last_dropped.at(last_dropped.count - 1);
    h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

// ---------------------------------------------------------------------------------------

void Timer::apply_cycle_change() {
  if (state_->cyc == clock_.cycle && !cycle_change_pending_) return;
  const Time at = cycle_change_pending_ ? switch_time_ : state_->t;
  cycle_change_pending_ = false;
  if (state_->cyc == clock_.cycle) return;
  state_->t = std::max(state_->t, at);
  state_->cyc = clock_.cycle;
  rebased(at);
  notify_changed(at);
  schedule();
}

void Timer::sync(Time now) {
  apply_cycle_change();
  sync_writers(now);
  advance(*state_, *cfg_, now, nullptr, Purpose::Sync, -1);
  prune();
}

void Timer::rebased(Time now) {
  *anchor_ = *state_;
  *anchor_cfg_ = *cfg_;
  if (keep_history_) epochs_.push_back({now, *state_, *cfg_});
  const bool on = state_->cen && (cfg_->ccer & kCcxE);
  if (on && on_since_ == kNever) on_since_ = now;
  if (!on && on_since_ != kNever) {
    on_total_ += now - on_since_;
    on_since_ = kNever;
  }
}

double Timer::output_on_seconds(Time now) const {
  Time total = on_total_;
  if (on_since_ != kNever && now > on_since_) total += now - on_since_;
  return to_seconds(total);
}

void Timer::notify_changing(Time now) {
  for (auto& r : requests_) r->changing(now);
}

void Timer::notify_changed(Time now) {
  for (auto& r : requests_) r->changed(now);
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
// Pins.

bool Timer::level_at(Time t) {
  apply_cycle_change();
  if (keep_history_ && t >= pin_time_) {
    sync_writers(std::max(t, clock_.now));
    State s = *pin_state_;
    Config c = *pin_cfg_;
    EdgeSink sink{nullptr, pin_level_};
    for (const Epoch& e : epochs_) {
      if (e.time > t) break;
      advance(s, c, e.time, &sink, Purpose::Pins, 0);
      s = e.state;
      c = e.cfg;
    }
    advance(s, c, t, &sink, Purpose::Pins, 0);
    return output_level(s, c);
  }
  sync(clock_.now);
  return output_level(*state_, *cfg_);
}

void Timer::edges_between(Time from, Time to, const std::function<void(Time, bool)>& edge) {
  apply_cycle_change();
  if (!keep_history_) history_needed_from(from);
  sync_writers(std::max(to, clock_.now));
  auto replay = [&](Time until, const std::function<void(Time, bool)>* fn) {
    EdgeSink sink{fn, pin_level_};
    while (!epochs_.empty() && epochs_.front().time <= until) {
      const Epoch& e = epochs_.front();
      advance(*pin_state_, *pin_cfg_, e.time, &sink, Purpose::Pins, 0);
      *pin_state_ = e.state;
      *pin_cfg_ = e.cfg;
      const bool l = output_level(*pin_state_, *pin_cfg_);
      if (l != sink.level) {
        sink.level = l;
        if (fn) (*fn)(e.time, l);
      }
      epochs_.pop_front();
    }
    advance(*pin_state_, *pin_cfg_, until, &sink, Purpose::Pins, 0);
    pin_level_ = sink.level;
    pin_time_ = std::max(pin_time_, until);
  };
  if (from > pin_time_) replay(from, nullptr);
  if (to > pin_time_) replay(to, &edge);
  prune();
}

void Timer::history_needed_from(Time t) {
  if (t == kNever) {
    keep_history_ = false;
    epochs_.clear();
    return;
  }
  if (keep_history_) return;
  sync(clock_.now);
  keep_history_ = true;
  epochs_.clear();
  *pin_state_ = *state_;
  *pin_cfg_ = *cfg_;
  pin_time_ = clock_.now;
  pin_level_ = output_level(*state_, *cfg_);
}

// ---------------------------------------------------------------------------------------
// DMA into the compare registers.

bool Timer::accepts_runs(std::uint32_t offset, unsigned) const {
  if (offset < kCcr1 || offset > kCcr1 + 4 * (shape_.channels - 1) || (offset & 3u)) return false;
  return gate_on() && cfg_->preload(static_cast<int>((offset - kCcr1) / 4));
}

void Timer::dma_write(Time t, std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (!gate_on()) return;
  if (offset >= kCcr1 && offset < kCcr1 + 16) dma_fed_[(offset - kCcr1) / 4] = true;
  if (accepts_runs(offset, size)) {
    const int ch = static_cast<int>((offset - kCcr1) / 4);
    Write w;
    w.first = t;
    w.value = value;
    w.mask = counter_mask();
    record(ch, w);
    if (state_->t <= t) advance(*state_, *cfg_, t, nullptr, Purpose::Sync, -1);
    prune();
    return;
  }
  if (state_->t < t) advance(*state_, *cfg_, t, nullptr, Purpose::Sync, -1);
  access_write(offset, size, value, t);
}

void Timer::dma_write_run(std::uint32_t offset, unsigned, const DmaWriteRun& run) {
  if (!gate_on() || run.count == 0) return;
  const int ch = static_cast<int>((offset - kCcr1) / 4);
  dma_fed_[static_cast<std::size_t>(ch)] = true;
  Write w;
  w.first = run.first;
  w.period = run.period;
  w.count = run.count;
  w.values = run.values;
  w.index0 = run.index0;
  w.mask = counter_mask();
  record(ch, w);
}

// ---------------------------------------------------------------------------------------
// Register access.

bool Timer::has_register(std::uint32_t reg) const {
  return find_register(registers_, reg) != nullptr;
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
  sync(clock_.now);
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
  sync(clock_.now);
  access_write(offset, size, value, clock_.now);
  return Access::Ok;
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
  if (affects_requests) notify_changing(now);
  write_register(reg, value, now);
  rebased(now);
  // Rewriting a register with the value it holds (as a re-run set-up does) changes nothing
  // ahead; events and compare writes always may.
  const bool changed = reg == kEgr || (reg >= kCcr1 && reg < kCcr1 + 16) ||
                       !(cfg_before == *cfg_) || !state_before.same_counting(*state_);
  if (affects_requests && changed) notify_changed(now);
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
  const RegisterDef* def = find_register(registers_, reg);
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
  s.psc = c.psc;
  s.arr = c.arr;
  s.rcr = c.rcr;
  s.rep = s.rcr;
  s.cnt = s.wrap_value(c);
  for (unsigned ch = 0; ch < shape_.channels; ++ch)
    if (c.preload(static_cast<int>(ch))) s.ccr[ch] = preload_value(static_cast<int>(ch), now, true);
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
