// The generator's application: board bring-up, the command loop with its modes, the two
// sine streams and their retuning, the audible cues and the console texts.
#include "main.h"

#include <array>
#include <cstring>

#include "console_texts.h"
#include "tuning.h"
#include "waveforms.h"

// One sine cycle; both DMA streams read it word by word into the carriers' compare registers.
constinit std::array<uint32_t, NS> Wave = kSineTable;

// Bus addresses of the carriers' compare registers, TIM3 CCR1 (0x40000434) and TIM14 CCR1
// (0x40002034).
uint32_t DestAddress1 = TIM3_CCR1_ADDRESS;
uint32_t DestAddress2 = TIM14_CCR1_ADDRESS;

// 1 until the first retune: the start-up set-up then loads a period of 0, which holds the
// sample timers still.
uint32_t TIM1_Ticks = 1;
uint32_t TIM2_Ticks = 1;

ADC_HandleTypeDef hadc;
TIM_HandleTypeDef htim1;
TIM_HandleTypeDef htim2;
TIM_HandleTypeDef htim3;
TIM_HandleTypeDef htim14;
DMA_HandleTypeDef hdma_tim1_ch1;
DMA_HandleTypeDef hdma_tim2_ch1;
UART_HandleTypeDef huart2;

namespace {

constexpr uint32_t kSendTimeoutMs = 100;
constexpr uint32_t kReadTimeoutMs = 500;
constexpr uint32_t kAdcTimeoutMs = 1;
constexpr uint32_t kRetuneSettleMs = 1;
constexpr uint32_t kSweepDwellMs = 10;
constexpr uint32_t kBeepMs = 75;
constexpr uint32_t kToneStepMs = 5;
// 187500 / 426 = 440.14 Hz.
constexpr uint32_t kBeepTicks = 426;
constexpr uint16_t kToneFrom = 600;
constexpr uint16_t kToneDownTo = 500;

// The operator's dialogue; it lives in main's frame for the whole run.
struct Dialogue {
    uint8_t Buffer1[1];  // current command, 0 when idle
    uint8_t Buffer2[1];  // key read inside a mode
    bool start;          // no mode has its outputs running
    bool F1;             // two-channel mode: keys move channel 2
    uint16_t NEW_F;
    uint16_t OLD_F;
    uint16_t GET_F;
    uint16_t NEW_F1;
    uint16_t OLD_F1;
    uint16_t NEW_F2;
    uint16_t OLD_F2;
};

void check(HAL_StatusTypeDef status) {
    if (status != HAL_OK) Error_Handler();
}

void send(uint8_t* bytes, uint16_t length) {
    HAL_UART_Transmit(&huart2, bytes, length, kSendTimeoutMs);
}

template <std::size_t N>
void send(Text<N>& t) {
    send(t.bytes, N);
}

void receive(uint8_t (&buffer)[1]) {
    HAL_UART_Receive(&huart2, buffer, 1, kReadTimeoutMs);
}

void print_menu(ConsoleTexts& texts) {
    auto* base = reinterpret_cast<uint8_t*>(&texts);
    for (const MenuLine& line : kMenu) send(base + line.offset, line.length);
}

void show_frequency(ConsoleTexts& texts, Text<16>& label, uint16_t value) {
    fill_number(texts.number.bytes, value);
    send(label);
    send(texts.number);
    send(texts.end);
}

// Out of line: the modes, the cues and the sweep all share one copy in a tight image.
[[gnu::noinline]] void retune(int channel, uint16_t hz) {
    if (channel == 1) {
        TIM1_Ticks = ticks_for(TIM1CLK, hz);
        MX_TIM1_Init();
    } else {
        TIM2_Ticks = ticks_for(TIM2CLK, hz);
        MX_TIM2_Init();
    }
}

void carrier_on(TIM_HandleTypeDef& carrier) { HAL_TIM_PWM_Start(&carrier, TIM_CHANNEL_1); }
void carrier_off(TIM_HandleTypeDef& carrier) { HAL_TIM_PWM_Stop(&carrier, TIM_CHANNEL_1); }

// The sample timer's compare event requests one word per period; the stream runs for good.
void start_stream(TIM_HandleTypeDef& sample_timer, DMA_HandleTypeDef& dma, uint32_t destination) {
    HAL_TIM_OC_Start(&sample_timer, TIM_CHANNEL_1);
    HAL_DMA_Start_IT(&dma, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(Wave.data())),
                     destination, NS);
    sample_timer.Instance->DIER = sample_timer.Instance->DIER | TIM_DIER_CC1DE;
}

