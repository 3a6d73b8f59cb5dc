// The sine and sweep tables against their rules evaluated by the C library, and the shape
// properties the outputs rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "tuning.h"
#include "waveforms.h"

namespace {

// Entries 0 and 255 are pinned by hand because the rule lands on the tie 126.5 there. sin(0) is
// exactly 0, so lround gives 127, while the computed sin(2π) is a hair below 0 and gives 126.
TEST(SineTable, EveryEntryFollowsTheRule) {
    EXPECT_EQ(kSineTable[0], 127u);
    EXPECT_EQ(kSineTable[255], 126u);
    for (uint32_t k = 1; k < 255; ++k) {
        const double v = 126.5 + 126.5 * std::sin(2.0 * M_PI * k / 255.0);
        EXPECT_EQ(kSineTable[k], static_cast<uint32_t>(std::lround(v))) << "k = " << k;
    }
}

TEST(SineTable, PeakAndTroughAreSevenEntriesWide) {
    for (uint32_t k = 0; k < NS; ++k) {
        EXPECT_LE(kSineTable[k], 253u);
        EXPECT_EQ(kSineTable[k] == 253, k >= 61 && k <= 67) << "k = " << k;
        EXPECT_EQ(kSineTable[k] == 0, k >= 188 && k <= 194) << "k = " << k;
    }
}

// One period spans 255 steps, so half a period is 127.5 entries and an offset of 128 misses it
// slightly. Pair sums therefore spread around 253 instead of all equalling it.
TEST(SineTable, HalfPeriodPairsAreNotSymmetric) {
    uint32_t lo = 1000;
    uint32_t hi = 0;
    for (uint32_t k = 0; k < 128; ++k) {
        const uint32_t s = kSineTable[k] + kSineTable[k + 128];
        lo = std::min(lo, s);
        hi = std::max(hi, s);
    }
    EXPECT_EQ(lo, 251u);
    EXPECT_EQ(hi, 255u);
    EXPECT_EQ(kSineTable[0] + kSineTable[128], 252u);
    EXPECT_EQ(kSineTable[127] + kSineTable[255], 254u);
    // The spread cancels over the whole table: 128 pairs averaging 253 make 32384, a mean level of
    // 126.5.
    EXPECT_EQ(waveforms::sum(kSineTable), 32384u);
}

TEST(SineTable, MidLevelCrossings) {
    // Falling crossing between 127 and 128; the rising one across the wrap.
    EXPECT_EQ(kSineTable[127], 128u);
    EXPECT_EQ(kSineTable[128], 125u);
    // The slope near mid-level is about 3.1 per entry, so rounded steps are 3 and now and then 4.
    // At k = 122 the rule gives 143.59 and then 140.498, stored as 144 and 140.
    for (uint32_t k = 0; k < NS; ++k) {
        const uint32_t a = kSineTable[k];
        const uint32_t b = kSineTable[(k + 1) % NS];
        if (a < 100 || a > 155 || b < 100 || b > 155) continue;
        const uint32_t diff = a > b ? a - b : b - a;
        // The wrap from entry 255 to entry 0 joins two samples of the same phase, 126 and 127,
        // hence the small step.
        if (k == 255) {
            EXPECT_EQ(diff, 1u);
        } else if (k == 122 || k == 132) {
            EXPECT_EQ(diff, 4u) << "k = " << k;
        } else {
            EXPECT_EQ(diff, 3u) << "k = " << k;
        }
    }
}

// Equal ratios, about 1.1 % per step, lead from 10 to 2000; the midpoint k = 240 gives 141.42,
// stored as 141.
TEST(SweepTable, EveryEntryFollowsTheRule) {
    for (uint32_t k = 0; k < SWEEP_STEPS; ++k) {
        const double v = 10.0 * std::pow(200.0, k / 480.0);
        EXPECT_EQ(kSweepTable[k], std::lround(v)) << "k = " << k;
    }
}

TEST(SweepTable, RepeatsAtTheLowEndOnly) {
    EXPECT_EQ(kSweepTable[0], 10);
    EXPECT_EQ(kSweepTable[4], 10);
    EXPECT_EQ(kSweepTable[5], 11);
    EXPECT_EQ(kSweepTable[12], 11);
    EXPECT_EQ(kSweepTable[13], 12);
    EXPECT_EQ(kSweepTable[20], 12);
    EXPECT_EQ(kSweepTable[21], 13);
    EXPECT_EQ(kSweepTable[479], 1978);
    EXPECT_EQ(kSweepTable[480], 2000);

    int repeats = 0;
    uint32_t last_repeat = 0;
    int largest_step = 0;
    uint32_t largest_at = 0;
    for (uint32_t k = 1; k < SWEEP_STEPS; ++k) {
        ASSERT_GE(kSweepTable[k], kSweepTable[k - 1]) << "k = " << k;
        if (kSweepTable[k] == kSweepTable[k - 1]) {
            ++repeats;
            last_repeat = k;
        }
        const int step = kSweepTable[k] - kSweepTable[k - 1];
        // With >= a tie moves largest_at to the later step, so the result is the last place where
        // the largest step occurs.
        if (step >= largest_step) {
            largest_step = step;
            largest_at = k;
        }
    }
    EXPECT_EQ(repeats, 119);
    EXPECT_EQ(last_repeat, 190u);
    EXPECT_EQ(kSweepTable[189], 81);
    // 481 entries less 119 repeats leave 362 distinct values, which agrees with the count above
    // only if equal values are adjacent.
    EXPECT_EQ(std::set<uint16_t>(kSweepTable.begin(), kSweepTable.end()).size(), 362u);
    EXPECT_EQ(largest_step, 22);
    EXPECT_EQ(largest_at, 480u);
}

struct SweepRow {
    uint32_t k;
    uint16_t hz;
    uint32_t ticks;
    double produced;
};

// Produced frequency is 187500 / ticks.
constexpr SweepRow kSweepRows[] = {
    {0, 10, 18750, 10.00},   {100, 30, 6250, 30.00},    {240, 141, 1329, 141.08},
    {400, 827, 226, 829.65}, {476, 1914, 97, 1932.99}, {480, 2000, 93, 2016.13},
};

// Expected ticks are the quotient rounded down: 187500 / 827 = 226.7 becomes 226, which produces
// 829.65 Hz. The 0.005 tolerance matches the two decimals in the rows.
TEST(SweepTable, StepsGiveTheirSamplePeriods) {
    for (const SweepRow& row : kSweepRows) {
        EXPECT_EQ(kSweepTable[row.k], row.hz);
        const uint32_t ticks = ticks_for(TIM1CLK, kSweepTable[row.k]);
        EXPECT_EQ(ticks, row.ticks) << "k = " << row.k;
        EXPECT_NEAR(187500.0 / ticks, row.produced, 0.005) << "k = " << row.k;
    }
}

// Rounding ticks down can only raise the frequency, so the excess is never negative. It weighs
// most where ticks are few: at k = 476, 97.96 becomes 97 and 1914 Hz comes out as 1932.99, 0.99 %
// high.
TEST(SweepTable, ProducedFrequencyRisesAndStaysWithinOnePercent) {
    double previous = 0.0;
    double worst = 0.0;
    uint32_t worst_at = 0;
    for (uint32_t k = 0; k < SWEEP_STEPS; ++k) {
        const double produced = 187500.0 / ticks_for(TIM1CLK, kSweepTable[k]);
        EXPECT_GE(produced, previous) << "k = " << k;
        const double excess = produced / kSweepTable[k] - 1.0;
        EXPECT_GE(excess, 0.0);
        if (excess > worst) {
            worst = excess;
            worst_at = k;
        }
        previous = produced;
    }
    EXPECT_LT(worst, 0.01);
    EXPECT_EQ(worst_at, 476u);
}

}  // namespace
