// The driver layer on register blocks in plain memory: the state each operation leaves in
// the registers and handles. A plain-memory register keeps what was last written, so flags
// that the hardware would raise are set by the test beforehand.
#include <gtest/gtest.h>

#include <cstring>

#include "stm32f0xx_hal.h"

namespace {
// Counts of hook calls, cleared by SetUp; the tests use them to show that a hook runs on a
// handle's first initialisation and not on later ones.
int base_msp_calls = 0;
int uart_msp_calls = 0;
int adc_msp_calls = 0;
}  // namespace

extern "C" {
// C linkage gives these the names the driver calls. They touch no registers, so what a test finds
// there comes from the driver or the test itself.
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef*) { ++base_msp_calls; }
void HAL_UART_MspInit(UART_HandleTypeDef*) { ++uart_msp_calls; }
void HAL_ADC_MspInit(ADC_HandleTypeDef*) { ++adc_msp_calls; }
}

namespace {

// Taking the block by reference keeps its real type, so sizeof covers the whole register block and
// not just a pointer.
template <typename T>
void zero(T& block) {
  std::memset(static_cast<void*>(&block), 0, sizeof block);
}

// The register blocks and driver globals are shared by the whole program, so each test starts by
// clearing what earlier ones left. Only the blocks named in SetUp are cleared: a test that uses
// another one, such as GPIOB or DMA1 channel 2, has to add it there.
class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    zero(sinuvo_host_TIM1), zero(sinuvo_host_TIM2), zero(sinuvo_host_TIM3), zero(sinuvo_host_TIM14);
    zero(sinuvo_host_DMA1), zero(sinuvo_host_DMA1_Channel1), zero(sinuvo_host_ADC1), zero(sinuvo_host_USART2);
    zero(sinuvo_host_GPIOA), zero(sinuvo_host_RCC), zero(sinuvo_host_FLASH), zero(sinuvo_host_SysTick);
    zero(sinuvo_host_NVIC), zero(sinuvo_host_SCB);
    base_msp_calls = uart_msp_calls = adc_msp_calls = 0;
    // Several tests change the core clock, and dividers and tick reloads are computed from it.
    SystemCoreClock = 8'000'000;
    uwTick = 0;
  }
};

// ----- timers --------------------------------------------------------------------------

// The sample-timer set-up, in the order the application runs it.
void sample_timer_setup(TIM_HandleTypeDef& h, TIM_TypeDef* tim, uint32_t period) {
  // The ASSERT macros need a function returning void and leave only this helper when they fail;
  // the calling test carries on with its own checks.
  h.Instance = tim;
  h.Init.Prescaler = 0;
  h.Init.CounterMode = TIM_COUNTERMODE_UP;
  h.Init.Period = period;
  h.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
  h.Init.RepetitionCounter = 0;
  h.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_ENABLE;
  ASSERT_EQ(HAL_TIM_Base_Init(&h), HAL_OK);
  TIM_ClockConfigTypeDef clock{};
  clock.ClockSource = TIM_CLOCKSOURCE_INTERNAL;
  ASSERT_EQ(HAL_TIM_ConfigClockSource(&h, &clock), HAL_OK);
  ASSERT_EQ(HAL_TIM_OC_Init(&h), HAL_OK);
  TIM_MasterConfigTypeDef master{};
  ASSERT_EQ(HAL_TIMEx_MasterConfigSynchronization(&h, &master), HAL_OK);
  TIM_OC_InitTypeDef oc{};
  oc.OCMode = TIM_OCMODE_TIMING;
  ASSERT_EQ(HAL_TIM_OC_ConfigChannel(&h, &oc, TIM_CHANNEL_1), HAL_OK);
  // Only TIM1 gets a break set-up here, which is why the rerun test expects a different BDTR for
  // it.
  if (tim == TIM1) {
    TIM_BreakDeadTimeConfigTypeDef bdt{};
    bdt.BreakPolarity = TIM_BREAKPOLARITY_HIGH;
    ASSERT_EQ(HAL_TIMEx_ConfigBreakDeadTime(&h, &bdt), HAL_OK);
  }
}

// One parameter of the rerun test; the name becomes the readable end of the test's name.
struct SampleTimer {
  const char* name;
  TIM_TypeDef* tim;
};

// Deriving from Driver as well gives each parameterised run the same clearing in SetUp.
class SampleTimerRerun : public Driver, public ::testing::WithParamInterface<SampleTimer> {};

