#include "app/pty_hook.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/printable.h"

namespace sim::app {
namespace {

constexpr std::uint32_t kRccCfgr = 0x4002'1004;
constexpr std::uint32_t kRccApb1enr = 0x4002'101C;
constexpr std::uint32_t kUsart2En = 1u << 17;
constexpr std::uint32_t kUsart2Cr1 = 0x4000'4400;
constexpr std::uint32_t kUsart2Brr = 0x4000'440C;
constexpr std::uint32_t kCr1Ue = 1u << 0;
constexpr std::uint32_t kCr1Over8 = 1u << 15;

// The bus clock from RCC_CFGR: the system clock in use (SWS), then the AHB and APB
// dividers. The board has no crystal; the PLL is not used by this firmware.
std::optional<std::uint32_t> pclk_hz(std::uint32_t cfgr) {
  std::uint32_t sysclk = 0;
  switch ((cfgr >> 2) & 3) {
    case 0: sysclk = 8'000'000; break;   // HSI
    case 3: sysclk = 48'000'000; break;  // HSI48
    default: return std::nullopt;
  }
  const std::uint32_t hpre = (cfgr >> 4) & 0xF;
  if (hpre & 8) {
    static constexpr unsigned kShift[8] = {1, 2, 3, 4, 6, 7, 8, 9};
    sysclk >>= kShift[hpre & 7];
  }
  const std::uint32_t ppre = (cfgr >> 8) & 7;
  if (ppre & 4) sysclk >>= (ppre & 3) + 1;
  return sysclk;
}

}  // namespace

std::optional<double> firmware_console_rate(Board& board) {
  // A read of a peripheral whose clock is off counts as the firmware's mistake: look first.
  if (!(board.read32(kRccApb1enr) & kUsart2En)) return std::nullopt;
  const std::uint32_t cr1 = board.read32(kUsart2Cr1);
  if (!(cr1 & kCr1Ue)) return std::nullopt;
  const auto clock = pclk_hz(board.read32(kRccCfgr));
  if (!clock) return std::nullopt;
  std::uint32_t brr = board.read32(kUsart2Brr) & 0xFFFF;
  if (cr1 & kCr1Over8) {
    // 8-times oversampling: BRR[2:0] holds the fraction shifted right by one.
    const std::uint32_t div = (brr & 0xFFF0) | ((brr & 7) << 1);
    return div >= 16 ? std::optional<double>(2.0 * *clock / div) : std::nullopt;
  }
  return pty::usart_rate(*clock, brr);
}

PtyHook::PtyHook() = default;
PtyHook::~PtyHook() = default;

void PtyHook::notice(const std::string& text) const {
  const char* end = isatty(STDERR_FILENO) ? "\r\n" : "\n";
  std::fprintf(stderr, "sinuvo-sim: %s%s", printable(text).c_str(), end);
}

std::unique_ptr<RunHook> make_pty_hook(const Options& options) {
  if (!options.pty) return nullptr;
  return std::make_unique<PtyHook>();
}

void PtyHook::attach(Board& board) {
  try {
    pty_ = std::make_unique<pty::Pty>();
  } catch (const std::runtime_error& e) {
    throw UsageError(e.what());
  }
  notice("console on " + pty_->path());
  board.on_console_byte([this](const ConsoleByte& b) { outgoing_.push_back(b.byte); });
}

bool PtyHook::poll(Board& board, Halt halt) {
  (void)halt;
  const bool was_attached = pty_->client_attached();
  const bool attached = pty_->poll_client();
  if (attached != was_attached) {
    warned_rate_.reset();
    client_has_typed_ = false;
  }
  bool traffic = false;
  if (attached) {
    pty_->write(outgoing_);
    const auto keys = pty_->read(board.console_room());
    if (!keys.empty()) board.console_send(keys);
    // Clients put their old settings back before they close, while the firmware may still
    // be sending: once a client has typed, only its keys say at which rate it runs.
    if (!keys.empty()) client_has_typed_ = true;
    traffic = !keys.empty() || (!outgoing_.empty() && !client_has_typed_);
  }
  // With nobody on the line the bytes go nowhere, as on an unconnected port.
  outgoing_.clear();
  firmware_rate_ = firmware_console_rate(board);
  // The rate that counts is the one set while bytes pass (clients restore theirs on exit).
  if (traffic) check_rates();
  return true;
}

void PtyHook::finish(Board& board) { firmware_rate_ = firmware_console_rate(board); }

void PtyHook::check_rates() {
  client_rate_ = pty_->client_rate();
  if (!client_rate_ || !firmware_rate_ || warned_rate_ == client_rate_) return;
  const auto r = pty::compare_rates(*firmware_rate_, *client_rate_);
  if (!r.readable) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "console: the terminal is set to %u baud, the firmware sends at %.0f baud "
                  "(%+.1f %%): a real receiver would read garbage",
                  *client_rate_, *firmware_rate_, 100 * r.deviation);
    notice(text);
  }
  warned_rate_ = client_rate_;
}

void PtyHook::add_to_report(nlohmann::json& report) const {
  nlohmann::json console;
  console["pty"] = pty_ ? pty_->path() : "";
  console["firmware_baud"] =
      firmware_rate_ ? nlohmann::json(std::lround(*firmware_rate_)) : nlohmann::json(nullptr);
  console["client_baud"] = client_rate_ ? nlohmann::json(*client_rate_) : nlohmann::json(nullptr);
  if (firmware_rate_ && client_rate_) {
    const auto r = pty::compare_rates(*firmware_rate_, *client_rate_);
    console["baud_deviation_percent"] = std::round(r.deviation * 10000) / 100;
    console["baud_mismatch"] = !r.readable;
  } else {
    console["baud_mismatch"] = nullptr;
  }
  report["console"].update(console);  // beside whatever else reports on the console
}

}  // namespace sim::app
