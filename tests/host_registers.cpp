// The register blocks that stand for the chip's peripherals when firmware code is built for
// the host (SINUVO_HOST): plain memory, shared by every host test of the firmware's code.
#include "stm32f0xx_hal.h"

TIM_TypeDef sinuvo_host_TIM1, sinuvo_host_TIM2, sinuvo_host_TIM3, sinuvo_host_TIM14,
    sinuvo_host_TIM16, sinuvo_host_TIM17;
DMA_TypeDef sinuvo_host_DMA1;
DMA_Channel_TypeDef sinuvo_host_DMA1_Channel1, sinuvo_host_DMA1_Channel2,
    sinuvo_host_DMA1_Channel3, sinuvo_host_DMA1_Channel4, sinuvo_host_DMA1_Channel5;
ADC_TypeDef sinuvo_host_ADC1;
ADC_Common_TypeDef sinuvo_host_ADC;
USART_TypeDef sinuvo_host_USART2;
GPIO_TypeDef sinuvo_host_GPIOA, sinuvo_host_GPIOB;
RCC_TypeDef sinuvo_host_RCC;
FLASH_TypeDef sinuvo_host_FLASH;
SYSCFG_TypeDef sinuvo_host_SYSCFG;
SysTick_Type sinuvo_host_SysTick;
NVIC_Type sinuvo_host_NVIC;
SCB_Type sinuvo_host_SCB;
