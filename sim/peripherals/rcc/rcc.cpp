/*
 * Models the reset and clock controller as a register bank plus four scheduled events: one ready
 * event for each oscillator and one for the system-clock switch. A register write stores its bits,
 * recomputes the peripheral gates and then acts on what changed. Turning an oscillator on arms its
 * ready event, which sets the ready flag, may raise an interrupt and retries a held clock switch.
 * The switch completes some cycles later, tells the listeners and only then changes the shared
 * clock's cycle length.
 */
#include "rcc.h"

namespace sim {
namespace {

// CR
constexpr std::uint32_t HSION = bit(0), HSIRDY = bit(1), HSITRIM = field(3, 5), HSICAL = field(8, 8);
constexpr std::uint32_t HSEON = bit(16), HSERDY = bit(17), HSEBYP = bit(18), CSSON = bit(19);
constexpr std::uint32_t PLLON = bit(24), PLLRDY = bit(25);
// CFGR
constexpr std::uint32_t SW = field(0, 2), SWS = field(2, 2), HPRE = field(4, 4), PPRE = field(8, 3);
constexpr std::uint32_t CFGR_PLL_MCO = bit(14) | field(15, 2) | bit(17) | field(18, 4) |
                                       field(24, 4) | field(28, 3) | bit(31);
// CIR: flags, enables and clears of LSI, LSE, HSI, HSE, PLL, HSI14, HSI48 in that order.
constexpr std::uint32_t CIR_FLAGS = field(0, 7) | bit(7), CIR_IE = field(8, 7), CIR_CLEAR = field(16, 8);
// Flag n has its enable at bit n + 8 and its clear at bit n + 16; for HSI48 these are bits 6, 14
// and 22.
constexpr unsigned kHsiRdyF = 2, kHsi14RdyF = 5, kHsi48RdyF = 6;
// CSR
constexpr std::uint32_t LSION = bit(0), LSIRDY = bit(1), RMVF = bit(24), CSR_FLAGS = bit(23) | field(25, 7);
constexpr std::uint32_t PORRSTF = bit(27), PINRSTF = bit(26);
// CR2
constexpr std::uint32_t HSI14ON = bit(0), HSI14RDY = bit(1), HSI14DIS = bit(2), HSI14TRIM = field(3, 5);
constexpr std::uint32_t HSI14CAL = field(8, 8), HSI48ON = bit(16), HSI48RDY = bit(17), HSI48CAL = field(24, 8);

// Factory calibration values of this board's chip.
constexpr std::uint32_t kHsiCal = 0x62, kHsi14Cal = 0x6c, kHsi48Cal = 0x5a;

// Peripheral bits of the F042 in the enable and reset registers; those with a model here
// are plain rw, the rest are enables or resets of peripherals the board does not model.
constexpr std::uint32_t kAhbModelled = bit(0) | bit(2) | bit(4) | bit(17);
constexpr std::uint32_t kAhbOthers = bit(6) | bit(18) | bit(19) | bit(22) | bit(24);
constexpr std::uint32_t kApb2Modelled = bit(0) | bit(9) | bit(11);
constexpr std::uint32_t kApb2Others = bit(12) | bit(14) | bit(17) | bit(18) | bit(22);
constexpr std::uint32_t kApb1Modelled = bit(0) | bit(1) | bit(8) | bit(17) | bit(28);
constexpr std::uint32_t kApb1Others = bit(11) | bit(14) | bit(21) | bit(23) | bit(25) | bit(27) | bit(30);

// These are indices into kRegisters, so both lists must keep the same order.
enum : int { CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR, BDCR, CSR, AHBRSTR, CFGR2, CFGR3, CR2 };

// The CR reset value is 0x6200 + 0x80 + 3 = 0x6283: HSI starts on and ready, so no start-up event
// is needed after reset.
constexpr RegisterDef kRegisters[] = {
    {.name = "CR", .offset = 0x00, .reset = kHsiCal << 8 | 16u << 3 | HSIRDY | HSION,
     .rw = HSION | HSITRIM, .r = HSIRDY | HSICAL | HSERDY | PLLRDY,
     .tagged = HSEON | HSEBYP | CSSON | PLLON},
    {.name = "CFGR", .offset = 0x04, .reset = 0, .rw = SW, .r = SWS,
     .tagged = HPRE | PPRE | CFGR_PLL_MCO},
    {.name = "CIR", .offset = 0x08, .reset = 0, .rw = CIR_IE, .r = CIR_FLAGS, .w1 = CIR_CLEAR},
    {.name = "APB2RSTR", .offset = 0x0c, .reset = 0, .rw = kApb2Modelled, .tagged = kApb2Others},
    {.name = "APB1RSTR", .offset = 0x10, .reset = 0, .rw = kApb1Modelled, .tagged = kApb1Others},
    {.name = "AHBENR", .offset = 0x14, .reset = bit(2) | bit(4), .rw = kAhbModelled | kAhbOthers},
    {.name = "APB2ENR", .offset = 0x18, .reset = 0, .rw = kApb2Modelled | kApb2Others},
    {.name = "APB1ENR", .offset = 0x1c, .reset = 0, .rw = kApb1Modelled | kApb1Others},
    {.name = "BDCR", .offset = 0x20, .reset = 0x18, .r = bit(1),
     .tagged = bit(0) | bit(2) | field(3, 2) | field(8, 2) | bit(15) | bit(16)},
    {.name = "CSR", .offset = 0x24, .reset = PORRSTF | PINRSTF, .r = LSIRDY | CSR_FLAGS, .w1 = RMVF,
     .tagged = LSION},
    {.name = "AHBRSTR", .offset = 0x28, .reset = 0, .rw = bit(17),
     .tagged = bit(18) | bit(19) | bit(22) | bit(24)},
    {.name = "CFGR2", .offset = 0x2c, .reset = 0, .tagged = field(0, 4)},
    {.name = "CFGR3", .offset = 0x30, .reset = 0,
     .tagged = field(0, 2) | bit(4) | bit(6) | bit(7) | bit(8) | field(16, 2)},
    {.name = "CR2", .offset = 0x34, .reset = kHsi48Cal << 24 | kHsi14Cal << 8 | 16u << 3,
     .rw = HSI14ON | HSI14DIS | HSI14TRIM | HSI48ON, .r = HSI14RDY | HSI14CAL | HSI48RDY | HSI48CAL},
};

struct GateBits {
  int enable_register, enable_bit, reset_register, reset_bit;  // reset_register -1: none
};
// Indexed by Gate, so the rows must follow that enum's order. A row left out would be zero-filled,
// which names CR bit 0 as both enable and reset, and that gate could never open.
constexpr GateBits kGates[static_cast<int>(Gate::Count)] = {
    /* Dma1   */ {AHBENR, 0, -1, 0},
    /* GpioA  */ {AHBENR, 17, AHBRSTR, 17},
    /* Syscfg */ {APB2ENR, 0, APB2RSTR, 0},
    /* Pwr    */ {APB1ENR, 28, APB1RSTR, 28},
    /* Adc    */ {APB2ENR, 9, APB2RSTR, 9},
    /* Tim1   */ {APB2ENR, 11, APB2RSTR, 11},
    /* Tim2   */ {APB1ENR, 0, APB1RSTR, 0},
    /* Tim3   */ {APB1ENR, 1, APB1RSTR, 1},
    /* Tim14  */ {APB1ENR, 8, APB1RSTR, 8},
    /* Usart2 */ {APB1ENR, 17, APB1RSTR, 17},
};

}  // namespace

// The event callbacks capture this, so the object must stay at its address while they can fire.
Rcc::Rcc(Clock& clock, Scheduler& scheduler, Diagnostics& diagnostics, IrqSink& irqs)
    : clock_(clock), irq_(irqs), regs_("RCC", kRegisters, clock, diagnostics),
      hsi_ready_(scheduler, "rcc.hsi_ready", 0, [this](Time t) { ready(Osc::Hsi, t); }),
      hsi14_ready_(scheduler, "rcc.hsi14_ready", 0, [this](Time t) { ready(Osc::Hsi14, t); }),
      hsi48_ready_(scheduler, "rcc.hsi48_ready", 0, [this](Time t) { ready(Osc::Hsi48, t); }),
      switch_slot_(scheduler, "rcc.sysclk_switch", 0, [this](Time t) { complete_switch(t); }) {
  reset();
}

// Pending events are disarmed so that an oscillator start or clock switch begun before the reset
// cannot land on the fresh registers. Listeners are told only if the rate really changes, and
// before it does. The registered callbacks and injected faults are kept.
void Rcc::reset() {
  regs_.reset();
  update_gates();
  hsi_ready_.disarm();
  hsi14_ready_.disarm();
  hsi48_ready_.disarm();
  switch_slot_.disarm();
  if (clock_.cycle != kCycle8MHz) {
    notify_sysclk_change(clock_.now);
    clock_.cycle = kCycle8MHz;
  }
  update_irq();
}

// Reads SWS, the source in use, not SW, the one requested; the two differ while a switch is held
// or pending.
Rcc::Source Rcc::sysclk_source() const {
  return static_cast<Source>((regs_.value(CFGR) & SWS) >> 2);
}

// Every model asks on every access: worked out when the registers change, not per question.
void Rcc::update_gates() {
  std::uint32_t gates_on = 0;
  for (int i = 0; i < static_cast<int>(Gate::Count); ++i) {
    const GateBits& g = kGates[i];
    // A gate is on while its enable bit is set and its reset bit, if it has one, is clear.
    const bool on = (regs_.value(g.enable_register) & bit(static_cast<unsigned>(g.enable_bit))) &&
                    (g.reset_register < 0 ||
                     !(regs_.value(g.reset_register) & bit(static_cast<unsigned>(g.reset_bit))));
    if (on) gates_on |= 1u << i;
  }
  set_gates_on(gates_on);
}

// The ADC switches HSI14 on by itself unless HSI14DIS forbids it.
bool Rcc::hsi14_running() const {
  // With HSI14DIS clear this is true at once, without HSI14ON and without the start-up delay, as
  // it is right after reset.
  return (regs_.value(CR2) & HSI14RDY) || !(regs_.value(CR2) & HSI14DIS);
}

bool Rcc::osc_ready(Osc osc) const {
  switch (osc) {
    case Osc::Hsi: return regs_.value(CR) & HSIRDY;
    case Osc::Hsi14: return regs_.value(CR2) & HSI14RDY;
    case Osc::Hsi48: return regs_.value(CR2) & HSI48RDY;
    case Osc::Count: break;
  }
  return false;
}

Access Rcc::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
  const Lanes lanes = Lanes::of(offset, size);
  const int i = regs_.find(lanes.register_offset, false);
  value = i < 0 ? 0 : lanes.extract(regs_.read(i));
  return Access::Ok;
}

