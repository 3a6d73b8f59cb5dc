// Exception and interrupt handlers. All run at the same priority, so none preempts another.
#include "main.h"

extern "C" {

void NMI_Handler(void) {
    for (;;) {
    }
}

void HardFault_Handler(void) {
    for (;;) {
    }
}

void SVC_Handler(void) {}

void PendSV_Handler(void) {}

void SysTick_Handler(void) { HAL_IncTick(); }

// DMA1 channel 2: the sample stream of output channel 1; only acknowledges each pass.
void DMA1_Channel2_3_IRQHandler(void) { HAL_DMA_IRQHandler(&hdma_tim1_ch1); }

// DMA1 channel 5: the sample stream of output channel 2.
void DMA1_Channel4_5_IRQHandler(void) { HAL_DMA_IRQHandler(&hdma_tim2_ch1); }

}  // extern "C"
