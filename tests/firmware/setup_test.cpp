// The board set-up routines and the low-level hooks: the records they hand to the drivers,
// the clocks, pins and interrupt lines they switch on, and what a retune re-runs.
#include <gtest/gtest.h>

#include <algorithm>

#include "hal_standin.h"

namespace {

using standin::recorder;

// Runs the real firmware entry point with an empty key script. The first UART receive then throws
// ScriptEnd, so each test sees the records as they stand when the firmware first asks for a key.
// The run is repeated for each test, which keeps them independent of one another.
class BringUp : public ::testing::Test {
protected:
    void SetUp() override {
        standin::reset({});
        try {
            firmware_main();
        } catch (const standin::ScriptEnd&) {
        }
    }
};

// Values as numbers, so that a wrong constant in either layer shows.
TEST_F(BringUp, ClockTreeRunsFromTheInternal48MHzOscillator) {
    const RCC_OscInitTypeDef& osc = recorder().osc;
    EXPECT_EQ(osc.OscillatorType, 0x30u);
    EXPECT_EQ(osc.HSI48State, 1u);
    EXPECT_EQ(osc.HSI14State, 1u);
    EXPECT_EQ(osc.HSI14CalibrationValue, 16u);
    EXPECT_EQ(osc.PLL.PLLState, 0u);
    // Fields expected to be zero are joined with OR here and in the tests below: the result is
    // zero only if each field is. A failure shows the combined bits, not the field they came from.
    EXPECT_EQ(osc.HSEState | osc.LSEState | osc.HSIState | osc.LSIState, 0u);
    const RCC_ClkInitTypeDef& clk = recorder().clk;
    EXPECT_EQ(clk.ClockType, 7u);
    EXPECT_EQ(clk.SYSCLKSource, 3u);
    EXPECT_EQ(clk.AHBCLKDivider, 0u);
    EXPECT_EQ(clk.APB1CLKDivider, 0u);
    EXPECT_EQ(recorder().flash_latency, 1u);
}

TEST_F(BringUp, AdcConvertsChannel4OnSoftwareStart) {
    const ADC_InitTypeDef& a = recorder().adc_init;
    EXPECT_EQ(a.ClockPrescaler, 0u);
    EXPECT_EQ(a.Resolution, 0u);
    EXPECT_EQ(a.DataAlign, 0u);
    EXPECT_EQ(a.ScanConvMode, 1u);
    EXPECT_EQ(a.EOCSelection, 4u);
    EXPECT_EQ(a.LowPowerAutoWait | a.LowPowerAutoPowerOff | a.ContinuousConvMode |
                  a.DiscontinuousConvMode | a.ExternalTrigConvEdge | a.DMAContinuousRequests,
              0u);
    EXPECT_EQ(a.ExternalTrigConv, 0x1C1u);
    // Checked on its own, like the other non-zero fields, because a joined value could hide which
    // setting supplied the bit.
    EXPECT_EQ(a.Overrun, 1u);
    EXPECT_EQ(a.SamplingTimeCommon, 0u);
    EXPECT_EQ(recorder().adc_channel.Channel, 4u);
    EXPECT_EQ(recorder().adc_channel.Rank, 0x1000u);
    EXPECT_EQ(recorder().adc_channel.SamplingTime, 0x10000000u);
}

TEST_F(BringUp, ConsoleIs112500Baud8N1) {
    const UART_InitTypeDef& u = recorder().uart_init;
    EXPECT_EQ(u.BaudRate, 112500u);
    EXPECT_EQ(u.WordLength | u.StopBits | u.Parity | u.HwFlowCtl | u.OverSampling | u.OneBitSampling, 0u);
    EXPECT_EQ(u.Mode, 0xCu);
    // The advanced settings are recorded from the same handle as the basic ones, so a stray
    // feature flag left in it would show here.
    EXPECT_EQ(recorder().uart_adv.AdvFeatureInit, 0u);
}

// One row per timer. The last field says whether a clock source and a master configuration are
// expected at all; for TIM14 their absence is part of the check.
struct TimerCase {
    const char* unit;
    uint32_t period;
    uint32_t oc_mode;
    bool has_clock_and_master;
};

TEST_F(BringUp, TimersCountUpUndividedWithPreload) {
    // A period of N makes the counter run through N + 1 values, so 479 means 480 counts, or 100
    // kHz from an undivided 48 MHz clock.
    constexpr TimerCase kTimers[] = {
        {"TIM1", 0, 0x00, true}, {"TIM2", 0, 0x00, true}, {"TIM3", 479, 0x60, true}, {"TIM14", 479, 0x60, false}};
    for (const TimerCase& t : kTimers) {
        SCOPED_TRACE(t.unit);
        // The records are maps keyed by unit name, and at() throws for a timer that was never
        // initialised, which fails the test instead of comparing against an empty record.
        const TIM_Base_InitTypeDef& b = recorder().tim_base.at(t.unit);
        EXPECT_EQ(b.Prescaler, 0u);
        EXPECT_EQ(b.CounterMode, 0u);
        EXPECT_EQ(b.Period, t.period);
        EXPECT_EQ(b.ClockDivision, 0u);
        EXPECT_EQ(b.RepetitionCounter, 0u);
        EXPECT_EQ(b.AutoReloadPreload, 0x80u);
        const TIM_OC_InitTypeDef& oc = recorder().tim_channel.at(t.unit);
        EXPECT_EQ(oc.OCMode, t.oc_mode);
        EXPECT_EQ(oc.Pulse | oc.OCPolarity | oc.OCNPolarity | oc.OCFastMode | oc.OCIdleState | oc.OCNIdleState,
                  0u);
        // Presence is tested by count before at() is used, and the lookups below run only for
        // timers that should have these records.
        EXPECT_EQ(recorder().tim_clock.count(t.unit), t.has_clock_and_master ? 1u : 0u);
        EXPECT_EQ(recorder().tim_master.count(t.unit), t.has_clock_and_master ? 1u : 0u);
        if (t.has_clock_and_master) {
            EXPECT_EQ(recorder().tim_clock.at(t.unit).ClockSource, 0x1000u);
            EXPECT_EQ(recorder().tim_master.at(t.unit).MasterOutputTrigger, 0u);
            EXPECT_EQ(recorder().tim_master.at(t.unit).MasterSlaveMode, 0u);
        }
    }
    // The break and dead-time record is a single slot without a unit name, so it holds the most
    // recent configuration passed in.
    const TIM_BreakDeadTimeConfigTypeDef& bd = recorder().tim1_bdtr;
    EXPECT_EQ(bd.BreakPolarity, 0x2000u);
    EXPECT_EQ(bd.OffStateRunMode | bd.OffStateIDLEMode | bd.LockLevel | bd.DeadTime | bd.BreakState |
                  bd.BreakFilter | bd.AutomaticOutput,
              0u);
}

TEST_F(BringUp, SampleStreamsAreCircularWordCopiesLinkedToTheirTimers) {
    for (const char* unit : {"DMA1_Channel2", "DMA1_Channel5"}) {
        SCOPED_TRACE(unit);
        const DMA_InitTypeDef& d = recorder().dma_init.at(unit);
        EXPECT_EQ(d.Direction, 0x10u);
        EXPECT_EQ(d.PeriphInc, 0u);
        EXPECT_EQ(d.MemInc, 0x80u);
        // Both sides are word sized. The constants differ because the two width fields sit at
        // different bit positions in the DMA channel's configuration register.
        EXPECT_EQ(d.PeriphDataAlignment, 0x200u);
        EXPECT_EQ(d.MemDataAlignment, 0x800u);
        EXPECT_EQ(d.Mode, 0x20u);
        EXPECT_EQ(d.Priority, 0x2000u);
    }
    EXPECT_EQ(hdma_tim1_ch1.Instance, DMA1_Channel2);
    EXPECT_EQ(hdma_tim2_ch1.Instance, DMA1_Channel5);
    // The link has to exist in both directions: the timer handle finds its stream through the CC1
    // slot, and the HAL's DMA callbacks find the timer again through Parent.
    EXPECT_EQ(htim1.hdma[TIM_DMA_ID_CC1], &hdma_tim1_ch1);
    EXPECT_EQ(htim2.hdma[TIM_DMA_ID_CC1], &hdma_tim2_ch1);
    EXPECT_EQ(hdma_tim1_ch1.Parent, &htim1);
    EXPECT_EQ(hdma_tim2_ch1.Parent, &htim2);
}

TEST_F(BringUp, PinsOfConsoleTrimmerAndCarriers) {
    struct PinCase {
        // The whole pin mask is the key of the record, so pins 2 and 3, set up in one call, form
        // one entry and must be looked up together.
        uint32_t pins;
        uint32_t mode, pull, speed, alternate;
    };
    constexpr PinCase kPins[] = {{GPIO_PIN_2 | GPIO_PIN_3, 2, 0, 3, 1},
                                 {GPIO_PIN_4, 3, 0, 0, 0},
                                 {GPIO_PIN_6, 2, 0, 0, 1},
                                 {GPIO_PIN_7, 2, 0, 0, 4}};
    // Four distinct masks and no more, so an additional pin set up under another mask fails here
    // even though the loop would not look at it.
    EXPECT_EQ(recorder().gpio.size(), 4u);
    for (const PinCase& p : kPins) {
        SCOPED_TRACE(p.pins);
        const GPIO_InitTypeDef& g = recorder().gpio.at(p.pins);
        EXPECT_EQ(g.Mode, p.mode);
        EXPECT_EQ(g.Pull, p.pull);
        EXPECT_EQ(g.Speed, p.speed);
        EXPECT_EQ(g.Alternate, p.alternate);
    }
}

TEST_F(BringUp, ClocksOfEveryPeripheralInUseAreOn) {
    // These are the host copies of the clock registers, zeroed by reset(), not logged calls.
    // Comparing whole registers catches a clock switched on needlessly as well as a missing one.
    EXPECT_EQ(sinuvo_host_RCC.AHBENR, (1u << 0) | (1u << 17));
    EXPECT_EQ(sinuvo_host_RCC.APB2ENR, (1u << 0) | (1u << 9) | (1u << 11));
    EXPECT_EQ(sinuvo_host_RCC.APB1ENR, (1u << 0) | (1u << 1) | (1u << 8) | (1u << 17) | (1u << 28));
}

// Filters the call log down to the interrupt controller calls and compares the full list, so an
// extra line, a missing one or an enable placed before its priority all fail.
TEST_F(BringUp, OnlyTheTwoDmaLinesAreEnabledAtTopPriority) {
    std::vector<std::string> nvic;
    for (const standin::Call& c : recorder().calls) {
        // A search with rfind limited to position 0 matches only at the start of the name, which
        // makes it a prefix test.
        if (c.fn.rfind("HAL_NVIC_", 0) == 0) nvic.push_back(c.fn + " " + c.unit + " " + std::to_string(c.value));
    }
    EXPECT_EQ(nvic, (std::vector<std::string>{"HAL_NVIC_SetPriority IRQ10 0", "HAL_NVIC_EnableIRQ IRQ10 0",
                                              "HAL_NVIC_SetPriority IRQ11 0", "HAL_NVIC_EnableIRQ IRQ11 0"}));
}

// One key is scripted, then the run ends at the next receive. The timer is initialised again for
// each retune, but its set-up hook runs only while the handle is in the reset state, so the DMA
// channel is initialised and started just once.
TEST(Retune, ReRunsTheSampleTimerSetUpWithoutItsHooks) {
    standin::reset({'s'});
    try {
        firmware_main();
    } catch (const standin::ScriptEnd&) {
    }
    const auto& calls = recorder().calls;
    const auto count = [&](const char* fn, const char* unit) {
        return std::count_if(calls.begin(), calls.end(),
                             [&](const standin::Call& c) { return c.fn == fn && c.unit == unit; });
    };
    // The 1 is the bring-up, and the 481 are the repeats that follow the key.
    EXPECT_EQ(count("HAL_TIM_Base_Init", "TIM1"), 1 + 481);
    EXPECT_EQ(count("HAL_TIMEx_ConfigBreakDeadTime", "TIM1"), 1 + 481);
    EXPECT_EQ(count("HAL_DMA_Init", "DMA1_Channel2"), 1);
    EXPECT_EQ(count("HAL_DMA_Start_IT", "DMA1_Channel2"), 1);
    // The final count matches 2000 Hz: 187500 / 2000 is 93.75, cut to 93.
    EXPECT_EQ(TIM1_Ticks, 93u);
}

}  // namespace
