/*
 * Speaks GDB's remote protocol for one connection, driving a Target. receive() feeds the bytes to
 * the decoder, dispatch() picks a handler for each good packet, and handle_packet() sends the text
 * the handler returns. A continue only sets running_; the owner then runs the target and calls
 * stopped(), which sends the answer that was left open. A step is carried out at once and answered
 * directly. The session counts the points GDB asked for, so that remove_all_points() can take them
 * out of the target at the end.
 */
#include "debug/session.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace sim::debug {
namespace {

// Tied to the decoder's limit, so the size promised to GDB is one the decoder accepts. Reads are
// cut to half of it, as a byte takes two hex digits.
constexpr std::size_t kPacketSize = PacketDecoder::kMaxPayload;

// The order fixes the register numbers used by the g, G, p and P packets: an entry without regnum
// gets the previous number plus one, so pc is 15, xpsr 16 and control 20. Moving or inserting an
// entry renumbers those after it, and the register constants must agree.
constexpr std::string_view kTargetXml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32" regnum="0"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" type="data_ptr" regnum="17"/>
    <reg name="psp" bitsize="32" type="data_ptr"/>
    <reg name="primask" bitsize="32" group="system"/>
    <reg name="control" bitsize="32" group="system"/>
  </feature>
</target>
)";

// Kept apart from the last line so that the target's own commands can be listed in between.
constexpr std::string_view kMonitorHelp =
    "monitor reset     reset the board; the core holds at its first instruction\n"
    "monitor time      virtual time and instructions executed so far\n";
constexpr std::string_view kMonitorHelpLast = "monitor help      this list\n";

// Splits "a,b" at the first `sep`; false when it is missing.
bool split(std::string_view text, char sep, std::string_view& left, std::string_view& right) {
  // Later separators stay in `right`, which matters for binary data that may contain one. On
  // failure `left` and `right` are unchanged.
  const auto at = text.find(sep);
  if (at == std::string_view::npos) return false;
  left = text.substr(0, at);
  right = text.substr(at + 1);
  return true;
}

// The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string hex_address(std::uint32_t value) {
  // A 32-bit value has at most eight hex digits. to_chars writes no terminator, so result.ptr
  // marks the end.
  char buffer[9];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  return std::string(buffer, result.ptr);
}

// Makes packet text fit for a log line: control and non-ASCII bytes become \xNN, and anything
// beyond 60 characters is cut and marked with dots.
std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 60)) {
    // Without this a negative char would print as more than two hex digits.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      out += c;
    } else {
      char buffer[5];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", u);
      out += buffer;
    }
  }
  if (text.size() > 60) out += "...";
  return out;
}

}  // namespace

std::string_view target_xml() { return kTargetXml; }

// `initial` becomes the answer to the '?' with which GDB asks why the target is halted.
Session::Session(Target& target, SessionOptions options, Send send, Log log, Stop initial)
    : target_(target),
      options_(options),
      send_(std::move(send)),
      log_(std::move(log)),
      last_stop_(initial) {}

void Session::receive(std::string_view bytes) {
  using Kind = PacketDecoder::Event::Kind;
  for (char byte : bytes) {
    // After a detach or kill the rest of the received bytes is ignored.
    if (end_ != End::None) return;
    auto event = decoder_.feed(byte);
    if (!event) continue;
    switch (event->kind) {
      case Kind::Packet:
        // Sent before the packet is handled, so the '+' precedes the reply and QStartNoAckMode
        // itself is still acknowledged.
        if (acks_) send_("+");
        handle_packet(event->payload);
        break;
      case Kind::BadPacket:
        log_("bad packet (" + event->payload + "), asked for it again");
        if (acks_) send_("-");
        break;
      case Kind::Nack:
        // The stored reply is already framed and goes out unchanged.
        if (acks_ && !last_reply_.empty()) send_(last_reply_);
        break;
      case Kind::Interrupt:
        // Ignored while halted: GDB is not waiting for a stop then, and an extra reply would be
        // taken as the answer to its next packet.
        if (running_) stopped(Stop{Stop::Kind::Interrupt});
        break;
      case Kind::Ack:
      case Kind::Junk:
        break;
    }
  }
}

void Session::reply(std::string_view payload) {
  // Kept until the next reply in case GDB asks for it again with '-'.
  last_reply_ = frame(payload);
  send_(last_reply_);
}

