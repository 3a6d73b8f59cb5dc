/*
 * Checks the divider arithmetic and its refusal of small dividers, then runs a table of client
 * rates through the comparison.
 */
#include "pty/line_rate.h"

#include <gtest/gtest.h>

namespace sim::pty {
namespace {

TEST(LineRate, FirmwareRateFromTheDivider) {
  // 48 MHz / 427 = 112412.18 baud.
  EXPECT_NEAR(*usart_rate(48'000'000, 427), 112412.18, 0.01);
  EXPECT_NEAR(*usart_rate(8'000'000, 69), 115942.03, 0.01);
  EXPECT_FALSE(usart_rate(48'000'000, 0));  // USART not set up
  // The largest divider still refused, one below the limit of 16.
  EXPECT_FALSE(usart_rate(48'000'000, 15));
}

TEST(LineRate, ClientRatesAgainstTheFirmwaresOwn) {
  const double firmware = 48'000'000.0 / 427;
  // The rows at -0.0348, -0.0392 and +0.0381 lie close around the 0.0375 limit, so a small change
  // to kRateTolerance flips a verdict.
  const struct {
    double client;
    double deviation;
    bool readable;
  } cases[] = {
      {115200, +0.0248, true},   // what terminals set for this board
      {112500, +0.0008, true},   // the nominal rate
      {110000, -0.0215, true},
      {108500, -0.0348, true},
      {108000, -0.0392, false},
      {116700, +0.0381, false},
      {9600, -0.9146, false},
      {230400, +1.0496, false},
  };
  for (const auto& c : cases) {
    const auto r = compare_rates(firmware, c.client);
    // The table rounds to four decimals, an error of at most 0.00005, which this margin covers.
    EXPECT_NEAR(r.deviation, c.deviation, 0.0001) << c.client;
    EXPECT_EQ(r.readable, c.readable) << c.client;
  }
}

}  // namespace
}  // namespace sim::pty
