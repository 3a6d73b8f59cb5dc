#pragma once
// The console's line rate as the firmware programs it, and whether a client's rate is
// close enough for a real receiver to read the frames.
#include <cstdint>
#include <optional>

namespace sim::pty {

// A receiver sampling at 16 times the bit rate reads 8N1 frames while the two ends
// differ by at most this fraction.
inline constexpr double kRateTolerance = 0.0375;

// The USART's rate: its kernel clock over BRR (16-times oversampling). nullopt when
// BRR is below 16, where the USART cannot run.
std::optional<double> usart_rate(std::uint32_t kernel_clock_hz, std::uint32_t brr);

struct RateComparison {
  double deviation;  // (client - firmware) / firmware
  bool readable;     // |deviation| within kRateTolerance
};
RateComparison compare_rates(double firmware_rate, double client_rate);

}  // namespace sim::pty
