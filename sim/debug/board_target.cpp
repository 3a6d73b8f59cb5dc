/*
 * Carries out debugger requests on one simulated Board: register and memory access, breakpoints,
 * watchpoints, stepping and running. Each point is recorded here as well as in the core, so that a
 * stop can be matched to the debugger's own point and the core's lists can be filled again after a
 * reset. A run or a step ends with a reason from the board or core, which stop_for() or step()
 * turns into a Stop; both ask watch_stop() which watchpoint was meant. Memory accesses stop at the
 * first refusal and return how many bytes were done.
 */
#include "debug/board_target.h"

#include <algorithm>
#include <charconv>

#include "bus/bus.h"
#include "core/cpu.h"

namespace sim::debug {
namespace {

sim::WatchKind core_kind(WatchKind kind) {
  switch (kind) {
    case WatchKind::Write: return sim::WatchKind::Write;
    case WatchKind::Read: return sim::WatchKind::Read;
    case WatchKind::Access: break;
  }
  return sim::WatchKind::Access;
}

bool in_ram(std::uint32_t address, std::uint32_t length) {
  // Written with subtractions because address + length could wrap: 0xFFFFFFFC plus 8 is 4 in 32
  // bits. The length test comes before kRamSize - length for the same reason.
  return address >= Bus::kRamBase && length <= Bus::kRamSize &&
         address - Bus::kRamBase <= Bus::kRamSize - length;
}

// The widest access that is aligned at `address` and fits in `left` bytes.
unsigned access_size(std::uint32_t address, std::size_t left) {
  // Seven bytes from an address ending in 2 go as 2, then 4, then 1.
  if (address % 4 == 0 && left >= 4) return 4;
  if (address % 2 == 0 && left >= 2) return 2;
  return 1;
}

}  // namespace

BoardTarget::BoardTarget(Board& board) : board_(board) {}

std::uint32_t BoardTarget::read_register(int reg) {
  Cpu& cpu = board_.cpu();
  // Numbers 0 to kPc index the core's register file directly. A negative or unknown number ends in
  // the default and reads as 0, so the caller has to check the range if it needs to tell that
  // apart from a register holding 0.
  if (reg >= 0 && reg <= kPc) return cpu.reg(reg);
  switch (reg) {
    case kXpsr: return cpu.xpsr();
    case kMsp: return cpu.msp();
    case kPsp: return cpu.psp();
    case kPrimask: return cpu.primask();
    case kControl: return cpu.control();
    default: return 0;
  }
}

void BoardTarget::write_register(int reg, std::uint32_t value) {
  Cpu& cpu = board_.cpu();
  if (reg >= 0 && reg <= kPc) return cpu.set_reg(reg, value);
  switch (reg) {
    case kXpsr: return cpu.set_xpsr(value);
    case kMsp: return cpu.set_msp(value);
    case kPsp: return cpu.set_psp(value);
    case kPrimask: return cpu.set_primask(value);
    case kControl: return cpu.set_control(value);
    default: return;
  }
}

std::size_t BoardTarget::read_memory(std::uint32_t address, std::span<std::uint8_t> out) {
  Bus& bus = board_.bus();
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    // Tried byte by byte, so a range may start in memory that peek serves and go on into addresses
    // it refuses. Only a refused address costs a real bus read.
    if (bus.peek(at, out[done])) {
      ++done;
      continue;
    }
    // A device register: one access as the core would make it, with its side effects.
    const unsigned size = access_size(at, out.size() - done);
    std::uint32_t value = 0;
    // The bytes before the refused access stay valid and are counted in the result.
    if (bus.read(at, size, value) != Access::Ok) break;
    // Lowest byte first: 0x11223344 read as a word fills out with 44 33 22 11.
    for (unsigned i = 0; i < size; ++i) out[done + i] = static_cast<std::uint8_t>(value >> (8 * i));
    done += size;
  }
  return done;
}

