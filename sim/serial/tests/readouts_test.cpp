#include "serial/readouts.h"

#include <gtest/gtest.h>

namespace sim::serial {
namespace {

TEST(Readouts, FoundWhereverTheReadsSplitThem) {
  const std::string line =
      "e - exit\n\rfrekvence1:     00150 Hz\rfrekvence2:     10000 Hz\r        ukonceno        \r"
      "frekvence1:     0x150 Hz\rfrekvence3:     00150 Hz\rfrekvence1:     00160 Hz\r";
  // Every split point, and byte by byte.
  for (std::size_t cut = 0; cut <= line.size(); ++cut) {
    ReadoutScanner scanner;
    scanner.feed(line.substr(0, cut), 1.0);
    scanner.feed(line.substr(cut), 2.0);
    const auto& r = scanner.readouts();
    ASSERT_EQ(r.size(), 3u) << cut;
    EXPECT_EQ(r[0].channel, 1);
    EXPECT_EQ(r[0].hz, 150u);
    EXPECT_EQ(r[1].channel, 2);
    EXPECT_EQ(r[1].hz, 10000u);
    EXPECT_EQ(r[2].hz, 160u);
    // A readout is timed by the read that completed it.
    EXPECT_EQ(r[0].seconds, cut >= 35 ? 1.0 : 2.0) << cut;
  }
  ReadoutScanner bytewise;
  for (const char c : line) bytewise.feed(std::string_view(&c, 1), 0.5);
  EXPECT_EQ(bytewise.readouts().size(), 3u);
}

}  // namespace
}  // namespace sim::serial
