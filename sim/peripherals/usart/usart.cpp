#include "usart.h"

#include <algorithm>

namespace sim {
namespace {

// CR1
constexpr std::uint32_t UE = bit(0), RE = bit(2), TE = bit(3), IDLEIE = bit(4), RXNEIE = bit(5);
constexpr std::uint32_t TCIE = bit(6), TXEIE = bit(7), PEIE = bit(8);
constexpr std::uint32_t CR1_TAGGED = bit(1) | field(9, 7) | field(16, 12) | bit(28);
// CR2: LIN, synchronous clock, stop bits, swapping, inversion, bit order, auto-baud, timeout, address.
constexpr std::uint32_t CR2_TAGGED = bit(4) | bit(5) | bit(6) | field(8, 16) | field(24, 8);
// CR3
constexpr std::uint32_t EIE = bit(0), OVRDIS = bit(12);
constexpr std::uint32_t CR3_TAGGED = field(1, 11) | field(13, 10);
// RQR
constexpr std::uint32_t ABRRQ = bit(0), SBKRQ = bit(1), MMRQ = bit(2), RXFRQ = bit(3), TXFRQ = bit(4);
// ISR (and the matching ICR clear bits where they exist)
constexpr std::uint32_t PE = bit(0), FE = bit(1), NF = bit(2), ORE = bit(3), IDLE = bit(4), RXNE = bit(5);
constexpr std::uint32_t TC = bit(6), TXE = bit(7), BUSY = bit(16), TEACK = bit(21), REACK = bit(22);
constexpr std::uint32_t ICR_CLEARS = PE | FE | NF | ORE | IDLE | TC | bit(8) | bit(9) | bit(11) | bit(12) |
                                     bit(17) | bit(20);

enum : int { CR1, CR2, CR3, BRR, GTPR, RTOR, RQR, ISR, ICR, RDR, TDR };

// ISR is kept by the model (r); NF rises only for frames the host marks as noisy.
constexpr RegisterDef kRegisters[] = {
    {.name = "CR1", .offset = 0x00, .reset = 0, .rw = UE | RE | TE | IDLEIE | RXNEIE | TCIE | TXEIE | PEIE,
     .tagged = CR1_TAGGED},
    {.name = "CR2", .offset = 0x04, .reset = 0, .tagged = CR2_TAGGED},
    {.name = "CR3", .offset = 0x08, .reset = 0, .rw = EIE | OVRDIS, .tagged = CR3_TAGGED},
    {.name = "BRR", .offset = 0x0c, .reset = 0, .rw = field(0, 16)},
    {.name = "GTPR", .offset = 0x10, .reset = 0, .tagged = field(0, 16)},
    {.name = "RTOR", .offset = 0x14, .reset = 0, .tagged = 0xffff'ffff},
    {.name = "RQR", .offset = 0x18, .reset = 0, .w1 = field(0, 5)},
    {.name = "ISR", .offset = 0x1c, .reset = TXE | TC, .r = 0x007f'ffff},
    {.name = "ICR", .offset = 0x20, .reset = 0, .w1 = ICR_CLEARS},
    {.name = "RDR", .offset = 0x24, .reset = 0, .r = field(0, 9)},
    {.name = "TDR", .offset = 0x28, .reset = 0, .rw = field(0, 9)},
};

static_assert(kRegisters[TDR].tagged == 0 && kRegisters[TDR].w1 == 0 && kRegisters[TDR].rs == 0 &&
                  kRegisters[TDR].rc_w0 == 0 && kRegisters[TDR].rc_w1 == 0,
              "a whole-word TDR write is its read-write mask");

constexpr std::uint16_t kIdleBits = 0x3ff;

}  // namespace

// With 16x oversampling the stop bit is taken by a majority vote around its middle: the
// received byte appears in RDR 9.5 bit times after the start edge (rounded down to a tick).
Time Usart::RxFrame::sample() const { return start + bit * 19 / 2; }

Usart::Usart(const ModelContext& context)
    : clock_(context.clock), clocks_(context.clocks), irq_(context.irqs),
      regs_("USART2", kRegisters, context.clock, context.diagnostics),
      tx_end_(context.scheduler, "usart2.tx_end", 0, [this](Time t) { on_tx_end(t); }),
      rx_event_(context.scheduler, "usart2.rx", 1, [this](Time t) { on_rx_event(t); }),
      tx_pin_(*this) {
  reset();
}

void Usart::reset() {
  abort_tx(clock_.now);
  regs_.reset();
  update_acks();
  tdr_full_ = false;
  tdr_ = 0;
  rdr_ = 0;
  idle_at_ = kNever;
  arm_rx();
  update_irq();
}

bool Usart::enabled() const { return clocks_.gate_on(Gate::Usart2) && (regs_.value(CR1) & UE); }

Time Usart::bit_time() const {
  const std::uint32_t brr = regs_.value(BRR);
  return brr >= 16 ? brr * clock_.cycle : kDefaultBitTime;
}

void Usart::update_acks() {
  const std::uint32_t cr1 = regs_.value(CR1);
  acks_ = 0;
  if ((cr1 & UE) && (cr1 & TE) && !teack_stuck_) acks_ |= TEACK;
  if ((cr1 & UE) && (cr1 & RE) && !reack_stuck_) acks_ |= REACK;
}

std::uint32_t Usart::isr() const { return (regs_.value(ISR) & ~(TEACK | REACK)) | acks_; }

Access Usart::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
  // A console poll reads ISR over and over: a whole-word ISR read goes straight to it.
  if (offset == kRegisters[ISR].offset && size == 4 && clocks_.gate_on(Gate::Usart2)) {
    value = isr();
    return Access::Ok;
  }
  return read_register(offset, size, value);
}

Access Usart::read_register(std::uint32_t offset, unsigned size, std::uint32_t& value) {
  value = 0;
  if (regs_.clock_off(clocks_, Gate::Usart2, offset, false)) return Access::Ok;
  const Lanes lanes = Lanes::of(offset, size);
  const int i = regs_.find(lanes.register_offset, false);
  if (i < 0) return Access::Ok;
  switch (i) {
    case ISR:
      value = lanes.extract(isr());
      break;
    case RDR:
      value = lanes.extract(rdr_);
      // Taking the byte clears RXNE: a read with an effect, which a polling loop must see.
      if (regs_.value(ISR) & RXNE) clock_.read_side_effect = true;
      regs_.value(ISR) &= ~RXNE;
      update_irq();
      break;
    case TDR:
      value = lanes.extract(tdr_);
      break;
    default:
      value = lanes.extract(regs_.read(i));
      break;
  }
  return Access::Ok;
}

// The status register, which polling loops read: a read of it never has an effect.
bool Usart::peek(std::uint32_t offset, unsigned size, std::uint32_t& value) const {
  if (offset == kRegisters[ISR].offset && size == 4 && clocks_.gate_on(Gate::Usart2)) {
    value = isr();
    return true;
  }
  return peek_part(offset, size, value);
}

bool Usart::peek_part(std::uint32_t offset, unsigned size, std::uint32_t& value) const {
  const Lanes lanes = Lanes::of(offset, size);
  if (lanes.register_offset != kRegisters[ISR].offset || !clocks_.gate_on(Gate::Usart2)) return false;
  value = lanes.extract(isr());
  return true;
}

Access Usart::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  // A console sends byte after byte: a whole-word TDR write goes straight to it (TDR has
  // only plain read-write bits, so the bank's write is a mask).
  if (offset == kRegisters[TDR].offset && size == 4 && clocks_.gate_on(Gate::Usart2)) {
    regs_.value(TDR) = value & kRegisters[TDR].rw;
    load_tdr(clock_.now);
    update_irq();
    return Access::Ok;
  }
  if (regs_.clock_off(clocks_, Gate::Usart2, offset, true)) return Access::Ok;
  const Lanes lanes = Lanes::of(offset, size);
  const int i = regs_.find(lanes.register_offset, true);
  if (i < 0) return Access::Ok;
  const Time now = clock_.now;
  const std::uint32_t cr1_before = regs_.value(CR1);
  if ((i == BRR || i == CR3) && (cr1_before & UE)) {
    const std::uint32_t keep = i == BRR ? field(0, 16) : OVRDIS;
    const std::uint32_t placed = lanes.place(value);
    if (((placed ^ regs_.value(i)) & keep & lanes.mask) != 0) {
      regs_.guest_error(std::string(regs_.def(i).name) +
                        (i == BRR ? " written while UE=1: ignored" : ".OVRDIS changed while UE=1: ignored"));
      if (i == BRR) return Access::Ok;
      value = ((placed & ~keep) | (regs_.value(i) & keep)) >> lanes.shift;
    }
  }
  const std::uint32_t actions = regs_.write(i, lanes.place(value), lanes.mask);

