#pragma once
// The interactive console's terminal: raw mode that is restored on every way out
// (normal return, exit(), an uncaught exception, any signal whose default action ends
// the program, a crash) and given back sane while the program is stopped.
#include <string>

namespace sim::console {

class RawMode {
 public:
  // Raw mode on `fd` when it is a terminal; nothing at all otherwise. Ctrl-C and
  // Ctrl-\ still raise their signals so the program can stop cleanly; Ctrl-Z is a key.
  explicit RawMode(int fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  bool active() const { return active_; }
  void restore();

 private:
  bool active_ = false;
};

// Every signal whose default action ends the program (SIGINT, SIGTERM, SIGHUP, SIGQUIT,
// SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPIPE, SIGIO, SIGPWR,
// SIGSTKFLT, SIGSYS, SIGTRAP, the real-time signals) sets a flag the run loop polls, so
// the run ends cleanly with 128+N. A SIGPIPE or SIGXFSZ the kernel raises for a write of
// this program's own is left to that write, which fails with EPIPE or EFBIG and says so.
// Faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, a trap or bad system call the kernel
// raises) restore the terminal, then end the program as they would have. SIGTSTP,
// SIGTTIN and SIGTTOU restore the terminal and stop; SIGCONT puts raw mode back.
void install_signal_handlers();
// The stop signal received first, 0 while none.
int stop_signal();
// "SIGUSR1", "SIGRTMIN+3".
std::string signal_name(int sig);
// Ends the program by SIGPIPE, as its default action would, once the terminal is
// restored: for a reader of stdout that went away.
[[noreturn]] void end_by_broken_pipe();

}  // namespace sim::console
