/*
 * Switches one terminal to raw mode and undoes that from the destructor, from exit() or from a
 * signal handler. The saved settings, the raw settings and the descriptor are shared globals; a
 * descriptor of -1 means nothing is left to restore, so a second restore does nothing. Signals
 * that end the program either leave their number for the run loop to poll or restore the terminal
 * and strike again, while suspend and continue swap the two settings.
 */
#include "terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace sim::console {

namespace {

// One terminal at a time; kept in plain globals because signal handlers use them.
struct termios g_saved, g_raw;
volatile sig_atomic_t g_saved_fd = -1;
volatile sig_atomic_t g_stop_signal = 0;

void restore_saved() {
  const int fd = g_saved_fd;
  if (fd >= 0) {
    tcsetattr(fd, TCSAFLUSH, &g_saved);
    g_saved_fd = -1;
  }
}

void on_fatal_signal(int sig) {
  restore_saved();  // tcsetattr is async-signal-safe
  std::signal(sig, SIG_DFL);
  // The signal is blocked while its handler runs, so this one is delivered on return, and the
  // parent sees a death by that signal.
  std::raise(sig);
}

void on_stop_signal(int sig, siginfo_t* info, void*) {
  const bool from_the_kernel = info && info->si_code > 0;
  // Linux marks the SIGPIPE of a failed write as SI_USER with the writer's own pid; a different
  // pid means another process sent it.
  const bool own_write = info && info->si_code == SI_USER && info->si_pid == getpid();
  if ((sig == SIGPIPE || sig == SIGXFSZ) && own_write) return;
  if ((sig == SIGTRAP || sig == SIGSYS) && from_the_kernel) return on_fatal_signal(sig);
  if (g_stop_signal == 0) g_stop_signal = sig;
}

// Stops as the default action would, with the terminal as the shell expects it.
void on_suspend(int sig) {
  const int saved_errno = errno;
  const int fd = g_saved_fd;
  if (fd >= 0) tcsetattr(fd, TCSADRAIN, &g_saved);
  struct sigaction stop {}, mine;
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(sig, &stop, &mine);
  sigset_t just_this, before;
  sigemptyset(&just_this);
  sigaddset(&just_this, sig);
  // The kernel blocks sig during its handler; without this the raise below would stay pending
  // instead of stopping here.
  sigprocmask(SIG_UNBLOCK, &just_this, &before);
  raise(sig);  // stopped here until SIGCONT (an orphaned process group is not stopped)
  sigprocmask(SIG_SETMASK, &before, nullptr);
  sigaction(sig, &mine, nullptr);
  if (fd >= 0 && g_saved_fd >= 0) tcsetattr(fd, TCSADRAIN, &g_raw);
  errno = saved_errno;
}

// Also covers SIGSTOP, which cannot be caught, so on_suspend did not run before that stop.
void on_continue(int) {
  const int saved_errno = errno;
  const int fd = g_saved_fd;
  if (fd >= 0) tcsetattr(fd, TCSADRAIN, &g_raw);
  errno = saved_errno;
}

}  // namespace

RawMode::RawMode(int fd) {
  if (!isatty(fd) || g_saved_fd >= 0) return;
  if (tcgetattr(fd, &g_saved) != 0) return;
  g_raw = g_saved;
  cfmakeraw(&g_raw);
  g_raw.c_lflag |= ISIG;
  g_raw.c_cc[VSUSP] = _POSIX_VDISABLE;
  // With VMIN and VTIME both 0, a read returns at once even when no key is waiting.
  g_raw.c_cc[VMIN] = 0;
  g_raw.c_cc[VTIME] = 0;
  // Set before the switch to raw mode, so a signal that arrives in between finds settings to
  // restore.
  g_saved_fd = fd;
  // exit() does not unwind the stack, so a live RawMode is not destroyed; this handler, registered
  // once, restores in its place.
  static const bool at_exit_registered = std::atexit(restore_saved) == 0;
  (void)at_exit_registered;
  if (tcsetattr(fd, TCSAFLUSH, &g_raw) != 0) {
    g_saved_fd = -1;
    return;
  }
  active_ = true;
}

RawMode::~RawMode() { restore(); }

void RawMode::restore() {
  // Keeps an object that never got the terminal from restoring it under the one that did.
  if (!active_) return;
  restore_saved();
  active_ = false;
}

void install_signal_handlers() {
  struct sigaction stop {};
  stop.sa_sigaction = on_stop_signal;
  stop.sa_flags = SA_SIGINFO;
  sigemptyset(&stop.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                        SIGXCPU, SIGXFSZ, SIGPIPE, SIGIO, SIGPWR, SIGSTKFLT, SIGSYS, SIGTRAP})
    sigaction(sig, &stop, nullptr);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaction(sig, &stop, nullptr);

  struct sigaction fatal {};
  fatal.sa_handler = on_fatal_signal;
  sigemptyset(&fatal.sa_mask);
  fatal.sa_flags = SA_RESETHAND;
  for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &fatal, nullptr);

  // While one of these hands the terminal back, the others wait; so may a background
  // process, which could not set its terminal otherwise.
  struct sigaction suspend {};
  suspend.sa_handler = on_suspend;
  sigemptyset(&suspend.sa_mask);
  for (const int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) sigaddset(&suspend.sa_mask, sig);
  for (const int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) sigaction(sig, &suspend, nullptr);
  struct sigaction resume {};
  resume.sa_handler = on_continue;
  sigemptyset(&resume.sa_mask);
  sigaction(SIGCONT, &resume, nullptr);
}

int stop_signal() { return g_stop_signal; }

std::string signal_name(int sig) {
  if (sig >= SIGRTMIN && sig <= SIGRTMAX)
    return sig == SIGRTMIN ? "SIGRTMIN" : "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
  if (const char* abbreviation = sigabbrev_np(sig)) return std::string("SIG") + abbreviation;
  return "signal " + std::to_string(sig);
}

void end_by_broken_pipe() {
  restore_saved();
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // A blocked SIGPIPE, which a process can inherit, would leave the raise pending and fall through
  // to _Exit.
  sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
  std::raise(SIGPIPE);
  std::_Exit(128 + SIGPIPE);
}

}  // namespace sim::console
