/*
 * Divides clock by divider for a baud rate, and judges a client's rate by relative deviation.
 */
#include "pty/line_rate.h"

#include <cmath>

namespace sim::pty {

std::optional<double> usart_rate(std::uint32_t kernel_clock_hz, std::uint32_t brr) {
  if (brr < 16 || kernel_clock_hz == 0) return std::nullopt;
  return static_cast<double>(kernel_clock_hz) / brr;
}

RateComparison compare_rates(double firmware_rate, double client_rate) {
  // firmware_rate must be nonzero; 115200 against 112412.18 gives 2787.82 / 112412.18 = +0.0248.
  const double deviation = (client_rate - firmware_rate) / firmware_rate;
  return {deviation, std::fabs(deviation) <= kRateTolerance};
}

}  // namespace sim::pty
