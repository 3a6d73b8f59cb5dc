#pragma once
// The serial line to a real board: its USB-serial adapter's device, held exclusively
// while a run uses it, raw 8N1 at the console's rate, and put back as it was found on
// every way out (return, exception, stop signal, crash).
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "serial/line_settings.h"

namespace sim::serial {

// The device cannot be used, or stopped working: what() is one line naming it.
class LineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SerialPort {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens, locks and sets up `path`; throws LineError when it is missing, busy, not a
  // terminal or refuses the rate. Stale bytes in its queues are dropped.
  SerialPort(const std::string& path, std::uint32_t baud);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  const std::string& path() const { return path_; }
  // The path as messages show it (control bytes escaped).
  const std::string& shown_path() const { return shown_; }
  // The rate the driver took (it may round what was asked for).
  std::uint32_t rate() const { return rate_; }

  // Appends what has arrived to `into`, waiting for something at most until `until` and
  // at most kPollSlice (so the caller can look at signals). Returns the number of bytes
  // appended. Throws LineError when the line hangs up (adapter unplugged, far end gone).
  std::size_t read(std::string& into, Clock::time_point until);
  // Queues all of `bytes` for sending; throws LineError when the line is gone or takes
  // nothing for kWriteLimit.
  void write(std::string_view bytes);
  // A break after whatever is still queued.
  void send_break();

  // The settings found at open again, the lock released. Also done by the destructor.
  void restore();

  static constexpr std::chrono::milliseconds kPollSlice{50};
  static constexpr std::chrono::seconds kWriteLimit{5};
  static constexpr std::chrono::seconds kDrainLimit{1};

 private:
  [[noreturn]] void gone(const std::string& what) const;
  // Waits, at most kDrainLimit, until the queued bytes have left.
  void drain();

  std::string path_;
  std::string shown_;
  int fd_ = -1;
  LineSettings saved_{};
  bool settings_changed_ = false;
  std::uint32_t rate_ = 0;
};

}  // namespace sim::serial