// A retune re-runs the set-up on a running channel: the new period takes effect, the
// counter and its DMA request stay on, channel 1's output and the main output go off.
TEST_P(SampleTimerRerun, KeepsTheStreamRunning) {
  TIM_TypeDef* tim = GetParam().tim;
  TIM_HandleTypeDef h{};
  // The first run, with period 0, takes the handle from RESET to READY; the second then acts on a
  // timer already in use.
  sample_timer_setup(h, tim, 0);
  EXPECT_EQ(tim->ARR, 0u);
  EXPECT_EQ(tim->CR1, TIM_CR1_ARPE);

  // What the stream start leaves.
  tim->CR1 = tim->CR1 | TIM_CR1_CEN;
  // The DMA request enable and the channel and main outputs are set by hand, so the rerun has
  // something to keep or to switch off.
  tim->DIER = TIM_DIER_CC1DE;
  tim->CCER = TIM_CCER_CC1E;
  if (tim == TIM1) tim->BDTR = tim->BDTR | TIM_BDTR_MOE;
  tim->SMCR = 0;

  sample_timer_setup(h, tim, 1170);
  // The same handle is used for both runs. A fresh one would start in RESET and call the hook
  // again, which on the chip could disturb the running stream.
  EXPECT_EQ(base_msp_calls, 1) << "the hook runs only from RESET";
  EXPECT_EQ(tim->CR1, TIM_CR1_ARPE | TIM_CR1_CEN);
  EXPECT_EQ(tim->DIER, TIM_DIER_CC1DE);
  EXPECT_EQ(tim->ARR, 1170u);
  EXPECT_EQ(tim->PSC, 0u);
  // With auto-reload preload on, a new period waits for an update event; UG forces one. The bit
  // clears itself on the chip but stays visible in plain memory.
  EXPECT_EQ(tim->EGR, TIM_EGR_UG);
  EXPECT_EQ(tim->CCER, 0u);
  EXPECT_EQ(tim->CCMR1 & (TIM_CCMR1_OC1M | TIM_CCMR1_CC1S | TIM_CCMR1_OC1PE), 0u);
  EXPECT_EQ(tim->CCR1, 0u);
  EXPECT_EQ(tim->CR2, 0u);
  EXPECT_EQ(tim->SMCR, 0u);
  // The break set-up rewrites the register, so the main output bit set earlier is gone and only
  // the polarity remains.
  EXPECT_EQ(tim->BDTR, tim == TIM1 ? TIM_BDTR_BKP : 0u);
  EXPECT_EQ(h.State, HAL_TIM_STATE_READY);
  EXPECT_EQ(h.Lock, HAL_UNLOCKED);
}

