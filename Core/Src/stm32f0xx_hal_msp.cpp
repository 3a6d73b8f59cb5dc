// Low-level hooks the driver layer calls from its Init operations, once per peripheral
// while its handle is still in the reset state: clocks, pins and the sample streams' DMA.
#include "main.h"

namespace {

// Works on port A only, and the caller must have switched on the GPIOA clock first. Pins is a
// mask, so one call can set up several pins alike.
void configure_pins(uint32_t pins, uint32_t mode, uint32_t speed, uint32_t alternate) {
    GPIO_InitTypeDef GPIO_InitStruct = {};
    GPIO_InitStruct.Pin = pins;
    GPIO_InitStruct.Mode = mode;
    GPIO_InitStruct.Pull = GPIO_NOPULL;
    GPIO_InitStruct.Speed = speed;
    GPIO_InitStruct.Alternate = alternate;
    HAL_GPIO_Init(GPIOA, &GPIO_InitStruct);
}

// Words from the sine table, advancing, into the carrier's fixed compare register, round
// and round.
constexpr DMA_InitTypeDef kSampleStream = {
    .Direction = DMA_MEMORY_TO_PERIPH,
    .PeriphInc = DMA_PINC_DISABLE,
    .MemInc = DMA_MINC_ENABLE,
    .PeriphDataAlignment = DMA_PDATAALIGN_WORD,
    .MemDataAlignment = DMA_MDATAALIGN_WORD,
    .Mode = DMA_CIRCULAR,
    .Priority = DMA_PRIORITY_HIGH,
};

// The DMA1 clock must already run for these register writes to take effect, which is why main
// calls MX_DMA_Init before the timer set-ups.
void sample_stream_dma(TIM_HandleTypeDef* htim, DMA_HandleTypeDef& hdma, DMA_Channel_TypeDef* channel) {
    hdma.Instance = channel;
    hdma.Init = kSampleStream;
    if (HAL_DMA_Init(&hdma) != HAL_OK) Error_Handler();
    // Links both ways: the timer finds its stream under the CC1 slot, and the stream's Parent
    // points back to the timer.
    __HAL_LINKDMA(htim, hdma[TIM_DMA_ID_CC1], hdma);
}

}  // namespace

void HAL_MspInit(void) {
    __HAL_RCC_SYSCFG_CLK_ENABLE();
    __HAL_RCC_PWR_CLK_ENABLE();
}

void HAL_ADC_MspInit(ADC_HandleTypeDef* hadc) {
    if (hadc->Instance != ADC1) return;
    __HAL_RCC_ADC1_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();
    // PA4 is the input of ADC channel 4, which MX_ADC_Init selects; analog mode uses neither speed
    // nor alternate function.
    configure_pins(GPIO_PIN_4, GPIO_MODE_ANALOG, 0, 0);
}

void HAL_UART_MspInit(UART_HandleTypeDef* huart) {
    if (huart->Instance != USART2) return;
    __HAL_RCC_USART2_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();
    configure_pins(GPIO_PIN_2 | GPIO_PIN_3, GPIO_MODE_AF_PP, GPIO_SPEED_FREQ_HIGH,
                   GPIO_AF1_USART2);
}

// Serves the compare and PWM timers too, since timer_set_up calls HAL_TIM_Base_Init first. A
// retune finds the handle past its reset state and skips this hook, so the circular stream keeps
// running.
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef* htim_base) {
    if (htim_base->Instance == TIM1) {
        __HAL_RCC_TIM1_CLK_ENABLE();
        // The channel is fixed by the TIM1_CH1 request and must match the interrupt handler that
        // receives this handle.
        sample_stream_dma(htim_base, hdma_tim1_ch1, DMA1_Channel2);
    } else if (htim_base->Instance == TIM2) {
        __HAL_RCC_TIM2_CLK_ENABLE();
        sample_stream_dma(htim_base, hdma_tim2_ch1, DMA1_Channel5);
    } else if (htim_base->Instance == TIM3) {
        __HAL_RCC_TIM3_CLK_ENABLE();
    } else if (htim_base->Instance == TIM14) {
        __HAL_RCC_TIM14_CLK_ENABLE();
    }
}

// Called by the application after channel 1 is configured, so the pin joins a timer that is
// already set up.
void HAL_TIM_MspPostInit(TIM_HandleTypeDef* htim) {
    if (htim->Instance == TIM3) {
        __HAL_RCC_GPIOA_CLK_ENABLE();
        configure_pins(GPIO_PIN_6, GPIO_MODE_AF_PP, GPIO_SPEED_FREQ_LOW, GPIO_AF1_TIM3);
    } else if (htim->Instance == TIM14) {
        __HAL_RCC_GPIOA_CLK_ENABLE();
        configure_pins(GPIO_PIN_7, GPIO_MODE_AF_PP, GPIO_SPEED_FREQ_LOW, GPIO_AF4_TIM14);
    }
}