// Confirmation beep on channel 2; channel 2 stays tuned to it afterwards.
void okey() {
    carrier_on(htim14);
    TIM2_Ticks = kBeepTicks;
    MX_TIM2_Init();
    HAL_Delay(kBeepMs);
    carrier_off(htim14);
}

// Falling exit tone on channel 2, from 600 Hz towards 500 Hz.
void shutdown() {
    carrier_on(htim14);
    for (uint16_t f_start = kToneFrom; f_start > kToneDownTo; --f_start) {
        retune(2, f_start);
        HAL_Delay(kToneStepMs);
    }
    carrier_off(htim14);
}

void menu_command(Dialogue& d, ConsoleTexts& texts) {
    okey();
    print_menu(texts);
    d.Buffer1[0] = 0;
}

void sweep(Dialogue& d, uint16_t (&freq)[SWEEP_STEPS]) {
    carrier_on(htim3);
    std::memcpy(freq, kSweepTable.data(), sizeof freq);
    for (uint16_t i = 0; i < SWEEP_STEPS; ++i) {
        retune(1, freq[i]);
        HAL_Delay(kSweepDwellMs);
    }
    carrier_off(htim3);
    d.Buffer1[0] = 0;
}

// "+" and "-" move a frequency by one step within the limits; other keys leave it. Shared
// by manual and two-channel mode.
[[gnu::noinline]] void step_key(uint8_t key, uint16_t& NEW_F, uint16_t& OLD_F) {
    if (key == '+') {
        step_up(NEW_F, OLD_F);
    } else if (key == '-') {
        step_down(NEW_F, OLD_F);
    }
}

void enter_single_channel_mode(Dialogue& d) {
    okey();
    carrier_on(htim3);
    d.start = false;
    d.NEW_F = F_LOWEST;
}

void leave_single_channel_mode(Dialogue& d) {
    d.Buffer1[0] = 0;
    d.Buffer2[0] = 0;
    carrier_off(htim3);
    d.start = true;
    d.NEW_F = F_LOWEST;
    shutdown();
}

// Shared end of a trimmer or manual pass: retune, then the readout, or the stop line when
// the pass has ended the mode.
void single_channel_tail(Dialogue& d, ConsoleTexts& texts) {
    retune(1, d.NEW_F);
    HAL_Delay(kRetuneSettleMs);
    if (!d.start) {
        show_frequency(texts, texts.frekvence1, d.NEW_F);
    } else {
        send(texts.stop);
    }
}

void trimmer_pass(Dialogue& d, ConsoleTexts& texts) {
    if (d.start) enter_single_channel_mode(d);
    // Any key ends the wait early, so typing samples the trimmer at once.
    receive(d.Buffer2);
    HAL_ADC_Start(&hadc);
    HAL_ADC_PollForConversion(&hadc, kAdcTimeoutMs);
    d.GET_F = static_cast<uint16_t>(HAL_ADC_GetValue(&hadc));
    d.NEW_F = trimmer_hz(d.GET_F);
    trimmer_settle(d.NEW_F, d.OLD_F);
    if (d.Buffer2[0] == 'e') leave_single_channel_mode(d);
    single_channel_tail(d, texts);
}

