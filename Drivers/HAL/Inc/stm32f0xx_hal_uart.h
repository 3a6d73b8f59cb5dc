// Polled UART on a USART.
#pragma once

#include "stm32f0xx_hal_dma.h"

struct UART_InitTypeDef {
    uint32_t BaudRate;
    // Counts the parity bit too: 8 data bits plus parity need UART_WORDLENGTH_9B.
    uint32_t WordLength;
    uint32_t StopBits;
    uint32_t Parity;
    uint32_t Mode;
    uint32_t HwFlowCtl;
    uint32_t OverSampling;
    uint32_t OneBitSampling;
};

struct UART_AdvFeatureInitTypeDef {
    uint32_t AdvFeatureInit;
    uint32_t TxPinLevelInvert;
    uint32_t RxPinLevelInvert;
    uint32_t DataInvert;
    uint32_t Swap;
    uint32_t OverrunDisable;
    uint32_t DMADisableonRxError;
    uint32_t AutoBaudRateEnable;
    uint32_t AutoBaudRateMode;
    uint32_t MSBFirst;
};

// READY, BUSY_TX and BUSY_RX share bit 0x20, so a state must be compared as a whole; testing that
// bit would take a busy UART for a ready one.
enum HAL_UART_StateTypeDef : uint8_t {
    HAL_UART_STATE_RESET = 0x00U,
    HAL_UART_STATE_READY = 0x20U,
    HAL_UART_STATE_BUSY = 0x24U,
    HAL_UART_STATE_BUSY_TX = 0x21U,
    HAL_UART_STATE_BUSY_RX = 0x22U,
    HAL_UART_STATE_TIMEOUT = 0xA0U,
    HAL_UART_STATE_ERROR = 0xE0U,
};

struct UART_HandleTypeDef {
    USART_TypeDef* Instance;
    HAL_LockTypeDef Lock;
    // Sending and receiving have separate state fields, so one direction can be busy while the
    // other is ready.
    volatile HAL_UART_StateTypeDef gState;
    volatile HAL_UART_StateTypeDef RxState;
    volatile uint32_t ErrorCode;
    UART_InitTypeDef Init;
    UART_AdvFeatureInitTypeDef AdvancedInit;
};

constexpr uint32_t UART_WORDLENGTH_7B = USART_CR1_M1;
constexpr uint32_t UART_WORDLENGTH_8B = 0x0000U;
constexpr uint32_t UART_WORDLENGTH_9B = USART_CR1_M0;
constexpr uint32_t UART_STOPBITS_1 = 0x0000U;
constexpr uint32_t UART_STOPBITS_2 = 0x2000U;
// The codes do not rise with the length: one and a half stop bits is 0x3000, above two stop bits
// at 0x2000.
constexpr uint32_t UART_STOPBITS_1_5 = 0x3000U;
constexpr uint32_t UART_PARITY_NONE = 0x000U;
constexpr uint32_t UART_PARITY_EVEN = USART_CR1_PCE;
// PS only chooses the kind of parity; PCE switches parity on, so odd parity needs both bits.
constexpr uint32_t UART_PARITY_ODD = USART_CR1_PCE | USART_CR1_PS;
constexpr uint32_t UART_MODE_RX = USART_CR1_RE;
constexpr uint32_t UART_MODE_TX = USART_CR1_TE;
constexpr uint32_t UART_MODE_TX_RX = USART_CR1_TE | USART_CR1_RE;
constexpr uint32_t UART_HWCONTROL_NONE = 0x000U;
constexpr uint32_t UART_HWCONTROL_RTS = USART_CR3_RTSE;
constexpr uint32_t UART_HWCONTROL_CTS = USART_CR3_CTSE;
constexpr uint32_t UART_HWCONTROL_RTS_CTS = USART_CR3_RTSE | USART_CR3_CTSE;
constexpr uint32_t UART_OVERSAMPLING_16 = 0x0000U;
constexpr uint32_t UART_OVERSAMPLING_8 = USART_CR1_OVER8;
constexpr uint32_t UART_ONE_BIT_SAMPLE_DISABLE = 0x0000U;
constexpr uint32_t UART_ONE_BIT_SAMPLE_ENABLE = USART_CR3_ONEBIT;
constexpr uint32_t UART_ADVFEATURE_NO_INIT = 0x00U;
static_assert(UART_MODE_TX_RX == 0xCU);

// In ticks: 33,554,431 ms is about 9.3 hours at the default rate, long but finite, unlike
// HAL_MAX_DELAY.
constexpr uint32_t HAL_UART_TIMEOUT_VALUE = 0x1FFFFFFU;
// Bounds of the divider with 16-fold oversampling. At 48 MHz, 16 gives at most 3,000,000 baud, and
// 65535 reaches down to about 733 baud.
constexpr uint32_t UART_BRR_MIN = 0x10U;
constexpr uint32_t UART_BRR_MAX = 0xFFFFU;

constexpr uint32_t HAL_UART_ERROR_NONE = 0x00U;

// Divider for 16-fold oversampling, rounded to the nearest integer.
constexpr uint32_t uart_div_sampling16(uint32_t pclk, uint32_t baud) { return (pclk + baud / 2U) / baud; }
// Shows the rounding: 48,000,000 / 112,500 is 426.67, and adding half the baud rate first gives
// 427 where plain division would give 426. The baud rate must not be 0.
static_assert(uart_div_sampling16(48000000U, 112500U) == 427U);

extern "C" {
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef* huart);
// Size is 16 bits wide, so one call covers at most 65535.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef* huart, const uint8_t* pData, uint16_t Size,
                                    uint32_t Timeout);
HAL_StatusTypeDef HAL_UART_Receive(UART_HandleTypeDef* huart, uint8_t* pData, uint16_t Size, uint32_t Timeout);
void HAL_UART_MspInit(UART_HandleTypeDef* huart);
}