Access Rcc::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const Lanes lanes = Lanes::of(offset, size);
  const int i = regs_.find(lanes.register_offset, true);
  if (i < 0) return Access::Ok;
  // Taken before the bank stores the value, since the cases below act on the bits that changed.
  // now_value is a reference into the bank, so editing it edits the register.
  const std::uint32_t before = regs_.value(i);
  const std::uint32_t actions = regs_.write(i, lanes.place(value), lanes.mask);
  update_gates();
  std::uint32_t& now_value = regs_.value(i);
  const Time now = clock_.now;
  const Source source = sysclk_source();

  switch (i) {
    case CR:
      // The bit is put back before the change test below, which then sees no difference and leaves
      // the oscillator running.
      if ((before & HSION) && !(now_value & HSION) && source == Source::Hsi) {
        now_value |= HSION;
        regs_.guest_error("HSION cleared while HSI is the system clock: ignored");
      }
      if ((before ^ now_value) & HSION) set_on(Osc::Hsi, now_value & HSION, now);
      break;
    case CR2:
      if ((before & HSI48ON) && !(now_value & HSI48ON) && source == Source::Hsi48) {
        now_value |= HSI48ON;
        regs_.guest_error("HSI48ON cleared while HSI48 is the system clock: ignored");
      }
      if ((before ^ now_value) & HSI14ON) set_on(Osc::Hsi14, now_value & HSI14ON, now);
      if ((before ^ now_value) & HSI48ON) set_on(Osc::Hsi48, now_value & HSI48ON, now);
      break;
    case CFGR:
      // Only a change of SW starts or cancels a switch; rewriting the same value does nothing
      // here.
      if ((before ^ now_value) & SW) try_switch(now);
      break;
    case CIR:
      // Clear bits 23:16 shifted down by 16 fall on their flags: bit 22 clears bit 6. The
      // interrupt line is updated even without a clear, because the enables may have changed.
      now_value &= ~((actions & CIR_CLEAR) >> 16);
      update_irq();
      break;
    case CSR:
      if (actions & RMVF) now_value &= ~CSR_FLAGS;
      break;
    case APB2RSTR:
    case APB1RSTR:
    case AHBRSTR:
      if (peripheral_reset_)
        for (int g = 0; g < static_cast<int>(Gate::Count); ++g) {
          const GateBits& gb = kGates[g];
          const std::uint32_t b = bit(static_cast<unsigned>(gb.reset_bit));
          // Only a 0 to 1 change calls the listener, so rewriting a held reset does not repeat it.
          // The gates are already updated, so the listener finds this one off.
          if (gb.reset_register == i && (now_value & b) && !(before & b))
            peripheral_reset_(static_cast<Gate>(g));
        }
      break;
    default:
      break;
  }
  return Access::Ok;
}

