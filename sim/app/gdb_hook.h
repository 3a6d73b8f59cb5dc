#pragma once
// sinuvo-sim --gdb: the stub riding along a run. Between slices it serves the port;
// while the debugger holds the core it keeps the run waiting, so virtual time stands.
#include <memory>

#include "app/hooks.h"
#include "debug/board_target.h"
#include "debug/server.h"

namespace sim::app {

class GdbHook final : public RunHook {
 public:
  explicit GdbHook(debug::ServerOptions options);
  ~GdbHook() override;

  // Throws std::runtime_error with a one-line message when the port cannot be opened.
  void attach(Board& board) override;
  bool poll(Board& board, Halt halt) override;
  void finish(Board& board) override;
  std::uint16_t port() const { return server_ ? server_->port() : 0; }

 private:
  debug::ServerOptions options_;
  std::unique_ptr<debug::BoardTarget> target_;
  std::unique_ptr<debug::Server> server_;
  // The lasting halt (a fault loop, Error_Handler, lockup) last told to the debugger:
  // once it has seen it and resumed, the core goes on as the chip would.
  Halt reported_ = Halt::Running;
  std::uint64_t reported_at_ = 0;  // instructions executed when it was told
};

// The hook for --gdb, or nullptr when the options ask for no debugger.
std::unique_ptr<RunHook> make_gdb_hook(const Options& options);

}  // namespace sim::app
