// General-purpose I/O pins.
#pragma once

#include "stm32f0xx_hal_def.h"

struct GPIO_InitTypeDef {
    // A mask with one bit per pin, so GPIO_PIN_2 | GPIO_PIN_3 = 0x000C names both pins in one
    // value.
    uint32_t Pin;
    uint32_t Mode;
    uint32_t Pull;
    uint32_t Speed;
    uint32_t Alternate;
};

enum GPIO_PinState : uint8_t {
    GPIO_PIN_RESET = 0U,
    GPIO_PIN_SET = 1U,
};

constexpr uint16_t GPIO_PIN_0 = 0x0001U;
constexpr uint16_t GPIO_PIN_1 = 0x0002U;
constexpr uint16_t GPIO_PIN_2 = 0x0004U;
constexpr uint16_t GPIO_PIN_3 = 0x0008U;
constexpr uint16_t GPIO_PIN_4 = 0x0010U;
constexpr uint16_t GPIO_PIN_5 = 0x0020U;
constexpr uint16_t GPIO_PIN_6 = 0x0040U;
constexpr uint16_t GPIO_PIN_7 = 0x0080U;
constexpr uint16_t GPIO_PIN_8 = 0x0100U;
constexpr uint16_t GPIO_PIN_9 = 0x0200U;
constexpr uint16_t GPIO_PIN_10 = 0x0400U;
constexpr uint16_t GPIO_PIN_11 = 0x0800U;
constexpr uint16_t GPIO_PIN_12 = 0x1000U;
constexpr uint16_t GPIO_PIN_13 = 0x2000U;
constexpr uint16_t GPIO_PIN_14 = 0x4000U;
constexpr uint16_t GPIO_PIN_15 = 0x8000U;
constexpr uint16_t GPIO_PIN_All = 0xFFFFU;

// Mode: bits 1:0 are the MODER value, bit 4 selects open drain.
constexpr uint32_t GPIO_MODE_INPUT = 0x00U;
constexpr uint32_t GPIO_MODE_OUTPUT_PP = 0x01U;
constexpr uint32_t GPIO_MODE_OUTPUT_OD = 0x11U;
constexpr uint32_t GPIO_MODE_AF_PP = 0x02U;
// 0x12 splits into 0x12 & 3 = 2, the alternate-function value for MODER, and bit 4, which asks for
// open drain.
constexpr uint32_t GPIO_MODE_AF_OD = 0x12U;
constexpr uint32_t GPIO_MODE_ANALOG = 0x03U;

// These are the two-bit PUPDR codes; the remaining code, 3, is reserved by the hardware.
constexpr uint32_t GPIO_NOPULL = 0U;
constexpr uint32_t GPIO_PULLUP = 1U;
constexpr uint32_t GPIO_PULLDOWN = 2U;

constexpr uint32_t GPIO_SPEED_FREQ_LOW = 0U;
constexpr uint32_t GPIO_SPEED_FREQ_MEDIUM = 1U;
// The step from 1 to 3 is intended: the hardware reads both 0 and 2 as low speed.
constexpr uint32_t GPIO_SPEED_FREQ_HIGH = 3U;

// An alternate-function number has a meaning only together with a pin, which is why USART2 and
// TIM3 can both be 1. The pin decides which of them is connected.
constexpr uint32_t GPIO_AF1_USART2 = 1U;
constexpr uint32_t GPIO_AF1_TIM3 = 1U;
constexpr uint32_t GPIO_AF4_TIM14 = 4U;

extern "C" {
void HAL_GPIO_Init(GPIO_TypeDef* GPIOx, GPIO_InitTypeDef* GPIO_Init);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
void HAL_GPIO_WritePin(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
}