INSTANTIATE_TEST_SUITE_P(Channels, SampleTimerRerun,
                         ::testing::Values(SampleTimer{"TIM1", TIM1}, SampleTimer{"TIM2", TIM2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Compare preload holds a new duty value back until the next update, so a write in mid-period
// cannot distort the pulse. Period 479 counts 0 to 479, which is 480 ticks.
TEST_F(Driver, CarrierPwmChannelIsPreloadedPwmMode1) {
  for (TIM_TypeDef* tim : {TIM3, TIM14}) {
    TIM_HandleTypeDef h{};
    h.Instance = tim;
    h.Init.Period = 479;
    h.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_ENABLE;
    ASSERT_EQ(HAL_TIM_Base_Init(&h), HAL_OK);
    ASSERT_EQ(HAL_TIM_PWM_Init(&h), HAL_OK);
    TIM_OC_InitTypeDef oc{};
    oc.OCMode = TIM_OCMODE_PWM1;
    ASSERT_EQ(HAL_TIM_PWM_ConfigChannel(&h, &oc, TIM_CHANNEL_1), HAL_OK);
    EXPECT_EQ(tim->CCMR1, TIM_OCMODE_PWM1 | TIM_CCMR1_OC1PE);
    EXPECT_EQ(tim->ARR, 479u);
    // Configuring the channel leaves its output off; it is enabled by the start call.
    EXPECT_EQ(tim->CCER, 0u);
  }
  // Two fresh handles give two calls, so the PWM initialisation after the base one does not run
  // the base hook again.
  EXPECT_EQ(base_msp_calls, 2);
}

// The lock is set by hand, as if another configuration call were in progress. Each call must
// answer BUSY at once rather than wait, and a null handle must be refused.
TEST_F(Driver, ConfigCallsAnswerBusyWhileTheHandleIsLocked) {
  TIM_HandleTypeDef h{};
  h.Instance = TIM2;
  h.Lock = HAL_LOCKED;
  TIM_ClockConfigTypeDef clock{TIM_CLOCKSOURCE_INTERNAL, 0, 0, 0};
  TIM_MasterConfigTypeDef master{};
  TIM_OC_InitTypeDef oc{};
  EXPECT_EQ(HAL_TIM_ConfigClockSource(&h, &clock), HAL_BUSY);
  EXPECT_EQ(HAL_TIMEx_MasterConfigSynchronization(&h, &master), HAL_BUSY);
  EXPECT_EQ(HAL_TIM_OC_ConfigChannel(&h, &oc, TIM_CHANNEL_1), HAL_BUSY);
  EXPECT_EQ(HAL_TIM_Base_Init(nullptr), HAL_ERROR);
}

TEST_F(Driver, PwmStopHaltsTheCounterOnlyWhenNoChannelIsLeft) {
  TIM_HandleTypeDef h{};
  h.Instance = TIM1;
  EXPECT_EQ(HAL_TIM_PWM_Start(&h, TIM_CHANNEL_1), HAL_OK);
  EXPECT_EQ(TIM1->CR1, TIM_CR1_CEN);
  EXPECT_EQ(TIM1->BDTR, TIM_BDTR_MOE);
  EXPECT_EQ(TIM1->CCER, TIM_CCER_CC1E);

  // Channel 2 is enabled directly in the register, because the stop looks at the enable bits to
  // decide whether the counter is still needed.
  TIM1->CCER = TIM1->CCER | TIM_CCER_CC2E;
  EXPECT_EQ(HAL_TIM_PWM_Stop(&h, TIM_CHANNEL_1), HAL_OK);
  EXPECT_EQ(TIM1->CR1, TIM_CR1_CEN) << "channel 2 still uses the counter";
  EXPECT_EQ(TIM1->BDTR, TIM_BDTR_MOE);

  EXPECT_EQ(HAL_TIM_PWM_Stop(&h, TIM_CHANNEL_2), HAL_OK);
  EXPECT_EQ(TIM1->CR1, 0u);
  EXPECT_EQ(TIM1->BDTR, 0u);
  // Stopping a channel that is already off is accepted and changes nothing.
  EXPECT_EQ(HAL_TIM_PWM_Stop(&h, TIM_CHANNEL_2), HAL_OK);
  EXPECT_EQ(TIM1->CCER, 0u);

  // A timer in trigger mode is started by its trigger, not by software.
  h.Instance = TIM2;
  TIM2->SMCR = TIM_SMCR_SMS_TRIGGER;
  // The channel is still enabled, but the counter bit stays clear until the trigger sets it.
  EXPECT_EQ(HAL_TIM_OC_Start(&h, TIM_CHANNEL_1), HAL_OK);
  EXPECT_EQ(TIM2->CR1, 0u);
  EXPECT_EQ(TIM2->CCER, TIM_CCER_CC1E);
}

// ----- DMA -----------------------------------------------------------------------------

DMA_HandleTypeDef stream_handle() {
  DMA_HandleTypeDef h{};
  h.Instance = DMA1_Channel1;
  // Values follow the field order of the record. Memory advances while the peripheral address
  // stays fixed, so each table entry goes to the same register, and circular mode starts over
  // after the last one.
  h.Init = {DMA_MEMORY_TO_PERIPH, DMA_PINC_DISABLE, DMA_MINC_ENABLE, DMA_PDATAALIGN_WORD,
            DMA_MDATAALIGN_WORD,  DMA_CIRCULAR,     DMA_PRIORITY_HIGH};
  return h;
}

TEST_F(Driver, DmaStreamStartsCircularWithCompleteAndErrorInterrupts) {
  DMA_HandleTypeDef h = stream_handle();
  DMA1_Channel1->CCR = DMA_CCR_TCIE;  // left over from before: Init rewrites the register whole
  ASSERT_EQ(HAL_DMA_Init(&h), HAL_OK);
  // The sum of high priority 0x2000, word sizes 0x0800 and 0x0200, memory increment 0x80, circular
  // 0x20 and direction 0x10. The stale TCIE bit is gone.
  EXPECT_EQ(DMA1_Channel1->CCR, 0x2AB0u);
  EXPECT_EQ(h.State, HAL_DMA_STATE_READY);

  ASSERT_EQ(HAL_DMA_Start_IT(&h, 0x2000'0010, 0x4000'0434, 256), HAL_OK);
  // The half-transfer interrupt stays off, so each pass through the table raises one interrupt
  // instead of two.
  EXPECT_EQ(DMA1_Channel1->CCR, 0x2AB0u | DMA_CCR_TCIE | DMA_CCR_TEIE | DMA_CCR_EN);
  EXPECT_EQ(DMA1_Channel1->CNDTR, 256u);
  EXPECT_EQ(DMA1_Channel1->CPAR, 0x4000'0434u);
  EXPECT_EQ(DMA1_Channel1->CMAR, 0x2000'0010u);
  // Flags of an earlier transfer are cleared at the start, or they would raise an interrupt at
  // once.
  EXPECT_EQ(DMA1->IFCR, DMA_FLAGS_CHANNEL1);
  // A successful start keeps the lock; the interrupt handler releases it.
  EXPECT_EQ(h.Lock, HAL_LOCKED);
  EXPECT_EQ(h.State, HAL_DMA_STATE_BUSY);
  EXPECT_EQ(HAL_DMA_Start_IT(&h, 0, 0, 1), HAL_BUSY) << "one start only";
}

// A finished pass and a transfer error are handled differently: the first leaves the stream
// running, the second turns its interrupts off.
TEST_F(Driver, DmaInterruptAcknowledgesEachPassAndReleasesTheLock) {
  DMA_HandleTypeDef h = stream_handle();
  ASSERT_EQ(HAL_DMA_Init(&h), HAL_OK);
  ASSERT_EQ(HAL_DMA_Start_IT(&h, 0x2000'0010, 0x4000'0434, 256), HAL_OK);
  const uint32_t ccr = DMA1_Channel1->CCR;

  DMA1->ISR = DMA_ISR_GIF1 | DMA_ISR_TCIF1 | DMA_ISR_HTIF1;  // half-transfer raises nothing
  // Clearing the start's own write makes the next value seen here the handler's.
  DMA1->IFCR = 0;
  HAL_DMA_IRQHandler(&h);
  // Only the completion flag is acknowledged; the half-transfer flag is ignored because its
  // interrupt is not enabled.
  EXPECT_EQ(DMA1->IFCR, DMA_IFCR_CTCIF1);
  EXPECT_EQ(DMA1_Channel1->CCR, ccr);
  EXPECT_EQ(h.Lock, HAL_UNLOCKED);
  // In circular mode the transfer never ends, so the state stays BUSY although the lock is free.
  EXPECT_EQ(h.State, HAL_DMA_STATE_BUSY);
  EXPECT_EQ(h.ErrorCode, HAL_DMA_ERROR_NONE);

  DMA1->ISR = DMA_ISR_GIF1 | DMA_ISR_TEIF1;
  HAL_DMA_IRQHandler(&h);
  // An error clears the channel's flags together through the global bit.
  EXPECT_EQ(DMA1->IFCR, DMA_IFCR_CGIF1);
  EXPECT_EQ(DMA1_Channel1->CCR & (DMA_CCR_TCIE | DMA_CCR_HTIE | DMA_CCR_TEIE), 0u);
  EXPECT_EQ(h.ErrorCode, HAL_DMA_ERROR_TE);
}

// ----- UART, GPIO, ADC, clocks, interrupts --------------------------------------------

UART_HandleTypeDef console() {
  UART_HandleTypeDef h{};
  h.Instance = USART2;
  h.Init.BaudRate = 112'500;
  h.Init.Mode = UART_MODE_TX_RX;
  return h;
}

TEST_F(Driver, ConsoleDividerComesFromTheBusClock) {
  SystemCoreClock = 48'000'000;
  UART_HandleTypeDef h = console();
  // Initialisation looks for these acknowledge flags once the port is enabled, and plain memory
  // will not raise them by itself.
  USART2->ISR = USART_ISR_TEACK | USART_ISR_REACK;
  ASSERT_EQ(HAL_UART_Init(&h), HAL_OK);
  // 48,000,000 / 112,500 is 426.67, rounded to the nearest divider, 427.
  EXPECT_EQ(USART2->BRR, 427u);
  EXPECT_EQ(USART2->CR1, USART_CR1_UE | USART_CR1_TE | USART_CR1_RE);
  EXPECT_EQ(USART2->CR2, 0u);
  EXPECT_EQ(USART2->CR3, 0u);
  EXPECT_EQ(h.gState, HAL_UART_STATE_READY);
  // The handle is READY after the first call, so this one configures the port again without
  // running the hook.
  ASSERT_EQ(HAL_UART_Init(&h), HAL_OK);
  EXPECT_EQ(uart_msp_calls, 1);

  SystemCoreClock = 1'000'000;  // divider 9, below the minimum of 16
  UART_HandleTypeDef slow = console();
  EXPECT_EQ(HAL_UART_Init(&slow), HAL_ERROR);
}

TEST_F(Driver, ReceiveClearsLineErrorsAndDeliversTheByte) {
  UART_HandleTypeDef h = console();
  // The states are set by hand to stand for an initialised port, which leaves out the set-up.
  h.gState = HAL_UART_STATE_READY;
  h.RxState = HAL_UART_STATE_READY;
  USART2->ISR = USART_ISR_RXNE | USART_ISR_ORE | USART_ISR_FE;
  USART2->RDR = 't';
  uint8_t byte = 0;
  EXPECT_EQ(HAL_UART_Receive(&h, &byte, 1, 500), HAL_OK);
  EXPECT_EQ(byte, 't');
  // The error flags are cleared in one write, noise included although it was not raised. An
  // overrun left standing would block further reception on the chip.
  EXPECT_EQ(USART2->ICR, USART_ICR_ORECF | USART_ICR_FECF | USART_ICR_NCF);
  EXPECT_EQ(h.RxState, HAL_UART_STATE_READY);
  EXPECT_EQ(h.Lock, HAL_UNLOCKED);
}

TEST_F(Driver, TransmitWritesEveryByteInOrder) {
  UART_HandleTypeDef h = console();
  h.gState = HAL_UART_STATE_READY;
  h.RxState = HAL_UART_STATE_READY;
  USART2->ISR = USART_ISR_TXE | USART_ISR_TC;
  const uint8_t text[] = {'o', 'k'};
  EXPECT_EQ(HAL_UART_Transmit(&h, text, 2, 100), HAL_OK);
  // The data register keeps only the last write, so k shows that the loop reached the second byte.
  EXPECT_EQ(USART2->TDR, uint32_t{'k'});
  // A length of zero is an error rather than an empty success, so callers must not send empty
  // text.
  EXPECT_EQ(HAL_UART_Transmit(&h, text, 0, 100), HAL_ERROR);
  h.gState = HAL_UART_STATE_BUSY_TX;
  EXPECT_EQ(HAL_UART_Transmit(&h, text, 2, 100), HAL_BUSY);
}

TEST_F(Driver, PinsGetModeAlternateFunctionAndSpeed) {
  GPIO_InitTypeDef pins{GPIO_PIN_2 | GPIO_PIN_3, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH, GPIO_AF1_USART2};
  HAL_GPIO_Init(GPIOA, &pins);
  GPIO_InitTypeDef analog{GPIO_PIN_4, GPIO_MODE_ANALOG, GPIO_NOPULL, 0, 0};
  HAL_GPIO_Init(GPIOA, &analog);
  GPIO_InitTypeDef pwm{GPIO_PIN_7, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, GPIO_AF4_TIM14};
  HAL_GPIO_Init(GPIOA, &pwm);
  // Each pin has two mode bits, so pin 2 uses bits 4 and 5. Alternate function is 2 and analog 3.
  // The next register has four bits per pin, which puts pin 7 at bit 28.
  EXPECT_EQ(GPIOA->MODER, (2u << 4) | (2u << 6) | (3u << 8) | (2u << 14));
  EXPECT_EQ(GPIOA->AFR[0], (1u << 8) | (1u << 12) | (4u << 28));
  EXPECT_EQ(GPIOA->OSPEEDR, (3u << 4) | (3u << 6));
  EXPECT_EQ(GPIOA->OTYPER, 0u);
  EXPECT_EQ(GPIOA->PUPDR, 0u);
}

TEST_F(Driver, AdcConfigurationForTheTrimmer) {
  ADC_HandleTypeDef h{};
  h.Instance = ADC1;
  h.Init.ScanConvMode = ADC_SCAN_DIRECTION_FORWARD;
  h.Init.EOCSelection = ADC_EOC_SINGLE_CONV;
  h.Init.ExternalTrigConv = ADC_SOFTWARE_START;
  h.Init.Overrun = ADC_OVR_DATA_PRESERVED;
  // A marker value, so the checks can tell a register left alone from one written with 0.
  ADC1->SMPR = 5;
  ASSERT_EQ(HAL_ADC_Init(&h), HAL_OK);
  EXPECT_EQ(ADC1->CFGR1, 0u);
  EXPECT_EQ(ADC1->CFGR2, 0u);
  EXPECT_EQ(ADC1->SMPR, 5u) << "no valid common sampling time: left to the channel set-up";
  ADC_ChannelConfTypeDef channel{ADC_CHANNEL_4, ADC_RANK_CHANNEL_NUMBER, ADC_SAMPLETIME_1CYCLE_5};
  ASSERT_EQ(HAL_ADC_ConfigChannel(&h, &channel), HAL_OK);
  EXPECT_EQ(ADC1->CHSELR, 1u << 4);
  // The shortest sampling time has code 0, which replaces the marker 5.
  EXPECT_EQ(ADC1->SMPR, 0u);
  EXPECT_EQ(adc_msp_calls, 1);

  h.Init.Overrun = ADC_OVR_DATA_OVERWRITTEN;
  h.Init.ContinuousConvMode = ENABLE;
  // Initialising again takes up the changed settings without a second hook call.
  ASSERT_EQ(HAL_ADC_Init(&h), HAL_OK);
  EXPECT_EQ(ADC1->CFGR1, ADC_CFGR1_OVRMOD | ADC_CFGR1_CONT);
  EXPECT_EQ(adc_msp_calls, 1);

  // A running conversion makes the start answer BUSY, but a new initialisation answers ERROR.
  ADC1->CR = ADC_CR_ADSTART;
  EXPECT_EQ(HAL_ADC_Start(&h), HAL_BUSY) << "a conversion is running";
  EXPECT_EQ(HAL_ADC_Init(&h), HAL_ERROR);
}

TEST_F(Driver, AdcStartEnablesOnceThenStartsAConversion) {
  ADC_HandleTypeDef h{};
  h.Instance = ADC1;
  h.Init.EOCSelection = ADC_EOC_SINGLE_CONV;
  ADC1->ISR = ADC_ISR_ADRDY;
  ASSERT_EQ(HAL_ADC_Start(&h), HAL_OK);
  EXPECT_EQ(ADC1->CR, ADC_CR_ADEN | ADC_CR_ADSTART);
  // On the chip, writing a 1 clears a flag. In plain memory the written mask itself remains, which
  // shows which flags were cleared.
  EXPECT_EQ(ADC1->ISR, ADC_ISR_EOC | ADC_ISR_EOSEQ | ADC_ISR_OVR) << "flags cleared before the start";

  ADC1->ISR = ADC_ISR_EOC;
  ADC1->DR = 4095;
  EXPECT_EQ(HAL_ADC_PollForConversion(&h, 1), HAL_OK);
  EXPECT_EQ(HAL_ADC_GetValue(&h), 4095u);
  // The earlier start left the converter enabled, so calibration is refused.
  EXPECT_EQ(HAL_ADCEx_Calibration_Start(&h), HAL_ERROR) << "calibration needs the converter off";
}

TEST_F(Driver, ClockSwitchToHsi48RearmsTheTick) {
  RCC->CR = RCC_CR_HSION | RCC_CR_HSIRDY;
  // HSI48 is marked ready before it is switched on, since nothing here will raise the flag.
  RCC->CR2 = RCC_CR2_HSI14ON | RCC_CR2_HSI14RDY | RCC_CR2_HSI48RDY;
  RCC_OscInitTypeDef osc{};
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSI14 | RCC_OSCILLATORTYPE_HSI48;
  osc.HSI48State = RCC_HSI48_ON;
  osc.HSI14State = RCC_HSI14_ON;
  osc.HSI14CalibrationValue = RCC_HSI14CALIBRATION_DEFAULT;
  ASSERT_EQ(HAL_RCC_OscConfig(&osc), HAL_OK);
  // The 16 is the default trim value, placed in the field that starts at bit 3.
  EXPECT_EQ(RCC->CR2, RCC_CR2_HSI14ON | RCC_CR2_HSI14RDY | RCC_CR2_HSI14DIS | (16u << 3) | RCC_CR2_HSI48ON |
                          RCC_CR2_HSI48RDY);

  osc.OscillatorType |= RCC_OSCILLATORTYPE_HSE;
  EXPECT_EQ(HAL_RCC_OscConfig(&osc), HAL_ERROR) << "no crystal on this board";

  RCC->CFGR = RCC_CFGR_SWS;  // the switch is seen at once
  RCC_ClkInitTypeDef clk{RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1, RCC_SYSCLKSOURCE_HSI48,
                         RCC_SYSCLK_DIV1, RCC_HCLK_DIV1};
  ASSERT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_1), HAL_OK);
  EXPECT_EQ(FLASH->ACR & FLASH_ACR_LATENCY, 1u);
  EXPECT_EQ(RCC->CFGR & RCC_CFGR_SW, RCC_CFGR_SW_HSI48);
  EXPECT_EQ(SystemCoreClock, 48'000'000u);
  // The clock switch must set the tick up again: 48,000,000 / 1000 - 1 gives 47,999. Keeping the
  // old reload of 7,999 would make the tick six times too fast.
  EXPECT_EQ(SysTick->LOAD, 47'999u);
  EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), 48'000'000u);

  // With the ready flag gone, the switch must be refused, or the core would lose its clock.
  RCC->CR2 = 0;
  EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_1), HAL_ERROR) << "HSI48 not ready";
}