  switch (i) {
    case CR1: {
      update_acks();
      const std::uint32_t cr1 = regs_.value(CR1);
      if ((cr1_before & UE) && !(cr1 & UE)) {
        // Disabling stops everything at once and returns the flags to their reset state.
        abort_tx(now);
        tdr_full_ = false;
        regs_.value(ISR) = TXE | TC;
        idle_at_ = kNever;
        arm_rx();
        break;
      }
      const bool tx_before = (cr1_before & UE) && (cr1_before & TE);
      const bool tx_now = (cr1 & UE) && (cr1 & TE);
      // The transmitter announces itself with an idle frame before the first byte.
      if (!tx_before && tx_now && !tx_busy_) start_frame(now, kIdleBits, true);
      break;
    }
    case RQR:
      if (actions & RXFRQ) regs_.value(ISR) &= ~RXNE;
      if (actions & TXFRQ) {
        tdr_full_ = false;
        regs_.value(ISR) |= TXE;
      }
      if (actions & (ABRRQ | SBKRQ | MMRQ))
        regs_.unmodelled("RQR auto-baud, send-break and mute requests are not modelled");
      break;
    case ICR:
      regs_.value(ISR) &= ~(actions & (PE | FE | NF | ORE | IDLE | TC));
      break;
    case TDR:
      load_tdr(now);
      break;
    default:
      break;
  }
  update_irq();
  return Access::Ok;
}

void Usart::load_tdr(Time now) {
  tdr_ = static_cast<std::uint16_t>(regs_.value(TDR) & 0x1ff);
  tdr_full_ = true;
  regs_.value(ISR) &= ~(TXE | TC);
  if (enabled() && (regs_.value(CR1) & TE) && !tx_busy_) start_frame(now, tdr_, false);
}

void Usart::start_frame(Time now, std::uint16_t data, bool idle) {
  if (regs_.value(BRR) < 16)
    regs_.guest_error("transmitting with BRR " + std::to_string(regs_.value(BRR)) +
                      " below 16: timed at the default 112412 baud");
  TxFrame frame{now, bit_time(), idle ? kIdleBits : static_cast<std::uint16_t>((data & 0xff) << 1 | 1u << 9),
                idle, kNever};
  if (!idle) {
    tdr_full_ = false;
    regs_.value(ISR) |= TXE;
  }
  tx_frames_.push_back(frame);
  prune_history();
  tx_busy_ = true;
  tx_end_.arm(frame.end());
}

void Usart::on_tx_end(Time now) {
  tx_busy_ = false;
  const TxFrame& done = tx_frames_.back();
  if (!done.idle) {
    const auto byte = static_cast<std::uint8_t>(done.bits >> 1);
    for (auto& listener : transmit_listeners_) listener(now, byte);
  }
  if (tdr_full_ && enabled() && (regs_.value(CR1) & TE))
    start_frame(now, tdr_, false);
  else if (!tdr_full_)
    regs_.value(ISR) |= TC;
  update_irq();
}

void Usart::abort_tx(Time now) {
  if (tx_busy_ && !tx_frames_.empty()) tx_frames_.back().cut = now;
  tx_busy_ = false;
  tx_end_.disarm();
}

void Usart::prune_history() {
  while (tx_frames_.size() > 1 &&
         (tx_frames_.size() > kTxHistory || std::min(tx_frames_.front().end(), tx_frames_.front().cut) <= history_from_))
    tx_frames_.pop_front();
}

// ---- the TX line ----

void Usart::TxPin::history_needed_from(Time t) {
  usart_.history_from_ = t;
  usart_.prune_history();
}

bool Usart::TxPin::level_at(Time t) {
  const auto& frames = usart_.tx_frames_;
  auto it = std::upper_bound(frames.begin(), frames.end(), t,
                             [](Time time, const TxFrame& f) { return time < f.start; });
  if (it == frames.begin()) return true;
  const TxFrame& f = *std::prev(it);
  if (t >= f.end() || t >= f.cut) return true;
  return (f.bits >> ((t - f.start) / f.bit)) & 1u;
}

void Usart::TxPin::edges_between(Time from, Time to, const std::function<void(Time, bool)>& edge) {
  for (const TxFrame& f : usart_.tx_frames_) {
    if (f.idle || f.end() <= from) continue;
    if (f.start > to) break;
    bool level = true;
    for (unsigned i = 0; i < kFrameBits; ++i) {
      const Time t = f.start + i * f.bit;
      if (t >= f.cut) break;
      const bool next = (f.bits >> i) & 1u;
      if (next != level && t > from && t <= to) edge(t, next);
      level = next;
    }
    // A frame cut short by disabling the USART returns the line to idle at once.
    if (!level && f.cut > from && f.cut <= to) edge(f.cut, true);
  }
}

// ---- RX, host side ----

void Usart::host_send(std::uint8_t byte, Time start) { queue_rx({start, 0, byte, false, false}); }
void Usart::host_send_framing_error(std::uint8_t byte, Time start) { queue_rx({start, 0, byte, true, false}); }
void Usart::host_send_noisy(std::uint8_t byte, Time start) { queue_rx({start, 0, byte, false, true}); }
void Usart::host_send_break(Time start) { queue_rx({start, 0, 0, true, false}); }
Time Usart::host_line_free_at() const { return rx_line_free_; }

void Usart::queue_rx(RxFrame frame) {
  frame.start = std::max(frame.start, rx_line_free_);
  frame.bit = bit_time();
  rx_line_free_ = frame.end();
  rx_queue_.push_back(frame);
  arm_rx();
}

void Usart::arm_rx() {
  Time next = idle_at_;
  if (!rx_queue_.empty()) {
    const RxFrame& f = rx_queue_.front();
    next = std::min(next, rx_started_ ? f.sample() : f.start);
  }
  if (next == kNever)
    rx_event_.disarm();
  else if (rx_event_.when() != next)
    rx_event_.arm(next);
}

// While RXNE is set a completed frame is lost and ORE rises (unless OVRDIS); RDR keeps the
// older byte. While ORE stays set the receiver delivers nothing more: later frames set
// neither RXNE nor FE/NF, so a receive loop that never writes ORECF goes deaf. With
// OVRDIS a frame simply overwrites RDR. The flags of a lost frame are not recorded.
void Usart::on_rx_event(Time now) {
  const bool receiving = enabled() && (regs_.value(CR1) & RE);
  std::uint32_t& flags = regs_.value(ISR);
  if (!rx_queue_.empty() && !rx_started_ && rx_queue_.front().start <= now) {
    rx_started_ = true;
    idle_at_ = kNever;
    if (receiving) flags |= BUSY;
  }
  if (!rx_queue_.empty() && rx_started_ && rx_queue_.front().sample() <= now) {
    const RxFrame f = rx_queue_.front();
    rx_queue_.pop_front();
    rx_started_ = false;
    flags &= ~BUSY;
    if (receiving) {
      idle_at_ = f.end() + f.bit * kFrameBits;
      const bool overwrite = (regs_.value(CR3) & OVRDIS) != 0;
      if (overwrite || !(flags & (RXNE | ORE))) {
        rdr_ = f.byte;
        flags |= RXNE;
        if (f.framing_error) flags |= FE;
        if (f.noise) flags |= NF;
      } else {
        flags |= ORE;
      }
    }
  }
  if (idle_at_ <= now) {
    idle_at_ = kNever;
    if (receiving) flags |= IDLE;
  }
  update_irq();
  arm_rx();
}

void Usart::update_irq() {
  const std::uint32_t cr1 = regs_.value(CR1), cr3 = regs_.value(CR3), f = regs_.value(ISR);
  const bool level = ((cr1 & RXNEIE) && (f & (RXNE | ORE))) || ((cr1 & TXEIE) && (f & TXE)) ||
                     ((cr1 & TCIE) && (f & TC)) || ((cr1 & IDLEIE) && (f & IDLE)) ||
                     ((cr1 & PEIE) && (f & PE)) || ((cr3 & EIE) && (f & (FE | ORE | NF)));
  irq_.set_irq_level(kIrq, level && enabled());
}

}  // namespace sim
