/*
 * Checks the conversion between duration text and ticks in both directions: accepted spellings
 * with their tick counts, refused ones with a piece of the reason, and the text chosen for a given
 * tick count. The parsing cases sit in tables walked by one loop per test, and a failure prints
 * the text concerned.
 */
#include "app/duration.h"

#include <gtest/gtest.h>

namespace sim::app {
namespace {

struct Good {
  const char* text;
  Time ticks;
};

TEST(ParseDuration, AcceptsEveryUnitAndFractions) {
  // With 336 ticks to the microsecond, 1s is 336,000,000 ticks and 3600s about 1.2e12, which needs
  // more than 32 bits.
  const Good cases[] = {
      {"600ms", milliseconds(600)},
      {"1s", seconds(1)},
      {"5s", seconds(5)},
      {"0s", 0},
      {"1.5s", milliseconds(1500)},
      {"0.25ms", microseconds(250)},
      {"89us", microseconds(89)},
      {"125ns", 42},        // 125 ns = 42 ticks of 1/336 us exactly
      {"1ns", 0},           // 0.336 ticks rounds down
      {"2ns", 1},           // 0.672 ticks rounds up
      {"75.ms", milliseconds(75)},
      {".5s", milliseconds(500)},
      {"3600s", seconds(3600)},
      {"7ticks", 7},        // the board's own unit, for recorded runs
      {"54000000000ticks", 54'000'000'000},
  };
  for (const Good& c : cases) {
    std::string error;
    const auto t = parse_duration(c.text, &error);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << error;
    EXPECT_EQ(*t, c.ticks) << c.text;
  }
}

TEST(ParseDuration, RefusesWithAReason) {
  struct Bad {
    const char* text;
    const char* reason;
  };
  // 99999999999s would be about 3.4e19 ticks, more than 64 bits can hold.
  const Bad cases[] = {
      {"", "does not start with a number"},
      {"ms", "does not start with a number"},
      {"-5ms", "does not start with a number"},
      {"5", "has no unit"},
      {"5 ms", "unknown unit ' ms'"},
      {"5min", "unknown unit 'min'"},
      {"5MS", "unknown unit 'MS'"},
      {"1.2.3s", "unknown unit '.3s'"},
      {"99999999999s", "too long"},
      {"0.0000000000001s", "too precise"},
  };
  for (const Bad& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_duration(c.text, &error).has_value()) << c.text;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << " -> " << error;
  }
}

TEST(FormatDuration, UsesTheLargestExactUnit) {
  EXPECT_EQ(format_duration(seconds(2)), "2s");
  // 1500 ms is not a whole number of seconds, so the next smaller unit is used.
  EXPECT_EQ(format_duration(milliseconds(1500)), "1500ms");
  EXPECT_EQ(format_duration(microseconds(89)), "89us");
  // 7 ticks are about 21 ns, less than a microsecond, so the plain tick count is printed.
  EXPECT_EQ(format_duration(7), "7 ticks");
}

}  // namespace
}  // namespace sim::app