void manual_pass(Dialogue& d, ConsoleTexts& texts) {
    if (d.start) {
        enter_single_channel_mode(d);
        d.OLD_F = F_LOWEST;
    }
    receive(d.Buffer2);
    step_key(d.Buffer2[0], d.NEW_F, d.OLD_F);
    if (d.Buffer2[0] == 'e') leave_single_channel_mode(d);
    d.Buffer2[0] = 0;
    single_channel_tail(d, texts);
}

void two_channel_pass(Dialogue& d, ConsoleTexts& texts) {
    receive(d.Buffer2);
    // The channel selected when the pass began is the one moved, retuned and shown; `n`
    // hands the keys over from the next pass on.
    const bool second = d.F1;
    if (!second && d.start) {
        okey();
        d.OLD_F1 = F_LOWEST;
        d.OLD_F2 = F_LOWEST;
        d.start = false;
        carrier_on(htim3);
        carrier_on(htim14);
        d.NEW_F1 = F_LOWEST;
        d.NEW_F2 = F_LOWEST;
    }
    uint16_t& NEW = second ? d.NEW_F2 : d.NEW_F1;
    uint16_t& OLD = second ? d.OLD_F2 : d.OLD_F1;
    step_key(d.Buffer2[0], NEW, OLD);
    if (d.Buffer2[0] == 'n') d.F1 = !second;
    retune(second ? 2 : 1, NEW);
    HAL_Delay(kRetuneSettleMs);
    show_frequency(texts, second ? texts.frekvence2 : texts.frekvence1, NEW);
    if (d.Buffer2[0] == 'e') {
        d.Buffer1[0] = 0;
        d.Buffer2[0] = 0;
        send(texts.stop);
        carrier_off(htim3);
        carrier_off(htim14);
        HAL_Delay(kRetuneSettleMs);
        d.start = true;
        // Every entry into the mode starts from channel 1 with the full start handling.
        d.F1 = false;
        shutdown();
    }
    d.Buffer2[0] = 0;
}

}  // namespace

int main(void) {
    HAL_Init();

    Dialogue d;
    d.NEW_F = 0;
    d.NEW_F1 = 0;
    d.NEW_F2 = 0;
    d.GET_F = 0;
    d.OLD_F = 0;
    d.OLD_F1 = 0;
    d.OLD_F2 = 0;
    d.F1 = false;
    d.start = true;

    SystemClock_Config();
    MX_GPIO_Init();
    MX_DMA_Init();
    MX_TIM2_Init();
    MX_TIM1_Init();
    MX_ADC_Init();
    MX_TIM3_Init();
    MX_TIM14_Init();
    MX_USART2_UART_Init();

    start_stream(htim1, hdma_tim1_ch1, DestAddress1);
    start_stream(htim2, hdma_tim2_ch1, DestAddress2);
    HAL_ADCEx_Calibration_Start(&hadc);

    ConsoleTexts texts = kConsoleTexts;
    print_menu(texts);

    d.Buffer1[0] = 0;
    d.Buffer2[0] = 0;
    // The sweep's working copy of its table, refilled at the start of every sweep.
    uint16_t freq[SWEEP_STEPS];

    for (;;) {
        switch (d.Buffer1[0]) {
            case 0:
                receive(d.Buffer1);
                break;
            case 'm':
                menu_command(d, texts);
                break;
            case 's':
                sweep(d, freq);
                break;
            case 'd':
                two_channel_pass(d, texts);
                break;
            case 't':
                trimmer_pass(d, texts);
                break;
            case 'r':
                manual_pass(d, texts);
                break;
            default:
                // Not a command (a line end, or a key typed while idle): dropped unanswered.
                d.Buffer1[0] = 0;
                break;
        }
    }
}