// Sent as an 'O' packet, "hi" as "O6869". It bypasses reply(), so a '-' repeats the last real
// answer and not console text.
void Session::console_output(std::string_view text) { send_(frame("O" + to_hex(text))); }

void Session::stopped(const Stop& stop) {
  // A stop is the answer to a resume; without one outstanding there is nothing to answer.
  if (!running_) return;
  running_ = false;
  send_stop(stop);
}

void Session::send_stop(const Stop& stop) {
  last_stop_ = stop;
  // Set only for a watchpoint; step_once() then answers the next step without moving the core.
  step_after_watch_is_done_ = stop.kind == Stop::Kind::Watchpoint;
  reply(stop_reply(stop));
}

// Two hex digits after 'T' are the signal: 02 is SIGINT, 05 SIGTRAP. It changes nothing, so '?'
// can ask for the same reason repeatedly.
std::string Session::stop_reply(const Stop& stop) const {
  switch (stop.kind) {
    case Stop::Kind::Interrupt: return "T02";
    case Stop::Kind::Lockup:
    case Stop::Kind::Fault: return "T0b";  // SIGSEGV: the core faulted
    case Stop::Kind::ErrorHandler: return "T06";  // SIGABRT: the firmware gave up
    case Stop::Kind::Watchpoint: {
      const char* what = stop.watch == WatchKind::Write  ? "watch"
                         : stop.watch == WatchKind::Read ? "rwatch"
                                                         : "awatch";
      // A write to 0x20000010 gives "T05watch:20000010;".
      return std::string("T05") + what + ":" + hex_address(stop.address) + ";";
    }
    case Stop::Kind::Breakpoint: {
      const std::uint32_t pc = target_.read_register(kPc);
      // The target does not tell the two sorts apart, so the tables decide. An address in both is
      // reported as a software breakpoint.
      if (hw_breakpoints_.contains(pc) && !breakpoints_.contains(pc)) return "T05hwbreak:;";
      return "T05swbreak:;";
    }
    default: return "T05";
  }
}

void Session::handle_packet(const std::string& payload) {
  const std::optional<std::string> answer = dispatch(payload);
  // Resuming packets answer later, with the stop; 'k' has no answer at all.
  if (running_ || !answer) return;
  reply(*answer);
}

// Returns the error reply, so that a handler can log and answer in one statement.
std::string Session::malformed(std::string_view packet, std::string_view why) {
  log_("malformed packet '" + printable(packet) + "': " + std::string(why));
  return "E01";
}

std::optional<std::string> Session::dispatch(std::string_view packet) {
  // An empty answer is the protocol's "not supported". The test also keeps front() away from an
  // empty view.
  if (packet.empty()) return "";
  const char command = packet.front();
  const std::string_view args = packet.substr(1);
  switch (command) {
    case '?': return stop_reply(last_stop_);
    case 'g': return read_registers();
    case 'G': return write_registers(args);
    case 'p': return read_one_register(args);
    case 'P': return write_one_register(args);
    case 'm': return read_memory(args);
    case 'M': return write_memory(args, false);
    case 'X': return write_memory(args, true);
    case 'Z': return insert_point(args, true);
    case 'z': return insert_point(args, false);
    case 'c':
    // What follows 'C' or 'S' is a signal, not an address: the 05 of "C05" would otherwise be
    // written to the PC. It is dropped, as the core takes no signals.
    case 'C': return resume(command == 'c' ? args : std::string_view{}, false);
    case 's':
    case 'S': return resume(command == 's' ? args : std::string_view{}, true);
    // There is one thread, so selecting it or asking whether it lives succeeds.
    case 'H': return "OK";
    case 'T': return "OK";
    case 'D':
      // Only a mark: the OK still has to go out, and the owner ends the connection when it sees
      // ended().
      end_ = End::Detach;
      return "OK";
    case 'k':
      end_ = End::Kill;
      return std::nullopt;
    default: break;
  }
  if (packet.starts_with("qSupported")) return query_supported();
  if (packet.starts_with("qXfer:features:read:")) {
    return read_features(packet.substr(std::string_view("qXfer:features:read:").size()));
  }
  if (packet.starts_with("qRcmd,")) return monitor(packet.substr(6));
  if (packet == "QStartNoAckMode") {
    // Sent here, with nullopt returned so that handle_packet() does not answer a second time.
    reply("OK");
    acks_ = false;  // from the next packet on
    return std::nullopt;
  }
  // Says that GDB attached to something already running, so on quitting it detaches instead of
  // killing.
  if (packet == "qAttached" || packet.starts_with("qAttached:")) return "1";
  if (packet == "qSymbol::") return "OK";
  if (packet == "vCont?") return "vCont;c;C;s;S";
  if (packet.starts_with("vCont;")) return vcont(packet.substr(6));
  if (packet.starts_with("vKill")) {
    end_ = End::Kill;
    return "OK";
  }
  // Everything else is a feature this stub does not have: the empty answer says so.
  return "";
}

