/*
 * Answers register accesses to the simulated ADC and moves it through its phases with a single
 * scheduler event. Bits newly set in CR start a calibration, an enable or a conversion sequence;
 * each stores its phase and arms the event, and on_event() finishes that phase and chooses the
 * next. Flags, data and control bits live in the register bank, so guest writes and timed steps
 * work on the same state, and update_irq() has to follow a change to ISR or IER. A calibration,
 * enable or sampling phase begun without a running ADC clock arms nothing and stays where it is.
 */
#include "adc.h"

#include <algorithm>

namespace sim {
namespace {

// ISR and IER
constexpr std::uint32_t ADRDY = bit(0), EOSMP = bit(1), EOC = bit(2), EOSEQ = bit(3), OVR = bit(4), AWD = bit(7);
// The flags sit at the same bit positions in ISR and IER, which lets update_irq() find an enabled,
// raised flag by ANDing the two registers.
constexpr std::uint32_t kFlags = ADRDY | EOSMP | EOC | EOSEQ | OVR | AWD;
// CR
constexpr std::uint32_t ADEN = bit(0), ADDIS = bit(1), ADSTART = bit(2), ADSTP = bit(4), ADCAL = bit(31);
// CFGR1
constexpr std::uint32_t DMAEN = bit(0), DMACFG = bit(1), SCANDIR = bit(2), RES = field(3, 2), ALIGN = bit(5);
constexpr std::uint32_t EXTSEL = field(6, 3), EXTEN = field(10, 2), OVRMOD = bit(12), CONT = bit(13);
constexpr std::uint32_t WAIT = bit(14), AUTOFF = bit(15), DISCEN = bit(16), AWDSGL = bit(22), AWDEN = bit(23);
constexpr std::uint32_t AWDCH = field(26, 5);
// CFGR2, SMPR, CHSELR, CCR
constexpr std::uint32_t CKMODE = field(30, 2), SMP = field(0, 3), CHSEL = field(0, Adc::kChannels);
constexpr std::uint32_t VREFEN = bit(22), TSEN = bit(23), VBATEN = bit(24);

// These are positions in kRegisters, not offsets: regs_.find() results are compared with them and
// regs_.value() is indexed by them, so both lists must keep the same order.
enum : int { ISR, IER, CR, CFGR1, CFGR2, SMPR, TR, CHSELR, DR, CCR };

constexpr RegisterDef kRegisters[] = {
    {.name = "ISR", .offset = 0x00, .reset = 0, .rc_w1 = kFlags},
    {.name = "IER", .offset = 0x04, .reset = 0, .rw = kFlags},
    {.name = "CR", .offset = 0x08, .reset = 0, .rs = ADEN | ADDIS | ADSTART | ADSTP | ADCAL},
    {.name = "CFGR1", .offset = 0x0c, .reset = 0, .rw = SCANDIR | RES | ALIGN | OVRMOD | CONT,
     .tagged = DMAEN | DMACFG | EXTSEL | EXTEN | WAIT | AUTOFF | DISCEN | AWDSGL | AWDEN | AWDCH},
    {.name = "CFGR2", .offset = 0x10, .reset = 0, .rw = CKMODE},
    {.name = "SMPR", .offset = 0x14, .reset = 0, .rw = SMP},
    {.name = "TR", .offset = 0x20, .reset = 0x0fff'0000, .tagged = field(0, 12) | field(16, 12)},
    {.name = "CHSELR", .offset = 0x28, .reset = 0, .rw = CHSEL},
    {.name = "DR", .offset = 0x40, .reset = 0, .r = field(0, 16)},
    {.name = "CCR", .offset = 0x308, .reset = 0, .tagged = VREFEN | TSEN | VBATEN},
};

// Sampling times (SMP) and conversion times (RES 12, 10, 8, 6 bits), in half ADC cycles.
constexpr unsigned kSamplingHalfCycles[8] = {3, 15, 27, 57, 83, 111, 143, 479};
// Half cycles keep the fractions whole: 12-bit conversion takes 25 halves, or 12.5 cycles. With
// the shortest sampling, 3 halves, a conversion lasts 28 halves, or 14 cycles.
constexpr unsigned kConversionHalfCycles[4] = {25, 23, 19, 15};

}  // namespace

Adc::Adc(const ModelContext& context)
    : clock_(context.clock), clocks_(context.clocks), irq_(context.irqs),
      regs_("ADC", kRegisters, context.clock, context.diagnostics),
      event_(context.scheduler, "adc", 0, [this](Time t) { on_event(t); }) {
  // 1.2 / 3.3 * 4095 is 1489.09, hence 1489. It is set here and not in reset(), which leaves the
  // input codes alone because they belong to the board.
  inputs_[17] = 1489;  // VREFINT, 1.2 V of 3.3 V
  reset();
}

// Disarming goes with the return to Idle, so that no event of the old phase arrives later.
// Clearing calibrated_once_ also drops the waiting time before ADEN, and update_irq() lowers a
// line that was still high.
void Adc::reset() {
  regs_.reset();
  event_.disarm();
  phase_ = Phase::Idle;
  channel_ = -1;
  calibrated_once_ = false;
  update_irq();
}

void Adc::set_input_code(int channel, std::uint16_t code) {
  if (channel >= 0 && channel < kChannels) inputs_[static_cast<std::size_t>(channel)] = std::min<std::uint16_t>(code, 4095);
}

std::uint16_t Adc::input_code(int channel) const {
  return channel >= 0 && channel < kChannels ? inputs_[static_cast<std::size_t>(channel)] : 0;
}

// Callers ask again at each step instead of keeping the result, as the guest can stop HSI14
// between steps. Modes 1 and 2 divide the bank's clock by 2 and 4; the reserved mode 3 gives 0,
// like a stopped HSI14.
Time Adc::adc_cycle() const {
  switch (regs_.value(CFGR2) >> 30) {
    case 0: return clocks_.hsi14_running() ? kCycle14MHz : 0;
    case 1: return 2 * regs_.clock().cycle;
    case 2: return 4 * regs_.clock().cycle;
    default: return 0;
  }
}

Access Adc::read(std::uint32_t offset, unsigned size, std::uint32_t& value) {
  value = 0;
  if (regs_.clock_off(clocks_, Gate::Adc, offset, false)) return Access::Ok;
  const Lanes lanes = Lanes::of(offset, size);
  const int i = regs_.find(lanes.register_offset, false);
  if (i < 0) return Access::Ok;
  value = lanes.extract(regs_.read(i));
  // A read of DR with EOC already clear changes nothing and therefore does not set
  // read_side_effect.
  if (i == DR) {
    // Reading the data acknowledges it: a read with an effect, which a polling loop must see.
    if (regs_.value(ISR) & EOC) clock_.read_side_effect = true;
    regs_.value(ISR) &= ~EOC;
    update_irq();
  }
  return Access::Ok;
}

Access Adc::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (regs_.clock_off(clocks_, Gate::Adc, offset, true)) return Access::Ok;
  const Lanes lanes = Lanes::of(offset, size);
  const int i = regs_.find(lanes.register_offset, true);
  if (i < 0) return Access::Ok;
  // CR as it was before this write. Later tests use this copy to tell new requests from old bits,
  // and the live register where an earlier request in the same write must count.
  const std::uint32_t cr = regs_.value(CR);
  const std::string name(regs_.def(i).name);
  // The refusals come before regs_.write(), so a rejected value never reaches the register.
  if ((i == CFGR1 || i == SMPR || i == CHSELR) && (cr & ADSTART)) {
    regs_.guest_error(name + " written while a conversion is running: ignored");
    return Access::Ok;
  }
  // CKMODE in CFGR2 selects the clock that adc_cycle() measures, so it is locked from ADEN on, not
  // just during a conversion.
  if (i == CFGR2 && (cr & ADEN)) {
    regs_.guest_error("CFGR2 written while the ADC is enabled: ignored");
    return Access::Ok;
  }
  // Writing 1 to a CR bit that already reads 1 (a read-modify-write) requests nothing.
  const std::uint32_t set = regs_.write(i, lanes.place(value), lanes.mask) & ~(i == CR ? cr : 0u);
  if (i == ISR || i == IER) update_irq();
  if (i == CFGR2 && (regs_.value(CFGR2) & CKMODE) == CKMODE)
    regs_.guest_error("CFGR2.CKMODE 11 is reserved: the ADC has no clock");
  if (i != CR || !set) return Access::Ok;

