#include "terminal.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <initializer_list>

namespace sim::console {

namespace {

// One terminal at a time; kept in plain globals because a signal handler restores it.
struct termios g_saved;
volatile sig_atomic_t g_saved_fd = -1;
volatile sig_atomic_t g_stop_signal = 0;

void restore_saved() {
  const int fd = g_saved_fd;
  if (fd >= 0) {
    tcsetattr(fd, TCSAFLUSH, &g_saved);
    g_saved_fd = -1;
  }
}

void on_stop_signal(int sig) { g_stop_signal = sig; }

void on_fatal_signal(int sig) {
  restore_saved();  // tcsetattr is async-signal-safe
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

RawMode::RawMode(int fd) {
  if (!isatty(fd) || g_saved_fd >= 0) return;
  struct termios raw;
  if (tcgetattr(fd, &g_saved) != 0) return;
  raw = g_saved;
  cfmakeraw(&raw);
  raw.c_lflag |= ISIG;
  raw.c_cc[VSUSP] = _POSIX_VDISABLE;
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  g_saved_fd = fd;
  static const bool at_exit_registered = std::atexit(restore_saved) == 0;
  (void)at_exit_registered;
  if (tcsetattr(fd, TCSAFLUSH, &raw) != 0) {
    g_saved_fd = -1;
    return;
  }
  active_ = true;
}

RawMode::~RawMode() { restore(); }

void RawMode::restore() {
  if (!active_) return;
  restore_saved();
  active_ = false;
}

void install_signal_handlers() {
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &stop, nullptr);
  struct sigaction fatal {};
  fatal.sa_handler = on_fatal_signal;
  sigemptyset(&fatal.sa_mask);
  fatal.sa_flags = SA_RESETHAND;
  for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &fatal, nullptr);
}

int stop_signal() { return g_stop_signal; }

}  // namespace sim::console