void SystemClock_Config(void) {
    RCC_OscInitTypeDef RCC_OscInitStruct = {};
    RCC_ClkInitTypeDef RCC_ClkInitStruct = {};

    RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSI14 | RCC_OSCILLATORTYPE_HSI48;
    RCC_OscInitStruct.HSI48State = RCC_HSI48_ON;
    RCC_OscInitStruct.HSI14State = RCC_HSI14_ON;
    RCC_OscInitStruct.HSI14CalibrationValue = RCC_HSI14CALIBRATION_DEFAULT;
    RCC_OscInitStruct.PLL.PLLState = RCC_PLL_NONE;
    check(HAL_RCC_OscConfig(&RCC_OscInitStruct));

    RCC_ClkInitStruct.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1;
    RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_HSI48;
    RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
    RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV1;
    check(HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_1));
}

void MX_GPIO_Init(void) { __HAL_RCC_GPIOA_CLK_ENABLE(); }

void MX_DMA_Init(void) {
    __HAL_RCC_DMA1_CLK_ENABLE();
    HAL_NVIC_SetPriority(DMA1_Channel2_3_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(DMA1_Channel2_3_IRQn);
    HAL_NVIC_SetPriority(DMA1_Channel4_5_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(DMA1_Channel4_5_IRQn);
}

void MX_ADC_Init(void) {
    ADC_ChannelConfTypeDef sConfig = {};

    hadc.Instance = ADC1;
    hadc.Init.ClockPrescaler = ADC_CLOCK_ASYNC_DIV1;
    hadc.Init.Resolution = ADC_RESOLUTION_12B;
    hadc.Init.DataAlign = ADC_DATAALIGN_RIGHT;
    hadc.Init.ScanConvMode = ADC_SCAN_DIRECTION_FORWARD;
    hadc.Init.EOCSelection = ADC_EOC_SINGLE_CONV;
    hadc.Init.LowPowerAutoWait = DISABLE;
    hadc.Init.LowPowerAutoPowerOff = DISABLE;
    hadc.Init.ContinuousConvMode = DISABLE;
    hadc.Init.DiscontinuousConvMode = DISABLE;
    hadc.Init.ExternalTrigConv = ADC_SOFTWARE_START;
    hadc.Init.ExternalTrigConvEdge = ADC_EXTERNALTRIGCONVEDGE_NONE;
    hadc.Init.DMAContinuousRequests = DISABLE;
    hadc.Init.Overrun = ADC_OVR_DATA_PRESERVED;
    check(HAL_ADC_Init(&hadc));

    sConfig.Channel = ADC_CHANNEL_4;
    sConfig.Rank = ADC_RANK_CHANNEL_NUMBER;
    sConfig.SamplingTime = ADC_SAMPLETIME_1CYCLE_5;
    check(HAL_ADC_ConfigChannel(&hadc, &sConfig));
}

void MX_USART2_UART_Init(void) {
    huart2.Instance = USART2;
    huart2.Init.BaudRate = 112500;
    huart2.Init.WordLength = UART_WORDLENGTH_8B;
    huart2.Init.StopBits = UART_STOPBITS_1;
    huart2.Init.Parity = UART_PARITY_NONE;
    huart2.Init.Mode = UART_MODE_TX_RX;
    huart2.Init.HwFlowCtl = UART_HWCONTROL_NONE;
    huart2.Init.OverSampling = UART_OVERSAMPLING_16;
    huart2.Init.OneBitSampling = UART_ONE_BIT_SAMPLE_DISABLE;
    huart2.AdvancedInit.AdvFeatureInit = UART_ADVFEATURE_NO_INIT;
    check(HAL_UART_Init(&huart2));
}

namespace {

constexpr uint32_t kCarrierPeriod = 479;  // 48 MHz / 480 = 100 kHz

enum class TimerRole { Sample, Carrier };

// The steps the four timer set-ups share, in their order: an up-counting, undivided base
// with preloaded auto-reload; the internal clock (not on TIM14, which has no slave
// controller); output compare for a sample timer or PWM for a carrier; no trigger output
// (again not on TIM14); then channel 1 as frozen compare or PWM mode 1, active high.
void timer_set_up(TIM_HandleTypeDef& htim, TIM_TypeDef* instance, uint32_t period, TimerRole role,
                  bool has_slave_and_trigger) {
    htim.Instance = instance;
    htim.Init.Prescaler = 0;
    htim.Init.CounterMode = TIM_COUNTERMODE_UP;
    htim.Init.Period = period;
    htim.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
    htim.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_ENABLE;
    check(HAL_TIM_Base_Init(&htim));

    if (has_slave_and_trigger) {
        TIM_ClockConfigTypeDef sClockSourceConfig = {};
        sClockSourceConfig.ClockSource = TIM_CLOCKSOURCE_INTERNAL;
        check(HAL_TIM_ConfigClockSource(&htim, &sClockSourceConfig));
    }
    const bool carrier = role == TimerRole::Carrier;
    check(carrier ? HAL_TIM_PWM_Init(&htim) : HAL_TIM_OC_Init(&htim));
    if (has_slave_and_trigger) {
        TIM_MasterConfigTypeDef sMasterConfig = {};
        sMasterConfig.MasterOutputTrigger = TIM_TRGO_RESET;
        sMasterConfig.MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE;
        check(HAL_TIMEx_MasterConfigSynchronization(&htim, &sMasterConfig));
    }

    TIM_OC_InitTypeDef sConfigOC = {};
    sConfigOC.OCMode = carrier ? TIM_OCMODE_PWM1 : TIM_OCMODE_TIMING;
    sConfigOC.Pulse = 0;
    sConfigOC.OCPolarity = TIM_OCPOLARITY_HIGH;
    sConfigOC.OCNPolarity = TIM_OCNPOLARITY_HIGH;
    sConfigOC.OCFastMode = TIM_OCFAST_DISABLE;
    sConfigOC.OCIdleState = TIM_OCIDLESTATE_RESET;
    sConfigOC.OCNIdleState = TIM_OCNIDLESTATE_RESET;
    check(carrier ? HAL_TIM_PWM_ConfigChannel(&htim, &sConfigOC, TIM_CHANNEL_1)
                  : HAL_TIM_OC_ConfigChannel(&htim, &sConfigOC, TIM_CHANNEL_1));
}

}  // namespace

void MX_TIM1_Init(void) {
    htim1.Init.RepetitionCounter = 0;
    timer_set_up(htim1, TIM1, TIM1_Ticks - 1, TimerRole::Sample, true);

    TIM_BreakDeadTimeConfigTypeDef sBreakDeadTimeConfig = {};
    sBreakDeadTimeConfig.OffStateRunMode = TIM_OSSR_DISABLE;
    sBreakDeadTimeConfig.OffStateIDLEMode = TIM_OSSI_DISABLE;
    sBreakDeadTimeConfig.LockLevel = TIM_LOCKLEVEL_OFF;
    sBreakDeadTimeConfig.DeadTime = 0;
    sBreakDeadTimeConfig.BreakState = TIM_BREAK_DISABLE;
    sBreakDeadTimeConfig.BreakPolarity = TIM_BREAKPOLARITY_HIGH;
    sBreakDeadTimeConfig.AutomaticOutput = TIM_AUTOMATICOUTPUT_DISABLE;
    check(HAL_TIMEx_ConfigBreakDeadTime(&htim1, &sBreakDeadTimeConfig));
}

void MX_TIM2_Init(void) { timer_set_up(htim2, TIM2, TIM2_Ticks - 1, TimerRole::Sample, true); }

void MX_TIM3_Init(void) {
    timer_set_up(htim3, TIM3, kCarrierPeriod, TimerRole::Carrier, true);
    HAL_TIM_MspPostInit(&htim3);
}

void MX_TIM14_Init(void) {
    timer_set_up(htim14, TIM14, kCarrierPeriod, TimerRole::Carrier, false);
    HAL_TIM_MspPostInit(&htim14);
}

// Out of line, so that every failing check stops in this one routine: the place a debugger
// breakpoint and the board's halt report name.
extern "C" [[gnu::noinline]] void Error_Handler(void) {
    __disable_irq();
    for (;;) {
    }
}