  const Time now = regs_.clock().now;
  if (set & ADCAL) {
    if (cr & (ADEN | ADDIS | ADSTART | ADSTP | ADCAL))
      regs_.guest_error("ADCAL set while the ADC is enabled or busy: ignored");
    else
      start_calibration(now);
  }
  if ((set & ADEN) && !(cr & ADEN)) {  // a 1 written back over a set ADEN changes nothing
    const Time guard = kCalibrationToEnableCycles * adc_cycle();
    // The live CR matters here: writing ADCAL and ADEN together to an idle ADC starts the
    // calibration above, and ADEN is then refused because ADCAL already reads 1.
    if (regs_.value(CR) & (ADEN | ADDIS | ADSTART | ADSTP | ADCAL))
      regs_.guest_error("ADEN set while other CR bits are 1: ignored");
    else if (calibrated_once_ && now < calibration_end_ + guard)
      regs_.guest_error("ADEN set within 4 ADC clock cycles of the end of calibration: ignored");
    else
      start_enable(now);
  }
  if (set & ADSTART) {
    // Since ADEN was handled first, one write of ADEN and ADSTART to a disabled ADC passes this
    // test. ADSTART is then held until the Enabling phase ends and on_event() starts the sequence.
    if (!(regs_.value(CR) & ADEN) || (regs_.value(CR) & ADDIS))
      regs_.guest_error("ADSTART set while the ADC is not enabled: ignored");
    else if (!(regs_.value(CR) & ADSTART)) {
      regs_.value(CR) |= ADSTART;
      if (regs_.value(CFGR1) & EXTEN)
        regs_.unmodelled("hardware-triggered conversions (EXTEN) are not modelled: none starts");
      else if (phase_ != Phase::Enabling)
        start_sequence(now);  // else it starts once the ADC is ready
    }
  }
  if (set & ADSTP) {
    if (regs_.value(CR) & ADSTART) stop_conversions();
  }
  if (set & ADDIS) {
    if (!(regs_.value(CR) & ADEN) || (regs_.value(CR) & ADSTART))
      regs_.guest_error("ADDIS set while the ADC is off or converting: ignored");
    else {
      // Disabling takes effect at once, so ADDIS is never seen as 1 afterwards. The event is
      // disarmed in case the ADC was still enabling; ISR keeps its flags.
      event_.disarm();
      phase_ = Phase::Idle;
      regs_.value(CR) &= ~(ADEN | ADDIS);
    }
  }
  return Access::Ok;
}

void Adc::start_calibration(Time now) {
  regs_.value(CR) |= ADCAL;
  phase_ = Phase::Calibrating;
  const Time cycle = adc_cycle();
  if (cycle == 0) {
    regs_.guest_error("calibration started without an ADC clock (HSI14 off): it never ends");
    return;
  }
  event_.arm(now + kCalibrationCycles * cycle);
}

// ADEN reads 1 from the request on, while ADRDY follows only kEnableCycles later. Without a clock
// ADEN still stays set.
void Adc::start_enable(Time now) {
  regs_.value(CR) |= ADEN;
  phase_ = Phase::Enabling;
  const Time cycle = adc_cycle();
  if (cycle == 0) {
    regs_.guest_error("ADC enabled without an ADC clock (HSI14 off): ADRDY never rises");
    return;
  }
  event_.arm(now + kEnableCycles * cycle);
}

// Gives the next selected channel in scan order, or -1 at the end; a negative `after` asks for the
// first. With channels 1 and 4 selected, an upward scan gives 1, 4, -1, and a downward one starts
// looking at 18 and gives 4, 1, -1.
int Adc::next_channel(int after) const {
  const std::uint32_t selected = regs_.value(CHSELR) & CHSEL;
  if (regs_.value(CFGR1) & SCANDIR) {
    for (int c = (after < 0 ? kChannels : after) - 1; c >= 0; --c)
      if (selected & bit(static_cast<unsigned>(c))) return c;
  } else {
    for (int c = after + 1; c < kChannels; ++c)
      if (selected & bit(static_cast<unsigned>(c))) return c;
  }
  return -1;
}

void Adc::start_sequence(Time now) {
  channel_ = next_channel(-1);
  if (channel_ < 0) {
    regs_.guest_error("conversion started with no channel selected: ADSTART cleared");
    regs_.value(CR) &= ~ADSTART;
    phase_ = Phase::Idle;
    return;
  }
  start_channel(now);
}

void Adc::start_channel(Time now) {
  phase_ = Phase::Sampling;
  if (adc_cycle() == 0) {
    regs_.guest_error("conversion started without an ADC clock (HSI14 off): it never ends");
    return;
  }
  event_.arm(now + half_cycles(kSamplingHalfCycles[regs_.value(SMPR) & SMP]));
}

// Ends a sequence without setting EOC or EOSEQ: the conversion under way is dropped and DR keeps
// its last value. ADEN is untouched, so a new ADSTART can follow.
void Adc::stop_conversions() {
  event_.disarm();
  phase_ = Phase::Idle;
  channel_ = -1;
  regs_.value(CR) &= ~(ADSTART | ADSTP);
}

void Adc::on_event(Time now) {
  switch (phase_) {
    case Phase::Calibrating:
      // Leaving before ADCAL is cleared is the whole fault: the phase stays Calibrating and
      // nothing here arms the event again.
      if (calibration_stuck_) break;
      regs_.value(CR) &= ~ADCAL;
      regs_.value(DR) = kCalibrationFactor;
      calibration_end_ = now;
      calibrated_once_ = true;
      phase_ = Phase::Idle;
      break;
    case Phase::Enabling:
      if (never_ready_) break;
      regs_.value(ISR) |= ADRDY;
      phase_ = Phase::Idle;
      if (regs_.value(CR) & ADSTART) start_sequence(now);
      break;
    case Phase::Sampling:
      // The code is held in sampled_ because the board may change the input during the conversion
      // phase, which must not alter this result.
      sampled_ = inputs_[static_cast<std::size_t>(channel_)];
      regs_.value(ISR) |= EOSMP;
      phase_ = Phase::Converting;
      event_.arm(now + half_cycles(kConversionHalfCycles[(regs_.value(CFGR1) & RES) >> 3]));
      break;
    case Phase::Converting:
      end_of_conversion(now);
      break;
    case Phase::Idle:
      break;
  }
  update_irq();
}

// An EOC still set means the previous result was not read: OVR rises, and DR changes only with
// OVRMOD. Either way the sequence goes on with the next channel. After the last one EOSEQ rises,
// and CONT begins again at the same instant, leaving ADSTART set.
void Adc::end_of_conversion(Time now) {
  std::uint32_t& isr = regs_.value(ISR);
  if (isr & EOC) {
    isr |= OVR;
    if (regs_.value(CFGR1) & OVRMOD) regs_.value(DR) = result(sampled_);
  } else {
    regs_.value(DR) = result(sampled_);
    isr |= EOC;
  }
  channel_ = next_channel(channel_);
  if (channel_ >= 0) {
    start_channel(now);
    return;
  }
  isr |= EOSEQ;
  if (regs_.value(CFGR1) & CONT) {
    start_sequence(now);
    return;
  }
  regs_.value(CR) &= ~ADSTART;
  phase_ = Phase::Idle;
}

// Resolution drops low bits before alignment. For 0xabc at 10 bits, the shift by 2 gives 0x2af,
// and left alignment by 6 gives 0xabc0. At 6 bits it is 0x2a, then 0xa8.
std::uint32_t Adc::result(std::uint16_t code) const {
  const unsigned bits = 12 - 2 * ((regs_.value(CFGR1) & RES) >> 3);
  const std::uint32_t v = code >> (12 - bits);
  if (!(regs_.value(CFGR1) & ALIGN)) return v;
  return bits == 6 ? v << 2 : v << (16 - bits);  // 6-bit data is left-aligned in a byte
}

// Only a change of level is passed on, so this can be called after any step without repeating
// itself to the interrupt sink.
void Adc::update_irq() {
  const bool level = (regs_.value(ISR) & regs_.value(IER) & kFlags) != 0;
  if (level != irq_level_) {
    irq_level_ = level;
    irq_.set_irq_level(kIrq, level);
  }
}

}  // namespace sim
