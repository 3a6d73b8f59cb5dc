// The state key's channel line from the board's figures.
#include "app/state_text.h"

#include <gtest/gtest.h>

namespace {

TEST(ChannelsText, OnChannelsShowTheirToneOffChannelsTheirLastTicks) {
  sim::BoardStats s;
  s.bus_clock_hz = 48e6;
  s.ticks[0] = 1250;  // 48 MHz / (1250 * 256) = 150 Hz
  s.ticks[1] = 426;   // the beep's, left behind
  s.carrier_on[0] = true;
  EXPECT_EQ(sim::app::channels_text(s), "ch1 on, Ticks 1250, 150.000 Hz | ch2 off, Ticks 426");
  s.carrier_on[1] = true;
  s.ticks[0] = 18;  // the ceiling: 10416.667 Hz
  EXPECT_EQ(sim::app::channels_text(s), "ch1 on, Ticks 18, 10416.667 Hz | ch2 on, Ticks 426, 440.141 Hz");
  // A timer whose clock is off reads no period: no tone to tell.
  s.ticks[1] = 0;
  EXPECT_EQ(sim::app::channels_text(s), "ch1 on, Ticks 18, 10416.667 Hz | ch2 on, Ticks 0");
}

}  // namespace
