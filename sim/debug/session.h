#pragma once
// One debugger connection: reads GDB's packets, answers them against a Target and keeps
// the run state (halted by the debugger, or running on its behalf).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "debug/rsp.h"
#include "debug/target.h"

namespace sim::debug {

struct SessionOptions {
  // Let pending interrupts be taken during a single step (off: masked, as most stubs do).
  bool step_irqs = false;
};

// The target description the stub sends: the M-profile core registers, then the
// system registers, numbered as in Reg.
std::string_view target_xml();

class Session {
 public:
  using Send = std::function<void(std::string_view bytes)>;
  using Log = std::function<void(const std::string& line)>;
  enum class End : std::uint8_t { None, Detach, Kill };

  // `initial` is what '?' reports before the first resume: why the target is halted.
  Session(Target& target, SessionOptions options, Send send, Log log,
          Stop initial = Stop{Stop::Kind::Attach});

  // Bytes as they arrive from the debugger, in any split.
  void receive(std::string_view bytes);
  // The debugger resumed the target and wants to hear when it stops.
  bool running() const { return running_; }
  // The running target stopped (a slice that ran out is not a stop).
  void stopped(const Stop& stop);
  // The debugger detached or killed: the connection is to be closed.
  End ended() const { return end_; }
  // Takes out every breakpoint and watchpoint this session put in.
  void remove_all_points();

 private:
  void handle_packet(const std::string& payload);
  // The answer to send now; nullopt when there is none (or it was sent already).
  std::optional<std::string> dispatch(std::string_view packet);
  void reply(std::string_view payload);
  void console_output(std::string_view text);
  void send_stop(const Stop& stop);
  std::string stop_reply(const Stop& stop) const;

  std::string read_registers();
  std::string write_registers(std::string_view hex);
  std::string read_one_register(std::string_view args);
  std::string write_one_register(std::string_view args);
  std::string read_memory(std::string_view args);
  std::string write_memory(std::string_view args, bool binary);
  std::string insert_point(std::string_view args, bool insert);
  std::string resume(std::string_view args, bool step);
  std::string vcont(std::string_view actions);
  std::string query_supported();
  std::string read_features(std::string_view args);
  std::string monitor(std::string_view hex_command);
  std::string step_once();
  std::string malformed(std::string_view packet, std::string_view why);

  Target& target_;
  SessionOptions options_;
  Send send_;
  Log log_;
  PacketDecoder decoder_;
  bool acks_ = true;
  bool running_ = false;
  End end_ = End::None;
  std::string last_reply_;
  Stop last_stop_{Stop::Kind::Attach};
  // The core stops after a watched access has completed; GDB then steps once with the
  // watchpoints out to get past the access. That step must not run another instruction.
  bool step_after_watch_is_done_ = false;

  std::map<std::uint32_t, int> breakpoints_;   // address -> insertions (Z0 and Z1)
  std::map<std::uint32_t, int> hw_breakpoints_;
  struct Watch {
    std::uint32_t address, length;
    WatchKind kind;
  };
  std::vector<Watch> watchpoints_;
};

}  // namespace sim::debug
