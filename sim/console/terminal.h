#pragma once
// The interactive console's terminal: raw mode that is restored on every way out
// (normal return, exit(), an uncaught exception, SIGINT/SIGTERM/SIGHUP, a crash).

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

// SIGINT, SIGTERM, SIGHUP and SIGQUIT set a flag the run loop polls; fatal signals
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) restore the terminal, then kill as before.
void install_signal_handlers();
// The stop signal received, 0 while none.
int stop_signal();

}  // namespace sim::console