// Turning on arms the ready event unless the oscillator is ready or already starting, so the delay
// is not restarted. Turning off cancels a pending start and drops the ready flag at once, but
// leaves a flag already raised in CIR.
void Rcc::set_on(Osc osc, bool on, Time now) {
  EventSlot& slot = osc == Osc::Hsi ? hsi_ready_ : osc == Osc::Hsi14 ? hsi14_ready_ : hsi48_ready_;
  if (on) {
    if (!osc_ready(osc) && !slot.armed())
      slot.arm(now + (osc == Osc::Hsi ? kHsiStartup : osc == Osc::Hsi14 ? kHsi14Startup : kHsi48Startup));
    return;
  }
  slot.disarm();
  if (osc == Osc::Hsi) regs_.value(CR) &= ~HSIRDY;
  if (osc == Osc::Hsi14) regs_.value(CR2) &= ~HSI14RDY;
  if (osc == Osc::Hsi48) regs_.value(CR2) &= ~HSI48RDY;
}

void Rcc::ready(Osc osc, Time now) {
  // A stuck oscillator stops here, before the ready flag, the interrupt and the retry of a held
  // switch.
  if ((osc == Osc::Hsi14 && stuck(Stuck::Hsi14Ready)) || (osc == Osc::Hsi48 && stuck(Stuck::Hsi48Ready))) return;
  unsigned flag = kHsiRdyF;
  switch (osc) {
    case Osc::Hsi: regs_.value(CR) |= HSIRDY; break;
    case Osc::Hsi14: regs_.value(CR2) |= HSI14RDY, flag = kHsi14RdyF; break;
    case Osc::Hsi48: regs_.value(CR2) |= HSI48RDY, flag = kHsi48RdyF; break;
    case Osc::Count: break;
  }
  // A ready flag is raised only while its interrupt is enabled.
  if (regs_.value(CIR) & bit(flag + 8)) regs_.value(CIR) |= bit(flag);
  update_irq();
  try_switch(now);
}

