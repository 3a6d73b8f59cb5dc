#include "hal_internal.h"

namespace {

// Switches an oscillator on or off through its ON bit and waits for its ready flag to follow.
HAL_StatusTypeDef switch_oscillator(uint32_t on_bit, uint32_t ready_bit, bool on, uint32_t timeout) {
    if (on) {
        set_bits(RCC->CR2, on_bit);
    } else {
        clear_bits(RCC->CR2, on_bit);
    }
    return hal_wait_bits(RCC->CR2, ready_bit, on ? ready_bit : 0U, HAL_GetTick(), timeout);
}

__attribute__((noinline)) HAL_StatusTypeDef set_flash_latency(uint32_t latency) {
    modify_bits(FLASH->ACR, FLASH_ACR_LATENCY, latency);
    return (FLASH->ACR & FLASH_ACR_LATENCY) == latency ? HAL_OK : HAL_ERROR;
}

}  // namespace

extern "C" {
// The board runs from its internal oscillators only: HSI14 and HSI48 can be set here; a
// request for the crystal, the low-speed oscillators or the PLL is refused.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef* RCC_OscInitStruct) {
    if (RCC_OscInitStruct == nullptr) return HAL_ERROR;
    const RCC_OscInitTypeDef& osc = *RCC_OscInitStruct;
    if ((osc.OscillatorType & ~(RCC_OSCILLATORTYPE_HSI14 | RCC_OSCILLATORTYPE_HSI48)) != 0U ||
        osc.PLL.PLLState != RCC_PLL_NONE) {
        return HAL_ERROR;
    }
    if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSI14) != 0U) {
        // HSI14 runs as set here, not at the ADC's request.
        set_bits(RCC->CR2, RCC_CR2_HSI14DIS);
        const bool on = osc.HSI14State == RCC_HSI14_ON;
        if (switch_oscillator(RCC_CR2_HSI14ON, RCC_CR2_HSI14RDY, on, HSI14_TIMEOUT_VALUE) != HAL_OK) return HAL_TIMEOUT;
        if (on) {
            modify_bits(RCC->CR2, RCC_CR2_HSI14TRIM,
                        (osc.HSI14CalibrationValue << RCC_CR2_HSI14TRIM_Pos) & RCC_CR2_HSI14TRIM);
        }
    }
    if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSI48) != 0U &&
        switch_oscillator(RCC_CR2_HSI48ON, RCC_CR2_HSI48RDY, osc.HSI48State == RCC_HSI48_ON, HSI48_TIMEOUT_VALUE) !=
            HAL_OK) {
        return HAL_TIMEOUT;
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef* RCC_ClkInitStruct, uint32_t FLatency) {
    if (RCC_ClkInitStruct == nullptr || FLatency > FLASH_LATENCY_1) return HAL_ERROR;
    const RCC_ClkInitTypeDef& clk = *RCC_ClkInitStruct;

    // More wait states before a faster clock, fewer only after a slower one.
    const bool raise = FLatency > (FLASH->ACR & FLASH_ACR_LATENCY);
    if (raise && set_flash_latency(FLatency) != HAL_OK) return HAL_ERROR;

    if ((clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0U) modify_bits(RCC->CFGR, RCC_CFGR_HPRE, clk.AHBCLKDivider);
    if ((clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0U) {
        const uint32_t source = clk.SYSCLKSource;
        const bool ready = source == RCC_SYSCLKSOURCE_HSI48 ? (RCC->CR2 & RCC_CR2_HSI48RDY) != 0U
                           : source == RCC_SYSCLKSOURCE_HSI ? (RCC->CR & RCC_CR_HSIRDY) != 0U
                                                            : false;
        if (!ready) return HAL_ERROR;
        modify_bits(RCC->CFGR, RCC_CFGR_SW, source);
        if (hal_wait_bits(RCC->CFGR, RCC_CFGR_SWS, source << RCC_CFGR_SWS_Pos, HAL_GetTick(),
                          CLOCKSWITCH_TIMEOUT_VALUE) != HAL_OK) {
            return HAL_TIMEOUT;
        }
    }
    if (!raise && set_flash_latency(FLatency) != HAL_OK) return HAL_ERROR;
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0U) modify_bits(RCC->CFGR, RCC_CFGR_PPRE, clk.APB1CLKDivider);

    SystemCoreClock = HAL_RCC_GetSysClockFreq() >> AHBPrescTable[(RCC->CFGR & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos];
    (void)HAL_InitTick(TICK_INT_PRIORITY);
    return HAL_OK;
}

uint32_t HAL_RCC_GetSysClockFreq(void) {
    return (RCC->CFGR & RCC_CFGR_SWS) == (RCC_SYSCLKSOURCE_HSI48 << RCC_CFGR_SWS_Pos) ? HSI48_VALUE : HSI_VALUE;
}

uint32_t HAL_RCC_GetHCLKFreq(void) { return SystemCoreClock; }

uint32_t HAL_RCC_GetPCLK1Freq(void) {
    return SystemCoreClock >> APBPrescTable[(RCC->CFGR & RCC_CFGR_PPRE) >> RCC_CFGR_PPRE_Pos];
}
}