std::string Session::query_supported() {
  // The text is 87 characters long with PacketSize=4000, so it fits with its terminator. snprintf
  // would cut a longer list without notice; enlarge the buffer when adding a feature.
  char buffer[96];
  std::snprintf(buffer, sizeof buffer,
                "PacketSize=%zx;qXfer:features:read+;QStartNoAckMode+;vContSupported+;"
                "swbreak+;hwbreak+",
                kPacketSize);
  return buffer;
}

std::string Session::read_features(std::string_view args) {
  std::string_view annex, range;
  // Expects "annex:offset,length", with both numbers in hex.
  if (!split(args, ':', annex, range)) return malformed(args, "no annex");
  if (annex != "target.xml") return "E00";
  std::string_view offset_text, length_text;
  if (!split(range, ',', offset_text, length_text)) return malformed(args, "no length");
  const auto offset = parse_hex_number(offset_text);
  const auto length = parse_hex_number(length_text);
  if (!offset || !length) return malformed(args, "offset or length is not hex");
  const std::string_view xml = kTargetXml;
  // Reading at or past the end gives an empty last part, and it keeps substr() from throwing.
  if (*offset >= xml.size()) return "l";
  // Escaping can turn one byte into two, hence half the packet size.
  const std::string_view part = xml.substr(*offset, std::min<std::size_t>(*length, kPacketSize / 2));
  // 'l' marks the last part; after 'm' GDB asks again from the next offset.
  const bool last = *offset + part.size() >= xml.size();
  return (last ? "l" : "m") +
         escape_binary(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
}

std::string Session::read_registers() {
  std::string out;
  // Register order and width follow the description in kTargetXml; the block carries no numbers of
  // its own.
  for (int reg = 0; reg < kRegCount; ++reg) out += le32_hex(target_.read_register(reg));
  return out;
}

std::string Session::write_registers(std::string_view hex) {
  // r0..pc at least (an older GDB's block), every register of the description at most.
  if (hex.size() < 8 * 16 || hex.size() > 8 * kRegCount || hex.size() % 8 != 0)
    return malformed(hex, "register block size");
  // The whole block is parsed before anything is written, so a bad digit near its end leaves every
  // register as it was.
  std::vector<std::uint32_t> values;
  for (std::size_t at = 0; at < hex.size(); at += 8) {
    const auto value = parse_le32_hex(hex.substr(at, 8));
    if (!value) return malformed(hex, "register block is not hex");
    values.push_back(*value);
  }
  // A shorter block leaves the registers above it untouched.
  for (std::size_t reg = 0; reg < values.size(); ++reg) {
    target_.write_register(static_cast<int>(reg), values[reg]);
  }
  return "OK";
}

std::string Session::read_one_register(std::string_view args) {
  const auto reg = parse_hex_number(args);
  if (!reg) return malformed(args, "register number is not hex");
  // Tested before the cast to int, where a number from 0x80000000 up would turn negative.
  if (*reg >= kRegCount) return "E00";
  return le32_hex(target_.read_register(static_cast<int>(*reg)));
}

std::string Session::write_one_register(std::string_view args) {
  std::string_view number, value_text;
  if (!split(args, '=', number, value_text)) return malformed(args, "no '='");
  const auto reg = parse_hex_number(number);
  // The number is plain hex but the value comes in target byte order: "f=00010008" sets register
  // 15 to 0x08000100.
  const auto value = parse_le32_hex(value_text);
  if (!reg || !value) return malformed(args, "register or value is not hex");
  if (*reg >= kRegCount) return "E00";
  target_.write_register(static_cast<int>(*reg), *value);
  return "OK";
}

std::string Session::read_memory(std::string_view args) {
  std::string_view address_text, length_text;
  if (!split(args, ',', address_text, length_text)) return malformed(args, "no length");
  const auto address = parse_hex_number(address_text);
  const auto length = parse_hex_number(length_text);
  if (!address || !length) return malformed(args, "address or length is not hex");
  // Limits what a request can allocate to 8192 bytes, whatever length it names. A shorter answer
  // than asked for is allowed, and GDB requests the rest.
  std::vector<std::uint8_t> data(std::min<std::size_t>(*length, kPacketSize / 2));
  const std::size_t got = target_.read_memory(*address, data);
  // An error only if not a single byte could be read; otherwise the readable front part is
  // returned.
  if (got == 0 && !data.empty()) return "E14";
  return to_hex(std::span(data).first(got));
}

// M and X: "addr,length:data", the data hex-encoded or escaped binary.
std::string Session::write_memory(std::string_view args, bool binary) {
  std::string_view header, data_text, address_text, length_text;
  // The first ':' ends the header, so a ':' among the binary data does no harm.
  if (!split(args, ':', header, data_text) || !split(header, ',', address_text, length_text)) {
    return malformed(args, "expected addr,length:data");
  }
  const auto address = parse_hex_number(address_text);
  const auto length = parse_hex_number(length_text);
  const auto data = binary ? unescape_binary(data_text) : from_hex(data_text);
  if (!address || !length) return malformed(args, "address or length is not hex");
  if (!data) return malformed(args, binary ? "data ends inside an escape" : "data is not hex");
  // The length counts decoded bytes, not characters: two bytes are four hex digits, or up to four
  // characters when escaped.
  if (data->size() != *length) return malformed(args, "length does not match the data");
  if (binary && data->empty()) return "OK";  // GDB's probe for X support
  // A partial write is an error too, though the bytes before the failure stay written.
  return target_.write_memory(*address, *data) == data->size() ? "OK" : "E14";
}

std::string Session::insert_point(std::string_view args, bool insert) {
  if (const auto semicolon = args.find(';'); semicolon != std::string_view::npos) {
    args = args.substr(0, semicolon);  // conditions evaluated on the target: not offered
  }
  std::string_view type_text, rest, address_text, kind_text;
  if (!split(args, ',', type_text, rest) || !split(rest, ',', address_text, kind_text)) {
    return malformed(args, "expected type,addr,kind");
  }
  const auto type = parse_hex_number(type_text);
  const auto address = parse_hex_number(address_text);
  const auto kind = parse_hex_number(kind_text);
  if (!type || !address || !kind) return malformed(args, "type, address or kind is not hex");

  if (*type == 0 || *type == 1) {
    // Software (type 0) and hardware (type 1) breakpoints are counted in separate tables but share
    // one breakpoint in the target.
    auto& table = *type == 0 ? breakpoints_ : hw_breakpoints_;
    const bool other = (*type == 0 ? hw_breakpoints_ : breakpoints_).contains(*address);
    if (insert) {
      // The target is asked only for the first use of an address. If it refuses, no count is
      // entered.
      if (!other && !table.contains(*address) && !target_.add_breakpoint(*address)) return "E01";
      ++table[*address];
    } else {
      auto it = table.find(*address);
      if (it == table.end()) return "E01";
      if (--it->second == 0) {
        table.erase(it);
        // Goes from the target only when neither table needs it. After Z0 and Z1 at one address,
        // z0 leaves the breakpoint in place and z1 removes it.
        if (!other) target_.remove_breakpoint(*address);
      }
    }
    return "OK";
  }
  if (*type >= 2 && *type <= 4) {
    const WatchKind watch = *type == 2 ? WatchKind::Write
                            : *type == 3 ? WatchKind::Read
                                         : WatchKind::Access;
    // For watchpoints the third field is the length in bytes.
    if (*kind == 0) return malformed(args, "zero-length watchpoint");
    if (insert) {
      if (!target_.add_watchpoint(*address, *kind, watch)) return "E01";
      // Recorded only after the target took it, so the list matches what has to be removed later.
      watchpoints_.push_back({*address, *kind, watch});
    } else {
      auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(), [&](const Watch& w) {
        return w.address == *address && w.length == *kind && w.kind == watch;
      });
      if (it == watchpoints_.end()) return "E01";
      watchpoints_.erase(it);
      target_.remove_watchpoint(*address, *kind, watch);
    }
    return "OK";
  }
  // Another type gets the empty answer, meaning not supported, rather than an error.
  return "";
}

