#pragma once
// A pseudo-terminal that stands for the board's USB-serial bridge: a terminal program
// opens its path as it would /dev/ttyUSB0. Whether a client holds it open is seen from
// the master side (hang-up while nobody does).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::pty {

class Pty {
 public:
  // Opens a new pseudo-terminal; throws std::runtime_error with a one-line message.
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& path() const { return path_; }

  // Looks at the line now; true while a client has the terminal open. A newly attached
  // client starts with empty queues, as after opening a real port.
  bool poll_client();
  bool client_attached() const { return attached_; }

  // Up to `max` of the bytes the client sent (none when no client is attached); the
  // rest wait in the terminal's queue, where a client writing faster meets back-pressure.
  std::vector<std::uint8_t> read(std::size_t max);
  // Bytes to the client; dropped like on an unconnected line when none is attached
  // or when the client does not read them and the queue is full.
  void write(std::span<const std::uint8_t> bytes);

  // The output rate the client set on its end, in baud; nullopt when unknown.
  std::optional<std::uint32_t> client_rate() const;

  int master_fd() const { return master_; }

 private:
  int master_ = -1;
  std::string path_;
  bool attached_ = false;
};

}  // namespace sim::pty
