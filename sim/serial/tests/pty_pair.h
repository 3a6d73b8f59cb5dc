#pragma once
// A pseudo-terminal pair for the tests: the slave stands for a USB-serial adapter's
// device, the test plays the board on the master.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace sim::serial::testing {

class PtyPair {
 public:
  PtyPair() {
    char name[128];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    path_ = name;
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~PtyPair() {
    close_master();
    if (slave_ >= 0) close(slave_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& path() const { return path_; }
  int master() const { return master_; }
  // A descriptor on the slave held by the test itself, to read its settings.
  int slave() const { return slave_; }
  void close_master() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  // What the far end sent, waiting up to `wait` for the first byte.
  std::string read(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const {
    std::string out;
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(master_, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
  void write(std::string_view bytes) const { (void)!::write(master_, bytes.data(), bytes.size()); }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

}  // namespace sim::serial::testing
