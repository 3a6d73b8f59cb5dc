#include "hal_internal.h"

extern "C" {
volatile uint32_t uwTick;
uint32_t uwTickPrio = 1U << __NVIC_PRIO_BITS;  // no valid priority until HAL_InitTick
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;

HAL_StatusTypeDef HAL_Init(void) {
    if (PREFETCH_ENABLE) set_bits(FLASH->ACR, FLASH_ACR_PRFTBE);
    (void)HAL_InitTick(TICK_INT_PRIORITY);
    HAL_MspInit();
    return HAL_OK;
}

__attribute__((weak)) void HAL_MspInit(void) {}

// A 1 ms SysTick from the core clock at the given priority.
__attribute__((weak)) HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
    const uint32_t reload = SystemCoreClock / (1000U / uwTickFreq) - 1U;
    if (reload > SysTick_LOAD_RELOAD_Msk || TickPriority >= (1U << __NVIC_PRIO_BITS)) return HAL_ERROR;
    SysTick->LOAD = reload;
    NVIC_SetPriority(SysTick_IRQn, TickPriority);
    SysTick->VAL = 0U;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    uwTickPrio = TickPriority;
    return HAL_OK;
}

void HAL_IncTick(void) { uwTick = uwTick + uwTickFreq; }

uint32_t HAL_GetTick(void) { return uwTick; }

// Waits `Delay` ticks plus one, so that at least `Delay` whole milliseconds pass.
void HAL_Delay(uint32_t Delay) {
    const uint32_t start = HAL_GetTick();
    uint32_t wait = Delay;
    if (wait < HAL_MAX_DELAY) wait += uwTickFreq;
    while (HAL_GetTick() - start < wait) {
    }
}
}

HAL_StatusTypeDef hal_wait_bits(const volatile uint32_t& reg, uint32_t mask, uint32_t want, uint32_t start,
                                uint32_t timeout) {
    for (;;) {
        // The clock is read before the register, so that a wait that was interrupted for
        // longer than its timeout still sees a condition that came true meanwhile.
        const bool expired = timeout != HAL_MAX_DELAY && HAL_GetTick() - start > timeout;
        if ((reg & mask) == want) return HAL_OK;
        if (expired) return HAL_TIMEOUT;
    }
}
