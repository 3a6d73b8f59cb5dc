// Build-time configuration of the driver layer: the modules this board uses and the tick
// settings.
#pragma once

#define HAL_MODULE_ENABLED
#define HAL_ADC_MODULE_ENABLED
#define HAL_CORTEX_MODULE_ENABLED
#define HAL_DMA_MODULE_ENABLED
#define HAL_FLASH_MODULE_ENABLED
#define HAL_GPIO_MODULE_ENABLED
#define HAL_RCC_MODULE_ENABLED
#define HAL_TIM_MODULE_ENABLED
#define HAL_UART_MODULE_ENABLED

// The tick shares the top priority with the two DMA lines, so no handler preempts another.
#define TICK_INT_PRIORITY 0U
#define PREFETCH_ENABLE 1U
#define USE_RTOS 0U