// Called when SW changes and when an oscillator becomes ready. Asking for the source already in
// use cancels a pending switch. The delay is counted in cycles of the old clock, so leaving 8 MHz
// takes 4 cycles of 125 ns, or 0.5 us.
void Rcc::try_switch(Time now) {
  const auto wanted = static_cast<Source>(regs_.value(CFGR) & SW);
  if (wanted == sysclk_source()) {
    switch_slot_.disarm();
    return;
  }
  bool ready_now = false;
  switch (wanted) {
    case Source::Hsi: ready_now = regs_.value(CR) & HSIRDY; break;
    case Source::Hsi48: ready_now = regs_.value(CR2) & HSI48RDY; break;
    case Source::Hse:
    case Source::Pll:
      regs_.unmodelled("system clock from HSE or PLL requested: there is no crystal and no PLL model, "
                       "the switch never completes");
      return;
  }
  // A request for a source that is not ready is held until it is.
  if (ready_now && !stuck(Stuck::ClockSwitch) && !switch_slot_.armed()) switch_slot_.arm(now + kSwitchCycles * clock_.cycle);
}

void Rcc::complete_switch(Time now) {
  const auto wanted = static_cast<Source>(regs_.value(CFGR) & SW);
  const bool ready_now = wanted == Source::Hsi     ? (regs_.value(CR) & HSIRDY) != 0
                         : wanted == Source::Hsi48 ? (regs_.value(CR2) & HSI48RDY) != 0
                                                   : false;
  // Everything is checked again, because SW may have changed or the wanted oscillator may have
  // been turned off since the event was armed. A switch dropped here is retried at the next SW
  // change or ready event.
  if (!ready_now || wanted == sysclk_source() || stuck(Stuck::ClockSwitch)) return;
  const Time cycle = wanted == Source::Hsi48 ? kCycle48MHz : kCycle8MHz;
  // This only reports; the switch still goes ahead. The latency source is optional.
  if (cycle == kCycle48MHz && flash_latency_ && flash_latency_() == 0)
    regs_.guest_error("system clock switched to 48 MHz with zero flash wait states");
  // Must come before the new cycle length and SWS are stored, so that listeners still see the old
  // rate.
  notify_sysclk_change(now);
  clock_.cycle = cycle;
  regs_.value(CFGR) = (regs_.value(CFGR) & ~SWS) | static_cast<std::uint32_t>(wanted) << 2;
}

void Rcc::update_irq() {
  const std::uint32_t cir = regs_.value(CIR);
  // Shifting by 8 lines the enables up with their flags. The mask leaves out flag 7, which has no
  // enable bit in CIR_IE.
  irq_.set_irq_level(kIrq, (cir & field(0, 7) & (cir >> 8)) != 0);
}

}  // namespace sim
