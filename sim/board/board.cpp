#include "board/board.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "base/scheduler.h"
#include "bus/bus.h"
#include "core/cpu.h"
#include "image/elf_image.h"
#include "peripherals/adc/adc.h"
#include "peripherals/dma/dma.h"
#include "peripherals/flash/flash_interface.h"
#include "peripherals/gpio/gpio.h"
#include "peripherals/pwr/pwr.h"
#include "peripherals/rcc/rcc.h"
#include "peripherals/syscfg/syscfg.h"
#include "peripherals/timer/dma_requests.h"
#include "peripherals/timer/timer.h"
#include "peripherals/usart/usart.h"

namespace sim {

std::string_view halt_name(Halt halt) {
  switch (halt) {
    case Halt::Running: return "running";
    case Halt::ErrorHandler: return "error_handler";
    case Halt::Hang: return "hang";
    case Halt::HardFault: return "hardfault";
    case Halt::Lockup: return "lockup";
    case Halt::Bkpt: return "bkpt";
    case Halt::Breakpoint: return "breakpoint";
  }
  return "unknown";
}

namespace {

// The board looks at the core between slices this long: how late a halt may be seen.
constexpr Time kHaltCheckSlice = milliseconds(1);
// Watched pins are flushed at least this often, so that their drivers (a timer's compare
// history, its pin epochs, the DMA transfers it has not been told of) hold no long history.
// Every flush costs each driver its window's two ends and the DMA its catch-up, so not
// every slice: a caller that looks flushes when it looks.
constexpr Time kPinFlushEvery = milliseconds(64);
// The longest loop (in instructions per pass) the board tries to prove endless.
constexpr unsigned kHangProbeInstructions = 64;
// What a loop may not touch to be endless: RAM (DMA may write it), the peripherals and the
// core's own devices. Flash and system memory cannot change under a loop that writes nothing.
struct WatchRange {
  std::uint32_t start, length;
};
constexpr WatchRange kChangeable[] = {
    {0x2000'0000, 0x2000'0000}, {0x4000'0000, 0xA000'0000}, {0xE000'0000, 0x1FFF'FFFF}};

constexpr int kTrimmerChannel = 4;  // PA4
constexpr int kConsoleTxPin = 2, kChannel1Pin = 6, kChannel2Pin = 7;
constexpr std::uint32_t kTimerCr1 = 0x00;
constexpr std::uint32_t kTimerCcer = 0x20;

// What a bootloader leaves behind when it starts the application: its own vector table
// at the start of system memory (so the word at 0x4 points into system memory) and code
// that takes the application's stack pointer and reset vector from main flash.
constexpr std::uint16_t kBootStub[] = {
    0x4803,  // ldr r0, [pc, #12]   ; 0x08000000
    0x6801,  // ldr r1, [r0]
    0x468d,  // mov sp, r1
    0x6841,  // ldr r1, [r0, #4]
    0x4708,  // bx r1
    0xbf00,  // nop (literal alignment)
    0xbf00,  // nop
    0xbf00,  // nop
};
constexpr std::uint32_t kBootStubOffset = 0x100;  // after the 48-word vector table

class PinFanout final : public PinObserver {
 public:
  void on_edge(const PinEdge& edge) override {
    for (PinObserver* o : observers) o->on_edge(edge);
  }
  void on_edges(std::span<const PinEdge> edges) override {
    for (PinObserver* o : observers) o->on_edges(edges);
  }
  bool takes_periods() const override {
    return std::all_of(observers.begin(), observers.end(), [](const PinObserver* o) { return o->takes_periods(); });
  }
  void on_periods(std::uint8_t pin, const PinPeriods& run) override {
    for (PinObserver* o : observers) o->on_periods(pin, run);
  }
  void on_period_runs(std::uint8_t pin, std::span<const PinPeriods> runs) override {
    for (PinObserver* o : observers) o->on_period_runs(pin, runs);
  }
  std::vector<PinObserver*> observers;
};

struct AddressRange {
  std::uint32_t start = 0, end = 0;
  bool contains(std::uint32_t a) const { return a >= start && a < end; }
};

const char* const kSystemExceptionNames[16] = {
    nullptr,        "Reset",   "NMI",     "HardFault", "exception_4", "exception_5",
    "exception_6",  "exception_7", "exception_8", "exception_9", "exception_10",
    "SVCall",       "exception_12", "exception_13", "PendSV", "SysTick"};

}  // namespace

struct Board::Impl {
  explicit Impl(BoardOptions o)
      : options(o),
        bus(clock, diagnostics),
        cpu(bus, clock, scheduler, diagnostics),
        rcc(clock, scheduler, diagnostics, cpu.nvic()),
        context{clock, scheduler, diagnostics, rcc, cpu.nvic()},
        flash(context),
        syscfg(context),
        pwr(context),
        gpioa(context),
        tim1(kTim1, context),
        tim2(kTim2, context),
        tim3(kTim3, context),
        tim14(kTim14, context),
        dma(context, bus),
        adc(context),
        usart(context) {
    wire();
  }