void Session::remove_all_points() {
  // One removal for each address whatever its count, since the target holds it once; the next loop
  // skips addresses already handled here.
  for (const auto& [address, count] : breakpoints_) target_.remove_breakpoint(address);
  for (const auto& [address, count] : hw_breakpoints_) {
    if (!breakpoints_.contains(address)) target_.remove_breakpoint(address);
  }
  for (const auto& w : watchpoints_) target_.remove_watchpoint(w.address, w.length, w.kind);
  breakpoints_.clear();
  hw_breakpoints_.clear();
  watchpoints_.clear();
}

std::string Session::resume(std::string_view args, bool step) {
  if (!args.empty()) {
    const auto address = parse_hex_number(args);
    if (!address) return malformed(args, "resume address is not hex");
    target_.write_register(kPc, *address);
    // The PC has moved, so a following step must really execute.
    step_after_watch_is_done_ = false;
  }
  if (step) return step_once();
  step_after_watch_is_done_ = false;
  // Nothing is executed here: the owner sees running() and runs slices until one ends in a stop.
  running_ = true;
  return "";
}

std::string Session::step_once() {
  Stop stop{Stop::Kind::Step};
  // First step after a watchpoint stop: it is reported as a finished step while the core stays
  // where it is. The flag is cleared, so the step after that executes.
  if (step_after_watch_is_done_) {
    step_after_watch_is_done_ = false;
  } else {
    // Interrupts are masked unless the options ask for them, so a step is not diverted into a
    // handler.
    stop = target_.step(!options_.step_irqs);
  }
  last_stop_ = stop;
  // Same bookkeeping as in send_stop(), but the reply is returned for handle_packet() to send, as
  // running_ was not set.
  step_after_watch_is_done_ = stop.kind == Stop::Kind::Watchpoint;
  return stop_reply(stop);
}

