// The two precomputed tables: one sine cycle of carrier compare values, and the
// logarithmic sweep from 10 Hz to 2000 Hz. Both are evaluated by the compiler, so the
// image holds only the finished values and nothing computes a sine or a power at run time.
#pragma once

#include <array>
#include <cstdint>

// Table entries per output period.
constexpr uint32_t NS = 256;
// Entries of the sweep table.
constexpr uint32_t SWEEP_STEPS = 481;

namespace waveforms {

constexpr double kPi = 3.14159265358979323846;
// Natural logarithm of 200, the ratio between the sweep's last and first frequency.
constexpr double kLn200 = 5.29831736654803656;

// Taylor series after reducing the angle to [-pi, pi]; far more precise than the 0.001
// margin every entry keeps from a rounding tie.
constexpr double sine(double x) {
    while (x > kPi) x -= 2.0 * kPi;
    while (x < -kPi) x += 2.0 * kPi;
    double term = x;
    double sum = x;
    for (int n = 1; n < 20; ++n) {
        term *= -x * x / ((2.0 * n) * (2.0 * n + 1.0));
        sum += term;
    }
    return sum;
}

// All terms are positive for x >= 0, so the series converges without cancellation.
constexpr double exponential(double x) {
    double term = 1.0;
    double sum = 1.0;
    for (int n = 1; n < 60; ++n) {
        term *= x / n;
        sum += term;
    }
    return sum;
}

constexpr uint32_t round_half_up(double v) { return static_cast<uint32_t>(v + 0.5); }

// Entry k is 126.5 + 126.5 sin(2 pi k / 255): one period over 255 steps plus one more
// entry. At 0 and 255 the expression is exactly the mid-level; the table starts above and
// ends below it.
constexpr std::array<uint32_t, NS> sine_table() {
    std::array<uint32_t, NS> t{};
    t[0] = 127;
    for (uint32_t k = 1; k < NS - 1; ++k) {
        t[k] = round_half_up(126.5 + 126.5 * sine(2.0 * kPi * k / 255.0));
    }
    t[NS - 1] = 126;
    return t;
}

// Entry k is 10 * 200^(k / 480), rounded to the nearest hertz.
constexpr std::array<uint16_t, SWEEP_STEPS> sweep_table() {
    std::array<uint16_t, SWEEP_STEPS> t{};
    for (uint32_t k = 0; k < SWEEP_STEPS; ++k) {
        const double hz = 10.0 * exponential(kLn200 * k / (SWEEP_STEPS - 1));
        t[k] = static_cast<uint16_t>(round_half_up(hz));
    }
    return t;
}

template <typename Table>
constexpr uint32_t sum(const Table& t) {
    uint32_t s = 0;
    for (auto v : t) s += v;
    return s;
}

}  // namespace waveforms

// The sweep's constant image in flash; each sweep copies it into its own local array.
inline constexpr std::array<uint16_t, SWEEP_STEPS> kSweepTable = waveforms::sweep_table();
inline constexpr std::array<uint32_t, NS> kSineTable = waveforms::sine_table();

// Check rows, every 16th entry and the last.
static_assert(kSineTable[0] == 127 && kSineTable[16] == 175 && kSineTable[32] == 216 &&
              kSineTable[48] == 244 && kSineTable[64] == 253 && kSineTable[80] == 243 &&
              kSineTable[96] == 215 && kSineTable[112] == 174 && kSineTable[128] == 125 &&
              kSineTable[144] == 76 && kSineTable[160] == 36 && kSineTable[176] == 9 &&
              kSineTable[192] == 0 && kSineTable[208] == 11 && kSineTable[224] == 39 &&
              kSineTable[240] == 81 && kSineTable[255] == 126);
static_assert(waveforms::sum(kSineTable) == 32384, "mean of the sine table is 126.5");

// Check rows, every 40th entry.
static_assert(kSweepTable[0] == 10 && kSweepTable[40] == 16 && kSweepTable[80] == 24 &&
              kSweepTable[120] == 38 && kSweepTable[160] == 58 && kSweepTable[200] == 91 &&
              kSweepTable[240] == 141 && kSweepTable[280] == 220 && kSweepTable[320] == 342 &&
              kSweepTable[360] == 532 && kSweepTable[400] == 827 && kSweepTable[440] == 1286 &&
              kSweepTable[480] == 2000);
// 845.498 is the entry closest to a rounding tie.
static_assert(kSweepTable[402] == 845);