// Sets `offset` only when it returns true. Flash can be seen at two places: at its own base, and
// from address 0 while the boot alias selects main flash; both give the same offset into the
// array.
bool BoardTarget::in_flash(std::uint32_t address, std::uint32_t& offset) {
  if (address >= Bus::kFlashBase && address - Bus::kFlashBase < Bus::kFlashSize) {
    offset = address - Bus::kFlashBase;
    return true;
  }
  if (board_.bus().boot_alias() == BootAlias::MainFlash && address < Bus::kFlashSize) {
    offset = address;
    return true;
  }
  return false;
}

std::size_t BoardTarget::write_memory(std::uint32_t address, std::span<const std::uint8_t> in) {
  Bus& bus = board_.bus();
  std::size_t done = 0;
  while (done < in.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    std::uint32_t offset = 0;
    // Asked again at each step, so a range that runs out of flash continues as bus writes from
    // there.
    if (in_flash(at, offset)) {
      // Programmed as a debug probe does (GDB's load, patching code), not as a bus write.
      bus.flash()[offset] = in[done++];
      continue;
    }
    const unsigned size = access_size(at, in.size() - done);
    std::uint32_t value = 0;
    for (unsigned i = 0; i < size; ++i) value |= static_cast<std::uint32_t>(in[done + i]) << (8 * i);
    // What was written before the refused access stays written; the short count is how the caller
    // learns of it.
    if (bus.write(at, size, value) != Access::Ok) break;
    done += size;
  }
  return done;
}

bool BoardTarget::add_breakpoint(std::uint32_t address) {
  // Bit 0 is the Thumb flag of a code address, not part of the location: 0x08000101 and 0x08000100
  // are one breakpoint. Removal clears it in the same way, or the entry would not be found.
  address &= ~1u;
  // A repeated address succeeds without a second entry, so a single removal clears it. Whoever
  // needs counting does it above this class.
  if (breakpoints_.contains(address)) return true;
  // The core is asked first; a refusal leaves the set unchanged, so the set holds only breakpoints
  // the core accepted.
  if (!board_.cpu().add_breakpoint(address)) return false;
  breakpoints_.insert(address);
  return true;
}

bool BoardTarget::remove_breakpoint(std::uint32_t address) {
  address &= ~1u;
  if (breakpoints_.erase(address) == 0) return false;
  board_.cpu().remove_breakpoint(address);
  return true;
}

bool BoardTarget::add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  if (!in_ram(address, length)) return false;  // the core watches its RAM accesses only
  watchpoints_.push_back({address, length, kind});
  board_.cpu().add_watchpoint(address, length, core_kind(kind));
  return true;
}

bool BoardTarget::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) {
  // Address, length and kind must all match, and one call takes out one entry, so equal
  // watchpoints are removed one at a time.
  const auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watch& w) {
    return w.address == address && w.length == length && w.kind == kind;
  });
  if (it == watchpoints_.end()) return false;
  watchpoints_.erase(it);
  board_.cpu().remove_watchpoint(address, length, core_kind(kind));
  return true;
}

Stop BoardTarget::watch_stop() {
  // The core tells the address of the access, not which watchpoint it hit; GDB wants an
  // address inside one of its ranges, and the kind of that one.
  const std::uint32_t access = board_.cpu().last_watch_address();
  const Watch* best = nullptr;
  for (const auto& w : watchpoints_) {
    // Overlap test that takes the access as four bytes wide, since its width is not known here. A
    // watch on 2 bytes at 0x20000002 matches an access at 0x20000000, as 0x20000004 is above its
    // start.
    if (access + 4 > w.address && access < w.address + w.length) {
      // The first match stands unless a later one has kind Access, which covers both reads and
      // writes.
      if (!best || w.kind == WatchKind::Access) best = &w;
    }
  }
  if (!best) return Stop{Stop::Kind::Watchpoint, WatchKind::Write, access};
  // The access may begin below the range; max() moves the address into it. In the case above
  // 0x20000002 is reported, not 0x20000000.
  return Stop{Stop::Kind::Watchpoint, best->kind, std::max(access, best->address)};
}