  void wire();
  // Reset of the core and every model, as by the reset pin or SYSRESETREQ: RAM keeps
  // its contents.
  void system_reset();
  void reset_peripheral(Gate gate);
  void apply_boot_mode();
  void apply_image();
  Halt classify_stop(StopReason reason);
  Time halt_began(Halt halt) const;
  StopReason probe_endless(Time until, bool& endless);
  Time console_start() const { return std::max(clock.now, usart.host_line_free_at()); }
  std::string exception_name(int exception) const;

  BoardOptions options;
  Clock clock;
  Scheduler scheduler;
  Diagnostics diagnostics;
  Bus bus;
  Cpu cpu;
  Rcc rcc;
  ModelContext context;  // of every model but RCC, whose clock tree is RCC
  FlashInterface flash;
  Syscfg syscfg;
  Pwr pwr;
  Gpio gpioa;
  Timer tim1, tim2, tim3, tim14;
  Dma dma;
  Adc adc;
  Usart usart;

  std::optional<ElfImage> image;
  std::array<std::string, exc::kCount> handler_names;
  AddressRange error_handler;
  std::vector<AddressRange> fault_loops;  // HardFault, NMI and catch-all handlers

  Halt halt = Halt::Running;
  Time halt_time = 0;
  std::uint32_t halt_pc = 0;
  std::uint16_t trimmer = 2048;
  std::vector<ConsoleByte> console;
  std::vector<std::function<void(const ConsoleByte&)>> console_listeners;
  std::vector<std::function<void(const HostInput&)>> input_listeners;
  void input(HostInput in) {
    for (auto& l : input_listeners) l(in);
  }
  std::vector<std::function<void(const SampleTimerRestart&)>> restart_listeners;
  PinFanout pins;
  Time pins_flushed_at = 0;  // the slice loop's last flush
  std::vector<std::unique_ptr<EventSlot>> injections;  // faults due later
};

void Board::Impl::wire() {
  // Peripheral windows; the core maps its own private peripheral bus.
  bus.map_device(kTim2.base, Timer::kSize, tim2);
  bus.map_device(kTim3.base, Timer::kSize, tim3);
  bus.map_device(kTim14.base, Timer::kSize, tim14);
  bus.map_device(Usart::kBase, Usart::kSize, usart);
  bus.map_device(Pwr::kBase, Pwr::kSize, pwr);
  bus.map_device(Syscfg::kBase, Syscfg::kSize, syscfg);
  bus.map_device(Adc::kBase, Adc::kSize, adc);
  bus.map_device(kTim1.base, Timer::kSize, tim1);
  bus.map_device(Dma::kBase, Dma::kSize, dma);
  bus.map_device(Rcc::kBase, Rcc::kSize, rcc);
  bus.map_device(FlashInterface::kBase, FlashInterface::kSize, flash);
  bus.map_device(Gpio::kBase, Gpio::kSize, gpioa);

  // The chip's request map for the requests the models raise.
  for (const TimerDmaRequest& r : kTimerDmaRequests) {
    Timer& timer = r.timer == &kTim1 ? tim1 : r.timer == &kTim2 ? tim2 : r.timer == &kTim3 ? tim3 : tim14;
    dma.connect_request(r.channel, timer.dma_request(r.request));
  }

  gpioa.attach_alternate(kConsoleTxPin, 1, usart.tx_pin(), &usart.tx_pin_history());
  gpioa.attach_alternate(kChannel1Pin, 1, tim3, &tim3);
  gpioa.attach_alternate(kChannel2Pin, 4, tim14, &tim14);
  for (Timer* t : {&tim1, &tim2, &tim3, &tim14}) dma.connect_target(t->shape().base, Timer::kSize, *t);
  gpioa.set_input_level(3, true);  // the console's RX line idles high

  rcc.on_sysclk_change([this](Time now) { cpu.on_sysclk_change(now); });
  rcc.on_peripheral_reset([this](Gate gate) { reset_peripheral(gate); });
  rcc.set_flash_latency_source([this] { return flash.latency(); });
  syscfg.on_mem_mode([this](unsigned mode) {
    bus.set_boot_alias(mode == Syscfg::kSystemMemory ? BootAlias::SystemMemory
                       : mode == Syscfg::kSram       ? BootAlias::Sram
                                                     : BootAlias::MainFlash);
  });

  usart.on_transmit([this](Time end, std::uint8_t byte) {
    console.push_back({end, byte});
    for (auto& l : console_listeners) l(console.back());
  });
  tim1.on_software_update([this](Time now, std::uint32_t arr) {
    for (auto& l : restart_listeners) l({1, now, arr + 1});
  });
  tim2.on_software_update([this](Time now, std::uint32_t arr) {
    for (auto& l : restart_listeners) l({2, now, arr + 1});
  });

  cpu.set_fast_forward(options.fast_forward);
  adc.set_input_code(kTrimmerChannel, trimmer);
}

void Board::Impl::reset_peripheral(Gate gate) {
  switch (gate) {
    case Gate::Dma1: dma.reset(); break;
    case Gate::GpioA: gpioa.reset(); break;
    case Gate::Syscfg: syscfg.reset(); break;
    case Gate::Pwr: pwr.reset(); break;
    case Gate::Adc: adc.reset(); adc.set_input_code(kTrimmerChannel, trimmer); break;
    case Gate::Tim1: tim1.reset(); break;
    case Gate::Tim2: tim2.reset(); break;
    case Gate::Tim3: tim3.reset(); break;
    case Gate::Tim14: tim14.reset(); break;
    case Gate::Usart2: usart.reset(); break;
    case Gate::Count: break;
  }
}

void Board::Impl::apply_boot_mode() {
  if (!options.boot_from_system_memory) {
    syscfg.set_boot_mem_mode(Syscfg::kMainFlash);
    bus.set_boot_alias(BootAlias::MainFlash);
    return;
  }
  const auto mem = bus.system_memory();
  std::fill(mem.begin(), mem.end(), std::uint8_t{0xFF});
  auto put32 = [&](std::uint32_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) mem[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put32(0, Bus::kRamBase + 0x800);                                 // the loader's own stack
  put32(4, (Bus::kSystemMemoryBase + kBootStubOffset) | 1u);       // its reset vector
  for (std::size_t i = 0; i < std::size(kBootStub); ++i) {
    mem[kBootStubOffset + 2 * i] = static_cast<std::uint8_t>(kBootStub[i]);
    mem[kBootStubOffset + 2 * i + 1] = static_cast<std::uint8_t>(kBootStub[i] >> 8);
  }
  put32(kBootStubOffset + 16, Bus::kFlashBase);                    // the literal of the ldr
  syscfg.set_boot_mem_mode(Syscfg::kSystemMemory);
  bus.set_boot_alias(BootAlias::SystemMemory);
}

// Power-on contents: flash as programmed, RAM zero except what the image loads there.
void Board::Impl::apply_image() {
  std::fill(bus.ram().begin(), bus.ram().end(), std::uint8_t{0});
  if (!image) return;
  for (const Segment& seg : image->segments()) {
    const bool in_flash = seg.paddr >= Bus::kFlashBase && seg.paddr < Bus::kFlashBase + Bus::kFlashSize;
    const auto target = in_flash ? bus.flash() : bus.ram();
    const std::uint32_t base = in_flash ? Bus::kFlashBase : Bus::kRamBase;
    const std::uint32_t offset = seg.paddr - base;
    const std::size_t n = std::min<std::size_t>(seg.bytes.size(), target.size() - offset);
    std::copy_n(seg.bytes.begin(), n, target.begin() + offset);
  }
}

void Board::Impl::system_reset() {
  apply_boot_mode();
  for (Device* d : std::initializer_list<Device*>{&rcc, &flash, &syscfg, &pwr, &gpioa, &tim1, &tim2,
                                                  &tim3, &tim14, &dma, &adc, &usart})
    d->reset();
  adc.set_input_code(kTrimmerChannel, trimmer);
  clock.cycle = kCycle8MHz;
  cpu.reset();
  halt = Halt::Running;
}

std::string Board::Impl::exception_name(int exception) const {
  if (!handler_names[static_cast<std::size_t>(exception)].empty())
    return handler_names[static_cast<std::size_t>(exception)];
  if (exception < exc::kIrq0) return kSystemExceptionNames[exception];
  return "IRQ" + std::to_string(exception - exc::kIrq0);
}

Halt Board::Impl::classify_stop(StopReason reason) {
  switch (reason) {
    case StopReason::Bkpt: return Halt::Bkpt;
    case StopReason::Lockup: return Halt::Lockup;
    case StopReason::Breakpoint:
    case StopReason::Watchpoint: return Halt::Breakpoint;
    case StopReason::Deadline:
    case StopReason::ResetRequested: break;
  }
  if (cpu.locked_up()) return Halt::Lockup;
  const std::uint32_t pc = cpu.reg(15);
  if (cpu.current_exception() == static_cast<std::uint32_t>(exc::kHardFault)) return Halt::HardFault;
  for (const AddressRange& r : fault_loops)
    if (r.contains(pc)) return Halt::HardFault;
  return Halt::Running;
}

// The board sees a lasting halt only at its next look, up to a slice later; the core
// knows when it began: the entry of the fault handler, the start of the endless loop.
Time Board::Impl::halt_began(Halt kind) const {
  if (kind == Halt::HardFault && cpu.current_exception() != 0) return cpu.exception_entry_time();
  if ((kind == Halt::HardFault || kind == Halt::ErrorHandler || kind == Halt::Hang) && cpu.fast_forward()) {
    const std::uint32_t branch = cpu.loop_branch_pc();
    // A proven loop holds the PC; its closing branch lies at or after it, within one pass.
    const std::uint32_t pc = cpu.reg(15);
    bool in_halt_loop = error_handler.contains(branch) ||
                        (kind == Halt::Hang && branch >= pc && branch - pc < 2 * kHangProbeInstructions);
    for (const AddressRange& r : fault_loops) in_halt_loop = in_halt_loop || r.contains(branch);
    if (in_halt_loop) return cpu.loop_since();
  }
  return clock.now;
}

// With PRIMASK set only NMI and HardFault could still take the core out of a loop; nothing
// on this board raises NMI, and a loop that touches neither RAM nor a device cannot fault
// or see anything change. Such a loop is proven by running one pass of it, an instruction
// at a time under a watch on everything that can change, until the core is back in
// exactly the state it started from. The instructions run are part of the run as usual;
// a stop on the way (a breakpoint, a reset request) is returned for the caller to take.
StopReason Board::Impl::probe_endless(Time until, bool& endless) {
  endless = false;
  if (!cpu.primask() || cpu.sleeping() || cpu.locked_up() || cpu.nvic().pending(exc::kNmi) ||
      bus.has_watchpoints())
    return StopReason::Deadline;
  std::array<std::uint32_t, 16> start;
  for (int r = 0; r < 16; ++r) start[static_cast<std::size_t>(r)] = cpu.reg(r);
  const std::uint32_t xpsr = cpu.xpsr(), msp = cpu.msp(), psp = cpu.psp(), control = cpu.control();
  for (const WatchRange& w : kChangeable) cpu.add_watchpoint(w.start, w.length, WatchKind::Access);
  StopReason reason = StopReason::Deadline;
  for (unsigned i = 0; i < kHangProbeInstructions && clock.now < until; ++i) {
    reason = cpu.run_until(clock.now + 1);  // one instruction, exactly as a run takes it
    if (reason == StopReason::Watchpoint) {  // ours: the loop touched something that can change
      reason = StopReason::Deadline;
      break;
    }
    if (reason != StopReason::Deadline || cpu.sleeping() || !cpu.primask()) break;
    bool same = cpu.xpsr() == xpsr && cpu.msp() == msp && cpu.psp() == psp && cpu.control() == control;
    for (int r = 0; r < 16 && same; ++r) same = cpu.reg(r) == start[static_cast<std::size_t>(r)];
    if (same) {
      endless = true;
      break;
    }
  }
  for (const WatchRange& w : kChangeable) cpu.remove_watchpoint(w.start, w.length, WatchKind::Access);
  return reason;
}

Board::Board(BoardOptions options) : impl_(std::make_unique<Impl>(options)) { reset(); }

Board::~Board() = default;

void Board::load(const ElfImage& image) {
  Impl& m = *impl_;
  m.image = image;
  m.handler_names = {};
  m.fault_loops.clear();
  m.error_handler = {};
  // Handler names from the vector table as loaded into flash.
  for (int n = 1; n < exc::kCount; ++n) {
    const auto word = image.initial_word(Bus::kFlashBase + 4u * static_cast<std::uint32_t>(n));
    if (!word || *word == 0) continue;
    if (const auto sym = image.symbol_at(*word & ~1u)) m.handler_names[static_cast<std::size_t>(n)] = sym->name;
  }
  auto range_of = [&](std::string_view name) -> std::optional<AddressRange> {
    const auto sym = image.symbol(name);
    if (!sym) return std::nullopt;
    const std::uint32_t start = sym->value & ~1u;
    return AddressRange{start, start + std::max<std::uint32_t>(sym->size, 2)};
  };
  if (const auto r = range_of("Error_Handler")) m.error_handler = *r;
  for (const char* name : {"HardFault_Handler", "NMI_Handler", "Default_Handler"})
    if (const auto r = range_of(name)) m.fault_loops.push_back(*r);
  reset();
}

void Board::reset() {
  Impl& m = *impl_;
  m.input({HostInput::Kind::Reset, m.clock.now, {}});
  m.apply_image();
  m.system_reset();
}

Halt Board::run_until(Time until) {
  Impl& m = *impl_;
  if (m.halt != Halt::Running && m.halt != Halt::Breakpoint) return m.halt;
  m.halt = Halt::Running;
  while (m.clock.now < until) {
    // A core that masked interrupts is checked for an endless loop before each slice.
    bool endless = false;
    StopReason reason = m.cpu.primask() ? m.probe_endless(until, endless) : StopReason::Deadline;
    if (reason == StopReason::Deadline && !endless && m.clock.now < until)
      reason = m.cpu.run_until(std::min(until, m.clock.now + kHaltCheckSlice));
    if (reason == StopReason::ResetRequested) {
      m.system_reset();
      continue;
    }
    m.halt = m.classify_stop(reason);
    if (m.halt == Halt::Running && endless)
      m.halt = m.error_handler.contains(m.cpu.reg(15)) ? Halt::ErrorHandler : Halt::Hang;
    if (m.halt != Halt::Running) m.halt_time = m.halt_began(m.halt);
    // The flush keeps the pins' drivers from holding long histories; many slices share one.
    if (!m.pins.observers.empty() &&
        (m.halt != Halt::Running || m.clock.now >= m.pins_flushed_at + kPinFlushEvery))
      flush_pins();
    if (m.halt != Halt::Running) {
      m.halt_pc = m.cpu.reg(15);
      break;
    }
  }
  return m.halt;
}

Time Board::now() const { return impl_->clock.now; }
Halt Board::halt() const { return impl_->halt; }
Time Board::halt_time() const { return impl_->halt_time; }
std::uint32_t Board::halt_pc() const { return impl_->halt_pc; }

std::string Board::halt_symbol() const {
  if (!impl_->image) return "";
  const auto sym = impl_->image->symbol_at(impl_->halt_pc);
  return sym ? sym->name : "";
}
void Board::resume() { impl_->halt = Halt::Running; }

void Board::console_send(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  impl_->input({HostInput::Kind::Bytes, now(), {bytes.begin(), bytes.end()}});
  for (const std::uint8_t b : bytes) impl_->usart.host_send(b, impl_->console_start());
}

std::size_t Board::console_room() const {
  const std::size_t queued = impl_->usart.host_frames_queued();
  return queued < kConsoleInputBuffer ? kConsoleInputBuffer - queued : 0;
}

std::size_t Board::console_offer(std::span<const std::uint8_t> bytes) {
  const std::size_t taken = std::min(bytes.size(), console_room());
  console_send(bytes.first(taken));
  return taken;
}

void Board::console_send_framing_error(std::uint8_t byte) {
  impl_->input({HostInput::Kind::FramingError, now(), {byte}});
  impl_->usart.host_send_framing_error(byte, impl_->console_start());
}

void Board::console_send_break() {
  impl_->input({HostInput::Kind::Break, now(), {}});
  impl_->usart.host_send_break(impl_->console_start());
}

const std::vector<ConsoleByte>& Board::console_output() const { return impl_->console; }

void Board::on_console_byte(std::function<void(const ConsoleByte&)> listener) {
  impl_->console_listeners.push_back(std::move(listener));
}

void Board::inject(Fault fault) {
  Impl& m = *impl_;
  switch (fault) {
    case Fault::Hsi48NeverReady: m.rcc.inject(Rcc::Stuck::Hsi48Ready); break;
    case Fault::Hsi14NeverReady: m.rcc.inject(Rcc::Stuck::Hsi14Ready); break;
    case Fault::ClockSwitchStuck: m.rcc.inject(Rcc::Stuck::ClockSwitch); break;
    case Fault::AdcNeverReady: m.adc.inject_never_ready(); break;
    case Fault::AdcCalibrationStuck: m.adc.inject_calibration_stuck(); break;
    case Fault::UsartTeackStuck: m.usart.inject_teack_stuck(); break;
    case Fault::UsartReackStuck: m.usart.inject_reack_stuck(); break;
    case Fault::DmaTransferError: m.dma.inject_transfer_error(); break;
  }
}

void Board::inject(Fault fault, Time at) {
  Impl& m = *impl_;
  if (at <= m.clock.now) return inject(fault);
  auto slot = std::make_unique<EventSlot>(m.scheduler, "board.inject", 0, [this, fault](Time) { inject(fault); });
  slot->arm(at);
  m.injections.push_back(std::move(slot));
}

void Board::set_trimmer(std::uint16_t code) {
  impl_->trimmer = std::min<std::uint16_t>(code, 4095);
  impl_->input({HostInput::Kind::Trimmer, now(), {}, impl_->trimmer});
  impl_->adc.set_input_code(kTrimmerChannel, impl_->trimmer);
}

void Board::on_host_input(std::function<void(const HostInput&)> listener) {
  impl_->input_listeners.push_back(std::move(listener));
}

void Board::add_pin_observer(PinObserver& observer) {
  Impl& m = *impl_;
  if (m.pins.observers.empty())
    for (const int pin : {kConsoleTxPin, kChannel1Pin, kChannel2Pin}) m.gpioa.watch(pin);
  m.pins.observers.push_back(&observer);
}

void Board::flush_pins() {
  Impl& m = *impl_;
  // Flushed at this very time already (the slice loop's flush, then a hook's): nothing is new.
  if (m.pins.observers.empty() || m.clock.now == 0 || m.clock.now == m.pins_flushed_at) return;
  m.pins_flushed_at = m.clock.now;
  m.gpioa.flush_edges(m.clock.now - 1, m.pins);
}

void Board::flush_pins_at_end() {
  Impl& m = *impl_;
  if (m.pins.observers.empty()) return;
  m.gpioa.flush_edges(m.clock.now, m.pins);
}

void Board::on_sample_timer_restart(std::function<void(const SampleTimerRestart&)> listener) {
  impl_->restart_listeners.push_back(std::move(listener));
}

std::optional<std::uint32_t> Board::symbol(std::string_view name) const {
  if (!impl_->image) return std::nullopt;
  const auto sym = impl_->image->symbol(name);
  if (!sym) return std::nullopt;
  return sym->value;
}

std::uint32_t Board::read32(std::uint32_t address) {
  std::uint32_t value = 0;
  if (impl_->bus.read(address, 4, value) != Access::Ok) return 0;
  return value;
}

void Board::write32(std::uint32_t address, std::uint32_t value) {
  (void)impl_->bus.write(address, 4, value);
}

std::uint32_t Board::read_symbol32(std::string_view name) {
  const auto address = symbol(name);
  if (!address) throw std::runtime_error("no symbol '" + std::string(name) + "' in the image");
  return read32(*address);
}

BoardStats Board::stats() const {
  Impl& m = *impl_;
  BoardStats s;
  const Time now = m.clock.now;
  s.virtual_seconds = to_seconds(now);
  s.instructions = m.cpu.instructions();
  s.cycles = m.cpu.cycles();
  for (int n = 1; n < exc::kCount; ++n)
    if (const std::uint64_t count = m.cpu.exception_entries(n)) s.exceptions[m.exception_name(n)] += count;
  m.dma.sync(now);
  for (int ch = 1; ch <= 5; ++ch) s.dma_transfers[ch - 1] = m.dma.transfers(ch);
  s.min_sp = m.cpu.min_sp();
  s.carrier_on_seconds[0] = m.tim3.output_on_seconds(now);
  s.carrier_on_seconds[1] = m.tim14.output_on_seconds(now);
  Timer* sample[2] = {&m.tim1, &m.tim2};
  for (int ch = 0; ch < 2; ++ch)
    if (m.rcc.gate_on(sample[ch]->shape().gate)) s.ticks[ch] = sample[ch]->peek_auto_reload() + 1;
  s.bus_clock_hz = static_cast<double>(kTicksPerSecond) / static_cast<double>(m.clock.cycle);
  // Looking must not change what the core concludes about the loop it is in.
  const bool time_dependent = m.clock.time_dependent_read;
  Timer* carrier[2] = {&m.tim3, &m.tim14};
  for (int ch = 0; ch < 2; ++ch) {
    std::uint32_t cr1 = 0, ccer = 0;
    if (m.rcc.gate_on(carrier[ch]->shape().gate) && carrier[ch]->read(kTimerCr1, 4, cr1) == Access::Ok &&
        carrier[ch]->read(kTimerCcer, 4, ccer) == Access::Ok)
      s.carrier_on[ch] = (cr1 & 1u) != 0 && (ccer & 1u) != 0;  // CEN, CC1E
  }
  m.clock.time_dependent_read = time_dependent;
  return s;
}

Cpu& Board::cpu() { return impl_->cpu; }
Bus& Board::bus() { return impl_->bus; }
Diagnostics& Board::diagnostics() { return impl_->diagnostics; }

}  // namespace sim
