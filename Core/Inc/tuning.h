// Frequency arithmetic of the dialogue: hertz to sample periods, the trimmer's scale and
// hysteresis, and the 10 Hz steps of the keyed modes.
#pragma once

#include <cstdint>

#include "waveforms.h"

// Clock of the sample timers TIM1 and TIM2, in hertz.
constexpr uint32_t TIM1CLK = 48000000;
constexpr uint32_t TIM2CLK = 48000000;

constexpr uint16_t F_LOWEST = 150;
constexpr uint16_t F_HIGHEST = 10000;
constexpr uint16_t F_STEP = 10;
// A trimmer reading must move this far from the last accepted frequency to be taken.
constexpr int F_BAND = 60;

// Timer clocks per table entry for a whole frequency, rounded down, so the produced
// frequency clk / (NS * ticks) is never below the request. Unsigned, so the image needs no
// signed division.
constexpr uint32_t ticks_for(uint32_t clk, uint16_t hz) { return clk / (uint32_t{hz} * NS); }

static_assert(ticks_for(TIM1CLK, 10) == 18750);
static_assert(ticks_for(TIM1CLK, 150) == 1250);
static_assert(ticks_for(TIM2CLK, 440) == 426);  // 187500 / 426 = 440.14 Hz
static_assert(ticks_for(TIM1CLK, 1000) == 187);
static_assert(ticks_for(TIM1CLK, 2000) == 93);
static_assert(ticks_for(TIM2CLK, 10000) == 18);

// 2.5 Hz per ADC count, truncated: GET_F * 2.5 in whole numbers. For 12-bit readings the
// product is exact in both forms, so the integer form gives the same result bit for bit.
constexpr uint16_t trimmer_hz(uint16_t GET_F) {
    return static_cast<uint16_t>(static_cast<uint32_t>(GET_F) * 5u / 2u);
}

static_assert(trimmer_hz(4095) == 10237);

// Hysteresis against the last accepted frequency, then the limits of the modes.
constexpr void trimmer_settle(uint16_t& NEW_F, uint16_t& OLD_F) {
    const int d = static_cast<int>(NEW_F) - static_cast<int>(OLD_F);
    if (d > -F_BAND && d < F_BAND) {
        NEW_F = OLD_F;
    } else {
        OLD_F = NEW_F;
    }
    if (NEW_F < F_LOWEST) {
        NEW_F = F_LOWEST;
        OLD_F = F_LOWEST;
    }
    if (NEW_F > F_HIGHEST) {
        NEW_F = F_HIGHEST;
        OLD_F = F_HIGHEST;
    }
}

constexpr void step_up(uint16_t& NEW_F, uint16_t& OLD_F) {
    NEW_F = static_cast<uint16_t>(OLD_F + F_STEP);
    OLD_F = NEW_F;
    if (NEW_F > F_HIGHEST) {
        NEW_F = F_HIGHEST;
        OLD_F = F_HIGHEST;
    }
}

constexpr void step_down(uint16_t& NEW_F, uint16_t& OLD_F) {
    NEW_F = static_cast<uint16_t>(OLD_F - F_STEP);
    OLD_F = NEW_F;
    if (NEW_F < F_LOWEST) {
        NEW_F = F_LOWEST;
        OLD_F = F_LOWEST;
    }
}
