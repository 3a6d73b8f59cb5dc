#include "pty/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim::pty {

std::optional<std::uint32_t> termios_output_rate(int fd);

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("pseudo-terminal: ") + what + ": " + std::strerror(errno));
}

}  // namespace

Pty::Pty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) fail("cannot open one");
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
    close(master_);
    fail("cannot unlock it");
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    close(master_);
    fail("no name for it");
  }
  path_ = name;
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  // The master reports a hang-up only once a slave has been opened and closed again.
  if (const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC); slave >= 0) close(slave);
  // Raw from the start, as a serial port: a client that sets nothing still gets the
  // firmware's bytes unchanged.
  termios t{};
  if (tcgetattr(master_, &t) == 0) {
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(master_, TCSANOW, &t);
  }
}

Pty::~Pty() {
  if (master_ >= 0) close(master_);
}

bool Pty::poll_client() {
  pollfd p{master_, POLLOUT, 0};
  ::poll(&p, 1, 0);
  const bool now_attached = (p.revents & POLLHUP) == 0;
  if (now_attached && !attached_) {
    // Bytes a former client left unread go, from the client's side of the line (the
    // master side cannot reach them); keys the new client typed stay.
    if (const int slave = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); slave >= 0) {
      tcflush(slave, TCIFLUSH);
      close(slave);
    }
  }
  attached_ = now_attached;
  return attached_;
}

std::vector<std::uint8_t> Pty::read(std::size_t max) {
  std::vector<std::uint8_t> bytes;
  if (!attached_) return bytes;
  std::uint8_t buffer[512];
  while (bytes.size() < max) {
    const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, max - bytes.size()));
    if (n > 0) {
      bytes.insert(bytes.end(), buffer, buffer + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: nothing more; EIO: the client has just gone.
    if (n < 0 && errno == EIO) attached_ = false;
    return bytes;
  }
  return bytes;
}

void Pty::write(std::span<const std::uint8_t> bytes) {
  while (attached_ && !bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // full (a client that does not read) or gone: the bytes are lost
    }
  }
}

std::optional<std::uint32_t> Pty::client_rate() const { return termios_output_rate(master_); }

}  // namespace sim::pty
