#include "app/gdb_hook.h"

#include <unistd.h>

#include <cstdio>

#include "base/printable.h"
#include "console/terminal.h"
#include "core/cpu.h"

namespace sim::app {
namespace {

void log_line(const std::string& line) {
  // The terminal may be in raw mode for the console: return the carriage ourselves.
  const char* end = isatty(STDERR_FILENO) ? "\r\n" : "\n";
  std::fprintf(stderr, "sinuvo-sim: gdb: %s%s", printable(line).c_str(), end);
}

}  // namespace

GdbHook::GdbHook(debug::ServerOptions options) : options_(std::move(options)) {}

GdbHook::~GdbHook() = default;

void GdbHook::attach(Board& board) {
  target_ = std::make_unique<debug::BoardTarget>(board);
  server_ = std::make_unique<debug::Server>(*target_, options_, log_line);
  std::string error;
  if (!server_->listen(error)) throw UsageError(error);
  // --gdb-wait: not one instruction before the debugger says so.
  while (!server_->target_may_run() && console::stop_signal() == 0) server_->poll(50);
}

bool GdbHook::poll(Board& board, Halt halt) {
  // A halt the board still reports after no instruction has run is one already told.
  const std::uint64_t executed = board.cpu().instructions();
  const bool again = halt == reported_ && executed == reported_at_;
  const bool passing = halt == Halt::Breakpoint || halt == Halt::Bkpt;
  if (halt == Halt::Running) {
    reported_ = Halt::Running;
  } else if (passing ? !again : halt != reported_) {
    server_->slice_done(target_->stop_for(halt));
    reported_ = halt;
    reported_at_ = executed;
  }
  server_->poll(0);
  while (!server_->target_may_run()) {
    if (console::stop_signal() != 0) return false;
    server_->poll(50);
  }
  // Resumed past a lasting halt by the debugger: the core runs on from where it left it.
  // Left there by a debugger that detached, the run ends at it as without one.
  if (board.halt() != Halt::Running && board.halt() != Halt::Breakpoint &&
      server_->client_connected()) {
    board.resume();
  }
  return true;
}

void GdbHook::finish(Board& board) {
  (void)board;
  server_.reset();
}

std::unique_ptr<RunHook> make_gdb_hook(const Options& options) {
  if (!options.gdb_port) return nullptr;
  debug::ServerOptions server;
  if (!options.gdb_address.empty()) server.address = options.gdb_address;
  server.port = *options.gdb_port;
  server.wait_for_client = options.gdb_wait;
  server.session.step_irqs = options.gdb_step_irqs;
  return std::make_unique<GdbHook>(server);
}

}  // namespace sim::app