Stop BoardTarget::stop_for(Halt halt) {
  switch (halt) {
    case Halt::Bkpt: return Stop{Stop::Kind::Bkpt};
    case Halt::Lockup: return Stop{Stop::Kind::Lockup};
    case Halt::HardFault: return Stop{Stop::Kind::Fault};
    case Halt::ErrorHandler:
    case Halt::Hang: return Stop{Stop::Kind::ErrorHandler};  // the firmware stopped for good
    case Halt::Breakpoint: {
      // A watched access just before a breakpointed instruction stops on that PC too.
      const std::uint32_t pc = board_.cpu().reg(kPc);
      // Both tests must hold: the core says it stopped at a breakpoint, and the PC is one of the
      // debugger's. Otherwise the halt is taken as a watchpoint hit.
      if (board_.cpu().stopped_at_breakpoint() && breakpoints_.contains(pc)) {
        return Stop{Stop::Kind::Breakpoint};
      }
      return watch_stop();
    }
    // Any other halt becomes None, which the server takes as nothing to report.
    default: return Stop{Stop::Kind::None};
  }
}

Stop BoardTarget::step(bool mask_interrupts) {
  switch (board_.cpu().step(mask_interrupts)) {
    case StopReason::Watchpoint: return watch_stop();
    case StopReason::Bkpt: return Stop{Stop::Kind::Bkpt};
    case StopReason::Lockup: return Stop{Stop::Kind::Lockup};
    case StopReason::ResetRequested:
      // The reset is carried out here, with the points put back, before it is reported.
      reset();
      return Stop{Stop::Kind::Reset};
    default: return Stop{Stop::Kind::Step};
  }
}

Stop BoardTarget::run_slice() { return stop_for(board_.run_for(kSlice)); }

void BoardTarget::reset() {
  board_.reset();
  // Whatever the reset did to the core's lists, the debugger's points stay in.
  Cpu& cpu = board_.cpu();
  for (std::uint32_t address : breakpoints_) {
    // Removing first keeps a point that survived the reset from being entered twice.
    cpu.remove_breakpoint(address);
    cpu.add_breakpoint(address);
  }
  for (const auto& w : watchpoints_) {
    cpu.remove_watchpoint(w.address, w.length, core_kind(w.kind));
    cpu.add_watchpoint(w.address, w.length, core_kind(w.kind));
  }
}

// 336 ticks make 1000 ns. The multiplication has to come first: 1000 / 336 alone would truncate to
// 2.
std::uint64_t BoardTarget::virtual_time_ns() const { return board_.now() * 1000 / 336; }

std::uint64_t BoardTarget::instructions() const { return board_.cpu().instructions(); }

std::string BoardTarget::monitor_help() const {
  return "monitor pot N     set the trimmer on PA4 to the ADC code N (0..4095)\n";
}

std::optional<std::string> BoardTarget::monitor(std::string_view command) {
  // nullopt means the command belongs to someone else; a string is the answer, error texts
  // included. Only the prefix is tested, so "pot5" works and "potato" gets the error for 'ato'.
  if (!command.starts_with("pot")) return std::nullopt;
  std::string_view value_text = command.substr(3);
  while (!value_text.empty() && (value_text.front() == ' ' || value_text.front() == '\t'))
    value_text.remove_prefix(1);
  unsigned value = 0;
  const auto [end, error] =
      std::from_chars(value_text.data(), value_text.data() + value_text.size(), value);
  // from_chars skips no blanks, hence the loop above, and stops at the first character that is not
  // a digit. Comparing `end` with the end of the text refuses "12x", which would otherwise count
  // as 12.
  if (value_text.empty() || error != std::errc{} || end != value_text.data() + value_text.size() ||
      value > 4095) {
    return "monitor pot: expected an ADC code 0..4095, got '" + std::string(value_text) + "'\n";
  }
  board_.set_trimmer(static_cast<std::uint16_t>(value));
  return "trimmer at " + std::to_string(value) + " of 4095\n";
}

}  // namespace sim::debug
