#pragma once
// A script run on a real board through its serial line, in real time: `send` and `break`
// go out at once, `wait` and `expect` read the line for that long. What arrives is shown,
// timed and scanned for readouts, which is all a serial line can know.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/virtual_time.h"
#include "app/script.h"
#include "serial/readouts.h"
#include "serial/serial_port.h"

namespace sim::serial {

struct LineResult {
  int exit_code = 0;    // 0 done, 1 an expect failed, 128+N signal N
  std::string message;  // one line for stderr; empty when there is nothing to say
};

struct LineRunSettings {
  Time line_slack = milliseconds(50);  // added to each expect's window
  bool menu_first = true;              // bring the board to its menu before the script
};

class LineRun {
 public:
  // A board at its menu answers `m` with the whole menu, which ends on this line.
  static constexpr std::string_view kMenuEnd = "e - exit\n\r";
  // How long the line stays silent before a board that was told `e` counts as idle: a
  // mode's readouts come every 0.5 s, its exit tone is 0.6 s of silence.
  static constexpr std::chrono::milliseconds kQuiet{1000};
  static constexpr std::chrono::seconds kSettleLimit{8};
  static constexpr std::chrono::milliseconds kMenuWithin{1500};

  // `console_out`: where the arriving bytes are written as they come (each may be null).
  LineRun(SerialPort& port, LineRunSettings settings, std::vector<std::FILE*> console_out);

  LineResult run(const app::Script& script);

  const std::string& received() const { return received_; }
  const std::vector<Readout>& readouts() const { return readouts_.readouts(); }
  // Device, rate, what was sent and what arrived, each with its time from the start.
  nlohmann::json report() const;

 private:
  using Clock = SerialPort::Clock;

  // Reads the line until `until` (or a stop signal); false on a signal.
  bool read_until(Clock::time_point until);
  // Reads one slice of at most kPollSlice; false on a signal.
  bool read_some(Clock::time_point until);
  void send(std::string_view bytes);
  void send_break();
  double since_start() const;
  LineResult stopped() const;
  // A board booted long before the line was opened: its start-up menu is gone. `e` ends
  // whatever mode it is in (an idle board drops it), then `m` brings the menu back as a
  // fresh start shows it; the script begins with that reply.
  LineResult bring_to_menu();

  SerialPort& port_;
  LineRunSettings settings_;
  std::vector<std::FILE*> console_out_;
  Clock::time_point start_;
  std::string received_;
  std::size_t cursor_ = 0;  // expect looks at what arrived after the previous match
  std::optional<double> script_start_;
  ReadoutScanner readouts_;
  nlohmann::json received_log_ = nlohmann::json::array();
  nlohmann::json sent_log_ = nlohmann::json::array();
};

}  // namespace sim::serial
