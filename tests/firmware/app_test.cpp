// The application's main loop, modes, cues and sweep, run on the host against the
// recording stand-in of the driver layer. Each run feeds console bytes (and trimmer
// readings) and ends when the script is used up.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hal_standin.h"
#include "tuning.h"
#include "waveforms.h"

namespace {

using standin::Call;
using standin::kSilence;
using Log = std::vector<std::string>;

// Script entry for a console read that gets no byte.
constexpr int S = kSilence;

std::vector<Call> run(std::vector<int> rx, std::vector<uint16_t> adc = {}) {
    standin::reset(std::move(rx), std::move(adc));
    try {
        firmware_main();
    } catch (const standin::ScriptEnd&) {
    }
    return standin::recorder().calls;
}

// The operator-visible view of a run: console traffic, delays, carriers and retunes of the
// sample timers, one short line each.
Log view(const std::vector<Call>& calls) {
    Log out;
    for (const Call& c : calls) {
        if (c.fn == "HAL_UART_Transmit") {
            out.push_back("tx " + c.bytes);
        } else if (c.fn == "HAL_UART_Receive") {
            // A read without a byte shows as "rx -", the same text as a received minus key. Tell
            // the two apart by their place in the script.
            out.push_back("rx " + (c.bytes.empty() ? std::string("-") : c.bytes));
        } else if (c.fn == "HAL_Delay") {
            out.push_back("delay " + std::to_string(c.value));
        } else if (c.fn == "HAL_TIM_PWM_Start") {
            out.push_back("on " + c.unit);
        } else if (c.fn == "HAL_TIM_PWM_Stop") {
            out.push_back("off " + c.unit);
        } else if (c.fn == "HAL_TIM_Base_Init" && (c.unit == "TIM1" || c.unit == "TIM2")) {
            // The recorded value is the timer's period, one less than the tick count: a period of
            // 1249 shows as 1250 ticks.
            out.push_back("ticks " + c.unit + " " + std::to_string(c.value + 1));
        } else if (c.fn == "HAL_ADC_GetValue") {
            out.push_back("adc " + std::to_string(c.value));
        }
    }
    return out;
}

// The view from the first console read on, i.e. after bring-up and the menu.
Log dialogue(const std::vector<Call>& calls) {
    // Without any read the range is empty and so is the result. The read that finds the script
    // used up leaves no entry, so a dialogue has as many "rx" lines as the script has entries.
    auto first_read = std::find_if(calls.begin(), calls.end(),
                                   [](const Call& c) { return c.fn == "HAL_UART_Receive"; });
    return view(std::vector<Call>(first_read, calls.end()));
}

Log cat(std::initializer_list<Log> parts) {
    Log out;
    for (const Log& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One readout is three transmissions. It ends in a carriage return without a line feed, so the
// next one overwrites it on the terminal. The channel must be a single digit.
Log readout(int channel, const std::string& digits) {
    return {std::string("tx frekvence") + static_cast<char>('0' + channel) + ":     ", "tx " + digits,
            "tx  Hz\r"};
}

// The blanks on both sides wipe what is left of the readout on that line.
const Log kStopLine = {"tx         ukonceno        \r"};
const Log kBeep = {"on TIM14", "ticks TIM2 426", "delay 75", "off TIM14"};

// Steps from 600 down to 501 Hz, as 500 ends the loop: 100 steps of 5 ms, half a second in all.
// The tone uses TIM14 and TIM2, so TIM1 is not touched. The ticks come from ticks_for() itself, so
// this checks the sequence and not that function's arithmetic.
Log exit_tone() {
    Log out = {"on TIM14"};
    for (uint16_t f = 600; f > 500; --f) {
        out.push_back("ticks TIM2 " + std::to_string(ticks_for(TIM2CLK, f)));
        out.push_back("delay 5");
    }
    out.push_back("off TIM14");
    return out;
}

// Each new period is followed by a delay of 1. The literal ticks in the tests fit 187500 / Hz cut
// to a whole number: 150 Hz gives 1250, and 160 Hz gives 1171.9, so 1171.
Log retune1(uint32_t ticks) { return {"ticks TIM1 " + std::to_string(ticks), "delay 1"}; }
Log retune2(uint32_t ticks) { return {"ticks TIM2 " + std::to_string(ticks), "delay 1"}; }

// The menu as the operator's terminal receives it, written out independently of the texts.
const Log kMenuLines = {
    "tx \n\rGENERATOR\n\r",
    "tx sinuvo sine generator\n\r",
    "tx 2 channels, 10-10000 Hz\n\r",
    std::string("tx -------------------------\n\r\0\0\0\0", 34),
    "tx t - trimr\n\r",
    "tx r - rucne\n\r",
    "tx \t+ - plus 10Hz\n\r",
    "tx \t- - minus 10Hz\n\r",
    "tx d - signal se 2 slozkami\n\r",
    "tx \t+ - plus 10Hz\n\r",
    "tx \t- - minus 10Hz\n\r",
    std::string("tx \tn - nastav\n\r\0", 17),
    "tx s - sweep\n\r",
    "tx e - exit\n\r",
    std::string("tx -------------------------\n\r\0\0\0\0", 34),
};

// ---------------------------------------------------------------------------------------

TEST(StartUp, BringsTheBoardUpInOrderBeforeSendingAnything) {
    const auto calls = run({});
    std::vector<std::string> names;
    for (const Call& c : calls) {
        // Ends the list at the first byte sent, so a transmission moved ahead of any setup step
        // would shorten it and fail the comparison.
        if (c.fn == "HAL_UART_Transmit") break;
        names.push_back(c.fn + " " + c.unit);
    }
    const std::vector<std::string> expected = {
        "HAL_Init ",
        "HAL_RCC_OscConfig RCC",
        "HAL_RCC_ClockConfig RCC",
        "HAL_NVIC_SetPriority IRQ10",
        "HAL_NVIC_EnableIRQ IRQ10",
        "HAL_NVIC_SetPriority IRQ11",
        "HAL_NVIC_EnableIRQ IRQ11",
        "HAL_TIM_Base_Init TIM2",
        "HAL_DMA_Init DMA1_Channel5",
        "HAL_TIM_ConfigClockSource TIM2",
        "HAL_TIM_OC_Init TIM2",
        "HAL_TIMEx_MasterConfigSynchronization TIM2",
        "HAL_TIM_OC_ConfigChannel TIM2",
        "HAL_TIM_Base_Init TIM1",
        "HAL_DMA_Init DMA1_Channel2",
        "HAL_TIM_ConfigClockSource TIM1",
        "HAL_TIM_OC_Init TIM1",
        "HAL_TIMEx_MasterConfigSynchronization TIM1",
        "HAL_TIM_OC_ConfigChannel TIM1",
        "HAL_TIMEx_ConfigBreakDeadTime TIM1",
        "HAL_ADC_Init ADC1",
        "HAL_GPIO_Init GPIOA",
        "HAL_ADC_ConfigChannel ADC1",
        "HAL_TIM_Base_Init TIM3",
        "HAL_TIM_ConfigClockSource TIM3",
        "HAL_TIM_PWM_Init TIM3",
        "HAL_TIMEx_MasterConfigSynchronization TIM3",
        "HAL_TIM_PWM_ConfigChannel TIM3",
        "HAL_GPIO_Init GPIOA",
        "HAL_TIM_Base_Init TIM14",
        "HAL_TIM_PWM_Init TIM14",
        "HAL_TIM_PWM_ConfigChannel TIM14",
        "HAL_GPIO_Init GPIOA",
        "HAL_UART_Init USART2",
        "HAL_GPIO_Init GPIOA",
        "HAL_TIM_OC_Start TIM1",
        "HAL_DMA_Start_IT DMA1_Channel2",
        "HAL_TIM_OC_Start TIM2",
        "HAL_DMA_Start_IT DMA1_Channel5",
        "HAL_ADCEx_Calibration_Start ADC1",
    };
    EXPECT_EQ(names, expected);
}

// The zero bytes at the end of some lines are sent and counted too: a dashed line is 25 dashes, a
// line break of two and four zeros, 31 bytes.
TEST(StartUp, MenuIsFifteenTransmissionsOf272Bytes) {
    const auto calls = run({});
    Log sent;
    std::size_t bytes = 0;
    for (const Call& c : calls) {
        if (c.fn != "HAL_UART_Transmit") continue;
        EXPECT_EQ(c.unit, "USART2");
        EXPECT_EQ(c.value, 100u);
        sent.push_back("tx " + c.bytes);
        bytes += c.bytes.size();
    }
    EXPECT_EQ(sent, kMenuLines);
    EXPECT_EQ(bytes, 272u);
}

TEST(StartUp, BothStreamsPlayTheSineTableIntoTheCarriers) {
    const auto calls = run({});
    // The host's pointer is cut to 32 bits to match the recorded source address. The numbers after
    // ">" below are the two destinations in decimal: 1073742900 is 0x40000434 and 1073750068 is
    // 0x40002034.
    const std::string wave = std::to_string(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Wave.data())));
    std::vector<std::string> starts;
    for (const Call& c : calls) {
        if (c.fn == "HAL_DMA_Start_IT") starts.push_back(c.unit + " " + c.bytes + " " + std::to_string(c.value));
    }
    EXPECT_EQ(starts, (std::vector<std::string>{"DMA1_Channel2 " + wave + ">1073742900 256",
                                                "DMA1_Channel5 " + wave + ">1073750068 256"}));
    EXPECT_EQ(DestAddress1, 0x40000434u);
    EXPECT_EQ(DestAddress2, 0x40002034u);
    EXPECT_TRUE(std::equal(Wave.begin(), Wave.end(), kSineTable.begin()));
    EXPECT_TRUE(sinuvo_host_TIM1.DIER & TIM_DIER_CC1DE);
    EXPECT_TRUE(sinuvo_host_TIM2.DIER & TIM_DIER_CC1DE);
    // Ticks of 1 load a period of 0: neither stream advances before its first retune.
    EXPECT_EQ(standin::recorder().tim_base["TIM1"].Period, 0u);
    EXPECT_EQ(standin::recorder().tim_base["TIM2"].Period, 0u);
}

// Four silent reads must give four log lines and nothing between them.
TEST(StartUp, WithoutTrafficItOnlyPolls) {
    const auto calls = run({S, S, S, S});
    EXPECT_EQ(dialogue(calls), (Log{"rx -", "rx -", "rx -", "rx -"}));
    for (const Call& c : calls) {
        if (c.fn == "HAL_UART_Receive") {
            EXPECT_EQ(c.value, 500u);
        }
        EXPECT_NE(c.fn, "HAL_TIM_PWM_Start");
    }
}

// The keys e, + and n mean something inside a mode but not here. The zero byte needs a string of
// explicit length, or it would be lost from the expected text. The final m shows that commands
// still work after all of these.
TEST(Idle, BytesThatAreNoCommandAreDroppedUnanswered) {
    const Log got = dialogue(run({'x', '\r', '\n', 'e', '+', 'n', 0, S, 'm'}));
    const Log expected = cat({{"rx x", "rx \r", "rx \n", "rx e", "rx +", "rx n", std::string("rx \0", 4),
                               "rx -", "rx m"},
                              kBeep,
                              kMenuLines});
    EXPECT_EQ(got, expected);
}

TEST(MenuCommand, BeepsAndSendsTheMenuAgain) {
    EXPECT_EQ(dialogue(run({'m', S})), cat({{"rx m"}, kBeep, kMenuLines, {"rx -"}}));
    // The beep's ticks stay in TIM2 after it ends; nothing puts an earlier value back.
    EXPECT_EQ(TIM2_Ticks, 426u);
}

// ---------------------------------------------------------------------------------------

TEST(ManualMode, StartsAt150AndStepsBy10) {
    // The silent pass shows 150, "+" gives 160 and "-" 150 again. The second "-" changes nothing
    // because 150 is the lowest frequency, yet it is still answered with a retune and a readout.
    const Log got = dialogue(run({'r', S, '+', '-', '-'}));
    const Log expected = cat({{"rx r"}, kBeep, {"on TIM3", "rx -"}, retune1(1250), readout(1, "00150"),
                              {"rx +"}, retune1(1171), readout(1, "00160"),
                              {"rx -"}, retune1(1250), readout(1, "00150"),
                              {"rx -"}, retune1(1250), readout(1, "00150")});
    EXPECT_EQ(got, expected);
}

TEST(ManualMode, StopsAtTheHighestFrequency) {
    std::vector<int> rx = {'r'};
    rx.insert(rx.end(), 990, '+');  // 985 steps reach 10000
    const Log got = dialogue(run(rx));
    EXPECT_EQ(Log(got.end() - 5, got.end()), cat({retune1(18), readout(1, "10000")}));
    EXPECT_EQ(TIM1_Ticks, 18u);
    // The step that reaches 10000 shows it once, and the five keys left over, 990 - 985, show it
    // again.
    EXPECT_EQ(std::count(got.begin(), got.end(), "tx 10000"), 6);
}

// The mode keys among these do not switch modes from here; each key only makes the loop run one
// more pass.
TEST(ManualMode, OtherKeysChangeNothing) {
    const Log got = dialogue(run({'r', 't', 'm', 'd', 's', 'n', 'x'}));
    Log expected = cat({{"rx r"}, kBeep, {"on TIM3"}});
    for (const char* key : {"t", "m", "d", "s", "n", "x"}) {
        expected = cat({expected, {std::string("rx ") + key}, retune1(1250), readout(1, "00150")});
    }
    EXPECT_EQ(got, expected);
}

// The carrier goes off before the tone, and TIM1 is back at the ticks for 150 Hz before the stop
// line is sent.
TEST(ManualMode, ExitPlaysTheToneThenReplacesTheReadout) {
    const Log got = dialogue(run({'r', 'e', 'r'}));
    const Log expected = cat({{"rx r"}, kBeep, {"on TIM3", "rx e", "off TIM3"}, exit_tone(), retune1(1250),
                              kStopLine,
                              // idle again: the next entry beeps and restarts its output
                              {"rx r"}, kBeep, {"on TIM3"}});
    EXPECT_EQ(got, expected);
}

// ---------------------------------------------------------------------------------------

TEST(TrimmerMode, FollowsTheReadingWithHysteresis) {
    // The expected values fit 2.5 Hz per count, held within 150 and 10000. Reading 0 is raised to
    // 150 and 4095, which would be 10237, is cut to 10000. 2000 gives 5000; 2010 would give 5025,
    // too close to be accepted, so 5000 stays; 2030 gives 5075 and is taken.
    const Log got = dialogue(run({'t', S, S, S, S, S}, {0, 4095, 2000, 2010, 2030}));
    const Log expected = cat({{"rx t"}, kBeep, {"on TIM3"},
                              {"rx -", "adc 0"}, retune1(1250), readout(1, "00150"),
                              {"rx -", "adc 4095"}, retune1(18), readout(1, "10000"),
                              {"rx -", "adc 2000"}, retune1(37), readout(1, "05000"),
                              {"rx -", "adc 2010"}, retune1(37), readout(1, "05000"),
                              {"rx -", "adc 2030"}, retune1(36), readout(1, "05075")});
    EXPECT_EQ(got, expected);
    for (const Call& c : standin::recorder().calls) {
        if (c.fn == "HAL_ADC_PollForConversion") {
            EXPECT_EQ(c.value, 1u);
        }
    }
}

TEST(TrimmerMode, AcceptedFrequencyCarriesOverFromManualMode) {
    std::vector<int> rx = {'r'};
    // 150 + 85 * 10 = 1000 Hz.
    rx.insert(rx.end(), 85, '+');  // manual mode to 1000 Hz
    rx.insert(rx.end(), {'e', 't', S, S});
    const Log got = dialogue(run(rx, {423, 424}));
    // 1057 Hz lies within 60 Hz of the 1000 Hz left by manual mode; 1060 Hz does not.
    const Log expected = cat({{"rx -", "adc 423"}, retune1(187), readout(1, "01000"),
                              {"rx -", "adc 424"}, retune1(176), readout(1, "01060")});
    EXPECT_EQ(Log(got.end() - 14, got.end()), expected);
}

// A key ends the wait of the read early, and the reading is taken as after a silent one. On exit
// the ADC is still read once, but no readout follows.
TEST(TrimmerMode, AnyKeyButExitOnlySamplesAtOnce) {
    const Log got = dialogue(run({'t', 'x', '+', 'e'}, {400, 400, 400}));
    const Log expected = cat({{"rx t"}, kBeep, {"on TIM3"},
                              {"rx x", "adc 400"}, retune1(187), readout(1, "01000"),
                              {"rx +", "adc 400"}, retune1(187), readout(1, "01000"),
                              {"rx e", "adc 400", "off TIM3"}, exit_tone(), retune1(1250), kStopLine});
    EXPECT_EQ(got, expected);
}

// ---------------------------------------------------------------------------------------

TEST(TwoChannelMode, KeysMoveChannel1First) {
    const Log got = dialogue(run({'d', '+', '+', '+'}));
    // The key is read before the start handling, so the first "+" already counts.
    const Log expected = cat({{"rx d", "rx +"}, kBeep, {"on TIM3", "on TIM14"}, retune1(1171), readout(1, "00160"),
                              {"rx +"}, retune1(1102), readout(1, "00170"),
                              {"rx +"}, retune1(1041), readout(1, "00180")});
    EXPECT_EQ(got, expected);
    // Channel 2 keeps the beep's period.
    EXPECT_EQ(TIM2_Ticks, 426u);
}

// The pass that reads n still retunes and shows channel 1; the silent pass after it is the first
// on channel 2. That channel starts at 150 Hz as well and stops there on the last "-".
TEST(TwoChannelMode, NSwitchesFromTheNextPass) {
    const Log got = dialogue(run({'d', S, 'n', S, '+', '-', '-'}));
    const Log expected = cat({{"rx d", "rx -"}, kBeep, {"on TIM3", "on TIM14"}, retune1(1250), readout(1, "00150"),
                              {"rx n"}, retune1(1250), readout(1, "00150"),
                              {"rx -"}, retune2(1250), readout(2, "00150"),
                              {"rx +"}, retune2(1171), readout(2, "00160"),
                              {"rx -"}, retune2(1250), readout(2, "00150"),
                              {"rx -"}, retune2(1250), readout(2, "00150")});
    EXPECT_EQ(got, expected);
}

// Channel 1 goes to 160 Hz, then n hands the keys to channel 2, which takes two steps. After the
// second n the silent pass must show channel 1 at 160 again.
TEST(TwoChannelMode, ChannelsKeepSeparateFrequencies) {
    const Log got = dialogue(run({'d', '+', 'n', '+', '+', 'n', S}));
    EXPECT_EQ(Log(got.end() - 6, got.end()), cat({{"rx -"}, retune1(1171), readout(1, "00160")}));
    EXPECT_EQ(TIM2_Ticks, 1102u);  // channel 2 went on to 170 Hz
}

// The order differs from manual mode: one more readout and the stop line come first, then both
// carriers go off, and the tone is last.
TEST(TwoChannelMode, ExitShowsTheReadoutThenTheStopLine) {
    const Log got = dialogue(run({'d', S, 'e'}));
    const Log expected = cat({{"rx e"}, retune1(1250), readout(1, "00150"), kStopLine,
                              {"off TIM3", "off TIM14", "delay 1"}, exit_tone()});
    EXPECT_EQ(Log(got.end() - static_cast<long>(expected.size()), got.end()), expected);
}

TEST(TwoChannelMode, ReentryStartsOnChannel1EvenIfChannel2WasSelected) {
    const Log got = dialogue(run({'d', 'n', S, 'e', 'd', S}));
    const Log entry = cat({{"rx d", "rx -"}, kBeep, {"on TIM3", "on TIM14"}, retune1(1250), readout(1, "00150")});
    EXPECT_EQ(Log(got.end() - static_cast<long>(entry.size()), got.end()), entry);
    // One beep for each of the two entries.
    EXPECT_EQ(std::count(got.begin(), got.end(), "ticks TIM2 426"), 2);
}

// ---------------------------------------------------------------------------------------

TEST(Sweep, StepsThroughTheTableOnceWithoutConsoleTraffic) {
    // The r waits in the script until the sweep is over: its read appears only after TIM3 is off,
    // as no console read happens between the steps.
    const Log got = dialogue(run({'s', 'r'}));
    Log expected = {"rx s", "on TIM3"};
    for (uint16_t hz : kSweepTable) {
        expected.push_back("ticks TIM1 " + std::to_string(ticks_for(TIM1CLK, hz)));
        expected.push_back("delay 10");
    }
    // The sweep leaves `start` alone: the next mode still beeps on entry.
    expected = cat({expected, {"off TIM3", "rx r"}, kBeep, {"on TIM3"}});
    EXPECT_EQ(got, expected);
    // Fixed numbers, because the loop above takes its ticks from the firmware's own function. Each
    // table entry adds two lines after the first two, so index 2 * 481 is entry 480, counted from
    // 0.
    EXPECT_EQ(expected[2], "ticks TIM1 18750");
    EXPECT_EQ(expected[2 * 481], "ticks TIM1 93");
}

// ---------------------------------------------------------------------------------------

TEST(Handlers, DmaLinesAcknowledgeTheirOwnStream) {
    // The run is there for the bring-up; its calls are then cleared so that only those of the
    // handlers remain. Each DMA line serves two channels, and the firmware's streams are on 2 and
    // 5. The other three handlers record no call, and SysTick only moves the tick from 0 to 1.
    run({});
    standin::recorder().calls.clear();
    standin::recorder().tick = 0;
    DMA1_Channel2_3_IRQHandler();
    DMA1_Channel4_5_IRQHandler();
    SysTick_Handler();
    SVC_Handler();
    PendSV_Handler();
    const auto& calls = standin::recorder().calls;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].unit, "DMA1_Channel2");
    EXPECT_EQ(calls[1].unit, "DMA1_Channel5");
    EXPECT_EQ(standin::recorder().tick, 1u);
}

}  // namespace
