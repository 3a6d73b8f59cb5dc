/*
 * Drives a board through virtual time, from a script or from live keyboard input. Both modes go
 * through advance_to(), which runs a slice, writes out new console bytes, polls the hooks, looks
 * for reasons to stop and waits for the pacer. Bytes from the firmware reach received_ through a
 * callback set in the constructor; expect steps search that buffer, and flush_console() writes
 * what lies beyond pending_. advance_to() only tells that the run must end, and finish() works out
 * why from the shared state.
 */
#include "session.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "console/escape.h"
#include "console/terminal.h"
#include "duration.h"
#include "expect_message.h"
#include "state_text.h"

namespace sim::app {

namespace {

std::string seconds_text(Time t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f s", to_seconds(t));
  return buf;
}

// The session's own pacer is enabled only when no hook paces the run.
bool any_hook_paces(const RunHooks& hooks) {
  for (const auto& hook : hooks)
    if (hook->paces()) return true;
  return false;
}

}  // namespace

Session::Session(Board& board, const Options& options, RunHooks& hooks, std::FILE* console_out)
    : board_(board), options_(options), hooks_(hooks), console_out_(console_out),
      pacer_(options.paced() && !any_hook_paces(hooks)), trimmer_(options.trimmer) {
  // The callback holds this session's address, so the session has to stay alive for as long as the
  // board may deliver bytes.
  board_.on_console_byte([this](const ConsoleByte& b) { received_ += static_cast<char>(b.byte); });
}

void Session::flush_console() {
  const std::size_t count = received_.size() - pending_;
  if (count > 0 && console_out_ && stdout_error_ == 0) {
    bool ok = std::fwrite(received_.data() + pending_, 1, count, console_out_) == count;
    // Flushed after each slice only when interactive, so that output shows at once; a script
    // leaves it to the stream's buffer until finish().
    if (ok && interactive_) ok = std::fflush(console_out_) == 0;
    // A file of --console-out keeps its own error for the end; stdout's ends the run.
    if (!ok && console_out_ == stdout) stdout_error_ = errno != 0 ? errno : EIO;
  }
  // Moves on even when nothing was written, so bytes are not retried after an error. They remain
  // in received_ for expect.
  pending_ = received_.size();
}

void Session::notice(const std::string& text) {
  // Own lines around the text so the firmware's readout line is left intact.
  const std::string line = "\r\n[sinuvo-sim] " + text + "\r\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

bool Session::advance_to(Time until, Time slice) {
  while (true) {
    // Slices are cut at `until`: 25 ms ahead in slices of 10 ms runs to 10, 20 and 25. If `until`
    // is already reached the board does not run, but the checks below are still made once.
    const Halt halt = board_.now() < until ? board_.run_until(std::min(until, board_.now() + slice))
                                           : board_.halt();
    flush_console();
    if (stdout_error_ != 0) return false;
    // The loop does not stop at a hook that ends the run, so the others see this slice too.
    for (auto& hook : hooks_)
      if (!hook->poll(board_, halt)) hook_ended_ = true;
    if (hook_ended_) return false;
    // Read again because a hook is given the board and may have changed its state. A breakpoint
    // does not end the run here.
    const Halt after = board_.halt();
    if (after != Halt::Running && after != Halt::Breakpoint) return false;
    if (console::stop_signal() != 0) return false;
    if (interactive_) {
      // The pacer's wait is spent listening for keys, so a key is handled during the wait and not
      // after it.
      read_keys(pacer_.wait_before(board_.now()));
      if (quit_) return false;
    } else if (const auto wait = pacer_.wait_before(board_.now()); wait.count() > 0) {
      std::this_thread::sleep_for(wait);
    }
    if (board_.now() >= until) return true;
  }
}

RunResult Session::halted_result() const {
  const Halt halt = board_.halt();
  char pc[16];
  std::snprintf(pc, sizeof pc, "0x%08x", board_.halt_pc());
  const std::string symbol = board_.halt_symbol();
  return {kExitHalted, "the firmware halted (" + std::string(halt_name(halt)) + ", pc " + pc +
                           (symbol.empty() ? "" : " in " + symbol) + ") at " + seconds_text(board_.halt_time())};
}

// The causes are ranked: a failed write to stdout comes first, then a failure passed in, a signal,
// and a halt. An expect step that failed thus keeps its own status even if a signal arrived as
// well.
RunResult Session::finish(RunResult result) {
  flush_console();
  // Buffered output may fail only when it is flushed, so the error has to be looked for here
  // before the result is chosen.
  if (console_out_ == stdout && stdout_error_ == 0 && std::fflush(stdout) != 0) stdout_error_ = errno;
  // The reader of a pipe went away: a quiet end, as for any command-line tool.
  if (stdout_error_ == EPIPE) return {128 + SIGPIPE, ""};
  if (stdout_error_ != 0)
    return {kExitUsage, "stdout: cannot write the console: " + std::string(std::strerror(stdout_error_))};
  if (result.exit_code != 0) return result;
  if (const int sig = console::stop_signal(); sig != 0)
    return {128 + sig, "stopped by signal " + std::to_string(sig) + " (" + console::signal_name(sig) +
                           ") at " + seconds_text(board_.now())};
  const Halt halt = board_.halt();
  if (halt != Halt::Running && halt != Halt::Breakpoint) return halted_result();
  return result;
}

RunResult Session::run_script(const Script& script) {
  interactive_ = false;
  std::size_t cursor = 0;  // expect looks at what arrived after the previous match
  for (const Step& step : script.steps) {
    bool go_on = true;
    if (const auto* wait = std::get_if<WaitStep>(&step.action)) {
      go_on = advance_to(board_.now() + wait->duration, kFastSlice);
    } else if (const auto* send = std::get_if<SendStep>(&step.action)) {
      board_.console_send({reinterpret_cast<const std::uint8_t*>(send->bytes.data()),
                           send->bytes.size()});
    } else if (const auto* pot = std::get_if<PotStep>(&step.action)) {
      board_.set_trimmer(pot->code);
    } else if (std::holds_alternative<BreakStep>(step.action)) {
      board_.console_send_break();
    } else if (std::holds_alternative<ResetStep>(step.action)) {
      board_.reset();
    } else if (const auto* fe = std::get_if<FramingErrorStep>(&step.action)) {
      board_.console_send_framing_error(fe->byte);
    } else if (const auto* inject = std::get_if<InjectStep>(&step.action)) {
      board_.inject(inject->fault);
    } else if (const auto* expect = std::get_if<ExpectStep>(&step.action)) {
      const Time deadline = board_.now() + expect->within;
      while (true) {
        // Searching comes before the halt and deadline tests, so text that arrived in the last
        // slice still counts. With a limit of 0 ticks the buffer is searched once and the step
        // then fails.
        const auto found = received_.find(expect->text, cursor);
        if (found != std::string::npos) {
          // Bytes that matched are not used twice: with "okok" received, two steps expecting "ok"
          // leave the cursor at 2 and 4, and a third waits for more.
          cursor = found + expect->text.size();
          break;
        }
        if (!go_on) return finish({});  // halted or stopped: finish says which
        if (board_.now() >= deadline)
          return finish({kExitExpectFailed,
                         expect_failure(script.file, step, *expect,
                                        std::string_view(received_).substr(cursor))});
        go_on = advance_to(std::min(deadline, board_.now() + kExpectSlice), kExpectSlice);
      }
    }
    // Also reached when the expected text was found in the same slice in which the run had to end.
    if (!go_on) return finish({});
  }
  // The duration is a point in board time, not an addition: a script that ends at 3 s with a
  // duration of 5 s runs for 2 s more.
  if (options_.duration && board_.now() < *options_.duration)
    advance_to(*options_.duration, kFastSlice);
  return finish({});
}

void Session::read_keys(std::chrono::nanoseconds wait) {
  using K = console::Command::Kind;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  do {
    // With no input left the wait is still slept through, or the run would lose its pacing.
    if (!keyboard_open_) {
      if (wait.count() > 0) std::this_thread::sleep_until(deadline);
      return;
    }
    // Keys only as fast as the line takes them: a writer faster than the wire waits.
    const std::size_t room = board_.console_room();
    // Sleeps instead of polling, because unread keys would make poll() return at once, again and
    // again.
    if (room == 0) {
      if (wait.count() > 0) std::this_thread::sleep_until(deadline);
      return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready < 0 && errno == EINTR) return;  // a stop signal, most likely
    // In a do-while loop, continue goes to the condition, so the deadline is still tested.
    if (ready <= 0) continue;
    std::uint8_t keys[256];
    // Each key yields at most one byte to send, so reading no more than `room` keeps to_send
    // within it. The rest waits in stdin.
    const ssize_t n = read(STDIN_FILENO, keys, std::min(sizeof keys, room));
    if (n <= 0) {
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) input_ended();
      continue;
    }
    std::vector<std::uint8_t> to_send;
    for (ssize_t i = 0; i < n; ++i) {
      // Bytes from a pipe or file bypass the decoder, so an escape key among them is plain data.
      if (!keyboard_is_terminal_) {
        to_send.push_back(keys[i]);
        continue;
      }
      const auto cmd = decoder_.feed(keys[i]);
      if (!cmd) continue;
      switch (cmd->kind) {
        case K::Send: to_send.push_back(cmd->byte); break;
        // Only sets the flag: the keys left in this read are still handled, and the collected
        // bytes are sent before the function returns.
        case K::Quit: quit_ = true; break;
        case K::TrimmerUp:
        case K::TrimmerDown:
          // The sums are made in int and then clamped, so they cannot wrap: 4090 + 64 gives 4095,
          // and 30 - 64 gives 0.
          trimmer_ = cmd->kind == K::TrimmerUp
                         ? static_cast<std::uint16_t>(std::min(4095, trimmer_ + kTrimmerStep))
                         : static_cast<std::uint16_t>(std::max(0, trimmer_ - kTrimmerStep));
          board_.set_trimmer(trimmer_);
          notice("trimmer " + std::to_string(trimmer_) + " of 4095");
          break;
        case K::Status:
          notice(seconds_text(board_.now()) + ", trimmer " + std::to_string(trimmer_) + ", " +
                 std::string(halt_name(board_.halt())) + " | " + channels_text(board_.stats()));
          break;
        case K::Help: {
          const std::string text = console::help_text();
          (void)!write(STDERR_FILENO, text.data(), text.size());
          break;
        }
      }
    }
    if (!to_send.empty()) board_.console_send(to_send);
    if (quit_) return;
  } while (std::chrono::steady_clock::now() < deadline);
}

void Session::input_ended() {
  // From now on read_keys() only sleeps.
  keyboard_open_ = false;
  // A piped file has run out but the run goes on: say why it does not stop.
  if (!keyboard_is_terminal_ && !options_.duration && !options_.pty) {
    const std::string line = std::string("sinuvo-sim: console input ended; running until --duration or a signal") +
                             (isatty(STDERR_FILENO) ? "\r\n" : "\n");
    (void)!write(STDERR_FILENO, line.data(), line.size());
  }
}

RunResult Session::run_interactive() {
  interactive_ = true;
  keyboard_open_ = true;
  keyboard_is_terminal_ = isatty(STDIN_FILENO);
  console::RawMode raw(STDIN_FILENO);
  if (raw.active()) notice("Ctrl-A h: keys, Ctrl-A x: quit");
  pacer_.restart(board_.now());
  const Time until = options_.duration ? *options_.duration : kNever - 1;
  advance_to(until, kPacedSlice);
  // The message is returned and not printed here, so the terminal is restored before the caller
  // can show it.
  RunResult result = finish({});
  raw.restore();
  return result;
}

}  // namespace sim::app
