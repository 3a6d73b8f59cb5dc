#pragma once
// sinuvo-sim --pty: the console on a pseudo-terminal instead of this terminal. The
// firmware's bytes go to whichever client has it open; the client's keys go to the
// firmware; the report states both line rates.
#include <memory>
#include <optional>

#include "app/hooks.h"
#include "pty/line_rate.h"
#include "pty/pty.h"

namespace sim::app {

// The firmware's console rate as USART2 and RCC are programmed now; nullopt while the
// USART is off or its clock cannot be told.
std::optional<double> firmware_console_rate(Board& board);

class PtyHook final : public RunHook {
 public:
  PtyHook();
  ~PtyHook() override;

  // Opens the pseudo-terminal and prints its path on stderr.
  void attach(Board& board) override;
  bool poll(Board& board, Halt halt) override;
  void finish(Board& board) override;
  void add_to_report(nlohmann::json& report) const override;

  const pty::Pty& pty() const { return *pty_; }

 private:
  void check_rates();
  void notice(const std::string& text) const;

  std::unique_ptr<pty::Pty> pty_;
  std::vector<std::uint8_t> outgoing_;
  std::optional<double> firmware_rate_;
  std::optional<std::uint32_t> client_rate_;  // as the last attached client set it
  std::optional<std::uint32_t> warned_rate_;
  bool client_has_typed_ = false;  // its keys then show its rate better than its reading
};

// The hook for --pty, or nullptr without it.
std::unique_ptr<RunHook> make_pty_hook(const Options& options);

}  // namespace sim::app