TEST_F(Driver, InitStartsAOneMillisecondTickAtTopPriority) {
  // 4 lies outside the valid range, so the 0 found later can only come from the initialisation.
  uwTickPrio = 4;
  ASSERT_EQ(HAL_Init(), HAL_OK);
  EXPECT_EQ(FLASH->ACR, FLASH_ACR_PRFTBE);
  EXPECT_EQ(SysTick->LOAD, 7'999u);
  EXPECT_EQ(SysTick->VAL, 0u);
  EXPECT_EQ(SysTick->CTRL, SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk);
  // The SysTick priority is the top byte of this word.
  EXPECT_EQ(SCB->SHP[1] >> 24, 0u);
  EXPECT_EQ(uwTickPrio, 0u);

  EXPECT_EQ(HAL_InitTick(4), HAL_ERROR) << "only priorities 0 to 3 exist";
  // 0xFFFFFFFF / 10 is about 429 million, far above the 24-bit limit of 16,777,215.
  SystemCoreClock = 0xFFFF'FFFFu;  // at 10 ticks a second, a reload beyond 24 bits
  uwTickFreq = HAL_TICK_FREQ_10HZ;
  EXPECT_EQ(HAL_InitTick(0), HAL_ERROR);
  // SetUp does not restore the tick rate, so it is put back here for the tests that follow.
  uwTickFreq = HAL_TICK_FREQ_DEFAULT;
}

TEST_F(Driver, PriorityBytesKeepTheTopTwoBitsOnly) {
  HAL_NVIC_SetPriority(DMA1_Channel2_3_IRQn, 0, 0);
  HAL_NVIC_SetPriority(DMA1_Channel4_5_IRQn, 3, 0);
  HAL_NVIC_SetPriority(SysTick_IRQn, 2, 0);
  // Each word holds four priority bytes: IRQ 11 is byte 3 of word 2, and priority 3 moved into the
  // top two bits is 0xC0. IRQ 10 has priority 0, so its byte stays clear.
  EXPECT_EQ(NVIC->IP[2], 0xC0u << 24);
  EXPECT_EQ(SCB->SHP[1], 0x80u << 24);
  // ISER is write-one-to-set: each enable writes only its own bit.
  HAL_NVIC_EnableIRQ(DMA1_Channel2_3_IRQn);
  EXPECT_EQ(NVIC->ISER[0], 1u << 10);
  HAL_NVIC_EnableIRQ(DMA1_Channel4_5_IRQn);
  EXPECT_EQ(NVIC->ISER[0], 1u << 11);
}

// Wrapping to 0 is normal for the counter; elapsed times stay right as long as they are taken as
// unsigned differences.
TEST_F(Driver, TickCountWraps) {
  uwTick = 0xFFFF'FFFFu;
  HAL_IncTick();
  EXPECT_EQ(HAL_GetTick(), 0u);
}

}  // namespace