std::string Session::vcont(std::string_view actions) {
  // All-stop with one thread: the first action is the one for the core.
  const std::string_view first = actions.substr(0, actions.find(';'));
  // Cuts off the thread: "s:1;c" gives "s:1" and then "s". Without a separator find() returns npos
  // and substr() keeps everything.
  const std::string_view action = first.substr(0, first.find(':'));
  // 'C' and 'S' carry a two-digit signal, hence the length of three; it is ignored here too.
  if (action == "c" || (action.size() == 3 && action[0] == 'C')) return resume({}, false);
  if (action == "s" || (action.size() == 3 && action[0] == 'S')) return resume({}, true);
  if (action == "t") return "OK";
  return malformed(actions, "unknown vCont action");
}

std::string Session::monitor(std::string_view hex_command) {
  const auto bytes = from_hex(hex_command);
  if (!bytes) return malformed(hex_command, "monitor command is not hex");
  const std::string text(bytes->begin(), bytes->end());
  const std::string_view command = trim(text);
  if (command == "help" || command.empty()) {
    // Output goes out as console packets before the final OK, which tells GDB that the command is
    // complete.
    console_output(std::string(kMonitorHelp) + target_.monitor_help() + std::string(kMonitorHelpLast));
  } else if (command == "reset") {
    target_.reset();
    // A later '?' must report the reset, and the first step after it must execute even if the last
    // stop was a watchpoint.
    last_stop_ = Stop{Stop::Kind::Reset};
    step_after_watch_is_done_ = false;
    // GDB keeps the registers it read before; it reads them anew after the next stop.
    console_output(
        "board reset; the core holds at the reset vector (GDB shows the new registers after "
        "'stepi' or 'maintenance flush register-cache')\n");
  } else if (command == "time") {
    const std::uint64_t ns = target_.virtual_time_ns();
    char buffer[128];
    // The remainder is padded to nine digits: 1000000005 ns prints as 1.000000005 s.
    std::snprintf(buffer, sizeof buffer, "virtual time %llu.%09llu s, %llu instructions\n",
                  static_cast<unsigned long long>(ns / 1'000'000'000),
                  static_cast<unsigned long long>(ns % 1'000'000'000),
                  static_cast<unsigned long long>(target_.instructions()));
    console_output(buffer);
  } else if (const auto answer = target_.monitor(command)) {
    console_output(*answer);
  } else {
    console_output("unknown monitor command '" + std::string(command) +
                   "'; 'monitor help' lists them\n");
  }
  // Also for an unknown command: the text already explains it, and an error code would add
  // nothing.
  return "OK";
}

}  // namespace sim::debug
