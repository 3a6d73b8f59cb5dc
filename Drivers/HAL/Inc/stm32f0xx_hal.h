// Driver layer of the sinuvo firmware for the STM32F042x6: initialisation, the 1 ms time
// base, and every peripheral module the firmware uses.
#pragma once

#if __has_include("stm32f0xx_hal_conf.h")
#include "stm32f0xx_hal_conf.h"
#endif

#ifndef TICK_INT_PRIORITY
#define TICK_INT_PRIORITY 0U
#endif
#ifndef PREFETCH_ENABLE
#define PREFETCH_ENABLE 1U
#endif

#include "stm32f0xx_hal_def.h"
#include "stm32f0xx_hal_rcc.h"
#include "stm32f0xx_hal_gpio.h"
#include "stm32f0xx_hal_dma.h"
#include "stm32f0xx_hal_cortex.h"
#include "stm32f0xx_hal_adc.h"
#include "stm32f0xx_hal_tim.h"
#include "stm32f0xx_hal_uart.h"

enum HAL_TickFreqTypeDef : uint8_t {
    HAL_TICK_FREQ_10HZ = 100U,
    HAL_TICK_FREQ_100HZ = 10U,
    HAL_TICK_FREQ_1KHZ = 1U,
    HAL_TICK_FREQ_DEFAULT = HAL_TICK_FREQ_1KHZ,
};

extern "C" {
extern volatile uint32_t uwTick;
extern uint32_t uwTickPrio;
extern HAL_TickFreqTypeDef uwTickFreq;

HAL_StatusTypeDef HAL_Init(void);
void HAL_MspInit(void);
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
void HAL_Delay(uint32_t Delay);

// The application's fatal-error path (masks interrupts, never returns). Declared here too so
// that it keeps one unmangled name whichever header declares it first.
[[noreturn]] void Error_Handler(void);
}
