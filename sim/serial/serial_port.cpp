#include "serial/serial_port.h"

#include "base/printable.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

namespace sim::serial {

namespace {

// The port whose settings a fatal signal must put back: one at a time, in plain globals
// because the handler reads them.
LineSettings g_saved;
volatile sig_atomic_t g_saved_fd = -1;
struct sigaction g_previous[32];

// SIGPIPE too: the console shown on a pipe that closes (`| head`) ends the run.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGPIPE};

void on_fatal_signal(int sig) {
  if (const int fd = g_saved_fd; fd >= 0) {
    set_line_settings(fd, g_saved);
    g_saved_fd = -1;
  }
  // Then whatever was there before (the console puts its terminal back and re-raises).
  const struct sigaction& previous = g_previous[sig];
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
      !(previous.sa_flags & SA_SIGINFO)) {
    previous.sa_handler(sig);
    return;
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void guard_against_crashes(int fd, const LineSettings& saved) {
  g_saved = saved;
  g_saved_fd = fd;
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (const int sig : kFatalSignals) {
      sigaction(sig, nullptr, &g_previous[sig]);
      if (g_previous[sig].sa_handler != SIG_IGN) sigaction(sig, &action, nullptr);  // ignored stays ignored
    }
    return true;
  }();
  (void)installed;
}

std::string open_failure(const std::string& path, int error) {
  switch (error) {
    case ENOENT: return path + ": no such device (is the adapter plugged in?)";
    case ENXIO:
    case ENODEV: return path + ": no device behind it (is the adapter plugged in?)";
    case EBUSY: return path + ": busy: another program has it open";
    case EACCES: return path + ": permission denied (is this user in the group that owns it, e.g. dialout?)";
    default: return path + ": cannot open: " + std::strerror(error);
  }
}

}  // namespace

SerialPort::SerialPort(const std::string& path, std::uint32_t baud)
    : path_(path), shown_(printable(path)) {
  // Non-blocking, so the open does not wait for a carrier the adapter may never raise.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw LineError(open_failure(shown_, errno));
  try {
    if (!isatty(fd_)) throw LineError(shown_ + ": not a terminal (a serial port such as /dev/ttyUSB0 is)");
    // Another terminal program's lock (picocom, minicom, screen take one), then ours
    // against the next opener.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0)
      throw LineError(errno == EWOULDBLOCK ? shown_ + ": busy: another program holds it"
                                           : shown_ + ": cannot lock: " + std::strerror(errno));
    if (!get_line_settings(fd_, saved_))
      throw LineError(shown_ + ": cannot read its settings: " + std::strerror(errno));
    guard_against_crashes(fd_, saved_);
    settings_changed_ = true;
    ioctl(fd_, TIOCEXCL);
    if (!set_line_settings(fd_, raw_8n1(saved_, baud)))
      throw LineError(shown_ + ": does not take " + std::to_string(baud) + " baud 8N1: " +
                      std::strerror(errno));
    LineSettings now{};
    rate_ = get_line_settings(fd_, now) ? output_rate(now) : baud;
    tcflush(fd_, TCIOFLUSH);
  } catch (...) {
    restore();
    throw;
  }
}

SerialPort::~SerialPort() { restore(); }

void SerialPort::restore() {
  if (fd_ < 0) return;
  if (settings_changed_) {
    drain();
    set_line_settings(fd_, saved_);
    ioctl(fd_, TIOCNXCL);
    g_saved_fd = -1;
  }
  ::close(fd_);  // releases the lock
  fd_ = -1;
}

void SerialPort::gone(const std::string& what) const {
  throw LineError(shown_ + ": the line went away (" + what +
                  "): adapter unplugged or the far end closed");
}

std::size_t SerialPort::read(std::string& into, Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  pollfd p{fd_, POLLIN, 0};
  const int ready =
      ::poll(&p, 1, static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), kPollSlice).count()));
  if (ready < 0 && errno == EINTR) return 0;  // a stop signal, most likely: the caller looks
  if (ready < 0) gone(std::string("poll: ") + std::strerror(errno));
  if (ready == 0) return 0;
  if (!(p.revents & POLLIN)) gone("hang-up");
  std::size_t got = 0;
  char buffer[1024];
  while (true) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) return got;
    if (n < 0 && errno == EINTR) return got;
    // The bytes that came before the end are handed out first; the next call says why.
    if (got > 0) return got;
    gone(n == 0 ? std::string("hang-up") : std::string("read: ") + std::strerror(errno));
  }
}

void SerialPort::write(std::string_view bytes) {
  auto stalled_since = Clock::now();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      stalled_since = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) gone(std::string("write: ") + std::strerror(errno));
    if (Clock::now() - stalled_since > kWriteLimit)
      throw LineError(shown_ + ": the line takes no more bytes (held by flow control?)");
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(kPollSlice.count())) > 0 && (p.revents & (POLLHUP | POLLERR)))
      gone("hang-up");
  }
}

void SerialPort::drain() {
  const auto until = Clock::now() + kDrainLimit;
  int queued = 0;
  while (ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void SerialPort::send_break() {
  drain();
  // A pseudo-terminal has no line to hold low: the call succeeds and nothing is sent.
  if (tcsendbreak(fd_, 0) != 0) gone(std::string("break: ") + std::strerror(errno));
}

}  // namespace sim::serial
