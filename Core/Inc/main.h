// Shared declarations of the application: the peripheral handles, the channel periods and
// the board set-up routines that the hooks and handlers refer to.
#pragma once

#include <array>
#include <cstdint>

#include "stm32f0xx_hal.h"
#include "waveforms.h"

extern ADC_HandleTypeDef hadc;
extern TIM_HandleTypeDef htim1;
extern TIM_HandleTypeDef htim2;
extern TIM_HandleTypeDef htim3;
extern TIM_HandleTypeDef htim14;
extern DMA_HandleTypeDef hdma_tim1_ch1;
extern DMA_HandleTypeDef hdma_tim2_ch1;
extern UART_HandleTypeDef huart2;

// The sine cycle both streams play, and the compare registers they write it into.
extern std::array<uint32_t, NS> Wave;
extern uint32_t DestAddress1;
extern uint32_t DestAddress2;

// Sample periods of the two output channels, in timer clocks per table entry.
extern uint32_t TIM1_Ticks;
extern uint32_t TIM2_Ticks;

void SystemClock_Config(void);
void MX_GPIO_Init(void);
void MX_DMA_Init(void);
void MX_ADC_Init(void);
void MX_USART2_UART_Init(void);
void MX_TIM1_Init(void);
void MX_TIM2_Init(void);
void MX_TIM3_Init(void);
void MX_TIM14_Init(void);

// Routes a carrier timer's channel 1 to its pin; the last step of the carrier set-ups.
void HAL_TIM_MspPostInit(TIM_HandleTypeDef* htim);

// Masks interrupts and stops; running timers and streams go on as they are.
extern "C" [[noreturn]] void Error_Handler(void);
