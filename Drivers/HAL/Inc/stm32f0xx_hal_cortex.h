// Interrupt controller access of the driver layer.
#pragma once

#include "stm32f0xx_hal_def.h"

extern "C" {
// SubPriority has no effect on this core (no priority grouping).
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);
uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb);
}
