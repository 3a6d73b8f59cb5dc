// Readout digits, sample periods, trimmer scaling with its hysteresis, and the key steps.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "console_texts.h"
#include "tuning.h"

namespace {

// The array has room for five characters and no terminator, so the string is built from a pointer
// pair. The comparisons with text such as "00150" hold only if fill_number stores character codes,
// not the plain values 0 to 9.
std::string digits(uint16_t value) {
    uint8_t number[5] = {};
    fill_number(number, value);
    return std::string(number, number + 5);
}

TEST(Readout, FiveDigitsWithLeadingZeros) {
    struct Case {
        uint16_t value;
        const char* shown;
    };
    constexpr Case kCases[] = {{0, "00000"},     {9, "00009"},     {150, "00150"},
                               {160, "00160"},   {999, "00999"},   {1000, "01000"},
                               {9990, "09990"},  {10000, "10000"}, {65535, "65535"}};
    for (const Case& c : kCases) EXPECT_EQ(digits(c.value), c.shown) << c.value;
}

TEST(Readout, AgreesWithPrintfForEveryValue) {
    // The counter is 32 bits wide because a uint16_t would wrap from 65535 to 0 and the loop would
    // never end.
    for (uint32_t v = 0; v <= 0xFFFF; ++v) {
        char expected[8];
        std::snprintf(expected, sizeof expected, "%05u", static_cast<unsigned>(v));
        ASSERT_EQ(digits(static_cast<uint16_t>(v)), expected);
    }
}

// A tick is 256 clock cycles, so at 48 MHz the count is 187500 / hz with the fraction dropped. For
// 440 Hz that is 426.14, cut to 426, which gives 440.141 Hz. A smaller count means a faster
// output, so the error falls on the high side.
TEST(Ticks, RequestIsRoundedDownSoOutputIsNeverLow) {
    struct Case {
        uint16_t hz;
        uint32_t ticks;
        double produced;
    };
    constexpr Case kCases[] = {{10, 18750, 10.000},    {150, 1250, 150.000},
                               {440, 426, 440.141},    {1000, 187, 1002.674},
                               {2000, 93, 2016.129},   {10000, 18, 10416.667}};
    for (const Case& c : kCases) {
        EXPECT_EQ(ticks_for(TIM1CLK, c.hz), c.ticks) << c.hz;
        EXPECT_NEAR(48e6 / (256.0 * c.ticks), c.produced, 0.0005) << c.hz;
    }
    // The two bounds together pin the count to the largest one that still reaches hz: one more
    // tick would already fall below the request.
    for (uint32_t hz = F_LOWEST; hz <= F_HIGHEST; hz += F_STEP) {
        const uint32_t ticks = ticks_for(TIM2CLK, static_cast<uint16_t>(hz));
        EXPECT_GE(187500.0 / ticks, hz);
        EXPECT_LT(187500.0 / (ticks + 1), hz);
    }
}

TEST(Ticks, ExitToneFallsInHundredSteps) {
    int steps = 0;
    uint32_t previous = 0;
    for (uint16_t f = 600; f > 500; --f) {
        const uint32_t ticks = ticks_for(TIM2CLK, f);
        // Equal neighbours are allowed because the division drops fractions: 599 Hz and 598 Hz
        // both give 313 ticks.
        EXPECT_GE(ticks, previous);
        previous = ticks;
        ++steps;
    }
    EXPECT_EQ(steps, 100);
    EXPECT_EQ(ticks_for(TIM2CLK, 600), 312u);
    EXPECT_EQ(ticks_for(TIM2CLK, 501), 374u);
}

// Covers the full 12-bit range. Multiples of 2.5 are exact in a double, so the cast's truncation
// is the sole rounding: 4095 gives 10237.5, cut to 10237.
TEST(Trimmer, IntegerScaleEqualsDoubleTruncation) {
    for (uint32_t adc = 0; adc <= 4095; ++adc) {
        const auto expected = static_cast<uint16_t>(static_cast<uint16_t>(adc) * 2.5);
        ASSERT_EQ(trimmer_hz(static_cast<uint16_t>(adc)), expected) << adc;
    }
}

struct TrimmerCase {
    uint16_t old_f;
    uint16_t adc;
    uint16_t new_f;  // both NEW_F and OLD_F afterwards
};

class TrimmerHysteresis : public ::testing::TestWithParam<TrimmerCase> {};

// Both variables go in by reference and must agree afterwards, otherwise the next reading would be
// compared with a frequency that is not in use.
TEST_P(TrimmerHysteresis, SettlesOnAcceptedFrequency) {
    const TrimmerCase c = GetParam();
    uint16_t NEW_F = trimmer_hz(c.adc);
    uint16_t OLD_F = c.old_f;
    trimmer_settle(NEW_F, OLD_F);
    EXPECT_EQ(NEW_F, c.new_f);
    EXPECT_EQ(OLD_F, c.new_f);
}

// The last row also fixes the order of the steps. Reading 40 is 100 Hz, 70 away from 170, so it is
// accepted and then raised to 150. Clamping first would give 150, only 20 away, and 170 would be
// kept.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, TrimmerHysteresis,
    ::testing::Values(TrimmerCase{0, 0, 150},          // bottom of the scale
                      TrimmerCase{150, 0, 150},        // already at the bottom
                      TrimmerCase{0, 4095, 10000},     // 10237 clamped
                      TrimmerCase{10000, 4095, 10000}, // 237 above: accepted, clamped
                      TrimmerCase{10000, 4000, 10000}, // exactly on it
                      TrimmerCase{4940, 2000, 5000},   // 60 below: accepted
                      TrimmerCase{4941, 2000, 4941},   // 59 below: kept
                      TrimmerCase{5059, 2000, 5059},   // 59 above: kept
                      TrimmerCase{5060, 2000, 5000},   // 60 above: accepted
                      TrimmerCase{1000, 423, 1000},    // 1057 Hz is within the band
                      TrimmerCase{1000, 424, 1060},    // 1060 Hz leaves it
                      TrimmerCase{100, 60, 150},       // kept at 100 by the band, raised to 150
                      TrimmerCase{170, 40, 150}),      // 100 Hz accepted, then raised
    [](const ::testing::TestParamInfo<TrimmerCase>& info) {
        // Builds names such as old4940_adc2000. GoogleTest needs them unique, so a new row must
        // differ from the others in old_f or adc.
        return "old" + std::to_string(info.param.old_f) + "_adc" + std::to_string(info.param.adc);
    });

TEST(Keys, StepsStopAtTheLimits) {
    struct Case {
        bool up;
        uint16_t old_f;
        uint16_t result;
    };
    constexpr Case kCases[] = {{true, 150, 160},     {true, 9990, 10000}, {true, 10000, 10000},
                               {false, 160, 150},    {false, 150, 150},   {false, 10000, 9990}};
    for (const Case& c : kCases) {
        // Starts at 0, outside the expected results, so the step has to be computed from OLD_F and
        // written to both variables.
        uint16_t NEW_F = 0;
        uint16_t OLD_F = c.old_f;
        if (c.up) {
            step_up(NEW_F, OLD_F);
        } else {
            step_down(NEW_F, OLD_F);
        }
        EXPECT_EQ(NEW_F, c.result) << c.old_f;
        EXPECT_EQ(OLD_F, c.result) << c.old_f;
    }
}

}  // namespace
